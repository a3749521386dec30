import { describe, expect, it } from 'vitest';
import { newProfileDraft, newShareDraft, numberFromField, sharePassword, shareUsername } from './drafts';
import type { ClientProfile } from './types';

describe('new profile draft', () => {
  it('has a fresh v4 id, the derived peer id and the defaults', () => {
    const a = newProfileDraft();
    const b = newProfileDraft();
    expect(a.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a.id).not.toBe(b.id);
    expect(a).toEqual({
      id: a.id,
      helperPeerId: 'vardel-desktop-' + a.id,
      name: '',
      brokerBaseUrl: '',
      clientToken: '',
      targetAgentPeerLabel: '',
      verifyTls: false,
      http2Ctl: true,
      http2Data: false,
      httpPort: 28167,
      socksPort: 21167,
      httpTimeoutSeconds: 30,
      flushDelaySeconds: 0.01,
      maxBatchBytes: 0,
      dataUploadMaxBatchBytes: 0,
      dataUploadFlushDelaySeconds: 0,
      idleRepollCtlSeconds: 0.05,
      idleRepollDataSeconds: 0.1,
      traceEnabled: false,
    });
  });
});

describe('new share draft', () => {
  const fixed = { uuid: () => 'ABCDEF01-2345-4678-9abc-def012345678', fraction: () => 0.5 };

  it('proposes the selected profile SOCKS port plus 10000, else 31167', () => {
    const cases: { socksPort: number | null; port: number }[] = [
      { socksPort: 22167, port: 32167 },
      { socksPort: 21167, port: 31167 },
      { socksPort: null, port: 31167 },
    ];
    for (const c of cases) {
      const selected = c.socksPort === null ? null : ({ ...newProfileDraft('x'), socksPort: c.socksPort } as ClientProfile);
      const draft = newShareDraft(selected, fixed);
      expect(draft.listenPort).toBe(c.port);
      expect(draft).toMatchObject({ name: '', protocol: 'socks', listenHost: '0.0.0.0' });
    }
  });

  it('derives the user name from the fraction and the password from a uuid', () => {
    const cases: { fraction: number; username: string }[] = [
      { fraction: 0.5, username: 'user-8' },
      { fraction: 0.123456789, username: 'user-1f9add' },
      { fraction: 0.75, username: 'user-c' },
      { fraction: 0, username: 'user-' },
    ];
    for (const c of cases) expect(shareUsername(c.fraction)).toBe(c.username);
    expect(sharePassword('ABCDEF01-2345-4678-9abc-def012345678')).toBe('abcdef01234546789a');
    const real = newShareDraft(null);
    expect(real.username).toMatch(/^user-[0-9a-f]{1,6}$/);
    expect(real.password).toMatch(/^[0-9a-f]{18}$/);
    expect(real.id).not.toBe(newShareDraft(null).id);
  });

  it('converts numeric field text the standard way', () => {
    const cases: [string, number][] = [
      ['', 0],
      ['8080', 8080],
      [' 42 ', 42],
      ['0x10', 16],
    ];
    for (const [text, value] of cases) expect(numberFromField(text)).toBe(value);
    expect(numberFromField('12ab')).toBeNaN();
  });
});
