// The real desktop-shell --serve in Debian's Chromium: the built page, served by the
// program itself, with the real commands, the stand-in helper and the gateway. Run by
// ctest (ui.served) with the programs' paths in the environment; with VARDEL_UNDER_WINE=1
// (ui.served.wine) the three are the cross-built .exe files, run under Wine in the
// portable layout, and the same flow drives desktop-shell.exe.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, linkSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { promisify } from 'node:util';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectGone, expectText, until } from './expect.mjs';
import { launchBrowser } from './harness.mjs';

const SHELL = process.env.VARDEL_DESKTOP_SHELL;
const HELPER = process.env.VARDEL_HELPER_BIN;
const GATEWAY = process.env.VARDEL_GATEWAY_BIN;
const UNDER_WINE = process.env.VARDEL_UNDER_WINE === '1';
const WINE = '/usr/lib/wine/wine64';
const WINE_PREFIX = process.env.WINEPREFIX ?? join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '..', '..', 'build', 'wineprefix');

async function freePort() {
  const server = createNetServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// "Z:\\tmp\\..." for a Linux path, as Wine shows the Linux root.
function windowsPath(path) {
  return 'Z:' + path.replaceAll('/', '\\');
}

// A program put in place for the Windows layout (a link when the file system allows).
function place(from, to) {
  mkdirSync(dirname(to), { recursive: true });
  try { linkSync(from, to); } catch { copyFileSync(from, to); }
}

// How the program starts: on Linux with its data under the root's XDG folders; under
// Wine as an installed portable copy in the root, its sidecars beside it.
function launch(root, args, extraEnv) {
  if (!UNDER_WINE) {
    const env = {
      ...process.env,
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_DATA_HOME: join(root, 'data'),
      GSETTINGS_BACKEND: 'memory',
      VARDEL_PORTABLE: '0',
      VARDEL_HELPER_BIN: HELPER,
      VARDEL_GATEWAY_BIN: GATEWAY,
      ...extraEnv,
    };
    const child = spawn(SHELL, ['--serve', ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    return { child, runtimeDir: join(root, 'data', 'app.vardel.desktop', 'runtime') };
  }
  const app = join(root, 'Vardel');
  place(SHELL, join(app, 'desktop-shell.exe'));
  place(HELPER, join(app, 'sidecars', 'windows', 'vardel-helper.exe'));
  place(GATEWAY, join(app, 'vardel-gateway.exe'));
  writeFileSync(join(app, 'vardel-portable'), '');
  const env = { ...process.env, WINEPREFIX: WINE_PREFIX, WINEDEBUG: '-all', ...extraEnv };
  delete env.VARDEL_HELPER_BIN;
  delete env.VARDEL_GATEWAY_BIN;
  const child = spawn(WINE, [join(app, 'desktop-shell.exe'), '--serve', ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return { child, runtimeDir: join(app, 'portable-data', 'runtime') };
}

// The program with its own data root; its first line names the page's address.
async function startServer(root, args = [], extraEnv = {}) {
  const { child, runtimeDir } = launch(root, args, extraEnv);
  const address = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.split('\n')[0].replace(/\r$/, '');
      if (text.includes('\n')) resolve(line.replace(/^Vardel page: /, ''));
    });
    child.on('exit', (code) => reject(new Error(`desktop-shell --serve ended (${code}) before it served`)));
  });
  return { child, address, root, runtimeDir };
}

async function stopServer(served) {
  if (!served || served.child.exitCode !== null) return;
  const ended = new Promise((ok) => served.child.on('exit', ok));
  served.child.kill('SIGTERM');
  await ended;
}

// Sidecars outlive the program by design: end those of this data root (Wine's programs
// name it as Windows does).
function endSidecarsOf(served) {
  const marks = [served.runtimeDir + '/', windowsPath(served.root)];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let commandLine = '';
    try { commandLine = readFileSync(`/proc/${name}/cmdline`, 'utf8'); } catch { continue; }
    if (marks.some((mark) => commandLine.includes(mark))) {
      try { process.kill(Number(name), 'SIGKILL'); } catch { /* gone already */ }
    }
  }
}

// Asynchronous: the origin it reaches answers from this process.
async function curl(args) {
  const { stdout } = await promisify(execFile)('curl', ['--silent', '--show-error', '--max-time', '20', '--noproxy', '', ...args], { encoding: 'utf8' });
  return stdout;
}

function profileLink(profile) {
  return 'vardel://profile?data=' + Buffer.from(JSON.stringify(profile)).toString('base64url');
}

describe('the page served by desktop-shell --serve', () => {
  let browser;
  let origin;
  const roots = [];
  const servers = [];
  before(async () => {
    assert.ok(SHELL && HELPER && GATEWAY, 'VARDEL_DESKTOP_SHELL, VARDEL_HELPER_BIN and VARDEL_GATEWAY_BIN must name the programs');
    origin = createServer((req, res) => res.writeHead(200, { 'content-type': 'text/plain' }).end('hello through vardel\n'));
    await new Promise((ok) => origin.listen(0, '127.0.0.1', ok));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const served of servers) await stopServer(served);
    for (const served of servers) endSidecarsOf(served);
    for (const root of roots) rmSync(root, { recursive: true, force: true });
    await new Promise((ok) => origin.close(ok));
  });
  const freshRoot = () => {
    const root = mkdtempSync(join(tmpdir(), 'vardel-served-'));
    roots.push(root);
    return root;
  };

  it('saves a profile, connects in proxy mode, shares and disconnects', async () => {
    const served = await startServer(freshRoot());
    servers.push(served);
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(served.address);
    // The secret leaves the address bar at once.
    await until(async () => ({ ok: !page.url().includes('token='), value: page.url() }), 'the address without its secret');
    await expectText(page.getByTestId('status-pill'), 'Disconnected');
    // The program behind the page is the one under test.
    const snapshot = await page.evaluate(() => window.vardelBridge.invoke('load_snapshot', {}));
    assert.equal(snapshot.platform.os, UNDER_WINE ? 'windows' : 'linux');

    const httpPort = await freePort();
    const socksPort = await freePort();
    await page.getByRole('button', { name: 'Add', exact: true }).first().click();
    await page.locator('#profile-name').fill('Served lab');
    await page.locator('#profile-url').fill('https://broker.example/route');
    await page.locator('#profile-token').fill('token');
    await page.locator('#profile-http-port').fill(String(httpPort));
    await page.locator('#profile-socks-port').fill(String(socksPort));
    await page.getByRole('button', { name: 'Save profile' }).click();
    await expectGone(page.getByRole('dialog'), 'editor to close');
    await expectText(page.getByTestId('selected-profile-name'), 'Served lab');

    await page.getByTestId('connect-button').click();
    await expectText(page.getByTestId('status-pill'), 'Connected', 'Connected', 30000);
    const url = `http://127.0.0.1:${origin.address().port}/page`;
    assert.equal(await curl(['-x', `http://127.0.0.1:${httpPort}`, url]), 'hello through vardel\n');

    const sharePort = await freePort();
    await page.getByRole('region', { name: 'Public proxies' }).getByRole('button', { name: 'Add' }).click();
    await page.locator('#share-name').fill('Served share');
    await page.locator('#share-host').fill('127.0.0.1');
    await page.locator('#share-port').fill(String(sharePort));
    await page.getByRole('button', { name: 'Save share' }).click();
    await expectGone(page.getByRole('dialog'), 'share editor to close');
    const card = page.getByTestId('share-card').first();
    await card.getByRole('button', { name: 'Start' }).click();
    await expectText(card.getByTestId('share-state'), 'Active', 'Active', 30000);
    await card.getByRole('button', { name: 'Stop' }).click();
    await expectText(card.getByTestId('share-state'), 'Stopped');

    await page.getByTestId('connect-button').click();
    await expectText(page.getByTestId('status-pill'), 'Disconnected');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows on its card why a stored share that no client could use does not start', async () => {
    const root = freshRoot();
    // Stored before such credentials were refused when saved.
    const configDir = UNDER_WINE ? join(root, 'Vardel', 'portable-data', 'config') : join(root, 'config', 'app.vardel.desktop');
    mkdirSync(configDir, { recursive: true });
    writeFileSync(join(configDir, 'shares.json'), JSON.stringify([{
      id: 'colon-share', name: 'Colon share', protocol: 'http', listenHost: '127.0.0.1',
      listenPort: await freePort(), username: 'team:alice', password: 'pw',
    }], null, 2));
    const served = await startServer(root);
    servers.push(served);
    const page = await browser.context.newPage();
    await page.goto(served.address);
    // Shares start only while connected.
    await page.evaluate((profile) => window.vardelBridge.invoke('save_profile', { profile }), {
      id: 'served-lab', name: 'Served lab', brokerBaseUrl: 'https://broker.example/route', clientToken: 'token',
      targetAgentPeerLabel: '', verifyTls: false, http2Ctl: true, http2Data: false, httpPort: await freePort(),
      socksPort: await freePort(), httpTimeoutSeconds: 30, flushDelaySeconds: 0.05, idleRepollCtlSeconds: 0.05,
      idleRepollDataSeconds: 0.1, traceEnabled: false,
    });
    await expectText(page.getByTestId('selected-profile-name'), 'Served lab');
    await page.getByTestId('connect-button').click();
    await expectText(page.getByTestId('status-pill'), 'Connected', 'Connected', 30000);
    const card = page.getByTestId('share-card').first();
    await card.getByRole('button', { name: 'Start' }).click();
    await expectText(card.getByTestId('share-status-line'), 'http share user name must not contain a colon', 'the refusal on the card', 30000);
    await expectText(card.getByTestId('share-state'), 'Error');
    await page.getByTestId('connect-button').click();
    await expectText(page.getByTestId('status-pill'), 'Disconnected');
    await page.close();
  });

  // The default browser of a Windows user is not played under Wine.
  it('opens from the launch file of --open, and a link given at start opens the import dialog', { skip: UNDER_WINE }, async () => {
    const root = freshRoot();
    // The desktop's opener, played by a script that notes the file it was given.
    const bin = join(root, 'bin');
    mkdirSync(bin);
    const opened = join(root, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const link = profileLink({
      name: 'Linked', brokerBaseUrl: 'https://linked.example.net/route', clientToken: 'tok', targetAgentPeerLabel: '',
      verifyTls: false, http2Ctl: true, http2Data: false, httpTimeoutSeconds: 30, idleRepollCtlSeconds: 0.05,
      idleRepollDataSeconds: 0.1, traceEnabled: false, httpPort: 28167, socksPort: 21167,
    });
    const served = await startServer(root, ['--open', link], { PATH: `${bin}:${process.env.PATH}` });
    servers.push(served);
    const launchFile = await until(async () => ({ ok: existsSync(opened), value: existsSync(opened) && readFileSync(opened, 'utf8') }), 'the opener to run');
    assert.equal(launchFile, join(served.runtimeDir, 'page-launch.html'));

    // As the user's browser does: the file itself, which sends the browser on.
    const page = await browser.context.newPage();
    await page.goto('file://' + launchFile);
    await until(async () => ({ ok: page.url().startsWith('http://127.0.0.1:') && !page.url().includes('token='), value: page.url() }), 'the page at the server');
    await page.getByRole('dialog').waitFor();
    assert.equal(await page.getByLabel('Profile text').inputValue(), link);
    await expectText(page.getByTestId('status-pill'), 'Disconnected');
    // The launch file is gone once the page is up.
    await until(async () => ({ ok: !existsSync(launchFile) }), 'the launch file to go');
    await page.close();
  });
});
