// The built page in a real Chromium, answering from its preview back end.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { expectAttribute, expectCount, expectGone, expectText, until } from './expect.mjs';
import { openPage, readClipboard, useServerAndBrowser } from './harness.mjs';
import { takeScreenshots } from './screenshots.mjs';

const session = useServerAndBrowser();

async function open(viewport) {
  const opened = await openPage(session.browser, session.server, { viewport });
  await opened.page.getByText('Frankfurt relay').first().waitFor();
  return opened;
}

const profileItems = (page) => page.getByTestId('profile-item');
const selectedItem = (page) => page.locator('[data-testid="profile-item"][data-selected="true"]');
const banner = (page) => page.getByTestId('attention-text');
const editor = (page) => page.getByRole('dialog');

function decodeLink(link) {
  const data = link.slice('vardel://profile?data='.length);
  return JSON.parse(Buffer.from(data, 'base64url').toString('utf8'));
}

describe('preview mode', () => {
  it('adds, edits, selects, copies and imports profiles', async () => {
    const { page, foreign, errors } = await open();
    await expectCount(profileItems(page), 3, 'seeded profiles');

    // Add.
    await page.getByRole('button', { name: 'Add', exact: true }).first().click();
    await expectText(editor(page).getByRole('heading'), 'Add profile');
    assert.equal(await page.locator('#profile-socks-port').inputValue(), '21167');
    assert.equal(await page.locator('#profile-http-port').inputValue(), '28167');
    await page.locator('#profile-name').fill('Tokyo edge');
    await page.locator('#profile-url').fill('https://tyo.example.net/route');
    await page.locator('#profile-token').fill('tok-123\nsecond line');
    await page.locator('#profile-target-agent').fill('agent-9');
    await page.locator('#profile-socks-port').fill('22167');
    await page.getByRole('switch', { name: 'Verify TLS' }).click();
    await page.getByRole('button', { name: 'Save profile' }).click();
    await expectGone(editor(page), 'editor to close');
    await expectCount(profileItems(page), 4, 'profiles after add');
    await expectText(selectedItem(page).getByTestId('profile-name'), 'Tokyo edge');
    await expectText(page.getByTestId('selected-profile-name'), 'Tokyo edge');

    // Copy: the link carries the typed values.
    await selectedItem(page).getByRole('button', { name: 'Copy' }).click();
    const link = await until(async () => {
      const value = await readClipboard(page);
      return { ok: value.startsWith('vardel://profile?data='), value };
    }, 'profile link on the clipboard');
    const linked = decodeLink(link);
    assert.deepEqual(
      { ...linked },
      {
        name: 'Tokyo edge',
        brokerBaseUrl: 'https://tyo.example.net/route',
        clientToken: 'tok-123\nsecond line',
        targetAgentPeerLabel: 'agent-9',
        verifyTls: true,
        http2Ctl: true,
        http2Data: false,
        httpTimeoutSeconds: 30,
        idleRepollCtlSeconds: 0.05,
        idleRepollDataSeconds: 0.1,
        traceEnabled: false,
        httpPort: 28167,
        socksPort: 22167,
      },
    );

    // Edit: the form shows the stored values; Cancel sends nothing.
    await selectedItem(page).getByRole('button', { name: 'Edit' }).click();
    await expectText(editor(page).getByRole('heading'), 'Edit profile');
    assert.equal(await page.locator('#profile-name').inputValue(), 'Tokyo edge');
    assert.equal(await page.locator('#profile-socks-port').inputValue(), '22167');
    await page.locator('#profile-name').fill('Tokyo edge 2');
    // Focus stays inside the dialog however far one tabs.
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null), true, `focus left the dialog after ${i + 1} presses`);
    }
    await page.keyboard.press('Escape');
    await expectGone(editor(page), 'editor to close on Escape');
    await expectText(selectedItem(page).getByTestId('profile-name'), 'Tokyo edge');
    await selectedItem(page).getByRole('button', { name: 'Edit' }).click();
    await page.locator('#profile-name').fill('Tokyo edge 2');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await expectGone(editor(page));
    await expectText(selectedItem(page).getByTestId('profile-name'), 'Tokyo edge 2');
    await expectCount(profileItems(page), 4, 'profiles after edit');

    // Select another profile.
    await profileItems(page).filter({ hasText: 'Home lab' }).getByRole('button').first().click();
    await expectText(selectedItem(page).getByTestId('profile-name'), 'Home lab');
    await expectText(page.getByTestId('selected-profile-name'), 'Home lab');

    // Import: a bad text keeps the dialog open with its text; the link imports.
    await page.getByRole('button', { name: 'Import' }).click();
    await page.getByLabel('Profile text').fill('not*base64');
    await editor(page).getByRole('button', { name: 'Import' }).click();
    await until(async () => ({ ok: (await banner(page).count()) === 1 && (await banner(page).textContent()) !== '' }), 'banner with the read error');
    assert.equal(await page.getByLabel('Profile text').inputValue(), 'not*base64');
    await page.getByLabel('Profile text').fill(link);
    await editor(page).getByRole('button', { name: 'Import' }).click();
    await expectGone(editor(page));
    await expectCount(profileItems(page), 5, 'profiles after import');
    await expectText(selectedItem(page).getByTestId('profile-name'), 'Tokyo edge');

    // Delete, without confirmation.
    await selectedItem(page).getByRole('button', { name: 'Delete' }).click();
    await expectCount(profileItems(page), 4, 'profiles after delete');

    assert.deepEqual(foreign, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('switches modes and connects and disconnects, by mouse and keyboard', async () => {
    const { page } = await open();
    const rows = page.getByTestId('status-rows');
    const connect = page.getByTestId('connect-button');
    const mode = (name) => page.getByRole('group', { name: 'Connection mode' }).getByRole('button', { name, exact: true });

    await mode('System proxy').click();
    await expectAttribute(mode('System proxy'), 'data-active', 'true');
    await expectText(rows, /Windows proxyOn/);
    await mode('Tunnel').click();
    await expectAttribute(mode('Tunnel'), 'data-active', 'true');
    await expectText(rows, /TunnelVardel Tunnel/);

    await connect.click();
    await expectText(connect, 'Connect');
    await expectText(page.getByTestId('status-pill'), 'Disconnected');
    await expectText(rows, /StateDisconnected/);
    await expectText(rows, /TunnelOff/);

    // Keyboard: the connect button and the mode buttons answer Enter and Space.
    await connect.focus();
    await page.keyboard.press('Enter');
    await expectText(connect, 'Disconnect');
    await expectText(page.getByTestId('status-pill'), 'Connected');
    await mode('Proxy').focus();
    await page.keyboard.press('Space');
    await expectAttribute(mode('Proxy'), 'data-active', 'true');
    await expectText(rows, 'StateConnectedModeProxy');
    await page.close();
  });

  it('adds, starts and stops a share and chooses log sources', async () => {
    const { page } = await open();
    const cards = page.getByTestId('share-card');
    await expectCount(cards, 2, 'seeded shares');

    await page.getByRole('region', { name: 'Public proxies' }).getByRole('button', { name: 'Add' }).click();
    await expectText(editor(page).getByRole('heading'), 'Add public proxy');
    assert.equal(await page.locator('#share-port').inputValue(), '31167');
    assert.equal(await page.locator('#share-host').inputValue(), '0.0.0.0');
    assert.match(await page.locator('#share-username').inputValue(), /^user-[0-9a-f]{1,6}$/);
    assert.match(await page.locator('#share-password').inputValue(), /^[0-9a-f]{18}$/);
    await page.locator('#share-name').fill('Team HTTP');
    const fields = ['#share-name', '#share-host', '#share-port', '#share-username', '#share-password'];
    const typed = await Promise.all(fields.map((f) => page.locator(f).inputValue()));
    await editor(page).getByRole('button', { name: 'HTTP' }).click();
    await expectAttribute(editor(page).getByRole('button', { name: 'HTTP' }), 'data-active', 'true');
    await expectAttribute(editor(page).getByRole('button', { name: 'SOCKS' }), 'data-active', 'false');
    assert.deepEqual(await Promise.all(fields.map((f) => page.locator(f).inputValue())), typed);
    await page.locator('#share-port').fill('39000');
    await page.getByRole('button', { name: 'Save share' }).click();
    await expectGone(editor(page));
    await expectCount(cards, 3, 'shares after add');
    const card = cards.first();
    await expectText(card.getByTestId('share-state'), 'Stopped');
    await expectText(card.getByTestId('share-status-line'), 'Stopped');

    await card.getByRole('button', { name: 'Start' }).click();
    await expectText(card.getByTestId('share-state'), 'Active');
    await expectText(card.getByTestId('share-addresses'), /^Reachable nowhttp:\/\/[\d.]+:39000$/);
    await expectText(card.getByTestId('share-status-line'), 'Running');

    // Log sources: one button per share status, the shown text follows the choice.
    const sources = page.getByRole('group', { name: 'Log source' });
    await expectCount(sources.getByRole('button'), 6, 'log source buttons');
    await sources.getByRole('button', { name: 'Team HTTP' }).click();
    await expectText(page.getByTestId('log-text'), '[Share]\nNo output yet.');
    await sources.getByRole('button', { name: 'Office SOCKS' }).click();
    await expectText(page.getByTestId('log-text'), /^\[Share\] Office SOCKS/);
    await sources.getByRole('button', { name: 'Copy' }).click();
    await until(async () => {
      const value = await readClipboard(page);
      return { ok: value.startsWith('[Share] Office SOCKS'), value };
    }, 'log text on the clipboard');
    await sources.getByRole('button', { name: 'Helper' }).click();
    await expectText(page.getByTestId('log-text'), /^helper /);

    await card.getByRole('button', { name: 'Stop' }).click();
    await expectText(card.getByTestId('share-state'), 'Stopped');
    await expectGone(card.getByTestId('share-addresses'), 'addresses box to go');

    // Deleting the share whose log is shown empties the box until another source is chosen.
    await sources.getByRole('button', { name: 'Team HTTP' }).click();
    await card.getByRole('button', { name: 'Delete' }).click();
    await expectCount(cards, 2, 'shares after delete');
    await expectGone(sources.getByRole('button', { name: 'Team HTTP' }));
    await expectText(page.getByTestId('log-text'), 'No output yet.');
    assert.equal(await sources.getByRole('button', { name: 'Copy' }).isEnabled(), true);
    await sources.getByRole('button', { name: 'Copy' }).click();
    await until(async () => {
      const value = await readClipboard(page);
      return { ok: value === '', value };
    }, 'an empty clipboard text');
    await page.close();
  });

  it('loads only its own assets, fonts included', async () => {
    const { page, foreign } = await open();
    await page.evaluate(() => document.fonts.ready);
    await until(async () => ({ ok: session.server.requests.some((p) => p.endsWith('.woff2')), value: session.server.requests }), 'a font request');
    assert.deepEqual(foreign, []);
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(family, /^"Geist Variable"/);
    assert.equal(await page.evaluate(() => document.fonts.check('500 14px "Geist Variable"')), true);
    await page.close();
  });

  it('writes screenshots at the reference sizes', async () => {
    const files = await takeScreenshots(session.browser, session.server);
    assert.equal(files.length, 9);
  });
});
