import { describe, expect, it } from 'vitest';
import { connectButtonCommand, modeText, phaseView, platformLine, portChipValue, statusRows } from './connection';

describe('connection texts', () => {
  it('maps phases to status text and button label; unknown phases read as disconnected', () => {
    const cases: [string, string, string][] = [
      ['connected', 'Connected', 'Disconnect'],
      ['connecting', 'Connecting', 'Connecting'],
      ['disconnecting', 'Disconnecting', 'Disconnecting'],
      ['error', 'Needs attention', 'Reconnect'],
      ['disconnected', 'Disconnected', 'Connect'],
      ['Connected', 'Disconnected', 'Connect'],
      ['toString', 'Disconnected', 'Connect'],
      ['', 'Disconnected', 'Connect'],
    ];
    for (const [phase, status, label] of cases) expect([phaseView(phase).statusText, phaseView(phase).buttonLabel]).toEqual([status, label]);
  });

  it('maps modes, platforms and ports', () => {
    expect(['proxy', 'system', 'tunnel', 'PROXY', 'other'].map(modeText)).toEqual(['Proxy', 'System proxy', 'Tunnel', 'Proxy', 'Proxy']);
    expect(['windows', 'Windows', 'LINUX', 'macOS', 'freebsd', '', undefined, null].map(platformLine)).toEqual([
      'Windows client',
      'Windows client',
      'Linux client',
      'macOS client',
      'Desktop client',
      'Desktop client',
      'Desktop client',
      'Desktop client',
    ]);
    expect([21167, 0, null, undefined].map(portChipValue)).toEqual(['127.0.0.1:21167', 'Offline', 'Offline', 'Offline']);
  });

  it('decides what the connect button sends', () => {
    const cases: [boolean, string, string | null][] = [
      [false, 'disconnected', null],
      [true, 'disconnecting', null],
      [true, 'connected', 'disconnect'],
      [true, 'connecting', 'disconnect'],
      [true, 'disconnected', 'connect'],
      [true, 'error', 'connect'],
      [true, 'weird', 'connect'],
    ];
    for (const [has, phase, command] of cases) expect(connectButtonCommand(has, phase)).toBe(command);
  });

  it('builds the status rows', () => {
    const base = { os: 'windows' as string | null, phase: 'connected', mode: 'proxy', systemProxyEnabled: false, tunnelActive: false, tunnelInterfaceName: null as string | null, message: 'Connected via x' };
    const cases: { input: Partial<typeof base>; rows: [string, string][] }[] = [
      { input: {}, rows: [['State', 'Connected'], ['Mode', 'Proxy']] },
      { input: { mode: 'system', systemProxyEnabled: true }, rows: [['State', 'Connected'], ['Mode', 'System proxy'], ['Windows proxy', 'On']] },
      { input: { mode: 'system', phase: 'disconnected' }, rows: [['State', 'Disconnected'], ['Mode', 'System proxy'], ['Windows proxy', 'Off']] },
      { input: { os: 'linux', mode: 'system', systemProxyEnabled: true }, rows: [['State', 'Connected'], ['Mode', 'System proxy'], ['System proxy', 'On']] },
      { input: { os: 'Linux', mode: 'system', phase: 'disconnected' }, rows: [['State', 'Disconnected'], ['Mode', 'System proxy'], ['System proxy', 'Off']] },
      { input: { os: 'WINDOWS', mode: 'system' }, rows: [['State', 'Connected'], ['Mode', 'System proxy'], ['Windows proxy', 'Off']] },
      { input: { os: null, mode: 'system' }, rows: [['State', 'Connected'], ['Mode', 'System proxy'], ['System proxy', 'Off']] },
      { input: { mode: 'tunnel', tunnelActive: true, tunnelInterfaceName: 'Vardel Tunnel' }, rows: [['State', 'Connected'], ['Mode', 'Tunnel'], ['Tunnel', 'Vardel Tunnel']] },
      { input: { mode: 'tunnel', tunnelActive: true }, rows: [['State', 'Connected'], ['Mode', 'Tunnel'], ['Tunnel', 'Active']] },
      { input: { mode: 'tunnel' }, rows: [['State', 'Connected'], ['Mode', 'Tunnel'], ['Tunnel', 'Off']] },
      { input: { phase: 'error', message: 'helper exited' }, rows: [['State', 'Needs attention'], ['Mode', 'Proxy'], ['Last error', 'helper exited']] },
      { input: { phase: 'error', message: '' }, rows: [['State', 'Needs attention'], ['Mode', 'Proxy']] },
      { input: { phase: 'disconnected', message: 'stale' }, rows: [['State', 'Disconnected'], ['Mode', 'Proxy']] },
    ];
    for (const c of cases) {
      expect(statusRows({ ...base, ...c.input }).map((r) => [r.label, r.value])).toEqual(c.rows);
    }
  });
});
