// The help page lists exactly the viewer's key table, and says where the settings live.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, fixtureFile, waitForView } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet } from './harness_page.mjs';
import { SHORTCUTS } from '../../res/js/shortcuts.js';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

test('the help page lists every shortcut of the viewer\'s key table, in its order, with its keys', async () => {
  await withPage(shared.browser, fixtureFile('rgb'), '/res/help.html', async ({ page, log }) => {
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    const rows = await page.locator('#shortcut-table tbody tr').evaluateAll((trs) => trs.map((tr) => ({
      action: tr.dataset.action,
      keys: [...tr.querySelectorAll('kbd')].map((k) => k.textContent),
      text: tr.cells[1].textContent,
    })));
    assert.deepEqual(rows, SHORTCUTS.map((s) => ({ action: s.action, keys: s.keys.filter((k) => k !== '…'), text: s.text })));
    const body = await page.locator('body').textContent();
    assert.ok(body.includes('$HOME/.config/Tessivane/TQV Viewer/settings.ini'));
    assert.ok(body.includes('%APPDATA%\\Tessivane\\TQV Viewer\\settings.ini'));
    assert.ok(body.includes('.tqv'));
    // Each view and tool of the page has its entry among the controls.
    const topics = await page.locator('#controls dt').allTextContents();
    for (const t of ['Z projection', 'Side views (Ortho)', 'Split channels', 'Colours and colour maps', 'Layer styles',
      'The plate view', 'The display is kept', 'Objects', 'Annotations']) assert.ok(topics.includes(t), `${t} in ${topics}`);
    assertQuiet(log);
  });
});

test('keys the help page lists act in the viewer', { skip: !existsSync(join(ROOT, 'res', 'js', 'app.js')) && 'viewer page not present' }, async () => {
  // Two listed keys with an effect the hash shows: "]" is a time step, Ctrl+Y switches to 3D.
  await withPage(shared.browser, fixtureFile('zstack'), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    const help = SHORTCUTS.find((s) => s.action === 'nextT');
    assert.deepEqual(help.keys, [']']);
    await page.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
    await page.keyboard.press(']');
    await page.waitForFunction(() => /(^|[#&])t=1(&|$)/.test(location.hash));
    await page.keyboard.press('Control+y');
    await page.waitForFunction(() => location.hash.includes('view=3d'));
    assertQuiet(log, { allowConsole: [/WebGL|GPU|swiftshader/i] });
  });
});
