import type { SharedProxy, ShareStatus } from './types';

export type ShareAction = 'start' | 'stop';

export interface PendingShareAction {
  action: ShareAction;
  shareId: string;
}

export type ShareCardState = 'starting' | 'stopping' | 'active' | 'error' | 'stopped';

export interface ShareCardView {
  state: ShareCardState;
  badge: string;
  buttonLabel: string;
  /** What pressing the button asks for. */
  action: ShareAction;
  running: boolean;
  statusLine: string;
  statusLineIsError: boolean;
  addressesHeading: string | null;
  addressLines: string[];
}

function firstPresent(...values: (string | null | undefined)[]): string {
  for (const value of values) {
    if (value !== undefined && value !== null) return value;
  }
  return '';
}

export function describeShareCard(
  share: SharedProxy,
  status: ShareStatus | undefined,
  pending: PendingShareAction | null,
  errorNote: string | undefined,
): ShareCardView {
  const running = status?.running === true;
  const mine = pending && pending.shareId === share.id ? pending.action : null;
  const hasNote = errorNote !== undefined;
  let state: ShareCardState;
  let badge: string;
  let buttonLabel: string;
  let statusLine: string;
  if (mine === 'start') {
    [state, badge, buttonLabel, statusLine] = ['starting', 'Starting', 'Starting', 'Starting listener'];
  } else if (mine === 'stop') {
    [state, badge, buttonLabel, statusLine] = ['stopping', 'Stopping', 'Stopping', 'Stopping listener'];
  } else if (running) {
    [state, badge, buttonLabel] = ['active', 'Active', 'Stop'];
    statusLine = firstPresent(errorNote, status?.message, 'Sharing');
  } else if (hasNote) {
    [state, badge, buttonLabel, statusLine] = ['error', 'Error', 'Start', errorNote];
  } else {
    [state, badge, buttonLabel] = ['stopped', 'Stopped', 'Start'];
    statusLine = firstPresent(status?.message, 'Stopped');
  }
  const addresses = status?.addresses ?? [];
  const prefix = share.protocol === 'http' ? 'http://' : '';
  return {
    state,
    badge,
    buttonLabel,
    action: running ? 'stop' : 'start',
    running,
    statusLine,
    statusLineIsError: hasNote,
    addressesHeading: addresses.length === 0 ? null : running ? 'Reachable now' : 'Will listen on',
    addressLines: addresses.map((a) => prefix + a),
  };
}

/** Whether a share's start/stop button takes clicks. */
export function shareButtonEnabled(view: ShareCardView, busy: boolean, pending: PendingShareAction | null, shareId: string, phase: string): boolean {
  if (busy) return false;
  if (pending && pending.shareId === shareId) return false;
  if (!view.running && phase !== 'connected') return false;
  return true;
}

export function protocolLabel(protocol: string): string {
  return protocol === 'http' ? 'HTTP' : 'SOCKS';
}
