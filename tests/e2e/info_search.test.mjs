// Search in the image information window and its "what changes per frame" view, against the
// demo file: the rows left are exactly those holding every typed word, matches are marked, and
// the per-frame view shows exactly the recorded-data columns whose values differ.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demoFile } from './harness.mjs';
import { sharedBrowser, withPage, assertQuiet, apiJson, waitForBodyState } from './harness_page.mjs';

const INFO = '/res/kel_express/OrvImageInfoView.html';
let shared;
before(async () => { shared = await sharedBrowser(); });
after(async () => { await shared.close(); });

const file = () => demoFile('info-search-demo', ['--width', '256', '--height', '256', '--frames-t', '2', '--planes-z', '3']);

/** Every table row of the page: its section, whether it is shown, its text with its groups', its marks. */
const tableRows = (page) => page.evaluate(() => [...document.querySelectorAll('.info-section tbody > tr')].map((tr) => {
  const sec = tr.closest('.info-section');
  const tbody = tr.parentElement;
  const groups = (tr.ancestors ?? []).map((g) => [...tbody.rows].find((r) => r.groupKey === g)?.textContent ?? '');
  return {
    section: sec.id,
    group: Boolean(tr.groupKey),
    shown: tr.getClientRects().length > 0,
    text: [...groups, tr.textContent].join(' ').toLowerCase(),
    heading: sec.querySelector('h2').textContent.toLowerCase(),
    head: (tr.closest('table').tHead?.textContent ?? '').toLowerCase(),
    marks: [...tr.querySelectorAll('mark')].map((m) => m.textContent.toLowerCase()),
  };
}));

async function typeSearch(page, text) {
  await page.fill('#info-search', text);
  await page.waitForFunction((t) => document.body.dataset.searchRows !== undefined
    && (t.trim() === '' ? document.body.dataset.searchRows === '' : document.body.dataset.searchRows !== ''), text);
}

test('typing filters every table to the rows holding all words, with the matches marked', async () => {
  await withPage(shared.browser, file(), INFO, async ({ page, log, base }) => {
    assert.equal(await waitForBodyState(page, 'infoState', ['ready', 'empty', 'error']), 'ready');
    const info = await apiJson(base, 'image_info');
    const all = await tableRows(page);
    const sections = new Set(all.map((r) => r.section));
    assert.ok(['general', 'channels', 'text-info', 'custom', 'acquisition', 'recorded'].every((s) => sections.has(s)), [...sections].join());

    // Queries that reach different tables: a channel (acquisition groups), two words in one
    // row, a text-information value, a value of the custom description, the file name, the
    // channel table's values and column titles, and a recorded-data column.
    // The channel table holds what channel_info says of each channel; the recorded data each column.
    const channels = await apiJson(base, 'channel_info');
    const channelRows = all.filter((r) => r.section === 'channels').map((r) => r.text);
    assert.equal(channelRows.length, channels.length);
    channels.forEach((c, i) => {
      for (const v of [c.name, c.probe, c.excitation_nm, c.emission_nm, c.exposure_ms, c.objective, c.camera]) {
        assert.ok(channelRows[i].includes(String(v).toLowerCase()), `channel ${i}: ${v} in '${channelRows[i]}'`);
      }
    });
    const recordedTable = await apiJson(base, 'image_recorded_data');
    const temps = recordedTable.rowdata.map((r) => r.TEMP);
    const tempRow = all.find((r) => r.section === 'recorded' && r.text.startsWith('temperature'));
    assert.ok(tempRow && tempRow.text.includes(`${Math.min(...temps)}`) && tempRow.text.includes(`${Math.max(...temps)}`), tempRow?.text);

    const author = String(info.imageTextInfo.author || info.imageTextInfo.description).split(/\s+/)[0];
    const customRow = info.customMetadata.find((m) => typeof m.text === 'string' && /\w{4}/.test(m.text));
    const customWord = customRow.text.match(/\w{4,}/)[0];
    for (const query of ['FITC', 'plan apo', author, customWord, `${info.filename.slice(0, 4)}`, 'exposure', 'nm', 'GFP', 'temperature']) {
      await typeSearch(page, query);
      const words = query.toLowerCase().split(/\s+/).filter(Boolean);
      const rows = await tableRows(page);
      const data = rows.filter((r) => !r.group);
      const expected = data.filter((r) => [r.text, r.heading, r.head].some((t) => words.every((w) => t.includes(w))));
      assert.ok(expected.length > 0, `${query}: the file has rows holding it`);
      assert.deepEqual(data.filter((r) => r.shown).map((r) => r.text), expected.map((r) => r.text), query);
      const headMarks = await page.locator('.info-section thead mark').count();
      assert.ok(headMarks > 0 || rows.some((r) => r.shown && r.marks.length > 0), `${query}: the matches are marked`);
      for (const r of rows.filter((x) => x.shown)) {
        assert.ok(r.marks.every((m) => words.some((w) => m === w)), `${query}: marks only typed words ${r.marks}`);
      }
      const count = await page.locator('#search-count').textContent();
      assert.equal(count, `${expected.length} ${expected.length === 1 ? 'row' : 'rows'}`, query);
      // Sections left without rows are hidden.
      const shownSections = await page.evaluate(() => [...document.querySelectorAll('.info-section')]
        .filter((s) => s.getClientRects().length).map((s) => s.id));
      assert.deepEqual(shownSections, [...new Set(expected.map((r) => r.section))], query);
    }

    // A group's rows are found with its group title: the FITC channel's rows, not DAPI's.
    await typeSearch(page, 'fitc');
    const acq = (await tableRows(page)).filter((r) => r.section === 'acquisition' && r.shown);
    assert.ok(acq.some((r) => r.group && r.text.includes('channel: fitc')));
    assert.ok(!acq.some((r) => r.text.includes('channel: dapi')));

    await typeSearch(page, 'no-such-words-anywhere');
    assert.equal(await page.locator('#search-count').textContent(), 'no match');
    assert.equal((await tableRows(page)).filter((r) => r.shown).length, 0);

    // Escape clears the search: every row back, no marks left, the text unchanged.
    await page.locator('#info-search').press('Escape');
    await page.waitForFunction(() => document.body.dataset.searchRows === '');
    const back = await tableRows(page);
    assert.deepEqual(back.map((r) => [r.text, r.shown, r.marks.length]), all.map((r) => [r.text, r.shown, 0]));
    assertQuiet(log);
  });
});

test('"What changes per frame" shows the recorded-data columns that differ between frames', async () => {
  await withPage(shared.browser, file(), INFO, async ({ page, log, base }) => {
    assert.equal(await waitForBodyState(page, 'infoState', ['ready', 'empty', 'error']), 'ready');
    const table = await apiJson(base, 'image_recorded_data');
    const cols = table.coldefs.filter((c) => !c.hidden && !['id', 'INDEX', 'tail'].includes(c.id));
    const differs = (c) => table.rowdata.some((r) => JSON.stringify(r[c.id]) !== JSON.stringify(table.rowdata[0][c.id]));
    const changing = cols.filter(differs).map((c) => c.title);
    const constant = cols.filter((c) => !differs(c)).map((c) => c.title);
    assert.ok(changing.length > 0, 'the demo file records values that change');

    await page.click('#per-frame-toggle');
    await page.waitForSelector('#per-frame');
    assert.equal(await page.getAttribute('#per-frame-toggle', 'aria-pressed'), 'true');
    assert.deepEqual(await page.locator('#per-frame thead th').allTextContents(), ['Frame', ...changing]);
    assert.equal(await page.locator('#per-frame table.per-frame tbody tr').count(), table.rowdata.length);
    assert.deepEqual(await page.locator('#per-frame table.pairs th').allTextContents(), constant);
    const visible = await page.evaluate(() => [...document.querySelectorAll('.info-section')]
      .filter((s) => s.getClientRects().length).map((s) => s.id));
    assert.deepEqual(visible, ['per-frame'], 'the view replaces the other sections');

    // The search filters this view too: the first frame's row by its number.
    await typeSearch(page, 'frame');
    assert.equal(await page.locator('#per-frame tbody tr:visible').count(),
      table.rowdata.length + constant.length, 'a section title match keeps the whole section');
    await typeSearch(page, '');

    await page.click('#per-frame-toggle');
    await page.waitForFunction(() => !document.querySelector('#per-frame'));
    assert.ok(await page.locator('section#general').isVisible());
    assertQuiet(log);
  });
});
