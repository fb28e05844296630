// The viewer page: opens the current document, keeps the view state (and the location hash) in
// step with the controls, and shows the frame as tiles. State flows one way: a control changes
// the state, the state renders the view and rewrites the hash.
import { Api, ApiError, DEFAULT_DOC_ID, lutRecords, storeDocId } from './api.js';
import { bridge, DOCUMENT_EVENT } from './bridge.js';
import { $, afterPaint, whenIdle } from './dom.js';
import { AUTO_PERCENTILES, ChannelsPanel } from './channels.js';
import { CursorReadout } from './cursor.js';
import { DimensionsBar } from './dimensions.js';
import { LayersPanel, layerMask } from './overlays.js';
import { ScaleBar } from './scalebar.js';
import { mountRecent } from './recent.js';
import { mountPalette } from './palette.js';
import { pageCommands } from './page_commands.js';
import { matchShortcut } from './shortcuts.js';
import { formatHash, frameIndexer, loopDimensions, parseHash } from './state.js';
import { toast } from './toast.js';
import { colorCommands, Looks, mountColors } from './colors.js';
import { mountDisplayStore, restoreDisplay, storedDisplays } from './display_store.js';
import { mountExportDialog } from './export_dialog.js';
import { openingDocId, takeOpening } from './opening.js';
import { mountOrtho } from './ortho.js';
import { mountProjection } from './projection.js';
import { mountSplit } from './split.js';
import { fittedTiles, prefetch, tiledViewLibrary, TileView } from './viewer.js';

const body = document.body;
// How many frames ahead of the shown one are loaded while the user steps or plays.
const PREFETCH_FRAMES = 3;
// How long the first view waits for all its tiles before it shows them as they come.
const FIRST_TILES_WAIT_MS = 1500;
// How long a frame may take before the busy sign shows.
const BUSY_DELAY_MS = 300;

/** Everything that belongs to one open document; dropped whole when another one opens. */
class Session {
  constructor(api, meta) {
    this.api = api;
    this.meta = meta;
    this.dims = loopDimensions(meta);
    this.frameOf = frameIndexer(meta, this.dims);
    this.state = parseHash(location.hash, meta, this.dims);
    // The address last written or read; anything else in it is an edit not applied yet.
    this.knownHash = location.hash;
    this.listeners = new Map();
    this.acqTimes = null;
    this.lastSeq = null;
    this.drawnWaiters = [];
    this.ready = false;
  }

  // ---- events other modules follow ----
  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name).add(fn);
    return () => this.listeners.get(name)?.delete(fn);
  }

  emit(name, ...args) {
    for (const fn of this.listeners.get(name) ?? []) {
      try {
        fn(...args);
      } catch (e) {
        console.error(e);
      }
    }
  }

  /** The interface the lazily loaded panels (recorded data, 3D, export) work through. */
  context() {
    return {
      api: this.api,
      // The recorded data the page already asked for (one request per document).
      recordedData: () => (this.recordedTable ??= this.api.recordedData()),
      meta: this.meta,
      dims: this.dims,
      state: () => structuredClone(this.state),
      seqindex: () => this.seqindex(),
      goToFrame: (seq) => this.goToFrame(seq),
      frameOf: (loop) => this.frameOf(loop),
      // The acquisition time of a frame as the recorded data gives it, once loaded.
      acqTime: (seq) => this.acqTimes?.[seq] ?? null,
      setRoi: (roi) => this.update({ roi }),
      render: () => this.renderParams(),
      on: (name, fn) => this.on(name, fn),
      toast,
      osd: this.view.osd,
      scaleBar: () => ({ visible: this.scaleBar.visible && this.meta.calibration > 0, micronsPerPixel: this.meta.calibration }),
      figureShapes: () => this.annotations?.figureShapes() ?? { shapes: [], colorOf: () => null },
      setState: (patch) => this.update(patch),
      storeDisplay: () => this.store?.changed(),
      // The colours the display draws channels and layers in (the user's, else the file's).
      colorOf: (c) => this.looks?.colorOf(c) ?? this.meta.channelColors[c] ?? '#ffffff',
      layerColorOf: (i) => this.looks?.layerColorOf(i) ?? this.meta.binaryColors?.[i] ?? '#ffffff',
    };
  }

  seqindex() {
    return Math.max(0, this.frameOf(this.state.loop));
  }

  visibleChannels() {
    const n = this.meta.channelNames.length;
    return this.state.ch ?? Array.from({ length: n }, (_, i) => i);
  }

  /** Builds the view; `first`: the first frame's answers asked ahead (see opening.js), if any. */
  async start(first = null) {
    const meta = this.meta;
    body.dataset.viewState = 'loading';
    // The first view opens with the automatic windows of its frame (the way the data looks best),
    // unless a display is stored for the file. Both are asked first; the histogram only draws
    // the panel, so nothing waits for it.
    const seq = this.seqindex();
    const early = first?.seq === seq ? first : null;
    const autoWindows = (early?.auto ?? this.api.autoLuts(seq, AUTO_PERCENTILES.low, AUTO_PERCENTILES.high)).catch(() => null);
    const histogram = (early?.histogram ?? this.api.histogram(seq)).catch((e) => { toast(`Histogram: ${e.message}`); return null; });
    const stored = early?.stored ?? storedDisplays(this.api);
    $('#btn-3d').hidden = !meta.is3d;
    // A file with wells gets the plate view's button where it will stay (plate.js takes it over).
    $('#btn-plate').hidden = !this.dims.some((d) => d.letter === 'w');
    $('#doc-title').textContent = 'TQV Viewer';
    this.showFileName();

    // The windows, colours and stored display come first, and with them the first view's tiles
    // are asked; the controls are built while those load.
    this.channels = new ChannelsPanel(null, meta, {
      api: this.api,
      toast,
      visible: () => {
        const vis = new Set(this.visibleChannels());
        return meta.channelNames.map((_, c) => vis.has(c));
      },
      setVisible: (c, on) => this.toggleChannel(c, on),
      mono: () => this.state.mono,
      setMono: (on) => this.update({ mono: on }),
      changed: () => this.displayChanged(),
      colorOf: (c) => this.looks?.colorOf(c) ?? null,
    });
    this.channels.seq = seq;
    this.looks = new Looks(meta);
    // Every control that shows a channel's or layer's colour is drawn again from the looks.
    this.looks.onChange(() => {
      this.channels.refresh();
      this.displayChanged();
    });
    const auto = await autoWindows;
    if (this.closed) return;
    if (auto) this.channels.applyAuto(auto, false);
    await restoreDisplay(stored, meta, { channels: this.channels, looks: this.looks, update: (p) => this.update(p) }, toast);
    if (this.closed) return;

    // The view the address asks for, kept before the viewer's own fitting reports its view.
    const asked = { x: this.state.x, y: this.state.y, zoom: this.state.zoom };
    // A fitted first view's tiles load while the viewer sets itself up, and the view is shown
    // once they are all there: the viewer then draws it in one go instead of redrawing the whole
    // view for each tile that arrives (which slows the tiles down on a busy machine).
    let firstTiles = null;
    if (!asked.zoom && asked.x === null) {
      const params = this.renderParams();
      const stage = $('#viewer');
      const tileUrl = this.api.frameTiles(seq, params);
      const tiles = fittedTiles(meta, stage.clientWidth, stage.clientHeight).map((t) => ({ ...t, url: tileUrl(t.level, t.x, t.y) }));
      firstTiles = prefetch(tiles.map((t) => t.url)).then(() => tiles);
    }

    this.channels.mount($('#channels-panel'));
    this.layers = new LayersPanel($('#layers-panel'), meta, {
      visible: () => this.state.bin,
      setVisible: (bin) => this.update({ bin }),
    });
    this.layers.refresh();
    // The objects' section keeps its place from the start; its controls come with the tools.
    $('#objects-details').hidden = !meta.binaryNames?.length;
    $('#annotations-details').hidden = false;
    mountColors($('#channels-panel'), $('#layers-panel'), { looks: this.looks, visibleChannels: () => this.visibleChannels() });
    this.dimsBar = new DimensionsBar($('#dims'), this.dims, {
      setLoop: (letter, i) => this.update({ loop: { ...this.state.loop, [letter]: i } }),
      whenDrawn: () => this.whenDrawn(),
      acqTime: (seq) => this.acqTimes?.[seq] ?? null,
      label: (letter, i) => this.plate?.label(letter, i) ?? null,
    });
    this.scaleBar = new ScaleBar($('#scalebar'), meta.calibration);
    this.cursor = new CursorReadout($('#cursor-readout'), meta, {
      api: this.api,
      seqindex: () => this.seqindex(),
      visibleLayers: () => this.state.bin,
      imagePoint: (x, y) => this.view.imagePoint(x, y),
      values: (seq, x, y) => this.projection?.values(seq, x, y) ?? null,
      describeObject: (layer, id) => this.objects?.describe(layer, id) ?? null,
      colorOf: (c) => this.looks.colorOf(c),
      layerColorOf: (i) => this.looks.layerColorOf(i),
    });
    await tiledViewLibrary();
    if (this.closed) return;
    this.view = new TileView($('#viewer'), meta, {
      onReady: (ready) => this.drawn(ready),
      onTileError: () => toast('Some tiles could not be loaded'),
      onViewChange: () => this.viewChanged(),
      onFirstImage: () => {
        if (asked.zoom || asked.x !== null) this.view.setView(asked, true);
        this.viewChanged();
      },
    });
    const stage = $('#viewer');
    this.pointerMove = (e) => this.cursor.point(e.clientX, e.clientY);
    this.pointerLeave = () => this.cursor.point(null);
    stage.addEventListener('pointermove', this.pointerMove);
    stage.addEventListener('pointerleave', this.pointerLeave);
    if (firstTiles) {
      // The view is the fitted one from now on: the address and the read-outs say so already.
      this.view.prepareFirstView();
      this.viewChanged();
      this.writeHash();
    }
    this.mountViews();
    // Measuring and the plate map are loaded once the first view is drawn, never in its way.
    this.whenDrawn().then(() => this.mountTools());

    // (A slow server shows its tiles one by one after a moment, as they come.)
    const loaded = await Promise.race([firstTiles, new Promise((resolve) => { setTimeout(resolve, FIRST_TILES_WAIT_MS); })]);
    if (this.closed) return;
    // With every tile there, the page draws the fitted view at once, and the view is complete;
    // the viewer takes it over in the frame in which it has drawn it too. The rest is set going
    // once the view is on the screen.
    const drawnFirst = loaded && this.state.view === '2d' && this.view.showFirstView(loaded);
    if (drawnFirst) {
      body.dataset.viewState = 'ready';
      body.dataset.frame = String(seq);
      await afterPaint();
      if (this.closed) return;
    }
    this.renderNow();
    if (drawnFirst && this.view.showsFirstView) this.drawn(true);
    histogram.then((hist) => {
      // A data range other than the one assumed (floating-point data) re-derives the windows.
      if (hist && !this.closed && this.channels.setHistogram(hist)) this.displayChanged();
    });
    this.loadRecorded();
    if (this.state.view === '3d') this.setViewMode('3d');
  }

  /** The file's name in the toolbar and the page's title (the window's title has its path). */
  async showFileName() {
    const info = await this.api.info().catch(() => null);
    const name = typeof info?.filename === 'string' ? info.filename : '';
    if (this.closed || !name) return;
    $('#doc-title').textContent = name;
    $('#doc-title').title = name;
    document.title = `${name} – TQV Viewer`;
  }

  async mountTools() {
    let modules;
    try {
      modules = await Promise.all([import('./measure.js'), import('./plate.js'), import('./objects.js'), import('./annotations.js')]);
    } catch (e) {
      toast(`Measuring and the plate map are unavailable: ${e.message}`);
      return;
    }
    if (this.closed) return;
    const [{ mountMeasure }, { mountPlate }, { mountObjects }, { mountAnnotations }] = modules;
    this.annotations = mountAnnotations(this.ctx(), { setAnn: (ann) => { if (ann !== this.state.ann) this.update({ ann }); } });
    this.objects = mountObjects(this.ctx(), { update: (p) => this.update(p), refresh: () => this.displayChanged(),
      centerOn: (x, y) => this.view.setView({ x, y }, false), imagePoint: (x, y) => this.view.imagePoint(x, y) });
    this.measure = mountMeasure($('#measure-tools'), $('#measure-panel'), this.ctx(), this.annotations?.hooks());
    this.annotations?.attach(this.measure);
    this.plate = mountPlate(this.ctx(), {
      setMode: (mode) => this.setViewMode(mode),
      refreshLabels: () => this.dimsBar.update(this.state.loop, this.seqindex()),
    });
    if (this.state.view === 'plate') this.plate.ready.then(() => { if (!this.closed) this.setViewMode('plate'); });
  }

  /** Projection, split channels, side views and the stored display, once the view exists. */
  mountViews() {
    const host = { update: (p) => this.update(p), state: () => this.state, render: () => this.renderParams(),
      seqindex: () => this.seqindex() };
    this.projection = mountProjection($('#side'), this.ctx(), host);
    this.split = mountSplit($('#stage'), $('#btn-3d'), this.ctx(), { visibleChannels: () => this.visibleChannels(),
      toServer: (c) => (this.meta.isRgb ? 2 - c : c), viewOf: () => ({ ...this.view.center(), zoom: this.view.imageZoom() }),
      toggle: () => this.setViewMode(this.state.view === 'split' ? '2d' : 'split') });
    this.ortho = mountOrtho($('#stage'), $('#btn-3d'), this.ctx(), host);
    this.store = mountDisplayStore($('#side'), this.ctx(), { ...host, channels: this.channels, looks: this.looks,
      plateControls: () => this.plate?.controls() ?? null,
      changed: () => this.displayChanged(), resetWindows: () => this.resetWindows() });
    this.on('display', () => this.store.changed());
    this.exportDialog = mountExportDialog(this.ctx(), { exportPng: (full) => this.exportPng(full), displaySnapshot: () => this.store.snapshot() });
    this.viewsRefresh();
    if (this.state.view === 'split') this.setViewMode('split');
  }

  /** The windows the file opens with: the automatic ones, gamma 1. */
  resetWindows() {
    for (const w of this.channels.windows) w.gamma = 1;
    return this.channels.auto();
  }

  viewsRefresh() {
    this.projection?.refresh(this.state);
    if (this.ortho && Boolean(this.state.ortho) !== this.ortho.active) this.ortho.setActive(Boolean(this.state.ortho));
  }

  // ---- state changes ----
  update(patch) {
    if (patch.loop) this.noteMotion(patch.loop);
    Object.assign(this.state, patch);
    this.viewsRefresh();
    if ('ch' in patch || 'mono' in patch) this.channels.refresh();
    if ('bin' in patch) this.layers?.refresh();
    if ('objlayer' in patch) this.objects?.stateChanged();
    if ('zscale' in patch) {
      this.ortho?.stateChanged();
      this.volume?.view.applyScale();
    }
    this.scheduleRender();
  }

  /** Remembers which way the user last moved through a dimension (playback runs forwards). */
  noteMotion(loop) {
    for (const d of this.dims) {
      const from = this.state.loop[d.letter] ?? 0;
      const to = loop[d.letter] ?? 0;
      if (to === from) continue;
      this.motion = { letter: d.letter, delta: this.dimsBar?.playing === d.letter || to > from ? 1 : -1 };
      return;
    }
  }

  /**
   * Once a frame is completely drawn, the tiles it shows are loaded for the frames the user is
   * likely to show next (the next three the way they last moved; at first along Z, else along
   * time), so that stepping or playing shows whole frames without waiting. Several, because a
   * user stepping at speed is already on the next frame before its tiles could arrive.
   */
  prefetchNext() {
    const fallback = ['z', 't'].map((letter) => this.dims.find((d) => d.letter === letter && d.size > 1)).find(Boolean);
    const motion = this.motion ?? (fallback ? { letter: fallback.letter, delta: 1 } : null);
    if (!motion || this.state.view === '3d') return;
    const d = this.dims.find((x) => x.letter === motion.letter);
    const params = this.renderParams();
    const tiles = [...this.view.viewTiles(), this.view.overviewTile()];
    const current = this.seqindex();
    let i = this.state.loop[motion.letter] ?? 0;
    for (let ahead = 0; ahead < PREFETCH_FRAMES; ahead += 1) {
      i += motion.delta;
      if (this.dimsBar.playing === motion.letter) i = (i + d.size) % d.size;
      if (i < 0 || i >= d.size) return;
      const seq = this.frameOf({ ...this.state.loop, [motion.letter]: i });
      if (seq < 0 || seq === current) return;
      const tileUrl = this.api.frameTiles(seq, params);
      prefetch(tiles.map((t) => tileUrl(t.level, t.x, t.y)));
    }
  }

  toggleChannel(c, on = undefined) {
    const n = this.meta.channelNames.length;
    if (c >= n) return;
    const vis = new Set(this.visibleChannels());
    // Mono shows one channel: choosing another shows that one instead.
    const monoOf = this.state.mono ? this.visibleChannels()[0] ?? 0 : null;
    const show = on ?? (monoOf === null ? !vis.has(c) : c !== monoOf);
    if (monoOf !== null && show) {
      this.update({ ch: n === 1 ? null : [c] });
      return;
    }
    if (show) vis.add(c);
    else vis.delete(c);
    const ch = [...vis].sort((a, b) => a - b);
    this.update({ ch: ch.length === n ? null : ch });
  }

  displayChanged() {
    this.scheduleRender();
  }

  step(letter, delta) {
    const d = this.dims.find((x) => x.letter === letter);
    if (!d) return;
    const i = Math.min(Math.max((this.state.loop[letter] ?? 0) + delta, 0), d.size - 1);
    this.update({ loop: { ...this.state.loop, [letter]: i } });
    // A step from the keyboard is shown at once, not a frame later.
    this.flushRender();
  }

  /** Zooms the 2D view by a factor about its centre. */
  zoomBy(f) {
    if (!this.view || this.state.view !== '2d') return;
    this.view.setView({ zoom: this.view.imageZoom() * f }, false);
  }

  /** Pans the 2D view a tenth of its width or height in the arrow's direction. */
  pan(key) {
    if (!this.view || this.state.view !== '2d') return;
    const c = this.view.center();
    const z = this.view.imageZoom() || 1;
    const stage = $('#viewer');
    const dx = { ArrowLeft: -1, ArrowRight: 1 }[key] ?? 0;
    const dy = { ArrowUp: -1, ArrowDown: 1 }[key] ?? 0;
    this.view.setView({ x: c.x + (dx * 0.1 * stage.clientWidth) / z, y: c.y + (dy * 0.1 * stage.clientHeight) / z }, false);
  }

  goToFrame(seq) {
    const li = this.meta.allLoopIndices?.[seq];
    if (li) this.update({ loop: { ...this.state.loop, ...li } });
  }

  applyHash() {
    this.knownHash = location.hash;
    // What the user changed before stays theirs; what the address brings is not stored.
    this.store?.flush();
    const next = parseHash(location.hash, this.meta, this.dims);
    const viewMoved = next.x !== this.state.x || next.y !== this.state.y || next.zoom !== this.state.zoom;
    const modeChanged = next.view !== this.state.view;
    this.state = next;
    this.channels.refresh();
    this.layers?.refresh();
    if (viewMoved) this.view?.setView(next, true);
    if (modeChanged) this.setViewMode(next.view);
    this.viewsRefresh();
    this.objects?.stateChanged();
    this.scheduleRender();
    this.store?.adopt();
  }

  // ---- rendering ----
  /** What every tile of the current display carries. */
  renderParams() {
    const vis = this.visibleChannels();
    const windows = this.channels.displayWindows();
    const toServer = (c) => (this.meta.isRgb ? 2 - c : c);
    const params = { selbinlayers: layerMask(this.state.bin) };
    if (this.state.mono) {
      const c = vis[0] ?? 0;
      windows[c].visible = true;
      params.selchannels = toServer(c);
      params.mono = true;
    } else if (vis.length === 1) {
      params.selchannels = toServer(vis[0]);
    }
    params.luts = lutRecords(windows, this.channels.dataHigh);
    this.looks?.decorate(params);
    this.objects?.decorate(params);
    this.projection?.decorate(params, this.state);
    return params;
  }

  scheduleRender() {
    if (this.renderQueued) return;
    this.renderQueued = true;
    requestAnimationFrame(() => this.flushRender());
  }

  /** Renders a change waiting for the next animation frame now. */
  flushRender() {
    if (!this.renderQueued) return;
    this.renderQueued = false;
    if (!this.closed) this.renderNow();
  }

  renderNow() {
    if (!this.view) return;
    const seq = this.seqindex();
    const params = this.renderParams();
    const key = JSON.stringify([seq, params]);
    this.dimsBar.update(this.state.loop, seq);
    this.writeHash();
    this.split?.render(seq, params);
    this.ortho?.render();
    if (key === this.renderedKey) return;
    this.renderedKey = key;
    this.view.show(this.api.frameTiles(seq, params));
    if (seq !== this.lastSeq) {
      const first = this.lastSeq === null;
      this.lastSeq = seq;
      this.channels.seq = seq;
      // While the user steps or plays through frames, only the frame they stop on is counted.
      if (!first) {
        clearTimeout(this.histTimer);
        this.histTimer = setTimeout(() => this.loadHistogram(seq), 300);
      }
      this.cursor.refresh();
      this.emit('frame', seq);
    }
    this.emit('display');
  }

  async loadHistogram(seq) {
    this.histAbort?.abort();
    const abort = new AbortController();
    this.histAbort = abort;
    try {
      const h = await this.api.histogram(seq, 256, { signal: abort.signal });
      if (this.histAbort === abort && !this.closed && this.channels.setHistogram(h)) this.displayChanged();
    } catch (e) {
      if (e.name !== 'AbortError') toast(`Histogram: ${e.message}`);
    }
  }

  drawn(ready) {
    this.ready = ready;
    if (this.state.view !== '3d') body.dataset.viewState = ready ? 'ready' : 'loading';
    // The busy sign shows only when a frame takes a while, never as a flicker while stepping.
    clearTimeout(this.busyTimer);
    if (ready) $('#busy').hidden = true;
    else this.busyTimer = setTimeout(() => { $('#busy').hidden = this.ready; }, BUSY_DELAY_MS);
    if (ready) {
      // The frame now completely drawn, for whoever drives the page (the window, tests).
      body.dataset.frame = String(this.lastSeq);
      this.viewChanged();
      this.writeHash();
      // A Z-stack's 3D view loads its large drawing library ahead, once the first view is there.
      if (this.meta.is3d && !this.volumePreload) {
        this.volumePreload = true;
        whenIdle(() => import('./volume.js').catch(() => {}), { fallbackMs: 500 });
      }
      const waiters = this.drawnWaiters;
      this.drawnWaiters = [];
      for (const w of waiters) w();
      // After the frame is reported drawn, not before.
      setTimeout(() => { if (!this.closed && this.ready && !this.renderQueued) this.prefetchNext(); }, 0);
    }
  }

  /** Resolves once the frame asked last is completely drawn. */
  whenDrawn() {
    return new Promise((resolve) => {
      if (this.ready && !this.renderQueued) resolve();
      else this.drawnWaiters.push(resolve);
    });
  }

  viewChanged() {
    if (!this.view || this.closed) return;
    const zoom = this.view.imageZoom();
    this.scaleBar.update(zoom);
    // Three significant digits without trailing zeros: 100 %, 138 %, 12.5 %.
    $('#zoom-value').textContent = `${Number((zoom * 100).toPrecision(3))} %`;
    const c = this.view.center();
    this.state.x = c.x;
    this.state.y = c.y;
    this.state.zoom = zoom;
    clearTimeout(this.hashTimer);
    this.hashTimer = setTimeout(() => this.writeHash(), 150);
  }

  writeHash() {
    // An address edited by hand whose change event has not arrived yet is applied, never
    // overwritten by the view's own state.
    if (location.hash !== this.knownHash) {
      this.applyHash();
      return;
    }
    const text = `#${formatHash(this.state, this.dims)}`;
    if (text !== location.hash) history.replaceState(null, '', text);
    this.knownHash = location.hash;
  }

  // ---- panels loaded on demand ----
  async loadRecorded() {
    // Asked once the first view is drawn, never in its way (the panel is built after that too).
    await this.whenDrawn();
    if (this.closed) return;
    let table;
    try {
      this.recordedTable ??= this.api.recordedData();
      table = await this.recordedTable;
    } catch {
      return;
    }
    if (this.closed) return;
    const hasAcq = table?.coldefs?.some((c) => c.id === 'ACQTIME');
    if (hasAcq) {
      this.acqTimes = [];
      for (const row of table.rowdata ?? []) this.acqTimes[Number(row.id) - 1] = row.ACQTIME ?? null;
      this.dimsBar.update(this.state.loop, this.seqindex());
    }
    const columns = (table?.coldefs ?? []).filter((c) => c.id !== 'id' && c.id !== 'tail');
    const details = $('#recorded-details');
    details.hidden = columns.length === 0 || !(table.rowdata?.length > 0);
    if (details.hidden) return;
    try {
      const { mountRecorded } = await import('./recorded.js');
      if (!this.closed) mountRecorded($('#recorded-panel'), this.ctx());
    } catch (e) {
      details.hidden = true;
      console.warn('recorded data panel unavailable', e);
    }
  }

  ctx() {
    this.ctxCache ??= this.context();
    return this.ctxCache;
  }

  async setViewMode(mode) {
    if (mode === '3d' && !this.meta.is3d) return;
    if (mode === 'plate' && !this.plate?.hasPlate) mode = '2d';
    this.state.view = mode;
    this.plate?.setActive(mode === 'plate');
    body.classList.toggle('mode-3d', mode === '3d');
    body.classList.toggle('mode-split', mode === 'split');
    if (mode === 'split') this.split?.show();
    else this.split?.hide();
    $('#btn-3d').setAttribute('aria-pressed', String(mode === '3d'));
    $('#btn-3d').textContent = mode === '3d' ? '2D' : '3D';
    this.writeHash();
    if (mode === '3d') {
      try {
        if (!this.volume) {
          const { mountVolume } = await import('./volume.js');
          if (this.closed) return;
          this.volume = mountVolume($('#volume-view'), this.ctx());
        }
        if (this.state.view === '3d') {
          $('#volume-view').hidden = false;
          this.volume.show();
        }
      } catch (e) {
        toast(`3D view unavailable: ${e.message}`);
        this.state.view = '2d';
        this.setViewMode('2d');
      }
    } else {
      this.volume?.hide();
      $('#volume-view').hidden = true;
      body.dataset.viewState = this.ready ? 'ready' : 'loading';
    }
  }

  async exportPng(full = $('#export-res')?.value === 'full') {
    try {
      const { exportViewPng } = await import('./export.js');
      // The view is saved from the viewer's own canvas.
      await this.view.viewerDrawn();
      const blob = await exportViewPng(this.ctx(), { full });
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = `tqv-view-${this.seqindex()}${full ? '-full' : ''}.png`;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    } catch (e) {
      toast(`Could not save the view: ${e.message}`);
    }
  }

  close() {
    this.closed = true;
    this.dimsBar?.stop();
    this.histAbort?.abort();
    clearTimeout(this.histTimer);
    clearTimeout(this.hashTimer);
    clearTimeout(this.busyTimer);
    this.emit('document');
    const stage = $('#viewer');
    if (this.pointerMove) {
      stage.removeEventListener('pointermove', this.pointerMove);
      stage.removeEventListener('pointerleave', this.pointerLeave);
    }
    this.volume?.hide();
    this.view?.destroy();
    stage.replaceChildren();
    $('#volume-view').replaceChildren();
    $('#volume-view').hidden = true;
    $('#recorded-panel').replaceChildren();
    $('#recorded-details').hidden = true;
    $('#cursor-readout').hidden = true;
    body.classList.remove('mode-3d');
  }
}

// ---- the page around the document ----

let session = null;
let loadToken = null;
let recent = null;

function showStartScreen(reason) {
  body.classList.add('no-document');
  body.classList.remove('doc-pending');
  body.dataset.viewState = 'empty';
  $('#start-screen').hidden = false;
  $('#btn-open-start').hidden = !bridge;
  $('#doc-title').textContent = 'TQV Viewer';
  document.title = 'TQV Viewer';
  recent?.refresh();
  $('#start-text').textContent = bridge
    ? 'Open a TQV file with Open… (Ctrl+O), or drop a .tqv file on this window.'
    : reason === 'offline'
      ? 'The viewer server does not answer. Start it again and reload this page.'
      : reason === 'key'
        ? 'The viewer server needs its access key: open the address tqv-serve printed first (it ends in ?key=…).'
        : 'No image is open. Start the viewer server with a file (tqv-serve FILE.tqv) and reload this page.';
}

async function loadDocument(docId) {
  const token = {};
  loadToken = token;
  session?.close();
  session = null;
  const api = new Api(docId);
  // The page's first document was asked for ahead, while the viewer loaded.
  const opening = takeOpening(docId);
  let meta;
  try {
    meta = await (opening?.meta ?? api.metadata());
  } catch (e) {
    if (loadToken !== token) return;
    const reason = !(e instanceof ApiError) ? 'none' : e.status === 0 ? 'offline' : e.status === 403 ? 'key' : 'none';
    showStartScreen(reason);
    if (bridge) bridge.update_title_bar().catch(() => {});
    return;
  }
  const first = opening ? await opening.first.catch(() => null) : null;
  if (loadToken !== token) return;
  body.classList.remove('no-document');
  $('#start-screen').hidden = true;
  session = new Session(api, meta);
  try {
    await session.start(first);
  } catch (e) {
    toast(`The image could not be shown: ${e.message}`);
  }
  // The document's controls are shown once they are built, all at once: nothing moves after.
  if (loadToken === token) body.classList.remove('doc-pending');
}

async function openFile(pick = () => bridge.open_image_file()) {
  if (!bridge) return;
  try {
    const docId = await pick();
    if (!docId) return;
    storeDocId(docId);
    history.replaceState(null, '', location.pathname);
    await loadDocument(docId);
  } catch (e) {
    toast(`Open failed: ${e.message}`);
  }
}

function showInfo() {
  if (bridge) bridge.show_image_info().catch((e) => toast(e.message));
  else window.open('/res/kel_express/OrvImageInfoView.html', 'tqv-image-info');
}

function showHelp() {
  if (bridge) bridge.show_help().catch((e) => toast(e.message));
  else window.open('/res/help.html', 'tqv-help');
}

function togglePanel() {
  const side = $('#side');
  side.hidden = !side.hidden;
  $('#btn-panel').setAttribute('aria-pressed', String(!side.hidden));
  session?.view?.osd.forceResize?.();
}

const ACTIONS = {
  nextZ: () => session?.step('z', 1),
  prevZ: () => session?.step('z', -1),
  nextT: () => session?.step('t', 1),
  prevT: () => session?.step('t', -1),
  play: () => session?.dimsBar.toggle(),
  toggleChannel: (c) => session?.toggleChannel(c),
  toggleLayers: () => {
    if (!session) return;
    const n = session.meta.binaryNames.length;
    session.update({ bin: session.state.bin.length ? [] : Array.from({ length: n }, (_, i) => i) });
  },
  fit: () => session?.view?.fit(),
  zoomIn: () => session?.zoomBy(1.25),
  zoomOut: () => session?.zoomBy(0.8),
  pan: (key) => session?.pan(key),
  nextWell: () => session?.step('w', 1),
  prevWell: () => session?.step('w', -1),
  finishShape: () => session?.measure?.finish(),
  actualSize: () => session?.view?.actualSize(),
  scaleBar: () => {
    session?.scaleBar.toggle();
    session?.viewChanged();
  },
  channelsPanel: () => togglePanel(),
  toggle3d: () => session?.setViewMode(session.state.view === '3d' ? '2d' : '3d'),
  toggleSplit: () => session?.setViewMode(session.state.view === 'split' ? '2d' : 'split'),
  toggleOrtho: () => session?.ortho && session.update({ ortho: session.state.ortho ? null : [Math.floor(session.meta.width / 2), Math.floor(session.meta.height / 2)] }),
  togglePlate: () => session?.setViewMode(session.state.view === 'plate' ? '2d' : 'plate'),
  help: () => showHelp(),
  open: () => openFile(),
  info: () => showInfo(),
  // Measuring is loaded after the first view is drawn; its keys act from then on.
  toolPan: () => session?.measure?.setTool('pan'),
  toolLine: () => session?.measure?.setTool('line'),
  toolRect: () => session?.measure?.setTool('rect'),
  toolEllipse: () => session?.measure?.setTool('ellipse'),
  toolPolygon: () => session?.measure?.setTool('poly'),
  toolPoint: () => session?.measure?.setTool('point'),
  toolText: () => session?.measure?.setTool('text'),
  toolArrow: () => session?.measure?.setTool('arrow'),
  undo: () => session?.annotations?.undo(),
  cancelShape: () => session?.measure?.cancel(),
  deleteShape: () => session?.measure?.deleteShape(),
  addMeasurement: () => session?.measure?.addResult(),
  palette: () => palette.open(),
  openRecent: () => recent?.openMenu(),
  exportPng: () => session?.exportPng(),
  exportMovie: () => session?.exportDialog?.open('movie'),
};
const palette = mountPalette({ actions: ACTIONS, desktop: Boolean(bridge), channelNames: () => session?.meta.channelNames ?? [],
  extra: () => [...(session?.looks ? colorCommands(session.looks) : []), ...pageCommands(document.body)] });

function onKey(e) {
  // A dialog (the palette, Export) keeps its keys: Escape closes it.
  if (e.target?.closest?.('dialog[open]')) return;
  const hit = matchShortcut(e);
  if (!hit) return;
  e.preventDefault();
  ACTIONS[hit.action]?.(hit.arg);
}

function main() {
  $('#btn-open').hidden = !bridge;
  $('#btn-open').addEventListener('click', () => openFile());
  $('#btn-open-start').addEventListener('click', () => openFile());
  $('#btn-fit').addEventListener('click', ACTIONS.fit);
  $('#btn-100').addEventListener('click', ACTIONS.actualSize);
  $('#btn-3d').addEventListener('click', ACTIONS.toggle3d);
  $('#btn-export-open').addEventListener('click', () => session?.exportDialog?.open());
  $('#btn-info').addEventListener('click', showInfo);
  $('#btn-help').addEventListener('click', showHelp);
  $('#btn-panel').addEventListener('click', togglePanel);
  document.addEventListener('keydown', onKey);
  recent = mountRecent({ bridge, toast, open: (path) => openFile(() => bridge.open_recent_file(path)) });
  bridge?.page_ready().catch(() => {});
  addEventListener('hashchange', () => session?.applyHash());
  addEventListener(DOCUMENT_EVENT, (e) => {
    const docId = String(e.detail?.docId ?? DEFAULT_DOC_ID);
    storeDocId(docId);
    history.replaceState(null, '', location.pathname);
    loadDocument(docId);
  });
  // Anything that slips through is reported calmly instead of breaking the page.
  addEventListener('unhandledrejection', (e) => {
    e.preventDefault();
    toast(`Unexpected problem: ${e.reason?.message ?? e.reason}`);
  });
  loadDocument(openingDocId());
}

main();
