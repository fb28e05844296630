// The tiled deep-zoom view on OpenSeadragon (loaded as a classic script: window.OpenSeadragon).
//
// Pyramid levels: OpenSeadragon's level L of an image whose larger side fits in 2^P pixels is
// the server's `reqpower` L (P is full resolution, each level below halves it). The server makes
// level sizes by truncation and refuses levels 0 and 1, so the tile source counts tiles over the
// truncated sizes and starts at the smallest level the server renders with at least a pixel.
//
// A change of frame or display adds a new tiled image over the shown one and removes the old
// one only once the new one is fully drawn, so the view never flashes empty; a newer change
// replaces a still-loading one.
//
// The first fitted view is drawn by the page itself the moment its decoded tiles are all there
// (showFirstView): a canvas over the viewer shows exactly what the viewer will draw, while the
// viewer's own pipeline (a timer, then a frame to ask the tiles, then a frame to draw them) is
// still under way. The viewer's first complete frame replaces it in the frame it is drawn.
import { keyedFetch } from './access.js';
import { Overview } from './overview.js';

// The library is loaded by the page asynchronously (see tiledViewLibrary).
let OSD = globalThis.OpenSeadragon;

/** Resolves once the tiled-view library the page loads asynchronously is there. */
export function tiledViewLibrary() {
  if (globalThis.OpenSeadragon) {
    OSD = globalThis.OpenSeadragon;
    return Promise.resolve();
  }
  return new Promise((resolve, reject) => {
    const script = document.getElementById('tiled-view-library');
    if (!script) {
      reject(new Error('the tiled-view library is not on the page'));
      return;
    }
    script.addEventListener('load', () => {
      OSD = globalThis.OpenSeadragon;
      resolve();
    }, { once: true });
    script.addEventListener('error', () => reject(new Error('the tiled-view library did not load')), { once: true });
  });
}

function powSizeBase(w, h) {
  let p = 0;
  while (2 ** p < Math.max(w, h)) p += 1;
  return p;
}

/** A canvas size in device pixels for a size in CSS pixels (at least one). */
function devicePixels(cssPixels) {
  return Math.max(1, Math.round(cssPixels * (globalThis.devicePixelRatio || 1)));
}

/**
 * Where the viewer puts an image fitted into a width × height container (its home view): the
 * screen pixels per image pixel and the image's top left corner, in CSS pixels.
 */
export function fittedPlacement(meta, width, height) {
  const scale = Math.min(width / meta.width, height / meta.height, MAX_ZOOM_PIXEL_RATIO);
  return { scale, left: (width - meta.width * scale) / 2, top: (height - meta.height * scale) / 2 };
}

/** Server level sizes: [width, height] of level `power` (full resolution at P). */
export function levelSize(meta, power) {
  const P = powSizeBase(meta.width, meta.height);
  if (power >= P) return [meta.width, meta.height];
  const ds = 2 ** power;
  const full = 2 ** P;
  return [Math.floor((meta.width * ds) / full), Math.floor((meta.height * ds) / full)];
}

export function minLevel(meta) {
  const P = powSizeBase(meta.width, meta.height);
  for (let L = 2; L < P; L += 1) {
    const [w, h] = levelSize(meta, L);
    if (w >= 1 && h >= 1) return L;
  }
  return P;
}

/** The level that holds the whole image in one tile: what the navigator's overview needs. */
export function overviewLevel(meta) {
  const P = powSizeBase(meta.width, meta.height);
  const T = meta.imageTileSize;
  let L = minLevel(meta);
  while (L < P) {
    const [w, h] = levelSize(meta, L + 1);
    if (w > T || h > T) break;
    L += 1;
  }
  return L;
}

// A level is drawn while one of its pixels covers at least half a screen pixel (the viewer's
// default, which the view keeps).
const MIN_PIXEL_RATIO = 0.5;
// The view magnifies an image pixel to 32 screen pixels at most.
const MAX_ZOOM_PIXEL_RATIO = 32;

/**
 * The tiles a view fitted into a width × height container shows: every tile of the level the
 * viewer picks for that zoom ({level, x, y}). The page asks for them while the viewer sets up.
 */
export function fittedTiles(meta, width, height) {
  if (!(width > 0 && height > 0)) return [];
  const P = powSizeBase(meta.width, meta.height);
  const T = meta.imageTileSize;
  const { scale } = fittedPlacement(meta, width, height);
  const lowest = minLevel(meta);
  let level = P;
  while (level > lowest && scale * 2 ** (P - level) < MIN_PIXEL_RATIO) level -= 1;
  const [w, h] = levelSize(meta, level);
  const tiles = [];
  for (let y = 0; y < Math.ceil(h / T); y += 1) for (let x = 0; x < Math.ceil(w / T); x += 1) tiles.push({ level, x, y });
  return tiles;
}

// Decoded tiles by address, newest last. Tiles are fetched and decoded off the main thread
// (createImageBitmap), so a frame's tiles arrive ready to draw; frames loaded ahead of need
// (prefetch) wait here decoded. Each entry also holds the tile copied into the 2D canvas the
// viewer draws from ("context"), made as soon as the tile is decoded and shared by every frame
// shown with it: showing a frame loaded ahead, or again, then costs no copying. About 512 KiB
// each (bitmap and canvas), about 100 MiB at most: enough for the shown frame, the three loaded
// ahead and the same four with the display before its last change, at about 21 tiles a frame.
const decoded = new Map();
const DECODED_KEPT = 200;

/** A 2D canvas holding the bitmap, as its context. */
function copyToCanvas(bitmap) {
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  return context;
}

function decodedTile(url) {
  let tile = decoded.get(url);
  if (tile) {
    decoded.delete(url);
  } else {
    tile = { context: null };
    tile.bitmap = keyedFetch(url)
      .then((res) => {
        if (!res.ok) throw new Error(`the server answered ${res.status}`);
        return res.blob();
      })
      // Tiles carry no colour profile; without this option every draw converts colours anew.
      .then((blob) => createImageBitmap(blob, { colorSpaceConversion: 'none' }));
    tile.bitmap.then((bitmap) => { tile.context ??= copyToCanvas(bitmap); }, () => {
      // A failed load is not kept: the next request tries again.
      if (decoded.get(url) === tile) decoded.delete(url);
    });
  }
  decoded.set(url, tile);
  while (decoded.size > DECODED_KEPT) decoded.delete(decoded.keys().next().value);
  return tile;
}

/**
 * The decoded tile at `url` as the canvas the viewer draws it from; null when it is not decoded.
 * Drawn from this rather than from the bitmap, a tile is resampled exactly as the viewer
 * resamples it.
 */
function decodedCanvas(url) {
  return decoded.get(url)?.context?.canvas ?? null;
}

/** The tile at `url` as the 2D canvas context the viewer draws from (it only reads it). */
async function tileContext(url) {
  const tile = decodedTile(url);
  const bitmap = await tile.bitmap;
  tile.context ??= copyToCanvas(bitmap);
  return tile.context;
}

/**
 * Loads and decodes tiles ahead of need: the first view's while the viewer sets itself up, the
 * frames the user is likely to show next once the current one is drawn. Resolves (never
 * rejects) once every one of them has loaded or failed.
 */
export function prefetch(urls) {
  return Promise.allSettled(urls.map((url) => (decoded.get(url) ?? decodedTile(url)).bitmap));
}

// The viewer's tile loading, through the decoded tiles.
function downloadTileStart(job) {
  const { tile } = job;
  if (tile) job.source.asked?.set(`${tile.level}/${tile.x}/${tile.y}`, tile);
  const state = { done: false };
  job.userData.state = state;
  tileContext(job.src).then(
    (context) => {
      if (state.done) return;
      state.done = true;
      job.finish(context, null, 'context2d');
    },
    (e) => {
      if (state.done) return;
      state.done = true;
      job.fail(`Tile load failed: ${e.message}`, null);
    },
  );
}

function downloadTileAbort(job) {
  if (job.userData.state) job.userData.state.done = true;
}

function makeTileSource(meta, tileUrl) {
  const P = powSizeBase(meta.width, meta.height);
  const T = meta.imageTileSize;
  const source = new OSD.TileSource({
    width: meta.width,
    height: meta.height,
    tileSize: T,
    tileOverlap: 0,
    minLevel: minLevel(meta),
    maxLevel: P,
  });
  source.getTileUrl = (level, x, y) => tileUrl(level, x, y);
  // Every tile the viewer asks of this frame, so that the next frame can be loaded the same way.
  source.asked = new Map();
  source.downloadTileStart = downloadTileStart;
  source.downloadTileAbort = downloadTileAbort;
  source.getNumTiles = (level) => {
    const [w, h] = levelSize(meta, level);
    return new OSD.Point(Math.ceil(w / T), Math.ceil(h / T));
  };
  return source;
}

export class TileView {
  /**
   * element: the container; meta: image metadata; onReady(ready): called with true when the
   * current frame is completely drawn, false when loading starts; onTileError(): a tile failed.
   */
  constructor(element, meta, { onReady, onTileError, onViewChange, onFirstImage }) {
    this.meta = meta;
    this.onReady = onReady;
    this.onFirstImage = onFirstImage;
    this.shown = null;
    this.pending = null;
    this.imageWaiters = [];
    // The viewer empties a tile's canvas when it lets the tile go; here a decoded tile's canvas
    // is kept and shared by every frame shown with it, and freed like any other object.
    OSD.converter?.learnDestroy?.('context2d', () => {});
    this.osd = OSD({
      element,
      drawer: 'canvas',
      showNavigationControl: false,
      // The overview is the page's own (overview.js): the viewer's navigator is a second viewer
      // that redraws and measures the page with every frame.
      showNavigator: false,
      visibilityRatio: 0.2,
      constrainDuringPan: false,
      minZoomImageRatio: 0.25,
      maxZoomPixelRatio: MAX_ZOOM_PIXEL_RATIO,
      smoothTileEdgesMinZoom: Infinity,
      imageLoaderLimit: 16,
      // A frame's tiles are asked at once, not one per animation frame.
      maxTilesPerFrame: 64,
      timeout: 30000,
      maxImageCacheCount: 2000,
      // Only the level the zoom needs is loaded; the frame shown before stays underneath meanwhile.
      immediateRender: true,
      blendTime: 0,
      alwaysBlend: false,
      animationTime: 0.6,
      springStiffness: 9,
      preserveImageSizeOnResize: true,
      gestureSettingsMouse: { clickToZoom: false, dblClickToZoom: true },
      crossOriginPolicy: false,
      loadTilesWithAjax: false,
      keyboardNavEnabled: false,
    });
    this.overview = new Overview(element, meta, {
      bounds: () => {
        const b = this.osd.viewport.getBounds(true);
        const k = meta.width;
        return { x: b.x * k, y: b.y * k, width: b.width * k, height: b.height * k };
      },
      panTo: (x, y) => this.osd.viewport.panTo(new OSD.Point(x / meta.width, y / meta.width), false),
      load: (url) => decodedTile(url).bitmap,
    });
    this.osd.addHandler('viewport-change', () => this.updateOverview());
    // The page's drawing of the first view stands only while the view is the fitted one.
    for (const ev of ['canvas-drag', 'canvas-scroll', 'canvas-pinch', 'canvas-double-click', 'resize']) {
      this.osd.addHandler(ev, () => this.dropFirstView());
    }
    // A tile given up because the view moved on is no failure.
    this.osd.addHandler('tile-load-failed', (e) => { if (!/abort/i.test(e.message ?? '')) onTileError?.(); });
    for (const ev of ['animation', 'animation-finish', 'resize']) {
      this.osd.addHandler(ev, () => {
        this.updateSmoothing();
        onViewChange?.();
      });
    }
  }

  updateOverview() {
    const size = this.osd.viewport.getContainerSize();
    this.overview.update(size.x, size.y);
  }

  /** The tile that holds the whole frame (at the overview level). */
  overviewTile() {
    return { level: overviewLevel(this.meta), x: 0, y: 0 };
  }

  // Magnified pixels are drawn as the squares they are; reduced views are smoothed.
  updateSmoothing() {
    const smooth = this.imageZoom() < 1;
    if (smooth !== this.smooth && this.osd.drawer?.setImageSmoothingEnabled) {
      this.smooth = smooth;
      this.osd.drawer.setImageSmoothingEnabled(smooth);
    }
  }

  /**
   * Sets up the canvas the page draws the fitted first view on (showFirstView), while its tiles
   * load: a canvas's first drawing sets up its pixels, tens of milliseconds at the size of a view.
   */
  prepareFirstView() {
    if (this.firstView || this.hadImage) return;
    const element = this.osd.element;
    // From now on the view is the fitted one, which is what the viewer will show.
    this.firstPlacement = fittedPlacement(this.meta, element.clientWidth, element.clientHeight);
    const canvas = document.createElement('canvas');
    canvas.className = 'first-view';
    canvas.hidden = true;
    canvas.setAttribute('aria-hidden', 'true');
    canvas.width = devicePixels(element.clientWidth);
    canvas.height = devicePixels(element.clientHeight);
    canvas.getContext('2d').clearRect(0, 0, 1, 1);
    element.append(canvas);
    this.firstView = canvas;
    this.firstViewGone = new Promise((resolve) => { this.firstViewDropped = resolve; });
  }

  /**
   * Draws the fitted view from its decoded tiles ([{level, x, y, url}], every tile of the level
   * fittedTiles gives), where and as the viewer will draw them. When the next frame shown has
   * these tiles, it is complete at once: the drawing stays up while the viewer loads it. Returns
   * false, drawing nothing, when a tile is not decoded or the view is no longer the one the tiles
   * were fitted to.
   */
  showFirstView(tiles) {
    const pictures = tiles.map((t) => decodedCanvas(t.url));
    if (!tiles.length || pictures.includes(null)) return false;
    const canvas = this.firstView;
    const element = this.osd.element;
    if (!canvas || this.hadImage) return false;
    // A container resized since the canvas was set up has another fitted view.
    if (canvas.width !== devicePixels(element.clientWidth) || canvas.height !== devicePixels(element.clientHeight)) {
      this.dropFirstView();
      return false;
    }
    const meta = this.meta;
    const { scale, left, top } = this.firstPlacement;
    const dpr = globalThis.devicePixelRatio || 1;
    const P = powSizeBase(meta.width, meta.height);
    const T = meta.imageTileSize;
    const context = canvas.getContext('2d');
    context.imageSmoothingEnabled = scale < 1;
    // The viewer's tile geometry: a level's size is the full size over a power of two (not
    // truncated), each tile's picture is stretched over its share of it and one screen pixel
    // more (against seams), and the tiles are drawn column by column.
    const order = tiles.map((t, i) => ({ ...t, picture: pictures[i] })).sort((a, b) => a.x - b.x || a.y - b.y);
    for (const { level, x, y, picture } of order) {
      const down = 2 ** (P - level);
      const w = Math.min(T, meta.width / down - x * T);
      const h = Math.min(T, meta.height / down - y * T);
      const k = down * scale;
      context.drawImage(picture, (left + x * T * k) * dpr, (top + y * T * k) * dpr, (w * k + 1) * dpr, (h * k + 1) * dpr);
    }
    canvas.hidden = false;
    this.firstViewTile = tiles[0];
    return true;
  }

  // Until the viewer has its first image, the view is the fitted one the page draws (if it does).
  placement() {
    return this.hadImage ? null : this.firstPlacement;
  }

  /** True while the page's drawing of the first view is up and the viewer is loading that frame. */
  get showsFirstView() {
    return this.coversFirstView && Boolean(this.firstView);
  }

  dropFirstView() {
    this.firstViewTile = null;
    this.coversFirstView = false;
    this.firstPlacement = null;
    if (!this.firstView) return;
    this.firstView.remove();
    this.firstView = null;
    this.firstViewDropped();
  }

  /** Resolves once the viewer's own canvas holds the view (the page's first drawing is gone). */
  viewerDrawn() {
    return this.firstView ? this.firstViewGone : Promise.resolve();
  }

  /** Shows the frame whose tiles `tileUrl(level, x, y)` gives. */
  show(tileUrl) {
    const source = makeTileSource(this.meta, tileUrl);
    if (this.pending) {
      this.osd.world.removeItem(this.pending);
      this.pending = null;
    }
    // The frame the page drew itself is shown already while the viewer loads it.
    const first = this.firstViewTile;
    this.firstViewTile = null;
    this.coversFirstView = Boolean(first && this.firstView && tileUrl(first.level, first.x, first.y) === first.url);
    if (!this.coversFirstView) this.onReady(false);
    const token = {};
    this.token = token;
    this.osd.addTiledImage({
      tileSource: source,
      x: 0,
      y: 0,
      width: 1,
      success: ({ item }) => {
        if (this.token !== token) {
          this.osd.world.removeItem(item);
          return;
        }
        this.pending = item;
        // The viewer has fitted its first image by now; a view asked for replaces that.
        if (!this.hadImage) {
          this.hadImage = true;
          this.onFirstImage?.();
          for (const fn of this.imageWaiters.splice(0)) fn();
        }
        const settle = () => {
          if (this.pending !== item) return;
          this.pending = null;
          if (this.shown) this.osd.world.removeItem(this.shown);
          this.shown = item;
          // The viewer draws this frame later in the same animation frame.
          this.dropFirstView();
          const t = this.overviewTile();
          this.overview.setImage(tileUrl(t.level, t.x, t.y));
          this.updateOverview();
          this.onReady(true);
        };
        if (item.getFullyLoaded()) settle();
        else {
          item.addHandler('fully-loaded-change', function handler(e) {
            if (e.fullyLoaded) {
              item.removeHandler('fully-loaded-change', handler);
              settle();
            }
          });
        }
        this.osd.forceRedraw();
      },
    });
  }

  /**
   * The tiles another frame shown in this view would ask ([{level, x, y}]): those the drawn
   * frame asked that lie in the view, at the level it draws and the coarser ones the viewer
   * loads beneath while it waits.
   */
  viewTiles() {
    if (!this.shown) return [];
    const drawn = this.shown.getTilesToDraw();
    if (!drawn.length) return [];
    const top = Math.max(...drawn.map(({ tile }) => tile.level));
    const view = this.osd.viewport.getBounds(true);
    return [...this.shown.source.asked.values()]
      .filter((t) => t.level <= top && t.bounds.intersection(view))
      .map((t) => ({ level: t.level, x: t.x, y: t.y }));
  }

  /** Screen pixels per image pixel. */
  imageZoom(current = true) {
    const first = this.placement();
    if (first) return first.scale;
    const vp = this.osd.viewport;
    return (vp.getZoom(current) * vp.getContainerSize().x) / this.meta.width;
  }

  /** The full-resolution pixel at the centre of the view. */
  center(current = true) {
    if (this.placement()) return { x: this.meta.width / 2, y: this.meta.height / 2 };
    const c = this.osd.viewport.getCenter(current);
    return { x: c.x * this.meta.width, y: c.y * this.meta.width };
  }

  /** Image pixel under a point of the container (CSS pixels). */
  imagePoint(clientX, clientY) {
    const rect = this.osd.container.getBoundingClientRect();
    const first = this.placement();
    if (first) return { x: (clientX - rect.left - first.left) / first.scale, y: (clientY - rect.top - first.top) / first.scale };
    const p = this.osd.viewport.pointFromPixel(new OSD.Point(clientX - rect.left, clientY - rect.top), true);
    return { x: p.x * this.meta.width, y: p.y * this.meta.width };
  }

  // A move asked before the viewer has its first image waits for it: placing the image fits it.
  afterFirstImage(fn) {
    if (this.hadImage) fn();
    else this.imageWaiters.push(fn);
  }

  setView({ x, y, zoom }, immediately = true) {
    if (!this.hadImage) {
      this.afterFirstImage(() => this.setView({ x, y, zoom }, immediately));
      return;
    }
    this.dropFirstView();
    const vp = this.osd.viewport;
    if (zoom) vp.zoomTo((zoom * this.meta.width) / vp.getContainerSize().x, null, immediately);
    if (x !== null && x !== undefined && y !== null && y !== undefined) {
      vp.panTo(new OSD.Point(x / this.meta.width, y / this.meta.width), immediately);
    }
  }

  fit(immediately = false) {
    if (!this.hadImage) {
      this.afterFirstImage(() => this.fit(immediately));
      return;
    }
    this.dropFirstView();
    this.osd.viewport.goHome(immediately);
  }

  actualSize() {
    const c = this.center();
    this.setView({ x: c.x, y: c.y, zoom: 1 }, false);
  }

  destroy() {
    this.token = null;
    this.dropFirstView();
    this.overview.destroy();
    this.osd.destroy();
  }
}
