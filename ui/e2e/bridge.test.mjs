// The built page against an injected command bridge that records every call
// and fails the calls a test asks it to fail.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { expectAttribute, expectCount, expectGone, expectText, until } from './expect.mjs';
import { openPage, useServerAndBrowser } from './harness.mjs';

const session = useServerAndBrowser();

function profile(id, name, socksPort = 21167) {
  return {
    id, helperPeerId: 'vardel-desktop-' + id, name, brokerBaseUrl: `https://${id}.example.net/route`, clientToken: 't-' + id,
    targetAgentPeerLabel: '', verifyTls: false, http2Ctl: true, http2Data: false, httpPort: 28167, socksPort,
    httpTimeoutSeconds: 30, flushDelaySeconds: 0.01, maxBatchBytes: 0, dataUploadMaxBatchBytes: 0,
    dataUploadFlushDelaySeconds: 0, idleRepollCtlSeconds: 0.05, idleRepollDataSeconds: 0.1, traceEnabled: false,
  };
}

function snapshot({ phase = 'connected', os = 'linux', tunnel = false } = {}) {
  const shares = [{ id: 'sh1', name: 'Desk share', protocol: 'socks', listenHost: '0.0.0.0', listenPort: 31167, username: 'user-abc', password: '0123456789abcdef01' }];
  return {
    platform: { os, systemModeSupported: true, tunnelModeSupported: tunnel },
    selectedProfileId: 'p1',
    connectionMode: 'proxy',
    profiles: [profile('p1', 'Alpha'), profile('p2', 'Beta', 22167)],
    shares,
    connection: {
      phase, mode: 'proxy', activeProfileId: phase === 'connected' ? 'p1' : null, helperPid: null, tunnelPid: null,
      httpPort: phase === 'connected' ? 28167 : null, socksPort: phase === 'connected' ? 21167 : null,
      systemProxyEnabled: false, tunnelActive: false, tunnelInterfaceName: null, message: '',
    },
    shareStatuses: [{ shareId: 'sh1', running: false, pid: null, listenHost: '0.0.0.0', listenPort: 31167, addresses: ['10.1.2.3:31167'], message: 'Stopped' }],
    helperLogTail: 'helper line',
    tunnelLogTail: '',
    shareLogTails: [{ shareId: 'sh1', tail: 'share line' }],
    logsDir: '/tmp/logs',
    configDir: '/tmp/config',
  };
}

// Runs in the page before its scripts: the stub answers with the current
// snapshot, or rejects with a planned failure for that command.
function installStub(initial) {
  const state = { snapshot: initial, calls: [], failures: {} };
  window.__stub = state;
  window.vardelBridge = {
    invoke(command, args) {
      state.calls.push({ command, args, argsIsObject: args !== null && typeof args === 'object' && !Array.isArray(args) });
      const plan = state.failures[command];
      if (plan && plan.length) return Promise.reject(plan.shift());
      return Promise.resolve(JSON.parse(JSON.stringify(state.snapshot)));
    },
  };
}

async function open(options) {
  const opened = await openPage(session.browser, session.server, { init: [installStub, snapshot(options)] });
  await opened.page.getByText('Alpha').first().waitFor();
  return opened;
}

const calls = (page) => page.evaluate(() => window.__stub.calls);
const userCalls = async (page) => (await calls(page)).filter((c) => c.command !== 'load_snapshot');
const fail = (page, command, ...values) => page.evaluate(([c, v]) => (window.__stub.failures[c] = v), [command, values]);
const setSnapshot = (page, fn, arg) => page.evaluate(fn, arg);
const bannerText = (page) => page.getByTestId('attention-text');

describe('with the desktop bridge', () => {
  it('sends an empty object for commands without arguments, and the named keys otherwise', async () => {
    const { page } = await open();
    await expectText(page.getByTestId('platform-line'), 'Linux client');
    const sources = page.getByRole('group', { name: 'Log source' });
    await expectCount(sources.getByRole('button', { name: 'Helper' }), 1, 'helper log button');
    await expectCount(sources.getByRole('button', { name: 'Tunnel' }), 0, 'tunnel log button');
    await page.getByTestId('connect-button').click();
    await until(async () => ({ ok: (await userCalls(page)).length === 1 }), 'disconnect call');
    await setSnapshot(page, () => (window.__stub.snapshot.connection.phase = 'disconnected'));
    await expectText(page.getByTestId('connect-button'), 'Connect');
    await page.getByTestId('connect-button').click();
    await until(async () => ({ ok: (await userCalls(page)).length === 2 }), 'connect call');
    await page.getByRole('button', { name: 'System proxy' }).click();
    await page.getByTestId('profile-item').filter({ hasText: 'Alpha' }).getByRole('button').first().click();
    const seen = await until(async () => {
      const value = await userCalls(page);
      return { ok: value.length === 4, value };
    }, 'four user calls');
    assert.deepEqual(
      seen.map(({ command, args }) => [command, args]),
      [
        ['disconnect', {}],
        ['connect', {}],
        ['set_connection_mode', { mode: 'system' }],
        ['set_selected_profile', { profileId: 'p1' }],
      ],
    );
    const all = await calls(page);
    assert.ok(all.every((c) => c.argsIsObject), 'every call carries an argument object');
    assert.ok(all.filter((c) => c.command === 'load_snapshot').every((c) => Object.keys(c.args).length === 0));
    await page.close();
  });

  it('names the proxy row after the system the snapshot reports', async () => {
    for (const [os, row] of [['linux', 'System proxyOn'], ['windows', 'Windows proxyOn']]) {
      const { page } = await open({ os });
      await setSnapshot(page, () => {
        window.__stub.snapshot.connectionMode = 'system';
        Object.assign(window.__stub.snapshot.connection, { mode: 'system', systemProxyEnabled: true });
      });
      await expectText(page.getByTestId('status-rows'), new RegExp(`ModeSystem proxy${row}`), os);
      await page.close();
    }
  });

  it('keeps the editor open with the typed values when the save is rejected', async () => {
    const { page } = await open();
    await fail(page, 'save_profile', 'profile name is required');
    await page.getByRole('button', { name: 'Add', exact: true }).first().click();
    await page.locator('#profile-url').fill('https://typed.example.net/route');
    await page.locator('#profile-http-port').fill('');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await expectText(bannerText(page), 'profile name is required');
    await expectCount(page.getByRole('dialog'), 1, 'open editor');
    assert.equal(await page.locator('#profile-url').inputValue(), 'https://typed.example.net/route');
    const [save] = (await userCalls(page)).filter((c) => c.command === 'save_profile');
    assert.equal(save.args.profile.brokerBaseUrl, 'https://typed.example.net/route');
    assert.equal(save.args.profile.httpPort, 0);
    assert.equal(save.args.profile.name, '');
    assert.match(save.args.profile.helperPeerId, /^vardel-desktop-[0-9a-f-]{36}$/);
    // No reload follows a failed save.
    assert.equal((await userCalls(page)).length, 1);
    // The status region stays announced beside the modal dialog.
    assert.equal(await page.locator('[role="status"]').getAttribute('aria-hidden'), null);
    // Dismissing the banner leaves the editor and its input alone.
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expectGone(page.getByTestId('attention-banner'), 'banner to leave');
    await expectCount(page.getByRole('dialog'), 1, 'open editor after dismiss');
    assert.equal(await page.locator('#profile-url').inputValue(), 'https://typed.example.net/route');
    // A second try that succeeds closes the editor and clears the banner.
    await page.locator('#profile-name').fill('Gamma');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await expectGone(page.getByRole('dialog'), 'editor to close');
    await expectGone(page.getByTestId('attention-banner'), 'banner to clear');
    await page.close();
  });

  it('closes the import dialog before saving, and reports a rejected import in the banner', async () => {
    const { page } = await open();
    await fail(page, 'save_profile', 'profile broker URL is required');
    await page.getByRole('button', { name: 'Import' }).click();
    await page.getByLabel('Profile text').fill('  {"name": "  Pasted  ", "id": "ignored", "maxBatchBytes": 65536}  ');
    await page.getByRole('dialog').getByRole('button', { name: 'Import' }).click();
    await expectGone(page.getByRole('dialog'), 'import dialog to close');
    await expectText(bannerText(page), 'profile broker URL is required');
    const after = await until(async () => {
      const value = await userCalls(page);
      return { ok: value.length === 1, value };
    }, 'the save');
    const profile = after[0].args.profile;
    assert.equal(profile.name, 'Pasted');
    assert.notEqual(profile.id, 'ignored');
    assert.equal(profile.helperPeerId, 'vardel-desktop-' + profile.id);
    assert.equal(profile.maxBatchBytes, 0);
    // The action runner reloads once after the failure; the dialog opens again empty.
    await until(async () => {
      const all = await calls(page);
      const at = all.findIndex((c) => c.command === 'save_profile');
      return { ok: all.slice(at + 1).some((c) => c.command === 'load_snapshot') };
    }, 'a reload after the failed save');
    await page.getByRole('button', { name: 'Import' }).click();
    assert.equal(await page.getByLabel('Profile text').inputValue(), '');
    await page.close();
  });

  it('keeps the last snapshot when a poll fails, and reloads once after a failed action', async () => {
    const { page } = await open();
    await fail(page, 'load_snapshot', { reason: 'bridge down' });
    await expectText(bannerText(page), '{\n  "reason": "bridge down"\n}');
    await expectText(page.getByTestId('selected-profile-name'), 'Alpha');
    await expectText(page.getByTestId('status-pill'), 'Connected');

    await fail(page, 'delete_profile', 'failed to write /x/profiles.json');
    const before = (await calls(page)).length;
    await page.locator('[data-selected="true"]').getByRole('button', { name: 'Delete' }).click();
    await expectText(bannerText(page), 'failed to write /x/profiles.json');
    const after = await until(async () => {
      const value = (await calls(page)).slice(before);
      return { ok: value.length >= 2, value };
    }, 'the reload after the failure');
    assert.deepEqual(after.slice(0, 2).map((c) => c.command), ['delete_profile', 'load_snapshot']);
    await page.close();
  });

  it('marks a share whose start failed, until its next start', async () => {
    const { page } = await open();
    const card = page.getByTestId('share-card');
    await expectText(card.getByTestId('share-addresses'), 'Will listen on10.1.2.3:31167');
    await fail(page, 'start_share', 'share port 31167 is already in use');
    await card.getByRole('button', { name: 'Start' }).click();
    await expectText(card.getByTestId('share-state'), 'Error');
    await expectText(card.getByTestId('share-status-line'), 'share port 31167 is already in use');
    await expectText(bannerText(page), 'share port 31167 is already in use');
    // A failed stop of a running share keeps it Active with the note in its line.
    await setSnapshot(page, () => {
      const s = window.__stub.snapshot;
      s.shareStatuses[0] = { ...s.shareStatuses[0], running: true, pid: 5, message: 'Sharing' };
    });
    await card.getByRole('button', { name: 'Start' }).click();
    await expectText(card.getByTestId('share-state'), 'Active');
    await expectText(card.getByTestId('share-status-line'), 'Sharing');
    await fail(page, 'stop_share', 'stop went wrong');
    await card.getByRole('button', { name: 'Stop' }).click();
    await expectText(card.getByTestId('share-status-line'), 'stop went wrong');
    await expectText(card.getByTestId('share-state'), 'Active');
    // With the connection down, a stopped share cannot start but a running one can stop.
    await setSnapshot(page, () => (window.__stub.snapshot.connection.phase = 'disconnected'));
    await expectText(page.getByTestId('status-pill'), 'Disconnected');
    assert.equal(await card.getByRole('button', { name: 'Stop' }).isEnabled(), true);
    await setSnapshot(page, () => (window.__stub.snapshot.shareStatuses[0].running = false));
    await expectAttribute(card, 'data-state', 'error');
    assert.equal(await card.getByRole('button', { name: 'Start' }).isEnabled(), false);
    await page.close();
  });

  it('dismisses the banner from its button', async () => {
    const { page } = await open();
    await fail(page, 'set_connection_mode', 'line one\nline two');
    await page.getByRole('button', { name: 'System proxy' }).click();
    await expectText(bannerText(page), 'line one\nline two');
    assert.equal(await page.getByRole('status').count(), 1);
    assert.equal(await page.getByRole('status').getAttribute('aria-live'), 'polite');
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expectGone(page.getByTestId('attention-banner'), 'banner to leave');
    await page.close();
  });

  it('shows the error phase with its message', async () => {
    const { page } = await open({ phase: 'error' });
    await setSnapshot(page, () => (window.__stub.snapshot.connection.message = 'helper exited with status 3'));
    await expectText(page.getByTestId('status-pill'), 'Needs attention');
    await expectText(page.getByTestId('connect-button'), 'Reconnect');
    await expectText(page.getByTestId('status-rows'), 'StateNeeds attentionModeProxyLast errorhelper exited with status 3');
    await page.getByTestId('connect-button').click();
    await until(async () => ({ ok: (await userCalls(page)).some((c) => c.command === 'connect') }), 'connect after error');
    await setSnapshot(page, () => (window.__stub.snapshot.connection.phase = 'disconnecting'));
    await expectText(page.getByTestId('connect-button'), 'Disconnecting');
    const count = (await userCalls(page)).length;
    await page.getByTestId('connect-button').click();
    await page.getByRole('button', { name: 'Proxy', exact: true }).click();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal((await userCalls(page)).length, count, 'nothing sent while disconnecting or for the active mode');
    await page.close();
  });
});
