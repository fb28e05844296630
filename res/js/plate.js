// The plate view: for a file acquired on a multi-well plate, the whole plate as a grid with its
// row and column names, every well's picture (one plate_sheet image, cut into cells) at the
// current time point, plane, field and display, empty wells dimmed and the current well outlined.
// Hovering names a well and its field count; a click or Enter shows the well in the viewer; the
// arrow keys move between wells. It also names wells and fields for the dimension sliders, and
// mounts the stage map for multipoint files without a plate.
import { el } from './dom.js';
import { frameIndexer } from './state.js';
import { mountHeatmap } from './plate_heatmap.js';

const CELL_SIZES = [16, 24, 32, 48, 64, 96, 128, 192, 256];
const HEADER = 28; // px for the row and column names

function loadStyle() {
  if (document.querySelector('link[data-plate-style]')) return;
  document.head.append(el('link', { rel: 'stylesheet', href: new URL('../css/plate.css', import.meta.url).href, 'data-plate-style': '' }));
}

/**
 * ctx: the session's context; host: {setMode(mode), mode(): '2d'|'3d'|'plate', refreshLabels()}.
 * Returns {hasPlate, label(letter, index), setActive(on), ready: Promise} (ready: the layout
 * has been read).
 */
export function mountPlate(ctx, host) {
  const plate = new PlateView(ctx, host);
  return plate;
}

class PlateView {
  constructor(ctx, host) {
    this.ctx = ctx;
    this.host = host;
    this.hasPlate = false;
    this.active = false;
    this.layout = null;
    this.frameOf = frameIndexer(ctx.meta, ctx.dims);
    ctx.on('document', () => this.destroy());
    this.ready = this.load();
  }

  async load() {
    const hasW = this.ctx.dims.some((d) => d.letter === 'w');
    const hasM = this.ctx.dims.some((d) => d.letter === 'm');
    if (!hasW && !hasM) return;
    try {
      this.layout = await this.ctx.api.plateLayout();
    } catch (e) {
      this.ctx.toast(`Plate layout: ${e.message}`);
      return;
    }
    if (this.closed) return;
    // The plate of the loop's wells: the one whose wells carry "w" values.
    this.plate = this.layout.plates.find((p) => p.wells.some((w) => w.w !== null)) ?? null;
    this.byW = new Map();
    for (const well of this.plate?.wells ?? []) if (well.w !== null) this.byW.set(well.w, well);
    this.hasPlate = Boolean(this.plate && hasW);
    if (this.hasPlate) {
      loadStyle();
      this.build();
      this.ctx.on('frame', () => this.refresh());
      this.ctx.on('display', () => this.refresh());
    } else if (hasM && this.layout.positions.some((p) => p.x !== null && p.y !== null)) {
      loadStyle();
      const { mountStageMap } = await import('./stagemap.js');
      if (!this.closed) this.stageMap = mountStageMap(this.ctx, this.layout.positions);
    }
    this.host.refreshLabels();
  }

  /** Slider texts: "B3 · 14 / 96" for the well, "2 / 4" for the field within it. */
  label(letter, index) {
    if (!this.hasPlate) return null;
    const dim = this.ctx.dims.find((d) => d.letter === letter);
    if (letter === 'w') {
      const well = this.byW.get(index);
      return well ? `${well.name} · ${index + 1} / ${dim.size}` : null;
    }
    if (letter === 'm') {
      const well = this.byW.get(this.ctx.state().loop.w ?? 0);
      if (!well) return null;
      const at = well.fields.findIndex((f) => f.m === index);
      return at < 0 ? null : `${at + 1} / ${well.fields.length}`;
    }
    return null;
  }

  build() {
    const p = this.plate;
    const stage = document.getElementById('stage');
    this.root = el('section', { class: 'plate-view', hidden: true, 'aria-label': `Plate ${p.name}` });
    this.grid = el('div', {
      class: 'plate-grid', role: 'grid', tabindex: '0', 'aria-label': 'Wells',
      'aria-rowcount': String(p.rows + 1), 'aria-colcount': String(p.columns + 1),
      onkeydown: (e) => this.key(e),
    });
    this.status = el('div', { class: 'plate-status', 'aria-live': 'polite' });
    this.cells = new Map();
    const header = el('div', { class: 'plate-row', role: 'row' }, el('div', { class: 'plate-corner' }));
    const lineOf = (pred) => p.wells.filter(pred).map((w) => w.name);
    p.columnNames.forEach((name, c) => header.append(el('div', { class: 'plate-colname', role: 'columnheader', 'data-column': String(c),
      onclick: (e) => this.heat?.lineClicked(e, lineOf((w) => w.column === c)) }, name)));
    this.grid.append(header);
    const wellsAt = new Map(p.wells.map((w) => [`${w.row},${w.column}`, w]));
    for (let r = 0; r < p.rows; r++) {
      const row = el('div', { class: 'plate-row', role: 'row' }, el('div', { class: 'plate-rowname', role: 'rowheader',
        onclick: (e) => this.heat?.lineClicked(e, lineOf((w) => w.row === r)) }, p.rowNames[r]));
      for (let c = 0; c < p.columns; c++) {
        const well = wellsAt.get(`${r},${c}`);
        const name = well?.name ?? `${p.rowNames[r]}${p.columnNames[c]}`;
        const count = well?.fields.length ?? 0;
        const text = well ? `${name} · ${count} ${count === 1 ? 'field' : 'fields'}` : `${name} · empty`;
        const cell = el('div', {
          class: `plate-well${well ? '' : ' empty'}`, role: 'gridcell', 'data-well': name, title: text, 'aria-label': text,
          onclick: (e) => well && !this.heat?.wellClicked(e, well) && this.open(well),
          onpointerenter: () => { this.status.textContent = text; },
        });
        if (well) this.cells.set(well.w, { cell, well });
        row.append(cell);
      }
      this.grid.append(row);
    }
    this.grid.addEventListener('pointerleave', () => this.showCurrent());
    this.root.append(this.grid, this.status);
    stage.append(this.root);
    this.resizer = new ResizeObserver(() => { if (this.active) this.layoutCells(); });
    this.resizer.observe(stage);

    // The button keeps its place in the toolbar from the page's start (the session shows it for
    // files with wells), so nothing moves when the plate is found.
    this.button = document.getElementById('btn-plate');
    this.button.hidden = false;
    this.onButton = () => this.host.setMode(this.active ? '2d' : 'plate');
    this.button.addEventListener('click', this.onButton);
    this.heat = mountHeatmap(this);
  }

  /** What the display settings keep of the plate view (its control wells), or null. */
  controls() {
    return this.heat?.snapshot() ?? null;
  }

  /** The frame the sheet shows: the first well's at the current time point, plane and field. */
  sheetSeq() {
    const loop = this.ctx.state().loop;
    const first = this.plate.wells.find((w) => w.w !== null);
    const seq = this.frameOf({ ...loop, w: first.w });
    return seq < 0 ? this.ctx.seqindex() : seq;
  }

  setActive(on) {
    if (!this.hasPlate) return;
    this.active = on;
    this.root.hidden = !on;
    this.button.setAttribute('aria-pressed', String(on));
    document.body.classList.toggle('mode-plate', on);
    if (on) {
      this.layoutCells();
      this.refresh();
      this.grid.focus({ preventScroll: true });
    } else {
      document.body.dataset.plateState = 'hidden';
    }
  }

  /** Cell size on screen: the grid fills the stage. */
  layoutCells() {
    const p = this.plate;
    const w = this.root.clientWidth - HEADER - 16;
    const h = this.root.clientHeight - HEADER - 40;
    const px = Math.max(8, Math.min(256, Math.floor(Math.min(w / p.columns, h / p.rows))));
    if (px === this.cellPx) return;
    this.cellPx = px;
    this.grid.style.setProperty('--cell', `${px}px`);
    this.grid.style.setProperty('--header', `${HEADER}px`);
    this.renderedKey = null;
    this.refresh();
  }

  /** The frame the sheet is asked for: the current one, or, for wells without it, the same. */
  refresh() {
    if (!this.active || !this.cellPx) return;
    this.showCurrent();
    // The sheet depends on the time point, plane and field, not on the well: one first well's
    // frame stands for all, so moving between wells asks nothing new.
    const seq = this.sheetSeq();
    // Another time point or plane: the wells' numbers are those of that frame.
    if (this.heatSeq !== undefined && this.heatSeq !== seq) this.heat?.changed();
    this.heatSeq = seq;
    const want = Math.ceil(this.cellPx * (window.devicePixelRatio || 1));
    const cell = CELL_SIZES.find((s) => s >= want) ?? 256;
    const params = this.ctx.render();
    const url = `${this.ctx.api.plateSheetUrl(seq, cell, params)}${this.heat?.allFields ? '&fields=all' : ''}`;
    if (url === this.renderedKey) return;
    this.renderedKey = url;
    document.body.dataset.plateState = 'loading';
    const img = new Image();
    img.onload = () => {
      if (this.renderedKey !== url || this.closed) return;
      const p = this.plate;
      const size = `${p.columns * this.cellPx}px ${p.rows * this.cellPx}px`;
      for (const { cell: node, well } of this.cells.values()) {
        node.style.backgroundImage = `url("${url}")`;
        node.style.backgroundSize = size;
        node.style.backgroundPosition = `-${well.column * this.cellPx}px -${well.row * this.cellPx}px`;
      }
      document.body.dataset.plateState = 'ready';
      document.body.dataset.plateSeq = String(seq);
    };
    img.onerror = () => {
      if (this.renderedKey !== url) return;
      document.body.dataset.plateState = 'error';
      this.ctx.toast('The plate picture could not be loaded');
    };
    img.src = url;
  }

  showCurrent() {
    const w = this.ctx.state().loop.w ?? 0;
    for (const { cell, well } of this.cells.values()) {
      const on = well.w === w;
      cell.classList.toggle('current', on);
      cell.setAttribute('aria-selected', String(on));
    }
    const current = this.byW.get(w);
    if (current && this.status) {
      const n = current.fields.length;
      this.status.textContent = `${current.name} · ${n} ${n === 1 ? 'field' : 'fields'}`;
    }
  }

  /** The loop position of a well: the current field when the well has it, else its first. */
  loopOf(well) {
    const loop = this.ctx.state().loop;
    const field = well.fields.find((f) => f.m === (loop.m ?? null)) ?? well.fields[0];
    const next = { ...loop, w: well.w };
    if (field.m !== null) next.m = field.m;
    return next;
  }

  select(well) {
    const seq = this.frameOf(this.loopOf(well));
    if (seq >= 0) this.ctx.goToFrame(seq);
  }

  open(well) {
    this.select(well);
    this.host.setMode('2d');
  }

  key(e) {
    const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0] };
    const current = this.byW.get(this.ctx.state().loop.w ?? 0);
    if (e.key === 'Enter' || e.key === ' ') {
      if (current) this.open(current);
      e.preventDefault();
      return;
    }
    const move = moves[e.key];
    if (!move || e.ctrlKey || e.metaKey || e.altKey) return;
    e.preventDefault();
    e.stopPropagation();
    if (!current) return;
    // The nearest well with pictures in that direction, along the row or column first.
    const p = this.plate;
    let r = current.row;
    let c = current.column;
    for (;;) {
      r += move[0];
      c += move[1];
      if (r < 0 || c < 0 || r >= p.rows || c >= p.columns) return;
      const well = p.wells.find((w) => w.row === r && w.column === c && w.w !== null);
      if (well) {
        this.select(well);
        return;
      }
    }
  }

  destroy() {
    this.closed = true;
    this.resizer?.disconnect();
    this.root?.remove();
    if (this.button) {
      this.button.removeEventListener('click', this.onButton);
      this.button.setAttribute('aria-pressed', 'false');
      this.button.hidden = true;
    }
    this.stageMap?.destroy();
    document.body.classList.remove('mode-plate');
    delete document.body.dataset.plateState;
  }
}
