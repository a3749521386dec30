// Fails the build when the emitted page breaks its shape or its size budget.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const SCRIPT_BUDGET = 150_000; // bytes after gzip
const dist = new URL('../dist/', import.meta.url).pathname;
const assets = readdirSync(join(dist, 'assets'));
const problems = [];

const scripts = assets.filter((f) => f.endsWith('.js'));
const styles = assets.filter((f) => f.endsWith('.css'));
const fonts = assets.filter((f) => f.endsWith('.woff2'));
if (scripts.length !== 1) problems.push(`expected one script in assets/, found ${scripts.length}`);
if (styles.length !== 1) problems.push(`expected one stylesheet in assets/, found ${styles.length}`);
if (fonts.length !== 3) problems.push(`expected three font files in assets/, found ${fonts.length}`);
for (const f of ['index.html', 'logo.png']) {
  if (!existsSync(join(dist, f))) problems.push(`missing ${f}`);
}
const others = assets.filter((f) => !/\.(js|css|woff2)$/.test(f));
if (others.length) problems.push(`unexpected files in assets/: ${others.join(', ')}`);

for (const file of scripts) {
  const gz = gzipSync(readFileSync(join(dist, 'assets', file)), { level: 9 }).length;
  console.log(`${file}: ${gz} bytes after gzip (budget ${SCRIPT_BUDGET})`);
  if (gz > SCRIPT_BUDGET) problems.push(`${file} is ${gz} bytes after gzip, over the ${SCRIPT_BUDGET} byte budget`);
}

const html = readFileSync(join(dist, 'index.html'), 'utf8');
if (/(src|href)="(https?:)?\/\//.test(html)) problems.push('index.html refers to another origin');

if (problems.length) {
  for (const p of problems) console.error(`budget: ${p}`);
  process.exit(1);
}
