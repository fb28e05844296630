// Orthogonal views of a Z-stack: the XZ slice under the main view and the YZ slice beside it,
// through the point the user clicks (crosshair lines in all three), drawn at the physical aspect
// (the Z step against the calibration) times the Z scale (see z_scale.js). Clicking in a side view moves to that Z plane (and moves
// the crosshair). In the address ortho=<x>,<y>.
import { el } from './dom.js';
import { formatFactor, zScaleControl, zScaleOf } from './z_scale.js';

const SIDE_MAX_LEVEL_PIXELS = 1024;

function powSizeBase(w, h) {
  let p = 0;
  while (2 ** p < Math.max(w, h)) p += 1;
  return p;
}

/**
 * ctx: the session's context; host: {update(patch), state(), render(): display params,
 * seqindex()}. Returns null for documents without Z planes.
 */
export function mountOrtho(stage, toolbarAnchor, ctx, host) {
  const meta = ctx.meta;
  const z = ctx.dims.find((d) => d.letter === 'z');
  if (!z || z.size < 2) return null;
  const nz = z.size;
  const P = powSizeBase(meta.width, meta.height);
  // The level drawn in the side views: at most about 1024 pixels across.
  let reqpower = P;
  while (reqpower > 2 && Math.max(meta.width, meta.height) / 2 ** (P - reqpower) > SIDE_MAX_LEVEL_PIXELS) reqpower -= 1;
  const shrink = 2 ** (P - reqpower);
  // Micrometres per full-resolution pixel and per Z step (1 : 1 until the volume layout says).
  let xyPerPixel = 1;
  let zPerPlane = 1;
  // The stack's physical size (from the volume layout), which the automatic Z scale follows.
  let sizes = null;
  const zScale = () => zScaleOf(host.state(), sizes);

  const button = el('button', { type: 'button', class: 'btn', id: 'btn-ortho', 'aria-pressed': 'false',
    title: 'Show the XZ and YZ views through a point (click the image to move it)' }, 'Ortho');
  toolbarAnchor.after(button);
  const zControl = zScaleControl({
    state: () => host.state(),
    sizes: () => sizes,
    setZScale: (zscale) => host.update({ zscale }),
  });
  zControl.element.id = 'ortho-zscale';
  zControl.element.classList.add('btn');
  zControl.element.hidden = true;
  button.after(zControl.element);

  const xzImg = el('img', { class: 'ortho-img', alt: 'XZ view', draggable: 'false' });
  const yzImg = el('img', { class: 'ortho-img', alt: 'YZ view', draggable: 'false' });
  const lines = () => [el('div', { class: 'cross v' }), el('div', { class: 'cross h' })];
  const [xzV, xzH] = lines();
  const [yzV, yzH] = lines();
  const [mV, mH] = lines();
  const xz = el('div', { class: 'ortho-xz', id: 'ortho-xz', hidden: true }, xzImg, xzV, xzH);
  const yz = el('div', { class: 'ortho-yz', id: 'ortho-yz', hidden: true }, yzImg, yzV, yzH);
  const cross = el('div', { class: 'ortho-cross', hidden: true, 'aria-hidden': 'true' }, mV, mH);
  stage.append(xz, yz, cross);
  // The button and the views go with the document (the next one builds its own).
  ctx.on('document', () => { button.remove(); zControl.element.remove(); xz.remove(); yz.remove(); cross.remove(); });

  let active = false;
  let loads = 0;

  const point = () => host.state().ortho ?? [Math.floor(meta.width / 2), Math.floor(meta.height / 2)];
  const zNow = () => host.state().loop.z ?? 0;

  // Each side view at the physical aspect of what it shows: the XZ view (the width of the image
  // across, nz planes deep) under the image, the YZ view beside it. With a = depth / width and
  // b = depth / height (physical), its height dx = (W - dy) × a and its width dy = (H - dx) × b.
  function layout() {
    if (!active) return;
    const rect = stage.getBoundingClientRect();
    const factor = zScale();
    const depth = nz * zPerPlane * factor;
    stage.dataset.orthoZscale = String(factor);
    xzImg.title = `XZ view, Z ${formatFactor(factor)}`;
    yzImg.title = `YZ view, Z ${formatFactor(factor)}`;
    const a = depth / (meta.width * xyPerPixel);
    const b = depth / (meta.height * xyPerPixel);
    let dx = (a * (rect.width - b * rect.height)) / (1 - a * b);
    let dy = (rect.height - dx) * b;
    const limit = 0.45;
    if (!(dx > 0) || !(dy > 0) || dx > rect.height * limit || dy > rect.width * limit) {
      // Deep stacks: the side views get at most a share of the stage, the aspect kept by scaling both.
      const k = Math.min(rect.height * limit / Math.max(dx, 1), rect.width * limit / Math.max(dy, 1), 1);
      dx = Math.max(dx * k, 24);
      dy = Math.max(dy * k, 24);
    }
    stage.style.setProperty('--ortho-xz', `${Math.round(dx)}px`);
    stage.style.setProperty('--ortho-yz', `${Math.round(dy)}px`);
  }

  function drawLines() {
    if (!active) return;
    const [x, y] = point();
    const zi = zNow();
    xzV.style.left = `${((x + 0.5) / meta.width) * 100}%`;
    xzH.style.top = `${((zi + 0.5) / nz) * 100}%`;
    yzV.style.left = `${((zi + 0.5) / nz) * 100}%`;
    yzH.style.top = `${((y + 0.5) / meta.height) * 100}%`;
    const osd = ctx.osd;
    if (osd?.viewport) {
      const OSD = globalThis.OpenSeadragon;
      const p = osd.viewport.pixelFromPoint(new OSD.Point((x + 0.5) / meta.width, (y + 0.5) / meta.width), true);
      mV.style.left = `${p.x}px`;
      mH.style.top = `${p.y}px`;
    }
  }

  function load(img, url) {
    if (img.dataset.src === url) return;
    img.dataset.src = url;
    loads += 1;
    document.body.dataset.orthoState = 'loading';
    const done = () => {
      loads -= 1;
      if (loads === 0) document.body.dataset.orthoState = 'ready';
    };
    img.onload = done;
    img.onerror = () => { ctx.toast('The side view could not be loaded'); done(); };
    img.src = url;
  }

  function render() {
    if (!active) return;
    const [x, y] = point();
    const params = host.render();
    const seq = host.seqindex();
    const display = { selchannels: params.selchannels, luts: params.luts, mono: params.mono };
    load(xzImg, ctx.api.orthoSliceUrl(seq, 'xz', Math.floor(y / shrink), reqpower, display));
    load(yzImg, ctx.api.orthoSliceUrl(seq, 'yz', Math.floor(x / shrink), reqpower, display));
    drawLines();
  }

  function fraction(e, img) {
    const r = img.getBoundingClientRect();
    return [Math.min(Math.max((e.clientX - r.left) / r.width, 0), 0.9999), Math.min(Math.max((e.clientY - r.top) / r.height, 0), 0.9999)];
  }
  xz.addEventListener('click', (e) => {
    const [fx, fy] = fraction(e, xzImg);
    const [, y] = point();
    host.update({ ortho: [Math.floor(fx * meta.width), y], loop: { ...host.state().loop, z: Math.floor(fy * nz) } });
  });
  yz.addEventListener('click', (e) => {
    const [fx, fy] = fraction(e, yzImg);
    const [x] = point();
    host.update({ ortho: [x, Math.floor(fy * meta.height)], loop: { ...host.state().loop, z: Math.floor(fx * nz) } });
  });
  // A click (not a drag) in the main view moves the point the side views go through.
  ctx.osd?.addHandler('canvas-click', (e) => {
    if (!active || !e.quick) return;
    const p = ctx.osd.viewport.pointFromPixel(e.position, true);
    const x = Math.min(Math.max(Math.floor(p.x * meta.width), 0), meta.width - 1);
    const y = Math.min(Math.max(Math.floor(p.y * meta.width), 0), meta.height - 1);
    host.update({ ortho: [x, y] });
  });
  ctx.osd?.addHandler('update-viewport', drawLines);
  addEventListener('resize', () => { layout(); drawLines(); });

  const ortho = {
    get active() { return active; },
    async setActive(on) {
      active = on;
      button.setAttribute('aria-pressed', String(on));
      document.body.classList.toggle('mode-ortho', on);
      for (const n of [xz, yz, cross, zControl.element]) n.hidden = !on;
      if (!on) {
        delete document.body.dataset.orthoState;
        delete stage.dataset.orthoZscale;
        stage.style.removeProperty('--ortho-xz');
        stage.style.removeProperty('--ortho-yz');
        return;
      }
      if (!host.state().ortho) host.update({ ortho: point() });
      try {
        const v = await ctx.api.volumeInfo(host.seqindex(), Math.min(P, 9));
        if (v && v.xCount > 0 && v.zCount > 0) {
          xyPerPixel = v.xSize / v.xCount / (meta.width / v.xCount);
          zPerPlane = nz > 1 ? v.zSize / (nz - 1) : 1;
          if (v.xSize > 0 && v.ySize > 0 && v.zSize > 0) sizes = { x: v.xSize, y: v.ySize, z: v.zSize };
        }
      } catch {
        // the 1 : 1 aspect stands
      }
      zControl.refresh();
      layout();
      render();
    },
    render,
    /** The view state changed: a new Z scale lays the side views out again. */
    stateChanged() {
      if (!active) return;
      zControl.refresh();
      layout();
      drawLines();
    },
  };
  button.addEventListener('click', () => host.update({ ortho: active ? null : point() }));
  return ortho;
}
