// The recorded-data panel of the viewer: the table and plot show the file's values, the current
// frame is marked, clicks move the viewer, CSV export keeps every digit and the texts as they are.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { fixtureFile, waitForView, keyedAddress } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson } from './harness_page.mjs';

let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

async function openPanel(page) {
  await waitForView(page);
  await page.waitForFunction(() => !document.getElementById('recorded-details').hidden);
  await page.locator('#recorded-details > summary').click();
  await page.waitForFunction(() => document.getElementById('recorded-panel').dataset.state === 'ready');
}

const seqOfHash = (page) => page.evaluate(() => Number(new URLSearchParams(location.hash.slice(1)).get('t')));

test('the table shows the written columns and values, markup as text, the current row marked', async () => {
  await withPage(shared.browser, fixtureFile('markup'), '/res/index.html#t=1', async ({ page, log, base }) => {
    await openPanel(page);
    const table = await apiJson(base, 'image_recorded_data');
    const titles = table.coldefs.filter((c) => !c.hidden && c.id !== 'tail').map((c) => c.title);
    assert.deepEqual(titles, ['Index', 'Time [h:m:s.ms]', 'Temperature <sup> [°C]', 'Note']);
    const headers = await page.locator('#recorded-panel .tabulator-col-title').allTextContents();
    assert.deepEqual(headers.map((h) => h.trim()), titles);
    const rows = await page.locator('#recorded-panel .tabulator-row').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('.tabulator-cell')].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => r[0]), ['1', '2', '3']);
    assert.deepEqual(rows.map((r) => r[1]), ['0:00:00.000', '0:00:01.000', '0:00:02.000']);
    // The temperature column carries the 3-decimal number format.
    assert.deepEqual(rows.map((r) => r[2]), ['36.500', '36.750', '37.125']);
    assert.equal(rows[0][3].replace(/\0+$/, ''), '<b>first</b>');
    assert.equal(await page.locator('#recorded-panel b, #recorded-panel sup, #recorded-panel script').count(), 0);
    // Frame t=1 is row 2.
    const marked = await page.locator('#recorded-panel .tabulator-row.rec-current').evaluateAll((trs) =>
      trs.map((tr) => tr.querySelector('.tabulator-cell').textContent));
    assert.deepEqual(marked, ['2']);
    assertQuiet(log);
  });
});

test('clicking a row or a plot point moves the viewer to that frame', async () => {
  await withPage(shared.browser, fixtureFile('markup'), '/res/index.html#t=0', async ({ page, log }) => {
    await openPanel(page);
    await page.locator('#recorded-panel .tabulator-row').nth(2).click();
    await page.waitForFunction(() => location.hash.includes('t=2'));
    await waitForView(page);
    // The row follows the frame once the frame is drawn.
    await page.waitForFunction(() => document.querySelector('#recorded-panel .tabulator-row.rec-current .tabulator-cell')?.textContent === '3',
      null, { timeout: 5000 });
    assert.ok(log.tileRequests.some((q) => q.seqindex === '2'), 'tiles of frame 2 were asked');

    // The plot draws the temperature against time; its leftmost point is frame 0.
    assert.equal(await page.locator('#recorded-panel .rec-plot').getAttribute('data-series'), 'TEMP');
    const over = page.locator('#recorded-panel .rec-plot .u-over');
    const box = await over.boundingBox();
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.click(box.x + 2, box.y + box.height / 2);
    await page.waitForFunction(() => location.hash.includes('t=0'));
    assert.equal(await seqOfHash(page), 0);
    await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2);
    await page.mouse.click(box.x + box.width * 0.55, box.y + box.height / 2);
    await page.waitForFunction(() => location.hash.includes('t=1'));
    assert.equal(await page.locator('#recorded-panel').getAttribute('data-current-row'), '2');
    assertQuiet(log);
  });
});

test('Export CSV writes every column with full-precision numbers and properly quoted texts', async () => {
  await withPage(shared.browser, fixtureFile('markup'), '/res/index.html', async ({ page, log, base }) => {
    await openPanel(page);
    const table = await apiJson(base, 'image_recorded_data');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#recorded-panel .rec-csv').click()]);
    assert.match(download.suggestedFilename(), /\.csv$/);
    const text = (await readFile(await download.path(), 'utf8'));
    const lines = text.split('\r\n');
    assert.equal(lines.at(-1), '', 'ends with a line break');
    assert.equal(lines[0], 'Index,Time [h:m:s.ms],Temperature <sup> [°C],Note');
    // The file's fixed-size text fields come zero-padded; the padding is not part of the text.
    const note = (r) => table.rowdata[r].NOTE.replace(/\0+$/, '');
    assert.notEqual(note(0), table.rowdata[0].NOTE);
    const quote = (t) => (/[",\r\n]|^\s|\s$/.test(t) ? `"${t.replace(/"/g, '""')}"` : t);
    assert.equal(lines[1], `1,0:00:00.000,36.5,${quote(note(0))}`);
    assert.equal(lines[2], `2,0:00:01.000,36.75,${quote(note(1))}`);
    assert.ok(lines[2].includes('"a, ""quoted"" note'));
    assert.equal(lines[3], `3,0:00:02.000,37.125,${quote(note(2))}`);
    assertQuiet(log);
  });
});

test('a file without recorded data shows no panel', async () => {
  await withPage(shared.browser, fixtureFile('noexp'), '/res/index.html', async ({ page, log, base }) => {
    await waitForView(page);
    const table = await apiJson(base, 'image_recorded_data');
    const columns = table.coldefs.filter((c) => !c.hidden && c.id !== 'tail');
    // Give the panel its chance to appear, then check that it did not.
    await page.waitForLoadState('networkidle');
    const hidden = await page.evaluate(() => document.getElementById('recorded-details').hidden);
    assert.equal(hidden, true, `columns: ${columns.map((c) => c.id)}`);
    assertQuiet(log);
  });
});

test('a browser that reports the language "C" still gets the table and the plot', async () => {
  // The desktop web view reports "C" under LANG=C; Intl refuses that tag.
  await withPage(shared.browser, fixtureFile('markup'), null, async ({ page, log, base }) => {
    await page.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => 'C', configurable: true });
    });
    await page.goto(keyedAddress(base, '/res/index.html#t=2'));
    // What the browser reports (the panel, once loaded, puts a usable tag on navigator itself).
    assert.equal(await page.evaluate(() => Object.getOwnPropertyDescriptor(Navigator.prototype, 'language').get.call(navigator)), 'C');
    await openPanel(page);
    assert.equal(await page.locator('#recorded-panel .rec-plot canvas').count() > 0, true, 'the plot is drawn');
    const marked = await page.locator('#recorded-panel .tabulator-row.rec-current .tabulator-cell').first().textContent();
    assert.equal(marked, '3');
    assertQuiet(log);
  });
});
