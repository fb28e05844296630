// The image information window against files written by the library: values as the server
// describes them, markup from the file shown as text, missing parts absent, the no-document state,
// copying, and following the viewer to another document.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demoFile, fixtureFile, keyedAddress } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson, dataUrlJson, waitForBodyState } from './harness_page.mjs';

const INFO = '/res/kel_express/OrvImageInfoView.html';
let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const rowValue = (page, section, key) =>
  page.locator(`section#${section} tr[data-key="${key}"] td`).textContent();

test('shows the general info, text info, loops, custom description and acquisition details of the demo file', async () => {
  const file = demoFile('info-demo', ['--width', '512', '--height', '512', '--frames-t', '2', '--planes-z', '3']);
  await withPage(shared.browser, file, INFO, async ({ page, log, base }) => {
    assert.equal(await waitForBodyState(page, 'infoState', ['ready', 'empty', 'error']), 'ready');
    const info = await apiJson(base, 'image_info');

    // Every general key the server sends is shown with its value (file_size with digit grouping).
    for (const key of ['filename', 'path', 'dimension', 'frame_res', 'bit_depth', 'loops', 'calibration', 'sizes', 'mtime', 'app_created']) {
      assert.equal(await rowValue(page, 'general', key), String(info[key]), key);
    }
    assert.equal(await rowValue(page, 'general', 'file_size'), `${info.file_size.toLocaleString('en-US')} bytes`);
    assert.match(await rowValue(page, 'general', 'dimension'), /^512 x 512 \(3 comps 12bit uint\) x 6 frames: T\(2\), Z\(3\)$/);

    for (const [key, value] of Object.entries(info.imageTextInfo)) {
      const row = page.locator(`section#text-info tr[data-key="${key}"] td`);
      if (value === '') assert.equal(await row.count(), 0, `empty ${key} is left out`);
      else assert.equal(await row.textContent(), value, key);
    }

    // One section per loop, each with one row per loop iteration and the server's columns.
    const loops = page.locator('section.loop');
    assert.equal(await loops.count(), info.experimentData.length);
    for (let i = 0; i < info.experimentData.length; i += 1) {
      const level = info.experimentData[i];
      const table = dataUrlJson(level.InfoData);
      const sec = loops.nth(i);
      assert.equal(await sec.locator('h2').textContent(), level.LoopName);
      assert.equal(await sec.locator('tbody tr').count(), table.rowdata.length);
      const titles = table.coldefs.filter((c) => !c.hidden).map((c) => c.title);
      assert.deepEqual(await sec.locator('thead th').allTextContents(), titles);
    }
    // The Z loop's step, top and bottom carry the 3-decimal number format.
    const zLoop = page.locator('section.loop[data-class-name="z-stack"]');
    const zHead = await zLoop.locator('thead th').allTextContents();
    const zCells = await zLoop.locator('tbody tr').first().locator('td').allTextContents();
    assert.equal(zCells[zHead.indexOf('Z Step [µm]')], '0.500');
    assert.equal(zCells[zHead.indexOf('Bottom [µm]')], '-0.500');
    assert.equal(zCells[zHead.indexOf('Count')], '3');

    // Custom description: typed values.
    const custom = await page.locator('section#custom tr').evaluateAll((rows) =>
      rows.map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent, r.querySelector('td').className]));
    assert.deepEqual(custom.map((r) => r[0]), info.customMetadata.map((m) => m.name));
    const fixed = custom.find((r) => r[0] === 'Fixed');
    assert.match(fixed[1], /Yes/);
    assert.match(custom.find((r) => r[0] === 'Seeding density')[2], /number/);
    assert.equal(custom.find((r) => r[0] === 'Seeding density')[1], '20000cells/cm²');

    // Acquisition details: grouped by camera, then channel, six features per channel.
    const acq = dataUrlJson(info.acquisitionDetails);
    const groupRows = await page.locator('section#acquisition tr.group-row').allTextContents();
    assert.ok(groupRows.some((t) => t.includes('Camera: sCMOS camera')), groupRows.join('|'));
    for (const ch of ['DAPI', 'FITC', 'Cy5']) assert.ok(groupRows.some((t) => t.endsWith(`Channel: ${ch}`)), ch);
    assert.equal(await page.locator('section#acquisition tr.data-row').count(), acq.rowdata.length);
    assert.ok((await page.locator('section#acquisition tr.data-row').allTextContents()).some((t) => t.includes('Plan Apo 40x/0.95')));

    // Collapsing a camera hides everything under it.
    await page.locator('section#acquisition button.twisty').first().click();
    assert.equal(await page.locator('section#acquisition tr.data-row:visible').count(), 0);
    await page.locator('section#acquisition button.twisty').first().click();
    assert.equal(await page.locator('section#acquisition tr.data-row:visible').count(), acq.rowdata.length);
    assertQuiet(log);
  });
});

test('text from the file is shown as text, never as markup', async () => {
  await withPage(shared.browser, fixtureFile('markup'), INFO, async ({ page, log }) => {
    assert.equal(await waitForBodyState(page, 'infoState', ['ready', 'empty', 'error']), 'ready');
    assert.equal(await page.evaluate(() => window.__tqvInjected), undefined);
    // No element of the file's markup exists in the page.
    assert.equal(await page.locator('main b, main script, main img, main i, main sup').count(), 0);
    assert.equal(await rowValue(page, 'text-info', 'author'), '<b>Author</b>');
    assert.match(await rowValue(page, 'text-info', 'description'), /^<script>window\.__tqvInjected = 1<\/script><img/);
    const custom = await page.locator('section#custom').textContent();
    assert.ok(custom.includes('Note <i>'));
    assert.ok(custom.includes('<b>bold</b> & <script>'));
    const acq = await page.locator('section#acquisition').textContent();
    assert.ok(acq.includes('Channel: <b>FITC</b>'));
    assert.ok(acq.includes('Camera: <b>Cam</b>'));
    assertQuiet(log);
  });
});

test('a file without experiment, text info or custom description shows only what it has', async () => {
  await withPage(shared.browser, fixtureFile('noexp'), INFO, async ({ page, log }) => {
    assert.equal(await waitForBodyState(page, 'infoState', ['ready', 'empty', 'error']), 'ready');
    assert.equal(await rowValue(page, 'general', 'calibration'), 'Uncalibrated');
    assert.equal(await page.locator('section#general tr[data-key="loops"]').count(), 0);
    assert.equal(await page.locator('section#text-info').count(), 0);
    assert.equal(await page.locator('section.loop').count(), 0);
    assert.equal(await page.locator('section#custom').count(), 0);
    assert.equal(await page.locator('section#acquisition tr.data-row').count(), 6);
    assertQuiet(log);
  });
});

test('without a document the page says so calmly', async () => {
  await withPage(shared.browser, null, INFO, async ({ page, log }) => {
    assert.equal(await waitForBodyState(page, 'infoState', ['ready', 'empty', 'error']), 'empty');
    assert.match(await page.locator('#info-message').textContent(), /No image is open/);
    assert.equal(await page.locator('#copy-text').isDisabled(), true);
    assertQuiet(log, { allowConsole: [/500/] });
  });
});

test('"Copy as text" puts every section on the clipboard', async () => {
  await withPage(shared.browser, fixtureFile('markup'), INFO, async ({ page, context, log }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await waitForBodyState(page, 'infoState', ['ready']);
    await page.locator('#copy-text').click();
    await page.waitForFunction(() => document.getElementById('info-status').textContent !== '');
    assert.equal(await page.locator('#info-status').textContent(), 'Copied to the clipboard.');
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    for (const want of ['General', 'File name: fixture-markup.tqv', 'Author: <b>Author</b>', 'Time Loop',
      'Custom description', 'Fixed: Yes', 'Concentration: 12.50mM', 'Acquisition details', 'Channel: <b>FITC</b>']) {
      assert.ok(clip.includes(want), `clipboard holds ${want}`);
    }
    assertQuiet(log);
  });
});

test('follows the viewer when it stores another document identifier', async () => {
  await withPage(shared.browser, fixtureFile('noexp'), INFO, async ({ page, context, log, base }) => {
    await waitForBodyState(page, 'infoState', ['ready']);
    const other = await context.newPage();
    await other.goto(keyedAddress(base, '/res/help.html'));
    const asked = page.waitForRequest((r) => r.url().includes('/api/v1/image_info') && r.url().includes('doc_id=feedbeef'));
    await other.evaluate(() => localStorage.setItem('tqv.docId', JSON.stringify({ docId: 'feedbeef', at: Date.now() })));
    await asked;
    await waitForBodyState(page, 'infoState', ['ready']);
    assertQuiet(log);
  });
});

test('the tables\' formatting texts are recognised, never run', async () => {
  await withPage(shared.browser, fixtureFile('markup'), INFO, async ({ page, log, base }) => {
    await waitForBodyState(page, 'infoState', ['ready']);
    const recorded = await apiJson(base, 'image_recorded_data');
    const codes = Object.fromEntries(recorded.coldefs.filter((c) => c.fmtfncode).map((c) => [c.id, c.fmtfncode]));
    const result = await page.evaluate(async ({ codes }) => {
      const tf = await import('/res/js/table_format.js');
      const hostile = '(coldef) => { coldef.fmtfn = function(v) { window.__ran = 1; return "x" }; window.__ran = 2; };';
      const f = (code, v) => {
        const r = tf.columnFormatter({ fmtfncode: code });
        return [r.kind, r.format(v)];
      };
      return {
        temp: f(codes.TEMP, 36.5),
        note: f(codes.NOTE, 'a\0\0'),
        twoDigits: f(codes.TEMP.replaceAll(': 3', ': 2').replace(': 3,', ': 2,'), 1.005),
        hostile: f(hostile, 'v'),
        ran: window.__ran,
        colour: f('(coldef) => { coldef.fmtfn = function(val) { return val === "#ffffff" ? "Brightfield" : "" }; };', '#ffffff'),
        colourStyle: tf.columnCellStyle({ stylefncode: '(coldef) => { coldef.stylefn = function(val) { return  val === "#ffffff" ? { "background": "linear-gradient(0.25turn, rgba(255,0,0,0.3), rgba(0,255,0,0.3), rgba(0,0,255,0.3))" } : { "background-color": `${val}ee` }; } };' })('#ff0000'),
        badColourStyle: tf.columnCellStyle({ stylefncode: '(coldef) => { coldef.stylefn = function(val) { return  val === "#ffffff" ? { "background": "linear-gradient(0.25turn, rgba(255,0,0,0.3), rgba(0,255,0,0.3), rgba(0,0,255,0.3))" } : { "background-color": `${val}ee` }; } };' })('red;x:url(y)'),
      };
    }, { codes });
    assert.deepEqual(result.temp, ['number', '36.500']);
    assert.deepEqual(result.note, ['string', 'a']);
    assert.equal(result.twoDigits[0], 'number');
    assert.match(result.twoDigits[1], /^1\.0\d$/);
    assert.deepEqual(result.hostile, ['plain', 'v']);
    assert.equal(result.ran, undefined);
    assert.deepEqual(result.colour, ['color', 'Brightfield']);
    assert.deepEqual(result.colourStyle, { 'background-color': '#ff0000ee' });
    assert.equal(result.badColourStyle, null);
    assertQuiet(log);
  });
});
