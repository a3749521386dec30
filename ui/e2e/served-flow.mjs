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

// curl as another user of the machine (an unprivileged uid) where the test may become one.
async function curlAsAnotherUser(args) {
  const asOther = process.getuid?.() === 0 ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
  const argv = [...asOther, 'curl', '--silent', '--max-time', '20', '--noproxy', '*', ...args];
  const { stdout } = await promisify(execFile)(argv[0], argv.slice(1), { encoding: 'utf8' });
  return stdout;
}

// A server on another loopback port that keeps every request the browser sends it and
// answers with `answer(request, response)`.
async function otherPort(answer) {
  const received = [];
  const server = createServer((request, response) => {
    received.push({ method: request.method, url: request.url, headers: request.headers });
    answer(request, response);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { received, origin, close: () => new Promise((ok) => { server.closeAllConnections(); server.close(ok); }) };
}

// A deadline for failure on a busy machine, not an expectation.
const BOUND = 30000;

// The page at its server, past the landing page, once it shows the snapshot.
async function openServedPage(page, address) {
  await page.goto(address);
  await until(async () => ({ ok: page.url().endsWith('/index.html'), value: page.url() }), 'the page itself', BOUND);
  await expectText(page.getByTestId('status-pill'), 'Disconnected', 'Disconnected', BOUND);
}

const profileNames = (page) => page.evaluate(async () => (await window.vardelBridge.invoke('load_snapshot', {})).profiles.map((p) => p.name));

function sampleProfile(id, name) {
  return {
    id, helperPeerId: '', name, brokerBaseUrl: 'https://broker.example/route', clientToken: 'token', targetAgentPeerLabel: '',
    verifyTls: false, http2Ctl: true, http2Data: false, httpPort: 28167, socksPort: 21167, httpTimeoutSeconds: 30,
    flushDelaySeconds: 0.01, maxBatchBytes: 0, dataUploadMaxBatchBytes: 0, dataUploadFlushDelaySeconds: 0,
    idleRepollCtlSeconds: 0.05, idleRepollDataSeconds: 0.1, traceEnabled: false,
  };
}

// Every file under the folder that holds the text.
function filesHolding(folder, text) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) {
        try { if (readFileSync(path).includes(text)) found.push(path); } catch { /* gone meanwhile */ }
      }
    }
  };
  walk(folder);
  return found;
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
    // Written whole, then named: the test must never read it half written.
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`);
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

  it('runs no command for a page on another loopback port, with what the browser sends there, in the browser or replayed by another user', async () => {
    const served = await startServer(freshRoot());
    servers.push(served);
    const vardel = new URL(served.address).origin;
    const attempt = JSON.stringify({ command: 'save_profile', args: { profile: sampleProfile('intruder', 'Intruder') } });
    // Its page tries the command itself, then calls home with whatever the browser adds.
    const other = await otherPort((request, response) => {
      if (request.url !== '/') return response.writeHead(204).end();
      response.writeHead(200, { 'content-type': 'text/html' }).end(`<!doctype html><script>
        (async () => {
          const tried = [];
          const attempt = ${JSON.stringify(attempt)};
          for (const options of [
            { method: 'POST', mode: 'no-cors', credentials: 'include', body: attempt, headers: { 'Content-Type': 'text/plain' } },
            { method: 'POST', credentials: 'include', body: attempt, headers: { 'Content-Type': 'application/json', 'X-Vardel-Bridge': '1' } },
          ]) {
            try { const r = await fetch(${JSON.stringify(vardel + '/invoke')}, options); tried.push(r.type + ' ' + r.status); }
            catch (error) { tried.push(String(error)); }
          }
          await fetch('/home?storage=' + sessionStorage.length + '&tried=' + encodeURIComponent(tried.join(';')), { credentials: 'include' });
          document.title = 'done';
        })();
      </script>`);
    });
    try {
      const page = await browser.context.newPage();
      await openServedPage(page, served.address);
      const visit = await browser.context.newPage();
      await visit.goto(other.origin + '/');
      await until(async () => ({ ok: (await visit.title()) === 'done' }), 'the other page to finish', BOUND);
      await visit.close();
      const withCookie = other.received.filter((r) => (r.headers.cookie ?? '').includes('vardel_session'));
      assert.ok(withCookie.length > 0, `the browser sent the page's cookie to the other port: ${JSON.stringify(other.received)}`);

      // Replayed by another user: every header the browser sent there, on a command.
      for (const request of withCookie) {
        for (const command of [attempt, JSON.stringify({ command: 'load_snapshot', args: {} })]) {
          const headers = Object.entries(request.headers)
            .filter(([name]) => !['host', 'content-length', 'connection', 'origin', 'referer'].includes(name))
            .flatMap(([name, value]) => ['-H', `${name}: ${value}`]);
          const out = await curlAsAnotherUser([...headers, '-H', 'X-Vardel-Bridge: 1', '-H', 'Content-Type: application/json',
            '-X', 'POST', '--data-binary', command, '--write-out', '\n%{http_code}', vardel + '/invoke']);
          assert.equal(out.slice(out.lastIndexOf('\n') + 1), '403', out);
          assert.ok(!out.includes('"ok":true'), out);
        }
      }
      // Nothing ran: the page, reloaded, still works through its own key and shows no intruder.
      await page.reload();
      await expectText(page.getByTestId('status-pill'), 'Disconnected', 'Disconnected', BOUND);
      assert.deepEqual(await profileNames(page), []);
      await page.close();
    } finally {
      await other.close();
    }
  });

  it('keeps every page working when another port tosses or overwrites cookies of their names, and two data roots share one browser', async () => {
    const first = await startServer(freshRoot());
    servers.push(first);
    const second = await startServer(freshRoot());
    servers.push(second);
    const pages = [];
    for (const served of [first, second]) {
      const page = await browser.context.newPage();
      await openServedPage(page, served.address);
      pages.push(page);
    }
    // Another port sets cookies of the names it receives: over the page's own (at "/"),
    // and beside it on narrower paths.
    const tossedPaths = ['/', '/invoke', '/events', '/index.html', '/assets', '/vardel-bridge.js'];
    const other = await otherPort((request, response) => {
      const names = (request.headers.cookie ?? '').split(';').map((pair) => pair.trim().split('=')[0]).filter(Boolean);
      const cookies = names.flatMap((name) => tossedPaths.map((path) => `${name}=tossed; Path=${path}`));
      response.writeHead(200, { 'content-type': 'text/html', 'set-cookie': cookies }).end('<!doctype html><title>tossed</title>');
    });
    try {
      const visit = await browser.context.newPage();
      await visit.goto(other.origin + '/');
      await visit.close();
      const tossed = (await browser.context.cookies()).filter((cookie) => cookie.value === 'tossed');
      assert.ok(tossed.length >= tossedPaths.length, JSON.stringify(await browser.context.cookies()));

      const names = [];
      for (const [index, page] of pages.entries()) {
        await page.reload();
        await expectText(page.getByTestId('status-pill'), 'Disconnected', 'Disconnected', BOUND);
        const name = `Root ${index}`;
        await page.evaluate((profile) => window.vardelBridge.invoke('save_profile', { profile }), sampleProfile(`p${index}`, name));
        names.push(name);
      }
      // Each page reached its own data root.
      for (const [index, page] of pages.entries()) assert.deepEqual(await profileNames(page), [names[index]]);
    } finally {
      await other.close();
      for (const page of pages) await page.close();
    }
  });

  // The default browser of a Windows user is not played under Wine.
  it('trades a launch file\'s secret once and keeps it out of the browser\'s profile; a reload keeps the page', { skip: UNDER_WINE }, async () => {
    const root = freshRoot();
    const bin = join(root, 'bin');
    mkdirSync(bin);
    const opened = join(root, 'opened.txt');
    // Written whole, then named: the test must never read it half written.
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const served = await startServer(root, ['--open'], { PATH: `${bin}:${process.env.PATH}` });
    servers.push(served);
    const launchFile = await until(async () => ({ ok: existsSync(opened), value: existsSync(opened) && readFileSync(opened, 'utf8') }), 'the opener to run', BOUND);
    const secret = /token(?:=|" value=")([0-9a-f]{32,})/.exec(readFileSync(launchFile, 'utf8'))?.[1];
    assert.ok(secret, readFileSync(launchFile, 'utf8'));

    const profileFolder = mkdtempSync(join(tmpdir(), 'vardel-served-profile-'));
    roots.push(profileFolder);
    const own = await launchBrowser({ profileFolder });
    try {
      const page = await own.context.newPage();
      await page.goto('file://' + launchFile);
      await until(async () => ({ ok: page.url().endsWith('/index.html'), value: page.url() }), 'the page at the server', BOUND);
      await expectText(page.getByTestId('status-pill'), 'Disconnected', 'Disconnected', BOUND);
      await page.reload();
      await expectText(page.getByTestId('status-pill'), 'Disconnected', 'Disconnected', BOUND);
      assert.deepEqual(await profileNames(page), []);

      // Spent: a second trade, either way, is refused.
      const origin = new URL(page.url()).origin;
      for (const args of [['-X', 'POST', '-H', 'Origin: null', '--data', `token=${secret}`, origin + '/'], [`${origin}/?token=${secret}`]]) {
        assert.equal(await curl(['-o', '/dev/null', '--write-out', '%{http_code}', ...args]), '403');
      }
    } finally {
      // Chromium writes its history and session out as it ends.
      await own.close();
    }
    assert.deepEqual(filesHolding(profileFolder, secret), []);
  });
});
