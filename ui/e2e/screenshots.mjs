// Writes screenshots of the preview page at the three reference sizes.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, launchBrowser, openPage, showImportFailureBanner, startServer } from './harness.mjs';

export const SIZES = [
  { width: 1120, height: 760 },
  { width: 880, height: 620 },
  { width: 1440, height: 900 },
];

export async function takeScreenshots(browser, server, suffix = '') {
  mkdirSync(ARTIFACTS, { recursive: true });
  const written = [];
  for (const viewport of SIZES) {
    const { page } = await openPage(browser, server, { viewport });
    await page.getByText('Frankfurt relay').first().waitFor();
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(400); // let the entrance animation settle for the picture
    const file = join(ARTIFACTS, `preview-${viewport.width}x${viewport.height}${suffix}.png`);
    await page.screenshot({ path: file });
    written.push(file);
    await page.close();
  }
  written.push(...(await takeDialogScreenshots(browser, server)));
  written.push(await takeFirstSnapshotPendingScreenshot(browser, server));
  written.push(await takeErrorPhaseScreenshot(browser, server));
  return written;
}

// The page before any snapshot has arrived: a bridge that never answers.
async function takeFirstSnapshotPendingScreenshot(browser, server) {
  const init = () => {
    window.vardelBridge = { invoke: () => new Promise(() => {}) };
  };
  const { page } = await openPage(browser, server, { viewport: SIZES[0], init });
  await page.getByText('No profiles').waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(400);
  const file = join(ARTIFACTS, 'no-snapshot-1120x760.png');
  await page.screenshot({ path: file });
  await page.close();
  return file;
}

// The error phase beside a share whose start failed, from a bridge stub.
async function takeErrorPhaseScreenshot(browser, server) {
  const init = () => {
    const profile = (id, name, url) => ({
      id, helperPeerId: 'vardel-desktop-' + id, name, brokerBaseUrl: url, clientToken: 'x', targetAgentPeerLabel: '', verifyTls: true,
      http2Ctl: true, http2Data: false, httpPort: 28167, socksPort: 21167, httpTimeoutSeconds: 30, flushDelaySeconds: 0.01,
      maxBatchBytes: 0, dataUploadMaxBatchBytes: 0, dataUploadFlushDelaySeconds: 0, idleRepollCtlSeconds: 0.05, idleRepollDataSeconds: 0.1, traceEnabled: false,
    });
    const snapshot = {
      platform: { os: 'windows', systemModeSupported: true, tunnelModeSupported: true },
      selectedProfileId: 'p1',
      connectionMode: 'tunnel',
      profiles: [profile('p1', 'Frankfurt relay', 'https://fra.relay.example.net/route'), profile('p2', 'Home lab', 'https://broker.home.example.org/route')],
      shares: [{ id: 's1', name: 'Office SOCKS', protocol: 'socks', listenHost: '0.0.0.0', listenPort: 31167, username: 'user-4f2a9c', password: '8e31c07b5a9d4f26e1' }],
      connection: {
        phase: 'connected', mode: 'tunnel', activeProfileId: null, helperPid: null, tunnelPid: null, httpPort: null, socksPort: null,
        systemProxyEnabled: false, tunnelActive: false, tunnelInterfaceName: null, message: 'tunnel engine exited before it was ready (exit status 1)',
      },
      shareStatuses: [{ shareId: 's1', running: false, pid: null, listenHost: '0.0.0.0', listenPort: 31167, addresses: ['192.168.1.24:31167'], message: 'Stopped' }],
      helperLogTail: 'helper 0.9.4 starting',
      tunnelLogTail: 'FATAL create tun: permission denied',
      shareLogTails: [{ shareId: 's1', tail: '' }],
      logsDir: '',
      configDir: '',
    };
    window.__snapshot = snapshot;
    window.vardelBridge = {
      invoke: (command) =>
        command === 'start_share' ? Promise.reject('share port 31167 is already in use') : Promise.resolve(JSON.parse(JSON.stringify(window.__snapshot))),
    };
  };
  const { page } = await openPage(browser, server, { viewport: SIZES[0], init });
  await page.getByTestId('share-card').getByRole('button', { name: 'Start' }).click();
  await page.locator('[data-testid="share-card"][data-state="error"]').waitFor();
  await page.evaluate(() => (window.__snapshot.connection.phase = 'error'));
  await page.locator('[data-testid="status-pill"][data-phase="error"]').waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(400);
  const file = join(ARTIFACTS, 'error-phase-1120x760.png');
  await page.screenshot({ path: file });
  await page.close();
  return file;
}

async function takeDialogScreenshots(browser, server) {
  const { page } = await openPage(browser, server, { viewport: SIZES[0] });
  await page.getByText('Frankfurt relay').first().waitFor();
  await page.evaluate(() => document.fonts.ready);
  const shots = [
    ['profile-editor', () => page.getByRole('button', { name: 'Add', exact: true }).first().click()],
    ['share-editor', () => page.getByRole('region', { name: 'Public proxies' }).getByRole('button', { name: 'Add' }).click()],
    ['import-dialog', () => page.getByRole('button', { name: 'Import' }).click()],
  ];
  const written = [];
  for (const [name, openDialog] of shots) {
    await openDialog();
    await page.getByRole('dialog').waitFor();
    await page.waitForTimeout(300); // the opening animation, for the picture only
    const file = join(ARTIFACTS, `${name}-1120x760.png`);
    await page.screenshot({ path: file });
    written.push(file);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }
  // The banner, from a failing import.
  await showImportFailureBanner(page);
  await page.waitForTimeout(300);
  const file = join(ARTIFACTS, 'banner-1120x760.png');
  await page.screenshot({ path: file });
  written.push(file);
  await page.close();
  return written;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    for (const f of await takeScreenshots(browser, server)) console.log(f);
  } finally {
    await browser.close();
    await server.close();
  }
}
