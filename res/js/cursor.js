// Under the cursor: the image pixel (and micrometres when calibrated), every channel's raw value
// and the object id of every shown binary layer. One request at a time; while it runs, newer
// positions replace each other and only the last one is asked next.
import { el, formatValue } from './dom.js';

export class CursorReadout {
  /** host: {api, seqindex(), visibleLayers(): number[], imagePoint(clientX, clientY)} */
  constructor(element, meta, host) {
    this.element = element;
    this.meta = meta;
    this.host = host;
    this.busy = false;
    this.wanted = null;
    this.last = null;
  }

  /** A pointer position in client coordinates, or null when the pointer left the image. */
  point(clientX, clientY) {
    if (clientX === null) {
      this.wanted = null;
      this.element.hidden = true;
      return;
    }
    const p = this.host.imagePoint(clientX, clientY);
    const x = Math.floor(p.x);
    const y = Math.floor(p.y);
    if (x < 0 || y < 0 || x >= this.meta.width || y >= this.meta.height) {
      this.wanted = null;
      this.element.hidden = true;
      return;
    }
    this.wanted = { x, y, seq: this.host.seqindex() };
    this.pump();
  }

  /** Asks again for the last position (the frame or the layers changed). */
  refresh() {
    if (this.last && !this.element.hidden) {
      this.wanted = { ...this.last, seq: this.host.seqindex() };
      this.pump();
    }
  }

  async pump() {
    if (this.busy || !this.wanted) return;
    const want = this.wanted;
    this.wanted = null;
    this.busy = true;
    try {
      // While a projection is shown the values are the projected ones.
      const v = await (this.host.values?.(want.seq, want.x, want.y) ?? this.host.api.pixelValues(want.seq, want.x, want.y));
      this.last = want;
      this.show(v);
    } catch {
      this.element.hidden = true;
    } finally {
      this.busy = false;
      if (this.wanted) this.pump();
    }
  }

  show(v) {
    const cal = this.meta.calibration;
    const lines = [];
    const pos = `x ${v.x}  y ${v.y} px`;
    lines.push(el('div', { class: 'pos' }, pos,
      cal > 0 ? el('span', { class: 'um' }, `  (${((v.x + 0.5) * cal).toFixed(2)}, ${((v.y + 0.5) * cal).toFixed(2)} µm)`) : null));
    if (v.method) lines.push(el('div', { class: 'proj' }, `${v.method} projection of Z ${v.from + 1} – ${v.to + 1}`));
    v.values.forEach((value, c) => {
      lines.push(el('div', { class: 'val' },
        el('span', { class: 'swatch', style: { background: this.host.colorOf?.(c) ?? this.meta.channelColors[c] ?? '#fff' } }),
        el('span', { class: 'name' }, this.meta.channelNames[c] ?? `Channel ${c + 1}`),
        el('span', { class: 'num' }, formatValue(value))));
    });
    for (const i of this.host.visibleLayers()) {
      if (!v.binaries || i >= v.binaries.length) continue;
      lines.push(el('div', { class: 'val' },
        el('span', { class: 'swatch', style: { background: this.host.layerColorOf?.(i) ?? this.meta.binaryColors[i] ?? '#fff' } }),
        el('span', { class: 'name' }, this.meta.binaryNames[i] ?? `Layer ${i + 1}`),
        el('span', { class: 'num' }, v.binaries[i] ? this.host.describeObject?.(i, v.binaries[i]) ?? `object ${v.binaries[i]}` : '—')));
    }
    this.element.replaceChildren(...lines);
    this.element.hidden = false;
  }
}
