// "Save view as PNG": what the 2D view shows, at screen resolution (the viewer's own canvas) or at
// the full resolution of the shown region (its tiles fetched again at the full level with the
// current display), with the scale bar, a legend of the shown channels and the annotations' texts
// and arrows (and, when asked, every shown annotation) burned in, scaled with the output; a
// calibrated image's PNG carries its pixel size (pHYs).
import { keyedFetch } from './access.js';
import { drawAnnotations } from './annotation_draw.js';

const MAX_FULL_PIXELS = 64 * 1024 * 1024;
const FETCHES_AT_ONCE = 6;

function powSizeBase(w, h) {
  let p = 0;
  while (2 ** p < Math.max(w, h)) p += 1;
  return p;
}

/** A "round" length (1, 2 or 5 times a power of ten) not above `max`. */
export function niceLength(max) {
  if (!(max > 0)) return 0;
  const p = 10 ** Math.floor(Math.log10(max));
  for (const m of [5, 2, 1]) if (m * p <= max) return m * p;
  return p;
}

function lengthText(um) {
  if (um >= 1000) return `${um / 1000} mm`;
  if (um < 1) return `${Math.round(um * 1000)} nm`;
  return `${um} µm`;
}

const colorOrWhite = (c) => (/^#[0-9a-f]{6}$/i.test(c ?? '') ? c : '#ffffff');

/** The channels the view shows: [{name, color}] (grey for the one channel of mono mode). */
export function shownChannels(ctx) {
  const { meta } = ctx;
  const state = ctx.state();
  const render = ctx.render();
  const n = meta.channelNames.length;
  let idx = state.ch ?? Array.from({ length: n }, (_, i) => i);
  if (render.mono) idx = idx.slice(0, 1);
  return idx.filter((i) => i >= 0 && i < n).map((i) => ({
    name: String(meta.channelNames[i] ?? `Channel ${i + 1}`),
    color: render.mono ? '#ffffff' : colorOrWhite(ctx.colorOf?.(i) ?? meta.channelColors[i]),
  }));
}

/** Draws the scale bar (bottom right) and the legend (bottom left) onto a 2D context. */
export function burnIn(g, width, height, { micronsPerPixel, channels }) {
  const unit = Math.max(1, Math.round(Math.min(width, height) / 400));
  const font = `${12 * unit}px system-ui, sans-serif`;
  const pad = 8 * unit;
  g.save();
  g.font = font;
  g.textBaseline = 'middle';
  if (micronsPerPixel > 0) {
    const um = niceLength((width / 5) * micronsPerPixel);
    const px = um / micronsPerPixel;
    if (px >= 2) {
      const label = lengthText(um);
      const boxW = Math.max(px, g.measureText(label).width) + 2 * pad;
      const boxH = 30 * unit;
      const x0 = width - boxW - pad;
      const y0 = height - boxH - pad;
      g.fillStyle = 'rgba(0,0,0,0.55)';
      g.fillRect(x0, y0, boxW, boxH);
      g.fillStyle = '#ffffff';
      g.fillRect(x0 + boxW - pad - px, y0 + boxH - 9 * unit, px, 4 * unit);
      g.textAlign = 'center';
      g.fillText(label, x0 + boxW - pad - px / 2, y0 + 10 * unit);
    }
  }
  if (channels.length) {
    g.textAlign = 'left';
    const row = 18 * unit;
    const sw = 10 * unit;
    const textW = Math.min(width * 0.5, Math.max(...channels.map((c) => g.measureText(c.name).width)));
    const boxW = sw + 6 * unit + textW + 2 * pad;
    const boxH = channels.length * row + pad;
    const x0 = pad;
    const y0 = height - boxH - pad;
    g.fillStyle = 'rgba(0,0,0,0.55)';
    g.fillRect(x0, y0, boxW, boxH);
    channels.forEach((c, i) => {
      const cy = y0 + pad / 2 + row * (i + 0.5);
      g.fillStyle = c.color;
      g.fillRect(x0 + pad, cy - sw / 2, sw, sw);
      g.fillStyle = '#ffffff';
      g.fillText(c.name, x0 + pad + sw + 6 * unit, cy, textW);
    });
  }
  g.restore();
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** The PNG with a pHYs chunk (pixels per metre) after its header, for `micronsPerPixel`. */
export function withPixelSize(png, micronsPerPixel) {
  const ppm = Math.round(1e6 / micronsPerPixel);
  if (!(ppm > 0) || ppm > 0xffffffff || png.length < 33) return png;
  const chunk = new Uint8Array(21);
  const v = new DataView(chunk.buffer);
  v.setUint32(0, 9);
  chunk.set([0x70, 0x48, 0x59, 0x73], 4);  // "pHYs"
  v.setUint32(8, ppm);
  v.setUint32(12, ppm);
  chunk[16] = 1;  // the unit is the metre
  v.setUint32(17, crc32(chunk.subarray(4, 17)));
  const out = new Uint8Array(png.length + chunk.length);
  out.set(png.subarray(0, 33));  // signature and IHDR
  out.set(chunk, 33);
  out.set(png.subarray(33), 33 + chunk.length);
  return out;
}

function toBlob(canvas) {
  if (canvas.convertToBlob) return canvas.convertToBlob({ type: 'image/png' });
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('PNG encoding failed'))), 'image/png'));
}

/** The region of the image the view shows, in full-resolution pixels, clipped to the image. */
export function shownRegion(ctx) {
  const { width: W, height: H } = ctx.meta;
  const b = ctx.osd.viewport.getBounds(true);
  // The viewer's coordinates run from 0 to 1 across the image's width (also vertically).
  const x0 = Math.max(0, Math.floor(b.x * W));
  const y0 = Math.max(0, Math.floor(b.y * W));
  const x1 = Math.min(W, Math.ceil((b.x + b.width) * W));
  const y1 = Math.min(H, Math.ceil((b.y + b.height) * W));
  if (x1 <= x0 || y1 <= y0) throw new Error('the image is not in view');
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

async function screenCanvas(ctx) {
  const src = ctx.osd?.drawer?.canvas;
  if (!src || !src.width || !src.height) throw new Error('the view is not ready');
  const c = document.createElement('canvas');
  c.width = src.width;
  c.height = src.height;
  const g = c.getContext('2d');
  g.fillStyle = '#000000';
  g.fillRect(0, 0, c.width, c.height);
  g.drawImage(src, 0, 0);
  // Microns per canvas pixel: the canvas may be denser than CSS pixels.
  const cssWidth = ctx.osd.container?.clientWidth || src.width;
  const canvasPerCss = src.width / cssWidth;
  const screenPerImage = ctx.osd.viewport.viewportToImageZoom(ctx.osd.viewport.getZoom(true));
  const bar = ctx.scaleBar();
  const cal = ctx.meta.calibration > 0 ? ctx.meta.calibration / (screenPerImage * canvasPerCss) : 0;
  const mpp = bar.visible && bar.micronsPerPixel > 0 ? bar.micronsPerPixel / (screenPerImage * canvasPerCss) : 0;
  return { canvas: c, mpp, pixelSize: cal };
}

async function fullCanvas(ctx) {
  const { meta, api } = ctx;
  const region = shownRegion(ctx);
  if (region.w * region.h > MAX_FULL_PIXELS) {
    throw new Error(`the shown region (${region.w} × ${region.h} pixels) is too large; zoom in first`);
  }
  const T = meta.imageTileSize;
  const P = powSizeBase(meta.width, meta.height);
  const seq = ctx.seqindex();
  const render = ctx.render();
  const c = document.createElement('canvas');
  c.width = region.w;
  c.height = region.h;
  const g = c.getContext('2d');
  g.fillStyle = '#000000';
  g.fillRect(0, 0, c.width, c.height);
  const jobs = [];
  for (let ty = Math.floor(region.y / T); ty * T < region.y + region.h; ty += 1) {
    for (let tx = Math.floor(region.x / T); tx * T < region.x + region.w; tx += 1) jobs.push({ tx, ty });
  }
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const { tx, ty } = jobs[next++];
      const res = await keyedFetch(api.tileUrl(seq, P, tx, ty, { ...render, format: 'png' }));
      if (!res.ok) throw new Error(`a tile answered HTTP ${res.status}`);
      const bmp = await createImageBitmap(await res.blob());
      g.drawImage(bmp, tx * T - region.x, ty * T - region.y);
      bmp.close();
    }
  };
  await Promise.all(Array.from({ length: Math.min(FETCHES_AT_ONCE, jobs.length) }, worker));
  const bar = ctx.scaleBar();
  return { canvas: c, mpp: bar.visible && bar.micronsPerPixel > 0 ? bar.micronsPerPixel : 0, region,
    pixelSize: meta.calibration > 0 ? meta.calibration : 0 };
}

/** The PNG of the view: {full: false} as on screen, {full: true} the shown region at full resolution. */
export async function exportViewPng(ctx, { full = false } = {}) {
  const shot = full ? await fullCanvas(ctx) : await screenCanvas(ctx);
  const { canvas, mpp } = shot;
  const g = canvas.getContext('2d');
  const figure = ctx.figureShapes?.() ?? { shapes: [], colorOf: () => null };
  if (figure.shapes.length) {
    const W = ctx.meta.width;
    const cssWidth = ctx.osd.container?.clientWidth || canvas.width;
    const toCanvas = full
      ? ([x, y]) => [x - shot.region.x, y - shot.region.y]
      : ([x, y]) => {
        const q = ctx.osd.viewport.pixelFromPoint(new globalThis.OpenSeadragon.Point(x / W, y / W), true);
        return [q.x * (canvas.width / cssWidth), q.y * (canvas.width / cssWidth)];
      };
    drawAnnotations(g, figure.shapes, toCanvas, Math.max(1, Math.round(Math.min(canvas.width, canvas.height) / 400)), figure.colorOf);
  }
  burnIn(g, canvas.width, canvas.height, { micronsPerPixel: mpp, channels: shownChannels(ctx) });
  const blob = await toBlob(canvas);
  // The pixel size of the picture itself: the image's at full resolution, the view's on screen.
  if (!(shot.pixelSize > 0)) return blob;
  return new Blob([withPixelSize(new Uint8Array(await blob.arrayBuffer()), shot.pixelSize)], { type: 'image/png' });
}
