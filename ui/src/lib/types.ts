export type ConnectionMode = 'proxy' | 'system' | 'tunnel';
export type ShareProtocol = 'socks' | 'http';

export interface ClientProfile {
  id: string;
  helperPeerId: string;
  name: string;
  brokerBaseUrl: string;
  clientToken: string;
  targetAgentPeerLabel: string;
  verifyTls: boolean;
  http2Ctl: boolean;
  http2Data: boolean;
  httpPort: number;
  socksPort: number;
  httpTimeoutSeconds: number;
  flushDelaySeconds: number;
  maxBatchBytes: number;
  dataUploadMaxBatchBytes: number;
  dataUploadFlushDelaySeconds: number;
  idleRepollCtlSeconds: number;
  idleRepollDataSeconds: number;
  traceEnabled: boolean;
}

export interface SharedProxy {
  id: string;
  name: string;
  protocol: ShareProtocol;
  listenHost: string;
  listenPort: number;
  username: string;
  password: string;
}

export interface PlatformInfo {
  os: string;
  systemModeSupported: boolean;
  tunnelModeSupported: boolean;
}

export interface ConnectionStatus {
  phase: string;
  mode: string;
  activeProfileId: string | null;
  helperPid: number | null;
  tunnelPid: number | null;
  httpPort: number | null;
  socksPort: number | null;
  systemProxyEnabled: boolean;
  tunnelActive: boolean;
  tunnelInterfaceName: string | null;
  message: string;
}

export interface ShareStatus {
  shareId: string;
  running: boolean;
  pid: number | null;
  listenHost: string;
  listenPort: number;
  addresses: string[];
  message: string | null;
}

export interface ShareLogTail {
  shareId: string;
  tail: string;
}

export interface Snapshot {
  platform: PlatformInfo;
  selectedProfileId: string | null;
  connectionMode: string;
  profiles: ClientProfile[];
  shares: SharedProxy[];
  connection: ConnectionStatus | null;
  shareStatuses: ShareStatus[];
  helperLogTail: string;
  tunnelLogTail: string;
  shareLogTails: ShareLogTail[];
  logsDir: string;
  configDir: string;
}

/** The profile a connect would use: the selected one, else the first one. */
export function selectedProfile(snapshot: Snapshot | null): ClientProfile | null {
  if (!snapshot) return null;
  const profiles = snapshot.profiles ?? [];
  return profiles.find((p) => p.id === snapshot.selectedProfileId) ?? profiles[0] ?? null;
}

export function connectionPhase(snapshot: Snapshot | null): string {
  return snapshot?.connection?.phase ?? 'disconnected';
}

export function currentMode(snapshot: Snapshot | null): string {
  return snapshot ? snapshot.connectionMode : 'proxy';
}
