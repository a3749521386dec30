import { describe, expect, it } from 'vitest';
import { newProfileDraft } from './drafts';
import { decodeBase64Url, encodeBase64Url, makeProfileLink, PROFILE_LINK_PREFIX, profileLinkObject, readProfileText } from './profile-link';
import type { ClientProfile } from './types';

const ID = '11111111-2222-4333-8444-555555555555';
const NEW_ID = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';

function profile(overrides: Partial<ClientProfile> = {}): ClientProfile {
  return {
    ...newProfileDraft(ID),
    name: 'Frankfurt',
    brokerBaseUrl: 'https://fra.example.net/route',
    clientToken: 'tok+/=?&secret',
    targetAgentPeerLabel: 'agent-7',
    verifyTls: true,
    http2Data: true,
    httpTimeoutSeconds: 45,
    flushDelaySeconds: 0.25,
    idleRepollCtlSeconds: 0.2,
    idleRepollDataSeconds: 0.3,
    traceEnabled: true,
    ...overrides,
  };
}

function payload(link: string): string {
  expect(link.startsWith(PROFILE_LINK_PREFIX)).toBe(true);
  return link.slice(PROFILE_LINK_PREFIX.length);
}

describe('profile link', () => {
  it('writes the members in order, conditional ones only above 0, never id, helperPeerId or flushDelaySeconds', () => {
    const cases: { overrides: Partial<ClientProfile>; keys: string[] }[] = [
      {
        overrides: {},
        keys: ['name', 'brokerBaseUrl', 'clientToken', 'targetAgentPeerLabel', 'verifyTls', 'http2Ctl', 'http2Data', 'httpTimeoutSeconds', 'idleRepollCtlSeconds', 'idleRepollDataSeconds', 'traceEnabled', 'httpPort', 'socksPort'],
      },
      {
        overrides: { maxBatchBytes: 4096, dataUploadMaxBatchBytes: 8192, dataUploadFlushDelaySeconds: 0.5 },
        keys: ['name', 'brokerBaseUrl', 'clientToken', 'targetAgentPeerLabel', 'verifyTls', 'http2Ctl', 'http2Data', 'httpTimeoutSeconds', 'idleRepollCtlSeconds', 'idleRepollDataSeconds', 'traceEnabled', 'httpPort', 'socksPort', 'maxBatchBytes', 'dataUploadMaxBatchBytes', 'dataUploadFlushDelaySeconds'],
      },
      {
        overrides: { httpPort: 0, socksPort: 0 },
        keys: ['name', 'brokerBaseUrl', 'clientToken', 'targetAgentPeerLabel', 'verifyTls', 'http2Ctl', 'http2Data', 'httpTimeoutSeconds', 'idleRepollCtlSeconds', 'idleRepollDataSeconds', 'traceEnabled'],
      },
    ];
    for (const { overrides, keys } of cases) {
      const link = makeProfileLink(profile(overrides));
      const json = decodeBase64Url(payload(link));
      expect(Object.keys(JSON.parse(json))).toEqual(keys);
      expect(json).toBe(JSON.stringify(profileLinkObject(profile(overrides))));
      expect(json).not.toMatch(/\s/);
    }
  });

  it('uses the URL-safe alphabet without padding', () => {
    // Bytes chosen so that standard base64 would carry "+", "/" and "=".
    for (const text of ['\u00fb\u00ff', '>>>?', '\u{1F512}a', 'ab', 'abcd']) {
      const encoded = encodeBase64Url(text);
      expect(encoded).toMatch(/^[A-Za-z0-9_-]*$/);
      expect(decodeBase64Url(encoded)).toBe(text);
      const standard = Buffer.from(text, 'utf8').toString('base64');
      expect(encoded).toBe(standard.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''));
    }
  });

  it('reads a link back as a new profile with the same settings and flushDelaySeconds 0.01', () => {
    const original = profile({ name: 'Zürich – Привет 🚀', maxBatchBytes: 4096, dataUploadFlushDelaySeconds: 0.5 });
    const read = readProfileText(makeProfileLink(original), NEW_ID);
    expect(read).toEqual({ ...original, id: NEW_ID, helperPeerId: 'vardel-desktop-' + NEW_ID, flushDelaySeconds: 0.01 });
  });

  it('reads raw JSON, a link and the bare base64 text of a link alike', () => {
    const original = profile();
    const link = makeProfileLink(original);
    const bare = payload(link);
    const json = decodeBase64Url(bare);
    const standardPadded = Buffer.from(json, 'utf8').toString('base64');
    const inputs = [link, bare, json, `  \n${link}\t `, standardPadded, standardPadded.replace(/=+$/, '')];
    const expected = readProfileText(link, NEW_ID);
    for (const input of inputs) expect(readProfileText(input, NEW_ID)).toEqual(expected);
  });

  it('fills missing and null members with the defaults and ignores the text id', () => {
    const cases: { json: Record<string, unknown>; expect: Partial<ClientProfile> }[] = [
      {
        json: {},
        expect: {
          name: 'Imported profile', brokerBaseUrl: '', clientToken: '', targetAgentPeerLabel: '', verifyTls: false, http2Ctl: true, http2Data: false,
          httpPort: 28167, socksPort: 21167, httpTimeoutSeconds: 30, flushDelaySeconds: 0.01, maxBatchBytes: 0, dataUploadMaxBatchBytes: 0,
          dataUploadFlushDelaySeconds: 0, idleRepollCtlSeconds: 0.05, idleRepollDataSeconds: 0.1, traceEnabled: false,
        },
      },
      { json: { name: null, http2Ctl: null, httpPort: null }, expect: { name: 'Imported profile', http2Ctl: true, httpPort: 28167 } },
      { json: { name: '   ' }, expect: { name: 'Imported profile' } },
      { json: { name: '  Lab  ', brokerBaseUrl: ' https://x/route ', clientToken: '\tt\n' }, expect: { name: 'Lab', brokerBaseUrl: 'https://x/route', clientToken: 't' } },
      { json: { id: 'stolen', helperPeerId: 'peer-x' }, expect: { id: NEW_ID, helperPeerId: 'vardel-desktop-' + NEW_ID } },
      { json: { httpPort: 0, socksPort: -3 }, expect: { httpPort: 28167, socksPort: 21167 } },
      { json: { httpPort: 8080, socksPort: 1080 }, expect: { httpPort: 8080, socksPort: 1080 } },
      { json: { maxBatchBytes: 65536, dataUploadMaxBatchBytes: 65536 }, expect: { maxBatchBytes: 0, dataUploadMaxBatchBytes: 0 } },
      { json: { maxBatchBytes: 65535, dataUploadMaxBatchBytes: 65537 }, expect: { maxBatchBytes: 65535, dataUploadMaxBatchBytes: 65537 } },
      { json: { flushDelaySeconds: 0.5, http2Ctl: false, verifyTls: true }, expect: { flushDelaySeconds: 0.5, http2Ctl: false, verifyTls: true } },
      // Wrong types outside the text members pass through for the back end to reject.
      { json: { httpTimeoutSeconds: 'soon' }, expect: { httpTimeoutSeconds: 'soon' as unknown as number } },
    ];
    for (const c of cases) {
      const read = readProfileText(JSON.stringify(c.json), NEW_ID);
      expect(read).toMatchObject(c.expect);
    }
  });

  it('rejects texts that cannot be read', () => {
    const cases = [
      'abcde', // one more than a multiple of four
      PROFILE_LINK_PREFIX + 'e30*',
      'e3 0',
      PROFILE_LINK_PREFIX + 'bm90IGpzb24', // "not json"
      '{"name": ',
      '{"name": 42}', // a text member that is not text
      '{"brokerBaseUrl": true}',
      'bnVsbA', // "null"
      'NDI', // "42"
      'WzFd', // "[1]"
    ];
    for (const text of cases) expect(() => readProfileText(text, NEW_ID), text).toThrow();
  });

  it('turns malformed UTF-8 into replacement characters', () => {
    const bytes = Buffer.concat([Buffer.from('{"name":"a'), Buffer.from([0xff, 0xfe]), Buffer.from('b"}')]);
    const encoded = bytes.toString('base64url');
    expect(readProfileText(encoded, NEW_ID).name).toBe('a\ufffd\ufffdb');
  });
});
