// The plate view coloured by numbers: the wells take the route's values in the colour map's
// order, the choice is in the address, normalisation changes the numbers, marked controls give
// the Z′ of the formula on the route's values, and the CSV has every well.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { demoFile } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const plate = () => demoFile('plate-values', ['--plate', '96', '--fields', '2', '--width', '64', '--height', '48', '--seed', '5']);

async function colour(page, measure, channel, stat) {
  await page.locator('[aria-label="Colour wells by"]').selectOption(measure);
  await page.locator('[aria-label="Channel, layer or column"]').selectOption(String(channel));
  await page.locator('[aria-label="Statistic"]').selectOption(stat);
  await page.waitForFunction(() => document.body.dataset.plateValues === 'ready');
}

const wellValues = (page) => page.locator('.plate-well[data-value]').evaluateAll((cells) =>
  Object.fromEntries(cells.map((c) => [c.dataset.well, Number(c.dataset.value)])));

test('wells take the route\'s values, in the colour map\'s order, and the address keeps the choice', async () => {
  await withPage(shared.browser, plate(), '/res/index.html#view=plate', async ({ page, log, base }) => {
    await page.waitForFunction(() => document.body.dataset.plateState === 'ready');
    await colour(page, 'intensity', 1, 'mean');
    const route = await apiJson(base, 'plate_values', { seqindex: 0, measure: 'intensity', channel: 1, stat: 'mean' });
    const got = await wellValues(page);
    assert.equal(Object.keys(got).length, 96);
    for (const w of route.wells) assert.equal(got[w.name], w.value, w.name);
    // The lowest well has the map's first colour, the highest its last.
    const map = (await apiJson(base, 'colormap', { name: 'viridis' })).colors;
    const byValue = route.wells.slice().sort((a, b) => a.value - b.value);
    const bg = (name) => page.locator(`.plate-well[data-well="${name}"] .pv-heat`).evaluate((e) => getComputedStyle(e).backgroundColor);
    const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;
    assert.equal(await bg(byValue[0].name), rgb(map[0]));
    assert.equal(await bg(byValue.at(-1).name), rgb(map[255]));
    await page.waitForFunction(() => location.hash.includes('pv=intensity:1:mean:viridis'));
    // z-scores: mean 0 over the plate.
    await page.locator('[aria-label="Normalisation"]').selectOption('z');
    await page.waitForFunction(() => location.hash.includes('pvnorm=z'));
    const z = Object.values(await wellValues(page));
    assert.ok(Math.abs(z.reduce((a, b) => a + b, 0) / z.length) < 1e-9);
    // The values along the columns, a line per row; the heatmap as a picture; every field.
    await page.locator('[aria-label="Plot along the columns"]').selectOption('rows');
    await page.waitForFunction(() => document.querySelector('.pv-plot')?.dataset.series === '8');
    const [png] = await Promise.all([page.waitForEvent('download'), page.locator('.pv-bar button', { hasText: 'PNG' }).click()]);
    const pic = await readFile(await png.path());
    assert.equal(pic.readUInt32BE(16), 30 + 12 * 28 + 10);
    assert.equal(pic.readUInt32BE(20), 30 + 8 * 28 + 44);
    log.requests.length = 0;
    await page.locator('[aria-label="Every field of each well"]').check();
    await page.waitForFunction(() => document.body.dataset.plateState === 'ready');
    assert.ok(log.requests.some((u) => u.includes('/api/v1/plate_sheet') && u.includes('fields=all')));
    // The address alone brings the colouring back.
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.plateValues === 'ready');
    assert.equal(await page.locator('[aria-label="Colour wells by"]').inputValue(), 'intensity');
    assert.equal(await page.locator('[aria-label="Normalisation"]').inputValue(), 'z');
    assertQuiet(log);
  });
});

test('marked controls give the Z′ of the formula; the CSV has every well', async () => {
  await withPage(shared.browser, plate(), '/res/index.html#view=plate', async ({ page, log, base }) => {
    await page.waitForFunction(() => document.body.dataset.plateState === 'ready');
    await colour(page, 'intensity', 0, 'mean');
    // Column 1 negative (its header with the mode set), wells H11 and H12 positive.
    await page.locator('[aria-label="Mark controls"]').selectOption('neg');
    await page.locator('.plate-colname[data-column="0"]').click();
    await page.locator('[aria-label="Mark controls"]').selectOption('pos');
    await page.locator('.plate-well[data-well="H11"]').click();
    await page.locator('.plate-well[data-well="H12"]').click();
    await page.locator('.plate-well[data-well="G12"]').click();
    const route = await apiJson(base, 'plate_values', { seqindex: 0, measure: 'intensity', channel: 0, stat: 'mean' });
    const v = Object.fromEntries(route.wells.map((w) => [w.name, w.value]));
    const neg = ['A1', 'B1', 'C1', 'D1', 'E1', 'F1', 'G1', 'H1'].map((n) => v[n]);
    const pos = ['H11', 'H12', 'G12'].map((n) => v[n]);
    const stats = (a) => { const m = a.reduce((x, y) => x + y, 0) / a.length; return [m, Math.sqrt(a.reduce((x, y) => x + (y - m) ** 2, 0) / a.length)]; };
    const [mp, sp] = stats(pos);
    const [mn, sn] = stats(neg);
    const want = 1 - (3 * (sp + sn)) / Math.abs(mp - mn);
    await page.waitForFunction(() => document.querySelector('.pv-quality').dataset.z !== '');
    assert.ok(Math.abs(Number(await page.locator('.pv-quality').getAttribute('data-z')) - want) < 1e-9);
    assert.equal(await page.locator('.plate-well[data-control="neg"]').count(), 8);
    // A click with marking off opens the well again.
    await page.locator('[aria-label="Mark controls"]').selectOption('');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.pv-bar button', { hasText: 'CSV' }).click()]);
    const lines = (await readFile(await download.path(), 'utf8')).trimEnd().split('\r\n');
    assert.equal(lines.length, 97);
    assert.equal(lines[0], 'well,row,column,fields,value,normalised,control');
    assert.ok(lines.some((l) => l.startsWith('A1,A,1,') && l.endsWith(',negative')));
    // Kept with the file's display settings, a moment after the change.
    let stored = null;
    for (let i = 0; i < 60 && !stored?.plateControls; i += 1) {
      stored = await apiJson(base, 'display_settings', { scope: 'file', missing: 'null' });
      if (!stored?.plateControls) await new Promise((r) => { setTimeout(r, 100); });
    }
    assert.deepEqual(stored.plateControls.pos, ['G12', 'H11', 'H12']);
    assert.equal(stored.plateControls.neg.length, 8);
    assertQuiet(log);
  });
});

test('Shift and the arrows step through the wells in the 2D view', async () => {
  await withPage(shared.browser, plate(), '/res/index.html#w=3', async ({ page, log }) => {
    await page.waitForFunction(() => document.body.dataset.viewState === 'ready');
    await page.locator('#viewer').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Shift+ArrowRight');
    await page.waitForFunction(() => new URLSearchParams(location.hash.slice(1)).get('w') === '4');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.waitForFunction(() => new URLSearchParams(location.hash.slice(1)).get('w') === '2');
    assertQuiet(log);
  });
});
