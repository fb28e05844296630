// The image information window: everything /api/v1/image_info says about the open file, as
// sections of labelled values and tables. Every text from the file goes in as text (textContent),
// never as markup. The window learns the document the way the viewer stores it (localStorage
// "tqv.docId") and reloads when the viewer opens another file.
import { Api, ApiError, storedDocId, onStoredDocChange } from './api.js';
import {
  columnFormatter, columnCellStyle, alignOf, minWidthOf, applyCellStyle, visibleColumns, safeLocale,
} from './table_format.js';
import { filterInfo, perFrameChanges, perFrameSection } from './info_search.js';

const GENERAL = [
  ['filename', 'File name'],
  ['path', 'Folder'],
  ['dimension', 'Dimensions'],
  ['frame_res', 'Frame size'],
  ['bit_depth', 'Bit depth'],
  ['loops', 'Loops'],
  ['calibration', 'Calibration'],
  ['sizes', 'Sizes'],
  ['file_size', 'File size'],
  ['volume_size', 'Volume size'],
  ['mtime', 'Modified'],
  ['app_created', 'Created with'],
];
const TEXT_INFO = [
  ['imageId', 'Image ID'], ['type', 'Type'], ['group', 'Group'], ['sampleId', 'Sample ID'],
  ['author', 'Author'], ['description', 'Description'], ['capturing', 'Capturing'],
  ['sampling', 'Sampling'], ['location', 'Location'], ['date', 'Date'], ['conclusion', 'Conclusion'],
  ['info1', 'Info 1'], ['info2', 'Info 2'], ['optics', 'Optics'],
];
const OTHER_KEYS = new Set(['imageTextInfo', 'experimentData', 'customMetadata', 'acquisitionDetails']);
// CustomDescriptionItemType
const ITEM_CHECK = 1;
const ITEM_NUMBER = 2;
const ITEM_LONGTEXT = 5;

const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
};

/** Non-finite numbers in the server's JSON (NaN, Infinity) become texts so JSON.parse takes them. */
export function parseLenientJson(text) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    const rest = text.slice(i, i + 9);
    const word = ['-Infinity', 'Infinity', 'NaN'].find((w) => rest.startsWith(w));
    if (word) {
      out += `"${word}"`;
      i += word.length;
      continue;
    }
    out += c;
    i += 1;
  }
  return JSON.parse(out);
}

const DATA_URL = 'data:application/json;base64,';

/** The JSON value of a data URL the server sends, or throws. */
export function decodeDataUrl(url) {
  if (typeof url !== 'string' || !url.startsWith(DATA_URL)) throw new Error('not a JSON data URL');
  const bin = atob(url.slice(DATA_URL.length));
  const bytes = Uint8Array.from(bin, (ch) => ch.charCodeAt(0));
  return parseLenientJson(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
}

const text = (v) => (v === null || v === undefined ? '' : String(v));

// ---- plain-text form for the clipboard -----------------------------------------------------------

class TextOut {
  constructor() { this.lines = []; }
  heading(t) {
    if (this.lines.length) this.lines.push('');
    this.lines.push(t, '-'.repeat(Math.max(3, t.length)));
  }
  pair(label, value) { this.lines.push(`${label}: ${value}`); }
  row(cells, depth = 0) { this.lines.push('  '.repeat(depth) + cells.join('\t')); }
  toString() { return `${this.lines.join('\n')}\n`; }
}

// ---- sections ------------------------------------------------------------------------------------

function section(id, title) {
  const s = el('section', { id, class: 'info-section' });
  const h = el('h2', { text: title });
  s.append(h);
  return s;
}

function pairsTable(rows, cls) {
  const tbody = el('tbody');
  for (const { label, value, key, cellClass, node } of rows) {
    const tr = el('tr');
    if (key) tr.dataset.key = key;
    const td = el('td', { class: cellClass ?? '' });
    if (node) td.append(node);
    else td.textContent = value;
    tr.append(el('th', { scope: 'row', text: label }), td);
    tbody.append(tr);
  }
  return el('table', { class: `pairs ${cls ?? ''}` }, tbody);
}

function generalSection(info, out) {
  const nf = new Intl.NumberFormat(safeLocale());
  const rows = [];
  const known = new Set(GENERAL.map(([k]) => k));
  for (const [key, label] of GENERAL) {
    if (!(key in info)) continue;
    let value = text(info[key]);
    if (key === 'file_size' && typeof info[key] === 'number') value = `${nf.format(info[key])} bytes`;
    if (key === 'loops' && value === '') continue;
    if (key === 'volume_size' && value === '0 B') continue;
    rows.push({ key, label, value });
  }
  // Keys a newer server may add are shown under their own names.
  for (const [key, v] of Object.entries(info)) {
    if (known.has(key) || OTHER_KEYS.has(key)) continue;
    if (v === null || typeof v === 'object') continue;
    rows.push({ key, label: key, value: text(v) });
  }
  if (!rows.length) return null;
  const s = section('general', 'General');
  s.append(pairsTable(rows));
  out.heading('General');
  for (const r of rows) out.pair(r.label, r.value);
  return s;
}

function textInfoSection(ti, out) {
  if (!ti || typeof ti !== 'object') return null;
  const rows = [];
  const known = new Set(TEXT_INFO.map(([k]) => k));
  for (const [key, label] of TEXT_INFO) if (text(ti[key]).trim() !== '') rows.push({ key, label, value: text(ti[key]), cellClass: 'multiline' });
  for (const [key, v] of Object.entries(ti)) {
    if (!known.has(key) && text(v).trim() !== '' && typeof v !== 'object') rows.push({ key, label: key, value: text(v), cellClass: 'multiline' });
  }
  if (!rows.length) return null;
  const s = section('text-info', 'Text information');
  s.append(pairsTable(rows));
  out.heading('Text information');
  for (const r of rows) out.pair(r.label, r.value);
  return s;
}

/** A table from a server table description {coldefs, rowdata}; grouped as a tree when it has groups. */
export function describedTable(desc, out) {
  const cols = visibleColumns(desc?.coldefs).filter((c) => typeof c.id === 'string' || typeof c.id === 'number');
  const rows = Array.isArray(desc?.rowdata) ? desc.rowdata.filter((r) => r && typeof r === 'object') : [];
  const groups = Array.isArray(desc?.groups) ? desc.groups : null;
  const tree = groups && groupTree(groups, rows.length);
  const groupCols = new Set(tree ? tree.colids : []);
  const shown = cols.filter((c) => !groupCols.has(c.id));
  const fmts = shown.map((c) => ({ fmt: columnFormatter(c).format, style: columnCellStyle(c), align: alignOf(c.style) }));

  const table = el('table', { class: `described${tree ? ' grouped' : ''}` });
  const headRow = el('tr');
  shown.forEach((c) => {
    const th = el('th', { scope: 'col', text: text(c.title ?? c.id) });
    const a = alignOf(c.headerStyle) ?? alignOf(c.style);
    if (a) th.style.textAlign = a;
    const w = minWidthOf(c);
    if (w) th.style.minWidth = w;
    headRow.append(th);
  });
  table.append(el('thead', {}, headRow));
  const tbody = el('tbody');
  table.append(tbody);
  out.row(shown.map((c) => text(c.title ?? c.id)));

  const dataRow = (r, depth, ancestors) => {
    const tr = el('tr', { class: 'data-row' });
    tr.ancestors = ancestors;
    const cells = [];
    shown.forEach((c, i) => {
      const v = r[c.id];
      const shownText = fmts[i].fmt(v);
      const td = el('td', { text: shownText });
      if (fmts[i].align) td.style.textAlign = fmts[i].align;
      applyCellStyle(td, fmts[i].style(v));
      if (i === 0 && depth) td.style.paddingLeft = `${0.6 + depth * 1.2}em`;
      tr.append(td);
      cells.push(shownText);
    });
    tbody.append(tr);
    out.row(cells, depth);
  };

  if (!tree) {
    rows.forEach((r) => dataRow(r, 0, []));
    return table;
  }

  const titleOf = new Map(cols.map((c) => [c.id, text(c.title ?? c.id)]));
  const collapsed = new Set();
  const refresh = () => {
    for (const tr of tbody.rows) tr.hidden = tr.ancestors.some((g) => collapsed.has(g));
  };
  const walk = (node, depth, ancestors) => {
    let inner = ancestors;
    if (node.depth > 0) {
      const tr = el('tr', { class: 'group-row' });
      tr.ancestors = ancestors;
      const btn = el('button', { type: 'button', class: 'twisty', 'aria-expanded': 'true' });
      const label = `${titleOf.get(node.colid) ?? text(node.colid)}: ${text(node.title)}`;
      btn.append(el('span', { class: 'arrow', 'aria-hidden': 'true', text: '▾' }), el('span', { text: label }));
      const key = node;
      tr.groupKey = key;
      btn.addEventListener('click', () => {
        const open = collapsed.has(key);
        if (open) collapsed.delete(key); else collapsed.add(key);
        btn.setAttribute('aria-expanded', String(open));
        btn.firstChild.textContent = open ? '▾' : '▸';
        refresh();
      });
      const td = el('td', { colSpan: Math.max(1, shown.length) }, btn);
      td.style.paddingLeft = `${0.3 + (node.depth - 1) * 1.2}em`;
      tr.append(td);
      tbody.append(tr);
      out.row([label], node.depth - 1);
      inner = [...ancestors, key];
    }
    const covered = new Set();
    for (const child of node.children) {
      for (let i = child.rows[0]; i < child.rows[1]; i += 1) covered.add(i);
      walk(child, depth + 1, inner);
    }
    for (let i = node.rows[0]; i < node.rows[1]; i += 1) if (!covered.has(i)) dataRow(rows[i], node.depth, inner);
  };
  walk(tree.root, 0, []);
  return table;
}

/**
 * The group list (root first, depth-first) as a tree; null when it does not fit the rows
 * (then the table is shown flat).
 */
export function groupTree(groups, rowCount) {
  const okRange = (r) => Array.isArray(r) && r.length === 2 && Number.isInteger(r[0]) && Number.isInteger(r[1])
    && r[0] >= 0 && r[0] <= r[1] && r[1] <= rowCount;
  if (!groups.length || groups[0]?.depth !== 0 || !okRange(groups[0].rows)) return null;
  const root = { ...groups[0], children: [] };
  const stack = [root];
  const colids = [];
  for (const g of groups.slice(1)) {
    if (!g || !Number.isInteger(g.depth) || g.depth < 1 || !okRange(g.rows)) return null;
    while (stack.length > g.depth) stack.pop();
    const parent = stack[stack.length - 1];
    if (stack.length !== g.depth || g.rows[0] < parent.rows[0] || g.rows[1] > parent.rows[1]) return null;
    const node = { ...g, children: [] };
    parent.children.push(node);
    stack.push(node);
    if (colids[g.depth - 1] === undefined) colids[g.depth - 1] = g.colid;
  }
  return { root, colids };
}

function experimentSections(levels, out) {
  if (!Array.isArray(levels)) return [];
  return levels.map((level, i) => {
    const name = text(level?.LoopName || level?.ClassName || `Loop ${i + 1}`);
    const s = section(`loop-${i}`, name);
    s.classList.add('loop');
    if (level?.ClassName) s.dataset.className = String(level.ClassName);
    out.heading(name);
    try {
      s.append(el('div', { class: 'table-wrap' }, describedTable(decodeDataUrl(level?.InfoData), out)));
    } catch (e) {
      s.append(el('p', { class: 'calm', text: 'This loop\'s table could not be read.' }));
      out.pair('Table', 'could not be read');
    }
    return s;
  });
}

function customSection(items, out) {
  if (!Array.isArray(items) || !items.length) return null;
  const rows = items.map((item) => {
    const type = Number(item?.type);
    const value = item?.text === null || item?.text === undefined ? '' : String(item.text);
    if (type === ITEM_CHECK) {
      const on = value === 'ON';
      const box = el('span', { class: `check ${on ? 'on' : 'off'}`, role: 'img', 'aria-label': on ? 'checked' : 'not checked', text: on ? '☑' : '☐' });
      return { label: text(item?.name), value, node: el('span', {}, box, ` ${on ? 'Yes' : 'No'}`), cellClass: 'bool' };
    }
    if (type === ITEM_NUMBER) return { label: text(item?.name), value, cellClass: 'number' };
    return { label: text(item?.name), value, cellClass: type === ITEM_LONGTEXT ? 'multiline long' : 'multiline' };
  });
  const s = section('custom', 'Custom description');
  s.append(pairsTable(rows));
  out.heading('Custom description');
  for (const r of rows) out.pair(r.label, r.node ? (r.value === 'ON' ? 'Yes' : 'No') : r.value);
  return s;
}

const CHANNEL_COLUMNS = [
  ['name', 'Channel'], ['probe', 'Probe'], ['modalities', 'Modality'], ['excitation_nm', 'Excitation (nm)'],
  ['emission_nm', 'Emission (nm)'], ['exposure_ms', 'Exposure (ms)'], ['objective', 'Objective'], ['camera', 'Camera'],
];

/** The optics and acquisition of every channel (the channel_info answer), one row each. */
function channelsSection(channels, out) {
  const list = Array.isArray(channels) ? channels.filter((c) => c && typeof c === 'object') : [];
  if (!list.length) return null;
  const nf = new Intl.NumberFormat(safeLocale(), { maximumFractionDigits: 3 });
  const cell = (c, key) => {
    const v = c[key];
    if (v === null || v === undefined) return '';
    if (Array.isArray(v)) return v.map(text).join(', ');
    return typeof v === 'number' ? nf.format(v) : text(v);
  };
  // Columns no channel has a value for are left out.
  const cols = CHANNEL_COLUMNS.filter(([key]) => list.some((c) => cell(c, key) !== ''));
  const headRow = el('tr');
  for (const [, title] of cols) headRow.append(el('th', { scope: 'col', text: title }));
  const tbody = el('tbody');
  out.heading('Channels');
  out.row(cols.map(([, title]) => title));
  for (const c of list) {
    const tr = el('tr', { class: 'data-row' });
    const cells = cols.map(([key]) => cell(c, key));
    cols.forEach(([key], i) => {
      const td = el('td', { text: cells[i] });
      if (key === 'name' && typeof c.color === 'string' && /^#[0-9a-f]{6}$/i.test(c.color)) {
        const swatch = el('span', { class: 'swatch', 'aria-hidden': 'true' });
        swatch.style.background = c.color;
        td.prepend(swatch);
      }
      tr.append(td);
    });
    tbody.append(tr);
    out.row(cells);
  }
  const s = section('channels', 'Channels');
  s.append(el('div', { class: 'table-wrap' }, el('table', { class: 'described' }, el('thead', {}, headRow), tbody)));
  return s;
}

/**
 * The recorded-data columns (an image_recorded_data answer), each with its values in brief:
 * the value of every frame, or the range over the frames.
 */
function recordedSection(table, out) {
  const { rows, changing, constant } = perFrameChanges(table);
  if (!rows.length) return null;
  const items = [];
  for (const c of changing) {
    const fmt = columnFormatter(c).format;
    const values = rows.map((r) => r[c.id]);
    const nums = values.filter((v) => typeof v === 'number' && Number.isFinite(v));
    let value = `changes per frame (${rows.length} frames)`;
    if (nums.length === values.length) {
      let lo = nums[0];
      let hi = nums[0];
      for (const v of nums) { if (v < lo) lo = v; if (v > hi) hi = v; }
      value = `${fmt(lo)} to ${fmt(hi)} over ${rows.length} frames`;
    }
    items.push({ key: String(c.id), label: text(c.title ?? c.id), value });
  }
  for (const c of constant) {
    items.push({ key: String(c.id), label: text(c.title ?? c.id), value: `${columnFormatter(c).format(rows[0][c.id])} in every frame` });
  }
  if (!items.length) return null;
  const s = section('recorded', 'Recorded data');
  s.append(pairsTable(items));
  out.heading('Recorded data');
  for (const r of items) out.pair(r.label, r.value);
  return s;
}

function acquisitionSection(url, out) {
  if (typeof url !== 'string' || !url) return null;
  const s = section('acquisition', 'Acquisition details');
  out.heading('Acquisition details');
  try {
    const desc = decodeDataUrl(url);
    if (!Array.isArray(desc?.rowdata) || !desc.rowdata.length) return null;
    s.append(el('div', { class: 'table-wrap' }, describedTable(desc, out)));
  } catch {
    s.append(el('p', { class: 'calm', text: 'The acquisition details could not be read.' }));
  }
  return s;
}

// ---- the page --------------------------------------------------------------------------------

const main = document.getElementById('info-main');
const copyButton = document.getElementById('copy-text');
const status = document.getElementById('info-status');
const search = document.getElementById('info-search');
const searchCount = document.getElementById('search-count');
const perFrameButton = document.getElementById('per-frame-toggle');
let plainText = '';
let loadSeq = 0;
let currentApi = null;
let recorded = null;  // the recorded data of the shown document, asked once when first needed

function applySearch() {
  const q = search.value.trim();
  const { rows, sections } = filterInfo(main, q);
  searchCount.textContent = q ? (rows || sections ? `${rows} ${rows === 1 ? 'row' : 'rows'}` : 'no match') : '';
  document.body.dataset.searchRows = q ? String(rows) : '';
}

/** The "what changes per frame" view in place of the other sections, or back. */
async function showPerFrame(on) {
  perFrameButton.setAttribute('aria-pressed', String(on));
  main.querySelector('#per-frame')?.remove();
  for (const sec of main.querySelectorAll('.info-section')) sec.classList.toggle('view-out', on);
  if (!on || !currentApi) {
    applySearch();
    return;
  }
  const seq = loadSeq;
  let table;
  try {
    recorded ??= currentApi.recordedData();
    table = await recorded;
  } catch (e) {
    recorded = null;
    table = null;
    status.textContent = `The recorded data could not be loaded (${e.message}).`;
  }
  if (seq !== loadSeq || perFrameButton.getAttribute('aria-pressed') !== 'true') return;
  main.querySelector('#per-frame')?.remove();
  main.append(perFrameSection(table));
  applySearch();
}

function showMessage(msg, state) {
  main.replaceChildren(el('p', { class: 'calm', id: 'info-message', text: msg }));
  main.setAttribute('aria-busy', 'false');
  copyButton.disabled = true;
  perFrameButton.disabled = true;
  perFrameButton.setAttribute('aria-pressed', 'false');
  plainText = '';
  document.body.dataset.infoState = state;
}

/**
 * Builds the page's sections from an image_info answer, with the channel_info and
 * image_recorded_data answers when given; returns the plain-text form.
 */
export function renderInfo(info, container, { channels, recorded: recordedTable } = {}) {
  const out = new TextOut();
  const parts = [
    generalSection(info, out),
    channelsSection(channels, out),
    textInfoSection(info.imageTextInfo, out),
    ...experimentSections(info.experimentData, out),
    customSection(info.customMetadata, out),
    acquisitionSection(info.acquisitionDetails, out),
    recordedSection(recordedTable, out),
  ].filter(Boolean);
  container.replaceChildren(...parts);
  return out.toString();
}

async function load() {
  const seq = ++loadSeq;
  const api = new Api(storedDocId());
  currentApi = null;
  recorded = null;
  document.body.dataset.infoState = 'loading';
  main.setAttribute('aria-busy', 'true');
  let info;
  try {
    info = await api.info();
  } catch (e) {
    if (seq !== loadSeq) return;
    if (e instanceof ApiError && e.status === 500) {
      showMessage('No image is open. Open a file in the viewer to see its information here.', 'empty');
    } else {
      showMessage(`The image information could not be loaded (${e.message}).`, 'error');
    }
    return;
  }
  if (seq !== loadSeq) return;
  if (!info || typeof info !== 'object') {
    showMessage('The server sent no image information.', 'error');
    return;
  }
  // The channel table and the recorded data add to the page; without them it still shows.
  recorded = api.recordedData();
  const [channels, recordedTable] = await Promise.all([
    api.channelInfo().catch(() => null),
    recorded.catch(() => { recorded = null; return null; }),
  ]);
  if (seq !== loadSeq) return;
  plainText = renderInfo(info, main, { channels, recorded: recordedTable });
  document.title = info.filename ? `Image info – ${info.filename}` : 'Image info';
  document.getElementById('info-title').textContent = info.filename ? text(info.filename) : 'Image information';
  main.setAttribute('aria-busy', 'false');
  copyButton.disabled = false;
  currentApi = api;
  perFrameButton.disabled = false;
  if (perFrameButton.getAttribute('aria-pressed') === 'true') await showPerFrame(true);
  else applySearch();
  if (seq !== loadSeq) return;
  document.body.dataset.infoState = 'ready';
}

async function copyText(t) {
  try {
    await navigator.clipboard.writeText(t);
    return true;
  } catch {
    // No clipboard permission (or an insecure context): the old way through a selection.
    const area = el('textarea', { value: t, readOnly: true, class: 'offscreen' });
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    area.remove();
    return ok;
  }
}

copyButton.addEventListener('click', async () => {
  const ok = await copyText(plainText);
  status.textContent = ok ? 'Copied to the clipboard.' : 'Could not copy to the clipboard.';
  setTimeout(() => { status.textContent = ''; }, 2500);
});

search.addEventListener('input', applySearch);
search.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && search.value) {
    search.value = '';
    applySearch();
    e.preventDefault();
  }
});
perFrameButton.addEventListener('click', () => showPerFrame(perFrameButton.getAttribute('aria-pressed') !== 'true'));
document.addEventListener('keydown', (e) => {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'f' || e.key === 'F')) {
    e.preventDefault();
    search.focus();
    search.select();
  }
});

// Exposed for tests and for the viewer that may want the same text.
window.tqvInfoText = () => plainText;

onStoredDocChange(() => load());
load();
