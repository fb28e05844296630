// Shapes drawn over the tiled view: the tool bar (pan, line, rectangle, ellipse, polygon, point,
// text, arrow), an SVG layer that follows the view's zoom and pan, drawing with the mouse,
// selecting, moving and reshaping by handles. Shapes live in full-resolution image pixels
// ({kind: 'line'|'rect'|'ellipse'|'poly'|'polyline'|'point'|'text'|'arrow', pts: [[x, y], …]},
// with the annotation's name, class, colour, text, plane and hidden flag); the layer only draws
// those in view and on the shown plane, it never touches the tiles.

import { drawAnnotations } from './annotation_draw.js';

const SVG = 'http://www.w3.org/2000/svg';
// Beyond this many shapes in view, those not selected are drawn on a canvas instead of as SVG.
const CANVAS_FROM = 300;

export const TOOLS = [
  { id: 'pan', label: 'Pan', key: 'V', title: 'Pan and select shapes' },
  { id: 'line', label: 'Line', key: 'L', title: 'Draw a line: its profile' },
  { id: 'rect', label: 'Rect', key: 'R', title: 'Draw a rectangle' },
  { id: 'ellipse', label: 'Ellipse', key: 'E', title: 'Draw an ellipse' },
  { id: 'poly', label: 'Polygon', key: 'G', title: 'Draw a polygon: click the vertices, double-click (or click the first vertex) to close' },
  { id: 'point', label: 'Point', key: 'P', title: 'Place points: one click each (counting by hand)' },
  { id: 'text', label: 'Text', key: 'T', title: 'Place a text label: click where it starts' },
  { id: 'arrow', label: 'Arrow', key: 'A', title: 'Draw an arrow: from its tail to its head' },
];
/** Kinds whose statistics the measurements panel shows. */
export const MEASURED_KINDS = new Set(['line', 'rect', 'ellipse', 'poly']);
const DEFAULT_COLOR = '#ffcc33';

const svgEl = (tag, attrs = {}) => {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
};

// The bounding box of a point list, kept with the list (a moved shape gets a new list).
const boxes = new WeakMap();
function boxOf(pts) {
  let b = boxes.get(pts);
  if (!b) {
    b = [Infinity, Infinity, -Infinity, -Infinity];
    for (const [x, y] of pts) b = [Math.min(b[0], x), Math.min(b[1], y), Math.max(b[2], x), Math.max(b[3], y)];
    boxes.set(pts, b);
  }
  return b;
}

export const copyShape = (s) => (s ? { ...s, pts: s.pts.map((p) => [...p]), plane: { ...(s.plane ?? {}) } } : null);

let nextId = 1;
/** A new shape of kind over the points, with an identity of its own (and the given properties). */
export function newShape(kind, pts, props = {}) {
  nextId += 1;
  return { name: '', cls: '', color: null, text: '', plane: {}, hidden: false, ...props, id: nextId, kind, pts: pts.map((p) => [...p]) };
}

/** The handle points of a shape: the ends of a line, four corners of a box, a polygon's vertices. */
function handlePoints(s) {
  if (s.kind === 'rect' || s.kind === 'ellipse') {
    const [[x0, y0], [x1, y1]] = s.pts;
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]];
  }
  return s.pts;
}

/** The shape with handle i moved to (x, y). */
function moveHandle(s, i, x, y) {
  const out = copyShape(s);
  if (s.kind === 'rect' || s.kind === 'ellipse') {
    const [[x0, y0], [x1, y1]] = s.pts;
    // The corner opposite the handle stays.
    const fixed = [[x1, y1], [x0, y1], [x0, y0], [x1, y0]][i];
    out.pts = [fixed, [x, y]];
  } else {
    out.pts[i] = [x, y];
  }
  return out;
}

export class ShapeLayer {
  /**
   * osd: the tiled viewer; meta: image metadata; on: {changed(shape, final), selected(shape),
   * toolChanged(tool)}. `changed` is called for every movement while a shape is drawn or dragged
   * (final false) and once when it is let go (final true).
   */
  constructor(toolbar, osd, meta, on) {
    this.osd = osd;
    this.meta = meta;
    this.on = on;
    this.shapes = [];
    this.defs = svgEl('defs');
    const head = svgEl('marker', { id: 'tqv-arrow-head', viewBox: '0 0 10 10', refX: 9, refY: 5, markerWidth: 7, markerHeight: 7,
      orient: 'auto-start-reverse', markerUnits: 'strokeWidth' });
    head.append(svgEl('path', { d: 'M 0 0 L 10 5 L 0 10 z', fill: 'context-stroke' }));
    this.defs.append(head);
    this.selected = null;
    this.tool = 'pan';
    this.drawing = null;
    this.drag = null;
    this.marker = null;
    this.svg = svgEl('svg', { class: 'measure-layer', 'aria-hidden': 'true' });
    this.svg.dataset.tool = 'pan';
    this.group = svgEl('g');
    this.markerDot = svgEl('circle', { class: 'measure-marker', r: 5 });
    this.markerDot.style.display = 'none';
    this.svg.append(this.defs, this.group, this.markerDot);
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'measure-canvas';
    this.canvas.setAttribute('aria-hidden', 'true');
    osd.canvas.append(this.canvas, this.svg);
    this.onCanvas = [];  // the shapes the canvas shows, for picking them

    this.toolbar = toolbar;
    toolbar.replaceChildren();
    this.buttons = new Map();
    for (const t of TOOLS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn measure-tool';
      b.textContent = t.label;
      b.dataset.tool = t.id;
      b.title = `${t.title} (${t.key})`;
      b.setAttribute('aria-pressed', String(t.id === 'pan'));
      b.addEventListener('click', () => this.setTool(t.id));
      toolbar.append(b);
      this.buttons.set(t.id, b);
    }
    toolbar.hidden = false;

    this.redraw = this.redraw.bind(this);
    this.onViewport = this.onViewport.bind(this);
    osd.addHandler('update-viewport', this.onViewport);
    osd.addHandler('resize', this.redraw);
    this.onDown = (e) => this.pointerDown(e);
    this.onMove = (e) => this.pointerMove(e);
    this.onUp = (e) => this.pointerUp(e);
    this.onDbl = (e) => this.doubleClick(e);
    this.svg.addEventListener('pointerdown', this.onDown);
    this.svg.addEventListener('pointermove', this.onMove);
    this.svg.addEventListener('pointerup', this.onUp);
    this.svg.addEventListener('pointercancel', this.onUp);
    this.svg.addEventListener('dblclick', this.onDbl);
  }

  destroy() {
    this.osd.removeHandler('update-viewport', this.onViewport);
    clearTimeout(this.settleTimer);
    this.canvas.remove();
    this.osd.removeHandler('resize', this.redraw);
    this.svg.remove();
    this.toolbar.replaceChildren();
    this.toolbar.hidden = true;
  }

  setTool(tool) {
    if (!this.buttons.has(tool)) return;
    this.cancelDrawing();
    this.tool = tool;
    this.svg.dataset.tool = tool;
    for (const [id, b] of this.buttons) b.setAttribute('aria-pressed', String(id === tool));
    this.on.toolChanged?.(tool);
  }

  // ---- coordinates ----
  /** Container pixels of an image point. */
  toScreen([x, y]) {
    const W = this.meta.width;
    const p = this.osd.viewport.pixelFromPoint(new globalThis.OpenSeadragon.Point(x / W, y / W), true);
    return [p.x, p.y];
  }

  /** Image point under a pointer event. */
  toImage(e) {
    const r = this.svg.getBoundingClientRect();
    const W = this.meta.width;
    const p = this.osd.viewport.pointFromPixel(new globalThis.OpenSeadragon.Point(e.clientX - r.left, e.clientY - r.top), true);
    // To 1/100 pixel: what the address keeps, so a shared shape measures the same.
    return [Math.round(p.x * W * 100) / 100, Math.round(p.y * W * 100) / 100];
  }

  /** Screen pixels per image pixel. */
  zoom() {
    const vp = this.osd.viewport;
    return (vp.getZoom(true) * vp.getContainerSize().x) / this.meta.width;
  }

  clampLine([x, y]) {
    return [Math.min(Math.max(x, 0), this.meta.width), Math.min(Math.max(y, 0), this.meta.height)];
  }

  // ---- shapes ----
  /** Makes `shape` (a copy kept) the selected one, adding it when it is not drawn yet. */
  select(shape, notify = true) {
    if (!shape) {
      this.selected = null;
    } else {
      let own = this.shapes.find((s) => s.id === shape.id);
      if (!own) {
        own = copyShape(shape);
        this.shapes.push(own);
      } else {
        own.pts = shape.pts.map((p) => [...p]);
        own.kind = shape.kind;
      }
      this.selected = own;
    }
    this.setMarker(null);
    this.redraw();
    if (notify) this.on.selected?.(copyShape(this.selected));
  }

  selectedShape() {
    return copyShape(this.selected);
  }

  /** Every shape, as copies. */
  shapeList() {
    return this.shapes.map(copyShape);
  }

  /** Replaces every shape (restored, undone or imported ones); the selection goes unless kept. */
  setShapes(list, keepId = null) {
    this.shapes = list.map(copyShape);
    for (const s of this.shapes) nextId = Math.max(nextId, s.id ?? 0);
    this.selected = keepId === null ? null : this.shapes.find((s) => s.id === keepId) ?? null;
    this.redraw();
  }

  /** Changes properties of the shape with that id (name, class, colour, plane, hidden, text). */
  updateShape(id, props) {
    const s = this.shapes.find((x) => x.id === id);
    if (!s) return;
    Object.assign(s, props);
    this.redraw();
    this.on.listChanged?.();
  }

  removeShape(id) {
    const s = this.shapes.find((x) => x.id === id);
    if (!s) return;
    if (s === this.selected) this.select(null);
    this.shapes = this.shapes.filter((x) => x !== s);
    this.redraw();
    this.on.listChanged?.();
  }

  deleteSelected() {
    if (!this.selected) return false;
    this.shapes = this.shapes.filter((s) => s !== this.selected);
    this.select(null);
    this.on.listChanged?.();
    return true;
  }

  /** Escape: a shape being drawn is given up; else the selected shape is dropped. */
  cancel() {
    if (this.drawing) {
      this.cancelDrawing();
      return true;
    }
    return this.deleteSelected();
  }

  cancelDrawing() {
    if (!this.drawing) return;
    this.drawing = null;
    this.redraw();
  }

  /** Marks the point at fraction t along the selected line (null: no mark). */
  setMarker(t) {
    this.marker = t;
    this.drawMarker();
  }

  drawMarker() {
    const s = this.selected;
    if (this.marker === null || this.marker === undefined || !s || s.kind !== 'line') {
      this.markerDot.style.display = 'none';
      return;
    }
    const [[x0, y0], [x1, y1]] = s.pts;
    const t = this.marker;
    const [sx, sy] = this.toScreen([x0 + (x1 - x0) * t, y0 + (y1 - y0) * t]);
    this.markerDot.setAttribute('cx', sx);
    this.markerDot.setAttribute('cy', sy);
    this.markerDot.style.display = '';
  }

  // ---- drawing ----
  /** Where the view is: the image point at the layer's top-left corner and the zoom. */
  viewOrigin() {
    const r = this.svg.getBoundingClientRect();
    const [x, y] = this.toImage({ clientX: r.left, clientY: r.top });
    return { x, y, zoom: this.zoom() || 1 };
  }

  /**
   * While the view moves over many shapes, the canvas is not drawn again for every frame: its
   * last drawing is moved and scaled along, and drawn anew once the view rests.
   */
  onViewport() {
    if (!this.onCanvas.length || !this.snapshot || this.drawing || this.drag) {
      this.redraw();
      return;
    }
    const now = this.viewOrigin();
    const at = this.snapshotAt;
    const k = now.zoom / at.zoom;
    const dpr = globalThis.devicePixelRatio || 1;
    const c = this.canvas;
    const g = c.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, c.width, c.height);
    g.drawImage(this.snapshot, (at.x - now.x) * now.zoom * dpr, (at.y - now.y) * now.zoom * dpr, c.width * k, c.height * k);
    this.redrawSelection();
    clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => this.redraw(), 100);
  }

  /** The selected shape and its handles alone (the canvas keeps the others). */
  redrawSelection() {
    const g = this.group;
    g.replaceChildren();
    if (this.selected && (this.on.visibility?.() ?? (() => true))(this.selected)) g.append(this.shapeElement(this.selected, true));
    if (this.selected) {
      handlePoints(this.selected).forEach((p, i) => {
        const [x, y] = this.toScreen(p);
        const h = svgEl('rect', { class: 'measure-handle', x: x - 4, y: y - 4, width: 8, height: 8 });
        h.dataset.handle = String(i);
        g.append(h);
      });
    }
  }

  redraw() {
    const g = this.group;
    g.replaceChildren();
    // Only the shapes of the shown plane that reach into the view are drawn.
    const size = this.osd.viewport.getContainerSize();
    const origin = this.viewOrigin();
    const [vx0, vy0] = [origin.x, origin.y];
    const zoom = origin.zoom;
    const vx1 = vx0 + size.x / zoom, vy1 = vy0 + size.y / zoom;
    const margin = 20 / zoom;
    const inView = [];
    // Which shapes the shown plane has: the test is made once per drawing.
    const visible = this.on.visibility?.() ?? (() => true);
    for (const s of this.shapes) {
      if (!visible(s)) continue;
      let [x0, y0, x1, y1] = boxOf(s.pts);
      if (s.kind === 'text') x1 += 400 / zoom, y1 += 40 / zoom;
      if (x1 < vx0 - margin || y1 < vy0 - margin || x0 > vx1 + margin || y0 > vy1 + margin) continue;
      inView.push(s);
    }
    const onCanvas = inView.length > CANVAS_FROM;
    this.onCanvas = onCanvas ? inView.filter((s) => s !== this.selected) : [];
    this.drawCanvas(size, origin);
    for (const s of onCanvas ? inView.filter((x) => x === this.selected) : inView) g.append(this.shapeElement(s, s === this.selected));
    this.svg.dataset.drawn = String(inView.length);
    if (this.drawing) g.append(this.shapeElement(this.drawing.shape, true, true));
    if (this.selected && !this.drawing) {
      handlePoints(this.selected).forEach((p, i) => {
        const [x, y] = this.toScreen(p);
        const h = svgEl('rect', { class: 'measure-handle', x: x - 4, y: y - 4, width: 8, height: 8 });
        h.dataset.handle = String(i);
        g.append(h);
      });
    }
    this.drawMarker();
  }

  /** The shapes of this.onCanvas on the canvas, which covers the view at the screen's density. */
  drawCanvas(size, o) {
    const c = this.canvas;
    const dpr = globalThis.devicePixelRatio || 1;
    const w = Math.round(size.x * dpr), h = Math.round(size.y * dpr);
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
      c.style.width = `${size.x}px`;
      c.style.height = `${size.y}px`;
    }
    const g = c.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, w, h);
    if (!this.onCanvas.length) return;
    g.scale(dpr, dpr);
    // Image to layer pixels as one affine map (asking the viewer for each point costs too much).
    const toLayer = ([x, y]) => [(x - o.x) * o.zoom, (y - o.y) * o.zoom];
    drawAnnotations(g, this.onCanvas, toLayer, 0.75, (s) => this.on.colorOf?.(s) ?? DEFAULT_COLOR);
    // Kept, to be moved along while the view moves.
    this.snapshot ??= document.createElement('canvas');
    this.snapshot.width = w;
    this.snapshot.height = h;
    const sg = this.snapshot.getContext('2d');
    sg.clearRect(0, 0, w, h);
    sg.drawImage(c, 0, 0);
    this.snapshotAt = o;
  }

  /** The canvas shape under an image point (the last drawn first), or null. */
  hitTest([x, y]) {
    const tol = 5 / (this.zoom() || 1);
    for (let i = this.onCanvas.length - 1; i >= 0; i -= 1) {
      const s = this.onCanvas[i];
      const xs = s.pts.map((p) => p[0]), ys = s.pts.map((p) => p[1]);
      const x0 = Math.min(...xs) - tol, x1 = Math.max(...xs) + tol, y0 = Math.min(...ys) - tol, y1 = Math.max(...ys) + tol;
      if (s.kind === 'text' ? x >= x0 && y >= y0 && x <= x1 + 120 / (this.zoom() || 1) && y <= y1 + 20 / (this.zoom() || 1)
        : x >= x0 && x <= x1 && y >= y0 && y <= y1) return s;
    }
    return null;
  }

  shapeElement(s, selected, drawing = false) {
    const cls = `measure-shape${selected ? ' selected' : ''}${drawing ? ' drawing' : ''}`;
    let e;
    if (s.kind === 'line' || s.kind === 'arrow') {
      const [a, b] = s.pts.map((p) => this.toScreen(p));
      e = svgEl('line', { x1: a[0], y1: a[1], x2: b[0], y2: b[1] });
      if (s.kind === 'arrow') e.setAttribute('marker-end', 'url(#tqv-arrow-head)');
    } else if (s.kind === 'rect') {
      const [a, b] = s.pts.map((p) => this.toScreen(p));
      e = svgEl('rect', { x: Math.min(a[0], b[0]), y: Math.min(a[1], b[1]), width: Math.abs(b[0] - a[0]), height: Math.abs(b[1] - a[1]) });
    } else if (s.kind === 'ellipse') {
      const [a, b] = s.pts.map((p) => this.toScreen(p));
      e = svgEl('ellipse', { cx: (a[0] + b[0]) / 2, cy: (a[1] + b[1]) / 2, rx: Math.abs(b[0] - a[0]) / 2, ry: Math.abs(b[1] - a[1]) / 2 });
    } else if (s.kind === 'point') {
      e = svgEl('g');
      for (const p of s.pts) {
        const [x, y] = this.toScreen(p);
        const dot = svgEl('circle', { cx: x, cy: y, r: 4 });
        dot.dataset.shape = String(s.id);
        e.append(dot);
      }
    } else if (s.kind === 'text') {
      const [x, y] = this.toScreen(s.pts[0]);
      e = svgEl('text', { x, y, 'dominant-baseline': 'hanging' });
      e.textContent = s.text || s.name || 'Text';
    } else {
      const pts = s.pts.map((p) => this.toScreen(p).join(',')).join(' ');
      e = svgEl(drawing || s.kind === 'polyline' ? 'polyline' : 'polygon', { points: pts });
    }
    e.setAttribute('class', `${cls} kind-${s.kind}`);
    const color = this.on.colorOf?.(s) ?? DEFAULT_COLOR;
    if (s.kind === 'text') e.style.fill = selected ? '#4fc3f7' : color;
    else if (!selected) e.style.stroke = color;
    if (s.kind === 'point') e.style.fill = selected ? '#4fc3f7' : color;
    e.dataset.shape = String(s.id);
    return e;
  }

  pointerDown(e) {
    if (e.button !== 0) return;
    const handle = e.target.dataset?.handle;
    const shapeId = e.target.dataset?.shape;
    const p = this.toImage(e);
    if (this.drawing?.shape.kind === 'poly') {
      // Each click adds a vertex; a click on the first one closes the polygon.
      e.stopPropagation();
      const pts = this.drawing.shape.pts;
      const [fx, fy] = this.toScreen(pts[0]);
      const r = this.svg.getBoundingClientRect();
      const near = Math.hypot(e.clientX - r.left - fx, e.clientY - r.top - fy) < 8;
      if (near && pts.length >= 4) {
        pts.pop();
        this.finishPolygon();
      } else {
        pts[pts.length - 1] = p;
        if (pts.length < 1024) pts.push([...p]);
        this.redraw();
      }
      return;
    }
    if (handle !== undefined && this.selected) {
      e.stopPropagation();
      this.drag = { mode: 'handle', index: Number(handle), start: p, shape: copyShape(this.selected) };
      this.svg.setPointerCapture(e.pointerId);
      return;
    }
    if (shapeId !== undefined && this.tool === 'pan') {
      e.stopPropagation();
      const s = this.shapes.find((x) => String(x.id) === shapeId);
      if (s && s !== this.selected) this.select(s);
      this.drag = { mode: 'move', start: p, shape: copyShape(this.selected), moved: false };
      this.svg.setPointerCapture(e.pointerId);
      return;
    }
    if (this.tool === 'pan' && this.onCanvas.length) {
      const hit = this.hitTest(p);
      if (hit) {
        e.stopPropagation();
        this.select(hit);
        this.drag = { mode: 'move', start: p, shape: copyShape(this.selected), moved: false };
        this.svg.setPointerCapture(e.pointerId);
        return;
      }
    }
    if (this.tool === 'pan') return;  // the view pans
    e.stopPropagation();
    const kind = this.tool;
    if (kind === 'point' || kind === 'text') {
      // One click places it; a text asks for its words first.
      const text = kind === 'text' ? (this.on.askText ?? ((t) => globalThis.prompt?.(t)))('Text of the label') : '';
      if (kind === 'text' && !text) return;
      this.add({ kind, pts: [p], text: text ?? '' });
      return;
    }
    const start = kind === 'line' || kind === 'arrow' ? this.clampLine(p) : p;
    this.drawing = { shape: { id: 0, kind, pts: kind === 'poly' ? [start, [...start]] : [start, [...start]] }, startScreen: [e.clientX, e.clientY] };
    if (kind !== 'poly') this.svg.setPointerCapture(e.pointerId);
    this.redraw();
  }

  pointerMove(e) {
    if (this.drawing) {
      const p = this.toImage(e);
      const pts = this.drawing.shape.pts;
      pts[pts.length - 1] = this.drawing.shape.kind === 'line' || this.drawing.shape.kind === 'arrow' ? this.clampLine(p) : p;
      this.redraw();
      if (this.drawing.shape.kind !== 'poly') this.on.changed?.(copyShape(this.drawing.shape), false);
      return;
    }
    if (!this.drag) return;
    const p = this.toImage(e);
    let s;
    if (this.drag.mode === 'handle') {
      const q = this.drag.shape.kind === 'line' ? this.clampLine(p) : p;
      s = moveHandle(this.drag.shape, this.drag.index, q[0], q[1]);
    } else {
      let dx = p[0] - this.drag.start[0], dy = p[1] - this.drag.start[1];
      if (this.drag.shape.kind === 'line') {
        // A line stays inside the image as a whole.
        const xs = this.drag.shape.pts.map((q) => q[0]), ys = this.drag.shape.pts.map((q) => q[1]);
        dx = Math.min(Math.max(dx, -Math.min(...xs)), this.meta.width - Math.max(...xs));
        dy = Math.min(Math.max(dy, -Math.min(...ys)), this.meta.height - Math.max(...ys));
      }
      s = copyShape(this.drag.shape);
      s.pts = s.pts.map(([x, y]) => [x + dx, y + dy]);
      this.drag.moved = true;
    }
    this.selected.pts = s.pts;
    this.redraw();
    this.on.changed?.(copyShape(this.selected), false);
  }

  pointerUp(e) {
    if (this.drawing && this.drawing.shape.kind !== 'poly') {
      const [sx, sy] = this.drawing.startScreen;
      const shape = this.drawing.shape;
      this.drawing = null;
      // A click without a drag draws nothing.
      if (Math.hypot(e.clientX - sx, e.clientY - sy) < 3) {
        this.redraw();
        return;
      }
      this.add(shape);
      return;
    }
    if (this.drag) {
      const moved = this.drag.mode === 'handle' || this.drag.moved;
      this.drag = null;
      if (moved) {
        this.on.changed?.(copyShape(this.selected), true);
        this.on.listChanged?.();
      }
    }
  }

  doubleClick(e) {
    if (this.drawing?.shape.kind === 'poly') {
      e.stopPropagation();
      e.preventDefault();
      const pts = this.drawing.shape.pts;
      // The double click's two clicks added the last vertex twice (and the rubber band point).
      pts.pop();
      while (pts.length > 1 && Math.hypot(pts.at(-1)[0] - pts.at(-2)[0], pts.at(-1)[1] - pts.at(-2)[1]) * this.zoom() < 3) pts.pop();
      this.finishPolygon();
    } else if (this.tool !== 'pan') {
      e.stopPropagation();
    }
  }

  /** Enter: a polygon being drawn is closed. */
  finishDrawing() {
    if (this.drawing?.shape.kind !== 'poly') return;
    const pts = this.drawing.shape.pts;
    pts.pop();  // the rubber band point under the pointer
    this.finishPolygon();
  }

  finishPolygon() {
    const shape = this.drawing.shape;
    this.drawing = null;
    if (shape.pts.length < 3) {
      this.redraw();
      return;
    }
    this.add(shape);
  }

  add(shape) {
    const s = newShape(shape.kind, shape.pts, { text: shape.text ?? '', ...(this.on.defaults?.(shape.kind) ?? {}) });
    this.shapes.push(s);
    this.select(s);
    this.on.listChanged?.();
  }
}
