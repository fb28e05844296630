// Measuring in the viewer: the shape tools over the view (measure_tools.js) and the
// measurements panel (measure_panel.js), kept in step with the session: the selected shape
// goes into the address (roi=…) and comes back from it, and is measured again on every frame.
import { MeasurePanel } from './measure_panel.js';
import { MEASURED_KINDS, ShapeLayer, newShape } from './measure_tools.js';
import { formatRoi, parseRoi } from './state.js';

const STYLE = `
/* Along the left edge, between the cursor read-out (top left) and the scale bar (bottom left). */
.measure-tools { position: absolute; top: 50%; left: 8px; transform: translateY(-50%); z-index: 5; display: flex;
  flex-direction: column; gap: 2px;
  background: rgba(24, 26, 31, 0.85); border: 1px solid #3a404a; border-radius: 4px; padding: 2px; }
/* With the side views the image is shorter: the tools sit just above the scale bar, in two
   columns when one would reach the read-out. */
body.mode-ortho .measure-tools { top: auto; transform: none; bottom: calc(var(--ortho-xz, 120px) + 48px);
  flex-wrap: wrap; max-height: calc(100% - var(--ortho-xz, 120px) - 48px - 150px); align-content: flex-start; }
body.mode-3d .measure-tools, body.mode-plate .measure-tools, body.no-document .measure-tools { display: none; }
.measure-tools .measure-tool[aria-pressed="true"] { background: #3d5a80; color: #fff; }
.measure-canvas { position: absolute; left: 0; top: 0; pointer-events: none; }
.measure-layer { position: absolute; left: 0; top: 0; width: 100%; height: 100%; pointer-events: none; overflow: visible; }
.measure-layer:not([data-tool="pan"]) { pointer-events: all; cursor: crosshair; }
.measure-layer .measure-shape { fill: rgba(255, 204, 51, 0.06); stroke: #ffcc33; stroke-width: 1.5; pointer-events: all; cursor: move; }
.measure-layer:not([data-tool="pan"]) .measure-shape { cursor: crosshair; }
.measure-layer line.measure-shape { stroke-width: 2; }
.measure-layer polyline.measure-shape { fill: none; }
.measure-layer .measure-shape.selected { stroke: #4fc3f7; }
.measure-layer .measure-shape.drawing { stroke-dasharray: 4 3; pointer-events: none; }
.measure-layer .measure-handle { fill: #4fc3f7; stroke: #10131a; stroke-width: 1; pointer-events: all; cursor: grab; }
.measure-layer .measure-marker { fill: none; stroke: #ff5252; stroke-width: 2; pointer-events: none; }
.measure-layer text.measure-shape { font: 15px system-ui, sans-serif; stroke: none; paint-order: stroke; text-shadow: 0 0 3px #000; }
.measure-layer g.measure-shape { stroke: #10131a; stroke-width: 1; }
.measure-layer .measure-shape.kind-polyline { fill: none; }
.measure-panel .measure-summary { margin: 2px 0 4px; }
.measure-panel .measure-table { border-collapse: collapse; width: 100%; font-size: 12px; font-variant-numeric: tabular-nums; }
.measure-panel .measure-table th, .measure-panel .measure-table td { padding: 1px 4px; text-align: right; white-space: nowrap; }
.measure-panel .measure-table th[scope="row"] { text-align: left; font-weight: normal; }
.measure-panel .measure-swatch { display: inline-block; width: 9px; height: 9px; margin-right: 4px; border-radius: 2px; }
.measure-panel .measure-layer-ids { font-size: 12px; margin-top: 2px; overflow-wrap: anywhere; }
.measure-panel .measure-bar { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; margin: 6px 0 4px; }
.measure-panel .measure-bar select { background: #23262d; color: inherit; border: 1px solid #3a404a; border-radius: 3px; }
.measure-panel .measure-title { margin-right: auto; opacity: 0.8; }
.measure-panel .measure-plot { min-height: 150px; }
.measure-panel .measure-plot .u-legend { font-size: 11px; color: #c8ccd2; }
.measure-panel .measure-over-plot .u-over { cursor: pointer; }
.measure-panel .measure-results .tabulator { font-size: 12px; }
.measure-panel .measure-results .tabulator-row { cursor: pointer; }
`;

function ensureStyle() {
  if (document.getElementById('tqv-measure-style')) return;
  const s = document.createElement('style');
  s.id = 'tqv-measure-style';
  s.textContent = STYLE;
  document.head.append(s);
}

/**
 * Mounts the tools on `toolbar` (over the view) and the panel in `panel`; ctx is the session's
 * context, with setRoi(text) writing the selected shape's roi into the state and the address.
 * `hooks` ({visibility() → (s) → bool, colorOf(s), defaults(kind), listChanged(), selected(s)}) lets the
 * annotations decide what is drawn, how, and follow every change.
 */
export function mountMeasure(toolbar, panel, ctx, hooks = {}) {
  ensureStyle();
  panel.classList.add('measure-panel');
  return new Measure(toolbar, panel, ctx, hooks);
}

const measured = (shape) => (shape && MEASURED_KINDS.has(shape.kind) ? shape : null);

class Measure {
  constructor(toolbar, panel, ctx, hooks) {
    this.ctx = ctx;
    this.hooks = hooks;
    this.roi = null;
    this.panelElement = panel;
    this.panel = new MeasurePanel(panel, ctx, {
      select: (shape) => this.layer.select(shape),
      mark: (t) => this.layer.setMarker(t),
    });
    this.layer = new ShapeLayer(toolbar, ctx.osd, ctx.meta, {
      changed: (shape, final) => {
        this.panel.setShape(measured(shape));
        if (final) this.writeRoi(shape);
      },
      selected: (shape) => {
        if (measured(shape)) this.openPanel();
        this.panel.setShape(measured(shape));
        this.writeRoi(shape);
        hooks.selected?.(shape);
      },
      visibility: () => hooks.visibility?.() ?? (() => true),
      colorOf: (s) => hooks.colorOf?.(s) ?? null,
      defaults: (kind) => hooks.defaults?.(kind) ?? {},
      listChanged: () => hooks.listChanged?.(),
      askText: hooks.askText,
    });
    // An address edited by hand (or a shared one opened in place) may name another shape; the
    // session has read it by the time this listener, added after its own, runs.
    const onHash = () => this.displayChanged();
    addEventListener('hashchange', onHash);
    this.offs = [
      ctx.on('frame', () => this.panel.frameChanged()),
      ctx.on('display', () => this.displayChanged()),
      ctx.on('document', () => this.destroy()),
      () => removeEventListener('hashchange', onHash),
    ];
    this.restore(ctx.state().roi);
  }

  /** The shape of the address, when it differs from the one shown (an edited or shared address). */
  restore(roi) {
    this.roi = roi ?? null;
    const shape = parseRoi(roi, this.ctx.meta);
    if (!shape) {
      if (this.layer.selected) this.layer.select(null, false);
      this.panel.setShape(null);
      return;
    }
    this.openPanel();
    const current = this.layer.selectedShape();
    const s = current && measured(current) && formatRoi(current) === roi ? current : newShape(shape.kind, shape.pts);
    this.layer.select(s, false);
    this.panel.setShape(this.layer.selectedShape());
  }

  /** The panel opens with the first shape (drawn, or from the address); later the user decides. */
  openPanel() {
    if (this.opened) return;
    this.opened = true;
    const details = this.panelElement.closest('details');
    if (details) details.open = true;
  }

  writeRoi(shape) {
    const roi = formatRoi(measured(shape));
    if (roi === this.roi) return;
    this.roi = roi;
    this.ctx.setRoi(roi);
  }

  displayChanged() {
    const roi = this.ctx.state().roi ?? null;
    if (roi !== this.roi) this.restore(roi);
    this.panel.displayChanged();
  }

  destroy() {
    for (const off of this.offs) off();
    this.layer.destroy();
    this.panel.destroy();
  }

  // ---- actions of the keys ----
  setTool(tool) { this.layer.setTool(tool); }
  cancel() { this.layer.cancel(); }
  finish() { this.layer.finishDrawing(); }
  deleteShape() { this.layer.deleteSelected(); }
  addResult() { this.panel.addResult(); }
}
