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
];

for (const c of cases) {
  test(`no layout shift while the viewer page loads: ${c.name}`, async () => {
    await withPage(shared.browser, c.file(), null, async ({ page, log, base }) => {
      await page.addInitScript(record);
      await page.goto(keyedAddress(base, '/res/index.html'));
      await c.ready(page);
      await page.waitForTimeout(1500);  // late panels and histograms
      assert.deepEqual(await shifts(page), []);
      assertQuiet(log, { allowConsole: c.file() ? [] : [/status of 500/] });
    });
  });
}
