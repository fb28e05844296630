// The plate view and the stage map against a real tqv-serve in Debian's Chromium: a 96-well demo
// plate (wells named, one sheet for all of them, a click or the keyboard shows a well) and a
// multipoint file without a plate (its positions on a map, a click shows one).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { demoFile, fixtureFile, launchBrowser, openPage, startServer, waitForView, apiFetch } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function getJson(base, route) {
  const res = await apiFetch(`${base}/api/v1/${route}?doc_id=x`);
  assert.equal(res.status, 200, `${route} answered ${res.status}`);
  return res.json();
}

function seqOf(meta, loop) {
  return meta.allLoopIndices.findIndex((li) => Object.entries(loop).every(([k, v]) => li[k] === v));
}

const hashOf = (page) => page.evaluate(() => Object.fromEntries(new URLSearchParams(location.hash.slice(1))));
const sheetRequests = (log) => log.requests.filter((u) => new URL(u).pathname === '/api/v1/plate_sheet');

async function waitForPlate(page) {
  await page.waitForFunction(() => document.body.dataset.plateState === 'ready', null, { timeout: 15000 });
}

describe('plate view of a 96-well demo plate', () => {
  let server;
  let meta;
  let layout;
  before(async () => {
    server = await startServer(demoFile('plate96', ['--plate', '96', '--fields', '2', '--width', '96', '--height', '64', '--seed', '3']));
    meta = await getJson(server.base, 'image_metadata');
    layout = await getJson(server.base, 'plate_layout');
  });
  after(async () => { await server?.stop(); });

  test('shows every well by name, drawn from one plate picture, the current well outlined', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#view=plate');
    await waitForPlate(page);
    const grid = await page.evaluate(() => ({
      wells: [...document.querySelectorAll('.plate-well')].map((n) => n.dataset.well),
      rows: [...document.querySelectorAll('.plate-rowname')].map((n) => n.textContent),
      columns: [...document.querySelectorAll('.plate-colname')].map((n) => n.textContent),
      current: [...document.querySelectorAll('.plate-well.current')].map((n) => n.dataset.well),
      empty: document.querySelectorAll('.plate-well.empty').length,
      b3: document.querySelector('[data-well="B3"]').title,
      pressed: document.getElementById('btn-plate').getAttribute('aria-pressed'),
      images: [...new Set([...document.querySelectorAll('.plate-well')].map((n) => n.style.backgroundImage))],
    }));
    assert.deepEqual(grid.rows, ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H']);
    assert.deepEqual(grid.columns, Array.from({ length: 12 }, (_, i) => String(i + 1)));
    assert.equal(grid.wells.length, 96);
    assert.equal(grid.wells[14], 'B3');
    assert.equal(grid.empty, 0);
    assert.equal(grid.b3, 'B3 · 2 fields');
    assert.equal(grid.pressed, 'true');
    // Every well shows its part of one picture: the plate picture asked last (the display may
    // have settled after the first one was asked).
    assert.equal(grid.images.length, 1, 'every well shows a part of the same picture');
    assert.ok(sheetRequests(log).length >= 1);
    const last = new URL(sheetRequests(log).at(-1));
    assert.equal(grid.images[0], `url("${last.pathname}${last.search}")`);
    const first = layout.plates[0].wells.find((w) => w.w === meta.initialLoopPos.w);
    assert.deepEqual(grid.current, [first.name]);
    assert.equal((await hashOf(page)).view, 'plate');
    // The sliders name the well and the field within it.
    const labels = await page.evaluate(() => [...document.querySelectorAll('.dim-row')].map((r) => `${r.querySelector('.dim-name').textContent} ${r.querySelector('.dim-value').textContent}`));
    assert.ok(labels.includes(`Well ${first.name} · ${first.w + 1} / 96`), labels.join('; '));
    assert.ok(labels.includes('Field 1 / 2'), labels.join('; '));
    // Hovering names the well and its field count.
    await page.hover('[data-well="G11"]');
    assert.equal(await page.textContent('.plate-status'), 'G11 · 2 fields');
    // The picture is drawn: the cells of the demo plate are not black.
    const shot = await page.locator('[data-well="D6"]').screenshot();
    const bright = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = new OffscreenCanvas(img.width, img.height);
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, img.width, img.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 60) n += 1;
      return n;
    }, shot.toString('base64'));
    assert.ok(bright > 10, `well D6 looks black (${bright} bright pixels)`);
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('clicking B3 shows B3 in the viewer: the hash and the tile requests say so', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#view=plate');
    await waitForPlate(page);
    const b3 = layout.plates[0].wells.find((w) => w.name === 'B3');
    const seq = seqOf(meta, { ...meta.initialLoopPos, w: b3.w, m: b3.fields[0].m });
    const from = log.tileRequests.length;
    await page.click('[data-well="B3"]');
    await page.waitForFunction((s) => document.body.dataset.frame === String(s) && document.body.dataset.viewState === 'ready', seq, { timeout: 15000 });
    assert.equal(await page.isHidden('.plate-view'), true);
    const hash = await hashOf(page);
    assert.equal(Number(hash.w), b3.w);
    assert.equal(hash.view, undefined);
    const tiles = log.tileRequests.slice(from);
    assert.ok(tiles.some((t) => Number(t.seqindex) === seq), 'no tile of B3 was asked');
    const label = await page.textContent('.dim-row[data-dim="w"] .dim-value');
    assert.equal(label, `B3 · ${b3.w + 1} / 96`);
    // W shows the plate again, with B3 outlined.
    await page.keyboard.press('w');
    await page.waitForFunction(() => !document.querySelector('.plate-view').hidden);
    assert.deepEqual(await page.$$eval('.plate-well.current', (n) => n.map((x) => x.dataset.well)), ['B3']);
    await context.close();
  });

  test('arrow keys move between wells while the plate has focus; Enter shows the well', async () => {
    const b3 = layout.plates[0].wells.find((w) => w.name === 'B3');
    const { page, context, log } = await openPage(browser, server.base, `/res/index.html#w=${b3.w}&m=1&view=plate`);
    await waitForPlate(page);
    // Once the display has settled.
    await waitForView(page);
    await page.waitForTimeout(500);
    await waitForPlate(page);
    const sheets = sheetRequests(log).length;
    const expectWell = async (name) => {
      const well = layout.plates[0].wells.find((w) => w.name === name);
      await page.waitForFunction((w) => new URLSearchParams(location.hash.slice(1)).get('w') === String(w), well.w);
      assert.deepEqual(await page.$$eval('.plate-well.current', (n) => n.map((x) => x.dataset.well)), [name]);
    };
    await page.focus('.plate-grid');
    await page.keyboard.press('ArrowRight');
    await expectWell('B4');
    await page.keyboard.press('ArrowDown');
    await expectWell('C4');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await expectWell('A3');
    await page.keyboard.press('ArrowUp'); // the edge: stays
    await expectWell('A3');
    // Moving between wells keeps the time point, plane and field: the same plate picture.
    assert.equal(sheetRequests(log).length, sheets);
    assert.equal((await hashOf(page)).m, '1');
    await page.keyboard.press('Enter');
    const a3 = layout.plates[0].wells.find((w) => w.name === 'A3');
    const seq = seqOf(meta, { ...meta.initialLoopPos, w: a3.w, m: 1 });
    await page.waitForFunction((s) => document.body.dataset.frame === String(s), seq, { timeout: 15000 });
    await waitForView(page);
    assert.equal(await page.isHidden('.plate-view'), true);
    await context.close();
  });
});

describe('stage map of a multipoint file without a plate', () => {
  let server;
  let meta;
  before(async () => {
    server = await startServer(fixtureFile('points'));
    meta = await getJson(server.base, 'image_metadata');
  });
  after(async () => { await server?.stop(); });

  test('shows every position, names it on hover, marks the current one; a click shows it', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=1&m=0');
    await waitForView(page);
    await page.waitForSelector('.stage-point');
    assert.equal(await page.locator('#btn-plate').isVisible(), false, 'no plate button without a plate');
    const points = await page.$$eval('.stage-point', (n) => n.map((c) => ({
      m: c.dataset.m, x: Number(c.getAttribute('cx')), y: Number(c.getAttribute('cy')), label: c.getAttribute('aria-label'),
      current: c.classList.contains('current'),
    })));
    assert.equal(points.length, 5);
    assert.equal(points[0].label, 'Spot 1: x 1000 µm, y 500 µm, z 1500 µm');
    assert.deepEqual(points.map((p) => p.current), [true, false, false, false, false]);
    // As the stage reports them: larger x to the right, larger y further down.
    assert.ok(points[1].x > points[0].x && points[0].y === points[1].y);
    assert.ok(points[3].y > points[2].y && points[2].y > points[0].y);
    await page.hover('.stage-point[data-m="2"]');
    await page.waitForSelector('.stage-hover img');
    assert.ok(log.requests.some((u) => new URL(u).pathname === '/api/v1/thumbnail'));
    const seq = seqOf(meta, { t: 1, m: 2 });
    await page.click('.stage-point[data-m="2"]');
    await page.waitForFunction((s) => document.body.dataset.frame === String(s), seq, { timeout: 15000 });
    assert.equal((await hashOf(page)).m, '2');
    assert.ok(log.tileRequests.some((t) => Number(t.seqindex) === seq));
    assert.deepEqual(await page.$$eval('.stage-point.current', (n) => n.map((c) => c.dataset.m)), ['2']);
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });
});
