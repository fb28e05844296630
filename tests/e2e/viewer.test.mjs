// The viewer page against a real tqv-serve in Debian's Chromium: first view, state in the hash,
// channels, dimensions, layers, the values under the cursor, the no-document state and failures.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { demoFile, fixtureFile, launchBrowser, openPage, pixelsOf, startServer, tileLuts, waitForView, keyedAddress, apiFetch } from './harness.mjs';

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

// The display a test leaves stays with the file; the next test starts from the file's defaults.
// (A change stored as the last page closed may still be on its way: it lands first.)
async function resetStoredDisplay(base) {
  await new Promise((r) => setTimeout(r, 300));
  const res = await apiFetch(`${base}/api/v1/display_settings?doc_id=x`, { method: 'PUT', body: '{"version":1,"defaults":true}' });
  assert.equal(res.status, 200);
}

const newTiles = (log, from) => log.tileRequests.slice(from);
// The last tile asked (of frame `seq` when given: the next frame's tiles may be loaded ahead).
const lastTile = (log, seq) => log.tileRequests.filter((t) => seq === undefined || Number(t.seqindex) === seq).at(-1);

async function waitUntil(condition, message, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) assert.fail(message);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Waits for the next complete view after an action and returns the tile queries it asked.
async function act(page, log, action) {
  const from = log.tileRequests.length;
  await action();
  await page.waitForFunction(() => document.body.dataset.viewState === 'loading', null, { timeout: 3000 }).catch(() => {});
  await waitForView(page);
  return newTiles(log, from);
}

describe('viewer on a time-lapse Z-stack with a binary layer', () => {
  let server;
  let meta;
  before(async () => {
    server = await startServer(demoFile('viewer', ['--width', '1024', '--height', '768', '--frames-t', '3', '--planes-z', '4', '--seed', '5']));
    meta = await getJson(server.base, 'image_metadata');
  });
  after(async () => { await server?.stop(); });
  beforeEach(async () => { await resetStoredDisplay(server.base); });

  test('first view: fitted, one level of tiles covering the image, every tile once, image drawn', async () => {
    const { page, context, log } = await openPage(browser, server.base);
    await waitForView(page);
    const first = seqOf(meta, meta.initialLoopPos);
    assert.equal(await page.evaluate(() => document.body.dataset.frame), String(first));
    const tiles = log.tileRequests.filter((t) => Number(t.seqindex) === first);
    assert.ok(tiles.length > 0, 'no tile was requested');
    // Tiles of any other frame are the following planes', loaded ahead with the same display.
    const zSize = 1 + Math.max(...meta.allLoopIndices.map((li) => li.z));
    const following = new Set();
    for (let z = meta.initialLoopPos.z + 1; z < zSize; z += 1) following.add(seqOf(meta, { ...meta.initialLoopPos, z }));
    for (const t of log.tileRequests.filter((r) => Number(r.seqindex) !== first)) {
      assert.ok(following.has(Number(t.seqindex)), `tile of frame ${t.seqindex} asked`);
      assert.equal(t.luts, tiles[0].luts);
    }
    const P = Math.ceil(Math.log2(Math.max(meta.width, meta.height)));
    for (const t of tiles) {
      const power = Number(t.reqpower);
      assert.ok(power >= 2 && power <= P, `reqpower ${power} outside 2…${P}`);
      const luts = tileLuts(t);
      assert.equal(luts.length, meta.channelNames.length);
      for (const l of luts) for (const k of ['gain', 'offset', 'gamma']) assert.equal(typeof l[k], 'number');
    }
    // The finest level asked is complete: every tile of its grid over the image.
    const finest = Math.max(...tiles.map((t) => Number(t.reqpower)));
    const scale = 2 ** (finest - P);
    const cols = Math.ceil(Math.floor(meta.width * scale) / meta.imageTileSize);
    const rows = Math.ceil(Math.floor(meta.height * scale) / meta.imageTileSize);
    const grid = new Set(tiles.filter((t) => Number(t.reqpower) === finest).map((t) => `${t.tilex},${t.tiley}`));
    assert.equal(grid.size, cols * rows, `level ${finest}: ${grid.size} of ${cols}×${rows} tiles`);
    const urls = log.requests.filter((u) => u.includes('image_rgb_tile'));
    assert.equal(new Set(urls).size, urls.length, 'a tile was requested twice');
    // Fitted: the zoom shows the whole image inside the stage.
    const fitted = await page.evaluate(() => {
      const r = document.querySelector('#viewer').getBoundingClientRect();
      return { w: r.width, h: r.height, hash: location.hash };
    });
    const zoom = Number(new URLSearchParams(fitted.hash.slice(1)).get('zoom'));
    assert.ok(zoom > 0 && zoom <= Math.min(fitted.w / meta.width, fitted.h / meta.height) * 1.001, `zoom ${zoom}`);
    // The image is on screen: its centre is not one uniform colour.
    const shot = await page.locator('#viewer').screenshot();
    const box = await page.locator('#viewer').boundingBox();
    const pts = [];
    for (let i = 0; i < 25; i += 1) pts.push([Math.round(box.width / 2 - 100 + (i % 5) * 50), Math.round(box.height / 2 - 100 + Math.floor(i / 5) * 50)]);
    const px = await pixelsOf(page, shot, pts);
    assert.ok(new Set(px.map((p) => p.join())).size > 3, 'the image centre is uniform');
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('the hash opens a frame, channels and layers, and user changes rewrite it', async () => {
    const loop = { t: 1, z: 2 };
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=1&z=2&ch=0,2&bin=0&unknown=7');
    await waitForView(page);
    assert.equal(await page.evaluate(() => Number(document.body.dataset.frame)), seqOf(meta, loop));
    const t = lastTile(log, seqOf(meta, loop));
    const luts = tileLuts(t);
    assert.equal(luts[1].gain, 0, 'channel 2 is hidden');
    assert.ok(luts[0].gain > 0 && luts[2].gain > 0);
    assert.equal(t.selbinlayers, '1');
    await act(page, log, () => page.keyboard.press(']'));
    let hash = new URLSearchParams(await page.evaluate(() => location.hash.slice(1)));
    assert.equal(hash.get('t'), '2');
    assert.equal(hash.get('z'), '2');
    assert.equal(hash.get('ch'), '0,2');
    assert.equal(hash.get('bin'), '0');
    assert.equal(await page.evaluate(() => Number(document.body.dataset.frame)), seqOf(meta, { t: 2, z: 2 }));
    // An address edited by hand is applied at once, its out-of-range values clamped.
    await act(page, log, () => page.evaluate(() => { location.hash = '#t=99&z=-3&ch=0,9'; }));
    await page.waitForFunction(() => /(^|&)z=0(&|$)/.test(location.hash.slice(1)));
    hash = new URLSearchParams(await page.evaluate(() => location.hash.slice(1)));
    assert.equal(hash.get('t'), '2');
    assert.equal(hash.get('z'), '0');
    assert.equal(hash.get('ch'), '0');
    assert.equal(await page.evaluate(() => Number(document.body.dataset.frame)), seqOf(meta, { t: 2, z: 0 }));
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('channel toggles, windows, gamma, mono and auto change the tile requests', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=0&z=0');
    await waitForView(page);
    // "2" hides the second channel: gain 0, the others unchanged.
    const before = tileLuts(lastTile(log));
    let tiles = await act(page, log, () => page.keyboard.press('2'));
    let luts = tileLuts(tiles.at(-1));
    assert.equal(luts[1].gain, 0);
    assert.deepEqual(luts[0], before[0]);
    // Only channel 1 left: selchannels names it.
    tiles = await act(page, log, () => page.keyboard.press('3'));
    assert.equal(tiles.at(-1).selchannels, '0');
    // Window low/high typed into the first channel's fields.
    const row = page.locator('.channel-row[data-channel="0"]');
    await act(page, log, async () => {
      await row.getByLabel(/low value/).fill('100');
      await row.getByLabel(/low value/).press('Enter');
    });
    tiles = await act(page, log, async () => {
      await row.getByLabel(/high value/).fill('1000');
      await row.getByLabel(/high value/).press('Enter');
    });
    luts = tileLuts(tiles.at(-1));
    const dataHigh = 2 ** meta.bitdepth - 1;
    assert.equal(luts[0].offset, -100);
    assert.ok(Math.abs(luts[0].gain - dataHigh / 1000) < 1e-9, `gain ${luts[0].gain}`);
    tiles = await act(page, log, async () => {
      await row.getByLabel(/gamma/).fill('0.5');
      await row.getByLabel(/gamma/).press('Enter');
    });
    assert.equal(tileLuts(tiles.at(-1))[0].gamma, 0.5);
    // Mono shows the first visible channel in grey.
    tiles = await act(page, log, () => page.getByLabel(/^Mono/).check());
    assert.equal(tiles.at(-1).channelinmono, '1');
    assert.equal(tiles.at(-1).selchannels, '0');
    assert.match(await page.evaluate(() => location.hash), /mono=1/);
    // Auto asks the server with the percentiles shown and uses its answer.
    const autoReq = page.waitForRequest((r) => r.url().includes('/api/v1/image_auto_luts'));
    tiles = await act(page, log, () => page.getByRole('button', { name: 'Auto' }).click());
    const q = new URL((await autoReq).url()).searchParams;
    assert.equal(q.get('loperc'), '0.1');
    assert.equal(q.get('hiperc'), '0.1');
    const auto = await getJson(server.base, 'image_auto_luts', { seqindex: q.get('seqindex'), loperc: '0.1', hiperc: '0.1' });
    const got = tileLuts(tiles.at(-1))[0];
    assert.ok(Math.abs(got.gain - auto[0].gain) < 1e-9 && got.offset === auto[0].offset, JSON.stringify({ got, auto: auto[0] }));
    // Reset returns to the data range.
    tiles = await act(page, log, () => page.getByRole('button', { name: 'Reset', exact: true }).click());
    const reset = tileLuts(tiles.at(-1))[0];
    assert.deepEqual([reset.gain, Math.abs(reset.offset), reset.gamma], [1, 0, 1]);
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('dimension sliders and keys step through Z and time; keys typed into a field stay there', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=0&z=0');
    await waitForView(page);
    const shown = () => page.evaluate(() => Number(document.body.dataset.frame));
    const asked = (seq, from = 0) => newTiles(log, from).filter((t) => Number(t.seqindex) === seq);
    // Once a plane is drawn the next one is loaded ahead: stepping to it asks nothing more.
    const z1 = seqOf(meta, { t: 0, z: 1 });
    const z0 = seqOf(meta, { t: 0, z: 0 });
    await waitUntil(() => asked(z1).length >= asked(z0).length, 'the next plane was not loaded ahead');
    await page.waitForTimeout(300);
    let tiles = await act(page, log, () => page.keyboard.press('.'));
    assert.equal(await shown(), z1);
    assert.deepEqual(tiles.filter((t) => Number(t.seqindex) === z1), []);
    tiles = await act(page, log, () => page.keyboard.press('PageDown'));
    assert.equal(await shown(), seqOf(meta, { t: 0, z: 2 }));
    // Back to a plane already seen: its tiles are still in the viewer's cache, nothing is asked.
    tiles = await act(page, log, () => page.keyboard.press(','));
    assert.deepEqual(tiles.filter((t) => Number(t.seqindex) === z1), []);
    assert.equal(await shown(), z1);
    assert.equal(new URLSearchParams(await page.evaluate(() => location.hash.slice(1))).get('z'), '1');
    // Another time point was not loaded ahead: its tiles are asked now, with the same display.
    const t2 = seqOf(meta, { t: 2, z: 1 });
    tiles = await act(page, log, () => page.locator('#dim-t').fill('2'));
    assert.equal(await shown(), t2);
    assert.ok(asked(t2).length > 0);
    assert.match(await page.locator('.dim-row[data-dim="t"] .dim-value').textContent(), /3 \/ 3/);
    // The acquisition time of the frame sits beside the time slider.
    assert.match(await page.locator('.dim-row[data-dim="t"] .dim-extra').textContent(), /^\d+:\d\d:\d\d\.\d\d\d$/);
    // A "." typed into a number field is the field's.
    const count = log.tileRequests.length;
    await page.locator('.channel-row[data-channel="0"]').getByLabel(/low value/).focus();
    await page.keyboard.press('.');
    await page.waitForTimeout(300);
    assert.equal(log.tileRequests.length, count);
    assert.equal(new URLSearchParams(await page.evaluate(() => location.hash.slice(1))).get('z'), '1');
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('binary layers: a toggle and "H" select the layers for the tiles', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=0&z=0');
    await waitForView(page);
    assert.equal(lastTile(log).selbinlayers, undefined);
    const toggle = page.getByLabel(`Show binary layer ${meta.binaryNames[0]}`);
    let tiles = await act(page, log, () => toggle.check());
    assert.equal(tiles.at(-1).selbinlayers, '1');
    assert.match(await page.evaluate(() => location.hash), /bin=0/);
    // "H" hides every layer: the tiles without layers are still cached, so nothing is asked.
    tiles = await act(page, log, () => page.keyboard.press('h'));
    assert.deepEqual(tiles, []);
    assert.ok(!(await toggle.isChecked()));
    assert.doesNotMatch(await page.evaluate(() => location.hash), /bin=/);
    // … and shows them all again, on another frame so that the tiles are new.
    // (That frame with every layer may have been loaded ahead already: look at all its requests.)
    await act(page, log, () => page.keyboard.press('.'));
    await act(page, log, () => page.keyboard.press('h'));
    const shown = await page.evaluate(() => Number(document.body.dataset.frame));
    const all = (2 ** meta.binaryNames.length - 1).toString(16);
    assert.ok(log.tileRequests.some((t) => Number(t.seqindex) === shown && t.selbinlayers === all));
    assert.ok(await toggle.isChecked());
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('under the cursor: the pixel, its micrometres, every channel value and the shown layer ids', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=1&z=1&bin=0');
    await waitForView(page);
    const target = { x: 300, y: 200 };
    const at = await page.evaluate(({ x, y }) => {
      const v = document.querySelector('#viewer').getBoundingClientRect();
      // The page's own transform: hash centre and zoom give screen = centre + (image − cx) × zoom.
      const h = new URLSearchParams(location.hash.slice(1));
      const zoom = Number(h.get('zoom'));
      return { sx: v.left + v.width / 2 + (x + 0.5 - Number(h.get('x'))) * zoom, sy: v.top + v.height / 2 + (y + 0.5 - Number(h.get('y'))) * zoom };
    }, target);
    await page.mouse.move(at.sx, at.sy);
    const readout = page.locator('#cursor-readout');
    await readout.locator('.pos').waitFor();
    assert.match(await readout.locator('.pos').textContent(), new RegExp(`x ${target.x}\\s+y ${target.y} px`));
    const truth = await getJson(server.base, 'pixel_values', { seqindex: seqOf(meta, { t: 1, z: 1 }), ...target });
    const nums = await readout.locator('.val .num').allTextContents();
    assert.deepEqual(nums.slice(0, meta.channelNames.length), truth.values.map(String));
    assert.equal(nums[meta.channelNames.length], truth.binaries[0] ? `object ${truth.binaries[0]}` : '—');
    const cal = meta.calibration;
    assert.match(await readout.locator('.um').textContent(), new RegExp(`${((target.x + 0.5) * cal).toFixed(2)}, ${((target.y + 0.5) * cal).toFixed(2)} µm`));
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('the overview shows the frame and outlines the part in view; a click there moves the view', async () => {
    const { page, context, log } = await openPage(browser, server.base, '/res/index.html#t=0&z=1&zoom=2&x=256&y=192');
    await waitForView(page);
    const overview = page.locator('.overview');
    await overview.waitFor();
    // Its image is the one tile of the shown frame that holds the whole image, with the view's display.
    const q = new URL(await overview.locator('canvas').getAttribute('data-src'), server.base).searchParams;
    const P = Math.ceil(Math.log2(Math.max(meta.width, meta.height)));
    const level = Number(q.get('reqpower'));
    const side = (L) => Math.floor(Math.max(meta.width, meta.height) * 2 ** (L - P));
    assert.deepEqual([q.get('seqindex'), q.get('tilex'), q.get('tiley')], [String(seqOf(meta, { t: 0, z: 1 })), '0', '0']);
    assert.ok(side(level) <= meta.imageTileSize && side(level + 1) > meta.imageTileSize, `level ${level}`);
    assert.equal(q.get('luts'), lastTile(log, seqOf(meta, { t: 0, z: 1 })).luts);
    // The outline: at zoom 2 the view shows half its width in image pixels, centred on (256, 192).
    const ob = await overview.boundingBox();
    const rb = await page.locator('.overview-region').boundingBox();
    const vb = await page.locator('#viewer').boundingBox();
    const k = ob.width / meta.width;
    const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 2, `${what}: ${a} vs ${b}`);
    near(rb.width, (vb.width / 2) * k, 'outline width');
    near(rb.height, (vb.height / 2) * k, 'outline height');
    near(rb.x - ob.x, Math.max(0, 256 - vb.width / 4) * k, 'outline left');
    near(rb.y - ob.y, Math.max(0, 192 - vb.height / 4) * k, 'outline top');
    // A click three quarters across and down centres the view there.
    await page.mouse.click(ob.x + 0.75 * ob.width, ob.y + 0.75 * ob.height);
    await page.waitForFunction(({ x, y }) => {
      const h = new URLSearchParams(location.hash.slice(1));
      return Math.abs(Number(h.get('x')) - x) < 8 && Math.abs(Number(h.get('y')) - y) < 8;
    }, { x: 0.75 * meta.width, y: 0.75 * meta.height });
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });

  test('fit, 100 % and the scale bar', async () => {
    const { page, context } = await openPage(browser, server.base, '/res/index.html');
    await waitForView(page);
    await page.keyboard.press('Control+1');
    await page.waitForFunction(() => Math.abs(Number(new URLSearchParams(location.hash.slice(1)).get('zoom')) - 1) < 1e-3);
    const bar = page.locator('#scalebar');
    assert.ok(await bar.isVisible());
    const { width, label } = await page.evaluate(() => ({
      width: document.querySelector('#scalebar .bar').getBoundingClientRect().width,
      label: document.querySelector('#scalebar .label').textContent,
    }));
    // At 100 % one screen pixel is one image pixel: the bar's length in µm is its width × calibration.
    const um = Number(label.replace(/[^\d.]/g, ''));
    assert.ok(Math.abs(width * meta.calibration - um) < 0.01 * um, `${width} px for ${label}`);
    await page.keyboard.press('b');
    assert.ok(!(await bar.isVisible()));
    await page.keyboard.press('0');
    await page.waitForFunction(() => Number(new URLSearchParams(location.hash.slice(1)).get('zoom')) < 0.99);
    await context.close();
  });
});

describe('viewer on an 8-bit RGB image', () => {
  let server;
  before(async () => { server = await startServer(fixtureFile('rgb')); });
  after(async () => { await server?.stop(); });

  // Screen points in the middle of each quadrant of the fitted image.
  async function quadrants(page) {
    return page.evaluate(() => {
      const v = document.querySelector('#viewer').getBoundingClientRect();
      const h = new URLSearchParams(location.hash.slice(1));
      const zoom = Number(h.get('zoom'));
      const at = (x, y) => [Math.round(v.width / 2 + (x - Number(h.get('x'))) * zoom), Math.round(v.height / 2 + (y - Number(h.get('y'))) * zoom)];
      return [at(64, 64), at(192, 64), at(64, 192), at(192, 192)];
    });
  }

  test('shows its colours with one shared window; hiding a component takes its colour out', async () => {
    const { page, context, log } = await openPage(browser, server.base);
    await waitForView(page);
    assert.equal(await page.locator('.range-block').count(), 1, 'one shared window for RGB');
    const luts = tileLuts(lastTile(log));
    assert.equal(luts.length, 3);
    assert.deepEqual(luts[1], luts[0]);
    assert.deepEqual(luts[2], luts[0]);
    const pts = await quadrants(page);
    const near = (p, want) => p.every((v, i) => Math.abs(v - want[i]) < 48);
    let px = await pixelsOf(page, await page.locator('#viewer').screenshot(), pts);
    assert.ok(near(px[0], [255, 0, 0]) && near(px[1], [0, 255, 0]) && near(px[2], [0, 0, 255]) && near(px[3], [255, 255, 255]),
      `quadrants ${JSON.stringify(px)}`);
    // The first channel is the blue component: hidden, the blue quadrant goes black and white turns yellow.
    const names = await page.locator('.channel-name').allTextContents();
    assert.equal(names.length, 3);
    await act(page, log, () => page.keyboard.press('1'));
    assert.equal(tileLuts(lastTile(log))[0].gain, 0);
    px = await pixelsOf(page, await page.locator('#viewer').screenshot(), pts);
    assert.ok(near(px[2], [0, 0, 0]) && near(px[3], [255, 255, 0]), `after hiding blue ${JSON.stringify(px)}`);
    // Mono shows one component in grey; the server counts RGB components from the other end.
    await act(page, log, () => page.getByLabel(/^Mono/).check());
    assert.equal(lastTile(log).channelinmono, '1');
    assert.equal(lastTile(log).selchannels, '1', 'channel 2 (green) is component 1, selected as 2 − 1');
    px = await pixelsOf(page, await page.locator('#viewer').screenshot(), pts);
    assert.ok(near(px[1], [255, 255, 255]) && near(px[0], [0, 0, 0]), `mono green ${JSON.stringify(px)}`);
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });
});

describe('viewer at 800 × 600', () => {
  test('every main control is on screen and the image is shown', async () => {
    const server = await startServer(demoFile('viewer-small', ['--width', '512', '--height', '512', '--frames-t', '2', '--planes-z', '3']));
    try {
      const { page, context, log } = await openPage(browser, server.base, '/res/index.html', { viewport: { width: 800, height: 600 } });
      await waitForView(page);
      const inside = async (locator) => {
        const b = await locator.boundingBox();
        return b && b.x >= 0 && b.y >= 0 && b.x + b.width <= 800 && b.y + b.height <= 600;
      };
      for (const sel of ['#btn-fit', '#btn-100', '#btn-help', '#btn-info', '#dim-t', '#dim-z', '#viewer',
        '.channel-row[data-channel="0"] input[type="checkbox"]', '#btn-auto']) {
        assert.ok(await inside(page.locator(sel).first()), `${sel} is off screen at 800 × 600`);
      }
      const viewer = await page.locator('#viewer').boundingBox();
      assert.ok(viewer.width >= 400 && viewer.height >= 350, `image area ${viewer.width} × ${viewer.height}`);
      assert.deepEqual(log.pageErrors, []);
      await context.close();
    } finally {
      await server.stop();
    }
  });
});

describe('the first view', () => {
  // The page draws the fitted first view from its tiles as soon as they are all there; the viewer
  // then draws the same tiles and takes over. The two pictures must be the same, on an image whose
  // sizes are odd at every level (the last tiles are partial and the level sizes not whole).
  test('the first view the page draws is the picture the viewer then draws', async () => {
    const server = await startServer(demoFile('viewer-odd', ['--width', '3001', '--height', '2001', '--frames-t', '1', '--planes-z', '1', '--seed', '9']));
    try {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.addInitScript(() => {
        // The page's drawing as it is first shown, and when it was shown.
        new MutationObserver(() => {
          const canvas = document.querySelector('canvas.first-view');
          if (!canvas || canvas.hidden || window.firstView) return;
          window.firstView = {
            pixels: canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height),
            viewState: document.body.dataset.viewState,
          };
        }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden', 'data-view-state'] });
      });
      await page.goto(keyedAddress(server.base, '/res/index.html'));
      await waitForView(page);
      await page.waitForFunction(() => window.firstView && !document.querySelector('canvas.first-view'));
      const diff = await page.evaluate(async () => {
        await new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); });
        const osd = document.querySelector('#viewer .openseadragon-canvas canvas');
        const a = window.firstView.pixels;
        const b = osd.getContext('2d').getImageData(0, 0, osd.width, osd.height);
        if (a.width !== b.width || a.height !== b.height) return { size: [a.width, a.height, b.width, b.height] };
        let sum = 0;
        let far = 0;
        let lit = 0;
        for (let i = 0; i < a.data.length; i += 4) {
          let d = 0;
          for (let k = 0; k < 3; k += 1) d = Math.max(d, Math.abs(a.data[i + k] - b.data[i + k]));
          sum += d;
          if (d > 8) far += 1;
          if (a.data[i + 3] > 0) lit += 1;
        }
        const n = a.data.length / 4;
        return { mean: sum / n, far: far / n, lit: lit / n, state: window.firstView.viewState };
      });
      assert.equal(diff.size, undefined, `canvas sizes ${diff.size}`);
      assert.equal(diff.state, 'ready', 'the view is complete once the page has drawn it');
      assert.ok(diff.lit > 0.5, `the page drew ${(diff.lit * 100).toFixed(1)} % of the view`);
      assert.ok(diff.mean < 0.5 && diff.far < 0.002, `the pictures differ: mean ${diff.mean.toFixed(3)}, ${(diff.far * 100).toFixed(2)} % of pixels by more than 8`);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await server.stop();
    }
  });
});

describe('viewer without a document and with failing requests', () => {
  test('no document: a calm start screen, no tiles, no errors', async () => {
    const server = await startServer(null);
    try {
      const { page, context, log } = await openPage(browser, server.base);
      await page.waitForFunction(() => document.body.dataset.viewState === 'empty');
      assert.ok(await page.locator('#start-screen').isVisible());
      assert.match(await page.locator('#start-text').textContent(), /tqv-serve/);
      assert.ok(!(await page.locator('#btn-open').isVisible()), 'no Open… without the desktop bridge');
      assert.equal(log.tileRequests.length, 0);
      assert.deepEqual(log.pageErrors, []);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  test('a server that stops answering: a short message, no uncaught error', async () => {
    const server = await startServer(demoFile('viewer-stop', ['--width', '512', '--height', '512', '--frames-t', '2', '--planes-z', '3']));
    const { page, context, log } = await openPage(browser, server.base);
    await waitForView(page);
    await server.stop();
    // A time point (the next plane was loaded ahead and would still show).
    await page.keyboard.press(']');
    await page.locator('.toast-item', { hasText: 'could not be loaded' }).waitFor({ timeout: 10000 });
    assert.deepEqual(log.pageErrors, []);
    await context.close();
  });
});
