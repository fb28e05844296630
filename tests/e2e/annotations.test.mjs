// Annotations in the page: every kind drawn, renamed and classed comes back after a reload (kept
// on the server); Ctrl+Z undoes; "Measure all" fills the results with the annotations' names,
// positions and geometry; GeoJSON is imported through the button and exported again; the
// selected annotation is in the address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { demoFile, pixelsOf, scratchPath, waitForView } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const file = () => demoFile('annotations', ['--width', '512', '--height', '384', '--frames-t', '3', '--planes-z', '2', '--seed', '7']);
const START = '/res/index.html#t=1&z=0&x=256&y=192&zoom=1';

async function ready(page) {
  await waitForView(page);
  await page.waitForSelector('#measure-tools:not([hidden])');
  await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list')?.dataset.count !== undefined);
  if (!(await page.locator('#annotations-details').evaluate((d) => d.open))) await page.locator('#annotations-details > summary').click();
  const c = await page.evaluate(() => {
    const r = document.querySelector('#viewer').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  return (x, y) => [c.x + (x - 256), c.y + (y - 192)];
}

async function drag(page, at, from, to) {
  await page.mouse.move(...at(...from));
  await page.mouse.down();
  await page.mouse.move(...at(...to), { steps: 6 });
  await page.mouse.up();
}

const names = (page) => page.locator('#annotations-panel .ann-item .ann-name').evaluateAll((els) => els.map((e) => e.value));
/** The stored annotations once the server holds n of them. */
async function storedOnce(base, n) {
  for (let i = 0; i < 100; i += 1) {
    const s = await apiJson(base, 'annotations');
    if (s.annotations.length === n) return s;
    await new Promise((r) => { setTimeout(r, 50); });
  }
  throw new Error(`the server never held ${n} annotations`);
}

test('every kind drawn, renamed and classed is kept with the file; Ctrl+Z undoes', async () => {
  await withPage(shared.browser, file(), START, async ({ page, log, base }) => {
    const at = await ready(page);
    page.on('dialog', (d) => d.accept('Mitosis here'));
    await page.keyboard.press('r');
    await drag(page, at, [40, 40], [120, 100]);
    await page.keyboard.press('e');
    await drag(page, at, [150, 40], [230, 110]);
    await page.keyboard.press('l');
    await drag(page, at, [20, 300], [200, 340]);
    await page.keyboard.press('a');
    await drag(page, at, [300, 300], [360, 250]);
    await page.keyboard.press('g');
    for (const p of [[300, 40], [380, 60], [350, 140]]) await page.mouse.click(...at(...p));
    await page.mouse.dblclick(...at(320, 120));
    await page.keyboard.press('p');
    await page.mouse.click(...at(100, 200));
    await page.mouse.click(...at(110, 210));
    await page.keyboard.press('t');
    await page.mouse.click(...at(400, 200));
    await page.keyboard.press('v');
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list').dataset.count === '8');
    assert.deepEqual(await names(page), ['Rectangle 1', 'Ellipse 1', 'Line 1', 'Arrow 1', 'Polygon 1', 'Point 1', 'Point 2', 'Text 1']);
    // Rename the ellipse and give it a class.
    const ellipseName = page.locator('#annotations-panel .ann-item').nth(1).locator('.ann-name');
    await ellipseName.fill('Nucleus 4');
    await ellipseName.press('Enter');
    const cls = page.locator('#annotations-panel .ann-item').nth(1).locator('.ann-cls');
    await cls.fill('Nucleus');
    await cls.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('#annotations-panel .ann-count')].some((e) => e.textContent === 'Nucleus: 1'));
    // Stored on the server a moment later.
    await page.waitForTimeout(600);
    const stored = await storedOnce(base, 8);
    const byName = Object.fromEntries(stored.annotations.map((a) => [a.name, a]));
    assert.equal(byName['Nucleus 4'].kind, 'ellipse');
    assert.equal(byName['Nucleus 4'].class, 'Nucleus');
    assert.equal(byName['Text 1'].text, 'Mitosis here');
    assert.deepEqual(byName['Point 1'].plane, { t: 1, z: 0 }, 'a point belongs to its frame');
    assert.deepEqual(byName['Rectangle 1'].plane, {});
    assert.equal(byName['Polygon 1'].kind, 'polygon');
    assert.equal(byName['Arrow 1'].kind, 'arrow');
    assert.ok(Math.abs(byName['Rectangle 1'].points[0][0] - 40) < 1.5 && Math.abs(byName['Rectangle 1'].points[1][1] - 100) < 1.5);

    // After a reload, all back; the points only on their own frame.
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list').dataset.count === '8');
    assert.ok((await names(page)).includes('Nucleus 4'));
    assert.equal(await page.locator('.measure-layer circle:not(.measure-marker)').count(), 2);
    await page.keyboard.press(']');
    await page.waitForFunction(() => location.hash.includes('t=2'));
    await page.waitForFunction(() => document.querySelectorAll('.measure-layer circle:not(.measure-marker)').length === 0);
    assert.equal(await page.locator('.measure-layer text').count(), 0);
    assert.equal(await page.locator('.measure-layer ellipse').count(), 1);

    // Ctrl+Z takes the last change of this session back: a deletion.
    await page.locator('#annotations-panel .ann-item').first().locator('.ann-del').click();
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list').dataset.count === '7');
    await page.locator('#viewer').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list').dataset.count === '8');
    await storedOnce(base, 8);
    assertQuiet(log);
  });
});

test('measure all fills the results with names, positions and geometry; the address names the selection', async () => {
  await withPage(shared.browser, file(), START, async ({ page, log, base }) => {
    const at = await ready(page);
    await page.keyboard.press('r');
    await drag(page, at, [40, 40], [120, 100]);
    await page.keyboard.press('e');
    await drag(page, at, [150, 40], [230, 110]);
    await page.keyboard.press('v');
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list').dataset.count === '2');
    await page.locator('[aria-label="Measure all along"]').selectOption('t');
    await page.locator('#annotations-panel button', { hasText: 'Measure all' }).click();
    await page.waitForFunction(() => document.getElementById('annotations-panel').dataset.measured === '6');
    await page.waitForFunction(() => document.querySelector('.measure-results')?.dataset.rows === '6');
    // The CSV: file, annotation, class, positions, time, geometry; at most 10 significant digits.
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.measure-csv').click()]);
    const csv = await readFile(await download.path(), 'utf8');
    const lines = csv.trimEnd().split('\r\n');
    assert.equal(lines.length, 7);
    assert.ok(lines[0].startsWith('#,File,Annotation,Class,Time,Z,Time (s),Z (µm),Shape,'), lines[0]);
    assert.ok(lines[0].endsWith(',Geometry (WKT)'));
    assert.match(lines[1], /^1,annotations\.tqv,Rectangle 1,,1,1,[0-9.]+,0,Rectangle,/);
    assert.ok(lines[1].includes('"POLYGON (('), lines[1]);
    for (const l of lines.slice(1)) for (const n of l.match(/\d+\.\d+/g) ?? []) assert.ok(n.replace('.', '').replace(/^0+/, '').length <= 10, n);
    // A measured region's statistics are the route's.
    const stats = await apiJson(base, 'region_stats', { seqindexes: '0,2,4', shape: 'ellipse',
      points: (await storedOnce(base, 2)).annotations[1].points.flat().join(',') });
    assert.ok(lines[4].includes(`,${Number(stats.frames[0].channels[0].mean.toPrecision(10))},`), lines[4]);

    // Selecting in the list writes its name into the address; the address selects it back.
    await page.locator('#annotations-panel .ann-item').nth(1).locator('.ann-kind').click();
    await page.waitForFunction(() => location.hash.includes('ann=Ellipse%201'));
    await page.goto(page.url().replace(/ann=[^&]*/, 'ann=Rectangle%201'));
    await ready(page);
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-item.selected')?.dataset.name === 'Rectangle 1');
    assertQuiet(log);
  });
});

test('GeoJSON imported through the button is added; the export gives it back', async () => {
  await withPage(shared.browser, file(), START, async ({ page, log, base }) => {
    await ready(page);
    const geo = { type: 'FeatureCollection', features: [
      { type: 'Feature', geometry: { type: 'Polygon', coordinates: [[[10, 10], [60, 10], [60, 50], [10, 10]]] },
        properties: { objectType: 'annotation', name: 'Tumour', classification: { name: 'Tumor', color: [200, 0, 0] } } },
      { type: 'Feature', geometry: { type: 'Point', coordinates: [30, 30] }, properties: { name: 'Seed' } },
    ] };
    const path = scratchPath('import.geojson');
    await writeFile(path, JSON.stringify(geo));
    await page.locator('#annotations-panel input[type="file"]').setInputFiles(path);
    await page.waitForFunction(() => document.querySelector('#annotations-panel .ann-list').dataset.count === '2');
    assert.deepEqual(await names(page), ['Tumour', 'Seed']);
    // A hostile file is refused with its reason and changes nothing.
    const bad = scratchPath('bad.geojson');
    await writeFile(bad, '{"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [1e300, 0]}}]}');
    await page.locator('#annotations-panel input[type="file"]').setInputFiles(bad);
    await page.waitForFunction(() => /refused: .*beyond 2\^31/.test(document.querySelector('#annotations-panel .ann-status').textContent));
    assert.equal((await apiJson(base, 'annotations')).annotations.length, 2);
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#annotations-panel button', { hasText: 'GeoJSON' }).click()]);
    const out = JSON.parse(await readFile(await download.path(), 'utf8'));
    assert.equal(download.suggestedFilename(), 'annotations-annotations.geojson');
    assert.deepEqual(out.features.map((f) => f.properties.name), ['Tumour', 'Seed']);
    assert.deepEqual(out.features[0].properties.classification, { name: 'Tumor', color: [200, 0, 0] });
    assert.deepEqual(out.features[0].geometry.coordinates[0], [[10, 10], [60, 10], [60, 50], [10, 10]]);
    assertQuiet(log, { allowConsole: [/status of 400/] });
  });
});

test('Save PNG draws the texts and arrows, scaled with the output, and carries the pixel size', async () => {
  await withPage(shared.browser, file(), START, async ({ page, log, base }) => {
    const at = await ready(page);
    await page.keyboard.press('a');
    await drag(page, at, [300, 300], [360, 250]);
    await page.keyboard.press('r');
    await drag(page, at, [40, 40], [120, 100]);
    await page.keyboard.press('v');
    await storedOnce(base, 2);
    await page.locator('#btn-export-open').click();
    await page.locator('#export-res').selectOption('full');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-export').click()]);
    await page.keyboard.press('Escape');
    const png = await readFile(await download.path());
    // pHYs: pixels per metre of the image's calibration, after the header.
    assert.equal(png.subarray(37, 41).toString('latin1'), 'pHYs');
    const meta = await apiJson(base, 'image_metadata');
    assert.equal(png.readUInt32BE(41), Math.round(1e6 / meta.calibration));
    assert.equal(png[49], 1);
    // The arrow's middle is drawn in the annotation colour; the rectangle's edge is not (only
    // texts and arrows unless every annotation is asked for).
    const [mid, edge] = await pixelsOf(page, png, [[330, 275], [80, 40]]);
    const yellowish = (p) => p[0] > 150 && p[1] > 110 && p[2] < 100;
    assert.ok(yellowish(mid), `arrow pixel ${mid}`);
    assert.ok(!yellowish(edge), `rectangle pixel ${edge}`);
    assertQuiet(log);
  });
});

test('keys: + and - zoom, the arrows pan, Enter closes a polygon', async () => {
  await withPage(shared.browser, file(), START, async ({ page, log, base }) => {
    const at = await ready(page);
    const hash = () => page.evaluate(() => Object.fromEntries(new URLSearchParams(location.hash.slice(1))));
    await page.locator('#viewer').click({ position: { x: 5, y: 5 } });
    const z0 = Number((await hash()).zoom);
    await page.keyboard.press('+');
    await page.waitForFunction((z) => Number(new URLSearchParams(location.hash.slice(1)).get('zoom')) > z * 1.2, z0);
    await page.keyboard.press('-');
    await page.waitForFunction((z) => Math.abs(Number(new URLSearchParams(location.hash.slice(1)).get('zoom')) - z) < z * 0.02, z0);
    const x0 = Number((await hash()).x);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((x) => Number(new URLSearchParams(location.hash.slice(1)).get('x')) > x + 10, x0);
    await page.keyboard.press('g');
    for (const p of [[300, 40], [380, 60], [350, 140]]) await page.mouse.click(...at(...p));
    await page.keyboard.press('Enter');
    await storedOnce(base, 1);
    assert.equal((await apiJson(base, 'annotations')).annotations[0].points.length, 3);
    assertQuiet(log);
  });
});
