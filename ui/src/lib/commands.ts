import { MockBackend } from './mock-backend';
import type { ClientProfile, ConnectionMode, SharedProxy, Snapshot } from './types';

/** The command bridge that the desktop host installs before the page's scripts run. */
export interface VardelBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Links (vardel://...) that the desktop handed to this window, one call each, starting with
   * those that arrived before the page listened; null stops listening.
   */
  onLink?(listener: ((link: string) => void) | null): void;
}

declare global {
  interface Window {
    vardelBridge?: VardelBridge;
  }
}

let preview: MockBackend | null = null;

function hostBridge(): VardelBridge | null {
  const bridge = typeof window === 'undefined' ? undefined : window.vardelBridge;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

async function call(command: string, args: Record<string, unknown>): Promise<Snapshot> {
  const bridge = hostBridge();
  if (bridge) return (await bridge.invoke(command, args)) as Snapshot;
  preview ??= new MockBackend();
  return preview.invoke(command, args);
}

export const commands = {
  loadSnapshot: () => call('load_snapshot', {}),
  saveProfile: (profile: ClientProfile) => call('save_profile', { profile }),
  deleteProfile: (profileId: string) => call('delete_profile', { profileId }),
  setSelectedProfile: (profileId: string) => call('set_selected_profile', { profileId }),
  saveShare: (share: SharedProxy) => call('save_share', { share }),
  deleteShare: (shareId: string) => call('delete_share', { shareId }),
  setConnectionMode: (mode: ConnectionMode) => call('set_connection_mode', { mode }),
  connect: () => call('connect', {}),
  disconnect: () => call('disconnect', {}),
  startShare: (shareId: string) => call('start_share', { shareId }),
  stopShare: (shareId: string) => call('stop_share', { shareId }),
};

export type Commands = typeof commands;
