import { describe, expect, it } from 'vitest';
import { cn } from './utils';

describe('class merging', () => {
  it('tells the theme sizes, spacings and shadows from colours', () => {
    const cases: [string[], string][] = [
      [['text-badge text-white/70'], 'text-badge text-white/70'],
      [['text-kicker', 'text-sm'], 'text-sm'],
      [['text-title-product text-white'], 'text-title-product text-white'],
      [['tracking-label', 'tracking-kicker'], 'tracking-kicker'],
      [['shadow-dialog shadow-black/10'], 'shadow-dialog shadow-black/10'],
      [['shadow-dialog', 'shadow-rose-glow'], 'shadow-rose-glow'],
      [['bg-surface-inset', 'bg-surface-chip'], 'bg-surface-chip'],
    ];
    for (const [inputs, merged] of cases) expect(cn(...inputs)).toBe(merged);
  });
});
