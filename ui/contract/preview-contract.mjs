// One script of commands, sent through the page's own command client twice: once
// answered by the preview back end, once by the real `desktop-shell --stdio` over a
// bridge like the window's. Both must see the same command names and argument keys
// and answer with records of the same shape (keys and value types, not values).
// Where the preview differs on purpose, the difference is named and checked below.
//
//   node contract/preview-contract.mjs PATH/TO/desktop-shell
//
// The sidecars come from VARDEL_HELPER_BIN and VARDEL_GATEWAY_BIN (the stand-in
// helper and the gateway); the data root is a temporary home of its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { createServer as createViteServer } from 'vite';

const UI_ROOT = resolve(new URL('..', import.meta.url).pathname);

// Fields that the page's types allow to be null: there a null on one side and a value
// on the other is a difference of state, not of shape.
const NULLABLE = new Set([
  'selectedProfileId',
  'connection',
  'connection.activeProfileId',
  'connection.helperPid',
  'connection.tunnelPid',
  'connection.httpPort',
  'connection.socksPort',
  'connection.tunnelInterfaceName',
  'shareStatuses[].pid',
  'shareStatuses[].message',
]);

/** Every path of a record with the type found there; array elements share one path. */
function shapeOf(value, path = '', into = new Map()) {
  const type = value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
  const seen = into.get(path) ?? new Set();
  seen.add(type);
  into.set(path, seen);
  if (type === 'array') for (const item of value) shapeOf(item, path + '[]', into);
  if (type === 'object') for (const [key, item] of Object.entries(value)) shapeOf(item, path ? `${path}.${key}` : key, into);
  return into;
}

/** Differences of shape between two records, as readable lines. */
function shapeDifferences(preview, real) {
  const a = shapeOf(preview);
  const b = shapeOf(real);
  const lines = [];
  // A path inside an array that is empty on the other side says nothing about that side.
  const insideEmptyArray = (path, other) => {
    for (let at = path.indexOf('[]'); at >= 0; at = path.indexOf('[]', at + 2)) {
      const array = path.slice(0, at);
      if (other.has(array) && !other.has(array + '[]')) return true;
    }
    return false;
  };
  for (const path of new Set([...a.keys(), ...b.keys()])) {
    const left = a.get(path);
    const right = b.get(path);
    if (!left || !right) {
      if (!insideEmptyArray(path, left ? b : a)) lines.push(`${path || '(answer)'}: only in the ${left ? 'preview' : 'desktop'} answer`);
      continue;
    }
    const strip = (types) => new Set([...types].filter((t) => !(NULLABLE.has(path) && t === 'null')));
    const l = strip(left);
    const r = strip(right);
    if (l.size === 0 || r.size === 0) continue;
    if ([...l].sort().join('|') !== [...r].sort().join('|')) lines.push(`${path}: preview ${[...left].join('|')}, desktop ${[...right].join('|')}`);
  }
  return lines;
}

async function freePort() {
  const server = createTcpServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

/** `desktop-shell --stdio` on pipes; `invoke` has the shape of the window's bridge. */
function startShell(program, home) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    GSETTINGS_BACKEND: 'memory',
    VARDEL_PORTABLE: '0',
  };
  for (const name of ['VARDEL_HELPER_BIN', 'VARDEL_GATEWAY_BIN']) {
    if (!process.env[name]) throw new Error(`${name} must name the sidecar to run`);
    env[name] = process.env[name];
  }
  const child = spawn(program, ['--stdio'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let next = 1;
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  createInterface({ input: child.stdout }).on('line', (line) => {
    const answer = JSON.parse(line);
    const pending = waiting.get(answer.id);
    waiting.delete(answer.id);
    if ('ok' in answer) pending?.resolve(answer.ok);
    else pending?.reject(answer.error);
  });
  let ended = null;
  exited.then(({ code, signal }) => {
    ended = `desktop-shell ended (${code ?? signal})`;
    for (const pending of waiting.values()) pending.reject(ended);
    waiting.clear();
  });
  child.stdin.on('error', () => {}); // a program that ended is reported through `ended`
  return {
    invoke: (cmd, args) =>
      new Promise((ok, fail) => {
        if (ended) return fail(ended);
        const id = next++;
        waiting.set(id, { resolve: ok, reject: fail });
        child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
      }),
    // Ends the input, then waits for the program to answer what is in flight and leave;
    // one that does not leave in time is ended.
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/**
 * Sidecars outlive a program that ended early; ends those that this run's program left:
 * the processes whose command line names this run's own temporary home.
 */
function endLeftSidecars(home) {
  for (const entry of readdirSync('/proc')) {
    const pid = Number(entry);
    if (!Number.isInteger(pid) || pid <= 1 || pid === process.pid) continue;
    let commandLine = '';
    try {
      commandLine = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    if (!commandLine.includes(home)) continue;
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

/**
 * The script: each step names an operation of the page's client and its value. A step
 * with `desktopRefuses` is one the desktop rejects by validation and the preview, which
 * validates nothing, accepts.
 */
function script({ newProfileDraft, newShareDraft }, ports) {
  const first = { ...newProfileDraft('contract-first'), name: 'First route', brokerBaseUrl: 'https://127.0.0.1:8443/relay', clientToken: 'token' };
  Object.assign(first, { httpPort: ports.http, socksPort: ports.socks });
  const second = { ...first, id: 'contract-second', helperPeerId: 'vardel-desktop-contract-second', name: 'Second route' };
  const share = { ...newShareDraft(first), id: 'contract-share', name: 'Contract share', listenHost: '127.0.0.1', listenPort: ports.share };
  return [
    { operation: 'loadSnapshot', values: [] },
    { operation: 'saveProfile', values: [first] },
    { operation: 'saveProfile', values: [second], named: 'a saved profile' },
    { operation: 'setSelectedProfile', values: [first.id] },
    { operation: 'setConnectionMode', values: ['tunnel'] },
    { operation: 'setConnectionMode', values: ['proxy'] },
    { operation: 'saveShare', values: [share] },
    { operation: 'connect', values: [] },
    { operation: 'startShare', values: [share.id], named: 'a started share' },
    { operation: 'stopShare', values: [share.id] },
    { operation: 'disconnect', values: [] },
    { operation: 'saveProfile', values: [{ ...second, name: '' }], desktopRefuses: 'profile name is required' },
    { operation: 'saveShare', values: [{ ...share, listenPort: 0 }], desktopRefuses: 'share port must be greater than zero' },
    { operation: 'deleteShare', values: [share.id] },
    { operation: 'deleteProfile', values: [second.id] },
    { operation: 'loadSnapshot', values: [] },
  ];
}

/** Runs the script through the client and lists each call as sent and each outcome. */
async function runScript(commands, steps, sent) {
  const outcomes = [];
  for (const step of steps) {
    const before = sent.length;
    try {
      outcomes.push({ ok: await commands[step.operation](...step.values) });
    } catch (reason) {
      outcomes.push({ error: reason });
    }
    assert.equal(sent.length, before + 1, `${step.operation}: one command call`);
  }
  return outcomes;
}

function checkNamedDifferences(steps, preview, desktop) {
  const at = (name) => steps.findIndex((s) => s.named === name);
  // A saved profile: the preview puts a new one first, selects it and says "Updated".
  const saved = at('a saved profile');
  const newId = steps[saved].values[0].id;
  const p = preview[saved].ok;
  const d = desktop[saved].ok;
  assert.equal(p.profiles[0].id, newId, 'the preview puts a new profile first');
  assert.equal(p.selectedProfileId, newId, 'the preview selects a saved profile');
  assert.equal(p.connection.message, 'Updated ' + steps[saved].values[0].name);
  assert.equal(d.profiles.at(-1).id, newId, 'the desktop appends a new profile');
  assert.notEqual(d.selectedProfileId, newId, 'the desktop keeps the selection it had');
  assert.notEqual(d.connection?.message, p.connection.message);
  // A started share: "Running" in the preview, the desktop's own text there.
  const started = at('a started share');
  const shareId = steps[started].values[0];
  const status = (snapshot) => snapshot.shareStatuses.find((s) => s.shareId === shareId);
  assert.equal(status(preview[started].ok).running, true);
  assert.equal(status(desktop[started].ok).running, true);
  assert.equal(status(preview[started].ok).message, 'Running');
  assert.notEqual(status(desktop[started].ok).message, 'Running');
}

async function main() {
  const program = process.argv[2];
  if (!program) throw new Error('usage: node contract/preview-contract.mjs PATH/TO/desktop-shell');
  const home = mkdtempSync(join(tmpdir(), 'vardel-contract-'));
  // Vite only compiles the page's modules for this process: no server, no watcher, and
  // its cache in the temporary home.
  let vite = null;
  let shell = null;
  try {
    vite = await createViteServer({
      root: UI_ROOT,
      cacheDir: join(home, 'vite'),
      logLevel: 'silent',
      appType: 'custom',
      optimizeDeps: { noDiscovery: true, include: [] },
      server: { middlewareMode: true, hmr: false, watch: null },
    });
    const { commands } = await vite.ssrLoadModule('/src/lib/commands.ts');
    const { MockBackend } = await vite.ssrLoadModule('/src/lib/mock-backend.ts');
    const drafts = await vite.ssrLoadModule('/src/lib/drafts.ts');
    const steps = script(drafts, { http: await freePort(), socks: await freePort(), share: await freePort() });

    // The preview: no bridge in the page, so the client answers from its back end.
    assert.equal(globalThis.window, undefined);
    const previewSent = [];
    const invoke = MockBackend.prototype.invoke;
    MockBackend.prototype.invoke = function (command, args) {
      previewSent.push({ command, keys: Object.keys(args) });
      return invoke.call(this, command, args);
    };
    const preview = await runScript(commands, steps, previewSent);

    // The desktop, through a bridge like the window's.
    shell = startShell(program, home);
    const desktopSent = [];
    globalThis.window = {
      vardelBridge: {
        invoke: (command, args) => {
          desktopSent.push({ command, keys: Object.keys(args) });
          return shell.invoke(command, args);
        },
      },
    };
    const desktop = await runScript(commands, steps, desktopSent);

    assert.deepEqual(previewSent, desktopSent, 'command names and argument keys');
    const problems = [];
    steps.forEach((step, i) => {
      const label = `step ${i + 1} (${desktopSent[i].command})`;
      if (!('ok' in preview[i])) problems.push(`${label}: the preview failed: ${preview[i].error}`);
      if (step.desktopRefuses) {
        if (desktop[i].error !== step.desktopRefuses) problems.push(`${label}: the desktop answered ${JSON.stringify(desktop[i])}, not its refusal`);
        return;
      }
      if (!('ok' in desktop[i])) {
        problems.push(`${label}: the desktop failed: ${desktop[i].error}`);
        return;
      }
      if ('ok' in preview[i]) for (const line of shapeDifferences(preview[i].ok, desktop[i].ok)) problems.push(`${label}: ${line}`);
    });
    assert.deepEqual(problems, [], 'differences between the preview and the desktop');
    checkNamedDifferences(steps, preview, desktop);
    console.log(`contract: ${steps.length} commands, the same names, argument keys and record shapes`);
  } finally {
    delete globalThis.window;
    if (shell) {
      await shell.invoke('disconnect', {}).catch(() => {});
      await shell.close();
      endLeftSidecars(home);
    }
    await vite?.close();
    rmSync(home, { recursive: true, force: true });
  }
}

await main();
