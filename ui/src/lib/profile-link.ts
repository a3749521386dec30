import { decodeBase64, encodeBase64 } from './base64';
import { DEFAULT_HTTP_PORT, DEFAULT_SOCKS_PORT, HELPER_PEER_PREFIX } from './drafts';
import { randomUuid } from './random';
import type { ClientProfile } from './types';

export const PROFILE_LINK_PREFIX = 'vardel://profile?data=';

const ALWAYS = [
  'name',
  'brokerBaseUrl',
  'clientToken',
  'targetAgentPeerLabel',
  'verifyTls',
  'http2Ctl',
  'http2Data',
  'httpTimeoutSeconds',
  'idleRepollCtlSeconds',
  'idleRepollDataSeconds',
  'traceEnabled',
] as const satisfies readonly (keyof ClientProfile)[];

const WHEN_POSITIVE = [
  'httpPort',
  'socksPort',
  'maxBatchBytes',
  'dataUploadMaxBatchBytes',
  'dataUploadFlushDelaySeconds',
] as const satisfies readonly (keyof ClientProfile)[];

export function profileLinkObject(profile: ClientProfile): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of ALWAYS) out[key] = profile[key];
  for (const key of WHEN_POSITIVE) {
    if (profile[key] > 0) out[key] = profile[key];
  }
  return out;
}

export function encodeBase64Url(text: string): string {
  return encodeBase64(new TextEncoder().encode(text))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
}

export function decodeBase64Url(text: string): string {
  if (text.length % 4 === 1) throw new Error('Invalid base64 length');
  const padded = text + '='.repeat((4 - (text.length % 4)) % 4);
  const bytes = decodeBase64(padded.replace(/-/g, '+').replace(/_/g, '/'));
  return new TextDecoder('utf-8').decode(bytes);
}

export function makeProfileLink(profile: ClientProfile): string {
  return PROFILE_LINK_PREFIX + encodeBase64Url(JSON.stringify(profileLinkObject(profile)));
}

function jsonTextOf(pasted: string): string {
  const text = pasted.trim();
  if (text.startsWith(PROFILE_LINK_PREFIX)) return decodeBase64Url(text.slice(PROFILE_LINK_PREFIX.length));
  if (text.startsWith('{')) return text;
  return decodeBase64Url(text);
}

type Members = Record<string, unknown>;

function missing(value: unknown): value is null | undefined {
  return value === undefined || value === null;
}

function member<T>(data: Members, key: string, fallback: T): T {
  const value = data[key];
  return (missing(value) ? fallback : value) as T;
}

function trimmed(data: Members, key: string): string {
  const value = data[key];
  if (missing(value)) return '';
  if (typeof value !== 'string') throw new TypeError(`${key} must be text`);
  return value.trim();
}

function positivePort(data: Members, key: string, fallback: number): number {
  const value = data[key];
  return !missing(value) && (value as number) > 0 ? (value as number) : fallback;
}

function batchBytes(data: Members, key: string): number {
  const value = member<number>(data, key, 0);
  return value === 65536 ? 0 : value;
}

/** Reads a pasted profile link, bare base64 text or raw JSON into a new profile. */
export function readProfileText(pasted: string, id: string = randomUuid()): ClientProfile {
  const parsed: unknown = JSON.parse(jsonTextOf(pasted));
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) throw new TypeError('Profile text is not a JSON object');
  const data = parsed as Members;
  const name = trimmed(data, 'name');
  return {
    id,
    helperPeerId: HELPER_PEER_PREFIX + id,
    name: name === '' ? 'Imported profile' : name,
    brokerBaseUrl: trimmed(data, 'brokerBaseUrl'),
    clientToken: trimmed(data, 'clientToken'),
    targetAgentPeerLabel: trimmed(data, 'targetAgentPeerLabel'),
    verifyTls: member(data, 'verifyTls', false),
    http2Ctl: member(data, 'http2Ctl', true),
    http2Data: member(data, 'http2Data', false),
    httpPort: positivePort(data, 'httpPort', DEFAULT_HTTP_PORT),
    socksPort: positivePort(data, 'socksPort', DEFAULT_SOCKS_PORT),
    httpTimeoutSeconds: member(data, 'httpTimeoutSeconds', 30),
    flushDelaySeconds: member(data, 'flushDelaySeconds', 0.01),
    maxBatchBytes: batchBytes(data, 'maxBatchBytes'),
    dataUploadMaxBatchBytes: batchBytes(data, 'dataUploadMaxBatchBytes'),
    dataUploadFlushDelaySeconds: member(data, 'dataUploadFlushDelaySeconds', 0),
    idleRepollCtlSeconds: member(data, 'idleRepollCtlSeconds', 0.05),
    idleRepollDataSeconds: member(data, 'idleRepollDataSeconds', 0.1),
    traceEnabled: member(data, 'traceEnabled', false),
  };
}
