// The objects table in the page, in headless Chromium against tqv-serve on a file of 116 281
// objects (the browser tests' "manyobjects" fixture): the time from opening the Objects section
// to the table drawn (the measurement, the answer and the table), and the page's frame rate while
// the table is scrolled for two seconds (requestAnimationFrame intervals, a wheel step every
// 16 ms). Usage: node bench/page_bench_objects.mjs [FILE.tqv]
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, launchBrowser, openPage, scratchPath, startServer, waitForView } from '../tests/e2e/harness.mjs';

let file = process.argv[2];
if (!file) {
  file = scratchPath('bench-manyobjects.tqv');
  if (!existsSync(file)) execFileSync(join(BUILD, 'tqv_e2e_fixtures'), ['manyobjects', file], { stdio: 'inherit' });
}

const server = await startServer(file);
const browser = await launchBrowser();
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor((p / 100) * a.length))];
try {
  const { page, context } = await openPage(browser, server.base, '/res/index.html', { viewport: { width: 1600, height: 1000 } });
  await waitForView(page, 30000);
  await page.waitForFunction(() => !document.getElementById('objects-details').hidden);
  await page.waitForTimeout(1000);
  const t0 = Date.now();
  await page.locator('#objects-details > summary').click();
  await page.waitForFunction(() => document.getElementById('objects-dock').dataset.state === 'ready', null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelectorAll('#objects-dock .tabulator-row').length > 0);
  const opened = Date.now() - t0;
  const count = await page.locator('.obj-count').textContent();

  const box = await page.locator('#objects-dock .tabulator-tableholder').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); window.__raf = requestAnimationFrame(tick); };
    window.__raf = requestAnimationFrame(tick);
  });
  const s0 = Date.now();
  while (Date.now() - s0 < 2000) {
    await page.mouse.wheel(0, 600);
    await page.waitForTimeout(16);
  }
  const frames = await page.evaluate(() => { cancelAnimationFrame(window.__raf); return window.__frames; });
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const fps = (frames.length - 1) / ((frames.at(-1) - frames[0]) / 1000);
  const firstRow = await page.locator('#objects-dock .tabulator-row .tabulator-cell').first().textContent();
  console.log(`objects: ${count}`);
  console.log(`open to table drawn: ${opened} ms`);
  console.log(`scrolling: ${fps.toFixed(1)} frames/s, frame interval median ${pct(gaps, 50).toFixed(1)} ms, 95th ${pct(gaps, 95).toFixed(1)} ms (first row shown: id ${firstRow})`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
