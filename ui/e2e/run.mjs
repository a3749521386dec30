// Runs the browser test files one after another, each in its own `node --test`
// (every file starts its own Chromium). Works with the test runner of Node 18,
// which has no --test-concurrency, as with newer ones.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort();
let failed = 0;
for (const name of files) {
  const result = spawnSync(process.execPath, ['--test', join(here, name)], { stdio: 'inherit' });
  if (result.status !== 0) {
    failed += 1;
    console.error(`${name}: failed (${result.error?.message ?? `exit ${result.status ?? result.signal}`})`);
  }
}
process.exit(failed === 0 ? 0 : 1);
