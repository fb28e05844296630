// Z projection: the whole stack (or a range of planes) flattened per pixel into its maximum,
// mean or minimum, drawn by the server in place of the plane (projection_tile). The state holds
// proj ("max", "mean", "min" or null) and pz ([from, to] planes, null: all); in the address
// proj=max&pz=3-17. The cursor then reads the projected values.
import { el } from './dom.js';

export const PROJECTIONS = [
  { value: '', text: 'none (one plane)' },
  { value: 'max', text: 'maximum' },
  { value: 'mean', text: 'mean' },
  { value: 'min', text: 'minimum' },
];

/** The planes a state projects: [from, to] within 0 … size − 1. */
export function projectedRange(state, size) {
  const [a, b] = state.pz ?? [0, size - 1];
  const lo = Math.min(Math.max(Math.min(a, b), 0), size - 1);
  const hi = Math.min(Math.max(Math.max(a, b), 0), size - 1);
  return [lo, hi];
}

/**
 * The projection control, put at the top of the side panel for documents with Z planes.
 * ctx: the session's context; host: {update(patch)}.
 */
export function mountProjection(side, ctx, host) {
  const z = ctx.dims.find((d) => d.letter === 'z');
  if (!z || z.size < 2) {
    return { decorate: (p) => p, refresh() {}, values: () => null, active: () => false };
  }
  const size = z.size;
  const method = el('select', { id: 'proj-method', 'aria-label': 'Z projection' },
    ...PROJECTIONS.map((p) => el('option', { value: p.value }, p.text)));
  const from = el('input', { type: 'range', class: 'lo', min: '0', max: String(size - 1), step: '1', 'aria-label': 'Projection: first Z plane' });
  const to = el('input', { type: 'range', class: 'hi', min: '0', max: String(size - 1), step: '1', 'aria-label': 'Projection: last Z plane' });
  const label = el('output', { class: 'proj-range', id: 'proj-range' });
  const note = el('p', { class: 'proj-note', id: 'proj-note', hidden: true }, 'The cursor shows the projected values.');
  const section = el('details', { open: true, id: 'projection-details' },
    el('summary', {}, 'Z projection'),
    el('div', { class: 'projection-panel' },
      el('label', { class: 'popover-line' }, 'Method ', method),
      el('div', { class: 'range proj-slider' }, from, to),
      label, note));
  side.prepend(section);
  // Its section goes with the document (the next one builds its own).
  ctx.on('document', () => section.remove());

  const commit = () => {
    const m = method.value || null;
    let a = Number(from.value);
    let b = Number(to.value);
    if (a > b) [a, b] = [b, a];
    const all = a === 0 && b === size - 1;
    host.update({ proj: m, pz: all ? null : [a, b] });
  };
  method.addEventListener('change', commit);
  from.addEventListener('input', () => { if (Number(from.value) > Number(to.value)) to.value = from.value; commit(); });
  to.addEventListener('input', () => { if (Number(to.value) < Number(from.value)) from.value = to.value; commit(); });

  return {
    active: () => Boolean(ctx.state().proj),
    /** Adds the projection to a tile's display parameters. */
    decorate(params, state) {
      if (!state.proj) return params;
      const [a, b] = projectedRange(state, size);
      params.projection = { dim: 'z', from: a, to: b, method: state.proj };
      return params;
    },
    refresh(state) {
      method.value = state.proj ?? '';
      const [a, b] = projectedRange(state, size);
      from.value = String(a);
      to.value = String(b);
      label.textContent = `Z ${a + 1} – ${b + 1} of ${size}`;
      note.hidden = !state.proj;
      section.classList.toggle('active', Boolean(state.proj));
    },
    /** The values under the cursor while a projection is shown, else null (the plane's values). */
    values(seq, x, y) {
      const state = ctx.state();
      if (!state.proj) return null;
      const [a, b] = projectedRange(state, size);
      return ctx.api.json('projection_values', { seqindex: seq, x, y, dim: 'z', from: a, to: b, method: state.proj });
    },
  };
}
