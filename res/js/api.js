// The one place that builds API addresses, LUT texts and requests. Every failure is an ApiError
// with the request's route and status, so callers can tell "no document" from a broken request.
import { keyedFetch } from './access.js';

export class ApiError extends Error {
  constructor(route, status, detail) {
    super(`${route}: ${status ? `HTTP ${status}` : 'no answer'}${detail ? ` (${detail})` : ''}`);
    this.name = 'ApiError';
    this.route = route;
    this.status = status;
  }
}

const DOC_KEY = 'tqv.docId';
// Any identifier reaches the one open document; this one stands for "whatever is open" in a
// plain browser, where no bridge hands out identifiers.
export const DEFAULT_DOC_ID = 'current';

/** The document identifier the viewer last used (shared with the information window). */
export function storedDocId() {
  try {
    return JSON.parse(localStorage.getItem(DOC_KEY) ?? 'null')?.docId ?? DEFAULT_DOC_ID;
  } catch {
    return DEFAULT_DOC_ID;
  }
}

/** Records the document identifier; other windows of this origin see a "storage" event. */
export function storeDocId(docId) {
  try {
    localStorage.setItem(DOC_KEY, JSON.stringify({ docId, at: Date.now() }));
  } catch {
    // storage may be unavailable (private modes); the other windows then miss the update
  }
}

/** Calls fn(docId) whenever another window of this origin opens a document. */
export function onStoredDocChange(fn) {
  addEventListener('storage', (e) => {
    if (e.key === DOC_KEY) fn(storedDocId());
  });
}

/** Standard Base64 of the UTF-8 text of a JSON value. */
export function base64Json(value) {
  const bytes = new TextEncoder().encode(JSON.stringify(value));
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

/**
 * The LUT parameter for display windows [{low, high, gamma, visible}] over the data range's
 * high end: gain = dataHigh / high, offset = -low; a hidden channel has gain 0 (its window is
 * infinitely wide, so it adds nothing). Records keep whole numbers valid, unlike plain gains.
 */
export function lutRecords(windows, dataHigh) {
  return windows.map((w) => {
    if (!w.visible) return { gain: 0, offset: 0, gamma: 1 };
    let high = w.high;
    // A window may not be empty, and a high end of 0 would need an infinite gain.
    if (high <= w.low) high = w.low + Math.max(Math.abs(w.low) * 1e-9, 1e-9);
    if (high === 0) high = 1e-9;
    return { gain: dataHigh / high, offset: -w.low, gamma: w.gamma ?? 1 };
  });
}

/** The display parameters of a picture (a plate sheet, a thumbnail): those of a tile without layers. */
function pictureParams(render) {
  const p = {};
  if (render.selchannels !== undefined) p.selchannels = render.selchannels.toString(16);
  if (render.luts) p.luts = base64Json(render.luts);
  if (render.mono) p.channelinmono = '1';
  if (render.format !== undefined && render.format !== null) p.format = String(render.format);
  return p;
}

export class Api {
  constructor(docId = DEFAULT_DOC_ID, base = '') {
    this.docId = docId;
    this.base = base;
  }

  url(route, params = {}) {
    const q = new URLSearchParams({ doc_id: this.docId });
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.set(k, String(v));
    return `${this.base}/api/v1/${route}?${q}`;
  }

  async json(route, params, { signal } = {}) {
    let res;
    try {
      res = await keyedFetch(this.url(route, params), { signal, cache: 'no-store' });
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      throw new ApiError(route, 0, e.message);
    }
    if (!res.ok) throw new ApiError(route, res.status);
    return res.json();
  }

  metadata(opts) { return this.json('image_metadata', {}, opts); }
  info(opts) { return this.json('image_info', {}, opts); }
  recordedData(opts) { return this.json('image_recorded_data', {}, opts); }
  channelInfo(opts) { return this.json('channel_info', {}, opts); }
  volumeInfo(seqindex, reqpower, opts) { return this.json('volume_info', { seqindex, reqpower }, opts); }
  autoLuts(seqindex, loperc, hiperc, opts) { return this.json('image_auto_luts', { seqindex, loperc, hiperc }, opts); }
  histogram(seqindex, bins = 256, opts) { return this.json('image_histogram', { seqindex, bins }, opts); }
  pixelValues(seqindex, x, y, opts) { return this.json('pixel_values', { seqindex, x, y }, opts); }

  /**
   * Addresses of one frame's tiles: a function (reqpower, tilex, tiley) → address. `render`
   * holds what the display adds to every tile of a frame: {selchannels (index or undefined),
   * selbinlayers (mask), luts (records), mono, format}; it is encoded once for all the tiles.
   */
  frameTiles(seqindex, render = {}) {
    // A projection ({dim, from, to, method}) is drawn in place of the frame, tile for tile.
    const pr = render.projection;
    const head = pr
      ? `${this.base}/api/v1/projection_tile?${new URLSearchParams({ doc_id: this.docId, seqindex, dim: pr.dim, from: pr.from, to: pr.to, method: pr.method })}`
      : `${this.base}/api/v1/image_rgb_tile?${new URLSearchParams({ doc_id: this.docId, seqindex })}`;
    const display = new URLSearchParams();
    if (render.selchannels !== undefined) display.set('selchannels', render.selchannels.toString(16));
    if (render.selbinlayers) display.set('selbinlayers', render.selbinlayers.toString(16));
    if (render.luts) display.set('luts', base64Json(render.luts));
    if (render.mono) display.set('channelinmono', '1');
    if (render.binstyle && render.selbinlayers) display.set('binstyle', base64Json(render.binstyle));
    if (render.format !== undefined && render.format !== null) display.set('format', String(render.format));
    const query = display.toString();
    const tail = query ? `&${query}` : '';
    return (reqpower, tilex, tiley) => `${head}&reqpower=${reqpower}&tilex=${tilex}&tiley=${tiley}${tail}`;
  }

  plateLayout(opts) { return this.json('plate_layout', {}, opts); }

  /** Address of the picture of a whole plate: every well in a cell of `cell` pixels (see frameTiles for render). */
  plateSheetUrl(seqindex, cell, render = {}) { return this.url('plate_sheet', { seqindex, cell, ...pictureParams(render) }); }

  /** Address of one frame's picture fitted into size × size (see frameTiles for render). */
  thumbnailUrl(seqindex, size, render = {}) { return this.url('thumbnail', { seqindex, size, ...pictureParams(render) }); }

  /** Address of an orthogonal slice (axis "xz" or "yz") through frame seqindex's Z-stack (see frameTiles for render). */
  orthoSliceUrl(seqindex, axis, pos, reqpower, render = {}) {
    return this.url('ortho_slice', { seqindex, axis, pos, reqpower, ...pictureParams(render) });
  }

  /** The display stored for the open file (scope "file") or its channel names ("channels"); null when none is. */
  async displaySettings(scope = 'file', opts = {}) {
    let res;
    try {
      res = await keyedFetch(this.url('display_settings', { scope, missing: 'null' }), { signal: opts.signal, cache: 'no-store' });
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      throw new ApiError('display_settings', 0, e.message);
    }
    if (res.status === 404) return null;
    if (!res.ok) throw new ApiError('display_settings', res.status);
    return res.json();
  }

  /** Stores a display (any JSON value) for the open file or its channel names. */
  async storeDisplaySettings(scope, value) {
    const body = JSON.stringify(value);
    let res;
    try {
      // Small bodies outlive the page, so a change made just before closing it is kept.
      res = await keyedFetch(this.url('display_settings', { scope }), {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body, keepalive: body.length < 60000,
      });
    } catch (e) {
      throw new ApiError('display_settings', 0, e.message);
    }
    if (!res.ok) throw new ApiError('display_settings', res.status);
  }

  /** Address of one tile (see frameTiles). */
  tileUrl(seqindex, reqpower, tilex, tiley, render = {}) {
    return this.frameTiles(seqindex, render)(reqpower, tilex, tiley);
  }
}
