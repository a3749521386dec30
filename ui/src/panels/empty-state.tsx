import { ShieldCheck } from 'lucide-react';

interface EmptyStateProps {
  title: string;
  description: string;
  caption: string;
}

export function EmptyState({ title, description, caption }: EmptyStateProps) {
  return (
    <div className="flex min-h-[180px] flex-col items-center justify-center gap-2 rounded-[22px] border border-dashed border-white/10 bg-black/30 px-6 py-8 text-center">
      <span className="mb-1 inline-flex size-10 items-center justify-center rounded-full border border-white/10 bg-white/[0.04] text-white/70">
        <ShieldCheck className="size-[18px]" aria-hidden="true" />
      </span>
      <p className="text-sm font-medium text-white">{title}</p>
      <p className="max-w-[260px] text-sm text-white/50">{description}</p>
      <p data-size="caption" className="pt-1 text-kicker font-medium uppercase tracking-pill text-white/35">{caption}</p>
    </div>
  );
}
