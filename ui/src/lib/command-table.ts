import type { ClientProfile, ConnectionMode, SharedProxy, Snapshot } from './types';

/** The page's operations, one per desktop command; each answers with the whole snapshot. */
export interface Commands {
  loadSnapshot(): Promise<Snapshot>;
  saveProfile(profile: ClientProfile): Promise<Snapshot>;
  deleteProfile(profileId: string): Promise<Snapshot>;
  setSelectedProfile(profileId: string): Promise<Snapshot>;
  saveShare(share: SharedProxy): Promise<Snapshot>;
  deleteShare(shareId: string): Promise<Snapshot>;
  setConnectionMode(mode: ConnectionMode): Promise<Snapshot>;
  connect(): Promise<Snapshot>;
  disconnect(): Promise<Snapshot>;
  startShare(shareId: string): Promise<Snapshot>;
  stopShare(shareId: string): Promise<Snapshot>;
}

/**
 * Each operation's command and the key of its one argument (none for the commands that take
 * nothing). The client and the preview back end are both built from this list.
 */
export const COMMAND_TABLE = {
  loadSnapshot: { command: 'load_snapshot', key: null },
  saveProfile: { command: 'save_profile', key: 'profile' },
  deleteProfile: { command: 'delete_profile', key: 'profileId' },
  setSelectedProfile: { command: 'set_selected_profile', key: 'profileId' },
  saveShare: { command: 'save_share', key: 'share' },
  deleteShare: { command: 'delete_share', key: 'shareId' },
  setConnectionMode: { command: 'set_connection_mode', key: 'mode' },
  connect: { command: 'connect', key: null },
  disconnect: { command: 'disconnect', key: null },
  startShare: { command: 'start_share', key: 'shareId' },
  stopShare: { command: 'stop_share', key: 'shareId' },
} as const satisfies Record<keyof Commands, { command: string; key: string | null }>;

export type Operation = keyof Commands;
export type CommandName = (typeof COMMAND_TABLE)[Operation]['command'];

/** The argument object an operation sends: empty, or its one value under its key. */
export function commandArguments(operation: Operation, ...values: unknown[]): Record<string, unknown> {
  const { key } = COMMAND_TABLE[operation];
  return key === null ? {} : { [key]: values[0] };
}

/** The operation that sends a command name, if any. */
export function operationOf(command: string): Operation | null {
  for (const [operation, entry] of Object.entries(COMMAND_TABLE)) {
    if (entry.command === command) return operation as Operation;
  }
  return null;
}
