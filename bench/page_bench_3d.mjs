// Page figures of the 3D view and the information window, measured in Debian's Chromium (software
// WebGL) against tqv-serve on the demo file:
//   - 3D complete: from the Ctrl+Y key press to the first frame shown after every slice is loaded
//     and drawn (first switch: three.js loads too; again after a time step: slices only);
//   - orbit: frames drawn per second while the mouse turns the volume, 1280 x 800 window;
//   - information window: from navigation start to the page complete (median of 5 loads).
//
//   TQV_BUILD_DIR=build node bench/page_bench_3d.mjs [FILE.tqv]
// Without FILE the default demo file (2048 x 2048, T 3 x Z 4) is written to a scratch folder.
// TQV_BENCH_IDENTITY=1 makes the browser ask for uncompressed answers (Accept-Encoding:
// identity), to tell the cost of the server compressing the page's files on every request.
import { demoFile, startServer, launchBrowser, waitForView, keyedAddress } from '../tests/e2e/harness.mjs';

const file = process.argv[2] ?? demoFile('bench-demo');
const server = await startServer(file);
const browser = await launchBrowser();
const results = {};
const headers = process.env.TQV_BENCH_IDENTITY === '1' ? { extraHTTPHeaders: { 'Accept-Encoding': 'identity' } } : {};
results.acceptEncoding = headers.extraHTTPHeaders ? 'identity' : 'browser default';

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', ...headers });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('crash', () => console.error('page crashed'));
  page.on('console', (m) => { if (m.type() === 'error' && !/status of 404/.test(m.text())) console.error('console:', m.text()); });
  await page.goto(keyedAddress(server.base, '/res/index.html'));
  await waitForView(page);

  // Arms a timer: from the next Ctrl+Y to the frame after the volume says "ready".
  const armSwitch = () => page.evaluate(() => {
    window.__switch = new Promise((resolve) => {
      let t0 = null;
      const onKey = (e) => {
        if (!e.ctrlKey || (e.key !== 'y' && e.key !== 'Y')) return;
        t0 = performance.now();
        removeEventListener('keydown', onKey, { capture: true });
      };
      addEventListener('keydown', onKey, { capture: true });
      const v = document.getElementById('volume-view');
      const obs = new MutationObserver(() => {
        if (v.dataset.state !== 'ready' || t0 === null) return;
        obs.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve({ ms: performance.now() - t0, loadMs: Number(v.dataset.loadMs), slices: Number(v.dataset.slices) })));
      });
      obs.observe(v, { attributes: true, attributeFilter: ['data-state'] });
    });
  });

  await armSwitch();
  await page.keyboard.press('Control+y');
  results.first3d = await page.evaluate(() => window.__switch);

  // Orbit: drag in a circle for 3 s; frames counted by the view itself.
  const box = await page.locator('#volume-view canvas').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const orbit = async (label) => {
    await page.mouse.move(cx + 150, cy);
    await page.mouse.down();
    const start = await page.evaluate(() => ({ t: performance.now(), f: Number(document.getElementById('volume-view').dataset.frames) }));
    let moves = 0;
    const until = Date.now() + 3000;
    while (Date.now() < until) {
      const a = moves * 0.05;
      await page.mouse.move(cx + 150 * Math.cos(a), cy + 100 * Math.sin(a));
      moves += 1;
    }
    const end = await page.evaluate(() => ({ t: performance.now(), f: Number(document.getElementById('volume-view').dataset.frames) }));
    await page.mouse.up();
    results[label] = { fps: Math.round(((end.f - start.f) * 1000) / (end.t - start.t) * 10) / 10, mouseMovesPerS: Math.round((moves * 1000) / (end.t - start.t)) };
  };
  await orbit('orbitMip');
  await page.locator('#volume-view .vol-mode').selectOption('1');
  await orbit('orbitAlpha');
  await page.locator('#volume-view .vol-mode').selectOption('0');

  // Back to 2D, one time point on, and 3D again: the slices of the new time point only.
  await page.keyboard.press('Control+y');
  await waitForView(page);
  await page.keyboard.press(']');
  await waitForView(page);
  await armSwitch();
  await page.keyboard.press('Control+y');
  results.again3d = await page.evaluate(() => window.__switch);
  results.pageErrors = errors;
  await context.close();

  // Information window.
  const times = [];
  for (let i = 0; i < 5; i += 1) {
    const ctx = await browser.newContext({ viewport: { width: 620, height: 860 }, ...headers });
    const p = await ctx.newPage();
    await p.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.body?.dataset.infoState === 'ready') {
          window.__infoReady = performance.now();
          obs.disconnect();
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-info-state'] });
    });
    await p.goto(keyedAddress(server.base, '/res/kel_express/OrvImageInfoView.html'));
    await p.waitForFunction(() => window.__infoReady !== undefined);
    times.push(await p.evaluate(() => window.__infoReady));
    await ctx.close();
  }
  results.infoPageMs = { median: Math.round(median(times)), all: times.map(Math.round) };
} finally {
  await browser.close();
  await server.stop();
}

const verdict = (ok) => (ok ? 'meets' : 'MISSES');
console.log(JSON.stringify(results, null, 2));
console.log(`3D complete, first switch: ${Math.round(results.first3d.ms)} ms (${results.first3d.slices} slices loaded in ${results.first3d.loadMs} ms) — ${verdict(results.first3d.ms <= 2000)} 2 s`);
console.log(`3D complete, after a time step: ${Math.round(results.again3d.ms)} ms — ${verdict(results.again3d.ms <= 2000)} 2 s`);
// Frames are drawn on demand, one per pointer move at most: when fps equals the moves per second,
// the view kept up with every move and the figure is bounded by the input, not by the drawing.
console.log(`orbit: ${results.orbitMip.fps} fps maximum intensity, ${results.orbitAlpha.fps} fps alpha-blended (input ${results.orbitMip.mouseMovesPerS} moves/s) — ${verdict(Math.min(results.orbitMip.fps, results.orbitAlpha.fps) >= 20)} 20 fps`);
console.log(`load average at the end: ${(await import('node:os')).loadavg().map((v) => v.toFixed(1)).join(' ')}`);
console.log(`information window complete: ${results.infoPageMs.median} ms median — ${verdict(results.infoPageMs.median <= 300)} 300 ms`);
