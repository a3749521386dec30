export type PhaseKey = 'connected' | 'connecting' | 'disconnecting' | 'error' | 'disconnected';

export interface PhaseView {
  key: PhaseKey;
  statusText: string;
  buttonLabel: string;
}

const PHASES: Record<PhaseKey, PhaseView> = {
  connected: { key: 'connected', statusText: 'Connected', buttonLabel: 'Disconnect' },
  connecting: { key: 'connecting', statusText: 'Connecting', buttonLabel: 'Connecting' },
  disconnecting: { key: 'disconnecting', statusText: 'Disconnecting', buttonLabel: 'Disconnecting' },
  error: { key: 'error', statusText: 'Needs attention', buttonLabel: 'Reconnect' },
  disconnected: { key: 'disconnected', statusText: 'Disconnected', buttonLabel: 'Connect' },
};

export function phaseView(phase: string): PhaseView {
  return Object.hasOwn(PHASES, phase) ? PHASES[phase as PhaseKey] : PHASES.disconnected;
}

export function modeText(mode: string): string {
  if (mode === 'system') return 'System proxy';
  if (mode === 'tunnel') return 'Tunnel';
  return 'Proxy';
}

export function platformLine(os: string | undefined | null): string {
  switch ((os ?? '').toLowerCase()) {
    case 'windows':
      return 'Windows client';
    case 'linux':
      return 'Linux client';
    case 'macos':
      return 'macOS client';
    default:
      return 'Desktop client';
  }
}

export function portChipValue(port: number | null | undefined): string {
  return port ? `127.0.0.1:${port}` : 'Offline';
}

/** What the connect button sends in a phase: a command, or nothing. */
export function connectButtonCommand(hasSnapshot: boolean, phase: string): 'connect' | 'disconnect' | null {
  if (!hasSnapshot || phase === 'disconnecting') return null;
  if (phase === 'connected' || phase === 'connecting') return 'disconnect';
  return 'connect';
}

/** Windows has its own proxy settings; every other system's are the desktop's ("System proxy"). */
export function systemProxyLabel(os: string | undefined | null): string {
  return (os ?? '').toLowerCase() === 'windows' ? 'Windows proxy' : 'System proxy';
}

export interface StatusRow {
  label: string;
  value: string;
}

export interface StatusInputs {
  /** The snapshot's `platform.os`: the proxy row is named after the system whose settings it switches. */
  os: string | undefined | null;
  phase: string;
  mode: string;
  systemProxyEnabled: boolean;
  tunnelActive: boolean;
  tunnelInterfaceName: string | null;
  message: string;
}

export function statusRows(input: StatusInputs): StatusRow[] {
  const rows: StatusRow[] = [
    { label: 'State', value: phaseView(input.phase).statusText },
    { label: 'Mode', value: modeText(input.mode) },
  ];
  if (input.mode === 'system') {
    rows.push({ label: systemProxyLabel(input.os), value: input.systemProxyEnabled ? 'On' : 'Off' });
  }
  if (input.mode === 'tunnel') {
    rows.push({ label: 'Tunnel', value: input.tunnelActive ? (input.tunnelInterfaceName ?? 'Active') : 'Off' });
  }
  if (input.phase === 'error' && input.message !== '') {
    rows.push({ label: 'Last error', value: input.message });
  }
  return rows;
}
