// The objects of a binary layer in the page: the table shows the route's numbers, a row click
// centres the view on its object and the tiles outline it, a click on an object selects its row,
// colour by and filter reach the tiles and the address (and come back from it), and the CSV
// export carries the file, frame and layer with the route's rows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { demoFile, waitForView } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const cells = () => demoFile('objects', ['--width', '1024', '--height', '768', '--frames-t', '2', '--planes-z', '1', '--seed', '4']);

async function openObjects(page) {
  await waitForView(page);
  await page.waitForFunction(() => !document.getElementById('objects-details').hidden);
  if (!(await page.locator('#objects-details').evaluate((d) => d.open))) await page.locator('#objects-details > summary').click();
  await page.waitForFunction(() => document.getElementById('objects-dock').dataset.state === 'ready');
}

const hashParams = (page) => page.evaluate(() => Object.fromEntries(new URLSearchParams(location.hash.slice(1))));
const binstyleOf = (q) => (q.binstyle ? JSON.parse(Buffer.from(q.binstyle, 'base64').toString('utf8')) : null);

test('the table shows the route\'s objects; a row click centres and outlines its object', async () => {
  await withPage(shared.browser, cells(), '/res/index.html#t=1', async ({ page, log, base }) => {
    await openObjects(page);
    const table = await apiJson(base, 'object_table', { seqindex: 1, binlayer: 0 });
    assert.ok(table.count > 10);
    assert.match(await page.locator('.obj-count').textContent(), new RegExp(`^${table.count} objects`));
    // The first rows in id order, with the route's values.
    const rows = await page.locator('#objects-dock .tabulator-row').evaluateAll((trs) =>
      trs.slice(0, 3).map((tr) => [...tr.querySelectorAll('.tabulator-cell')].map((c) => c.textContent)));
    const headers = (await page.locator('#objects-dock .tabulator-col-title').allTextContents()).map((h) => h.trim());
    const col = (title) => headers.indexOf(title);
    for (let i = 0; i < 3; i += 1) {
      assert.equal(rows[i][col('Id')], String(table.columns.id[i]));
      assert.equal(Number(rows[i][col('Area (µm²)')]), Number(table.columns.area_um2[i].toPrecision(6)));
      assert.equal(Number(rows[i][col('Mean DAPI')]), Number(table.columns.mean[0][i].toPrecision(6)));
    }

    // A click on the third row selects it and moves the view's centre to its centroid.
    log.tileRequests.length = 0;
    await page.locator('#objects-dock .tabulator-row').nth(2).click();
    const id = table.columns.id[2];
    await page.waitForFunction((want) => {
      const p = new URLSearchParams(location.hash.slice(1));
      return Math.abs(Number(p.get('x')) - want.x) < 1 && Math.abs(Number(p.get('y')) - want.y) < 1;
    }, { x: table.columns.centroid_x[2], y: table.columns.centroid_y[2] });
    await waitForView(page);
    assert.equal(await page.locator('#objects-dock .tabulator-row.obj-selected').count(), 1);
    assert.match(await page.locator('.obj-count').textContent(), /1 selected/);
    const styled = log.tileRequests.map(binstyleOf).filter(Boolean);
    assert.ok(styled.some((s) => s[0].selected?.includes(id)), 'tiles outline the selected object');
    assert.ok(log.tileRequests.every((q) => q.selbinlayers === '1'), 'the layer is shown');
    assertQuiet(log);
  });
});

test('a click on an object in the image selects its row; Shift adds to the selection', async () => {
  await withPage(shared.browser, cells(), '/res/index.html#zoom=2&x=512&y=384', async ({ page, log, base }) => {
    await openObjects(page);
    const table = await apiJson(base, 'object_table', { seqindex: 0, binlayer: 0 });
    // An object away from the image's edges, centred through its row; then the selection cleared.
    const c = table.columns;
    const row = c.id.findIndex((_, i) => c.centroid_x[i] > 300 && c.centroid_x[i] < 724 && c.centroid_y[i] > 250 && c.centroid_y[i] < 518);
    assert.ok(row >= 0);
    await page.locator('#objects-dock .tabulator-row').nth(row).click();
    await page.waitForFunction((want) => {
      const p = new URLSearchParams(location.hash.slice(1));
      return Math.abs(Number(p.get('x')) - want.x) < 0.5 && Math.abs(Number(p.get('y')) - want.y) < 0.5;
    }, { x: c.centroid_x[row], y: c.centroid_y[row] });
    await waitForView(page);
    await page.locator('button', { hasText: 'Clear selection' }).click();
    assert.equal(await page.locator('#objects-dock .tabulator-row.obj-selected').count(), 0);
    const box = await page.locator('#viewer').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => document.querySelectorAll('#objects-dock .tabulator-row.obj-selected').length === 1);
    const selectedId = await page.locator('#objects-dock .tabulator-row.obj-selected .tabulator-cell').first().textContent();
    assert.equal(selectedId, String(c.id[row]));
    // The read-out names the object under the cursor with its area (on a file without Z planes).
    await page.mouse.move(box.x + box.width / 2 + 1, box.y + box.height / 2, { steps: 3 });
    await page.waitForFunction((id) => document.getElementById('cursor-readout').textContent.includes(`object ${id} ·`), c.id[row]);
    // Shift-click on another object in view adds it to the selection.
    const other = c.id.findIndex((_, i) => i !== row && Math.abs(c.centroid_x[i] - c.centroid_x[row]) < 180
      && Math.abs(c.centroid_y[i] - c.centroid_y[row]) < 90 && c.pixels[i] > 200);
    assert.ok(other >= 0);
    const at = await page.evaluate(({ x, y }) => {
      const v = document.querySelector('#viewer').getBoundingClientRect();
      const h = new URLSearchParams(location.hash.slice(1));
      const zoom = Number(h.get('zoom'));
      return { sx: v.left + v.width / 2 + (x - Number(h.get('x'))) * zoom, sy: v.top + v.height / 2 + (y - Number(h.get('y'))) * zoom };
    }, { x: c.centroid_x[other], y: c.centroid_y[other] });
    const truth = await apiJson(base, 'pixel_values', { seqindex: 0, x: Math.floor(c.centroid_x[other]), y: Math.floor(c.centroid_y[other]) });
    await page.keyboard.down('Shift');
    await page.mouse.click(at.sx, at.sy);
    await page.keyboard.up('Shift');
    const want = truth.binaries[0] === c.id[other] ? 2 : 1;
    await page.waitForFunction((n) => document.querySelector('.obj-count').textContent.endsWith(`${n} selected`), want);
    assertQuiet(log);
  });
});

test('colour by and filter reach the tiles and the address, come back from it and stay as the frame changes', async () => {
  await withPage(shared.browser, cells(), '/res/index.html', async ({ page, log, base }) => {
    await openObjects(page);
    const table = await apiJson(base, 'object_table', { seqindex: 0, binlayer: 0 });
    await page.locator('[aria-label="Colour objects by"]').selectOption('mean_1');
    await page.waitForFunction(() => location.hash.includes('objcolor=mean_1:viridis:'));
    const lo = Math.min(...table.columns.mean[1]);
    const hi = Math.max(...table.columns.mean[1]);
    const p = await hashParams(page);
    assert.equal(p.objcolor, `mean_1:viridis:${lo}:${hi}`);
    await page.waitForFunction(() => !document.getElementById('object-legend').hidden);
    assert.equal(await page.locator('#object-legend').getAttribute('data-column'), 'mean_1');

    // A filter on the area: only the objects inside it stay in the table.
    await page.locator('button', { hasText: 'Add filter' }).click();
    await page.locator('[aria-label="Filter 1 column"]').selectOption('pixels');
    const sorted = [...table.columns.pixels].sort((a, b) => a - b);
    const min = sorted[Math.floor(sorted.length / 2)];
    await page.locator('[aria-label="Filter 1 from"]').fill(String(min));
    await page.locator('[aria-label="Filter 1 from"]').dispatchEvent('change');
    const inside = table.columns.pixels.filter((v) => v >= min).length;
    await page.waitForFunction((n) => document.querySelector('.obj-count').textContent.includes(`(${n} shown)`), inside);
    await page.waitForFunction(() => location.hash.includes('objfilter=pixels:'));
    await waitForView(page);
    const last = binstyleOf(log.tileRequests.at(-1));
    assert.deepEqual(last[0].colorby, { column: 'mean_1', colormap: 'viridis', min: lo, max: hi });
    assert.deepEqual(last[0].filter, [{ column: 'pixels', min, max: sorted.at(-1) }]);

    // The address alone brings both back.
    const address = await page.evaluate(() => location.href);
    await page.goto(address);
    await openObjects(page);
    await page.waitForFunction((n) => document.querySelector('.obj-count').textContent.includes(`(${n} shown)`), inside);
    assert.equal(await page.locator('[aria-label="Colour objects by"]').inputValue(), 'mean_1');
    assert.equal(await page.locator('#objects-dock .tabulator-row').count() <= inside, true);

    // The next time point: the table follows the frame, colour and filter stay.
    const next = await apiJson(base, 'object_table', { seqindex: 1, binlayer: 0 });
    const insideNext = next.columns.pixels.filter((v) => v >= min).length;
    await page.locator('#viewer').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press(']');
    await page.waitForFunction(() => location.hash.includes('t=1'));
    await page.waitForFunction((n) => document.querySelector('.obj-count').textContent.startsWith(`${n.count} objects (${n.inside} shown)`),
      { count: next.count, inside: insideNext });
    const p2 = await hashParams(page);
    assert.ok(p2.objcolor.startsWith('mean_1:viridis:') && p2.objfilter.startsWith('pixels:'), JSON.stringify(p2));
    assertQuiet(log);
  });
});

test('the CSV carries the file, frame and layer, and the selected rows only when asked', async () => {
  await withPage(shared.browser, cells(), '/res/index.html#t=1', async ({ page, log, base }) => {
    await openObjects(page);
    const table = await apiJson(base, 'object_table', { seqindex: 1, binlayer: 0 });
    const save = async (label) => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('button', { hasText: label }).click()]);
      return { name: download.suggestedFilename(), text: await readFile(await download.path(), 'utf8') };
    };
    const all = await save('CSV (all)');
    assert.equal(all.name, 'objects-objects-1.csv');
    const lines = all.text.trimEnd().split('\r\n');
    assert.equal(lines.length, 1 + table.count);
    assert.ok(lines[0].startsWith('file,seqindex,t,layer,id,pixels,area_um2,'), lines[0]);
    assert.ok(lines[0].includes(',mean_DAPI,'));
    const first = lines[1].split(',');
    assert.deepEqual(first.slice(0, 5), ['objects.tqv', '1', '1', 'Nuclei', String(table.columns.id[0])]);
    assert.equal(Number(first[6]), table.columns.area_um2[0]);

    await page.locator('#objects-dock .tabulator-row').nth(1).click();
    await page.locator('#objects-dock .tabulator-row').nth(3).click({ modifiers: ['Control'] });
    const picked = await save('CSV (selected)');
    const ids = picked.text.trimEnd().split('\r\n').slice(1).map((l) => Number(l.split(',')[4]));
    assert.deepEqual(ids, [table.columns.id[1], table.columns.id[3]]);
    assertQuiet(log);
  });
});

test('the page and the toolbar name the open file', async () => {
  await withPage(shared.browser, cells(), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    await page.waitForFunction(() => document.title === 'objects.tqv – TQV Viewer');
    assert.equal(await page.locator('#doc-title').textContent(), 'objects.tqv');
    assertQuiet(log);
  });
});
