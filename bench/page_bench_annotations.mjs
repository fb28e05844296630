// Annotations in the page, in headless Chromium against tqv-serve: 10 000 annotations stored for a
// 21-plane Z-stack (rectangles, ellipses, polygons and points spread over the image). Prints the
// time from the page's start to the list and the drawn shapes being there, the frame rate while
// the view is dragged for two seconds with them all shown, and "Measure all" of 100 regions along Z
// (21 frames each). Usage: node bench/page_bench_annotations.mjs
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, apiFetch, launchBrowser, openPage, scratchPath, startServer, waitForView } from '../tests/e2e/harness.mjs';

const file = scratchPath('bench-annotations.tqv');
if (!existsSync(file)) execFileSync(join(BUILD, 'tqv'), ['demo', '--width', '1024', '--height', '1024', '--frames-t', '1', '--planes-z', '21', file], { stdio: 'inherit' });

function annotations(n, regions) {
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const x = (i * 37) % 1000, y = (Math.floor(i / 27) * 13) % 1000;
    // The regions measured come first; the others are points and lines (not regions), all shown.
    const kind = i < regions ? ['rect', 'ellipse', 'polygon'][i % 3] : ['point', 'line'][i % 2];
    const points = kind === 'polygon' ? [[x, y], [x + 20, y + 4], [x + 12, y + 18]] : kind === 'point' ? [[x + 5, y + 5]] : [[x, y], [x + 18, y + 14]];
    out.push({ name: `A${i}`, kind, points });
  }
  return { annotations: out };
}

const COUNT = Number(process.env.N ?? 10000);
const server = await startServer(file);
const browser = await launchBrowser();
try {
  const put = await apiFetch(`${server.base}/api/v1/annotations?doc_id=x`, { method: 'PUT', body: JSON.stringify(annotations(COUNT, Math.min(100, COUNT))),
    headers: { 'Content-Type': 'application/json' } });
  if (!put.ok) throw new Error(`PUT answered ${put.status}`);
  const t0 = Date.now();
  const { page, context } = await openPage(browser, server.base, '/res/index.html#z=0', { viewport: { width: 1600, height: 1000 } });
  await waitForView(page, 30000);
  await page.waitForFunction((n) => document.querySelector('#annotations-panel .ann-list')?.dataset.count === String(n), COUNT, { timeout: 30000 });
  const opened = Date.now() - t0;
  const attachMs = await page.evaluate(() => Number(document.getElementById('annotations-panel').dataset.loadMs));
  const drawn = await page.evaluate(() => Number(document.querySelector('.measure-layer').dataset.drawn));

  const box = await page.locator('#viewer').boundingBox();
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); window.__raf = requestAnimationFrame(tick); };
    window.__raf = requestAnimationFrame(tick);
  });
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  const s0 = Date.now();
  let i = 0;
  while (Date.now() - s0 < 2000) {
    i += 1;
    await page.mouse.move(cx + 150 * Math.sin(i / 10), cy + 100 * Math.cos(i / 13));
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => { cancelAnimationFrame(window.__raf); return window.__frames; });
  const fps = (frames.length - 1) / ((frames.at(-1) - frames[0]) / 1000);

  if (!(await page.locator('#annotations-details').evaluate((d) => d.open))) await page.locator('#annotations-details > summary').click();
  await page.locator('[aria-label="Measure all along"]').selectOption('z');
  const m0 = Date.now();
  await page.locator('#annotations-panel button', { hasText: 'Measure all' }).click();
  await page.waitForFunction((n) => document.getElementById('annotations-panel').dataset.measured === String(n), 21 * Math.min(100, COUNT), { timeout: 60000 });
  const measured = Date.now() - m0;
  console.log(`annotations: ${COUNT} (${drawn} drawn in the view)`);
  console.log(`page start to the list and shapes: ${opened} ms (reading and drawing them: ${attachMs} ms)`);
  console.log(`dragging the view with them shown: ${fps.toFixed(1)} frames/s`);
  console.log(`measure all, 100 regions x 21 planes: ${measured} ms`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
