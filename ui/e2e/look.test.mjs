// The look of the built page in a real Chromium: layout, motion, hover and
// stacking as the browser computes and paints them, which a screenshot shows
// but no assertion on the DOM alone would catch.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { until } from './expect.mjs';
import { openPage, showImportFailureBanner, useServerAndBrowser } from './harness.mjs';

const session = useServerAndBrowser();

// Records every CSS animation that starts, from before the page's scripts run.
function recordAnimations() {
  window.__animations = [];
  document.addEventListener(
    'animationstart',
    (event) => window.__animations.push({ name: event.animationName, classes: String(event.target.className) }),
    true,
  );
}

async function open(options = {}) {
  const opened = await openPage(session.browser, session.server, { init: recordAnimations, ...options });
  await opened.page.getByText('Office SOCKS').first().waitFor();
  return opened;
}

const shareCard = (page, name) => page.getByTestId('share-card').filter({ hasText: name });

// The colour the page painted at a point: a screenshot read back through a canvas.
async function paintedColour(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
  }, png.toString('base64'));
}

async function centre(locator) {
  const box = await locator.boundingBox();
  assert.ok(box, 'the element has a box');
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

// Text whose computed size is off the page's scale: 12, 14, 16 and 18 px for
// text, the four title sizes, 11 px for the kicker, the status pill, the
// banner's heading and the empty-state caption, 10 px for badges; fields 14 px.
function offScale(scope) {
  return scope.evaluate((root) => {
    root = root ?? document.body;
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
    const body = [12, 14, 16, 18];
    const titles = [1.85, 1.8, 1.7, 1.65].map((size) => size * rem);
    const small = (element, size) =>
      (size === 11 && element.closest('.section-kicker, .status-pill, [data-size="caption"], [data-size="banner-heading"]') !== null) ||
      (size === 10 && element.closest('[data-size="badge"]') !== null);
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!element || node.textContent.trim() === '' || element.closest('svg')) continue;
      const size = parseFloat(getComputedStyle(element).fontSize);
      const fits = body.includes(size) || titles.some((t) => Math.abs(t - size) < 0.01) || small(element, size);
      if (!fits) found.push(`${size}px "${node.textContent.trim().slice(0, 30)}" in <${element.tagName.toLowerCase()} class="${element.className}">`);
    }
    for (const field of root.querySelectorAll('input, textarea')) {
      const size = parseFloat(getComputedStyle(field).fontSize);
      if (size !== 14) found.push(`${size}px field #${field.id}`);
    }
    return found;
  });
}

describe('look of the page', () => {
  it('lays a share card out as a column with 12 px between its parts', async () => {
    const { page } = await open();
    const card = shareCard(page, 'Office SOCKS');
    const layout = await card.evaluate((element) => {
      const style = getComputedStyle(element);
      const boxes = [...element.children].map((child) => child.getBoundingClientRect());
      const spaces = boxes.slice(1).map((box, i) => Math.round(box.top - boxes[i].bottom));
      return { display: style.display, direction: style.flexDirection, rowGap: style.rowGap, spaces };
    });
    assert.deepEqual(
      { display: layout.display, direction: layout.direction, rowGap: layout.rowGap },
      { display: 'flex', direction: 'column', rowGap: '12px' },
    );
    assert.ok(layout.spaces.length >= 4, `parts of the card: ${layout.spaces.length + 1}`);
    assert.deepEqual(layout.spaces, layout.spaces.map(() => 12), 'the space between each two parts of the card');

    // Profile cards keep the look's box, not a list item's marker box.
    const profileDisplay = await page.getByTestId('profile-item').first().evaluate((e) => getComputedStyle(e).display);
    assert.notEqual(profileDisplay, 'list-item');
    await page.close();
  });

  it('brings the cards in with the panel-enter animation', async () => {
    const { page } = await open();
    const keyframes = await page.evaluate(() => {
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (rule instanceof CSSKeyframesRule && rule.name === 'panel-enter') {
            return [...rule.cssRules].map((frame) => ({ key: frame.keyText, opacity: frame.style.opacity, transform: frame.style.transform }));
          }
        }
      }
      return null;
    });
    assert.deepEqual(keyframes, [
      { key: '0%', opacity: '0', transform: 'translateY(8px)' },
      { key: '100%', opacity: '1', transform: 'translateY(0px)' },
    ]);

    const cards = page.locator('.panel-shell');
    const count = await cards.count();
    assert.equal(count, 5, 'header, profiles, connection, output and shares cards');
    const animation = await cards.first().evaluate((e) => {
      const style = getComputedStyle(e);
      return { name: style.animationName, duration: style.animationDuration, easing: style.animationTimingFunction };
    });
    assert.deepEqual(animation, { name: 'panel-enter', duration: '0.22s', easing: 'cubic-bezier(0.16, 1, 0.3, 1)' });
    const started = await until(async () => {
      const value = await page.evaluate(() => window.__animations.filter((a) => a.name === 'panel-enter' && /\bpanel-shell\b/.test(a.classes)));
      return { ok: value.length === count, value };
    }, 'every card to start panel-enter');
    assert.equal(started.length, count);
    // Once in, a card stands fully opaque where it belongs.
    await until(async () => {
      const value = await cards.first().evaluate((e) => getComputedStyle(e).opacity);
      return { ok: value === '1', value };
    }, 'the card to finish entering');
    await page.close();
  });

  it('lightens a share card and a profile card under the pointer', async () => {
    const { page } = await open();
    const look = (locator) => locator.evaluate((e) => ({ fill: getComputedStyle(e).backgroundColor, border: getComputedStyle(e).borderTopColor }));
    const resting = { fill: 'rgb(13, 15, 18)', border: 'rgba(255, 255, 255, 0.1)' };
    const hovered = { fill: 'rgb(20, 23, 27)', border: 'rgba(255, 255, 255, 0.18)' };
    const settles = (locator, expected, what) =>
      until(async () => {
        const value = await look(locator);
        return { ok: value.fill === expected.fill && value.border === expected.border, value };
      }, what);

    const card = shareCard(page, 'Office SOCKS');
    const unselected = page.locator('[data-testid="profile-item"][data-selected="false"]').first();
    await page.mouse.move(0, 0);
    await settles(card, resting, 'the share card at rest');
    await settles(unselected, resting, 'the profile card at rest');
    // Over the card's status line, away from its buttons.
    await card.getByTestId('share-status-line').hover();
    await settles(card, hovered, 'the hovered share card');
    await unselected.hover();
    await settles(unselected, hovered, 'the hovered profile card');
    await page.close();
  });

  it('darkens the edges above the cards, lets clicks through, and stays under dialogs and the banner', async () => {
    const { page } = await open();
    const overlay = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('.app-shell'), '::before');
      return { position: style.position, pointerEvents: style.pointerEvents, backgroundImage: style.backgroundImage };
    });
    assert.equal(overlay.position, 'fixed');
    assert.equal(overlay.pointerEvents, 'none');
    assert.match(overlay.backgroundImage, /radial-gradient/);

    // Paint the overlay solid to see what it covers.
    await page.addStyleTag({ content: '.app-shell::before { background: rgb(255, 0, 255) !important; }' });
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    const magenta = [255, 0, 255];
    const card = shareCard(page, 'Office SOCKS');
    const point = await centre(card.getByTestId('share-status-line'));
    assert.deepEqual(await paintedColour(page, point.x, point.y), magenta, 'the overlay is painted over the share card');

    // Clicks pass through it: the pointer selects a profile.
    const target = page.locator('[data-testid="profile-item"]').filter({ hasText: 'Home lab' });
    const at = await centre(target);
    assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('[data-testid="profile-item"]')?.textContent ?? null, at), await target.textContent());
    await page.mouse.click(at.x, at.y);
    await until(async () => ({ ok: (await target.getAttribute('data-selected')) === 'true', value: await target.getAttribute('data-selected') }), 'the clicked profile to be selected');

    // A dialog and the banner lie above it.
    await page.getByRole('button', { name: 'Import' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    const inDialog = await centre(dialog.getByRole('heading'));
    assert.notDeepEqual(await paintedColour(page, inDialog.x, inDialog.y), magenta, 'the dialog is painted over the overlay');
    await page.getByLabel('Profile text').fill('%%%');
    await dialog.getByRole('button', { name: 'Import' }).click();
    const banner = page.getByTestId('attention-banner');
    await banner.waitFor();
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    const inBanner = await centre(page.getByTestId('attention-text'));
    assert.notDeepEqual(await paintedColour(page, inBanner.x, inBanner.y), magenta, 'the banner is painted over the overlay');
    await page.close();
  });

  it('keeps text on the scale and pads chips 16 by 12 px', async () => {
    const { page } = await open();
    // The banner, from a failed import.
    await showImportFailureBanner(page);
    const strays = await offScale(page);
    const dialogs = [
      () => page.getByRole('button', { name: 'Add', exact: true }).first().click(),
      () => page.getByRole('region', { name: 'Public proxies' }).getByRole('button', { name: 'Add' }).click(),
      () => page.getByRole('button', { name: 'Import' }).click(),
    ];
    for (const openDialog of dialogs) {
      await openDialog();
      await page.getByRole('dialog').waitFor();
      strays.push(...(await offScale(page.getByRole('dialog'))));
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    }
    assert.deepEqual(strays, [], 'text off the scale');

    const chips = await page.locator('.surface-chip').evaluateAll((all) =>
      all.map((e) => {
        const s = getComputedStyle(e);
        return `${s.paddingTop} ${s.paddingRight} ${s.paddingBottom} ${s.paddingLeft}`;
      }),
    );
    assert.equal(chips.length, 6, 'two port chips and two credential chips per share');
    assert.deepEqual(chips, chips.map(() => '12px 16px 12px 16px'));
    await page.close();
  });
});
