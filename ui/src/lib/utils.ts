import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge } from 'tailwind-merge';
import { shadows, tracking, typeScale } from '../../tailwind.config';

// The theme's own size, spacing and shadow names, so that merging tells them from colours.
const twMerge = extendTailwindMerge({
  extend: {
    classGroups: {
      'font-size': [{ text: Object.keys(typeScale) }],
      tracking: [{ tracking: Object.keys(tracking) }],
      shadow: [{ shadow: Object.keys(shadows) }],
    },
  },
});

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
