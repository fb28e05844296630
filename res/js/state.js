// The view state and its form in the location hash:
//   <dimension letter>=<index> per loop dimension (t=2&z=5), ch=<visible channels> (absent: all),
//   bin=<visible binary layers> (absent: none), mono=1, x, y (full-resolution pixel at the
//   centre of the view), zoom (screen pixels per image pixel), view=2d|3d|plate, roi=<kind>:<x,y,…>
//   (the selected measurement shape: line, rect and ellipse by two points, poly by its vertices),
//   view=split (every channel in a panel of its own), proj=max|mean|min and pz=<first>-<last>
//   (a Z projection over those planes), ortho=<x>,<y> (side views through that pixel),
//   zscale=<factor> (Z stretched in the side views and the 3D view; absent: automatic),
//   objlayer=<layer> (the layer whose objects the table measures, when not the first),
//   objcolor=<column>:<map>:<min>:<max> (its objects coloured by a column) and
//   objfilter=<column>:<min>:<max>,… (only the objects inside every range drawn and listed),
//   ann=<name> (the selected annotation), pv=<measure>:<channel|layer|column>:<stat>:<map> and
//   pvnorm=percent|z|robust (the plate view's colouring of the wells).
// Unknown keys are ignored; values out of range are clamped to the document.
import { formatObjColor, formatObjFilter, parseObjColor, parseObjFilter } from './object_style.js';

/** The state a document opens with. `dims` is [{letter, size}], `initial` the first loop position. */
export function defaultState(meta, dims) {
  const loop = {};
  for (const d of dims) loop[d.letter] = clampInt(meta.initialLoopPos?.[d.letter] ?? 0, 0, d.size - 1);
  return { loop, ch: null, bin: [], mono: false, x: null, y: null, zoom: null, view: '2d',
    proj: null, pz: null, ortho: null, zscale: null, objlayer: 0, objcolor: null, objfilter: [], ann: null, pv: null, pvnorm: null };
}

function clampInt(v, lo, hi) {
  const n = Math.round(Number(v));
  if (!Number.isFinite(n)) return lo;
  return Math.min(Math.max(n, lo), hi);
}

function indexList(text, count) {
  if (text === '') return [];
  const out = new Set();
  for (const part of text.split(',')) {
    const n = Number(part);
    if (part.trim() !== '' && Number.isInteger(n) && n >= 0 && n < count) out.add(n);
  }
  return [...out].sort((a, b) => a - b);
}

/** The state of a hash text over the document's defaults; nothing in the hash is trusted. */
export function parseHash(hash, meta, dims) {
  const state = defaultState(meta, dims);
  const params = new URLSearchParams(String(hash).replace(/^#/, ''));
  const nch = meta.channelNames.length;
  for (const d of dims) {
    if (params.has(d.letter)) state.loop[d.letter] = clampInt(params.get(d.letter), 0, d.size - 1);
  }
  if (params.has('ch')) {
    const ch = indexList(params.get('ch'), nch);
    state.ch = ch.length === nch ? null : ch;
  }
  if (params.has('bin')) state.bin = indexList(params.get('bin'), meta.binaryNames.length);
  state.mono = params.get('mono') === '1';
  for (const k of ['x', 'y']) {
    const v = Number(params.get(k));
    if (params.has(k) && Number.isFinite(v)) {
      state[k] = Math.min(Math.max(v, 0), k === 'x' ? meta.width : meta.height);
    }
  }
  const zoom = Number(params.get('zoom'));
  if (params.has('zoom') && Number.isFinite(zoom) && zoom > 0) state.zoom = Math.min(Math.max(zoom, 1e-4), 1e3);
  if (params.get('view') === '3d' && meta.is3d) state.view = '3d';
  if (params.get('view') === 'split') state.view = 'split';
  // proj=max|mean|min, pz=<first>-<last> Z plane, ortho=<x>,<y> (the point the side views cross).
  if (['max', 'mean', 'min'].includes(params.get('proj'))) state.proj = params.get('proj');
  const zSize = dims.find((d) => d.letter === 'z')?.size ?? 0;
  const pz = /^(\d+)-(\d+)$/.exec(params.get('pz') ?? '');
  if (pz && zSize > 0) {
    const a = clampInt(pz[1], 0, zSize - 1);
    const b = clampInt(pz[2], 0, zSize - 1);
    state.pz = [Math.min(a, b), Math.max(a, b)];
  }
  const ortho = (params.get('ortho') ?? '').split(',').map(Number);
  if (params.has('ortho') && ortho.length === 2 && ortho.every(Number.isFinite) && zSize > 1) {
    state.ortho = [clampInt(ortho[0], 0, meta.width - 1), clampInt(ortho[1], 0, meta.height - 1)];
  }
  // zscale=<factor>: Z stretched against X and Y in the side views and the 3D view (absent: automatic).
  const zscale = Number(params.get('zscale'));
  if (params.has('zscale') && Number.isFinite(zscale) && zscale > 0 && zSize > 1) state.zscale = Math.min(Math.max(zscale, 0.1), 100);
  // The plate view needs a plate (a well dimension); the page falls back to 2D when its layout has none.
  if (params.get('view') === 'plate' && dims.some((d) => d.letter === 'w')) state.view = 'plate';
  if (params.has('roi')) state.roi = formatRoi(parseRoi(params.get('roi'), meta));
  const layers = meta.binaryNames?.length ?? 0;
  if (params.has('objlayer') && layers) state.objlayer = clampInt(params.get('objlayer'), 0, layers - 1);
  if (layers) state.objcolor = parseObjColor(params.get('objcolor'));
  if (layers) state.objfilter = parseObjFilter(params.get('objfilter'));
  const ann = params.get('ann');
  if (ann && ann.length <= 512) state.ann = ann;
  const pv = params.get('pv');
  if (pv && /^(intensity|objects|recorded):[^:]*:[a-z% ]*:[a-z]+$/.test(pv) && pv.length <= 300) state.pv = pv;
  if (['percent', 'z', 'robust'].includes(params.get('pvnorm'))) state.pvnorm = params.get('pvnorm');
  return state;
}

function round(v, digits) {
  const f = 10 ** digits;
  return Math.round(v * f) / f;
}

/** The hash text of a state (without "#"). */
export function formatHash(state, dims) {
  const parts = [];
  for (const d of dims) parts.push(`${d.letter}=${state.loop[d.letter] ?? 0}`);
  if (state.ch) parts.push(`ch=${state.ch.join(',')}`);
  if (state.bin.length) parts.push(`bin=${state.bin.join(',')}`);
  if (state.mono) parts.push('mono=1');
  if (state.x !== null && state.y !== null) parts.push(`x=${round(state.x, 1)}`, `y=${round(state.y, 1)}`);
  if (state.zoom !== null) parts.push(`zoom=${round(state.zoom, 5)}`);
  if (state.view === '3d') parts.push('view=3d');
  if (state.view === 'split') parts.push('view=split');
  if (state.proj) parts.push(`proj=${state.proj}`);
  if (state.proj && state.pz) parts.push(`pz=${state.pz[0]}-${state.pz[1]}`);
  if (state.ortho) parts.push(`ortho=${state.ortho[0]},${state.ortho[1]}`);
  if (state.zscale) parts.push(`zscale=${round(state.zscale, 3)}`);
  if (state.view === 'plate') parts.push('view=plate');
  if (state.roi) parts.push(`roi=${state.roi}`);
  if (state.objlayer) parts.push(`objlayer=${state.objlayer}`);
  if (state.objcolor) parts.push(`objcolor=${formatObjColor(state.objcolor)}`);
  if (state.objfilter?.length) parts.push(`objfilter=${formatObjFilter(state.objfilter)}`);
  if (state.ann) parts.push(`ann=${encodeURIComponent(state.ann)}`);
  if (state.pv) parts.push(`pv=${state.pv}`);
  if (state.pvnorm) parts.push(`pvnorm=${state.pvnorm}`);
  return parts.join('&');
}

const ROI_POINTS = { line: [2, 2], rect: [2, 2], ellipse: [2, 2], poly: [3, 1024] };

/**
 * The measurement shape of a roi text ("rect:10.5,20,200,300.25"): {kind, pts: [[x, y], …]}
 * in full-resolution pixels, or null. A line's ends are kept within the image; other shapes may
 * reach beyond it (the server clips them), within a few image sizes.
 */
export function parseRoi(text, meta) {
  const m = /^(line|rect|ellipse|poly):(.*)$/.exec(String(text ?? '').trim());
  if (!m) return null;
  const nums = m[2].split(',').map((t) => (t.trim() === '' ? NaN : Number(t)));
  if (nums.length % 2 || nums.some((n) => !Number.isFinite(n))) return null;
  const [lo, hi] = ROI_POINTS[m[1]];
  const count = nums.length / 2;
  if (count < lo || count > hi) return null;
  const W = meta.width, H = meta.height;
  const clamp = (v, a, b) => Math.min(Math.max(v, a), b);
  const pts = [];
  for (let i = 0; i < nums.length; i += 2) {
    pts.push(m[1] === 'line'
      ? [clamp(nums[i], 0, W), clamp(nums[i + 1], 0, H)]
      : [clamp(nums[i], -4 * W, 5 * W), clamp(nums[i + 1], -4 * H, 5 * H)]);
  }
  return { kind: m[1], pts };
}

/** The roi text of a shape (coordinates to 1/100 pixel), or null. */
export function formatRoi(shape) {
  if (!shape) return null;
  return `${shape.kind}:${shape.pts.map(([x, y]) => `${round(x, 2)},${round(y, 2)}`).join(',')}`;
}

const DIM_NAMES = { t: 'Time', m: 'Position', w: 'Well', z: 'Z', s: 'Channel', λ: 'Lambda' };

/** The loop dimensions of a document in nesting order: [{letter, name, size}]. */
export function loopDimensions(meta) {
  const all = meta.allLoopIndices ?? [];
  if (!all.length) return [];
  // On a plate, the position is the field within the well.
  const plate = 'w' in all[0];
  return Object.keys(all[0]).map((letter) => {
    let max = 0;
    for (const li of all) max = Math.max(max, li[letter] ?? 0);
    const name = plate && letter === 'm' ? 'Field' : DIM_NAMES[letter] ?? letter.toUpperCase();
    return { letter, name, size: max + 1 };
  });
}

/** Finds sequence indexes by loop position: frameIndex(loop) → seqindex, or -1 when none matches. */
export function frameIndexer(meta, dims) {
  const key = (loop) => dims.map((d) => loop[d.letter] ?? 0).join(',');
  const map = new Map();
  (meta.allLoopIndices ?? []).forEach((li, seq) => {
    const k = key(li);
    if (!map.has(k)) map.set(k, seq);
  });
  return (loop) => (dims.length ? map.get(key(loop)) ?? -1 : 0);
}
