// Bounded waits for the browser tests: poll a condition until it holds or the
// bound runs out, then fail with what was last seen.
import assert from 'node:assert/strict';

export async function until(probe, what, bound = 8000) {
  const end = Date.now() + bound;
  let seen;
  for (;;) {
    try {
      seen = await probe();
      if (seen.ok) return seen.value;
    } catch (error) {
      seen = { error: String(error) };
    }
    if (Date.now() > end) assert.fail(`gave up waiting for ${what}; last seen: ${JSON.stringify(seen)}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

export function expectText(locator, expected, what = String(expected), bound = undefined) {
  return until(async () => {
    const value = (await locator.textContent())?.trim();
    return { ok: expected instanceof RegExp ? expected.test(value ?? '') : value === expected, value };
  }, `text ${what}`, bound);
}

export function expectCount(locator, count, what = 'elements') {
  return until(async () => {
    const value = await locator.count();
    return { ok: value === count, value };
  }, `${count} ${what}`);
}

export function expectAttribute(locator, name, expected) {
  return until(async () => {
    const value = await locator.getAttribute(name);
    return { ok: value === expected, value };
  }, `${name}=${expected}`);
}

export function expectGone(locator, what = 'element to go') {
  return expectCount(locator, 0, what);
}
