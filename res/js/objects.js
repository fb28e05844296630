// The objects of a binary layer: their measurement table (one row per object of the shown
// frame) in a dock under the image, linked both ways with the image (a row selects and centres
// its object, a click on an object selects its row), colour by a column with a legend, ranges
// that hide the other objects in the image and the table, a histogram and a scatter plot that
// select by brushing, a CSV export and the object count over time, Z or positions.
//
// The panel works through the session's context: the table follows the frame, the colouring,
// filter and layer live in the view state (and so in the address), and the tiles draw what
// decorate() adds to their layer styles.
import { el } from './dom.js';
import {
  COLOR_MAPS, columnRange, defaultShown, objectColumns, objectRows, passes, withObjectStyle,
} from './object_style.js';
import { makeBrushPlot, makeCountPlot } from './object_plots.js';
import { loadPlot, loadTable } from './plot_lib.js';
import { keyedFetch } from './access.js';

const fmt = (v) => (typeof v !== 'number' || !Number.isFinite(v) ? '' : Number.isInteger(v) ? String(v) : Number(v.toPrecision(6)).toString());

export function mountObjects(ctx, host) {
  const names = ctx.meta.binaryNames ?? [];
  const details = document.getElementById('objects-details');
  if (!names.length || !details) return null;
  const panel = new ObjectsPanel(ctx, host, details, document.getElementById('objects-dock'));
  ctx.on('document', () => panel.destroy());
  return panel;
}

class ObjectsPanel {
  constructor(ctx, host, details, dock) {
    this.ctx = ctx;
    this.host = host;
    this.details = details;
    this.dock = dock;
    this.selected = new Set();
    this.table = null;  // the route's answer for (seq, layer)
    this.tableKey = null;
    this.grid = null;   // Tabulator
    this.cleanups = [];
    this.legend = document.getElementById('object-legend');
    this.build();
    const onToggle = () => this.setOpen(details.open);
    details.addEventListener('toggle', onToggle);
    this.cleanups.push(() => details.removeEventListener('toggle', onToggle));
    this.cleanups.push(ctx.on('frame', () => this.followFrame()));
    // A click on an object in the image selects it (Shift or Ctrl adds it to the selection).
    const onClick = (e) => {
      if (!e.quick || !this.open) return;
      const oe = e.originalEvent;
      this.pickAt(oe.clientX, oe.clientY, Boolean(e.shift || oe.shiftKey || oe.ctrlKey || oe.metaKey));
    };
    ctx.osd.addHandler('canvas-click', onClick);
    this.cleanups.push(() => ctx.osd.removeHandler('canvas-click', onClick));
    if (this.state().objcolor || this.state().objfilter.length) {
      // The address asks for coloured or filtered objects: their table is needed to list them.
      details.open = true;
    }
    if (details.open) this.setOpen(true);
  }

  state() { return this.ctx.state(); }
  get layer() { return this.state().objlayer; }

  // ---- the side panel's controls ----
  build() {
    const meta = this.ctx.meta;
    const box = this.details.querySelector('#objects-panel');
    this.layerSel = el('select', { class: 'btn', 'aria-label': 'Layer measured', onchange: () => this.host.update({ objlayer: Number(this.layerSel.value), objcolor: null, objfilter: [] }) },
      meta.binaryNames.map((n, i) => el('option', { value: String(i) }, n)));
    this.countLine = el('div', { class: 'obj-count', 'aria-live': 'polite' });
    this.colorCol = el('select', { class: 'btn', 'aria-label': 'Colour objects by', onchange: () => this.colourChanged(true) });
    this.colorMap = el('select', { class: 'btn', 'aria-label': 'Map of the object colours', onchange: () => this.colourChanged(false) },
      COLOR_MAPS.map((m) => el('option', { value: m }, m)));
    this.colorMin = el('input', { type: 'number', step: 'any', class: 'obj-num', 'aria-label': 'Colour range from', onchange: () => this.colourChanged(false) });
    this.colorMax = el('input', { type: 'number', step: 'any', class: 'obj-num', 'aria-label': 'Colour range to', onchange: () => this.colourChanged(false) });
    this.filterList = el('div', { class: 'obj-filters' });
    const addFilter = el('button', { type: 'button', class: 'btn', onclick: () => this.addFilter() }, 'Add filter');
    const clearSel = el('button', { type: 'button', class: 'btn', onclick: () => this.select([], false) }, 'Clear selection');
    const csvAll = el('button', { type: 'button', class: 'btn', onclick: () => this.exportCsv(false) }, 'CSV (all)');
    const csvSel = el('button', { type: 'button', class: 'btn', onclick: () => this.exportCsv(true) }, 'CSV (selected)');
    this.overDim = el('select', { class: 'btn', 'aria-label': 'Count objects over' },
      this.ctx.dims.filter((d) => d.size > 1).map((d) => el('option', { value: d.letter }, d.name)));
    const countOver = el('button', { type: 'button', class: 'btn', onclick: () => this.countOver(), disabled: this.overDim.options.length === 0 }, 'Count over');
    box.replaceChildren(
      el('label', { class: 'obj-row' }, 'Layer ', this.layerSel),
      this.countLine,
      el('div', { class: 'obj-row' }, 'Colour by ', this.colorCol, this.colorMap),
      el('div', { class: 'obj-row' }, this.colorMin, '–', this.colorMax),
      el('div', { class: 'obj-row' }, 'Filter ', addFilter),
      this.filterList,
      el('div', { class: 'obj-row' }, clearSel),
      el('div', { class: 'obj-row' }, csvAll, csvSel),
      el('div', { class: 'obj-row' }, this.overDim, countOver),
    );
    // The dock: columns, the table, the plots.
    this.columnsBox = el('details', { class: 'obj-columns' }, el('summary', {}, 'Columns'));
    this.histCol = el('select', { class: 'btn', 'aria-label': 'Histogram of', onchange: () => this.drawPlots() });
    this.scatterX = el('select', { class: 'btn', 'aria-label': 'Scatter plot x', onchange: () => this.drawPlots() });
    this.scatterY = el('select', { class: 'btn', 'aria-label': 'Scatter plot y', onchange: () => this.drawPlots() });
    this.brushMode = el('select', { class: 'btn', 'aria-label': 'What brushing a plot does' },
      el('option', { value: 'select' }, 'Brush selects'), el('option', { value: 'filter' }, 'Brush filters'));
    this.tableBox = el('div', { class: 'obj-table', tabindex: '-1' });
    this.histBox = el('div', { class: 'obj-plot obj-hist' });
    this.scatterBox = el('div', { class: 'obj-plot obj-scatter' });
    this.overBox = el('div', { class: 'obj-plot obj-over', hidden: true });
    const handle = el('div', { class: 'obj-handle', title: 'Drag to resize', 'aria-hidden': 'true' });
    this.resizeWith(handle);
    this.dock.replaceChildren(handle,
      el('div', { class: 'obj-dock-bar' }, el('strong', {}, 'Objects'), this.columnsBox,
        el('span', {}, 'Histogram '), this.histCol, el('span', {}, 'Scatter '), this.scatterX, el('span', {}, 'vs'), this.scatterY, this.brushMode),
      el('div', { class: 'obj-dock-body' }, this.tableBox, el('div', { class: 'obj-plots' }, this.histBox, this.scatterBox, this.overBox)));
    this.tableBox.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && this.selected.size) this.centreOn([...this.selected].at(-1));
    });
  }

  resizeWith(handle) {
    handle.addEventListener('pointerdown', (e) => {
      const start = e.clientY;
      const h0 = this.dock.getBoundingClientRect().height;
      handle.setPointerCapture(e.pointerId);
      const move = (m) => { this.dock.style.height = `${Math.max(120, Math.min(window.innerHeight * 0.8, h0 + start - m.clientY))}px`; };
      const up = () => { handle.removeEventListener('pointermove', move); handle.removeEventListener('pointerup', up); this.grid?.redraw(); };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
    });
  }

  setOpen(open) {
    this.open = open;
    this.dock.hidden = !open;
    document.body.classList.toggle('objects-open', open);
    this.ctx.osd.forceResize?.();
    if (open) this.load();
  }

  // ---- the table of the shown frame ----
  followFrame() {
    if (this.open) this.load();
  }

  async load() {
    const seq = this.ctx.seqindex();
    const layer = this.layer;
    const key = `${seq}:${layer}`;
    if (key === this.tableKey) return;
    this.tableKey = key;
    this.layerSel.value = String(layer);
    this.dock.dataset.state = 'loading';
    let table;
    try {
      table = await this.ctx.api.json('object_table', { seqindex: seq, binlayer: layer });
    } catch (e) {
      if (this.tableKey === key) {
        this.dock.dataset.state = 'error';
        this.countLine.textContent = `The objects could not be measured: ${e.message}`;
      }
      return;
    }
    if (this.tableKey !== key || this.closed) return;
    this.table = table;
    this.columns = objectColumns(table);
    this.byKey = new Map(this.columns.map((c) => [c.key, c]));
    this.rows = objectRows(this.columns, table.count);
    this.rowOfId = new Map(this.rows.map((r, i) => [r.id, i]));
    // A selection lasts as long as its objects are there.
    this.selected = new Set([...this.selected].filter((id) => this.rowOfId.has(id)));
    this.fillColumnChoices();
    await this.showTable();
    this.applyLook();
    this.dock.dataset.state = 'ready';
    // The plots after the table is on the screen.
    setTimeout(() => { if (this.tableKey === key) this.drawPlots(); }, 0);
  }

  numericColumns() {
    return this.columns.filter((c) => c.key !== 'id');
  }

  fillColumnChoices() {
    const keep = (sel, fallback) => {
      const was = sel.value;
      sel.replaceChildren(...this.numericColumns().map((c) => el('option', { value: c.key }, c.title)));
      sel.value = this.byKey.has(was) ? was : fallback;
    };
    const first = this.columns.find((c) => c.key === 'area_um2') ? 'area_um2' : 'pixels';
    const mean = this.columns.find((c) => c.key.startsWith('mean_'))?.key ?? first;
    keep(this.histCol, first);
    keep(this.scatterX, first);
    keep(this.scatterY, mean);
    const colour = this.state().objcolor;
    this.colorCol.replaceChildren(el('option', { value: '' }, '—'), ...this.numericColumns().map((c) => el('option', { value: c.key }, c.title)));
    this.colorCol.value = colour && this.byKey.has(colour.column) ? colour.column : '';
    if (colour) {
      this.colorMap.value = colour.colormap;
      this.colorMin.value = String(colour.min);
      this.colorMax.value = String(colour.max);
    }
    this.shown ??= new Set(defaultShown(this.columns));
    this.columnsBox.replaceChildren(this.columnsBox.firstChild, ...this.columns.map((c) => el('label', { class: 'obj-col-choice' },
      el('input', { type: 'checkbox', checked: this.shown.has(c.key), onchange: (e) => this.showColumn(c.key, e.target.checked) }), c.title)));
    this.drawFilters();
  }

  async showTable() {
    const Tabulator = await loadTable();
    if (this.closed) return;
    const columns = this.columns.map((c) => ({
      title: c.title, field: c.key, visible: this.shown.has(c.key), hozAlign: 'right', headerHozAlign: 'right',
      sorter: 'number', formatter: (cell) => fmt(cell.getValue()),
    }));
    const data = this.visibleRows();
    if (this.grid) {
      this.grid.setColumns(columns);
      await this.grid.replaceData(data);
      return;
    }
    await new Promise((resolve) => {
      this.grid = new Tabulator(this.tableBox, {
        data, columns, index: 'id', height: '100%', layout: 'fitDataFill', renderVertical: 'virtual',
        rowFormatter: (row) => row.getElement().classList.toggle('obj-selected', this.selected.has(row.getData().id)),
      });
      this.grid.on('tableBuilt', resolve);
      this.grid.on('rowClick', (e, row) => this.rowClicked(e, row));
    });
  }

  visibleRows() {
    const filters = this.state().objfilter;
    return filters.length ? this.rows.filter((r) => passes(r, filters)) : this.rows;
  }

  showColumn(key, on) {
    if (on) this.shown.add(key);
    else this.shown.delete(key);
    if (on) this.grid?.showColumn(key);
    else this.grid?.hideColumn(key);
  }

  // ---- selection, linked both ways ----
  rowClicked(e, row) {
    const id = row.getData().id;
    if (e.shiftKey && this.anchor !== undefined) {
      // A range in the table's current order.
      const ids = this.grid.getRows('active').map((r) => r.getData().id);
      const a = ids.indexOf(this.anchor);
      const b = ids.indexOf(id);
      if (a >= 0 && b >= 0) this.select(ids.slice(Math.min(a, b), Math.max(a, b) + 1), true);
    } else if (e.ctrlKey || e.metaKey) {
      const next = new Set(this.selected);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      this.select([...next], false);
      this.anchor = id;
    } else {
      this.select([id], false);
      this.anchor = id;
      this.centreOn(id);
    }
  }

  /** Selects ids (added to the selection when `extend`); redraws rows, plots and tiles. */
  select(ids, extend) {
    const before = this.selected;
    this.selected = new Set(extend ? [...before, ...ids] : ids);
    if (this.selected.size) this.showLayer();
    for (const id of new Set([...before, ...this.selected])) this.grid?.getRow(id)?.reformat();
    this.applyLook();
    this.drawPlots(true);
  }

  centreOn(id) {
    const i = this.rowOfId.get(id);
    if (i === undefined) return;
    const r = this.rows[i];
    this.host.centerOn(r.centroid_x, r.centroid_y);
  }

  async pickAt(clientX, clientY, extend) {
    const p = this.host.imagePoint(clientX, clientY);
    const x = Math.floor(p.x);
    const y = Math.floor(p.y);
    if (x < 0 || y < 0 || x >= this.ctx.meta.width || y >= this.ctx.meta.height) return;
    let v;
    try {
      v = await this.ctx.api.pixelValues(this.ctx.seqindex(), x, y);
    } catch {
      return;
    }
    const id = v.binaries?.[this.layer] ?? 0;
    if (!id) {
      if (!extend) this.select([], false);
      return;
    }
    if (extend && this.selected.has(id)) {
      this.select([...this.selected].filter((s) => s !== id), false);
      return;
    }
    this.select([id], extend);
    this.anchor = id;
    const row = this.grid?.getRow(id);
    if (row) this.grid.scrollToRow(row, 'center', false).catch(() => {});
  }

  /** The read-out's words for an object under the cursor: its id and main values. */
  describe(layer, id) {
    if (!this.table || layer !== this.layer) return null;
    const i = this.rowOfId?.get(id);
    if (i === undefined) return null;
    const r = this.rows[i];
    const area = r.area_um2 !== undefined ? `${fmt(r.area_um2)} µm²` : `${r.pixels} px`;
    const mean = this.columns.find((c) => c.key.startsWith('mean_'));
    return `object ${id} · ${area}${mean ? ` · ${mean.title.toLowerCase()} ${fmt(r[mean.key])}` : ''}`;
  }

  // ---- colour and filter ----
  colourChanged(columnChanged) {
    const column = this.colorCol.value;
    if (!column) {
      this.host.update({ objcolor: null });
      this.applyLook();
      return;
    }
    if (columnChanged || this.colorMin.value === '' || this.colorMax.value === '') {
      const range = columnRange(this.byKey.get(column).values) ?? [0, 1];
      this.colorMin.value = String(range[0]);
      this.colorMax.value = String(range[1]);
    }
    const min = Number(this.colorMin.value);
    const max = Number(this.colorMax.value);
    if (!Number.isFinite(min) || !Number.isFinite(max)) return;
    this.showLayer();
    this.host.update({ objcolor: { column, colormap: this.colorMap.value, min, max } });
    this.applyLook();
  }

  addFilter(column = null) {
    const col = this.byKey?.get(column) ?? this.numericColumns()[1] ?? this.numericColumns()[0];
    if (!col) return;
    const range = columnRange(col.values) ?? [0, 1];
    this.setFilters([...this.state().objfilter, { column: col.key, min: range[0], max: range[1] }]);
  }

  setFilters(filters) {
    this.showLayer();
    this.host.update({ objfilter: filters });
    this.drawFilters();
    this.grid?.replaceData(this.visibleRows());
    this.applyLook();
    this.drawPlots();
  }

  drawFilters() {
    const filters = this.state().objfilter;
    this.filterList.replaceChildren(...filters.map((f, i) => {
      const change = (patch) => this.setFilters(filters.map((g, j) => (j === i ? { ...g, ...patch } : g)));
      const sel = el('select', { class: 'btn', 'aria-label': `Filter ${i + 1} column`, onchange: () => {
        const range = columnRange(this.byKey.get(sel.value)?.values ?? []) ?? [0, 1];
        change({ column: sel.value, min: range[0], max: range[1] });
      } }, this.numericColumns().map((c) => el('option', { value: c.key }, c.title)));
      sel.value = f.column;
      const lo = el('input', { type: 'number', step: 'any', class: 'obj-num', value: String(f.min), 'aria-label': `Filter ${i + 1} from`,
        onchange: () => Number.isFinite(Number(lo.value)) && change({ min: Number(lo.value) }) });
      const hi = el('input', { type: 'number', step: 'any', class: 'obj-num', value: String(f.max), 'aria-label': `Filter ${i + 1} to`,
        onchange: () => Number.isFinite(Number(hi.value)) && change({ max: Number(hi.value) }) });
      const drop = el('button', { type: 'button', class: 'btn', 'aria-label': `Remove filter ${i + 1}`, onclick: () => this.setFilters(filters.filter((_, j) => j !== i)) }, '×');
      return el('div', { class: 'obj-filter' }, sel, lo, hi, drop);
    }));
  }

  showLayer() {
    const bin = this.state().bin;
    if (!bin.includes(this.layer)) this.host.update({ bin: [...bin, this.layer].sort((a, b) => a - b) });
  }

  /** The count line, the legend and the tiles after any change of colour, filter or selection. */
  applyLook() {
    const shown = this.visibleRows().length;
    const total = this.rows?.length ?? 0;
    const filtered = shown !== total ? ` (${shown} shown)` : '';
    this.countLine.textContent = this.table ? `${total} objects${filtered} · ${this.selected.size} selected` : '';
    this.drawLegend();
    this.host.refresh();
  }

  /** Follows a change of the view state from elsewhere (the address, the layer choice). */
  stateChanged() {
    if (!this.open) return;
    const s = this.state();
    if (`${this.ctx.seqindex()}:${s.objlayer}` !== this.tableKey) {
      this.load();
      return;
    }
    this.fillColumnChoices();
    this.grid?.replaceData(this.visibleRows());
    this.applyLook();
    this.drawPlots();
  }

  /** The legend bar of the colouring over the image, in the server's own colours of the map. */
  async drawLegend() {
    const c = this.state().objcolor;
    const legend = this.legend;
    if (!c || !this.open) {
      legend.hidden = true;
      return;
    }
    const key = `${c.colormap}`;
    if (this.mapKey !== key) {
      try {
        this.mapColors = (await this.ctx.api.json('colormap', { name: c.colormap })).colors;
        this.mapKey = key;
      } catch {
        legend.hidden = true;
        return;
      }
    }
    const canvas = el('canvas', { width: 256, height: 1 });
    const g = canvas.getContext('2d');
    this.mapColors.forEach((col, i) => { g.fillStyle = col; g.fillRect(i, 0, 1, 1); });
    const title = this.byKey?.get(c.column)?.title ?? c.column;
    legend.replaceChildren(el('div', {}, title), canvas, el('div', { class: 'ends' }, el('span', {}, fmt(c.min)), el('span', {}, fmt(c.max))));
    legend.dataset.column = c.column;
    legend.hidden = false;
  }

  /** Adds colour, filter and selection to a tile's layer styles. */
  decorate(params) {
    const s = this.state();
    const selected = [...this.selected];
    params.binstyle = withObjectStyle(params.binstyle, this.ctx.meta.binaryNames.length, s.objlayer,
      { colorby: s.objcolor, filter: s.objfilter, selected });
    return params;
  }

  // ---- plots ----
  async drawPlots(selectionOnly = false) {
    if (!this.table || !this.open) return;
    let uPlot;
    try {
      uPlot = await loadPlot();
    } catch (e) {
      this.ctx.toast?.(`Plots unavailable: ${e.message}`);
      return;
    }
    if (this.closed) return;
    const rows = this.visibleRows();
    // A brushed range selects its objects, or in filter mode becomes the range of that column
    // (both columns of the scatter plot).
    const pick = (columns) => (ids, range) => {
      if (this.brushMode.value !== 'filter') {
        this.select(ids, false);
        return;
      }
      const ranges = columns.map((c, i) => ({ column: c, min: (i ? range.y : range.x)[0], max: (i ? range.y : range.x)[1] }));
      const keep = this.state().objfilter.filter((f) => !columns.includes(f.column));
      this.setFilters([...keep, ...ranges]);
    };
    if (!selectionOnly || !this.hist) {
      this.hist?.destroy();
      this.scatter?.destroy();
      this.hist = makeBrushPlot(uPlot, this.histBox, { kind: 'histogram', rows, x: this.histCol.value, title: this.byKey.get(this.histCol.value)?.title, onBrush: pick([this.histCol.value]) });
      this.scatter = makeBrushPlot(uPlot, this.scatterBox, { kind: 'scatter', rows, x: this.scatterX.value, y: this.scatterY.value,
        title: this.byKey.get(this.scatterX.value)?.title, ytitle: this.byKey.get(this.scatterY.value)?.title, onBrush: pick([this.scatterX.value, this.scatterY.value]) });
    }
    this.hist?.mark(this.selected);
    this.scatter?.mark(this.selected);
  }

  // ---- export and count over ----
  async exportCsv(selectedOnly) {
    if (!this.table) return;
    const seq = this.ctx.seqindex();
    let text;
    let info;
    try {
      const res = await keyedFetch(this.ctx.api.url('object_table', { seqindex: seq, binlayer: this.layer, format: 'csv' }), { cache: 'no-store' });
      if (!res.ok) throw new Error(`status ${res.status}`);
      text = await res.text();
      info = await this.ctx.api.info().catch(() => null);
    } catch (e) {
      this.ctx.toast(`The table could not be exported: ${e.message}`);
      return;
    }
    const file = String(info?.filename ?? '');
    const loop = this.ctx.meta.allLoopIndices?.[seq] ?? {};
    const lead = { file, seqindex: seq, ...loop, layer: this.ctx.meta.binaryNames[this.layer] ?? '' };
    const q = (v) => { const t = String(v); return /[",\r\n]|^\s|\s$/.test(t) ? `"${t.replace(/"/g, '""')}"` : t; };
    const head = Object.keys(lead).map(q).join(',');
    const leadValues = Object.values(lead).map(q).join(',');
    const lines = text.split('\r\n').filter((l) => l !== '');
    const keep = selectedOnly ? this.selected : null;
    const out = [`${head},${lines[0]}`];
    for (const line of lines.slice(1)) {
      const id = Number(line.slice(0, line.indexOf(',')));
      if (!keep || keep.has(id)) out.push(`${leadValues},${line}`);
    }
    const blob = new Blob([`${out.join('\r\n')}\r\n`], { type: 'text/csv' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    const base = file.replace(/\.[^.]*$/, '') || 'objects';
    a.download = `${base}-objects-${seq}${selectedOnly ? '-selected' : ''}.csv`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  async countOver() {
    const letter = this.overDim.value;
    const d = this.ctx.dims.find((x) => x.letter === letter);
    if (!d) return;
    const here = this.state().loop;
    const seqs = [];
    const positions = [];
    (this.ctx.meta.allLoopIndices ?? []).forEach((li, seq) => {
      if (this.ctx.dims.every((o) => o.letter === letter || (li[o.letter] ?? 0) === (here[o.letter] ?? 0))) {
        seqs.push(seq);
        positions.push(li[letter]);
      }
    });
    let answer;
    let uPlot;
    try {
      const res = await keyedFetch(this.ctx.api.url('object_summary', {}), { method: 'POST', cache: 'no-store',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ seqindexes: seqs.join(','), binlayer: this.layer }) });
      if (!res.ok) throw new Error(`status ${res.status}`);
      [answer, uPlot] = await Promise.all([res.json(), loadPlot()]);
    } catch (e) {
      this.ctx.toast(`The objects could not be counted: ${e.message}`);
      return;
    }
    if (this.closed) return;
    this.overBox.hidden = false;
    this.over?.destroy();
    this.over = makeCountPlot(uPlot, this.overBox, { name: d.name, positions, counts: answer.frames.map((f) => f.count),
      onPick: (i) => this.ctx.goToFrame(seqs[i]) });
  }

  destroy() {
    this.closed = true;
    for (const c of this.cleanups) c();
    this.grid?.destroy();
    this.hist?.destroy();
    this.scatter?.destroy();
    this.over?.destroy();
    this.dock.replaceChildren();
    this.dock.hidden = true;
    document.body.classList.remove('objects-open');
    this.legend.hidden = true;
  }
}
