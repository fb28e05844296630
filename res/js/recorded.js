// The recorded-data panel: the per-frame table of /api/v1/image_recorded_data on Tabulator, a
// plot of a numeric column against acquisition time or frame number on uPlot, the current frame
// highlighted in both, clicks that move the viewer, and a CSV export.
//
// Row r of the table (its "id", from 1) is the frame with sequence index r - 1.
import { whenIdle } from './dom.js';
import { columnFormatter, alignOf, visibleColumns, safeLocale, stripPadding } from './table_format.js';

const VENDOR = '/res/vendor';
const TIME_RE = /^\s*(\d+):(\d{1,2}):(\d{1,2})(?:\.(\d{1,3}))?\s*$/;

/** Seconds of an "h:mm:ss.mmm" acquisition time, or null. */
export function parseAcqTime(text) {
  const m = TIME_RE.exec(String(text ?? ''));
  if (!m) return null;
  const ms = m[4] ? Number(m[4].padEnd(3, '0')) : 0;
  return Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) + ms / 1000;
}

/** "h:mm:ss" (with tenths or milliseconds when the span needs them) of seconds. */
export function formatSeconds(s, decimals = 0) {
  if (!Number.isFinite(s)) return '';
  const sign = s < 0 ? '-' : '';
  let v = Math.abs(s);
  const h = Math.floor(v / 3600);
  v -= h * 3600;
  const m = Math.floor(v / 60);
  v -= m * 60;
  const sec = decimals ? v.toFixed(decimals).padStart(3 + decimals, '0') : String(Math.floor(v)).padStart(2, '0');
  return `${sign}${h}:${String(m).padStart(2, '0')}:${sec}`;
}

/** One CSV field: quoted when it holds a separator, a quote, a line break or edge blanks. */
export function csvField(v) {
  if (v === null || v === undefined) return '';
  // Numbers keep every digit: the shortest text that reads back as the same binary64. Texts are
  // written as they are, without the zero padding of the file's fixed-size fields.
  const t = typeof v === 'string' ? stripPadding(v) : String(v);
  return /[",\r\n]|^\s|\s$/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
}

/** The CSV text of the table (header of column titles, one line per row, CRLF line ends). */
export function tableCsv(columns, rows) {
  const lines = [columns.map((c) => csvField(c.title)).join(',')];
  for (const r of rows) lines.push(columns.map((c) => csvField(r[c.id])).join(','));
  return `${lines.join('\r\n')}\r\n`;
}

function ensureCss(href) {
  if ([...document.styleSheets].some((s) => s.href && s.href.endsWith(href))) return;
  if (document.querySelector(`link[data-tqv-css="${href}"]`)) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = href;
  link.dataset.tqvCss = href;
  document.head.append(link);
}

/**
 * uPlot reads navigator.language into Intl when its module loads; a language Intl refuses (the
 * web view reports "C" under LANG=C) would make that throw. Such a page gets a usable tag.
 */
function guardLanguage() {
  if (safeLocale() === navigator.language) return;
  try {
    Object.defineProperty(navigator, 'language', { value: safeLocale(), configurable: true });
  } catch {
    // nothing more to do; the plot then reports itself unavailable
  }
}

const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};

const escapeHtml = (t) => String(t).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const STYLE = `
.recorded-panel .rec-bar { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; margin: 4px 0 6px; }
.recorded-panel .rec-bar select { max-width: 45%; background: #23262d; color: inherit; border: 1px solid #3a404a; border-radius: 3px; }
.recorded-panel .rec-vs { opacity: 0.7; }
.recorded-panel .rec-csv { margin-left: auto; }
.recorded-panel .rec-plot { min-height: 150px; margin-bottom: 6px; }
.recorded-panel .rec-plot .u-legend { font-size: 11px; color: #c8ccd2; }
.recorded-panel .rec-plot .u-over { cursor: pointer; }
.recorded-panel .rec-table .tabulator { font-size: 12px; }
.recorded-panel .rec-table .tabulator-row { cursor: pointer; }
.recorded-panel .rec-table .tabulator-row.rec-current,
.recorded-panel .rec-table .tabulator-row.rec-current .tabulator-cell { background: #3a4a2a; color: #fff; }
.recorded-panel .rec-note { opacity: 0.7; }
`;

function ensureStyle() {
  if (document.getElementById('tqv-recorded-style')) return;
  const s = document.createElement('style');
  s.id = 'tqv-recorded-style';
  s.textContent = STYLE;
  document.head.append(s);
}

export function mountRecorded(container, ctx) {
  ensureStyle();
  container.classList.add('recorded-panel');
  const panel = new RecordedPanel(container, ctx);
  panel.start();
  return panel;
}

class RecordedPanel {
  constructor(container, ctx) {
    this.container = container;
    this.ctx = ctx;
    this.closed = false;
    this.current = null;
    this.cleanups = [];
  }

  async start() {
    const c = this.container;
    c.replaceChildren();
    c.dataset.state = 'loading';
    let table;
    try {
      table = await (this.ctx.recordedData ? this.ctx.recordedData() : this.ctx.api.recordedData());
    } catch {
      if (!this.closed) this.hide();
      return;
    }
    if (this.closed) return;
    const columns = visibleColumns(table?.coldefs).map((cd) => {
      const f = columnFormatter(cd);
      return { id: String(cd.id), title: String(cd.title ?? cd.id), format: f.format, kind: f.kind, align: alignOf(cd.style) };
    });
    const rows = (Array.isArray(table?.rowdata) ? table.rowdata : [])
      .filter((r) => r && Number.isInteger(r.id) && r.id >= 1);
    // Every file has the frame index and an acquisition-time column (zeros when the file keeps
    // no times): a table with nothing else, whose times do not change, holds no recorded data.
    const acqValues = new Set(rows.map((r) => r.ACQTIME));
    const informative = columns.filter((col) => col.id !== 'INDEX' && !(col.id === 'ACQTIME' && acqValues.size <= 1));
    if (!informative.length || !rows.length) {
      this.hide();
      return;
    }
    this.columns = columns;
    this.rows = rows;
    // Numeric columns: every present value a number (INDEX is the frame number, not a quantity).
    this.numeric = columns.filter((col) => {
      let any = false;
      for (const r of rows) {
        const v = r[col.id];
        if (v === undefined || v === null) continue;
        if (typeof v !== 'number') return false;
        any = true;
      }
      return any;
    });
    const acq = columns.find((col) => col.id === 'ACQTIME');
    this.times = acq ? rows.map((r) => parseAcqTime(r.ACQTIME)) : null;
    if (this.times && this.times.every((t) => t === null)) this.times = null;
    this.build();
    // The row and the plot follow the frame once it is drawn, not in the way of drawing it.
    this.ctx.on('frame', (seq) => this.followFrame(seq));
    this.ctx.on('document', () => this.destroy());
    try {
      await Promise.all([this.buildTable(), this.buildPlot()]);
    } catch (e) {
      if (!this.closed) this.ctx.toast?.(`Recorded data: ${e.message}`);
    }
    if (this.closed) return;
    this.setCurrent(this.ctx.seqindex());
    c.dataset.state = 'ready';
  }

  hide() {
    this.container.hidden = true;
    // The panel's collapsible frame goes with it.
    const frame = this.container.closest('details');
    if (frame) frame.hidden = true;
    this.container.dataset.state = 'none';
  }

  build() {
    const c = this.container;
    c.hidden = false;
    const bar = el('div', 'rec-bar');
    const ySel = el('select', 'rec-y');
    ySel.setAttribute('aria-label', 'Column to plot');
    const plottable = this.numeric.filter((col) => col.id !== 'INDEX');
    for (const col of plottable) {
      const o = el('option', '', col.title);
      o.value = col.id;
      ySel.append(o);
    }
    const xSel = el('select', 'rec-x');
    xSel.setAttribute('aria-label', 'Plot against');
    if (this.times) {
      const o = el('option', '', 'time');
      o.value = 'time';
      xSel.append(o);
    }
    const of = el('option', '', 'frame');
    of.value = 'frame';
    xSel.append(of);
    const csv = el('button', 'btn rec-csv', 'Export CSV');
    csv.type = 'button';
    csv.addEventListener('click', () => this.exportCsv());
    if (plottable.length) bar.append(ySel, el('span', 'rec-vs', 'vs'), xSel);
    bar.append(csv);
    this.ySel = ySel;
    this.xSel = xSel;
    this.plotBox = el('div', 'rec-plot');
    this.plotBox.hidden = plottable.length === 0;
    this.tableBox = el('div', 'rec-table');
    c.append(bar, this.plotBox, this.tableBox);
    ySel.addEventListener('change', () => this.drawPlot());
    xSel.addEventListener('change', () => this.drawPlot());
  }

  async buildTable() {
    ensureCss(`${VENDOR}/tabulator-tables/tabulator_midnight.min.css`);
    const { TabulatorFull: Tabulator } = await import(`${VENDOR}/tabulator-tables/tabulator_esm.min.js`);
    if (this.closed) return;
    const textNode = (t) => {
      const s = document.createElement('span');
      s.textContent = t;
      return s;
    };
    const columns = this.columns.map((col) => ({
      field: col.id,
      // Tabulator would write a plain title as markup; the formatter hands it a text node instead.
      title: escapeHtml(col.title),
      titleFormatter: () => textNode(col.title),
      formatter: (cell) => textNode(col.format(cell.getValue())),
      hozAlign: col.align ?? 'left',
      headerHozAlign: col.align ?? 'left',
      sorter: col.id === 'ACQTIME'
        ? (a, b) => (parseAcqTime(a) ?? -Infinity) - (parseAcqTime(b) ?? -Infinity)
        : this.numeric.includes(col) ? 'number' : 'string',
    }));
    await new Promise((resolve) => {
      this.table = new Tabulator(this.tableBox, {
        data: this.rows,
        columns,
        index: 'id',
        nestedFieldSeparator: false,
        height: 240,
        layout: 'fitDataFill',
        rowFormatter: (row) => row.getElement().classList.toggle('rec-current', this.current !== null && row.getData().id === this.current + 1),
      });
      this.table.on('tableBuilt', resolve);
      this.table.on('rowClick', (e, row) => this.ctx.goToFrame(row.getData().id - 1));
    });
  }

  async buildPlot() {
    if (this.plotBox.hidden) return;
    ensureCss(`${VENDOR}/uplot/uPlot.min.css`);
    guardLanguage();
    let mod;
    try {
      mod = await import(`${VENDOR}/uplot/uPlot.esm.js`);
    } catch (e) {
      this.plotBox.replaceChildren(el('p', 'rec-note', 'The plot is not available in this browser.'));
      return;
    }
    if (this.closed) return;
    this.uPlot = mod.default;
    this.drawPlot();
    const ro = new ResizeObserver(() => {
      if (this.plot && this.plotBox.clientWidth > 0) this.plot.setSize(this.plotSize());
    });
    ro.observe(this.plotBox);
    this.cleanups.push(() => ro.disconnect());
  }

  plotSize() {
    return { width: Math.max(160, this.plotBox.clientWidth || 260), height: 150 };
  }

  /** Points of the chosen column: x ascending, each with its sequence index. */
  series() {
    const col = this.numeric.find((c) => c.id === this.ySel.value);
    const useTime = this.xSel.value === 'time' && this.times;
    const pts = [];
    this.rows.forEach((r, i) => {
      const y = r[col.id];
      const x = useTime ? this.times[i] : r.id - 1;
      if (typeof y === 'number' && Number.isFinite(y) && x !== null) pts.push({ x, y, seq: r.id - 1 });
    });
    pts.sort((a, b) => a.x - b.x);
    return { col, useTime, pts };
  }

  drawPlot() {
    if (!this.uPlot || !this.ySel.value) return;
    this.plot?.destroy();
    const { col, useTime, pts } = this.series();
    this.points = pts;
    const nf = new Intl.NumberFormat(safeLocale(), { maximumFractionDigits: 6 });
    const span = pts.length ? pts[pts.length - 1].x - pts[0].x : 0;
    const xText = (v) => (v === null || v === undefined ? '' : useTime ? formatSeconds(v, span < 10 ? 1 : 0) : String(Math.round(v)));
    const yText = (v) => (v === null || v === undefined ? '' : col.kind === 'number' ? col.format(v) : nf.format(v));
    const self = this;
    const opts = {
      ...this.plotSize(),
      scales: { x: { time: false } },
      legend: { show: true, live: true },
      cursor: { drag: { x: false, y: false }, points: { size: 7 } },
      series: [
        { label: useTime ? 'Time' : 'Frame', value: (u, v) => xText(v) },
        {
          label: col.title,
          stroke: '#6fa8dc',
          width: 1.5,
          points: { show: pts.length <= 400, size: 4, stroke: '#6fa8dc', fill: '#6fa8dc' },
          value: (u, v) => yText(v),
        },
      ],
      axes: [
        { stroke: '#9aa1ab', grid: { stroke: '#2b2f36' }, ticks: { stroke: '#2b2f36' }, values: (u, splits) => splits.map(xText) },
        { stroke: '#9aa1ab', grid: { stroke: '#2b2f36' }, ticks: { stroke: '#2b2f36' }, size: 56, values: (u, splits) => splits.map((v) => nf.format(v)) },
      ],
      hooks: {
        // The current frame's point: a ring drawn over the series.
        draw: [(u) => {
          const i = self.points.findIndex((p) => p.seq === self.current);
          if (i < 0) return;
          const g = u.ctx;
          const x = u.valToPos(self.points[i].x, 'x', true);
          const y = u.valToPos(self.points[i].y, 'y', true);
          g.save();
          g.strokeStyle = '#ffcc33';
          g.lineWidth = 2 * devicePixelRatio;
          g.beginPath();
          g.arc(x, y, 5 * devicePixelRatio, 0, 2 * Math.PI);
          g.stroke();
          g.restore();
        }],
      },
    };
    const data = [pts.map((p) => p.x), pts.map((p) => p.y)];
    this.plot = new this.uPlot(opts, data, this.plotBox);
    this.plot.over.addEventListener('click', () => {
      const i = this.plot.cursor.idx;
      if (i !== null && i !== undefined && this.points[i]) this.ctx.goToFrame(this.points[i].seq);
    });
    this.plotBox.dataset.series = col.id;
  }

  followFrame(seq) {
    this.pendingSeq = seq;
    this.container.dataset.currentRow = String(seq + 1);
    if (this.followQueued) return;
    this.followQueued = true;
    whenIdle(() => {
      this.followQueued = false;
      this.setCurrent(this.pendingSeq);
    }, { timeout: 250 });
  }

  setCurrent(seq) {
    if (this.closed) return;
    const prev = this.current;
    this.current = seq;
    this.container.dataset.currentRow = String(seq + 1);
    if (this.table) {
      for (const id of [prev === null ? null : prev + 1, seq + 1]) {
        if (id === null) continue;
        const row = this.table.getRow(id);
        if (row) row.getElement()?.classList.toggle('rec-current', id === seq + 1);
      }
      if (this.container.offsetParent !== null) this.table.scrollToRow(seq + 1, 'nearest', false).catch(() => {});
    }
    this.plot?.redraw(false, false);
  }

  exportCsv() {
    const text = tableCsv(this.columns, [...this.rows].sort((a, b) => a.id - b.id));
    const blob = new Blob([text], { type: 'text/csv;charset=utf-8' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'recorded-data.csv';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  destroy() {
    if (this.closed) return;
    this.closed = true;
    for (const f of this.cleanups) f();
    this.plot?.destroy();
    this.table?.destroy();
    this.container.replaceChildren();
  }
}
