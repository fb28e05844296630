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

const OSD = globalThis.OpenSeadragon;

function powSizeBase(w, h) {
  let p = 0;
  while (2 ** p < Math.max(w, h)) p += 1;
  return p;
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
    this.osd = OSD({
      element,
      drawer: 'canvas',
      showNavigationControl: false,
      showNavigator: true,
      navigatorPosition: 'BOTTOM_RIGHT',
      navigatorSizeRatio: 0.16,
      navigatorAutoFade: false,
      visibilityRatio: 0.2,
      constrainDuringPan: false,
      minZoomImageRatio: 0.25,
      maxZoomPixelRatio: 32,
      smoothTileEdgesMinZoom: Infinity,
      imageLoaderLimit: 16,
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
    this.osd.addHandler('tile-load-failed', () => onTileError?.());
    for (const ev of ['animation', 'animation-finish', 'resize']) {
      this.osd.addHandler(ev, () => {
        this.updateSmoothing();
        onViewChange?.();
      });
    }
  }

  // Magnified pixels are drawn as the squares they are; reduced views are smoothed.
  updateSmoothing() {
    const smooth = this.imageZoom() < 1;
    if (smooth !== this.smooth && this.osd.drawer?.setImageSmoothingEnabled) {
      this.smooth = smooth;
      this.osd.drawer.setImageSmoothingEnabled(smooth);
    }
  }

  /** Shows the frame whose tiles `tileUrl(level, x, y)` gives. */
  show(tileUrl) {
    const source = makeTileSource(this.meta, tileUrl);
    if (this.pending) {
      this.osd.world.removeItem(this.pending);
      this.pending = null;
    }
    this.onReady(false);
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
        }
        const settle = () => {
          if (this.pending !== item) return;
          this.pending = null;
          if (this.shown) this.osd.world.removeItem(this.shown);
          this.shown = item;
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

  /** Screen pixels per image pixel. */
  imageZoom(current = true) {
    const vp = this.osd.viewport;
    return (vp.getZoom(current) * vp.getContainerSize().x) / this.meta.width;
  }

  /** The full-resolution pixel at the centre of the view. */
  center(current = true) {
    const c = this.osd.viewport.getCenter(current);
    return { x: c.x * this.meta.width, y: c.y * this.meta.width };
  }

  /** Image pixel under a point of the container (CSS pixels). */
  imagePoint(clientX, clientY) {
    const rect = this.osd.container.getBoundingClientRect();
    const p = this.osd.viewport.pointFromPixel(new OSD.Point(clientX - rect.left, clientY - rect.top), true);
    return { x: p.x * this.meta.width, y: p.y * this.meta.width };
  }

  setView({ x, y, zoom }, immediately = true) {
    const vp = this.osd.viewport;
    if (zoom) vp.zoomTo((zoom * this.meta.width) / vp.getContainerSize().x, null, immediately);
    if (x !== null && x !== undefined && y !== null && y !== undefined) {
      vp.panTo(new OSD.Point(x / this.meta.width, y / this.meta.width), immediately);
    }
  }

  fit(immediately = false) {
    this.osd.viewport.goHome(immediately);
  }

  actualSize() {
    const c = this.center();
    this.setView({ x: c.x, y: c.y, zoom: 1 }, false);
  }

  destroy() {
    this.token = null;
    this.osd.destroy();
  }
}
