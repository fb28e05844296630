// A scale bar in micrometres for calibrated images: a round length (1, 2 or 5 × 10^n µm) that
// spans about 100 to 200 screen pixels at the current zoom.

const NICE = [1, 2, 5];

export function scaleBarLength(umPerScreenPx, targetPx = 140) {
  const target = umPerScreenPx * targetPx;
  const exp = Math.floor(Math.log10(target));
  let best = 10 ** exp;
  for (const n of NICE) {
    const v = n * 10 ** exp;
    if (v <= target * 1.4) best = v;
  }
  return { microns: best, pixels: best / umPerScreenPx };
}

export function formatLength(um) {
  if (um >= 1000) return `${+(um / 1000).toPrecision(3)} mm`;
  if (um < 1) return `${+(um * 1000).toPrecision(3)} nm`;
  return `${+um.toPrecision(3)} µm`;
}

export class ScaleBar {
  constructor(element, micronsPerPixel) {
    this.element = element;
    this.um = micronsPerPixel;
    this.visible = micronsPerPixel > 0;
    this.bar = element.querySelector('.bar');
    this.label = element.querySelector('.label');
  }

  toggle() {
    if (this.um > 0) this.visible = !this.visible;
    this.element.hidden = !this.visible;
  }

  update(imageZoom) {
    this.element.hidden = !this.visible || !(this.um > 0) || !(imageZoom > 0);
    if (this.element.hidden) return;
    const { microns, pixels } = scaleBarLength(this.um / imageZoom);
    this.bar.style.width = `${pixels}px`;
    this.label.textContent = formatLength(microns);
    this.current = { microns, pixels };
  }
}
