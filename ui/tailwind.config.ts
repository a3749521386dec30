import type { Config } from 'tailwindcss';

// Theme colours live in CSS variables; color-mix lets utilities such as bg-primary/90 fade them.
const themed = (name: string) => `color-mix(in srgb, var(--${name}) calc(<alpha-value> * 100%), transparent)`;

const emerald = 'oklch(84.5% 0.143 164.978 / <alpha-value>)';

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
        live: emerald,
        rose: {
          50: 'oklch(96.9% 0.015 12.422 / <alpha-value>)',
          100: 'oklch(94.1% 0.03 12.58 / <alpha-value>)',
          200: 'oklch(89.2% 0.058 10.001 / <alpha-value>)',
          300: 'oklch(81% 0.117 11.638 / <alpha-value>)',
        },
      },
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
  plugins: [],
} satisfies Config;
