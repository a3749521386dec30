import { CircleAlert, X } from 'lucide-react';
import { createPortal } from 'react-dom';
import type { Banner } from '@/state/banner';
import { BANNER_ATTRIBUTE } from '@/lib/banner-target';
import { cn } from '@/lib/utils';

// Rendered straight into the body, beside any dialog, so that it stays
// announced and usable while a modal dialog hides the rest of the page.
export function AttentionBanner({ banner }: { banner: Banner }) {
  return createPortal(
    <div role="status" aria-live="polite" {...{ [BANNER_ATTRIBUTE]: '' }} className="pointer-events-none fixed inset-x-0 top-4 z-[100] flex justify-center px-4">
      {banner.text !== '' ? (
        <div
          data-testid="attention-banner"
          data-visible={banner.visible}
          className={cn(
            'pointer-events-auto flex w-full max-w-[720px] animate-[banner-in_200ms_ease-out] items-start gap-3 rounded-[22px] border border-rose-300/[0.28] bg-surface-alert/[0.96] p-4 shadow-rose-glow backdrop-blur-[24px] transition-[opacity,transform] duration-200 ease-out',
            banner.visible ? 'translate-y-0 opacity-100' : 'pointer-events-none -translate-y-4 opacity-0',
          )}
        >
          <span className="inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-rose-300/[0.16] text-rose-200">
            <CircleAlert className="size-4" aria-hidden="true" />
          </span>
          <div className="min-w-0 flex-1 pt-0.5">
            <p data-size="banner-heading" className="text-kicker font-medium uppercase tracking-kicker text-rose-100/70">
              Needs attention
            </p>
            <p className="mt-1 whitespace-pre-wrap break-words text-sm text-rose-50/[0.92]" data-testid="attention-text">
              {banner.text}
            </p>
          </div>
          <button
            type="button"
            aria-label="Dismiss"
            onClick={banner.dismiss}
            className="inline-flex size-8 shrink-0 items-center justify-center rounded-full text-rose-100/70 outline-none transition-colors duration-200 hover:bg-rose-300/[0.12] hover:text-rose-50 focus-visible:ring-[3px] focus-visible:ring-ring/50"
          >
            <X className="size-4" aria-hidden="true" />
          </button>
        </div>
      ) : null}
    </div>,
    document.body,
  );
}
