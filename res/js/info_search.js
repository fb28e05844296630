// Search in the image information: filters every table of the page to the rows that hold all
// the typed words (a section whose title holds them stays whole), marks the matches, and builds
// the "what changes per frame" view of the recorded-data columns.
import { columnFormatter, visibleColumns } from './table_format.js';

const MARK_CLASS = 'search-hit';

export const searchWords = (query) => String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);

/** Takes the marks of an earlier search out of `root`. */
export function unmark(root) {
  for (const m of [...root.querySelectorAll(`mark.${MARK_CLASS}`)]) {
    const parent = m.parentNode;
    m.replaceWith(document.createTextNode(m.textContent));
    parent.normalize();
  }
}

/** Wraps every occurrence of the words in the text under `root` in <mark>; returns how many. */
export function markWords(root, words) {
  if (!words.length) return 0;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.parentElement?.closest('[aria-hidden="true"]') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  let count = 0;
  for (const node of nodes) {
    const text = node.nodeValue;
    const low = text.toLowerCase();
    const spans = [];
    for (const w of words) {
      for (let at = low.indexOf(w); at >= 0; at = low.indexOf(w, at + w.length)) spans.push([at, at + w.length]);
    }
    if (!spans.length) continue;
    spans.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
    const merged = [];
    for (const s of spans) {
      const last = merged[merged.length - 1];
      if (last && s[0] <= last[1]) last[1] = Math.max(last[1], s[1]);
      else merged.push([...s]);
    }
    const frag = document.createDocumentFragment();
    let pos = 0;
    for (const [from, to] of merged) {
      frag.append(text.slice(pos, from));
      const m = document.createElement('mark');
      m.className = MARK_CLASS;
      m.textContent = text.slice(from, to);
      frag.append(m);
      pos = to;
      count += 1;
    }
    frag.append(text.slice(pos));
    node.replaceWith(frag);
  }
  return count;
}

const holdsAll = (text, words) => {
  const low = text.toLowerCase();
  return words.every((w) => low.includes(w));
};

/**
 * Filters the sections (.info-section) under `container` to the rows holding every word.
 * A data row of a grouped table is matched together with its groups' titles, and its groups
 * stay shown with it. Returns {rows, sections}: how many table rows and sections are shown.
 */
export function filterInfo(container, query) {
  const words = searchWords(query);
  unmark(container);
  let rowCount = 0;
  let sectionCount = 0;
  for (const sec of container.querySelectorAll('.info-section')) {
    const rows = [...sec.querySelectorAll('tbody > tr')];
    if (!words.length) {
      for (const tr of rows) tr.classList.remove('search-out');
      sec.classList.remove('search-out');
      continue;
    }
    const heading = sec.querySelector('h2');
    const wholeSection = heading && holdsAll(heading.textContent, words);
    const groupRow = new Map(rows.filter((tr) => tr.groupKey).map((tr) => [tr.groupKey, tr]));
    // A table whose column titles hold the words keeps all its rows (a column is found by its name).
    const headHit = new Set([...sec.querySelectorAll('table')].filter((t) => t.tHead && holdsAll(t.tHead.textContent, words)));
    const keep = new Set();
    for (const tr of rows) {
      if (tr.groupKey) continue;
      const groups = (tr.ancestors ?? []).map((g) => groupRow.get(g)).filter(Boolean);
      const text = [...groups.map((g) => g.textContent), tr.textContent].join(' ');
      if (wholeSection || headHit.has(tr.closest('table')) || holdsAll(text, words)) {
        keep.add(tr);
        for (const g of groups) keep.add(g);
      }
    }
    // A group whose own title matches keeps its whole group.
    for (const g of groupRow.values()) {
      if (!holdsAll(g.textContent, words)) continue;
      keep.add(g);
      for (const tr of rows) if ((tr.ancestors ?? []).includes(g.groupKey)) keep.add(tr);
    }
    let shownRows = 0;
    for (const tr of rows) {
      const on = keep.has(tr);
      tr.classList.toggle('search-out', !on);
      if (on && !tr.groupKey) shownRows += 1;
    }
    const other = sec.querySelector('.calm, dl');
    const otherHit = other && holdsAll(other.textContent, words);
    const shown = wholeSection || shownRows > 0 || otherHit;
    sec.classList.toggle('search-out', !shown);
    if (!shown) continue;
    sectionCount += 1;
    rowCount += shownRows;
    if (heading) markWords(heading, words);
    for (const t of headHit) markWords(t.tHead, words);
    for (const tr of rows) if (keep.has(tr)) markWords(tr, words);
    if (otherHit) markWords(other, words);
  }
  return { rows: rowCount, sections: sectionCount };
}

const sameValue = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b) || (Number.isNaN(a) && Number.isNaN(b));

/**
 * The recorded-data columns whose values differ between frames, and those that stay the same.
 * `table` is the image_recorded_data answer {coldefs, rowdata}; the frame number column is
 * neither (it always changes).
 */
export function perFrameChanges(table) {
  const rows = (Array.isArray(table?.rowdata) ? table.rowdata : []).filter((r) => r && typeof r === 'object');
  const cols = visibleColumns(table?.coldefs).filter((c) => c.id !== 'id' && c.id !== 'INDEX');
  const changing = [];
  const constant = [];
  for (const c of cols) {
    const values = rows.map((r) => r[c.id]);
    if (values.length > 1 && values.some((v) => !sameValue(v, values[0]))) changing.push(c);
    else if (values.length) constant.push(c);
  }
  return { rows, changing, constant };
}

/** The "What changes per frame" section for a recorded-data answer. */
export function perFrameSection(table) {
  const { rows, changing, constant } = perFrameChanges(table);
  const sec = document.createElement('section');
  sec.id = 'per-frame';
  sec.className = 'info-section';
  const h = document.createElement('h2');
  h.textContent = 'What changes per frame';
  sec.append(h);
  const note = (t) => {
    const p = document.createElement('p');
    p.className = 'calm';
    p.textContent = t;
    return p;
  };
  if (!rows.length) {
    sec.append(note('This file keeps no recorded data per frame.'));
    return sec;
  }
  if (!changing.length) {
    sec.append(note(`Nothing of the recorded data changes between the ${rows.length} frames.`));
  } else {
    const fmts = changing.map((c) => columnFormatter(c).format);
    const table = document.createElement('table');
    table.className = 'described per-frame';
    const head = document.createElement('tr');
    for (const t of ['Frame', ...changing.map((c) => String(c.title ?? c.id))]) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = t;
      head.append(th);
    }
    const thead = document.createElement('thead');
    thead.append(head);
    const tbody = document.createElement('tbody');
    rows.forEach((r, i) => {
      const tr = document.createElement('tr');
      tr.className = 'data-row';
      const th = document.createElement('th');
      th.scope = 'row';
      th.textContent = String(Number.isInteger(r.id) ? r.id : i + 1);
      tr.append(th);
      changing.forEach((c, j) => {
        const td = document.createElement('td');
        td.textContent = fmts[j](r[c.id]);
        tr.append(td);
      });
      tbody.append(tr);
    });
    table.append(thead, tbody);
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    wrap.append(table);
    sec.append(wrap);
  }
  if (constant.length) {
    const h3 = document.createElement('h3');
    h3.textContent = 'The same in every frame';
    const table = document.createElement('table');
    table.className = 'pairs';
    const tbody = document.createElement('tbody');
    for (const c of constant) {
      const tr = document.createElement('tr');
      const th = document.createElement('th');
      th.scope = 'row';
      th.textContent = String(c.title ?? c.id);
      const td = document.createElement('td');
      td.textContent = columnFormatter(c).format(rows[0][c.id]);
      tr.append(th, td);
      tbody.append(tr);
    }
    table.append(tbody);
    sec.append(h3, table);
  }
  return sec;
}
