import { Copy, Logs, Network, Share2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import type { Snapshot } from '@/lib/types';
import type { AppState } from '@/state/app-state';
import { PanelHeader } from './panel-header';

export function logText(snapshot: Snapshot | null, source: string): string {
  if (!snapshot) return '';
  if (source === 'helper') return snapshot.helperLogTail ?? '';
  if (source === 'tunnel') return snapshot.tunnelLogTail ?? '';
  return snapshot.shareLogTails?.find((t) => t.shareId === source)?.tail ?? '';
}

export type OutputPanelProps = Pick<AppState, 'snapshot' | 'logSource' | 'setLogSource' | 'copyText'>;

export function OutputPanel({ snapshot, logSource: source, setLogSource, copyText }: OutputPanelProps) {
  const text = logText(snapshot, source);
  const look = (id: string) => (id === source ? 'secondary' : 'outline');
  return (
    <section className="panel-shell min-w-0 flex-1 gap-5 p-5" aria-label="Runtime output">
      <PanelHeader kicker="Logs" title="Runtime output" />
      <div className="flex flex-wrap gap-2" role="group" aria-label="Log source">
        <Button variant="outline" size="sm" className="rounded-full" onClick={() => void copyText(text)}>
          <Copy aria-hidden="true" />
          Copy
        </Button>
        <Button variant={look('helper')} size="sm" className="rounded-full" aria-pressed={source === 'helper'} onClick={() => setLogSource('helper')}>
          <Logs aria-hidden="true" />
          Helper
        </Button>
        {snapshot?.platform?.tunnelModeSupported === true ? (
          <Button variant={look('tunnel')} size="sm" className="rounded-full" aria-pressed={source === 'tunnel'} onClick={() => setLogSource('tunnel')}>
            <Network aria-hidden="true" />
            Tunnel
          </Button>
        ) : null}
        {(snapshot?.shareStatuses ?? []).map((status) => (
          <Button
            key={status.shareId}
            variant={look(status.shareId)}
            size="sm"
            className="max-w-[220px] rounded-full"
            aria-pressed={source === status.shareId}
            onClick={() => setLogSource(status.shareId)}
          >
            <Share2 aria-hidden="true" />
            <span className="truncate">{snapshot?.shares?.find((s) => s.id === status.shareId)?.name ?? 'Share'}</span>
          </Button>
        ))}
      </div>
      <pre
        className="min-h-[220px] max-h-[38vh] select-text overflow-y-auto whitespace-pre-wrap break-all rounded-[24px] border border-white/[0.08] bg-surface-inset p-4 font-mono text-xs leading-6 text-white/80"
        data-testid="log-text"
        tabIndex={0}
      >
        {text === '' ? <span className="text-white/40">No output yet.</span> : text}
      </pre>
    </section>
  );
}
