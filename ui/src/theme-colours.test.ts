import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

// The page paints only the colours its Tailwind configuration names: no colour values
// in the stylesheet or the components, and none of Tailwind's stock palette beyond
// white, black and the rose steps of the theme.
const ROOT = join(__dirname, '..');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(tsx?|css)$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const COLOUR_VALUE = /#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?|oklch|oklab|lab|lch|hwb|color)\(/gi;
const STOCK = 'slate|gray|zinc|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink';
const STOCK_UTILITY = new RegExp(`\\b[a-z-]+-(?:(?:${STOCK})-\\d+|rose-(?:[4-9]\\d\\d|950))\\b`, 'g');

function findings(pattern: RegExp): string[] {
  const found: string[] = [];
  for (const file of [...sources(join(ROOT, 'src')), join(ROOT, 'index.html')]) {
    readFileSync(file, 'utf8')
      .split('\n')
      .forEach((line, i) => {
        for (const match of line.matchAll(pattern)) found.push(`${relative(ROOT, file)}:${i + 1}: ${match[0]}`);
      });
  }
  return found;
}

describe('colours of the page', () => {
  it('come from the theme, never as values in the sources', () => {
    expect(findings(COLOUR_VALUE)).toEqual([]);
  });

  it('use the theme names, not the stock palette', () => {
    expect(findings(STOCK_UTILITY)).toEqual([]);
  });
});
