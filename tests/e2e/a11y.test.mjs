// The accessibility engine (axe-core, from the lockfile) run inside each page: the viewer with a
// document and without one, with the command palette open, the information page with and
// without a document, and the help page. No rule may be broken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { demoFile, waitForView } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, waitForBodyState } from './harness_page.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const file = () => demoFile('a11y-demo', ['--width', '512', '--height', '512', '--frames-t', '2', '--planes-z', '3']);

/** The violations axe finds in the page as it stands: rule id, and the nodes' selectors. */
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return found;
}

const cases = [
  { name: 'viewer with a document', file, path: '/res/index.html', ready: async (page) => {
    await waitForView(page);
    // The side panels filled, the recorded-data panel included.
    await page.waitForFunction(() => document.querySelector('#channels-panel')?.children.length > 0);
  } },
  { name: 'viewer with the command palette open', file, path: '/res/index.html', ready: async (page) => {
    await waitForView(page);
    await page.keyboard.press('Control+k');
    await page.keyboard.type('ch');
    await page.waitForSelector('#palette-list [role=option]');
  } },
  { name: 'viewer without a document', file: () => null, path: '/res/index.html',
    ready: (page) => waitForBodyState(page, 'viewState', ['empty']) },
  { name: 'information page with a document', file, path: '/res/kel_express/OrvImageInfoView.html', ready: async (page) => {
    await waitForBodyState(page, 'infoState', ['ready']);
  } },
  { name: 'information page searching, per-frame view', file, path: '/res/kel_express/OrvImageInfoView.html', ready: async (page) => {
    await waitForBodyState(page, 'infoState', ['ready']);
    await page.click('#per-frame-toggle');
    await page.waitForSelector('#per-frame');
    await page.fill('#info-search', '1');
    await page.waitForFunction(() => document.body.dataset.searchRows);
  } },
  { name: 'information page without a document', file: () => null, path: '/res/kel_express/OrvImageInfoView.html',
    ready: (page) => waitForBodyState(page, 'infoState', ['empty']) },
  { name: 'help page', file: () => null, path: '/res/help.html',
    ready: (page) => page.waitForFunction(() => document.body.dataset.ready === '1') },
];

for (const c of cases) {
  test(`no accessibility rule is broken: ${c.name}`, async () => {
    await withPage(shared.browser, c.file(), c.path, async ({ page, log }) => {
      await c.ready(page);
      assert.deepEqual(await violations(page), []);
      // Without a document the server answers the page's questions with 500, as it should.
      assertQuiet(log, { allowConsole: [/WebGL|GPU|swiftshader/i, ...(c.file() ? [] : [/status of 500/])] });
    });
  });
}

test('the check reports what it should: an unnamed button and an image without text', async () => {
  await withPage(shared.browser, null, '/res/help.html', async ({ page }) => {
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    await page.evaluate(() => {
      const main = document.querySelector('main');
      main.append(document.createElement('button'), Object.assign(document.createElement('img'), { src: 'data:,' }));
    });
    const ids = (await violations(page)).map((v) => v.id).sort();
    assert.deepEqual(ids, ['button-name', 'image-alt']);
  });
});
