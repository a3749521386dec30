import { MockBackend } from './mock-backend';
import { COMMAND_TABLE, commandArguments, type Commands, type Operation } from './command-table';
import type { Snapshot } from './types';

export type { Commands } from './command-table';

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

async function send<O extends Operation>(operation: O, ...values: Parameters<Commands[O]>): Promise<Snapshot> {
  const command = COMMAND_TABLE[operation].command;
  const args = commandArguments(operation, ...values);
  const bridge = hostBridge();
  if (bridge) return (await bridge.invoke(command, args)) as Snapshot;
  preview ??= new MockBackend();
  return preview.invoke(command, args);
}

export const commands: Commands = {
  loadSnapshot: () => send('loadSnapshot'),
  saveProfile: (profile) => send('saveProfile', profile),
  deleteProfile: (profileId) => send('deleteProfile', profileId),
  setSelectedProfile: (profileId) => send('setSelectedProfile', profileId),
  saveShare: (share) => send('saveShare', share),
  deleteShare: (shareId) => send('deleteShare', shareId),
  setConnectionMode: (mode) => send('setConnectionMode', mode),
  connect: () => send('connect'),
  disconnect: () => send('disconnect'),
  startShare: (shareId) => send('startShare', shareId),
  stopShare: (shareId) => send('stopShare', shareId),
};
