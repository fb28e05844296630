// Nothing on the viewer page moves once shown: the browser's own layout-shift records, taken
// from the navigation until the page and its late panels (histograms, recorded data) have
// settled, hold no shift that the user did not cause.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demoFile, waitForView, keyedAddress } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, waitForBodyState } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

async function shifts(page) {
  return page.evaluate(() => window.__shifts.filter((e) => !e.input));
}

const record = () => {
  window.__shifts = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      window.__shifts.push({ value: e.value, input: e.hadRecentInput,
        moved: e.sources.map((s) => s.node?.id || s.node?.className || s.node?.nodeName) });
    }
  }).observe({ type: 'layout-shift', buffered: true });
};

const cases = [
  { name: 'a file with recorded data and a Z-stack',
    file: () => demoFile('shift-demo', ['--width', '1024', '--height', '1024', '--frames-t', '2', '--planes-z', '4']),
    ready: async (page) => {
      await waitForView(page, 30000);
      await page.waitForSelector('#recorded-panel canvas, #recorded-panel table', { timeout: 15000 }).catch(() => {});
    } },
  { name: 'no document', file: () => null, ready: (page) => waitForBodyState(page, 'viewState', ['empty']) },
  // A laptop's half screen: the toolbar keeps to one line, with the buttons of a Z-stack and a plate.
  { name: 'a Z-stack at 800 x 600', viewport: { width: 800, height: 600 },
    file: () => demoFile('shift-demo', ['--width', '1024', '--height', '1024', '--frames-t', '2', '--planes-z', '4']),
    ready: (page) => waitForView(page, 30000) },
  { name: 'a plate at 800 x 600', viewport: { width: 800, height: 600 },
    file: () => demoFile('shift-plate', ['--plate', '96', '--fields', '2', '--width', '128', '--height', '128']),
    ready: (page) => waitForView(page, 30000) },
];

for (const c of cases) {
  test(`no layout shift while the viewer page loads: ${c.name}`, async () => {
    await withPage(shared.browser, c.file(), null, async ({ page, log, base }) => {
      await page.addInitScript(record);
      await page.goto(keyedAddress(base, '/res/index.html'));
      await c.ready(page);
      await page.waitForTimeout(1500);  // late panels and histograms
      assert.deepEqual(await shifts(page), []);
      if (c.viewport) assert.ok(await page.locator('.toolbar').evaluate((t) => t.getBoundingClientRect().height < 40 && t.scrollWidth <= t.clientWidth));
      assertQuiet(log, { allowConsole: c.file() ? [] : [/status of 500/] });
    }, c.viewport ? { viewport: c.viewport } : undefined);
  });
}

test('the overlays over the image never cover each other or the side views, at 800 x 600 and at 1600 x 1000', async () => {
  const shared = await sharedBrowser();
  try {
    for (const [viewport, hash] of [[{ width: 800, height: 600 }, '#bin=0'], [{ width: 1600, height: 1000 }, '#bin=0'],
      [{ width: 800, height: 600 }, '#bin=0&ortho=256,256'], [{ width: 1600, height: 1000 }, '#bin=0&ortho=256,256']]) {
      await withPage(shared.browser, demoFile('overlays', ['--width', '512', '--height', '512', '--frames-t', '2', '--planes-z', '2']),
        `/res/index.html${hash}`, async ({ page }) => {
          await waitForView(page);
          if (hash.includes('ortho')) await page.waitForFunction(() => document.body.dataset.orthoState === 'ready');
          await page.waitForSelector('#measure-tools:not([hidden])');
          const box = await page.locator('#viewer').boundingBox();
          // The read-out shows under the pointer, with every channel and the layer.
          await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
          await page.waitForSelector('#cursor-readout:not([hidden])');
          const boxes = await page.evaluate(() => ['#measure-tools', '#cursor-readout', '#scalebar', '.overview', '#busy', '#object-legend', '#ortho-xz', '#ortho-yz']
            .flatMap((sel) => [...document.querySelectorAll(sel)].filter((e) => e.offsetParent !== null && !e.hidden)
              .map((e) => { const r = e.getBoundingClientRect(); return { sel, x0: r.left, y0: r.top, x1: r.right, y1: r.bottom }; })));
          assert.ok(boxes.length >= 3, JSON.stringify(boxes));
          for (let i = 0; i < boxes.length; i += 1) {
            for (let j = i + 1; j < boxes.length; j += 1) {
              const a = boxes[i], b = boxes[j];
              const overlap = a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
              assert.ok(!overlap, `${viewport.width} x ${viewport.height} ${hash}: ${a.sel} covers ${b.sel} (${JSON.stringify([a, b])})`);
            }
          }
        }, { viewport });
    }
  } finally {
    await shared.close();
  }
});
