import { cva, type VariantProps } from 'class-variance-authority';
import type * as React from 'react';
import { cn } from '@/lib/utils';

export const badgeVariants = cva(
  'inline-flex shrink-0 items-center justify-center whitespace-nowrap rounded-full border px-2.5 py-0.5 text-badge font-medium uppercase leading-4 tracking-label transition-colors duration-200',
  {
    variants: {
      tone: {
        neutral: 'border-white/10 bg-white/[0.06] text-white/70',
        bright: 'border-white/25 bg-white/[0.14] text-white',
        live: 'border-transparent bg-live/90 text-black',
        danger: 'border-rose-300/25 bg-rose-300/[0.14] text-rose-100',
        dim: 'border-white/10 bg-transparent text-white/45',
        inverted: 'border-black/15 bg-black/[0.06] text-black/70',
      },
    },
    defaultVariants: { tone: 'neutral' },
  },
);

export interface BadgeProps extends React.HTMLAttributes<HTMLSpanElement>, VariantProps<typeof badgeVariants> {}

export function Badge({ className, tone, ...props }: BadgeProps) {
  return <span data-size="badge" className={cn(badgeVariants({ tone }), className)} {...props} />;
}
