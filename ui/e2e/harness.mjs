// Shared setup of the browser tests: a static server over dist/ on 127.0.0.1
// and a headless Debian Chromium driven through playwright-core.
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const UI_ROOT = resolve(new URL('..', import.meta.url).pathname);
export const DIST = join(UI_ROOT, 'dist');
export const ARTIFACTS = resolve(UI_ROOT, '..', 'build', 'artifacts', 'ui');
const CHROMIUM = process.env.VARDEL_CHROMIUM ?? '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export async function startServer() {
  if (process.env.VARDEL_SERVED_BY) return startServedPage(process.env.VARDEL_SERVED_BY);
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page at ${DIST}; run npm run build first`);
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    requests.push(url.pathname);
    const path = normalize(join(DIST, decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname)));
    if (!path.startsWith(DIST) || !existsSync(path) || !statSync(path).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    createReadStream(path).pipe(res);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// The page as `desktop-shell --serve` serves it (the program named by VARDEL_SERVED_BY),
// on a data root of its own. Pages opened on it answer from the preview back end, as
// on the static server: the look is the same whichever back end answers.
async function startServedPage(program) {
  const root = mkdtempSync(join(tmpdir(), 'vardel-ui-served-'));
  const child = spawn(program, ['--serve'], {
    env: { ...process.env, XDG_CONFIG_HOME: join(root, 'config'), XDG_DATA_HOME: join(root, 'data'), VARDEL_PORTABLE: '0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].replace(/^Vardel page: /, ''));
    });
    child.on('exit', (code) => reject(new Error(`${program} --serve ended (${code}) before it served`)));
  });
  return {
    url: address,
    origin: new URL(address).origin,
    served: true,
    requests: [],
    close: async () => {
      const ended = new Promise((ok) => child.on('exit', ok));
      child.kill('SIGTERM');
      await ended;
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Runs in a served page before its scripts: the bridge stays out, so the page takes
// its preview back end.
function withoutBridge() {
  Object.defineProperty(window, 'vardelBridge', { value: undefined, writable: true, configurable: true });
}

// A headless Chromium on a profile folder of its own, removed when it closes; or on the
// given folder, which the caller keeps.
export async function launchBrowser({ profileFolder } = {}) {
  const profile = profileFolder ?? mkdtempSync(join(tmpdir(), 'vardel-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1120, height: 760 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      if (!profileFolder) rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the page in a fresh tab. `init` runs before the page's scripts, for
 * installing a bridge stub; every request that leaves 127.0.0.1 is recorded.
 */
export async function openPage(browser, server, { init, viewport } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const foreign = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.hostname !== '127.0.0.1' && url.protocol !== 'data:' && url.protocol !== 'blob:') foreign.push(req.url());
  });
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  if (server.served) await page.addInitScript(withoutBridge);
  if (init) await page.addInitScript(...(Array.isArray(init) ? init : [init]));
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin ?? server.url.replace(/\/$/, '') });
  await page.goto(server.url);
  return { page, foreign, errors };
}

export async function readClipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

// The page's server and a browser for the test file that calls this: started before
// its first test, closed after its last.
export function useServerAndBrowser() {
  const session = { server: undefined, browser: undefined };
  before(async () => {
    session.server = await startServer();
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

// Fails an import so that the attention banner shows, then closes the import dialog.
export async function showImportFailureBanner(page) {
  await page.getByRole('button', { name: 'Import' }).click();
  await page.getByLabel('Profile text').fill('%%%');
  await page.getByRole('dialog').getByRole('button', { name: 'Import' }).click();
  await page.getByTestId('attention-banner').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
}
