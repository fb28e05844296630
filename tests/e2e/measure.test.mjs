// Measuring in the page against a real tqv-serve in Debian's Chromium: shapes drawn with the
// mouse and measured by the server (the panel shows the route's own numbers), the line profile
// plot, the mean over time, the results table and its CSV, shapes in the address; and the roi
// form of the address itself.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { demoFile, launchBrowser, openPage, startServer, waitForView, apiFetch } from './harness.mjs';
import { formatRoi, parseRoi } from '../../res/js/state.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function getJson(base, route, params = {}) {
  const q = new URLSearchParams({ doc_id: 'x', ...params });
  const res = await apiFetch(`${base}/api/v1/${route}?${q}`);
  assert.equal(res.status, 200, `${route} answered ${res.status}`);
  return res.json();
}

function seqOf(meta, loop) {
  return meta.allLoopIndices.findIndex((li) => Object.entries(loop).every(([k, v]) => li[k] === v));
}

test('roi texts: each kind read back, lines kept in the image, anything else refused', () => {
  const meta = { width: 512, height: 384 };
  const cases = [
    ['rect:10.5,20,200,300.25', { kind: 'rect', pts: [[10.5, 20], [200, 300.25]] }],
    ['ellipse:0,0,512,384', { kind: 'ellipse', pts: [[0, 0], [512, 384]] }],
    ['line:-5,10,600,20.5', { kind: 'line', pts: [[0, 10], [512, 20.5]] }],
    ['poly:1,2,30,4,5,60', { kind: 'poly', pts: [[1, 2], [30, 4], [5, 60]] }],
    ['rect:-20,-10,600,30', { kind: 'rect', pts: [[-20, -10], [600, 30]] }],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(parseRoi(text, meta), want, text);
    assert.deepEqual(parseRoi(formatRoi(want), meta), want, `${text} written back`);
  }
  for (const bad of ['', 'rect:1,2,3', 'rect:1,2,3,4,5,6', 'poly:1,2,3,4', 'circle:1,2,3,4', 'line:1,2,x,4', 'rect:1,2,,4', 'line:1,2,3,Infinity']) {
    assert.equal(parseRoi(bad, meta), null, bad);
  }
  assert.equal(formatRoi({ kind: 'line', pts: [[1.23456, 2], [3, 4.005]] }), 'line:1.23,2,3,4.01');
});

describe('measuring on a time-lapse Z-stack with a binary layer', () => {
  let server;
  let meta;
  before(async () => {
    server = await startServer(demoFile('measure', ['--width', '512', '--height', '384', '--frames-t', '3', '--planes-z', '2', '--seed', '7']));
    meta = await getJson(server.base, 'image_metadata');
  });
  after(async () => { await server?.stop(); });

  // The page opens centred on the image at one screen pixel per image pixel, so image points map
  // to the screen by the viewer's centre alone.
  async function openMeasured(extraHash = '', base = server.base) {
    const opened = await openPage(browser, base, `/res/index.html#t=1&z=0&bin=0&x=256&y=192&zoom=1${extraHash}`);
    await waitForView(opened.page);
    // The tools are loaded once the first view is drawn.
    await opened.page.waitForSelector('#measure-tools:not([hidden])', { timeout: 5000 });
    const centre = await opened.page.evaluate(() => {
      const r = document.querySelector('#viewer').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    opened.at = (x, y) => [centre.x + (x - 256), centre.y + (y - 192)];
    return opened;
  }

  async function drag(page, at, from, to, steps = 8) {
    await page.mouse.move(...at(...from));
    await page.mouse.down();
    await page.mouse.move(...at(...to), { steps });
    await page.mouse.up();
  }

  /** Waits for the panel's answer and returns what it measured and shows. */
  async function panelResult(page) {
    await page.waitForFunction(() => document.querySelector('#measure-panel')?.dataset.state === 'ready', null, { timeout: 5000 });
    return page.evaluate(() => {
      const p = document.querySelector('#measure-panel');
      const cells = {};
      for (const tr of p.querySelectorAll('.measure-table tbody tr')) {
        cells[tr.dataset.channel] = Object.fromEntries([...tr.querySelectorAll('td')].map((td) => [td.dataset.stat, td.dataset.value]));
      }
      const ids = [...p.querySelectorAll('.measure-layer-ids')].map((d) => d.dataset.ids);
      const s = p.querySelector('.measure-summary').dataset;
      return { route: p.dataset.route, query: p.dataset.query, cells, ids, pixels: s.pixels, area: s.area, length: s.length, roi: new URLSearchParams(location.hash.slice(1)).get('roi') };
    });
  }

  function near(a, b, what, tol = 1.01) {
    assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} is not near ${b}`);
  }

  test('each shape drawn with the mouse shows the route\'s statistics, without asking for tiles', async () => {
    const { page, context, log, at } = await openMeasured();
    const shapes = [
      { key: 'r', kind: 'rect', from: [100, 80], to: [220, 170] },
      { key: 'e', kind: 'ellipse', from: [300, 50], to: [420, 200] },
      { key: 'l', kind: 'line', from: [40, 300], to: [470, 250] },
    ];
    for (const s of shapes) {
      const tilesBefore = log.tileRequests.length;
      await page.keyboard.press(s.key);
      assert.equal(await page.evaluate(() => document.querySelector('.measure-tool[aria-pressed="true"]').dataset.tool), s.kind);
      await drag(page, at, s.from, s.to);
      const r = await panelResult(page);
      const roi = parseRoi(r.roi, meta);
      assert.equal(roi.kind, s.kind, r.roi);
      near(roi.pts[0][0], s.from[0], 'first x');
      near(roi.pts[0][1], s.from[1], 'first y');
      near(roi.pts[1][0], s.to[0], 'second x');
      near(roi.pts[1][1], s.to[1], 'second y');
      const answer = await getJson(server.base, r.route, Object.fromEntries(new URLSearchParams(r.query)));
      if (s.kind === 'line') {
        assert.equal(r.route, 'line_profile');
        assert.equal(Number(r.length), answer.length_um);
        assert.equal(Number(r.pixels), answer.points);
        for (let c = 0; c < 3; c += 1) {
          const v = answer.values[c];
          const mean = v.reduce((a, b) => a + b, 0) / v.length;
          near(Number(r.cells[c].mean), mean, `channel ${c} mean`, 1e-9 * mean);
          assert.equal(Number(r.cells[c].max), Math.max(...v));
          assert.equal(Number(r.cells[c].sum), v.reduce((a, b) => a + b, 0));
        }
        assert.equal(r.ids[0], [...new Set(answer.binaries[0].filter((i) => i))].sort((a, b) => a - b).join(','));
      } else {
        assert.equal(r.route, 'region_stats');
        assert.equal(new URLSearchParams(r.query).get('shape'), s.kind);
        assert.equal(Number(r.pixels), answer.pixels);
        assert.equal(Number(r.area), answer.area_um2);
        for (let c = 0; c < 3; c += 1) {
          for (const k of ['mean', 'std', 'min', 'max', 'sum']) {
            assert.equal(Number(r.cells[c][k]), answer.frames[0].channels[c][k], `channel ${c} ${k}`);
          }
        }
        assert.equal(r.ids[0], answer.frames[0].objects[0].join(','));
      }
      assert.equal(log.tileRequests.length, tilesBefore, 'drawing asked for tiles');
    }

    // A polygon: a click per vertex, a double click closes it; its statistics are the route's.
    await page.keyboard.press('g');
    const vertices = [[60, 60], [200, 40], [240, 160], [150, 100], [70, 180]];
    for (const v of vertices.slice(0, -1)) await page.mouse.click(...at(...v));
    await page.mouse.dblclick(...at(...vertices.at(-1)));
    const r = await panelResult(page);
    const roi = parseRoi(r.roi, meta);
    assert.equal(roi.kind, 'poly');
    assert.equal(roi.pts.length, vertices.length, r.roi);
    roi.pts.forEach((p, i) => { near(p[0], vertices[i][0], `vertex ${i} x`); near(p[1], vertices[i][1], `vertex ${i} y`); });
    const answer = await getJson(server.base, 'region_stats', Object.fromEntries(new URLSearchParams(r.query)));
    assert.equal(new URLSearchParams(r.query).get('shape'), 'polygon');
    assert.equal(Number(r.pixels), answer.pixels);
    assert.equal(Number(r.cells[1].mean), answer.frames[0].channels[1].mean);

    // The frame changes: the shape is measured on the new frame.
    await page.keyboard.press(']');
    await waitForView(page);
    await page.waitForFunction(() => new URLSearchParams(document.querySelector('#measure-panel').dataset.query).get('seqindexes') === document.body.dataset.frame);
    const moved = await panelResult(page);
    assert.equal(new URLSearchParams(moved.query).get('seqindexes'), String(seqOf(meta, { t: 2, z: 0 })));

    // Escape drops the selected shape, and the address forgets it.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !new URLSearchParams(location.hash.slice(1)).has('roi'));
    assert.equal(await page.evaluate(() => document.querySelector('#measure-panel').dataset.state), 'idle');
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('dragging a shape redraws it at once and asks the server at most once per 100 ms', async () => {
    const { page, context, at } = await openMeasured();
    await page.keyboard.press('r');
    await drag(page, at, [100, 100], [200, 180]);
    await panelResult(page);
    await page.keyboard.press('v');
    const asked = [];
    page.on('request', (req) => { if (req.url().includes('/api/v1/region_stats')) asked.push(Date.now()); });
    const start = Date.now();
    await page.mouse.move(...at(150, 140));
    await page.mouse.down();
    for (let i = 1; i <= 40; i += 1) {
      await page.mouse.move(...at(150 + i * 2, 140 + i));
      // The shape on screen follows the pointer without waiting for any answer.
      if (i % 10 === 0) {
        const x = await page.evaluate(() => Number(document.querySelector('.measure-shape.selected').getAttribute('x')));
        const left = at(100 + i * 2, 0)[0] - (await page.evaluate(() => document.querySelector('#viewer').getBoundingClientRect().left));
        near(x, left, 'drawn left edge', 1.5);
      }
    }
    await page.mouse.up();
    const r = await panelResult(page);
    const elapsed = Date.now() - start;
    assert.ok(asked.length >= 2, `only ${asked.length} requests while dragging`);
    assert.ok(asked.length <= Math.ceil(elapsed / 100) + 1, `${asked.length} requests in ${elapsed} ms`);
    const roi = parseRoi(r.roi, meta);
    near(roi.pts[0][0], 180, 'moved x');
    near(roi.pts[0][1], 140, 'moved y');
    await context.close();
  });

  test('the line profile plots one series per visible channel and marks the hovered point on the line', async () => {
    // A file of its own: the channel hidden here is remembered with the file.
    const own = await startServer(demoFile('measure-profile', ['--width', '512', '--height', '384', '--frames-t', '3', '--planes-z', '2', '--seed', '7']));
    after(() => own.stop());
    const { page, context, at } = await openMeasured('', own.base);
    await page.keyboard.press('l');
    await drag(page, at, [50, 50], [450, 330]);
    await panelResult(page);
    await page.waitForFunction(() => document.querySelector('.measure-profile')?.dataset.series === '3');
    assert.equal(await page.locator('.measure-profile .u-legend .u-series').count(), 4, 'x and three channels');
    await page.locator('.measure-profile').scrollIntoViewIfNeeded();
    const box = await page.locator('.measure-profile .u-over').boundingBox();
    await page.mouse.move(box.x + box.width / 2 - 3, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const marker = await page.evaluate(() => {
      const m = document.querySelector('.measure-marker');
      const l = document.querySelector('.measure-layer line.measure-shape');
      const n = (e, a) => Number(e.getAttribute(a));
      return { shown: m.style.display !== 'none', x: n(m, 'cx'), y: n(m, 'cy'), x1: n(l, 'x1'), y1: n(l, 'y1'), x2: n(l, 'x2'), y2: n(l, 'y2') };
    });
    assert.ok(marker.shown, 'no marker on the line');
    // Halfway along the line as drawn on the screen.
    near(marker.x, (marker.x1 + marker.x2) / 2, 'marker x', 0.03 * Math.abs(marker.x2 - marker.x1) + 1);
    near(marker.y, (marker.y1 + marker.y2) / 2, 'marker y', 0.03 * Math.abs(marker.y2 - marker.y1) + 1);
    // Hiding a channel leaves two series.
    await page.keyboard.press('2');
    await page.waitForFunction(() => document.querySelector('.measure-profile')?.dataset.series === '2');
    assert.equal(await page.locator('.measure-table tbody tr').count(), 2);
    await context.close();
  });

  test('the mean over time has one point per time point, and clicking one shows that frame', async () => {
    const { page, context, log, at } = await openMeasured();
    await page.keyboard.press('e');
    await drag(page, at, [120, 90], [330, 260]);
    await panelResult(page);
    await page.selectOption('.measure-dim', 't');
    const before = log.requests.filter((u) => u.includes('/region_stats')).length;
    await page.click('.measure-over');
    await page.waitForFunction(() => document.querySelector('.measure-over-plot')?.dataset.state === 'ready');
    const plot = await page.evaluate(() => ({ ...document.querySelector('.measure-over-plot').dataset }));
    assert.equal(plot.points, '3');
    assert.equal(plot.series, '3');
    const seqs = [0, 1, 2].map((t) => seqOf(meta, { t, z: 0 }));
    // Along time in seconds, the frames' acquisition times.
    assert.equal(plot.axis, 'Time (s)');
    const recorded = await getJson(server.base, 'image_recorded_data', {});
    const secs = (text) => { const [h, m, sec] = text.split(':').map(Number); return h * 3600 + m * 60 + sec; };
    assert.deepEqual(plot.xs.split(',').map(Number), seqs.map((s) => secs(recorded.rowdata[s].ACQTIME)));
    assert.equal(plot.seqs, seqs.join(','));
    const overRequests = log.requests.filter((u) => u.includes('/region_stats')).slice(before)
      .filter((u) => new URL(u).searchParams.get('seqindexes').includes(','));
    assert.equal(overRequests.length, 1, 'one request for all the time points');
    assert.equal(new URL(overRequests[0]).searchParams.get('seqindexes'), seqs.join(','));
    // The first point: the frame of t = 0.
    await page.locator('.measure-over-plot').scrollIntoViewIfNeeded();
    const box = await page.locator('.measure-over-plot .u-over').boundingBox();
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.click(box.x + 2, box.y + box.height / 2);
    await page.waitForFunction((s) => document.body.dataset.frame === String(s), seqs[0]);
    assert.match(await page.evaluate(() => location.hash), /(^#|&)t=0(&|$)/);
    await context.close();
  });

  test('results: added rows, removed rows, a row brings back its frame and shape, CSV export', async () => {
    const { page, context, at } = await openMeasured();
    await page.keyboard.press('r');
    await drag(page, at, [20, 30], [140, 120]);
    const first = await panelResult(page);
    await page.keyboard.press('m');
    await page.waitForFunction(() => document.querySelector('.measure-results')?.dataset.rows === '1');
    await page.keyboard.press(']');
    await waitForView(page);
    await page.keyboard.press('e');
    await drag(page, at, [200, 200], [300, 300]);
    await page.waitForFunction(() => new URLSearchParams(location.hash.slice(1)).get('roi')?.startsWith('ellipse'));
    const second = await panelResult(page);
    await page.click('.measure-add');
    await page.waitForFunction(() => document.querySelector('.measure-results')?.dataset.rows === '2');
    await page.keyboard.press('r');
    await drag(page, at, [400, 40], [480, 90]);
    await panelResult(page);
    await page.click('.measure-add');
    await page.waitForFunction(() => document.querySelector('.measure-results')?.dataset.rows === '3');

    // The CSV: a header and one line per row, with the panel's numbers.
    const download = page.waitForEvent('download');
    await page.click('.measure-csv');
    const file = await download;
    assert.equal(file.suggestedFilename(), 'measurements.csv');
    const lines = readFileSync(await file.path(), 'utf8').trim().split('\r\n');
    assert.equal(lines.length, 4);
    const header = lines[0].split(',');
    for (const col of ['#', 'Time', 'Z', 'Shape', 'Pixels', 'Area (µm²)', `${meta.channelNames[0]} Mean`, `${meta.channelNames[2]} Sum`]) {
      assert.ok(header.includes(col), `no column ${col}: ${lines[0]}`);
    }
    const row1 = Object.fromEntries(lines[1].split(',').map((v, i) => [header[i], v]));
    assert.equal(row1.Shape, 'Rectangle');
    assert.equal(row1.Time, '2');
    assert.equal(row1.Pixels, first.pixels);
    // Numbers with at most 10 significant digits.
    assert.equal(Number(row1[`${meta.channelNames[0]} Mean`]), Number(Number(first.cells[0].mean).toPrecision(10)));
    const row2 = Object.fromEntries(lines[2].split(',').map((v, i) => [header[i], v]));
    assert.equal(row2.Shape, 'Ellipse');
    assert.equal(row2.Time, '3');
    assert.equal(Number(row2[`${meta.channelNames[1]} Max`]), Number(Number(second.cells[1].max).toPrecision(10)));

    // Sorting by a column reorders the rows (and the CSV).
    await page.click('.measure-results .tabulator-col[tabulator-field="pixels"] .tabulator-col-title');
    const order = await page.evaluate(() => [...document.querySelectorAll('.measure-results .tabulator-row')]
      .map((r) => Number(r.querySelector('[tabulator-field="pixels"]').textContent)));
    assert.deepEqual(order, [...order].sort((a, b) => a - b));

    // Removing the third row; clicking the first shows its frame and its rectangle.
    const row = (n) => page.locator('.measure-results .tabulator-row').filter({ has: page.locator('[tabulator-field="n"]', { hasText: new RegExp(`^${n}$`) }) });
    await row(3).locator('[tabulator-field="_remove"]').click();
    await page.waitForFunction(() => document.querySelector('.measure-results')?.dataset.rows === '2');
    await row(1).locator('[tabulator-field="shape"]').click();
    await page.waitForFunction((s) => document.body.dataset.frame === String(s), seqOf(meta, { t: 1, z: 0 }));
    await page.waitForFunction((roi) => new URLSearchParams(location.hash.slice(1)).get('roi') === roi, first.roi);
    const back = await panelResult(page);
    assert.equal(back.pixels, first.pixels);
    await context.close();
  });

  test('a shape in the address is drawn and measured; edits of the address replace it', async () => {
    const roi = 'rect:10.5,20,200,300.25';
    const { page, context, log } = await openMeasured(`&roi=${roi}`);
    const r = await panelResult(page);
    assert.equal(r.roi, roi);
    // (The shapes earlier tests drew are annotations kept with the file; this one is selected.)
    assert.equal(await page.locator('.measure-layer .measure-shape.selected').count(), 1);
    assert.equal(await page.evaluate(() => document.querySelector('#measure-details').open), true);
    const answer = await getJson(server.base, 'region_stats', { seqindexes: String(seqOf(meta, { t: 1, z: 0 })), shape: 'rect', points: '10.5,20,200,300.25' });
    assert.equal(Number(r.pixels), answer.pixels);
    assert.equal(Number(r.cells[0].mean), answer.frames[0].channels[0].mean);
    // An address edited by hand: a line now.
    const tiles = log.tileRequests.length;
    await page.evaluate(() => { location.hash = location.hash.replace(/roi=[^&]*/, 'roi=line:10,10,300,200'); });
    await page.waitForFunction(() => document.querySelector('#measure-panel').dataset.route === 'line_profile'
      && document.querySelector('#measure-panel').dataset.state === 'ready');
    const line = await panelResult(page);
    const profile = await getJson(server.base, 'line_profile', { seqindex: String(seqOf(meta, { t: 1, z: 0 })), x0: 10, y0: 10, x1: 300, y1: 200 });
    assert.equal(Number(line.pixels), profile.points);
    assert.equal(await page.locator('.measure-layer line.measure-shape').count(), 1);
    assert.equal(log.tileRequests.length, tiles, 'a shape from the address asked for tiles');
    // A roi that is no shape is dropped.
    await page.evaluate(() => { location.hash = location.hash.replace(/roi=[^&]*/, 'roi=circle:1,2'); });
    await page.waitForFunction(() => !new URLSearchParams(location.hash.slice(1)).has('roi'));
    assert.equal(await page.locator('.measure-layer .measure-shape.selected').count(), 0);
    assert.equal(await page.evaluate(() => document.querySelector('#measure-panel').dataset.state), 'idle');
    await context.close();
  });
});
