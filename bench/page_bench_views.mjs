// The split-channels view's speed in headless Chromium against tqv-serve on the demo file: from
// the click on "Split" until every panel (each channel and the composite) is completely drawn,
// at the fitted view, median of several switches (back to one view between them).
// Usage: node bench/page_bench_views.mjs [FILE.tqv]   (default: build/demo.tqv, written when missing)
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BUILD, launchBrowser, openPage, startServer, waitForView } from '../tests/e2e/harness.mjs';

const file = process.argv[2] ?? join(BUILD, 'demo.tqv');
if (!existsSync(file)) execFileSync(join(BUILD, 'tqv'), ['demo', file], { stdio: 'inherit' });
// A display stored by earlier runs would change what is drawn; this run keeps its own.
process.env.HOME = mkdtempSync(join(tmpdir(), 'tqv-bench-home-'));

const server = await startServer(file);
const browser = await launchBrowser();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
try {
  const { page } = await openPage(browser, server.base);
  await waitForView(page, 30000);
  const times = [];
  for (let i = 0; i < 7; i += 1) {
    const t0 = Date.now();
    await page.locator('#btn-split').click();
    await page.waitForFunction(() => document.body.dataset.splitState === 'ready', null, { timeout: 30000, polling: 10 });
    times.push(Date.now() - t0);
    await page.locator('#btn-split').click();
    await page.waitForFunction(() => document.getElementById('split-view').hidden);
    await waitForView(page, 30000);
  }
  const panels = await page.evaluate(() => document.querySelectorAll('.split-panel').length);
  console.log(`split view complete: median ${median(times)} ms, first ${times[0]} ms, all ${times.join(' ')} ms (${panels} panels after closing)`);
} finally {
  await browser.close();
  await server.stop();
}
