import { describe, expect, it } from 'vitest';
import { newProfileDraft } from './drafts';
import { MockBackend } from './mock-backend';
import type { Snapshot } from './types';

async function fresh(): Promise<[MockBackend, Snapshot]> {
  const mock = new MockBackend();
  return [mock, await mock.invoke('load_snapshot', {})];
}

describe('preview back end', () => {
  it('starts from the seeded state', async () => {
    const [, s] = await fresh();
    expect(s.profiles).toHaveLength(3);
    expect(s.selectedProfileId).toBe(s.profiles[0]!.id);
    expect(s.shares.map((x) => x.protocol)).toEqual(['socks', 'http']);
    expect(s.shareStatuses.map((x) => x.running)).toEqual([true, false]);
    expect(s.connection).toMatchObject({ phase: 'connected', mode: 'proxy' });
    expect(s.platform).toEqual({ os: 'windows', systemModeSupported: true, tunnelModeSupported: true });
    expect(s.logsDir).not.toBe('');
    expect(s.configDir).not.toBe('');
  });

  it('rejects unknown commands with the preview text', async () => {
    await expect(new MockBackend().invoke('reboot', {})).rejects.toBe('No mock desktop command for reboot');
    await expect(new MockBackend().invoke('toString', {})).rejects.toBe('No mock desktop command for toString');
  });

  it('applies each command to its state', async () => {
    const cases: { name: string; run: (m: MockBackend, s: Snapshot) => Promise<Snapshot>; check: (after: Snapshot, before: Snapshot) => void }[] = [
      {
        name: 'save_profile puts a new profile first and selects it',
        run: (m) => m.invoke('save_profile', { profile: { ...newProfileDraft('n1'), name: 'New one' } }),
        check: (a) => {
          expect(a.profiles[0]!.id).toBe('n1');
          expect(a.selectedProfileId).toBe('n1');
          expect(a.connection).toMatchObject({ phase: 'connected', message: 'Updated New one', socksPort: 21167 });
        },
      },
      {
        name: 'save_profile replaces in place',
        run: (m, s) => m.invoke('save_profile', { profile: { ...s.profiles[1]!, name: 'Renamed' } }),
        check: (a, b) => {
          expect(a.profiles.map((p) => p.id)).toEqual(b.profiles.map((p) => p.id));
          expect(a.profiles[1]!.name).toBe('Renamed');
          expect(a.selectedProfileId).toBe(b.profiles[1]!.id);
        },
      },
      {
        name: 'delete_profile of the selected one selects the first left and disconnects',
        run: (m, s) => m.invoke('delete_profile', { profileId: s.profiles[0]!.id }),
        check: (a, b) => {
          expect(a.profiles).toHaveLength(2);
          expect(a.selectedProfileId).toBe(b.profiles[1]!.id);
          expect(a.connection).toMatchObject({ phase: 'disconnected', message: 'Disconnected' });
        },
      },
      {
        name: 'set_selected_profile while connected stays connected',
        run: (m, s) => m.invoke('set_selected_profile', { profileId: s.profiles[2]!.id }),
        check: (a, b) => {
          expect(a.selectedProfileId).toBe(b.profiles[2]!.id);
          expect(a.connection).toMatchObject({ phase: 'connected', message: 'Connected via ' + b.profiles[2]!.name, socksPort: b.profiles[2]!.socksPort });
        },
      },
      {
        name: 'set_selected_profile with an unknown id',
        run: (m) => m.invoke('set_selected_profile', { profileId: 'nope' }),
        check: (a) => expect(a.connection).toMatchObject({ phase: 'connected', message: 'Connected via No profile', socksPort: null, httpPort: null }),
      },
      {
        name: 'save_share adds a stopped share first',
        run: (m) => m.invoke('save_share', { share: { id: 'sh', name: 'N', protocol: 'http', listenHost: '0.0.0.0', listenPort: 9000, username: 'u', password: 'p' } }),
        check: (a) => {
          expect(a.shares[0]!.id).toBe('sh');
          expect(a.shareStatuses[0]).toMatchObject({ shareId: 'sh', running: false, addresses: [], message: 'Stopped' });
          expect(a.shareLogTails[0]).toEqual({ shareId: 'sh', tail: '[Share]\nNo output yet.' });
        },
      },
      {
        name: 'delete_share removes the share, status and tail',
        run: (m, s) => m.invoke('delete_share', { shareId: s.shares[0]!.id }),
        check: (a, b) => {
          const id = b.shares[0]!.id;
          expect(a.shares.some((x) => x.id === id) || a.shareStatuses.some((x) => x.shareId === id) || a.shareLogTails.some((x) => x.shareId === id)).toBe(false);
        },
      },
      {
        name: 'set_connection_mode tunnel while connected',
        run: (m) => m.invoke('set_connection_mode', { mode: 'tunnel' }),
        check: (a) => {
          expect(a.connectionMode).toBe('tunnel');
          expect(a.connection).toMatchObject({ mode: 'tunnel', message: 'Connected via tunnel mode', tunnelActive: true, tunnelInterfaceName: 'Vardel Tunnel', systemProxyEnabled: false });
        },
      },
      {
        name: 'set_connection_mode system while connected',
        run: (m) => m.invoke('set_connection_mode', { mode: 'system' }),
        check: (a) => expect(a.connection).toMatchObject({ message: 'Connected via system proxy', systemProxyEnabled: true, tunnelActive: false, tunnelInterfaceName: null }),
      },
      {
        name: 'disconnect, then a mode change reads Disconnected',
        run: async (m) => {
          await m.invoke('disconnect', {});
          return m.invoke('set_connection_mode', { mode: 'system' });
        },
        check: (a) => expect(a.connection).toMatchObject({ phase: 'disconnected', message: 'Disconnected', systemProxyEnabled: false }),
      },
      {
        name: 'connect names the selected profile',
        run: async (m) => {
          await m.invoke('disconnect', {});
          return m.invoke('connect', {});
        },
        check: (a, b) => expect(a.connection).toMatchObject({ phase: 'connected', message: 'Connected via ' + b.profiles[0]!.name }),
      },
      {
        name: 'start_share and stop_share',
        run: async (m, s) => {
          const started = await m.invoke('start_share', { shareId: s.shares[1]!.id });
          expect(started.shareStatuses[1]).toMatchObject({ running: true, message: 'Running', addresses: [expect.stringMatching(/:38167$/)] });
          expect(started.shareStatuses[1]!.pid).toBeTypeOf('number');
          return m.invoke('stop_share', { shareId: s.shares[1]!.id });
        },
        check: (a) => expect(a.shareStatuses[1]).toMatchObject({ running: false, pid: null, addresses: [], message: 'Stopped' }),
      },
    ];
    for (const c of cases) {
      const [mock, before] = await fresh();
      const after = await c.run(mock, before);
      c.check(after, before);
    }
  });

  it('connect with no profiles says route', async () => {
    const mock = new MockBackend();
    for (const p of (await mock.invoke('load_snapshot', {})).profiles) await mock.invoke('delete_profile', { profileId: p.id });
    const s = await mock.invoke('connect', {});
    expect(s.selectedProfileId).toBeNull();
    expect(s.connection).toMatchObject({ phase: 'connected', message: 'Connected via route', socksPort: null });
  });

  it('answers with copies that the page cannot change', async () => {
    const mock = new MockBackend();
    const s = await mock.invoke('load_snapshot', {});
    s.profiles[0]!.name = 'changed';
    expect((await mock.invoke('load_snapshot', {})).profiles[0]!.name).not.toBe('changed');
  });
});
