// node bench/served/first-paint.mjs [rounds]: the time from start to the first painted
// snapshot, desktop-shell's WebKit window against the page that desktop-shell --serve
// serves in Chromium's app window (--app on the launch file, as the Windows start opens
// Edge), measured side by side in one run. Each round measures the WebKit window with
// shell_bench (one round, one idle second) and then the served page on its own virtual
// display. Needs the Linux build (shell_bench included) and ui/node_modules.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const build = join(root, 'build', 'linux');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');
const SHELL = join(build, 'shell', 'desktop-shell');
const SHELL_BENCH = join(build, 'bench', 'shell', 'shell_bench');
const rounds = Number(process.argv[2] ?? 3);

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((ok) => xvfb.stdout.once('data', (d) => ok({ xvfb, name: ':' + String(d).trim() })));
}

function webkitRound() {
  const out = execFileSync(SHELL_BENCH, ['1', '1'], { encoding: 'utf8' });
  const line = out.split('\n').find((l) => l.trim().startsWith('ours'));
  const match = /startup\s+([\d.]+) s \(page\s+([\d.]+) s\)/.exec(line ?? '');
  if (!match) throw new Error('shell_bench printed no figure for the window:\n' + out);
  return { start: Number(match[1]), page: Number(match[2]) };
}

async function servedRound() {
  const dir = mkdtempSync(join(tmpdir(), 'vardel-first-paint-'));
  const display = await startDisplay();
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  const opened = join(dir, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const env = { ...process.env, DISPLAY: display.name, XDG_CONFIG_HOME: join(dir, 'config'), XDG_DATA_HOME: join(dir, 'data'),
    VARDEL_PORTABLE: '0', PATH: `${bin}:${process.env.PATH}` };
  const started = performance.now();
  const shell = spawn(SHELL, ['--serve', '--open'], { env, stdio: 'ignore' });
  let context;
  try {
    while (!existsSync(opened)) await sleep(2);
    const launchFile = readFileSync(opened, 'utf8');
    context = await chromium.launchPersistentContext(join(dir, 'profile'), {
      executablePath: '/usr/bin/chromium', headless: false, env,
      args: ['--app=file://' + launchFile, '--window-size=1120,760', '--no-first-run', '--no-sandbox', '--disable-gpu',
        '--disable-sync', '--disable-background-networking', '--disable-component-update'],
      viewport: null,
    });
    let page;
    while (!(page = context.pages().find((p) => p.url().startsWith('http://127.0.0.1')))) await sleep(2);
    const pageSeconds = await page.evaluate(() => new Promise((ok) => {
      const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now() / 1000)));
      const look = () => (['Linux client', 'Windows client', 'macOS client']
        .includes(document.querySelector('[data-testid=platform-line]')?.textContent) ? painted() : setTimeout(look, 5));
      look();
    }));
    return { start: (performance.now() - started) / 1000, page: pageSeconds };
  } finally {
    await context?.close();
    shell.kill('SIGTERM');
    display.xvfb.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const webkit = [];
const served = [];
console.log(`first painted snapshot, ${rounds} round(s); load ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
for (let round = 1; round <= rounds; round++) {
  const w = webkitRound();
  const s = await servedRound();
  webkit.push(w);
  served.push(s);
  console.log(`round ${round}: WebKit window ${w.start.toFixed(2)} s (page ${w.page.toFixed(2)} s)   ` +
    `Chromium app window ${s.start.toFixed(2)} s (page ${s.page.toFixed(2)} s)`);
}
const ws = median(webkit.map((f) => f.start));
const ss = median(served.map((f) => f.start));
console.log(`median: WebKit window ${ws.toFixed(2)} s, Chromium app window ${ss.toFixed(2)} s, ratio ${(ss / ws).toFixed(2)}`);
console.log(`page only (from navigation start): WebKit ${median(webkit.map((f) => f.page)).toFixed(2)} s, ` +
  `Chromium ${median(served.map((f) => f.page)).toFixed(2)} s`);
