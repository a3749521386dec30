import { randomUuid } from './random';
import type { ClientProfile, SharedProxy } from './types';

export const DEFAULT_HTTP_PORT = 28167;
export const DEFAULT_SOCKS_PORT = 21167;
export const HELPER_PEER_PREFIX = 'vardel-desktop-';

export function newProfileDraft(id: string = randomUuid()): ClientProfile {
  return {
    id,
    helperPeerId: HELPER_PEER_PREFIX + id,
    name: '',
    brokerBaseUrl: '',
    clientToken: '',
    targetAgentPeerLabel: '',
    verifyTls: false,
    http2Ctl: true,
    http2Data: false,
    httpPort: DEFAULT_HTTP_PORT,
    socksPort: DEFAULT_SOCKS_PORT,
    httpTimeoutSeconds: 30,
    flushDelaySeconds: 0.01,
    maxBatchBytes: 0,
    dataUploadMaxBatchBytes: 0,
    dataUploadFlushDelaySeconds: 0,
    idleRepollCtlSeconds: 0.05,
    idleRepollDataSeconds: 0.1,
    traceEnabled: false,
  };
}

export interface ShareDraftRandomness {
  uuid: () => string;
  fraction: () => number;
}

const defaultRandomness: ShareDraftRandomness = { uuid: randomUuid, fraction: Math.random };

/** "user-" and up to six hex digits of the fraction's hexadecimal expansion. */
export function shareUsername(fraction: number): string {
  const hex = fraction.toString(16);
  const dot = hex.indexOf('.');
  const digits = dot < 0 ? '' : hex.slice(dot + 1, dot + 7);
  return 'user-' + digits;
}

export function sharePassword(uuid: string): string {
  return uuid.replace(/-/g, '').toLowerCase().slice(0, 18);
}

export function newShareDraft(
  selected: ClientProfile | null,
  random: ShareDraftRandomness = defaultRandomness,
): SharedProxy {
  return {
    id: random.uuid(),
    name: '',
    protocol: 'socks',
    listenHost: '0.0.0.0',
    listenPort: (selected ? selected.socksPort : DEFAULT_SOCKS_PORT) + 10000,
    username: shareUsername(random.fraction()),
    password: sharePassword(random.uuid()),
  };
}

/** The standard numeric conversion of a numeric field's text; empty text gives 0. */
export function numberFromField(text: string): number {
  return Number(text);
}
