// The measurements panel: the selected shape's statistics on the current frame per visible
// channel (from /api/v1/region_stats, or from the samples of /api/v1/line_profile for a line),
// the line's profile plot, the region's mean over time, Z or position, and the results table
// with its CSV export.
import { keyedFetch } from './access.js';
import { ApiError } from './api.js';
import { el, formatValue } from './dom.js';
import { parseAcqTime, tableCsv } from './recorded.js';
import { frameIndexer } from './state.js';
import { ensureCss, loadPlot } from './plot_lib.js';
import { safeLocale } from './table_format.js';

const VENDOR = '/res/vendor';
// While a shape is dragged the server is asked at most once per 100 ms; the few milliseconds
// more keep timer jitter from ever bringing two requests closer.
export const REQUEST_INTERVAL_MS = 104;
const STATS = [['mean', 'Mean'], ['std', 'Std'], ['min', 'Min'], ['max', 'Max'], ['sum', 'Sum']];
const KIND_NAMES = { line: 'Line', rect: 'Rectangle', ellipse: 'Ellipse', poly: 'Polygon' };
const SERVER_SHAPES = { rect: 'rect', ellipse: 'ellipse', poly: 'polygon' };

/** Statistics of a line's samples per channel (nulls of float images left out), as the region answer gives them. */
export function lineStats(values) {
  return values.map((vals) => {
    const v = vals.filter((x) => typeof x === 'number');
    if (!v.length) return { mean: null, std: null, min: null, max: null, sum: 0 };
    let sum = 0, min = Infinity, max = -Infinity;
    for (const x of v) {
      sum += x;
      if (x < min) min = x;
      if (x > max) max = x;
    }
    const mean = sum / v.length;
    let sq = 0;
    for (const x of v) sq += (x - mean) * (x - mean);
    return { mean, std: Math.sqrt(sq / v.length), min, max, sum };
  });
}

/** The query of a shape's measurement on frame seq: [route, params]. */
export function measureQuery(shape, seq) {
  if (shape.kind === 'line') {
    const [[x0, y0], [x1, y1]] = shape.pts;
    return ['line_profile', { seqindex: seq, x0, y0, x1, y1 }];
  }
  return ['region_stats', { seqindexes: seq, shape: SERVER_SHAPES[shape.kind], points: shape.pts.flat().join(',') }];
}

// Longer queries (many frames, polygons of many vertices) go in a request body: the server reads
// request lines of at most 8 KiB.
const MAX_URL = 6000;

/** A measurement route's answer; a query too long for an address is sent as POST. */
export async function measureJson(api, route, params, signal) {
  if (api.url(route, params).length <= MAX_URL) return api.json(route, params, { signal });
  const body = JSON.stringify(Object.fromEntries(Object.entries(params).map(([k, v]) => [k, String(v)])));
  let res;
  try {
    res = await keyedFetch(api.url(route), {
      method: 'POST', body, signal, cache: 'no-store', headers: { 'Content-Type': 'application/json' },
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(route, 0, e.message);
  }
  if (!res.ok) throw new ApiError(route, res.status);
  return res.json();
}

/** The geometry of a shape as WKT, in full-resolution pixels (an ellipse by its outline). */
export function wktOf(shape) {
  const f = (v) => Number(v.toPrecision(10));
  const ring = (pts) => [...pts, pts[0]].map(([x, y]) => `${f(x)} ${f(y)}`).join(', ');
  const p = shape.pts;
  if (shape.kind === 'line' || shape.kind === 'arrow' || shape.kind === 'polyline') return `LINESTRING (${p.map(([x, y]) => `${f(x)} ${f(y)}`).join(', ')})`;
  if (shape.kind === 'rect') {
    const [[x0, y0], [x1, y1]] = p;
    return `POLYGON ((${ring([[x0, y0], [x1, y0], [x1, y1], [x0, y1]])}))`;
  }
  if (shape.kind === 'ellipse') {
    const [[x0, y0], [x1, y1]] = p;
    const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, rx = Math.abs(x1 - x0) / 2, ry = Math.abs(y1 - y0) / 2;
    return `POLYGON ((${ring(Array.from({ length: 64 }, (_, i) => [cx + rx * Math.cos((2 * Math.PI * i) / 64), cy + ry * Math.sin((2 * Math.PI * i) / 64)]))}))`;
  }
  if (shape.kind === 'point') return `MULTIPOINT (${p.map(([x, y]) => `(${f(x)} ${f(y)})`).join(', ')})`;
  return `POLYGON ((${ring(p)}))`;
}

const distinctIds = (ids) => [...new Set(ids.filter((i) => i !== 0))].sort((a, b) => a - b);

export class MeasurePanel {
  /** host: {select(shape), mark(t)}: selects a shape in the view, marks a point of the line. */
  constructor(container, ctx, host) {
    this.c = container;
    this.ctx = ctx;
    this.host = host;
    this.meta = ctx.meta;
    this.shape = null;
    this.answer = null;
    this.lastSent = -Infinity;
    this.results = [];
    this.resultId = 0;
    this.frameOf = frameIndexer(this.meta, ctx.dims);
    this.build();
  }

  build() {
    const c = this.c;
    c.replaceChildren();
    this.summary = el('div', { class: 'measure-summary' }, 'Draw a shape with the tools over the image.');
    this.statsBox = el('div', { class: 'measure-stats' });
    this.objectsBox = el('div', { class: 'measure-objects' });
    this.profileBox = el('div', { class: 'measure-plot measure-profile', hidden: true });
    const dims = this.ctx.dims.filter((d) => d.size > 1);
    this.dimSel = el('select', { class: 'measure-dim', 'aria-label': 'Plot the mean over' },
      dims.map((d) => el('option', { value: d.letter }, d.name)));
    this.overBtn = el('button', { type: 'button', class: 'btn measure-over', disabled: true,
      onclick: () => this.plotOver() }, 'Plot over');
    const overBar = el('div', { class: 'measure-bar', hidden: dims.length === 0 }, this.overBtn, this.dimSel);
    this.overBox = el('div', { class: 'measure-plot measure-over-plot', hidden: true });
    this.addBtn = el('button', { type: 'button', class: 'btn measure-add', disabled: true,
      title: 'Add the statistics to the results (M)', onclick: () => this.addResult() }, 'Add');
    this.csvBtn = el('button', { type: 'button', class: 'btn measure-csv', disabled: true,
      onclick: () => this.exportCsv() }, 'Export CSV');
    const resultBar = el('div', { class: 'measure-bar' }, el('span', { class: 'measure-title' }, 'Results'), this.addBtn, this.csvBtn);
    this.tableBox = el('div', { class: 'measure-results' });
    c.append(this.summary, this.statsBox, this.objectsBox, this.profileBox, overBar, this.overBox, resultBar, this.tableBox);
    c.dataset.state = 'idle';
  }

  destroy() {
    this.closed = true;
    clearTimeout(this.timer);
    this.abort?.abort();
    this.profilePlot?.destroy();
    this.overPlot?.destroy();
    this.table?.destroy();
    this.c.replaceChildren();
  }

  // ---- measuring ----
  /** Measures `shape` on the current frame (null: nothing selected). Requests are spaced. */
  setShape(shape) {
    const kindChanged = shape?.kind !== this.shape?.kind;
    this.shape = shape;
    // A plot over frames belongs to the shape it was made for.
    this.overPlot?.destroy();
    this.overPlot = null;
    this.overBox.hidden = true;
    if (kindChanged) this.profileBox.hidden = true;
    this.overBtn.disabled = !shape || shape.kind === 'line';
    this.overBtn.title = shape?.kind === 'line' ? 'For regions' : '';
    this.addBtn.disabled = !shape;
    if (!shape) {
      clearTimeout(this.timer);
      this.timer = null;
      this.abort?.abort();
      this.answer = null;
      this.c.dataset.state = 'idle';
      this.summary.textContent = 'Draw a shape with the tools over the image.';
      this.statsBox.replaceChildren();
      this.objectsBox.replaceChildren();
      this.profilePlot?.destroy();
      this.profilePlot = null;
      this.profileBox.hidden = true;
      return;
    }
    this.schedule();
  }

  /** The frame shown changed: the shape is measured there. */
  frameChanged() {
    if (this.shape) this.schedule();
    this.overPlot?.redraw(false, false);
  }

  colorOf(c) {
    return this.ctx.colorOf?.(c) ?? this.meta.channelColors[c] ?? '#ffffff';
  }

  /** Visible channels, layers or colours changed: the last answer is shown again. */
  displayChanged() {
    const n = this.meta.channelNames.length;
    const colours = Array.from({ length: n }, (_, c) => this.colorOf(c));
    const key = JSON.stringify([this.ctx.state().ch, this.ctx.state().bin, colours]);
    if (key === this.displayKey) return;
    this.displayKey = key;
    if (this.answer) this.render();
  }

  schedule() {
    // What the panel shows is about to be replaced: not ready until the answer is here.
    this.c.dataset.state = 'loading';
    if (this.timer) return;
    const wait = Math.max(0, this.lastSent + REQUEST_INTERVAL_MS - performance.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.closed && this.shape) this.request(this.shape);
    }, wait);
  }

  async request(shape) {
    this.abort?.abort();
    const abort = new AbortController();
    this.abort = abort;
    this.lastSent = performance.now();
    const seq = this.ctx.seqindex();
    const [route, params] = measureQuery(shape, seq);
    this.c.dataset.state = 'loading';
    try {
      const answer = await measureJson(this.ctx.api, route, params, abort.signal);
      if (this.abort !== abort || this.closed) return;
      this.answer = { shape, seq, route, params, data: answer };
      this.render();
      this.c.dataset.query = new URLSearchParams(Object.entries(params).map(([k, v]) => [k, String(v)])).toString();
      this.c.dataset.route = route;
      if (this.timer) return;  // a newer measurement is on its way
      this.c.dataset.state = 'ready';
      if (this.addWhenReady) {
        this.addWhenReady = false;
        this.addResult();
      }
    } catch (e) {
      if (e.name === 'AbortError' || this.abort !== abort || this.closed) return;
      this.answer = null;
      this.addWhenReady = false;
      this.c.dataset.state = 'error';
      this.summary.textContent = e.status === 500 && route === 'region_stats'
        ? 'The shape holds no pixel of the image.' : `Could not measure: ${e.message}`;
      this.statsBox.replaceChildren();
      this.objectsBox.replaceChildren();
    }
  }

  visibleChannels() {
    const n = this.meta.channelNames.length;
    return this.ctx.state().ch ?? Array.from({ length: n }, (_, i) => i);
  }

  /** The statistics of an answer: {pixels, area, length, channels: [stats], objects: [[ids]]}. */
  statsOf(answer) {
    const cal = this.meta.calibration > 0 ? this.meta.calibration : null;
    if (answer.route === 'line_profile') {
      const d = answer.data;
      return {
        kind: 'line', pixels: d.points, area: null, length: d.length_um ?? d.length_px, lengthUnit: d.length_um === null ? 'px' : 'µm',
        channels: lineStats(d.values), objects: d.binaries.map(distinctIds),
      };
    }
    const d = answer.data;
    const f = d.frames[0];
    return {
      kind: answer.shape.kind, pixels: d.pixels, area: cal ? d.area_um2 : d.pixels, areaUnit: cal ? 'µm²' : 'px²',
      length: null, channels: f.channels, objects: f.objects, bounds: d.bounds,
    };
  }

  render() {
    const s = this.statsOf(this.answer);
    this.stats = s;
    const parts = [KIND_NAMES[s.kind]];
    if (s.kind === 'line') {
      parts.push(`length ${formatValue(s.length)} ${s.lengthUnit}`, `${s.pixels} points`);
    } else {
      parts.push(`${s.pixels} pixels`, `area ${formatValue(s.area)} ${s.areaUnit}`);
    }
    this.summary.textContent = parts.join(' · ');
    this.summary.dataset.pixels = String(s.pixels);
    if (s.length !== null) this.summary.dataset.length = String(s.length);
    else delete this.summary.dataset.length;
    if (s.area !== null) this.summary.dataset.area = String(s.area);
    else delete this.summary.dataset.area;

    const head = el('tr', {}, el('th', { scope: 'col' }, 'Channel'), STATS.map(([, t]) => el('th', { scope: 'col' }, t)));
    const rows = this.visibleChannels().map((c) => {
      const st = s.channels[this.meta.isRgb ? 2 - c : c] ?? {};
      return el('tr', { 'data-channel': String(c) },
        el('th', { scope: 'row' }, el('span', { class: 'measure-swatch', style: { background: this.colorOf(c) } }),
          this.meta.channelNames[c]),
        STATS.map(([k]) => el('td', { 'data-stat': k, 'data-value': String(st[k]) }, st[k] === null || st[k] === undefined ? '–' : formatValue(st[k]))));
    });
    this.statsBox.replaceChildren(el('table', { class: 'measure-table' }, el('thead', {}, head), el('tbody', {}, rows)));

    const shown = this.ctx.state().bin;
    this.objectsBox.replaceChildren(...shown.filter((l) => s.objects[l]).map((l) => {
      const ids = s.objects[l];
      const text = ids.length ? ids.slice(0, 40).join(', ') + (ids.length > 40 ? ` … (${ids.length} in all)` : '') : 'none';
      return el('div', { class: 'measure-layer-ids', 'data-layer': String(l), 'data-ids': ids.join(',') },
        el('span', { class: 'measure-layer-name' }, `${this.meta.binaryNames[l]}: `), text);
    }));
    if (s.kind === 'line') this.drawProfile();
  }

  // ---- plots ----
  async drawProfile() {
    const answer = this.answer;
    let uPlot;
    try {
      uPlot = await loadPlot();
    } catch {
      this.profileBox.hidden = false;
      this.profileBox.replaceChildren(el('p', {}, 'The plot is not available in this browser.'));
      return;
    }
    if (this.closed || this.answer !== answer) return;
    const d = answer.data;
    const cal = d.length_um === null ? 1 : d.length_um / (d.length_px || 1);
    const step = d.points > 1 ? (d.length_px / (d.points - 1)) * cal : 0;
    const xs = Array.from({ length: d.points }, (_, i) => i * step);
    const vis = this.visibleChannels();
    const series = vis.map((c) => d.values[this.meta.isRgb ? 2 - c : c]);
    const unit = d.length_um === null ? 'px' : 'µm';
    this.profileBox.hidden = false;
    const data = [xs, ...series];
    const opts = this.plotOptions(`Distance (${unit})`, vis, {
      hooks: {
        // The plot is kept while the line moves: the point count is the latest answer's.
        setCursor: [(u) => {
          const i = u.cursor.idx;
          const points = u.data[0].length;
          this.host.mark(i === null || i === undefined ? null : points > 1 ? i / (points - 1) : 0);
        }],
      },
    });
    // The same channels and axis redraw in place while the line moves.
    const key = JSON.stringify([vis, unit]);
    if (this.profilePlot && this.profileKey === key) {
      this.profilePlot.setData(data);
    } else {
      this.profilePlot?.destroy();
      this.profileBox.replaceChildren();
      this.profilePlot = new uPlot(opts, data, this.profileBox);
      this.profileKey = key;
      this.profilePlot.over.addEventListener('mouseleave', () => this.host.mark(null));
    }
    this.profileBox.dataset.series = String(series.length);
    this.profileBox.dataset.points = String(d.points);
  }

  plotOptions(xLabel, channels, extra = {}) {
    const nf = new Intl.NumberFormat(safeLocale(), { maximumFractionDigits: 4 });
    return {
      width: Math.max(200, this.c.clientWidth || 260),
      height: 150,
      scales: { x: { time: false } },
      legend: { show: true, live: true },
      cursor: { drag: { x: false, y: false }, points: { size: 6 } },
      series: [
        { label: xLabel, value: (u, v) => (v === null || v === undefined ? '' : nf.format(v)) },
        ...channels.map((c) => ({
          label: this.meta.channelNames[c],
          stroke: this.colorOf(c),
          width: 1.25,
          spanGaps: false,
          value: (u, v) => (v === null || v === undefined ? '' : formatValue(v)),
        })),
      ],
      axes: [
        { stroke: '#9aa1ab', grid: { stroke: '#2b2f36' }, ticks: { stroke: '#2b2f36' } },
        { stroke: '#9aa1ab', grid: { stroke: '#2b2f36' }, ticks: { stroke: '#2b2f36' }, size: 52,
          values: (u, splits) => splits.map((v) => formatValue(v)) },
      ],
      ...extra,
    };
  }

  /** The region's mean per visible channel at every index of the chosen dimension, in one request. */
  async plotOver() {
    const shape = this.shape;
    if (!shape || shape.kind === 'line') return;
    const letter = this.dimSel.value;
    const dim = this.ctx.dims.find((d) => d.letter === letter);
    if (!dim) return;
    const loop = this.ctx.state().loop;
    const points = [];
    for (let i = 0; i < dim.size; i += 1) {
      const seq = this.frameOf({ ...loop, [letter]: i });
      if (seq >= 0) points.push({ i, seq });
    }
    if (!points.length) return;
    const [, params] = measureQuery(shape, 0);
    params.seqindexes = points.map((p) => p.seq).join(',');
    this.overBox.dataset.state = 'loading';
    let answer, uPlot;
    try {
      [answer, uPlot] = await Promise.all([measureJson(this.ctx.api, 'region_stats', params), loadPlot()]);
    } catch (e) {
      this.overBox.dataset.state = 'error';
      this.ctx.toast?.(`Could not plot: ${e.message}`);
      return;
    }
    if (this.closed || this.shape !== shape) return;
    const vis = this.visibleChannels();
    // Along time in seconds and along Z in µm where the file has them, else by position number.
    const d = await this.describe().catch(() => null);
    if (this.closed || this.shape !== shape) return;
    let xs = points.map((p) => p.i + 1);
    let axis = dim.name;
    const times = letter === 't' && d ? points.map((p) => d.times[p.seq]) : null;
    if (times && times.every((t) => Number.isFinite(t)) && new Set(times).size === times.length) {
      xs = times;
      axis = `${dim.name} (s)`;
    } else if (letter === 'z' && d?.zStep) {
      xs = points.map((p) => p.i * d.zStep);
      axis = `${dim.name} (µm)`;
    }
    const series = vis.map((c) => answer.frames.map((f) => f.channels[this.meta.isRgb ? 2 - c : c].mean));
    this.overPoints = points;
    this.overPlot?.destroy();
    this.overBox.replaceChildren();
    this.overBox.hidden = false;
    const self = this;
    const opts = this.plotOptions(axis, vis, {
      hooks: {
        // The current frame: a ring on every series at its index.
        draw: [(u) => {
          const k = self.overPoints.findIndex((p) => p.seq === self.ctx.seqindex());
          if (k < 0) return;
          const g = u.ctx;
          g.save();
          g.strokeStyle = '#ffcc33';
          g.lineWidth = 2 * devicePixelRatio;
          for (let s = 1; s < u.data.length; s += 1) {
            const v = u.data[s][k];
            if (v === null || v === undefined) continue;
            g.beginPath();
            g.arc(u.valToPos(u.data[0][k], 'x', true), u.valToPos(v, 'y', true), 5 * devicePixelRatio, 0, 2 * Math.PI);
            g.stroke();
          }
          g.restore();
        }],
      },
    });
    this.overPlot = new uPlot(opts, [xs, ...series], this.overBox);
    this.overPlot.over.addEventListener('click', () => {
      const k = this.overPlot.cursor.idx;
      if (k !== null && k !== undefined && this.overPoints[k]) this.ctx.goToFrame(this.overPoints[k].seq);
    });
    this.overBox.dataset.dim = letter;
    this.overBox.dataset.axis = axis;
    this.overBox.dataset.xs = xs.join(',');
    this.overBox.dataset.points = String(points.length);
    this.overBox.dataset.series = String(series.length);
    this.overBox.dataset.seqs = points.map((p) => p.seq).join(',');
    this.overBox.dataset.state = 'ready';
  }

  // ---- results ----
  columns() {
    const cols = [{ id: 'n', title: '#' }, { id: 'file', title: 'File' }, { id: 'name', title: 'Annotation' }, { id: 'cls', title: 'Class' }];
    for (const d of this.ctx.dims) cols.push({ id: `dim_${d.letter}`, title: d.name });
    if (this.ctx.dims.some((d) => d.letter === 't')) cols.push({ id: 'time_s', title: 'Time (s)' });
    if (this.ctx.dims.some((d) => d.letter === 'z')) cols.push({ id: 'z_um', title: 'Z (µm)' });
    const cal = this.meta.calibration > 0;
    cols.push({ id: 'shape', title: 'Shape' }, { id: 'pixels', title: 'Pixels' },
      { id: 'area', title: cal ? 'Area (µm²)' : 'Area (px²)' }, { id: 'length', title: cal ? 'Length (µm)' : 'Length (px)' });
    this.meta.channelNames.forEach((name, c) => {
      for (const [k, t] of STATS) cols.push({ id: `c${c}_${k}`, title: `${name} ${t}` });
    });
    cols.push({ id: 'wkt', title: 'Geometry (WKT)' });
    return cols;
  }

  /** The file's name, acquisition times (seconds, per frame) and Z step (µm), asked once. */
  describe() {
    this.description ??= (async () => {
      const [info, recorded, volume] = await Promise.all([
        this.ctx.api.info().catch(() => null),
        (this.ctx.recordedData?.() ?? Promise.resolve(null)).catch(() => null),
        this.meta.is3d ? this.ctx.api.volumeInfo(0, this.meta.volumeReqPower).catch(() => null) : null,
      ]);
      const times = [];
      for (const row of recorded?.rowdata ?? []) times[Number(row.id) - 1] = parseAcqTime(row.ACQTIME);
      const zStep = volume && volume.zCount > 1 ? volume.zSize / (volume.zCount - 1) : null;
      return { file: String(info?.filename ?? ''), times, zStep };
    })();
    return this.description;
  }

  /** One results row of a shape's statistics on frame seq. */
  async resultRow(shape, s, seq) {
    const d = await this.describe();
    this.resultId += 1;
    const li = this.meta.allLoopIndices?.[seq] ?? {};
    const row = { id: this.resultId, n: this.resultId, file: d.file, name: shape.name ?? '', cls: shape.cls ?? '',
      shape: KIND_NAMES[s.kind], pixels: s.pixels, area: s.area, length: s.length, wkt: wktOf(shape) };
    for (const dim of this.ctx.dims) row[`dim_${dim.letter}`] = (li[dim.letter] ?? 0) + 1;
    if ('t' in li) row.time_s = d.times[seq] ?? null;
    if ('z' in li) row.z_um = d.zStep !== null ? li.z * d.zStep : null;
    this.meta.channelNames.forEach((_, c) => {
      const st = s.channels[this.meta.isRgb ? 2 - c : c] ?? {};
      for (const [k] of STATS) row[`c${c}_${k}`] = st[k] ?? null;
    });
    return row;
  }

  /** Appends the current statistics (shape, frame) to the results. */
  async addResult() {
    if (!this.shape) return;
    // Asked while the shape is being measured: added once the answer is here.
    if (!this.answer || this.c.dataset.state !== 'ready') {
      this.addWhenReady = this.c.dataset.state === 'loading';
      return;
    }
    const a = this.answer;
    const row = await this.resultRow(a.shape, this.statsOf(a), a.seq);
    await this.appendRows([{ row, shape: a.shape, seq: a.seq }]);
  }

  async appendRows(results) {
    this.results.push(...results);
    this.csvBtn.disabled = this.results.length === 0;
    await this.ensureTable();
    if (this.closed) return;
    await this.table.addData(results.map((r) => r.row));
    this.tableBox.dataset.rows = String(this.results.length);
  }

  /** The statistics of a region over frames (one request, whatever their number). */
  measureRegion(shape, seqs) {
    const [, params] = measureQuery(shape, 0);
    params.seqindexes = seqs.join(',');
    return measureJson(this.ctx.api, 'region_stats', params);
  }

  /** The results rows of a region's answer, one per frame (not added yet: see appendRows). */
  async regionResults(shape, data) {
    const cal = this.meta.calibration > 0 ? this.meta.calibration : null;
    const results = [];
    for (const f of data.frames) {
      const s = { kind: shape.kind, pixels: data.pixels, area: cal ? data.area_um2 : data.pixels, length: null, channels: f.channels };
      results.push({ row: await this.resultRow(shape, s, f.seqindex), shape, seq: f.seqindex });
    }
    return results;
  }

  async ensureTable() {
    if (this.table) return;
    ensureCss(`${VENDOR}/tabulator-tables/tabulator_midnight.min.css`);
    const { TabulatorFull: Tabulator } = await import(`${VENDOR}/tabulator-tables/tabulator_esm.min.js`);
    if (this.table || this.closed) return;
    const text = (t) => {
      const s = document.createElement('span');
      s.textContent = t;
      return s;
    };
    const escape = (t) => String(t).replace(/[&<>"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
    const columns = this.columns().map((col) => ({
      field: col.id,
      title: escape(col.title),
      titleFormatter: () => text(col.title),
      formatter: (cell) => text(cell.getValue() === null || cell.getValue() === undefined ? '' : formatValue(cell.getValue())),
      sorter: col.id === 'shape' ? 'string' : 'number',
    }));
    columns.push({
      title: '', field: '_remove', headerSort: false, width: 32, hozAlign: 'center',
      formatter: () => text('✕'),
      cellClick: (e, cell) => {
        e.stopPropagation();
        this.removeResult(cell.getRow().getData().id);
      },
    });
    await new Promise((resolve) => {
      this.table = new Tabulator(this.tableBox, {
        data: [], columns, index: 'id', height: 200, layout: 'fitDataFill', placeholder: '',
        nestedFieldSeparator: false,
      });
      this.table.on('tableBuilt', resolve);
      this.table.on('rowClick', (e, row) => {
        if (e.target.closest?.('[tabulator-field="_remove"]')) return;
        const r = this.results.find((x) => x.row.id === row.getData().id);
        if (!r) return;
        this.ctx.goToFrame(r.seq);
        this.host.select(r.shape);
      });
    });
  }

  removeResult(id) {
    this.results = this.results.filter((r) => r.row.id !== id);
    this.table?.deleteRow(id);
    this.tableBox.dataset.rows = String(this.results.length);
    this.csvBtn.disabled = this.results.length === 0;
  }

  /** The results as CSV, in the table's current order; numbers to 10 significant digits. */
  csvText() {
    const rows = this.table ? this.table.getData('active') : this.results.map((r) => r.row);
    const short = (v) => (typeof v === 'number' && Number.isFinite(v) && !Number.isInteger(v) ? Number(v.toPrecision(10)) : v);
    return tableCsv(this.columns(), rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, short(v)]))));
  }

  exportCsv() {
    const blob = new Blob([this.csvText()], { type: 'text/csv;charset=utf-8' });
    const a = el('a', { href: URL.createObjectURL(blob), download: 'measurements.csv' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }
}
