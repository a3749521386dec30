import { phaseView, type PhaseKey } from '@/lib/connection';
import { cn } from '@/lib/utils';

const PILL: Record<PhaseKey, { pill: string; dot: string }> = {
  connected: { pill: 'border-transparent bg-live/90 text-black', dot: 'bg-black' },
  connecting: { pill: 'border-white/15 bg-white/[0.08] text-white', dot: 'bg-white animate-soft-pulse' },
  disconnecting: { pill: 'border-white/15 bg-white/[0.08] text-white', dot: 'bg-white animate-soft-pulse' },
  error: { pill: 'border-rose-300/25 bg-rose-300/[0.14] text-rose-100', dot: 'bg-rose-300' },
  disconnected: { pill: 'border-white/15 bg-transparent text-white/[0.82]', dot: 'bg-white/30' },
};

export function StatusPill({ phase }: { phase: string }) {
  const view = phaseView(phase);
  const look = PILL[view.key];
  return (
    <span className={cn('status-pill', look.pill)} data-phase={view.key} data-testid="status-pill">
      <span className={cn('size-1.5 rounded-full', look.dot)} aria-hidden="true" />
      {view.statusText}
    </span>
  );
}
