import { operationOf, type Commands } from './command-table';
import type { ClientProfile, ConnectionMode, ConnectionStatus, SharedProxy, Snapshot, ShareStatus, ShareLogTail } from './types';

/** In-memory stand-in for the desktop commands, used when the page runs in a plain browser. */

interface MockState {
  selectedProfileId: string | null;
  connectionMode: string;
  profiles: ClientProfile[];
  shares: SharedProxy[];
  connection: ConnectionStatus;
  shareStatuses: ShareStatus[];
  shareLogTails: ShareLogTail[];
  helperLogTail: string;
  tunnelLogTail: string;
}

function sampleProfile(id: string, name: string, url: string, socksPort: number, httpPort: number, http2Ctl: boolean): ClientProfile {
  return {
    id,
    helperPeerId: 'vardel-desktop-' + id,
    name,
    brokerBaseUrl: url,
    clientToken: 'sample-token-' + id.slice(0, 8),
    targetAgentPeerLabel: '',
    verifyTls: true,
    http2Ctl,
    http2Data: false,
    httpPort,
    socksPort,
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

const SAMPLE_HOST = '192.168.1.24';
const SAMPLE_SHARE_PID = 48120;
const SAMPLE_HELPER_PID = 47312;
const SAMPLE_TUNNEL_PID = 47388;

function seed(): MockState {
  const profiles = [
    sampleProfile('0f5c7d1e-2a43-4b8e-9c61-5d2e8f7a3b10', 'Frankfurt relay', 'https://fra.relay.example.net/route', 21167, 28167, true),
    sampleProfile('6b1e9a24-7c35-4f0d-8e12-a94c3d5b6f27', 'Amsterdam backup', 'https://ams.relay.example.net/route', 21168, 28168, false),
    sampleProfile('c3d8f2a6-1e47-4b59-a0c3-7e6f9d2b4a81', 'Home lab', 'https://broker.home.example.org/route', 22167, 29167, true),
  ];
  const shares: SharedProxy[] = [
    { id: '9a7e3c21-5d4b-4e8f-b1a6-2c9d0e7f3a54', name: 'Office SOCKS', protocol: 'socks', listenHost: '0.0.0.0', listenPort: 31167, username: 'user-4f2a9c', password: '8e31c07b5a9d4f26e1' },
    { id: 'e4b2d6f8-3a1c-4d5e-9f70-8b6a2c4e1d93', name: 'Lab HTTP', protocol: 'http', listenHost: '0.0.0.0', listenPort: 38167, username: 'user-b7d13e', password: '2c94f7e0a16b3d58c7' },
  ];
  return {
    selectedProfileId: profiles[0]!.id,
    connectionMode: 'proxy',
    profiles,
    shares,
    connection: {
      phase: 'connected',
      mode: 'proxy',
      activeProfileId: profiles[0]!.id,
      helperPid: SAMPLE_HELPER_PID,
      tunnelPid: null,
      httpPort: 28167,
      socksPort: 21167,
      systemProxyEnabled: false,
      tunnelActive: false,
      tunnelInterfaceName: null,
      message: 'Connected via Frankfurt relay',
    },
    shareStatuses: [
      runningStatus(shares[0]!),
      { ...stoppedStatus(shares[1]!), addresses: [] },
    ],
    shareLogTails: [
      { shareId: shares[0]!.id, tail: '[Share] Office SOCKS\nListening on 0.0.0.0:31167 (socks)\nAccepted 192.168.1.51:52314' },
      { shareId: shares[1]!.id, tail: '[Share] Lab HTTP\nStopped.' },
    ],
    helperLogTail: [
      'helper 0.9.4 starting',
      'control channel: https://fra.relay.example.net/route (HTTP/2)',
      'local SOCKS listening on 127.0.0.1:21167',
      'local HTTP listening on 127.0.0.1:28167',
      'peer vardel-desktop-0f5c7d1e ready',
    ].join('\n'),
    tunnelLogTail: '',
  };
}

function runningStatus(share: SharedProxy): ShareStatus {
  return {
    shareId: share.id,
    running: true,
    pid: SAMPLE_SHARE_PID,
    listenHost: share.listenHost,
    listenPort: share.listenPort,
    addresses: [`${SAMPLE_HOST}:${share.listenPort}`],
    message: 'Running',
  };
}

function stoppedStatus(share: SharedProxy): ShareStatus {
  return {
    shareId: share.id,
    running: false,
    pid: null,
    listenHost: share.listenHost,
    listenPort: share.listenPort,
    addresses: [],
    message: 'Stopped',
  };
}

const MODE_ROUTES: Record<string, string> = { proxy: 'proxy mode', system: 'system proxy', tunnel: 'tunnel mode' };

/**
 * Answers the page's commands from one in-memory state, seeded with sample records. It
 * implements the same operations as the desktop client, so the compiler holds it to the
 * real command list; `invoke` reaches them by command name, as the desktop bridge is reached.
 */
export class MockBackend implements Commands {
  private state: MockState = seed();

  /** Runs a command by its name with the values of its argument object, in order. */
  invoke(command: string, args: Record<string, unknown> = {}): Promise<Snapshot> {
    const operation = operationOf(command);
    if (operation === null) return Promise.reject('No mock desktop command for ' + command);
    const run = this[operation] as (...values: unknown[]) => Promise<Snapshot>;
    return run.apply(this, Object.values(args ?? {}));
  }

  async loadSnapshot(): Promise<Snapshot> {
    return this.snapshot();
  }

  async saveProfile(profile: ClientProfile): Promise<Snapshot> {
    const s = this.state;
    const copy = structuredClone(profile);
    const at = s.profiles.findIndex((p) => p.id === copy.id);
    if (at >= 0) s.profiles[at] = copy;
    else s.profiles.unshift(copy);
    s.selectedProfileId = copy.id;
    this.refreshConnection(s.connection.phase, 'Updated ' + copy.name);
    return this.snapshot();
  }

  async deleteProfile(profileId: string): Promise<Snapshot> {
    const s = this.state;
    s.profiles = s.profiles.filter((p) => p.id !== profileId);
    if (s.selectedProfileId === profileId) s.selectedProfileId = s.profiles[0]?.id ?? null;
    this.refreshConnection('disconnected', 'Disconnected');
    return this.snapshot();
  }

  async setSelectedProfile(profileId: string | null): Promise<Snapshot> {
    const s = this.state;
    s.selectedProfileId = profileId ?? null;
    if (s.connection.phase === 'connected') {
      this.refreshConnection('connected', 'Connected via ' + (this.selected()?.name ?? 'No profile'));
    } else {
      this.refreshConnection('disconnected', 'Disconnected');
    }
    return this.snapshot();
  }

  async saveShare(share: SharedProxy): Promise<Snapshot> {
    const s = this.state;
    const copy = structuredClone(share);
    const at = s.shares.findIndex((x) => x.id === copy.id);
    if (at >= 0) {
      s.shares[at] = copy;
    } else {
      s.shares.unshift(copy);
      s.shareStatuses.unshift(stoppedStatus(copy));
      s.shareLogTails.unshift({ shareId: copy.id, tail: '[Share]\nNo output yet.' });
    }
    return this.snapshot();
  }

  async deleteShare(shareId: string): Promise<Snapshot> {
    const s = this.state;
    s.shares = s.shares.filter((x) => x.id !== shareId);
    s.shareStatuses = s.shareStatuses.filter((x) => x.shareId !== shareId);
    s.shareLogTails = s.shareLogTails.filter((x) => x.shareId !== shareId);
    return this.snapshot();
  }

  async setConnectionMode(mode: ConnectionMode): Promise<Snapshot> {
    const s = this.state;
    s.connectionMode = mode;
    const phase = s.connection.phase;
    this.refreshConnection(phase, phase === 'connected' ? 'Connected via ' + (MODE_ROUTES[mode] ?? mode) : 'Disconnected');
    return this.snapshot();
  }

  async connect(): Promise<Snapshot> {
    this.refreshConnection('connected', 'Connected via ' + (this.selected()?.name ?? 'route'));
    return this.snapshot();
  }

  async disconnect(): Promise<Snapshot> {
    this.refreshConnection('disconnected', 'Disconnected');
    return this.snapshot();
  }

  async startShare(shareId: string): Promise<Snapshot> {
    this.setShareRunning(shareId, true);
    return this.snapshot();
  }

  async stopShare(shareId: string): Promise<Snapshot> {
    this.setShareRunning(shareId, false);
    return this.snapshot();
  }

  snapshot(): Snapshot {
    const s = this.state;
    return structuredClone({
      platform: { os: 'windows', systemModeSupported: true, tunnelModeSupported: true },
      selectedProfileId: s.selectedProfileId,
      connectionMode: s.connectionMode,
      profiles: s.profiles,
      shares: s.shares,
      connection: s.connection,
      shareStatuses: s.shareStatuses,
      helperLogTail: s.helperLogTail,
      tunnelLogTail: s.tunnelLogTail,
      shareLogTails: s.shareLogTails,
      logsDir: 'C:\\Users\\demo\\AppData\\Local\\app.vardel.desktop\\vardel-logs',
      configDir: 'C:\\Users\\demo\\AppData\\Roaming\\app.vardel.desktop',
    });
  }

  private selected(): ClientProfile | null {
    return this.state.profiles.find((p) => p.id === this.state.selectedProfileId) ?? null;
  }

  private refreshConnection(phase: string, message: string): void {
    const s = this.state;
    const profile = this.selected();
    const connected = phase === 'connected';
    const tunnel = connected && s.connectionMode === 'tunnel';
    s.connection = {
      phase,
      mode: s.connectionMode,
      activeProfileId: profile?.id ?? null,
      helperPid: connected ? SAMPLE_HELPER_PID : null,
      tunnelPid: tunnel ? SAMPLE_TUNNEL_PID : null,
      httpPort: profile?.httpPort ?? null,
      socksPort: profile?.socksPort ?? null,
      systemProxyEnabled: connected && s.connectionMode === 'system',
      tunnelActive: tunnel,
      tunnelInterfaceName: tunnel ? 'Vardel Tunnel' : null,
      message,
    };
  }

  private setShareRunning(id: string, running: boolean): void {
    const s = this.state;
    const share = s.shares.find((x) => x.id === id);
    s.shareStatuses = s.shareStatuses.map((status) => {
      if (status.shareId !== id) return status;
      if (!running) return { ...status, running: false, pid: null, addresses: [], message: 'Stopped' };
      const port = share?.listenPort ?? status.listenPort;
      return { ...status, running: true, pid: SAMPLE_SHARE_PID, addresses: [`${SAMPLE_HOST}:${port}`], message: 'Running' };
    });
  }
}
