// The overview in the corner of the tiled view: the whole frame, small, with the part the view
// shows outlined. A click or a drag on it moves the view there. It draws the one tile of the
// pyramid's overview level, decoded once for the view and the overview alike.
import { el } from './dom.js';

const SIZE_RATIO = 0.18; // of the shorter side of the view
const MIN_SIZE = 96;
const MAX_SIZE = 200;

export class Overview {
  /**
   * host: the view's container element (the overview goes beside it); meta: image metadata;
   * view: {bounds(): {x, y, width, height} in image pixels, panTo(x, y) in image pixels,
   * load(url): Promise of the decoded tile (an ImageBitmap)}.
   */
  constructor(host, meta, view) {
    this.meta = meta;
    this.view = view;
    this.canvas = el('canvas');
    this.region = el('div', { class: 'overview-region' });
    this.element = el('div', { class: 'overview', 'aria-hidden': 'true', title: 'Overview: click or drag to move the view' },
      this.canvas, this.region);
    this.element.hidden = true;
    this.element.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      this.element.setPointerCapture(e.pointerId);
      this.dragging = true;
      this.moveTo(e);
    });
    this.element.addEventListener('pointermove', (e) => { if (this.dragging) this.moveTo(e); });
    const end = () => { this.dragging = false; };
    this.element.addEventListener('pointerup', end);
    this.element.addEventListener('pointercancel', end);
    host.after(this.element);
  }

  /** Shows the overview tile of the frame now drawn (the last one asked wins). */
  setImage(url) {
    if (url === this.url) return;
    this.url = url;
    this.view.load(url).then((bitmap) => {
      if (this.url !== url) return;
      this.canvas.width = bitmap.width;
      this.canvas.height = bitmap.height;
      this.canvas.getContext('2d').drawImage(bitmap, 0, 0);
      this.canvas.dataset.src = url;
      this.element.hidden = false;
    }, () => {});
  }

  /** Sizes the overview to the view's container and outlines what the view shows. */
  update(containerWidth, containerHeight) {
    const { width: W, height: H } = this.meta;
    const side = Math.min(MAX_SIZE, Math.max(MIN_SIZE, SIZE_RATIO * Math.min(containerWidth, containerHeight)));
    const scale = side / Math.max(W, H);
    const w = Math.max(1, Math.round(W * scale));
    const h = Math.max(1, Math.round(H * scale));
    if (w !== this.w || h !== this.h) {
      this.w = w;
      this.h = h;
      Object.assign(this.element.style, { width: `${w}px`, height: `${h}px` });
    }
    const b = this.view.bounds();
    // The outline stays inside the overview when the view reaches past the image.
    const x0 = Math.max(0, b.x * scale);
    const y0 = Math.max(0, b.y * scale);
    const x1 = Math.min(w, (b.x + b.width) * scale);
    const y1 = Math.min(h, (b.y + b.height) * scale);
    Object.assign(this.region.style, {
      left: `${x0}px`, top: `${y0}px`, width: `${Math.max(0, x1 - x0)}px`, height: `${Math.max(0, y1 - y0)}px`,
    });
  }

  moveTo(e) {
    const r = this.element.getBoundingClientRect();
    const fx = Math.min(Math.max((e.clientX - r.left) / r.width, 0), 1);
    const fy = Math.min(Math.max((e.clientY - r.top) / r.height, 0), 1);
    this.view.panTo(fx * this.meta.width, fy * this.meta.height);
  }

  destroy() {
    this.element.remove();
  }
}
