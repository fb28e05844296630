// The 3D view: it asks exactly the slices' tiles that volume_info names, draws a volume that is
// not one flat colour, follows the time point and the display (and not a move in Z alone),
// toggles back to 2D, and says so plainly when WebGL is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fixtureFile, waitForView, pixelsOf, keyedAddress } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const GL_NOISE = [/WebGL|GPU|swiftshader|GL Driver/i];

async function volumeReady(page, after = 0) {
  await page.waitForFunction((n) => {
    const v = document.getElementById('volume-view');
    return v.dataset.state === 'ready' && Number(v.dataset.frames ?? 0) > n;
  }, after, { timeout: 20000 });
}

async function waitUntil(fn, timeout = 20000) {
  const end = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
}

const tileKey = (q) => `${q.seqindex}/${q.reqpower}/${q.tilex}/${q.tiley}`;
const expectedTiles = (info) => info.slices.flatMap((s) => s.tiles.map((t) => `${s.seqIndex}/${t.reqPower}/${t.xTile}/${t.yTile}`)).sort();

async function volumePixels(page) {
  const shot = await page.locator('#volume-view canvas').screenshot();
  const box = await page.locator('#volume-view canvas').boundingBox();
  const pts = [];
  for (let y = 0.1; y < 1; y += 0.1) for (let x = 0.1; x < 1; x += 0.1) pts.push([Math.floor(box.width * x), Math.floor(box.height * y)]);
  return pixelsOf(page, shot, pts);
}

test('the 3D view loads the slices volume_info names, draws them and toggles back to 2D', async () => {
  await withPage(shared.browser, fixtureFile('zstack'), '/res/index.html#t=0&z=3', async ({ page, log, base }) => {
    await waitForView(page);
    const meta = await apiJson(base, 'image_metadata');
    assert.equal(meta.is3d, true);
    const seq = 3;
    const info = await apiJson(base, 'volume_info', { seqindex: seq, reqpower: meta.volumeReqPower });
    assert.equal(info.zCount, 20);

    // The 2D view loads the next plane ahead once drawn; let that finish so that it is not
    // counted as the volume's.
    for (let n = -1; n !== log.tileRequests.length;) {
      n = log.tileRequests.length;
      await page.waitForTimeout(300);
    }
    const before = log.tileRequests.length;
    await page.locator('#btn-3d').click();
    await volumeReady(page);
    assert.ok(page.url().includes('view=3d'));
    const asked = log.tileRequests.slice(before).filter((q) => Number(q.reqpower) === meta.volumeReqPower);
    assert.deepEqual([...new Set(asked.map(tileKey))].sort(), expectedTiles(info));
    assert.equal(asked.length, expectedTiles(info).length, 'no tile asked twice');
    // The display of the 2D view travels with the volume's tiles.
    assert.ok(asked.every((q) => q.luts), 'every volume tile carries the display ranges');
    assert.equal(await page.locator('#volume-view').getAttribute('data-slices'), '20');

    const px = await volumePixels(page);
    const distinct = new Set(px.map((p) => p.join(',')));
    assert.ok(distinct.size > 3, `volume has ${distinct.size} colours`);
    // The bar (magenta) sweeps through the stack; where the ball (green) lies in front of it the
    // projection of both is light. Both channels reach the volume.
    assert.ok(px.some(([r, g, b]) => r > 150 && b > 150 && g < 90), 'the magenta bars show');
    assert.ok(px.some(([r, g, b]) => r > 150 && b > 150 && g > 150), 'the green ball shows over them');

    // Alpha blending draws a different picture.
    const frames = Number(await page.locator('#volume-view').getAttribute('data-frames'));
    await page.locator('#volume-view .vol-mode').selectOption('1');
    await volumeReady(page, frames);
    const px2 = await volumePixels(page);
    assert.notDeepEqual(px2, px);

    // The axes in µm, with the Z scale; a stretched Z draws a taller box and goes into the address.
    const axes = () => page.locator('#volume-view .vol-axes').textContent();
    assert.match(await axes(), new RegExp(`^x ${info.xSize} × y ${info.ySize} × z ${info.zSize} µm · 20 slices · Z × 1$`));
    const frames2 = Number(await page.locator('#volume-view').getAttribute('data-frames'));
    await page.getByLabel('Z scale of the 3D view').selectOption('3');
    await volumeReady(page, frames2);
    assert.match(await axes(), /· Z × 3$/);
    assert.ok(page.url().includes('zscale=3'));
    assert.notDeepEqual(await volumePixels(page), px2, 'the box is drawn taller');

    await page.locator('#btn-3d').click();
    await waitForView(page);
    assert.equal(await page.locator('#volume-view').isHidden(), true);
    assert.ok(!page.url().includes('view=3d'));
    assertQuiet(log, { allowConsole: GL_NOISE });
  });
});

test('the volume follows the time point and the display, but not a move in Z', async () => {
  await withPage(shared.browser, fixtureFile('zstack'), '/res/index.html#t=0&z=5&view=3d', async ({ page, log, base }) => {
    await page.waitForFunction(() => document.getElementById('volume-view').dataset.state === 'ready', null, { timeout: 20000 });
    const meta = await apiJson(base, 'image_metadata');
    const volumeAsks = () => log.requests.filter((u) => u.includes('/api/v1/volume_info')).length;
    assert.equal(volumeAsks(), 1);

    await page.keyboard.press('.');
    await page.waitForFunction(() => location.hash.includes('z=6'));
    await page.waitForTimeout(300);
    assert.equal(volumeAsks(), 1, 'a Z step keeps the volume');

    const before = log.tileRequests.length;
    await page.keyboard.press(']');
    await page.waitForFunction(() => location.hash.includes('t=1'));
    await page.waitForFunction(() => document.getElementById('volume-view').dataset.seq >= '20', null, { timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('volume-view').dataset.state === 'ready');
    assert.equal(volumeAsks(), 2);
    const info = await apiJson(base, 'volume_info', { seqindex: 26, reqpower: meta.volumeReqPower });
    const asked = log.tileRequests.slice(before).filter((q) => Number(q.reqpower) === meta.volumeReqPower);
    assert.deepEqual([...new Set(asked.map(tileKey))].sort(), expectedTiles(info));

    // Hiding channel 1 asks the volume again with that channel's gain at 0.
    const before2 = log.tileRequests.length;
    await page.keyboard.press('1');
    const volumeTiles = () => log.tileRequests.slice(before2).filter((q) => Number(q.reqpower) === meta.volumeReqPower);
    await waitUntil(() => volumeTiles().length >= expectedTiles(info).length);
    await page.waitForFunction(() => document.getElementById('volume-view').dataset.state === 'ready', null, { timeout: 20000 });
    const asked2 = volumeTiles();
    assert.ok(asked2.length >= expectedTiles(info).length, 'the volume was fetched again');
    const luts = JSON.parse(Buffer.from(asked2.at(-1).luts, 'base64').toString('utf8'));
    assert.equal(luts[0].gain, 0);
    assertQuiet(log, { allowConsole: GL_NOISE });
  });
});

test('leaving 3D while the slices load, and coming back, completes the volume', async () => {
  await withPage(shared.browser, fixtureFile('zstack'), '/res/index.html#t=0&z=4', async ({ page, log }) => {
    await waitForView(page);
    await page.locator('#btn-3d').click();
    await page.waitForFunction(() => document.getElementById('volume-view').dataset.state === 'loading', null, { timeout: 20000 });
    await page.locator('#btn-3d').click();
    await waitForView(page);
    await page.locator('#btn-3d').click();
    await volumeReady(page);
    assert.equal(await page.locator('#volume-view').getAttribute('data-slices'), '20');
    assertQuiet(log, { allowConsole: GL_NOISE });
  });
});

test('without WebGL the 3D panel says so and the page keeps working', async () => {
  await withPage(shared.browser, fixtureFile('zstack'), null, async ({ page, log, base }) => {
    await page.addInitScript(() => {
      const orig = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function getContext(kind, ...rest) {
        return /webgl/i.test(kind) ? null : orig.call(this, kind, ...rest);
      };
    });
    await page.goto(keyedAddress(base, '/res/index.html#t=0&z=2'));
    await waitForView(page);
    await page.locator('#btn-3d').click();
    await page.waitForFunction(() => document.getElementById('volume-view').dataset.state === 'nowebgl');
    assert.match(await page.locator('#volume-view .vol-message').textContent(), /not available here: this browser or its graphics driver offers no WebGL 2/);
    await page.locator('#btn-3d').click();
    await waitForView(page);
    assertQuiet(log, { allowConsole: GL_NOISE });
  });
});
