// The command palette: opened by its keys, built from the viewer's action and key table, finds
// actions by typing and runs the chosen one with Enter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demoFile, tileLuts, waitForView } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';
import { SHORTCUTS } from '../../res/js/shortcuts.js';
import { filterCommands, keyText, paletteCommands } from '../../res/js/palette.js';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const file = () => demoFile('palette-demo', ['--width', '512', '--height', '512', '--frames-t', '2', '--planes-z', '4']);

async function waitUntil(fn, message, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out: ${message}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const listed = (page) => page.locator('#palette-list [role=option]').evaluateAll((lis) => lis.map((li) => ({
  id: li.dataset.command, text: li.querySelector('.palette-text')?.textContent ?? li.textContent,
  keys: li.querySelector('kbd')?.textContent ?? '', selected: li.getAttribute('aria-selected') === 'true',
  marks: [...li.querySelectorAll('mark')].map((m) => m.textContent),
})));

test('the palette lists every action of the key table with its key, channels by name', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    for (const keys of ['Control+Shift+P', 'Control+k']) {
      await page.keyboard.press(keys);
      await page.waitForFunction(() => document.querySelector('#palette')?.open);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'palette-input', `${keys} focuses the field`);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('#palette').open);
    }
    await page.keyboard.press('Control+k');
    const rows = await listed(page);
    // In a browser: every table entry but the palette itself and the desktop-only ones, the
    // per-channel entry once per channel of the file.
    const names = await page.evaluate(async () => (await (await fetch('/api/v1/image_metadata?doc_id=x')).json()).channelNames
      ?? null);
    const expected = [];
    for (const s of SHORTCUTS) {
      if (s.action === 'palette' || s.desktop) continue;
      if (s.perChannel) names.forEach((n, c) => expected.push({ id: `${s.action}:${c}`, keys: String(c + 1) }));
      else expected.push({ id: s.action, keys: keyText(s.keys) });
    }
    assert.deepEqual(rows.slice(0, expected.length).map(({ id, keys }) => ({ id, keys })), expected);
    // Then what the page offers besides: the looks' choices and the page's own controls.
    assert.ok(rows.slice(expected.length).every((r) => /^(color|page):/.test(r.id)), JSON.stringify(rows.slice(expected.length, expected.length + 5)));
    assert.ok(rows.some((r) => r.text === `Show / hide channel 2 (${names[1]})`), 'channels by number and name');
    assert.equal(rows.find((r) => r.id === 'actualSize').keys, 'Ctrl+1');
    assert.equal(rows.find((r) => r.id === 'nextZ').keys, '. or PageDown');
    await page.keyboard.press('Escape');
    assertQuiet(log);
  });
});

test('typing narrows the list with matches marked; Enter and a click run the chosen action', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    // "channel 2" hides the second channel: the address says which channels are shown.
    await page.keyboard.press('Control+Shift+P');
    await page.keyboard.type('channel 2');
    let rows = await listed(page);
    assert.equal(rows[0].id, 'toggleChannel:1');
    assert.ok(rows[0].selected);
    assert.deepEqual(rows[0].marks, ['channel', '2']);
    assert.ok(rows.every((r) => /channel/i.test(r.text) && /2/.test(`${r.text} ${r.keys}`)), JSON.stringify(rows));
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#palette').open);
    await page.waitForFunction(() => /(^|[#&])ch=0,2(&|$)/.test(decodeURIComponent(location.hash)));

    // Arrow keys move the choice: "z plane" finds next and previous; the second one steps back.
    const zNow = () => page.evaluate(() => Number(/(?:^|[#&])z=(\d+)/.exec(location.hash)?.[1]));
    const z0 = await zNow();
    await page.keyboard.press('.');
    await page.waitForFunction((z) => new RegExp(`(^|[#&])z=${z}(&|$)`).test(location.hash), z0 + 1);
    await page.keyboard.press('Control+k');
    await page.keyboard.type('z plane');
    rows = await listed(page);
    assert.deepEqual(rows.map((r) => r.id), ['nextZ', 'prevZ']);
    await page.keyboard.press('ArrowDown');
    rows = await listed(page);
    assert.ok(rows[1].selected && !rows[0].selected);
    const active = await page.evaluate(() => document.querySelector('#palette-input').getAttribute('aria-activedescendant'));
    assert.equal(active, await page.locator('#palette-list [role=option]').nth(1).getAttribute('id'));
    await page.keyboard.press('Enter');
    await page.waitForFunction((z) => new RegExp(`(^|[#&])z=${z}(&|$)`).test(location.hash), z0);

    // Nothing matches: nothing runs, and Escape gives the focus back.
    await page.keyboard.press('Control+k');
    await page.keyboard.type('no such action at all');
    rows = await listed(page);
    assert.deepEqual(rows.map((r) => r.text), ['No matching action']);
    const hash = await page.evaluate(() => location.hash);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.querySelector('#palette').open), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => location.hash), hash);

    // A click runs an entry too: "fit" after zooming to 100 %.
    await page.keyboard.press('Control+1');
    await page.waitForFunction(() => document.querySelector('#zoom-value').textContent === '100 %');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('fit');
    await page.locator('#palette-list [role=option][data-command=fit]').click();
    await page.waitForFunction(() => document.querySelector('#zoom-value').textContent !== '100 %');
    assertQuiet(log);
  });
});

test('the palette reaches the page\'s own controls: Auto, a colour map, Reset display, a folded choice', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log, base }) => {
    await waitForView(page);
    await page.waitForSelector('#projection-details');
    const runCommand = async (query, text) => {
      await page.keyboard.press('Control+k');
      await page.keyboard.type(query);
      const rows = await listed(page);
      const i = rows.findIndex((r) => r.text === text);
      assert.ok(i >= 0, `${query}: '${text}' in ${JSON.stringify(rows.map((r) => r.text))}`);
      await page.locator('#palette-list [role=option]').nth(i).click();
      await page.waitForFunction(() => !document.querySelector('#palette').open);
    };
    const autoAsked = () => log.requests.filter((u) => u.includes('/api/v1/image_auto_luts')).length;
    const before = autoAsked();
    await runCommand('auto', 'Channels: Auto');
    await waitUntil(() => autoAsked() > before, 'Auto asks for the automatic windows');

    // A colour map from the looks, for the channel shown alone.
    const names = await page.evaluate(async () => (await (await fetch('/api/v1/image_metadata?doc_id=x')).json()).channelNames);
    await runCommand(`map ${names[0]} fire`, `Colour map of ${names[0]}: Fire`);
    await waitUntil(() => tileLuts(log.tileRequests.at(-1) ?? {})?.[0]?.colormap === 'fire', 'a tile with the map');

    // Reset display, from the palette: the file's record says "defaults" again.
    const stored = () => apiJson(base, 'display_settings', { scope: 'file', missing: 'null' });
    await waitUntil(async () => (await stored())?.looks?.channels?.[0]?.colormap === 'fire', 'the map stored');
    await runCommand('reset display', 'Reset display');
    await waitUntil(async () => (await stored())?.defaults === true, 'the defaults stored');

    // A choice of a folded section: the section opens and the choice is made.
    await page.locator('#projection-details > summary').click();
    assert.equal(await page.locator('#projection-details').evaluate((d) => d.open), false);
    await runCommand('projection max', 'Z projection: maximum');
    await page.waitForFunction(() => /(^|[#&])proj=max(&|$)/.test(location.hash));
    assert.equal(await page.locator('#projection-details').evaluate((d) => d.open), true);
    assertQuiet(log);
  });
});

test('the palette\'s search ranks word starts first and needs every word', () => {
  const commands = paletteCommands({ channelNames: ['DAPI', 'FITC'], actions: Object.fromEntries(SHORTCUTS.map((s) => [s.action, () => {}])) });
  assert.deepEqual(filterCommands(commands, 'fitc').map((c) => c.id), ['toggleChannel:1']);
  assert.deepEqual(filterCommands(commands, '  ').length, commands.length);
  assert.equal(filterCommands(commands, 'window fit')[0].id, 'fit');
  assert.deepEqual(filterCommands(commands, 'ctrl+y').map((c) => c.id), ['toggle3d']);
  assert.ok(!commands.some((c) => c.action === 'open'), 'desktop-only actions are left out in a browser');
  assert.ok(paletteCommands({ desktop: true, actions: { open: () => {} } }).some((c) => c.action === 'open'));
});
