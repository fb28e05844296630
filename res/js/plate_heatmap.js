// The plate view's numbers: wells coloured by a measurement (a channel statistic, an object count
// or column, a recorded-data column) asked of plate_values in batches as the heatmap fills,
// normalised (percent of the negative controls, z-score, robust z-score), control wells marked
// by clicking with "Mark" set (or Alt-click; a row or column name marks the whole line), Z′ of
// the controls, hover with the fields' values, a table of the wells with its CSV. The choice is
// in the address (pv=, pvnorm=), the controls in the file's display settings.
import { el } from './dom.js';
import { loadPlot, loadTable } from './plot_lib.js';

const BATCH = 48;
const MAPS = ['viridis', 'magma', 'inferno', 'cividis', 'fire', 'ice', 'grays'];
const OBJECT_COLUMNS = ['pixels', 'area_um2', 'perimeter_px', 'circularity', 'eccentricity', 'mean_0', 'mean_1', 'mean_2'];

const fmt = (v) => (typeof v !== 'number' || !Number.isFinite(v) ? '—' : Number(v.toPrecision(5)).toString());

/** "intensity:0:mean:viridis" → {measure, arg, stat, map}, or null. */
export function parsePlateColor(text) {
  const m = /^(intensity|objects|recorded):([^:]*):([a-z]*):([a-z]+)$/.exec(String(text ?? ''));
  if (!m || !MAPS.includes(m[4])) return null;
  return { measure: m[1], arg: decodeURIComponent(m[2]), stat: m[3], map: m[4] };
}

export function formatPlateColor(c) {
  return c ? `${c.measure}:${encodeURIComponent(c.arg)}:${c.stat}:${c.map}` : null;
}

/** Normalised well values: by name → value. */
export function normalise(values, mode, negatives) {
  const names = Object.keys(values).filter((k) => Number.isFinite(values[k]));
  const vs = names.map((k) => values[k]);
  const out = {};
  if (!mode || !vs.length) return { ...values };
  if (mode === 'percent') {
    const neg = [...negatives].map((k) => values[k]).filter(Number.isFinite);
    const mu = neg.reduce((a, b) => a + b, 0) / neg.length;
    for (const k of names) out[k] = neg.length && mu !== 0 ? (100 * values[k]) / mu : NaN;
  } else if (mode === 'z') {
    const mu = vs.reduce((a, b) => a + b, 0) / vs.length;
    const sd = Math.sqrt(vs.reduce((a, b) => a + (b - mu) ** 2, 0) / vs.length);
    for (const k of names) out[k] = sd > 0 ? (values[k] - mu) / sd : 0;
  } else if (mode === 'robust') {
    const sorted = [...vs].sort((a, b) => a - b);
    const med = (a) => (a.length % 2 ? a[(a.length - 1) / 2] : (a[a.length / 2 - 1] + a[a.length / 2]) / 2);
    const m = med(sorted);
    const mad = med(vs.map((v) => Math.abs(v - m)).sort((a, b) => a - b)) * 1.4826;
    for (const k of names) out[k] = mad > 0 ? (values[k] - m) / mad : 0;
  }
  return out;
}

/** Z′ of positive and negative control values: {z, mp, sp, mn, sn}, or null. */
export function zPrime(pos, neg) {
  const stats = (a) => {
    const mu = a.reduce((x, y) => x + y, 0) / a.length;
    return [mu, Math.sqrt(a.reduce((x, y) => x + (y - mu) ** 2, 0) / a.length)];
  };
  if (pos.length < 2 || neg.length < 2) return null;
  const [mp, sp] = stats(pos);
  const [mn, sn] = stats(neg);
  return { z: 1 - (3 * (sp + sn)) / Math.abs(mp - mn), mp, sp, mn, sn };
}

export function mountHeatmap(view) {
  return new Heatmap(view);
}

class Heatmap {
  constructor(view) {
    this.view = view;
    this.ctx = view.ctx;
    this.values = {};    // well name → value
    this.fields = {};    // well name → field values
    this.controls = { neg: new Set(), pos: new Set() };
    this.build();
    this.loadControls();
    const c = parsePlateColor(this.ctx.state().pv);
    if (c) this.restore(c);
  }

  build() {
    const meta = this.ctx.meta;
    const opt = (v, t) => el('option', { value: v }, t);
    this.measureSel = el('select', { class: 'btn', 'aria-label': 'Colour wells by', onchange: () => this.measureChanged() },
      opt('', 'no colouring'), opt('intensity', 'Intensity'), meta.binaryNames.length ? opt('objects', 'Objects') : null, opt('recorded', 'Recorded data'));
    this.argSel = el('select', { class: 'btn', 'aria-label': 'Channel, layer or column', onchange: () => this.changed() });
    this.statSel = el('select', { class: 'btn', 'aria-label': 'Statistic', onchange: () => this.changed() });
    this.mapSel = el('select', { class: 'btn', 'aria-label': 'Colour map of the wells', onchange: () => this.paint() }, MAPS.map((m) => opt(m, m)));
    this.minIn = el('input', { type: 'number', step: 'any', class: 'pv-num', 'aria-label': 'Wells colour range from', onchange: () => this.paint() });
    this.maxIn = el('input', { type: 'number', step: 'any', class: 'pv-num', 'aria-label': 'Wells colour range to', onchange: () => this.paint() });
    this.normSel = el('select', { class: 'btn', 'aria-label': 'Normalisation', onchange: () => { this.autoRange = true; this.paint(); this.writeAddress(); } },
      opt('', 'raw'), opt('percent', '% of negative controls'), opt('z', 'z-score'), opt('robust', 'robust z-score'));
    this.markSel = el('select', { class: 'btn', 'aria-label': 'Mark controls' },
      opt('', 'click opens'), opt('neg', 'click marks negative'), opt('pos', 'click marks positive'));
    this.progress = el('progress', { class: 'pv-progress', max: 1, value: 0, hidden: true });
    this.legend = el('div', { class: 'pv-legend', hidden: true });
    this.quality = el('div', { class: 'pv-quality', 'aria-live': 'polite' });
    this.tableBtn = el('button', { type: 'button', class: 'btn', onclick: () => this.toggleTable() }, 'Table');
    this.csvBtn = el('button', { type: 'button', class: 'btn', onclick: () => this.exportCsv() }, 'CSV');
    this.tableBox = el('div', { class: 'pv-table', hidden: true });
    this.fieldsBox = el('input', { type: 'checkbox', 'aria-label': 'Every field of each well',
      onchange: () => { this.allFields = this.fieldsBox.checked; this.view.renderedKey = null; this.view.refresh(); } });
    this.plotSel = el('select', { class: 'btn', 'aria-label': 'Plot along the columns', onchange: () => this.drawPlot() },
      el('option', { value: '' }, 'no plot'), el('option', { value: 'rows' }, 'plot: a line per row'), el('option', { value: 'mean' }, 'plot: mean ± sd'));
    this.plotBox = el('div', { class: 'pv-plot', hidden: true });
    this.pngBtn = el('button', { type: 'button', class: 'btn', onclick: () => this.exportPng() }, 'PNG');
    this.bar = el('div', { class: 'pv-bar' }, this.measureSel, this.argSel, this.statSel, this.mapSel, this.minIn, '–', this.maxIn,
      this.normSel, this.markSel, this.tableBtn, this.csvBtn, this.pngBtn, this.plotSel,
      el('label', { class: 'pv-fields' }, this.fieldsBox, 'all fields'), this.progress);
    this.view.root.prepend(this.bar);
    this.view.root.append(this.legend, this.quality, this.plotBox, this.tableBox);
    this.measureChanged(false);
  }

  // ---- choosing ----
  async measureChanged(load = true) {
    const m = this.measureSel.value;
    const meta = this.ctx.meta;
    const opt = (v, t) => el('option', { value: String(v) }, t);
    let args = [];
    let stats = [];
    if (m === 'intensity') {
      args = meta.channelNames.map((n, c) => opt(c, n));
      stats = ['mean', 'median', 'sum', 'max', 'std'];
    } else if (m === 'objects') {
      args = meta.binaryNames.map((n, i) => opt(i, n));
      stats = ['count', ...OBJECT_COLUMNS.flatMap((col) => ['mean', 'median', 'sum'].map((s) => `${s} of ${col}`))];
    } else if (m === 'recorded') {
      const table = await this.ctx.recordedData().catch(() => null);
      args = (table?.coldefs ?? []).filter((c) => c.id !== 'id' && c.id !== 'tail' && (table.rowdata ?? []).some((r) => typeof r[c.id] === 'number'))
        .map((c) => opt(c.id, String(c.title ?? c.id)));
      stats = ['value'];
    }
    this.argSel.replaceChildren(...args);
    this.statSel.replaceChildren(...stats.map((s) => opt(s, s)));
    this.argSel.hidden = this.statSel.hidden = !m;
    if (load) this.changed();
  }

  choice() {
    const measure = this.measureSel.value;
    if (!measure) return null;
    return { measure, arg: this.argSel.value, stat: this.statSel.value, map: this.mapSel.value };
  }

  async restore(c) {
    this.measureSel.value = c.measure;
    await this.measureChanged(false);
    this.argSel.value = c.arg;
    this.statSel.value = c.stat;
    this.mapSel.value = c.map;
    this.normSel.value = this.ctx.state().pvnorm ?? '';
    this.changed();
  }

  writeAddress() {
    this.ctx.setState?.({ pv: formatPlateColor(this.choice()), pvnorm: this.normSel.value || null });
  }

  // ---- asking ----
  async changed() {
    this.writeAddress();
    const c = this.choice();
    this.values = {};
    this.fields = {};
    this.autoRange = true;
    const token = {};
    this.token = token;
    if (!c) {
      this.paint();
      return;
    }
    const params = { seqindex: this.view.sheetSeq(), measure: c.measure };
    if (c.measure === 'intensity') Object.assign(params, { channel: c.arg, stat: c.stat });
    if (c.measure === 'objects') {
      params.binlayer = c.arg;
      const m = /^(mean|median|sum) of (.+)$/.exec(c.stat);
      if (m) Object.assign(params, { stat: m[1], column: m[2] });
      else params.stat = 'count';
    }
    if (c.measure === 'recorded') params.column = c.arg;
    const wells = this.view.plate.wells.map((_, i) => i);
    this.progress.hidden = false;
    this.progress.max = wells.length;
    this.progress.value = 0;
    document.body.dataset.plateValues = 'loading';
    const t0 = performance.now();
    try {
      for (let i = 0; i < wells.length; i += BATCH) {
        const answer = await this.ctx.api.json('plate_values', { ...params, wells: wells.slice(i, i + BATCH).join(',') });
        if (this.token !== token) return;
        for (const w of answer.wells) {
          this.values[w.name] = w.value ?? NaN;
          this.fields[w.name] = w.fields;
        }
        this.progress.value = Math.min(wells.length, i + BATCH);
        this.paint();
      }
    } catch (e) {
      if (this.token === token) this.ctx.toast(`The wells could not be measured: ${e.message}`);
      document.body.dataset.plateValues = 'error';
      return;
    }
    this.progress.hidden = true;
    document.body.dataset.plateValues = 'ready';
    document.body.dataset.plateValuesMs = String(Math.round(performance.now() - t0));
  }

  // ---- showing ----
  shown() {
    return normalise(this.values, this.normSel.value, this.controls.neg);
  }

  async paint() {
    const c = this.choice();
    const shown = this.shown();
    const finite = Object.values(shown).filter(Number.isFinite);
    if (this.autoRange && finite.length) {
      this.minIn.value = String(Number(Math.min(...finite).toPrecision(6)));
      this.maxIn.value = String(Number(Math.max(...finite).toPrecision(6)));
    }
    if (finite.length && document.body.dataset.plateValues === 'ready') this.autoRange = false;
    const lo = Number(this.minIn.value), hi = Number(this.maxIn.value);
    const colors = c ? await this.mapColors(c.map) : null;
    for (const { cell, well } of this.view.cells.values()) {
      let heat = cell.querySelector('.pv-heat');
      const v = shown[well.name];
      const kind = this.controls.neg.has(well.name) ? 'neg' : this.controls.pos.has(well.name) ? 'pos' : '';
      cell.dataset.control = kind;
      if (!colors || !Number.isFinite(v)) {
        heat?.remove();
        delete cell.dataset.value;
        continue;
      }
      if (!heat) {
        heat = el('div', { class: 'pv-heat', 'aria-hidden': 'true' });
        cell.append(heat);
      }
      const t = hi > lo ? Math.min(1, Math.max(0, (v - lo) / (hi - lo))) : 0;
      heat.style.background = colors[Math.round(t * 255)];
      cell.dataset.value = String(v);
      cell.title = `${well.name}: ${fmt(v)}${this.fields[well.name]?.length > 1 ? ` (fields ${this.fields[well.name].map(fmt).join(', ')})` : ''}`;
    }
    this.drawLegend(colors, lo, hi);
    this.paintedColors = colors;
    this.showQuality();
    if (this.plotSel.value) this.drawPlot();
    if (!this.tableBox.hidden) this.fillTable();
  }

  async mapColors(name) {
    this.maps ??= {};
    this.maps[name] ??= this.ctx.api.json('colormap', { name }).then((a) => a.colors);
    return this.maps[name];
  }

  drawLegend(colors, lo, hi) {
    if (!colors) {
      this.legend.hidden = true;
      return;
    }
    const canvas = el('canvas', { width: 256, height: 1 });
    const g = canvas.getContext('2d');
    colors.forEach((col, i) => { g.fillStyle = col; g.fillRect(i, 0, 1, 1); });
    this.legend.replaceChildren(canvas, el('div', { class: 'ends' }, el('span', {}, fmt(lo)), el('span', {}, fmt(hi))));
    this.legend.hidden = false;
  }

  showQuality() {
    const shown = this.shown();
    const pick = (set) => [...set].map((k) => shown[k]).filter(Number.isFinite);
    const q = zPrime(pick(this.controls.pos), pick(this.controls.neg));
    this.quality.dataset.z = q ? String(q.z) : '';
    this.quality.textContent = q ? `Z′ ${q.z.toFixed(3)} · positive ${fmt(q.mp)} ± ${fmt(q.sp)} · negative ${fmt(q.mn)} ± ${fmt(q.sn)}`
      : this.controls.neg.size || this.controls.pos.size ? `Controls: ${this.controls.neg.size} negative, ${this.controls.pos.size} positive` : '';
  }

  // ---- controls ----
  /** A click on a well: marks it when a marking mode is on (or with Alt), else the well opens. */
  wellClicked(e, well) {
    const mode = this.markSel.value || (e.altKey ? (e.shiftKey ? 'pos' : 'neg') : '');
    if (!mode) return false;
    this.toggleControl([well.name], mode);
    return true;
  }

  /** A click on a row or column name with a marking mode on marks the whole line. */
  lineClicked(e, names) {
    const mode = this.markSel.value || (e.altKey ? (e.shiftKey ? 'pos' : 'neg') : '');
    if (!mode) return;
    this.toggleControl(names, mode);
  }

  toggleControl(names, mode) {
    const set = this.controls[mode];
    const other = this.controls[mode === 'neg' ? 'pos' : 'neg'];
    const all = names.every((n) => set.has(n));
    for (const n of names) {
      other.delete(n);
      if (all) set.delete(n);
      else set.add(n);
    }
    this.saveControls();
    this.paint();
  }

  async loadControls() {
    const stored = await this.ctx.api.displaySettings('file').catch(() => null);
    const p = stored?.plateControls;
    if (Array.isArray(p?.neg)) this.controls.neg = new Set(p.neg.filter((n) => typeof n === 'string'));
    if (Array.isArray(p?.pos)) this.controls.pos = new Set(p.pos.filter((n) => typeof n === 'string'));
    this.paint();
  }

  saveControls() {
    this.ctx.storeDisplay?.();
  }

  /** What the display settings keep of the plate: the control wells. */
  snapshot() {
    if (!this.controls.neg.size && !this.controls.pos.size) return null;
    return { neg: [...this.controls.neg].sort(), pos: [...this.controls.pos].sort() };
  }

  // ---- the values along the columns (a dose series laid out along the plate) ----
  async drawPlot() {
    const mode = this.plotSel.value;
    this.plotBox.hidden = !mode;
    this.plot?.destroy();
    this.plot = null;
    if (!mode) return;
    const p = this.view.plate;
    const shown = this.shown();
    const xs = p.columnNames.map((_, c) => c + 1);
    const byRow = p.rowNames.map((_, r) => xs.map((_x, c) => {
      const w = p.wells.find((x) => x.row === r && x.column === c);
      const v = w ? shown[w.name] : NaN;
      return Number.isFinite(v) ? v : null;
    }));
    let series;
    let data;
    if (mode === 'rows') {
      series = [{}, ...p.rowNames.map((n, r) => ({ label: n, stroke: `hsl(${(r * 360) / p.rows}, 70%, 60%)`, width: 1.5 }))];
      data = [xs, ...byRow];
    } else {
      const stat = (c) => {
        const v = byRow.map((row) => row[c]).filter((x) => x !== null);
        if (!v.length) return [null, null];
        const m = v.reduce((a, b) => a + b, 0) / v.length;
        return [m, Math.sqrt(v.reduce((a, b) => a + (b - m) ** 2, 0) / v.length)];
      };
      const ms = xs.map((_, c) => stat(c));
      series = [{}, { label: 'mean', stroke: '#5aa9ff', width: 2 },
        { label: '+sd', stroke: '#5aa9ff80', dash: [4, 4] }, { label: '−sd', stroke: '#5aa9ff80', dash: [4, 4] }];
      data = [xs, ms.map(([m]) => m), ms.map(([m, s]) => (m === null ? null : m + s)), ms.map(([m, s]) => (m === null ? null : m - s))];
    }
    const uPlot = await loadPlot();
    this.plot = new uPlot({ width: Math.min(720, this.view.root.clientWidth - 40), height: 180, title: 'Along the columns',
      scales: { x: { time: false } }, axes: [{ stroke: '#c8ccd2', values: (u, v) => v.map((i) => p.columnNames[i - 1] ?? '') }, { stroke: '#c8ccd2', size: 50 }],
      series }, data, this.plotBox);
    this.plotBox.dataset.series = String(series.length - 1);
  }

  /** The heatmap as a PNG: the wells in their colours, the row and column names, the legend. */
  exportPng() {
    const p = this.view.plate;
    const cell = 28, head = 30, legendH = 44;
    const c = document.createElement('canvas');
    c.width = head + p.columns * cell + 10;
    c.height = head + p.rows * cell + legendH;
    const g = c.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, c.width, c.height);
    g.font = '12px system-ui, sans-serif';
    g.fillStyle = '#ddd';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    p.columnNames.forEach((n, i) => g.fillText(n, head + i * cell + cell / 2, head / 2));
    p.rowNames.forEach((n, i) => g.fillText(n, head / 2, head + i * cell + cell / 2));
    const shown = this.shown();
    const lo = Number(this.minIn.value), hi = Number(this.maxIn.value);
    const colors = this.paintedColors;
    for (let r = 0; r < p.rows; r += 1) {
      for (let col = 0; col < p.columns; col += 1) {
        const w = p.wells.find((x) => x.row === r && x.column === col);
        const v = w ? shown[w.name] : NaN;
        const t = hi > lo ? Math.min(1, Math.max(0, (v - lo) / (hi - lo))) : 0;
        g.fillStyle = colors && Number.isFinite(v) ? colors[Math.round(t * 255)] : '#222';
        g.fillRect(head + col * cell + 1, head + r * cell + 1, cell - 2, cell - 2);
      }
    }
    if (colors) {
      const y = head + p.rows * cell + 10;
      const w = Math.min(256, p.columns * cell);
      colors.forEach((col, i) => { g.fillStyle = col; g.fillRect(head + (i * w) / 256, y, w / 256 + 1, 10); });
      g.fillStyle = '#ddd';
      g.textAlign = 'left';
      g.fillText(fmt(lo), head, y + 24);
      g.textAlign = 'right';
      g.fillText(fmt(hi), head + w, y + 24);
    }
    // At once, within the click (a picture of a plate is small).
    const a = el('a', { href: c.toDataURL('image/png'), download: 'plate-heatmap.png' });
    document.body.append(a);
    a.click();
    a.remove();
  }

  // ---- table ----
  rows() {
    const shown = this.shown();
    return this.view.plate.wells.map((w) => ({ name: w.name, row: this.view.plate.rowNames[w.row] ?? w.row + 1,
      column: this.view.plate.columnNames[w.column] ?? w.column + 1, fields: (this.fields[w.name] ?? []).map(fmt).join(' '),
      value: this.values[w.name] ?? null, normalised: this.normSel.value ? shown[w.name] ?? null : null,
      control: this.controls.neg.has(w.name) ? 'negative' : this.controls.pos.has(w.name) ? 'positive' : '' }));
  }

  async toggleTable() {
    this.tableBox.hidden = !this.tableBox.hidden;
    if (!this.tableBox.hidden) await this.fillTable();
  }

  async fillTable() {
    const Tabulator = await loadTable();
    const data = this.rows().map((r) => ({ ...r, value: Number.isFinite(r.value) ? r.value : null, normalised: Number.isFinite(r.normalised) ? r.normalised : null }));
    if (this.table) {
      this.table.replaceData(data);
      return;
    }
    const num = (cell) => fmt(cell.getValue());
    this.table = new Tabulator(this.tableBox, {
      data, height: 240, layout: 'fitDataFill', index: 'name',
      columns: [{ title: 'Well', field: 'name' }, { title: 'Row', field: 'row' }, { title: 'Column', field: 'column' },
        { title: 'Fields', field: 'fields' }, { title: 'Value', field: 'value', sorter: 'number', formatter: num },
        { title: 'Normalised', field: 'normalised', sorter: 'number', formatter: num }, { title: 'Control', field: 'control' }],
    });
  }

  exportCsv() {
    const q = (v) => { const t = v === null || v === undefined || (typeof v === 'number' && !Number.isFinite(v)) ? '' : String(v); return /[",\r\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t; };
    const lines = ['well,row,column,fields,value,normalised,control'];
    for (const r of this.rows()) lines.push([r.name, r.row, r.column, r.fields, r.value, r.normalised, r.control].map(q).join(','));
    const a = el('a', { href: URL.createObjectURL(new Blob([`${lines.join('\r\n')}\r\n`], { type: 'text/csv' })), download: 'plate-values.csv' });
    document.body.append(a);
    a.click();
    a.remove();
  }
}
