// The Export dialog: a movie made on the server plays in Chromium's own <video>, with the
// duration and size asked for; a montage holds the visible channels and the composite with their
// labels; an OME-TIFF of the frame shown comes back as a TIFF.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { demoFile, waitForView, apiFetch } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const file = () => demoFile('export-dialog', ['--width', '320', '--height', '240', '--frames-t', '5', '--planes-z', '2', '--seed', '2']);

async function openDialog(page) {
  await page.locator('#btn-export-open').click();
  await page.waitForFunction(() => document.getElementById('export-dialog')?.open);
}

test('a movie from the dialog plays in the browser with its frame rate, frames and size', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    await openDialog(page);
    // The format the browser plays: H.264 where it has it, else VP9.
    const mp4 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.640028"') !== '');
    await page.locator('#movie-format').selectOption(mp4 ? 'mp4' : 'webm');
    await page.locator('#movie-rate').fill('5');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-movie').click()]);
    await page.waitForFunction(() => document.getElementById('export-dialog').dataset.job === 'done');
    assert.equal(await page.locator('#export-count').textContent(), '5 of 5');
    assert.match(download.suggestedFilename(), mp4 ? /\.mp4$/ : /\.webm$/);
    const bytes = await readFile(await download.path());
    const played = await page.evaluate(async ({ b64, type }) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const video = document.createElement('video');
      video.muted = true;
      video.src = URL.createObjectURL(new Blob([data], { type }));
      await new Promise((resolve, reject) => { video.onloadedmetadata = resolve; video.onerror = () => reject(new Error('the video did not load')); });
      return { duration: video.duration, width: video.videoWidth, height: video.videoHeight };
    }, { b64: bytes.toString('base64'), type: mp4 ? 'video/mp4' : 'video/webm' });
    assert.deepEqual([played.width, played.height], [320, 240]);
    assert.ok(Math.abs(played.duration - 1) < 0.05, `5 frames at 5 fps last a second, not ${played.duration}`);
    assertQuiet(log);
  });
});

test('the palette\'s "export movie" opens the dialog at the movie, and Escape closes it', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log }) => {
    await waitForView(page);
    await page.keyboard.press('Control+K');
    await page.keyboard.type('export movie');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('export-dialog')?.open);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'movie-dim');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('export-dialog').open);
    assertQuiet(log);
  });
});

test('a montage of the channels and the composite, and an OME-TIFF of the frame shown', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log, base }) => {
    await waitForView(page);
    await openDialog(page);
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-montage').click()]);
    const montage = JSON.parse(await page.evaluate(() => document.getElementById('export-dialog').dataset.montage));
    const names = (await apiJson(base, 'image_metadata')).channelNames;
    assert.deepEqual(montage.labels, [...names, 'Composite']);
    const png = await readFile(await download.path());
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [montage.width, montage.height]);
    // Four pictures of 384 x 288 in two columns, each with its label line under it.
    assert.equal(montage.width, 2 * 384 + 4);

    await page.locator('#tiff-what').selectOption('shown');
    const [tiff] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-ome-tiff').click()]);
    await page.waitForFunction(() => document.getElementById('export-dialog').dataset.job === 'done');
    const bytes = await readFile(await tiff.path());
    assert.equal(bytes.subarray(0, 2).toString('latin1'), 'II');
    assert.match(tiff.suggestedFilename(), /\.ome\.tif$/);
    assertQuiet(log);
  });
});

test('a montage over time: every Nth time point, labelled with its acquisition time', async () => {
  await withPage(shared.browser, file(), '/res/index.html', async ({ page, log, base }) => {
    await waitForView(page);
    const recorded = await apiJson(base, 'image_recorded_data');
    const times = new Set(recorded.rowdata.map((r) => r.ACQTIME));
    // The labels take the times once the page has the recorded data (the time slider shows one).
    await page.waitForFunction(() => [...document.querySelectorAll('#dims *')].some((e) => /\d+:\d\d:\d\d/.test(e.textContent)));
    await openDialog(page);
    await page.locator('#montage-mode').selectOption('t');
    await page.locator('#montage-step').fill('2');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-montage').click()]);
    const montage = JSON.parse(await page.evaluate(() => document.getElementById('export-dialog').dataset.montage));
    assert.equal(montage.labels.length, 3, `time points 1, 3 and 5 of 5: ${montage.labels}`);
    const parsed = montage.labels.map((l) => /^(\S+) (\d+) · (.+)$/.exec(l));
    assert.ok(parsed.every(Boolean), `each label names its time point and time: ${montage.labels}`);
    assert.deepEqual(parsed.map((m) => Number(m[2])), [1, 3, 5]);
    assert.ok(parsed.every((m) => times.has(m[3])), 'the times are the recorded acquisition times');
    assert.equal(new Set(parsed.map((m) => m[3])).size, 3);
    // Three pictures in a 2 x 2 grid.
    const png = await readFile(await download.path());
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [montage.width, montage.height]);
    assert.equal(montage.width, 2 * 384 + 4);
    assertQuiet(log);
  });
});

test('Cancel stops a movie on the server, saves nothing, and the next movie runs', async () => {
  const big = demoFile('export-dialog-long', ['--width', '1024', '--height', '1024', '--frames-t', '120', '--seed', '3']);
  await withPage(shared.browser, big, '/res/index.html', async ({ page, log, base }) => {
    await waitForView(page);
    await openDialog(page);
    let downloads = 0;
    page.on('download', () => { downloads += 1; });
    const started = page.waitForResponse((r) => r.url().includes('/api/v1/movie') && r.request().method() === 'POST');
    await page.locator('#btn-movie').click();
    const { job } = await (await started).json();
    await page.waitForFunction(() => /^\d+ of 120$/.test(document.getElementById('export-count').textContent));
    await page.locator('#export-cancel').click();
    await page.waitForFunction(() => document.getElementById('export-dialog').dataset.job === 'cancelled');
    assert.match(await page.locator('#export-message').textContent(), /cancelled/);
    // The server forgot the job (its files with it): asking for it again finds nothing.
    const res = await apiFetch(`${base}/api/v1/jobs/${job}`, { cache: 'no-store' });
    assert.equal(res.status, 404, `the job after Cancel answered ${res.status}`);
    assert.equal(downloads, 0);
    // A short movie afterwards runs to its end.
    await page.locator('#movie-to').fill('3');
    await page.locator('#movie-level').selectOption('2');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-movie').click()]);
    await page.waitForFunction(() => document.getElementById('export-dialog').dataset.job === 'done');
    assert.match(download.suggestedFilename(), /\.mp4$/);
    assertQuiet(log);
  });
});

test('a movie of the part in view carries the view\'s Z projection and comes out at that part\'s size', async () => {
  await withPage(shared.browser, file(), '/res/index.html#t=0&z=0&proj=max&x=160&y=120&zoom=4', async ({ page, log }) => {
    await waitForView(page);
    await openDialog(page);
    await page.locator('#movie-area').selectOption('view');
    await page.locator('#movie-to').fill('5');
    await page.locator('#movie-step').fill('2');
    await page.locator('#movie-annotations').check();
    const posted = page.waitForRequest((r) => r.url().includes('/api/v1/movie') && r.method() === 'POST');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#btn-movie').click()]);
    const body = JSON.parse((await posted).postData());
    await page.waitForFunction(() => document.getElementById('export-dialog').dataset.job === 'done');
    assert.deepEqual(body.projection, { dim: 'z', from: 0, to: 1, method: 'max' });
    assert.equal(body.annotations, true);
    assert.deepEqual([body.range, body.step], [[0, 4], 2]);
    assert.equal(await page.locator('#export-count').textContent(), '3 of 3', 'time points 1, 3 and 5');
    // At zoom 4 the 1280 x 800 page shows a part of the 320 x 240 image around its centre.
    const [x, y, w, h] = body.rect;
    assert.ok(w < 320 && h < 240 && x > 0 && y > 0 && x + w <= 320 && y + h <= 240, `the part in view: ${body.rect}`);
    assert.ok(Math.abs(x + w / 2 - 160) <= 1 && Math.abs(y + h / 2 - 120) <= 1, `centred on 160, 120: ${body.rect}`);
    const bytes = await readFile(await download.path());
    const size = await page.evaluate(async (b64) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const video = document.createElement('video');
      video.muted = true;
      video.src = URL.createObjectURL(new Blob([data], { type: 'video/mp4' }));
      await new Promise((resolve) => { video.onloadedmetadata = resolve; video.onerror = resolve; });
      return [video.videoWidth, video.videoHeight];
    }, bytes.toString('base64'));
    const canPlay = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.640028"') !== '');
    // The part's own pixels, made even for the codec (Chromium without H.264 reads no size).
    if (canPlay) assert.deepEqual(size, [w + (w % 2), h + (h % 2)]);
    assert.equal(bytes.subarray(4, 8).toString('latin1'), 'ftyp');
    assertQuiet(log);
  });
});
