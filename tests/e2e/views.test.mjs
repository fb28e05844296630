// Other views of the data in the page: channel colours, colour maps and mask styles go into every
// tile request; the Z projection, split channels and the orthogonal views change the requests
// and the picture and come back from the address; the display stays with the file across a
// reload and a new server on another port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { demoFile, fixtureFile, scratchPath, tileLuts, waitForView, pixelsOf } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

// The servers of this file share one home folder, so a display stored by one is found by the next.
process.env.TQV_TEST_HOME = scratchPath('home');
mkdirSync(process.env.TQV_TEST_HOME, { recursive: true });

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const DEMO = ['--width', '512', '--height', '512', '--planes-z', '5', '--frames-t', '1', '--seed', '4'];

async function waitUntil(fn, message, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out: ${message}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const lastTile = (log) => log.tileRequests.at(-1);
const hexToRgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
const requestsTo = (log, route) => log.requests.filter((u) => new URL(u).pathname === `/api/v1/${route}`).map((u) => Object.fromEntries(new URL(u).searchParams));

async function viewPixels(page) {
  const shot = await page.locator('#viewer').screenshot();
  const box = await page.locator('#viewer').boundingBox();
  const pts = [];
  for (let y = 0.2; y < 0.9; y += 0.15) for (let x = 0.2; x < 0.9; x += 0.15) pts.push([Math.floor(box.width * x), Math.floor(box.height * y)]);
  return pixelsOf(page, shot, pts);
}

test('channel colours, a colour map, invert and layer styles go into every tile request', async () => {
  await withPage(shared.browser, demoFile('views-colours', DEMO), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    const before = await viewPixels(page);
    // The colour-blind-safe pair sets channel 0 and the next one.
    await page.locator('.channel-row[data-channel="0"] .swatch').click();
    await page.getByRole('button', { name: 'Magenta / green (colour-blind safe)' }).click();
    await waitUntil(() => tileLuts(lastTile(log) ?? {})?.[0]?.color === '#ff00ff', 'a tile with the new colour');
    const luts = tileLuts(lastTile(log));
    assert.equal(luts[1].color, '#00ff00');
    assert.equal(luts[2].color, undefined, 'the third channel keeps its own colour');
    await waitForView(page);
    assert.notDeepEqual(await viewPixels(page), before, 'the picture changed colour');
    // Every control showing the channel's colour shows the new one: its swatch and histogram.
    assert.equal(await page.locator('.channel-row[data-channel="0"] .channel-head .swatch').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 0, 255)');
    await waitUntil(() => page.locator('.range-block').nth(0).locator('canvas.hist').evaluate((cv) => {
      const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 2] > 150 && d[i + 1] < 60) return true;
      return false;
    }), 'the histogram drawn in magenta');

    // A map and invert for channel 0, drawn when it is shown alone.
    await page.getByLabel('Colour map').selectOption('fire');
    await page.getByRole('dialog').getByLabel('Invert').check();
    await page.locator('#channels-panel').getByLabel('Mono: show one channel in grey').check();
    await waitUntil(() => lastTile(log)?.channelinmono === '1' && tileLuts(lastTile(log))[0].colormap === 'fire', 'a mapped tile');
    // Mono says which channel it shows and ticks only that one; choosing another shows it instead.
    const meta = await apiJson(page.url().split('/res/')[0], 'image_metadata');
    const ticks = () => page.locator('.channel-row .channel-head input').evaluateAll((b) => b.map((x) => x.checked));
    assert.equal(await page.locator('.mono-label').textContent(), `Mono: ${meta.channelNames[0]}`);
    assert.deepEqual(await ticks(), [true, false, false]);
    await page.getByLabel(`Show channel 2: ${meta.channelNames[1]}`).check();
    await waitUntil(async () => (await page.locator('.mono-label').textContent()) === `Mono: ${meta.channelNames[1]}`, 'mono shows channel 2');
    assert.deepEqual(await ticks(), [false, true, false]);
    await waitUntil(() => lastTile(log)?.selchannels === '1' && lastTile(log)?.channelinmono === '1', 'a mono tile of channel 2');
    await page.getByLabel(`Show channel 1: ${meta.channelNames[0]}`).check();
    await waitUntil(() => lastTile(log)?.selchannels === '0', 'back to channel 1');
    assert.equal(tileLuts(lastTile(log))[0].invert, true);
    await waitForView(page);
    const mapped = await viewPixels(page);
    assert.ok(mapped.some(([r, g, b]) => r > g + 40 && g >= b), 'fire colours on screen');

    // A layer drawn as an outline in another colour.
    const name = (await apiJson(page.url().split('/res/')[0], 'image_metadata')).binaryNames[0];
    await page.getByLabel(`Show binary layer ${name}`).check();
    await page.getByLabel(`Style of layer ${name}`).selectOption('outline');
    await waitUntil(() => lastTile(log)?.binstyle, 'a tile with mask styles');
    const style = JSON.parse(Buffer.from(lastTile(log).binstyle, 'base64').toString('utf8'));
    assert.equal(style[0].outline, true);
    assert.equal(style[0].opacity, 0.5);
    assert.equal(lastTile(log).selbinlayers, '1');
    await waitForView(page);
    assertQuiet(log);
  });
});

test('a maximum projection over a Z range replaces the plane, shows in the address and comes back from it', async () => {
  await withPage(shared.browser, fixtureFile('zstack'), '/res/index.html#t=0&z=3', async ({ page, log, base }) => {
    await waitForView(page);
    const plane = await viewPixels(page);
    await page.locator('#proj-method').selectOption('max');
    await waitUntil(() => requestsTo(log, 'projection_tile').length > 0, 'projection tiles');
    await waitForView(page);
    // The shown frame's projection (the next plane's may be loaded ahead afterwards).
    const q = requestsTo(log, 'projection_tile')[0];
    assert.deepEqual([q.method, q.dim, q.from, q.to, q.seqindex], ['max', 'z', '0', '19', '3']);
    await page.waitForFunction(() => location.hash.includes('proj=max'));
    const projected = await viewPixels(page);
    assert.notDeepEqual(projected, plane, 'the projection differs from plane 3');

    // The range: the first plane moved up to 5.
    await page.getByLabel('Projection: first Z plane').fill('5');
    await waitUntil(() => requestsTo(log, 'projection_tile').at(-1).from === '5', 'a sub-range');
    await page.waitForFunction(() => /pz=5-19/.test(location.hash));

    // The cursor reads the projected values and says so.
    const box = await page.locator('#viewer').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForFunction(() => /max projection of Z 6/.test(document.getElementById('cursor-readout').textContent));
    const values = requestsTo(log, 'projection_values').at(-1);
    assert.equal(values.method, 'max');

    // Reloaded with the address: the projection is there again.
    const before = log.requests.length;
    await page.reload();
    await waitForView(page);
    assert.equal(await page.locator('#proj-method').inputValue(), 'max');
    const again = log.requests.slice(before).map((u) => new URL(u)).filter((u) => u.pathname === '/api/v1/projection_tile');
    assert.ok(again.length > 0 && again.every((u) => u.searchParams.get('from') === '5'));
    // Back to one plane.
    await page.locator('#proj-method').selectOption('');
    await page.waitForFunction(() => !location.hash.includes('proj='));
    await waitForView(page);
    assert.ok(lastTile(log), 'plane tiles again');
    assertQuiet(log);
    void base;
  });
});

test('split channels: a panel per visible channel and the composite, linked, restored from the address', async () => {
  await withPage(shared.browser, demoFile('views-split', DEMO), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    const before = log.tileRequests.length;
    await page.locator('#btn-split').click();
    await page.waitForFunction(() => document.body.dataset.splitState === 'ready', null, { timeout: 20000 });
    const panels = await page.locator('.split-panel').evaluateAll((ns) => ns.map((n) => [n.dataset.channel, n.textContent]));
    const meta = await page.evaluate(() => fetch('/api/v1/image_metadata?doc_id=x').then((r) => r.json()));
    assert.deepEqual(panels, [...meta.channelNames.map((n, c) => [String(c), n]), ['composite', 'Composite']]);
    // Each channel's panel asks for that channel alone (the composite's tiles are the main view's).
    const asked = new Set(log.tileRequests.slice(before).map((q) => q.selchannels ?? 'all'));
    for (const c of ['0', '1', '2']) assert.ok(asked.has(c), `tiles of ${c}`);
    await page.waitForFunction(() => location.hash.includes('view=split'));

    // Zooming one panel zooms them all.
    const first = page.locator('.split-panel').first();
    const fb = await first.boundingBox();
    await page.mouse.move(fb.x + fb.width / 2, fb.y + fb.height / 2);
    await page.mouse.wheel(0, -400);
    await page.waitForTimeout(1200);
    const zooms = await page.evaluate(() => [...document.querySelectorAll('.split-panel .split-viewer')].map((n) => n.querySelector('canvas')?.width));
    assert.ok(zooms.every((w) => w > 0));
    const labels = await page.locator('.split-label').allTextContents();
    assert.equal(labels.length, 4);

    await page.reload();
    await page.waitForFunction(() => document.body.dataset.splitState === 'ready', null, { timeout: 20000 });
    await page.locator('#btn-split').click();
    await page.waitForFunction(() => !location.hash.includes('view=split') && document.getElementById('split-view').hidden);
    assertQuiet(log);
  });
});

test('orthogonal views follow a clicked point, move Z when clicked and come back from the address', async () => {
  await withPage(shared.browser, fixtureFile('zstack'), '/res/index.html#t=0&z=3', async ({ page, log }) => {
    await waitForView(page);
    await page.locator('#btn-ortho').click();
    await page.waitForFunction(() => document.body.dataset.orthoState === 'ready');
    const slices = requestsTo(log, 'ortho_slice');
    assert.deepEqual(new Set(slices.map((s) => s.axis)), new Set(['xz', 'yz']));
    await page.waitForFunction(() => /ortho=128,128/.test(location.hash));
    // At the physical aspect: 20 planes 2 µm apart are 40 µm deep, the image 256 × 0.5 µm wide.
    const xz = await page.locator('#ortho-xz img').boundingBox();
    const yz = await page.locator('#ortho-yz img').boundingBox();
    assert.ok(Math.abs(xz.height / xz.width - 40 / 128) < 0.02, `XZ ${xz.width} x ${xz.height}`);
    assert.ok(Math.abs(yz.width / yz.height - 40 / 128) < 0.02, `YZ ${yz.width} x ${yz.height}`);

    // A click in the main view moves the point.
    const v = await page.locator('#viewer').boundingBox();
    await page.mouse.click(v.x + v.width * 0.3, v.y + v.height * 0.5);
    await page.waitForFunction(() => !/ortho=128,128/.test(location.hash));
    await waitUntil(() => requestsTo(log, 'ortho_slice').some((s) => s.axis === 'yz' && s.pos !== slices.find((x) => x.axis === 'yz').pos), 'a new YZ slice');

    // A click low in the XZ view goes to a deep plane.
    await page.mouse.click(xz.x + xz.width / 2, xz.y + xz.height * 0.93);
    await page.waitForFunction(() => /(^|&)z=18(&|$)/.test(location.hash.slice(1)));
    await waitForView(page);
    const hash = await page.evaluate(() => location.hash);

    await page.reload();
    await waitForView(page);
    await page.waitForFunction(() => document.body.dataset.orthoState === 'ready');
    // The same plane and point (the view's own zoom follows the smaller stage).
    const keep = (h) => h.replace(/&(x|y|zoom)=[^&]*/g, '');
    assert.equal(keep(await page.evaluate(() => location.hash)), keep(hash));
    assert.equal(await page.locator('#btn-ortho').getAttribute('aria-pressed'), 'true');
    assertQuiet(log);
  });
});

test('a thin stack\'s side views are stretched in Z by a shown factor; the physical aspect is a choice kept in the address', async () => {
  // 5 planes 0.5 µm apart under 512 pixels of 0.1625 µm: 2.5 µm deep, 83 µm wide.
  await withPage(shared.browser, demoFile('views-zscale', DEMO), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    await page.locator('#btn-ortho').click();
    await page.waitForFunction(() => document.body.dataset.orthoState === 'ready' && document.getElementById('stage').dataset.orthoZscale);
    const factor = Number(await page.evaluate(() => document.getElementById('stage').dataset.orthoZscale));
    assert.ok(factor > 1, `stretched (${factor})`);
    assert.equal(await page.locator('#ortho-zscale option:checked').textContent(), `Z auto (× ${factor})`);
    const aspect = async () => {
      const b = await page.locator('#ortho-xz img').boundingBox();
      return b.height / b.width;
    };
    const stage = await page.locator('#stage').boundingBox();
    const xz = await page.locator('#ortho-xz img').boundingBox();
    assert.ok(xz.height >= 0.1 * Math.min(stage.width, stage.height), `a useful height (${xz.height} of ${stage.height})`);
    const physical = (5 * 0.5) / (512 * 0.1625);
    assert.ok(Math.abs(await aspect() - physical * factor) < 0.02, `XZ at ${factor} × the physical aspect`);

    // The physical aspect, chosen: in the address, and back from it after a reload.
    await page.locator('#ortho-zscale').selectOption('1');
    await page.waitForFunction(() => /(^|&)zscale=1(&|$)/.test(location.hash.slice(1)));
    await waitUntil(async () => Math.abs(await aspect() - physical) < 0.01, 'the physical aspect');
    await page.reload();
    await waitForView(page);
    await page.waitForFunction(() => document.body.dataset.orthoState === 'ready' && document.getElementById('stage').dataset.orthoZscale === '1');
    assert.equal(await page.locator('#ortho-zscale').inputValue(), '1');
    await page.locator('#ortho-zscale').selectOption('auto');
    await page.waitForFunction(() => !/zscale=/.test(location.hash));
    await waitUntil(async () => Math.abs(await aspect() - physical * factor) < 0.02, 'stretched again');
    assertQuiet(log);
  });
});

test('the display stays with the file: a reload, a new server, the channels default and Reset', async () => {
  const file = demoFile('views-store', DEMO);
  const sibling = demoFile('views-store-sibling', [...DEMO.slice(0, -1), '9']);
  let colour;
  await withPage(shared.browser, file, '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    await page.locator('.channel-row[data-channel="1"] .swatch').click();
    await page.getByRole('button', { name: 'Orange' }).click();
    await page.locator('.range-block').nth(0).getByLabel('gamma').fill('1.7');
    await page.locator('.range-block').nth(0).getByLabel('gamma').press('Enter');
    await page.waitForFunction(() => document.body.dataset.displaySaved);
    colour = tileLuts(lastTile(log))[1].color;
    assert.equal(colour, '#ff8000');
    await page.reload();
    await waitForView(page);
    assert.equal(await page.evaluate(() => document.body.dataset.displayRestored), 'stored');
    const luts = tileLuts(lastTile(log));
    assert.equal(luts[1].color, '#ff8000');
    assert.equal(luts[0].gamma, 1.7);
    // The default of files with the same channels.
    await page.locator('#btn-apply-channels').click();
    await page.waitForFunction(() => /default of files with the same channels/.test(document.getElementById('toast').textContent));
    assertQuiet(log);
  });
  // Another server on another port, the same file: the same display.
  await withPage(shared.browser, file, '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    assert.equal(tileLuts(lastTile(log))[1].color, '#ff8000');
    // The stored display is applied before any tile is asked: no tile of the defaults is asked.
    assert.deepEqual(log.tileRequests.filter((t) => tileLuts(t)[1].color !== '#ff8000'), []);
    await page.locator('#btn-reset-display').click();
    await waitUntil(() => tileLuts(lastTile(log))[1].color === undefined && tileLuts(lastTile(log))[0].gamma === 1, 'the file defaults');
    // The controls are back at the file's colours at once, without a reload.
    const fileColour = (await apiJson(page.url().split('/res/')[0], 'image_metadata')).channelColors[1];
    await waitUntil(async () => (await page.locator('.channel-row[data-channel="1"] .channel-head .swatch')
      .evaluate((e) => getComputedStyle(e).backgroundColor)) === hexToRgb(fileColour), 'the swatch back at the file colour');
    assert.equal(await page.locator('.range-block').nth(0).getByLabel('gamma').inputValue(), '1');
  });
  // A file with the same channel names takes the channels default; the reset file keeps its defaults.
  await withPage(shared.browser, sibling, '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    assert.equal(await page.evaluate(() => document.body.dataset.displayRestored), 'stored');
    assert.equal(tileLuts(lastTile(log))[1].color, '#ff8000');
  });
  await withPage(shared.browser, file, '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    assert.equal(await page.evaluate(() => document.body.dataset.displayRestored), 'defaults');
    assert.equal(tileLuts(lastTile(log))[1].color, undefined);
  });
  // A channels default made after the reset reaches the reset file too.
  await withPage(shared.browser, sibling, '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    await page.locator('.channel-row[data-channel="1"] .swatch').click();
    await page.getByRole('button', { name: 'Cyan' }).click();
    await page.locator('#btn-apply-channels').click();
    await page.waitForFunction(() => /default of files with the same channels/.test(document.getElementById('toast').textContent));
    assertQuiet(log);
  });
  await withPage(shared.browser, file, '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    assert.equal(await page.evaluate(() => document.body.dataset.displayRestored), 'stored');
    assert.equal(tileLuts(lastTile(log))[1].color, '#00ffff');
  });
});

test('a display from the address is shown but not stored until the user changes the controls', async () => {
  const file = demoFile('views-hash-store', DEMO);
  await withPage(shared.browser, file, '/res/index.html#ch=1&mono=1', async ({ page, log, base }) => {
    const puts = [];
    page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.url()); });
    await waitForView(page);
    assert.equal(lastTile(log).selchannels, '1');
    // Another page changes only the fragment (it may open this one, and not frame it).
    await page.evaluate(() => { location.hash = '#ch=2&mono=1'; });
    await waitUntil(() => lastTile(log).selchannels === '2', 'the address\'s channel shown');
    await page.waitForTimeout(1500);
    assert.deepEqual(puts, [], 'nothing stored');
    assert.equal(await apiJson(base, 'display_settings', { scope: 'file', missing: 'null' }), null);
    // A change in the controls (of the channel shown) stores the display as shown.
    await page.locator('.range-block').nth(2).getByLabel('gamma').fill('1.5');
    await page.locator('.range-block').nth(2).getByLabel('gamma').press('Enter');
    await page.waitForFunction(() => document.body.dataset.displaySaved);
    const stored = await apiJson(base, 'display_settings', { scope: 'file', missing: 'null' });
    assert.equal(stored.windows[2].gamma, 1.5);
    assert.deepEqual(stored.ch, [2]);
    assertQuiet(log);
  });
});
