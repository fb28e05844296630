// "Save view as PNG": the screen export has the view's size and shows what the view shows, with
// the scale bar and the channel legend burned in; the full-resolution export is the shown region
// at full resolution, fetched as PNG tiles of the full level.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { fixtureFile, waitForView, pixelsOf } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString('latin1'), 'PNG');
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

async function savePng(page, resolution) {
  // The picture is one of the ways out of the Export dialog.
  await page.locator('#btn-export-open').click();
  await page.locator('#export-res').selectOption(resolution);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-export').click()]);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('export-dialog').open);
  return readFile(await download.path());
}

/** Every pixel of a rectangle of a PNG, read by the browser: [[r, g, b], …]. */
async function region(page, png, x0, y0, w, h) {
  const pts = [];
  for (let y = y0; y < y0 + h; y += 2) for (let x = x0; x < x0 + w; x += 2) pts.push([x, y]);
  return pixelsOf(page, png, pts);
}

const near = (p, q, tol = 40) => p.every((v, i) => Math.abs(v - q[i]) <= tol);

// Image pixel (64, 64) in the centre at one screen pixel per image pixel: the 256 x 256 image
// (red, green / blue, white quadrants, a black centre square) lies right of and below the centre.
const HASH = '#x=64&y=64&zoom=1';

test('the screen export is the view at its size, with the scale bar and the legend burned in', async () => {
  await withPage(shared.browser, fixtureFile('rgb'), `/res/index.html${HASH}`, async ({ page, log }) => {
    await waitForView(page);
    const canvas = await page.evaluate(() => {
      const c = document.querySelector('#viewer canvas');
      return { width: c.width, height: c.height };
    });
    const png = await savePng(page, 'screen');
    assert.deepEqual(pngSize(png), canvas);
    const cx = Math.floor(canvas.width / 2);
    const cy = Math.floor(canvas.height / 2);
    const [red, green, blue, white] = await pixelsOf(page, png, [[cx - 20, cy - 20], [cx + 100, cy - 20], [cx - 20, cy + 100], [cx + 100, cy + 100]]);
    assert.ok(near(red, [255, 0, 0]), `red ${red}`);
    assert.ok(near(green, [0, 255, 0]), `green ${green}`);
    assert.ok(near(blue, [0, 0, 255]), `blue ${blue}`);
    assert.ok(near(white, [255, 255, 255]), `white ${white}`);

    // The corners lie outside the image: only the burned-in marks are drawn there.
    const corner = (png2, left) => region(page, png2, left ? 0 : canvas.width - 240, canvas.height - 90, 240, 90);
    const isWhite = (p) => p.every((v) => v > 230);
    const barExport = await corner(png, false);
    const barScreen = await page.evaluate(({ w, h }) => {
      const c = document.querySelector('#viewer canvas');
      const d = c.getContext('2d').getImageData(w - 240, h - 90, 240, 90).data;
      const out = [];
      for (let i = 0; i < d.length; i += 8) out.push([d[i], d[i + 1], d[i + 2]]);
      return out;
    }, { w: canvas.width, h: canvas.height });
    assert.ok(barExport.filter(isWhite).length > 20, 'the scale bar is burned in');
    assert.equal(barScreen.filter(isWhite).length, 0, 'the view itself has nothing in that corner');
    const legend = await region(page, png, 0, canvas.height - 200, 240, 200);
    for (const colour of [[0, 0, 255], [0, 255, 0], [255, 0, 0]]) {
      assert.ok(legend.some((p) => near(p, colour, 10)), `legend swatch ${colour}`);
    }
    assertQuiet(log);
  });
});

test('the full-resolution export is the shown region at full resolution', async () => {
  await withPage(shared.browser, fixtureFile('rgb'), `/res/index.html${HASH}`, async ({ page, log }) => {
    await waitForView(page);
    const before = log.tileRequests.length;
    const png = await savePng(page, 'full');
    // The whole image is in view, so the region is the image.
    assert.deepEqual(pngSize(png), { width: 256, height: 256 });
    const asked = log.tileRequests.slice(before);
    assert.deepEqual(asked.map((q) => [q.reqpower, q.tilex, q.tiley, q.format]), [['8', '0', '0', 'png']]);
    const [red, green, blue, white, black] = await pixelsOf(page, png, [[64, 64], [192, 64], [64, 150], [200, 150], [128, 128]]);
    assert.deepEqual(red, [255, 0, 0]);
    assert.deepEqual(green, [0, 255, 0]);
    assert.deepEqual(blue, [0, 0, 255]);
    assert.deepEqual(white, [255, 255, 255]);
    assert.deepEqual(black, [0, 0, 0]);
    assertQuiet(log);
  });
});

test('a zoomed-in full-resolution export holds only the shown part of the image', async () => {
  await withPage(shared.browser, fixtureFile('rgb'), '/res/index.html#x=10&y=64&zoom=8', async ({ page, log }) => {
    await waitForView(page);
    const canvas = await page.evaluate(() => {
      const c = document.querySelector('#viewer canvas');
      return { width: c.width, height: c.height };
    });
    const png = await savePng(page, 'full');
    const size = pngSize(png);
    // At 8 screen pixels per image pixel the view shows its size over 8 (rounded outwards); on
    // the left it reaches beyond the image, which the region leaves out.
    assert.ok(Math.abs(size.width - (10 + canvas.width / 16)) <= 2, `width ${size.width}`);
    assert.ok(Math.abs(size.height - canvas.height / 8) <= 2, `height ${size.height}`);
    // Its top corners lie in the red quadrant (the legend covers the lower left of so small an export).
    const corners = await pixelsOf(page, png, [[size.width - 4, 3], [3, 3]]);
    assert.deepEqual(corners, [[255, 0, 0], [255, 0, 0]]);
    assertQuiet(log);
  });
});
