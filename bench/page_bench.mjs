// The viewer page's speed in headless Chromium against tqv-serve on the demo file:
//   - navigation to the first complete fitted view (every visible tile drawn),
//   - stepping through Z with the keyboard at fit zoom: completely drawn frames per second,
//   - panning back and forth: tiles requested more than once (should be none).
// Usage: node bench/page_bench.mjs [FILE.tqv]   (default: build/demo.tqv, written when missing)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, launchBrowser, openPage, startServer, waitForView, keyedAddress, apiFetch } from '../tests/e2e/harness.mjs';

const file = process.argv[2] ?? join(BUILD, 'demo.tqv');
if (!existsSync(file)) execFileSync(join(BUILD, 'tqv'), ['demo', file], { stdio: 'inherit' });

const server = await startServer(file);
const browser = await launchBrowser();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
try {
  // Warm the server's file pages once so the figures are the page's, not the disk's.
  {
    const { page, context } = await openPage(browser, server.base);
    await waitForView(page, 30000);
    await context.close();
  }
  // Two clocks: the page's own (from its navigation start to the moment it reports the view
  // complete) and the driver's (from asking the browser to navigate until it has seen that).
  const firstViews = [];
  const driverViews = [];
  for (let i = 0; i < 7; i += 1) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    // The moment is taken by the page itself, and awaited without the driver's polling script
    // (whose injection costs the page's main thread some 50 ms while it loads).
    await page.addInitScript(() => {
      window.__viewReady = new Promise((resolve) => {
        new MutationObserver((_, obs) => {
          if (document.body?.dataset.viewState === 'ready') {
            resolve(performance.now());
            obs.disconnect();
          }
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-view-state'] });
      });
    });
    const t0 = Date.now();
    await page.goto(keyedAddress(server.base, '/res/index.html'), { waitUntil: 'commit' });
    const ready = await page.evaluate(() => window.__viewReady);
    driverViews.push(Date.now() - t0);
    firstViews.push(Math.round(ready));
    await context.close();
  }
  console.log(`first complete view: median ${median(firstViews)} ms from navigation start (runs: ${firstViews.join(', ')} ms); ` +
    `${median(driverViews)} ms as the driver sees it`);

  const { page, context, log } = await openPage(browser, server.base, '/res/index.html#z=0');
  await waitForView(page, 30000);
  // Let the panels that load after the first view settle.
  await page.waitForTimeout(2000);
  const meta = await (await apiFetch(`${server.base}/api/v1/image_metadata?doc_id=x`)).json();
  const planes = 1 + Math.max(0, ...meta.allLoopIndices.map((l) => l.z ?? 0));
  if (planes < 2) console.log('Z stepping: the file has no Z planes to step through');
  else await stepThroughZ();

  async function stepThroughZ() {
    const steps = (planes - 1) * 8;
    const start = meta.allLoopIndices[Number(await page.evaluate(() => document.body.dataset.frame))];
    const seqOf = (loop) => meta.allLoopIndices.findIndex((li) => Object.keys(li).every((k) => li[k] === loop[k]));
    let z = 0;
    const times = [];
    const t0 = Date.now();
    for (let i = 0; i < steps; i += 1) {
      // Up and down through the stack; each step waits until the new plane is completely drawn.
      const up = i % (2 * (planes - 1)) < planes - 1;
      z += up ? 1 : -1;
      const seq = seqOf({ ...start, z });
      const ts = Date.now();
      await page.keyboard.press(up ? '.' : ',');
      await page.waitForFunction((s) => document.body.dataset.viewState === 'ready' && document.body.dataset.frame === String(s), seq, { timeout: 15000 });
      times.push(Date.now() - ts);
    }
    const fps = steps / ((Date.now() - t0) / 1000);
    console.log(`Z stepping at fit zoom: ${fps.toFixed(1)} completely drawn frames/s over ${steps} steps (median step ${median(times)} ms, slowest ${Math.max(...times)} ms)`);
  }

  // Pan back and forth at 4× the fit zoom: every tile should come once.
  await page.evaluate(() => { location.hash = location.hash.replace(/zoom=[^&]*/, 'zoom=2'); });
  await waitForView(page);
  const from = log.requests.length;
  const box = await page.locator('#viewer').boundingBox();
  for (let i = 0; i < 6; i += 1) {
    const dx = i % 2 ? -300 : 300;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2, { steps: 10 });
    await page.mouse.up();
    await page.waitForTimeout(700);
    await waitForView(page);
  }
  const tiles = log.requests.slice(from).filter((u) => u.includes('image_rgb_tile'));
  console.log(`panning back and forth: ${tiles.length} tile requests, ${tiles.length - new Set(tiles).size} repeated`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
