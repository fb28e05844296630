// The plate view's speed in headless Chromium against tqv-serve on a 384-well, 4-field demo plate
// of 512 × 512 frames: from pressing W (the viewer showing a well) until every well is drawn
// (the plate picture loaded and laid into the cells), and the plate_sheet answer as the page
// asks it (64-pixel cells).
// Usage: node bench/page_bench_plate.mjs [FILE.tqv]   (default: build/plate384.tqv, written when missing)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, launchBrowser, openPage, startServer, waitForView, apiFetch } from '../tests/e2e/harness.mjs';

const file = process.argv[2] ?? join(BUILD, 'plate384.tqv');
if (!existsSync(file)) execFileSync(join(BUILD, 'tqv'), ['demo', '--plate', '384', '--fields', '4', file], { stdio: 'inherit' });

const server = await startServer(file);
const browser = await launchBrowser();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
try {
  const switches = [];
  for (let i = 0; i < 7; i += 1) {
    // Each run with another display, so that no run is served from the browser's cache.
    const { page, context } = await openPage(browser, server.base, `/res/index.html#w=${i}`);
    await waitForView(page, 30000);
    await page.waitForTimeout(500);
    if (i % 2) await page.keyboard.press('1');
    const took = await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const obs = new MutationObserver(() => {
        if (document.body.dataset.plateState === 'ready') {
          obs.disconnect();
          resolve(performance.now() - t0);
        }
      });
      obs.observe(document.body, { attributes: true, attributeFilter: ['data-plate-state'] });
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'w', bubbles: true }));
    }));
    const drawn = await page.$$eval('.plate-well:not(.empty)', (n) => n.filter((c) => c.style.backgroundImage).length);
    if (drawn !== 384) throw new Error(`${drawn} wells drawn instead of 384`);
    switches.push(Math.round(took));
    await context.close();
  }
  console.log(`plate view complete after W: median ${median(switches)} ms (runs: ${switches.join(', ')} ms)`);

  const sheet = [];
  for (let i = 0; i < 9; i += 1) {
    const t0 = performance.now();
    const res = await apiFetch(`${server.base}/api/v1/plate_sheet?doc_id=x&seqindex=${i}&cell=64`);
    await res.arrayBuffer();
    sheet.push(Math.round(performance.now() - t0));
  }
  console.log(`plate_sheet, 384 wells at 64-pixel cells: median ${median(sheet)} ms (runs: ${sheet.join(', ')} ms)`);
  const layout = [];
  for (let i = 0; i < 9; i += 1) {
    const t0 = performance.now();
    await (await apiFetch(`${server.base}/api/v1/plate_layout?doc_id=x`)).json();
    layout.push(Math.round(performance.now() - t0));
  }
  console.log(`plate_layout, 384 wells: median ${median(layout)} ms`);
} finally {
  await browser.close();
  await server.stop();
}
