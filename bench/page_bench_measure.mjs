// Measuring in the page, in headless Chromium against tqv-serve on the demo file: a rectangle
// and a line dragged across the view for two seconds (a pointer move every 8 ms), with the
// page's frame rate while dragging (requestAnimationFrame intervals), the measurement requests
// it sent and their spacing, and the time from letting go to the final statistics in the panel.
// Usage: node bench/page_bench_measure.mjs [FILE.tqv]   (default: build/demo.tqv, written when missing)
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, launchBrowser, openPage, startServer, waitForView, apiFetch } from '../tests/e2e/harness.mjs';

const file = process.argv[2] ?? join(BUILD, 'demo.tqv');
if (!existsSync(file)) execFileSync(join(BUILD, 'tqv'), ['demo', file], { stdio: 'inherit' });

const server = await startServer(file);
const browser = await launchBrowser();
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor((p / 100) * a.length))];
try {
  const meta = await (await apiFetch(`${server.base}/api/v1/image_metadata?doc_id=x`)).json();
  const { page, context } = await openPage(browser, server.base,
    `/res/index.html#x=${meta.width / 2}&y=${meta.height / 2}&zoom=0.35`);
  await waitForView(page, 30000);
  await page.waitForTimeout(1500);
  const box = await page.locator('#viewer').boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;

  for (const [key, name] of [['r', 'rectangle'], ['l', 'line']]) {
    await page.keyboard.press(key);
    await page.mouse.move(cx - 200, cy - 150);
    await page.mouse.down();
    await page.mouse.move(cx - 100, cy - 50, { steps: 5 });
    await page.evaluate(() => {
      // When the page asks for each measurement, by its own clock.
      window.__sent = [];
      if (!window.__fetch) {
        window.__fetch = window.fetch;
        window.fetch = (...args) => {
          if (/\/api\/v1\/(region_stats|line_profile)/.test(String(args[0]))) window.__sent.push(performance.now());
          return window.__fetch(...args);
        };
      }
      window.__frames = [];
      const tick = (t) => { window.__frames.push(t); if (window.__frames.length < 100000) window.__raf = requestAnimationFrame(tick); };
      window.__raf = requestAnimationFrame(tick);
    });
    const t0 = Date.now();
    let i = 0;
    while (Date.now() - t0 < 2000) {
      i += 1;
      const a = (i / 40) * Math.PI;
      await page.mouse.move(cx + 150 * Math.cos(a), cy + 100 * Math.sin(a));
      await new Promise((r) => setTimeout(r, 8));
    }
    const frames = await page.evaluate(() => { cancelAnimationFrame(window.__raf); return window.__frames; });
    const released = Date.now();
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('#measure-panel')?.dataset.state === 'ready', null, { timeout: 10000 });
    const settled = Date.now() - released;
    const sent = await page.evaluate(() => window.__sent);
    const gaps = frames.slice(1).map((t, k) => t - frames[k]);
    const fps = (frames.length - 1) / ((frames.at(-1) - frames[0]) / 1000);
    const spacing = sent.slice(1).map((t, k) => t - sent[k]);
    console.log(`${name}: ${i} pointer moves in 2 s; ${fps.toFixed(1)} frames/s while dragging ` +
      `(frame interval median ${pct(gaps, 50).toFixed(1)} ms, 95th percentile ${pct(gaps, 95).toFixed(1)} ms); ` +
      `${sent.length} measurement requests (smallest spacing ${spacing.length ? Math.min(...spacing).toFixed(1) : '-'} ms, ` +
      `median ${spacing.length ? pct(spacing, 50).toFixed(1) : '-'} ms); final statistics ${settled} ms after letting go`);
  }
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
