import { describe, expect, it } from 'vitest';
import { describeShareCard, shareButtonEnabled, type PendingShareAction } from './share-card';
import type { SharedProxy, ShareStatus } from './types';

const share: SharedProxy = { id: 's1', name: 'Office', protocol: 'socks', listenHost: '0.0.0.0', listenPort: 31167, username: 'u', password: 'p' };

function status(overrides: Partial<ShareStatus> = {}): ShareStatus {
  return { shareId: 's1', running: false, pid: null, listenHost: '0.0.0.0', listenPort: 31167, addresses: [], message: 'Stopped', ...overrides };
}

const running = status({ running: true, pid: 7, message: 'Sharing', addresses: ['192.168.1.5:31167'] });
const start: PendingShareAction = { action: 'start', shareId: 's1' };
const stop: PendingShareAction = { action: 'stop', shareId: 's1' };
const otherStart: PendingShareAction = { action: 'start', shareId: 's2' };

describe('share card', () => {
  it('picks the state by precedence and composes the status line', () => {
    const cases: {
      name: string;
      status?: ShareStatus;
      pending?: PendingShareAction;
      note?: string;
      state: string;
      badge: string;
      button: string;
      line: string;
      error: boolean;
    }[] = [
      { name: 'no status', state: 'stopped', badge: 'Stopped', button: 'Start', line: 'Stopped', error: false },
      { name: 'stopped status', status: status({ message: 'Exited' }), state: 'stopped', badge: 'Stopped', button: 'Start', line: 'Exited', error: false },
      { name: 'stopped, null message', status: status({ message: null }), state: 'stopped', badge: 'Stopped', button: 'Start', line: 'Stopped', error: false },
      { name: 'stopped, empty message', status: status({ message: '' }), state: 'stopped', badge: 'Stopped', button: 'Start', line: '', error: false },
      { name: 'running', status: running, state: 'active', badge: 'Active', button: 'Stop', line: 'Sharing', error: false },
      { name: 'running, null message', status: { ...running, message: null }, state: 'active', badge: 'Active', button: 'Stop', line: 'Sharing', error: false },
      { name: 'running with a failed stop', status: running, note: 'stop failed', state: 'active', badge: 'Active', button: 'Stop', line: 'stop failed', error: true },
      { name: 'failed start', status: status(), note: 'port 31167 is already in use', state: 'error', badge: 'Error', button: 'Start', line: 'port 31167 is already in use', error: true },
      { name: 'failed start, empty note', note: '', state: 'error', badge: 'Error', button: 'Start', line: '', error: true },
      { name: 'starting beats error', note: 'old', pending: start, state: 'starting', badge: 'Starting', button: 'Starting', line: 'Starting listener', error: true },
      { name: 'stopping beats running', status: running, pending: stop, state: 'stopping', badge: 'Stopping', button: 'Stopping', line: 'Stopping listener', error: false },
      { name: 'another share pending', status: running, pending: otherStart, state: 'active', badge: 'Active', button: 'Stop', line: 'Sharing', error: false },
    ];
    for (const c of cases) {
      const view = describeShareCard(share, c.status, c.pending ?? null, c.note);
      expect({ state: view.state, badge: view.badge, button: view.buttonLabel, line: view.statusLine, error: view.statusLineIsError }, c.name).toEqual({
        state: c.state,
        badge: c.badge,
        button: c.button,
        line: c.line,
        error: c.error,
      });
    }
  });

  it('lists addresses under the right heading, with http:// for HTTP shares', () => {
    const cases: { protocol: 'socks' | 'http'; status?: ShareStatus; heading: string | null; lines: string[] }[] = [
      { protocol: 'socks', status: running, heading: 'Reachable now', lines: ['192.168.1.5:31167'] },
      { protocol: 'http', status: running, heading: 'Reachable now', lines: ['http://192.168.1.5:31167'] },
      { protocol: 'http', status: status({ addresses: ['10.0.0.2:8080', '[fd00::1]:8080'] }), heading: 'Will listen on', lines: ['http://10.0.0.2:8080', 'http://[fd00::1]:8080'] },
      { protocol: 'socks', status: status(), heading: null, lines: [] },
      { protocol: 'socks', heading: null, lines: [] },
    ];
    for (const c of cases) {
      const view = describeShareCard({ ...share, protocol: c.protocol }, c.status, null, undefined);
      expect([view.addressesHeading, view.addressLines]).toEqual([c.heading, c.lines]);
    }
  });

  it('enables the button by busy flag, pending action and phase', () => {
    const cases: { status?: ShareStatus; busy: boolean; pending: PendingShareAction | null; phase: string; enabled: boolean }[] = [
      { busy: false, pending: null, phase: 'connected', enabled: true },
      { busy: false, pending: null, phase: 'disconnected', enabled: false },
      { busy: false, pending: null, phase: 'error', enabled: false },
      { status: running, busy: false, pending: null, phase: 'disconnected', enabled: true },
      { status: running, busy: true, pending: null, phase: 'connected', enabled: false },
      { busy: false, pending: start, phase: 'connected', enabled: false },
      { busy: false, pending: otherStart, phase: 'connected', enabled: true },
    ];
    for (const c of cases) {
      const view = describeShareCard(share, c.status, c.pending, undefined);
      expect(shareButtonEnabled(view, c.busy, c.pending, share.id, c.phase), JSON.stringify(c)).toBe(c.enabled);
      expect(view.action).toBe(c.status?.running ? 'stop' : 'start');
    }
  });
});
