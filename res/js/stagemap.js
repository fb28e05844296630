// The stage map: for a multipoint file without a plate, the stage positions of its points in µm
// (x to the right and y downwards, as the stage reports them), each named on hover with a small
// picture of its frame, the current one marked; a click shows that position.
import { el } from './dom.js';
import { frameIndexer } from './state.js';

const SVG = 'http://www.w3.org/2000/svg';
const SIZE = 220; // px, the map's drawing area
const PAD = 14;

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

function micrometres(v) {
  return `${Math.round(v * 10) / 10} µm`;
}

/** positions: [{m, name, x, y, z}] of plate_layout. Returns {destroy()}. */
export function mountStageMap(ctx, positions) {
  const placed = positions.filter((p) => p.x !== null && p.y !== null);
  const frameOf = frameIndexer(ctx.meta, ctx.dims);
  const xs = placed.map((p) => p.x);
  const ys = placed.map((p) => p.y);
  const x0 = Math.min(...xs);
  const y0 = Math.min(...ys);
  const span = Math.max(Math.max(...xs) - x0, Math.max(...ys) - y0) || 1;
  const scale = (SIZE - 2 * PAD) / span;
  const at = (p) => [PAD + (p.x - x0) * scale, PAD + (p.y - y0) * scale];

  const map = svg('svg', { class: 'stage-map', viewBox: `0 0 ${SIZE} ${SIZE}`, width: SIZE, height: SIZE, role: 'group', 'aria-label': 'Stage positions' });
  map.append(svg('rect', { x: 0.5, y: 0.5, width: SIZE - 1, height: SIZE - 1, class: 'stage-frame' }));
  const hover = el('div', { class: 'stage-hover', hidden: true });
  const caption = el('div', { class: 'stage-caption' });
  const marks = new Map();
  for (const p of placed) {
    const [cx, cy] = at(p);
    const text = `${p.name}: x ${micrometres(p.x)}, y ${micrometres(p.y)}${p.z !== null ? `, z ${micrometres(p.z)}` : ''}`;
    const dot = svg('circle', { cx, cy, r: 5, class: 'stage-point', tabindex: 0, role: 'button', 'aria-label': text, 'data-m': p.m });
    const title = svg('title');
    title.textContent = text;
    dot.append(title);
    const go = () => {
      const seq = frameOf({ ...ctx.state().loop, m: p.m });
      if (seq >= 0) ctx.goToFrame(seq);
    };
    dot.addEventListener('click', go);
    dot.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        go();
      }
    });
    dot.addEventListener('pointerenter', () => {
      const seq = frameOf({ ...ctx.state().loop, m: p.m });
      hover.replaceChildren(el('div', { class: 'stage-hover-name' }, text));
      if (seq >= 0) hover.prepend(el('img', { alt: '', width: 96, src: ctx.api.thumbnailUrl(seq, 96, ctx.render()) }));
      hover.hidden = false;
    });
    dot.addEventListener('pointerleave', () => { hover.hidden = true; });
    map.append(dot);
    marks.set(p.m, dot);
  }
  caption.textContent = `x → , y ↓ · ${micrometres(span)} across`;

  const details = el('details', { open: true, id: 'stage-details' },
    el('summary', {}, 'Stage positions'), el('div', { class: 'stage-map-wrap' }, map, hover), caption);
  document.getElementById('side')?.append(details);

  const mark = () => {
    const m = ctx.state().loop.m ?? 0;
    for (const [pm, dot] of marks) {
      dot.classList.toggle('current', pm === m);
      dot.setAttribute('aria-pressed', String(pm === m));
    }
  };
  const off = ctx.on('frame', mark);
  mark();
  return {
    destroy() {
      off();
      details.remove();
    },
  };
}
