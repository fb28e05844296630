// Annotations: the shapes of the measuring tools (and points, texts, arrows) kept with the file.
// The panel lists them (rename in place, class, plane, show or hide, delete, sort), counts them
// per class, measures every region at once, imports and exports GeoJSON and ImageJ ROI sets
// (buttons, or a file dropped on the view) and undoes the session's changes (Ctrl+Z). Every
// change is stored on the server a moment after it is made; the file opens with them again.
import { keyedFetch } from './access.js';
import { el } from './dom.js';

const SAVE_DELAY_MS = 400;
const UNDO_DEPTH = 100;
const KIND_TITLES = { line: 'Line', rect: 'Rectangle', ellipse: 'Ellipse', poly: 'Polygon', polyline: 'Polyline',
  point: 'Point', text: 'Text', arrow: 'Arrow' };
const REGION_KINDS = new Set(['rect', 'ellipse', 'poly']);
const CLASS_COLORS = ['#e6194b', '#3cb44b', '#4363d8', '#f58231', '#911eb4', '#46f0f0', '#f032e6', '#bcf60c'];

// The page's kinds and the server's: a polygon is "poly" here.
const toServerKind = (k) => (k === 'poly' ? 'polygon' : k);
const fromServerKind = (k) => (k === 'polygon' ? 'poly' : k);

/** The server's form of a shape. */
export function toStored(s) {
  return { name: s.name ?? '', kind: toServerKind(s.kind), points: s.pts, class: s.cls ?? '', color: s.color ?? null,
    text: s.text ?? '', plane: s.plane ?? {}, hidden: Boolean(s.hidden), locked: Boolean(s.locked), measurements: s.measurements ?? {} };
}

/** A shape of the server's form. */
export function fromStored(a, id) {
  return { id, kind: fromServerKind(a.kind), pts: a.points.map((p) => [p[0], p[1]]), name: a.name ?? '', cls: a.class ?? '',
    color: a.color ?? null, text: a.text ?? '', plane: { ...(a.plane ?? {}) }, hidden: Boolean(a.hidden), locked: Boolean(a.locked),
    measurements: a.measurements ?? {} };
}

/** Whether a shape belongs to the frame at loop position `loop` (no plane: every frame). */
export function onPlane(shape, loop) {
  for (const [k, v] of Object.entries(shape.plane ?? {})) if (k in loop && (loop[k] ?? 0) !== v) return false;
  return true;
}

export function mountAnnotations(ctx, host) {
  const details = document.getElementById('annotations-details');
  if (!details) return null;
  details.hidden = false;
  const a = new Annotations(ctx, host, details.querySelector('#annotations-panel'));
  ctx.on('document', () => a.destroy());
  return a;
}

class Annotations {
  constructor(ctx, host, box) {
    this.ctx = ctx;
    this.host = host;
    this.box = box;
    this.classes = {};
    this.undoStack = [];
    this.sortBy = 'order';
    this.loaded = false;
    this.cleanups = [];
    this.build();
    this.cleanups.push(ctx.on('frame', () => this.layer?.redraw()));
    // An address edited by hand (or a shared one opened in place) may name another annotation.
    const onHash = () => this.followAddress();
    addEventListener('hashchange', onHash);
    this.cleanups.push(() => removeEventListener('hashchange', onHash));
    this.dropTarget = document.getElementById('stage');
    const over = (e) => { if (e.dataTransfer?.types?.includes('Files')) e.preventDefault(); };
    const drop = (e) => {
      const f = e.dataTransfer?.files?.[0];
      if (!f || !/\.(geojson|json|zip|roi)$/i.test(f.name)) return;
      e.preventDefault();
      e.stopPropagation();
      this.importFile(f, true);
    };
    this.dropTarget.addEventListener('dragover', over);
    this.dropTarget.addEventListener('drop', drop, true);
    this.cleanups.push(() => { this.dropTarget.removeEventListener('dragover', over); this.dropTarget.removeEventListener('drop', drop, true); });
  }

  /** What the drawing tools ask of the annotations. */
  hooks() {
    return {
      visibility: () => {
        const { loop } = this.ctx.state();
        return (s) => !s.hidden && onPlane(s, loop);
      },
      colorOf: (s) => s.color ?? (s.cls ? this.classes[s.cls] : null) ?? null,
      defaults: (kind) => this.defaults(kind),
      listChanged: () => this.changed(),
      selected: (s) => this.selectedChanged(s),
    };
  }

  /** Attaches the drawing layer, then loads the stored annotations into it. */
  async attach(measure) {
    const t0 = performance.now();
    this.measure = measure;
    this.layer = measure.layer;
    let stored;
    try {
      stored = await this.ctx.api.json('annotations', {});
    } catch (e) {
      this.status(`The stored annotations could not be read: ${e.message}`);
      stored = { annotations: [], classes: {} };
    }
    if (this.closed) return;
    this.adopt(stored, true);
    this.loaded = true;
    // What the server holds: the state the first change can be undone to.
    this.lastSaved = this.snapshot();
    this.followAddress();
    this.render();
    this.box.dataset.loadMs = String(Math.round(performance.now() - t0));
  }

  /** Selects the annotation the address names, when another one is selected. */
  followAddress() {
    if (!this.loaded) return;
    const ann = this.ctx.state().ann;
    if (!ann || this.layer.selectedShape()?.name === ann) return;
    const s = this.layer.shapeList().find((x) => x.name === ann);
    if (s) this.select(s);
  }

  /** Takes a server set as the list; `keepDrawn`: a selected shape the set lacks (one drawn
   * from the address before the set came) stays, under a name of its own. */
  adopt(set, keepDrawn = false) {
    this.classes = { ...(set.classes ?? {}) };
    this.generation = (this.generation ?? 0) + 1;
    const base = this.generation * 1000000;
    const shapes = (set.annotations ?? []).map((a, i) => fromStored(a, base + i));
    const current = this.layer.selectedShape();
    let keepId = null;
    if (current) {
      const same = shapes.find((x) => x.name && x.name === current.name);
      if (same) {
        keepId = same.id;
      } else if (keepDrawn) {
        shapes.push({ ...current, name: current.name || this.freshName(current.kind, shapes) });
        keepId = current.id;
      }
    }
    this.layer.setShapes(shapes, keepId);
  }

  defaults(kind) {
    const loop = this.ctx.state().loop;
    const plane = {};
    // Points and texts belong to the frame they are placed on; other shapes to every frame.
    if (kind === 'point' || kind === 'text') for (const d of this.ctx.dims) if (d.size > 1) plane[d.letter] = loop[d.letter] ?? 0;
    return { name: this.freshName(kind, this.layer?.shapeList() ?? []), cls: this.classInput?.value.trim() ?? '', plane };
  }

  freshName(kind, shapes) {
    const used = new Set(shapes.map((s) => s.name));
    const title = KIND_TITLES[kind] ?? 'Shape';
    let n = shapes.filter((s) => s.kind === kind).length + 1;
    while (used.has(`${title} ${n}`)) n += 1;
    return `${title} ${n}`;
  }

  /** What a saved picture shows: the texts and arrows of the shown plane, or every shown annotation. */
  figureShapes() {
    const hooks = this.hooks();
    const all = this.figureAll?.checked;
    const visible = hooks.visibility();
    const shapes = (this.layer?.shapeList() ?? []).filter((s) => visible(s) && (all || s.kind === 'text' || s.kind === 'arrow'));
    return { shapes, colorOf: hooks.colorOf };
  }

  // ---- the panel ----
  build() {
    this.list = el('div', { class: 'ann-list', role: 'list' });
    this.counts = el('div', { class: 'ann-counts', 'aria-live': 'polite' });
    this.sortSel = el('select', { class: 'btn', 'aria-label': 'Sort annotations by', onchange: () => { this.sortBy = this.sortSel.value; this.render(); } },
      el('option', { value: 'order' }, 'as drawn'), el('option', { value: 'name' }, 'name'), el('option', { value: 'kind' }, 'kind'),
      el('option', { value: 'class' }, 'class'));
    this.classInput = el('input', { type: 'text', class: 'ann-class-input', placeholder: 'class', 'aria-label': 'Class of new annotations', list: 'ann-classes' });
    this.classList = el('datalist', { id: 'ann-classes' });
    const dims = this.ctx.dims.filter((d) => d.size > 1);
    this.alongSel = el('select', { class: 'btn', 'aria-label': 'Measure all along' },
      el('option', { value: '' }, 'this frame'), dims.map((d) => el('option', { value: d.letter }, `along ${d.name}`)));
    const measureAll = el('button', { type: 'button', class: 'btn', onclick: () => this.measureAll() }, 'Measure all');
    this.fileInput = el('input', { type: 'file', accept: '.geojson,.json,.zip,.roi', hidden: true,
      onchange: () => { const f = this.fileInput.files?.[0]; if (f) this.importFile(f, true); this.fileInput.value = ''; } });
    const importBtn = el('button', { type: 'button', class: 'btn', onclick: () => this.fileInput.click() }, 'Import');
    const geoBtn = el('button', { type: 'button', class: 'btn', onclick: () => this.exportAs('geojson') }, 'GeoJSON');
    const ijBtn = el('button', { type: 'button', class: 'btn', onclick: () => this.exportAs('imagej') }, 'ImageJ');
    this.undoBtn = el('button', { type: 'button', class: 'btn', disabled: true, title: 'Undo (Ctrl+Z)', onclick: () => this.undo() }, 'Undo');
    this.statusLine = el('div', { class: 'ann-status', 'aria-live': 'polite' });
    this.figureAll = el('input', { type: 'checkbox', 'aria-label': 'Saved pictures show every annotation' });
    this.box.replaceChildren(
      el('div', { class: 'ann-row' }, 'Sort ', this.sortSel, this.classInput, this.classList),
      this.counts, this.list,
      el('div', { class: 'ann-row' }, measureAll, this.alongSel),
      el('div', { class: 'ann-row' }, importBtn, el('span', {}, 'Export'), geoBtn, ijBtn, this.undoBtn, this.fileInput),
      el('label', { class: 'ann-row' }, this.figureAll, 'Save PNG shows every annotation (texts and arrows always)'),
      this.statusLine);
  }

  status(text) { this.statusLine.textContent = text; }

  sorted(shapes) {
    const key = { name: (s) => s.name, kind: (s) => s.kind, class: (s) => s.cls }[this.sortBy];
    return key ? [...shapes].sort((a, b) => key(a).localeCompare(key(b), undefined, { numeric: true })) : shapes;
  }

  planeLabel(s) {
    const parts = Object.entries(s.plane ?? {}).map(([k, v]) => `${k.toUpperCase()}${v + 1}`);
    return parts.length ? parts.join(' ') : 'all';
  }

  render() {
    if (!this.layer) return;
    const shapes = this.layer.shapeList();
    const selected = this.layer.selectedShape();
    // Counts per class, points counted one by one.
    const counts = new Map();
    for (const s of shapes) {
      const k = s.cls || '(no class)';
      counts.set(k, (counts.get(k) ?? 0) + (s.kind === 'point' ? s.pts.length : 1));
    }
    this.counts.replaceChildren(...[...counts].map(([k, n]) => el('span', { class: 'ann-count' },
      el('span', { class: 'swatch', style: { background: this.classes[k] ?? '#ffcc33' } }), `${k}: ${n}`)));
    this.classList.replaceChildren(...Object.keys(this.classes).map((k) => el('option', { value: k })));
    const rows = this.sorted(shapes).slice(0, 2000).map((s) => {
      const name = el('input', { type: 'text', class: 'ann-name', value: s.name, 'aria-label': `Name of ${s.name}`,
        onchange: (e) => this.rename(s, e.target.value) });
      const cls = el('input', { type: 'text', class: 'ann-cls', value: s.cls, list: 'ann-classes', 'aria-label': `Class of ${s.name}`,
        onchange: (e) => this.setClass(s, e.target.value.trim()) });
      const shown = el('input', { type: 'checkbox', checked: !s.hidden, 'aria-label': `Show ${s.name}`,
        onchange: (e) => this.layer.updateShape(s.id, { hidden: !e.target.checked }) });
      const plane = el('button', { type: 'button', class: 'btn ann-plane', title: 'All frames, or only this plane',
        onclick: () => this.togglePlane(s) }, this.planeLabel(s));
      const del = el('button', { type: 'button', class: 'btn ann-del', 'aria-label': `Delete ${s.name}`, onclick: () => this.layer.removeShape(s.id) }, '✕');
      const row = el('div', { class: `ann-item${selected?.id === s.id ? ' selected' : ''}`, role: 'listitem', 'data-name': s.name,
        onclick: (e) => { if (e.target === row || e.target.classList.contains('ann-kind')) this.select(s); } },
      shown, el('span', { class: 'ann-kind', title: KIND_TITLES[s.kind] }, KIND_TITLES[s.kind]?.[0] ?? '?'), name, cls, plane, del);
      return row;
    });
    this.list.replaceChildren(...rows);
    this.list.dataset.count = String(shapes.length);
  }

  select(s) {
    // Its frame first, when it belongs to one.
    const loop = this.ctx.state().loop;
    if (!onPlane(s, loop)) {
      const target = { ...loop, ...s.plane };
      const seq = (this.ctx.meta.allLoopIndices ?? []).findIndex((li) => Object.keys(target).every((k) => !(k in li) || li[k] === target[k]));
      if (seq >= 0) this.ctx.goToFrame(seq);
    }
    this.layer.select(s);
  }

  selectedChanged(s) {
    this.host.setAnn(s?.name || null);
    this.render();
  }

  rename(s, name) {
    const clean = name.trim();
    if (!clean || this.layer.shapeList().some((x) => x.id !== s.id && x.name === clean)) {
      this.status(clean ? `"${clean}" is the name of another annotation` : 'An annotation needs a name');
      this.render();
      return;
    }
    this.layer.updateShape(s.id, { name: clean });
    if (this.layer.selectedShape()?.id === s.id) this.host.setAnn(clean);
  }

  setClass(s, cls) {
    if (cls && !this.classes[cls]) this.classes[cls] = CLASS_COLORS[Object.keys(this.classes).length % CLASS_COLORS.length];
    this.layer.updateShape(s.id, { cls });
  }

  togglePlane(s) {
    const loop = this.ctx.state().loop;
    const plane = {};
    if (!Object.keys(s.plane ?? {}).length) for (const d of this.ctx.dims) if (d.size > 1) plane[d.letter] = loop[d.letter] ?? 0;
    this.layer.updateShape(s.id, { plane });
  }

  // ---- storing, undo ----
  snapshot() {
    return JSON.stringify({ annotations: this.layer.shapeList().map(toStored), classes: this.classes });
  }

  changed() {
    if (!this.loaded) return;
    const now = this.snapshot();
    if (this.lastSaved !== undefined && now === this.lastSaved) {
      this.render();
      return;
    }
    if (this.lastSaved !== undefined && !this.undoing) {
      this.undoStack.push(this.lastSaved);
      if (this.undoStack.length > UNDO_DEPTH) this.undoStack.shift();
    }
    this.lastSaved = now;
    this.undoBtn.disabled = this.undoStack.length === 0;
    this.render();
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => this.save(), SAVE_DELAY_MS);
  }

  async save() {
    const body = this.lastSaved;
    try {
      const res = await keyedFetch(this.ctx.api.url('annotations', {}), { method: 'PUT', body, headers: { 'Content-Type': 'application/json' } });
      if (!res.ok) throw new Error((await res.json().catch(() => ({}))).detail ?? `status ${res.status}`);
      this.box.dataset.saved = String((Number(this.box.dataset.saved) || 0) + 1);
    } catch (e) {
      this.status(`The annotations could not be stored: ${e.message}`);
    }
  }

  /** Stores now what waits for its moment (the page is left or another file opens). */
  flush() {
    if (!this.saveTimer) return;
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    this.save();
  }

  undo() {
    const before = this.undoStack.pop();
    if (before === undefined) return;
    this.undoing = true;
    const set = JSON.parse(before);
    this.adopt(set);
    this.changed();
    this.undoing = false;
    this.undoBtn.disabled = this.undoStack.length === 0;
  }

  // ---- exchange ----
  async importFile(file, merge) {
    let res;
    try {
      const body = await file.arrayBuffer();
      res = await keyedFetch(this.ctx.api.url('annotations', merge ? { merge: '1' } : {}), { method: merge ? 'POST' : 'PUT', body,
        headers: { 'Content-Type': 'application/octet-stream' } });
    } catch (e) {
      this.status(`Import failed: ${e.message}`);
      return;
    }
    const answer = await res.json().catch(() => ({}));
    if (!res.ok) {
      this.status(`Import of ${file.name} refused: ${answer.detail ?? `status ${res.status}`}`);
      this.ctx.toast?.(`Import refused: ${answer.detail ?? res.status}`);
      return;
    }
    const before = this.layer.shapeList().length;
    this.adopt(answer);
    this.lastSaved = undefined;
    this.changed();
    this.status(`Imported ${this.layer.shapeList().length - before} annotations from ${file.name}`);
  }

  async exportAs(format) {
    this.flush();
    try {
      const res = await keyedFetch(this.ctx.api.url('annotations', { format }), { cache: 'no-store' });
      if (!res.ok) throw new Error(`status ${res.status}`);
      const blob = await res.blob();
      const info = await this.ctx.api.info().catch(() => null);
      const base = String(info?.filename ?? 'annotations').replace(/\.[^.]*$/, '');
      const a = el('a', { href: URL.createObjectURL(blob), download: `${base}-annotations.${format === 'imagej' ? 'zip' : 'geojson'}` });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    } catch (e) {
      this.status(`Export failed: ${e.message}`);
    }
  }

  // ---- measuring every region ----
  async measureAll() {
    const loop = this.ctx.state().loop;
    const regions = this.layer.shapeList().filter((s) => REGION_KINDS.has(s.kind) && !s.hidden && onPlane(s, loop));
    if (!regions.length) {
      this.status('No region (rectangle, ellipse, polygon) on this plane to measure');
      return;
    }
    const letter = this.alongSel.value;
    const seqs = [];
    (this.ctx.meta.allLoopIndices ?? [{}]).forEach((li, seq) => {
      if (letter ? this.ctx.dims.every((d) => d.letter === letter || (li[d.letter] ?? 0) === (loop[d.letter] ?? 0)) : seq === this.ctx.seqindex()) seqs.push(seq);
    });
    if (!seqs.length) seqs.push(this.ctx.seqindex());
    this.status(`Measuring ${regions.length} regions…`);
    this.box.dataset.measuring = '1';
    const t0 = performance.now();
    const answers = await Promise.all(regions.map((s) => this.measure.panel.measureRegion(s, seqs).catch((e) => ({ error: e }))));
    if (this.closed) return;
    const results = [];
    for (let i = 0; i < regions.length; i += 1) {
      if (!answers[i].error) results.push(...(await this.measure.panel.regionResults(regions[i], answers[i])));
    }
    // Into the results table in one go.
    await this.measure.panel.appendRows(results);
    const rows = results.length;
    this.box.dataset.measuring = '';
    this.box.dataset.measured = String(rows);
    this.status(`Measured ${regions.length} regions over ${seqs.length} frame${seqs.length > 1 ? 's' : ''}: ${rows} results in ${Math.round(performance.now() - t0)} ms`);
  }

  destroy() {
    this.closed = true;
    this.flush();
    for (const c of this.cleanups) c();
    this.box.replaceChildren();
  }
}
