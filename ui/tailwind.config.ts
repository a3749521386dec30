import type { Config } from 'tailwindcss';

/**
 * The page's one dark look. Every colour the page paints is named here; the stylesheet and the
 * components use these names (as utilities, or through theme() in the stylesheet), never a value.
 * White and black are Tailwind's own (#fff and #000): white at various strengths draws secondary
 * text, borders and hover fills on the dark ground.
 */

// The theme variables on the document root.
export const themeVariables = {
  '--background': '#090a0c',
  '--foreground': '#f6f7f8',
  '--card': '#111316',
  '--card-foreground': '#f6f7f8',
  '--popover': '#0c0d10',
  '--popover-foreground': '#f6f7f8',
  '--primary': '#f6f7f8',
  '--primary-foreground': '#090a0c',
  '--secondary': '#171a1d',
  '--secondary-foreground': '#f6f7f8',
  '--muted': '#121417',
  '--muted-foreground': '#9a9ea6',
  '--accent': '#1b1f24',
  '--accent-foreground': '#f6f7f8',
  '--destructive': '#ff7a9d',
  '--border': '#ffffff1a',
  '--input': '#121417',
  '--ring': '#ffffffb8',
  '--radius': '1.125rem',
} as const;

// Theme colours live in CSS variables; color-mix lets utilities such as bg-primary/90 fade them.
const themed = (name: string) => `color-mix(in srgb, var(--${name}) calc(<alpha-value> * 100%), transparent)`;

/** Fixed surfaces of the dark ground, beside the theme variables (utilities: bg-surface-inset ...). */
export const surface = {
  // The card fill, for blocks drawn like a card inside another surface.
  panel: themeVariables['--card'],
  // Blocks inside a card, the list and log boxes, the switchers' track.
  inset: '#0b0c0f',
  // Chips, list cards, the off state of a switcher's button, the per-item buttons.
  chip: '#0d0f12',
  // Hover fills over a chip surface: a switcher's button, a list card, a per-item button.
  'toggle-hover': '#15181c',
  'item-hover': '#14171b',
  'button-hover': '#171a1e',
  // The attention banner.
  alert: '#1a1014',
  // The connect button while a connect or disconnect is under way.
  pending: '#f1f2f3',
} as const;

/** Status colours: emerald for "connected" and "Active", a rose scale for errors and the banner. */
export const status = {
  live: 'oklch(84.5% 0.143 164.978 / <alpha-value>)',
  rose: {
    50: 'oklch(96.9% 0.015 12.422 / <alpha-value>)',
    100: 'oklch(94.1% 0.03 12.58 / <alpha-value>)',
    200: 'oklch(89.2% 0.058 10.001 / <alpha-value>)',
    300: 'oklch(81% 0.117 11.638 / <alpha-value>)',
  },
} as const;

/**
 * Text sizes beyond the body scale (12, 14, 16 and 18 px: Tailwind's xs, sm, base and lg): the
 * small upper-case headings, badges, and the four large titles.
 */
export const typeScale = {
  kicker: '11px',
  badge: '10px',
  'title-product': '1.85rem',
  'title-connection': '1.8rem',
  'title-profile': '1.7rem',
  'title-routes': '1.65rem',
} as const;

/** Letter spacing: wide for upper-case labels, tight (negative) for titles. */
export const tracking = {
  kicker: '0.28em',
  pill: '0.24em',
  label: '0.18em',
  snug: '-0.02em',
  title: '-0.045em',
  product: '-0.05em',
} as const;

/** Deep shadows that carry a colour of their own (names apart from the colours' names). */
export const shadows = {
  dialog: '0 30px 80px rgb(0 0 0/0.55)',
  'rose-glow': '0 18px 50px oklch(81% 0.117 11.638/0.16)',
} as const;

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  // The page's own `list-item` card class would otherwise also emit Tailwind's
  // `display: list-item` utility, which lands after `.flex` and undoes it.
  blocklist: ['list-item'],
  theme: {
    extend: {
      colors: {
        background: themed('background'),
        foreground: themed('foreground'),
        card: { DEFAULT: themed('card'), foreground: themed('card-foreground') },
        popover: { DEFAULT: themed('popover'), foreground: themed('popover-foreground') },
        primary: { DEFAULT: themed('primary'), foreground: themed('primary-foreground') },
        secondary: { DEFAULT: themed('secondary'), foreground: themed('secondary-foreground') },
        muted: { DEFAULT: themed('muted'), foreground: themed('muted-foreground') },
        accent: { DEFAULT: themed('accent'), foreground: themed('accent-foreground') },
        destructive: themed('destructive'),
        border: themed('border'),
        input: themed('input'),
        ring: themed('ring'),
        surface,
        ...status,
      },
      fontSize: typeScale,
      letterSpacing: tracking,
      boxShadow: shadows,
      borderRadius: {
        base: themed('radius'),
        field: 'calc(var(--radius) + 6px)',
      },
      fontFamily: {
        sans: ['"Geist Variable"', '"Segoe UI"', '"Helvetica Neue"', 'sans-serif'],
        mono: ['"JetBrains Mono"', '"SFMono-Regular"', 'Consolas', 'monospace'],
      },
      keyframes: {
        'dialog-in': {
          from: { opacity: '0', transform: 'translate(-50%, -50%) scale(0.95)' },
          to: { opacity: '1', transform: 'translate(-50%, -50%) scale(1)' },
        },
        'dialog-out': {
          from: { opacity: '1', transform: 'translate(-50%, -50%) scale(1)' },
          to: { opacity: '0', transform: 'translate(-50%, -50%) scale(0.95)' },
        },
        'fade-in': { from: { opacity: '0' }, to: { opacity: '1' } },
        'fade-out': { from: { opacity: '1' }, to: { opacity: '0' } },
        'soft-pulse': { '0%, 100%': { opacity: '1' }, '50%': { opacity: '0.5' } },
      },
      animation: {
        'dialog-in': 'dialog-in 100ms ease-out',
        'dialog-out': 'dialog-out 100ms ease-in',
        'fade-in': 'fade-in 100ms ease-out',
        'fade-out': 'fade-out 100ms ease-in',
        'soft-pulse': 'soft-pulse 2s cubic-bezier(0.4, 0, 0.6, 1) infinite',
        spin: 'spin 1s linear infinite',
      },
    },
  },
  plugins: [
    // The theme variables, on the document root.
    ({ addBase }: { addBase: (styles: Record<string, Record<string, string>>) => void }) => addBase({ ':root': { ...themeVariables } }),
  ],
} satisfies Config;
