// The Z exaggeration of the side views and the 3D view. An ordinary stack is a few µm deep and
// a hundred wide: at its physical aspect a side view is a sliver. Unless the user chose a factor
// (zscale in the address; 1 is the physical aspect), Z is stretched so that the stack's depth is
// at least a fifth of its narrower side, by a round factor. Both views use the same factor.
import { el } from './dom.js';

/** The depth the automatic factor gives a stack, as a share of its narrower side. */
const AUTO_SHARE = 0.2;
export const ZSCALE_CHOICES = [1, 2, 3, 5, 10, 20, 50];
const NICE = [1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10];

/** The smallest round factor (1, 1.5, 2, 2.5, 3, 4, 5, 6, 8 × 10ⁿ) at or above f. */
export function roundFactor(f) {
  if (!(f > 1)) return 1;
  const e = 10 ** Math.floor(Math.log10(f));
  const m = f / e;
  return (NICE.find((n) => n >= m - 1e-9) ?? 10) * e;
}

/**
 * The automatic factor for a stack of these physical sizes (µm, or pixels and planes when
 * uncalibrated): 1 when it is deep enough already; at most 100.
 */
export function autoZScale(xSize, ySize, zSize) {
  const lateral = Math.min(xSize, ySize);
  if (!(lateral > 0) || !(zSize > 0)) return 1;
  return Math.min(roundFactor((AUTO_SHARE * lateral) / zSize), 100);
}

/** The factor in use: the user's (state.zscale), else the automatic one. */
export function zScaleOf(state, sizes) {
  const chosen = Number(state?.zscale);
  if (Number.isFinite(chosen) && chosen > 0) return chosen;
  return sizes ? autoZScale(sizes.x, sizes.y, sizes.z) : 1;
}

export const formatFactor = (f) => `× ${+f.toPrecision(3)}`;

/**
 * A "Z ×" chooser: Auto (with the factor it gives), the physical aspect, and round factors.
 * host: {state(), setZScale(f | null), sizes(): {x, y, z} | null}. Returns {element, refresh()}.
 */
export function zScaleControl(host, label = 'Z scale') {
  const select = el('select', { class: 'zscale-select', 'aria-label': label,
    title: 'How much Z is stretched against X and Y (1 : 1 is the physical aspect)',
    onchange: () => host.setZScale(select.value === 'auto' ? null : Number(select.value)) });
  const refresh = () => {
    const sizes = host.sizes();
    const auto = sizes ? autoZScale(sizes.x, sizes.y, sizes.z) : 1;
    const chosen = Number(host.state().zscale);
    const options = [el('option', { value: 'auto' }, `Z auto (${formatFactor(auto)})`)];
    const values = new Set(ZSCALE_CHOICES);
    if (Number.isFinite(chosen) && chosen > 0) values.add(chosen);
    for (const v of [...values].sort((a, b) => a - b)) {
      options.push(el('option', { value: String(v) }, v === 1 ? 'Z × 1 (physical)' : `Z ${formatFactor(v)}`));
    }
    select.replaceChildren(...options);
    select.value = Number.isFinite(chosen) && chosen > 0 ? String(chosen) : 'auto';
  };
  refresh();
  return { element: select, refresh };
}
