// Binary layer toggles: one per layer with its colour; the selection is a bit mask for tiles.
import { el } from './dom.js';

export class LayersPanel {
  /** host: {visible(): number[], setVisible(indices)} */
  constructor(container, meta, host) {
    this.host = host;
    this.toggles = [];
    container.replaceChildren();
    const names = meta.binaryNames ?? [];
    container.closest('details')?.toggleAttribute('hidden', names.length === 0);
    names.forEach((name, i) => {
      const toggle = el('input', {
        type: 'checkbox', 'aria-label': `Show binary layer ${name}`,
        onchange: () => host.setVisible(this.toggles.flatMap((t, j) => (t.checked ? [j] : []))),
      });
      this.toggles.push(toggle);
      container.append(el('label', { class: 'layer-row' }, toggle,
        el('span', { class: 'swatch', style: { background: meta.binaryColors[i] ?? '#ffffff' }, 'aria-hidden': 'true' }),
        el('span', { class: 'layer-name', title: name }, name)));
    });
  }

  refresh() {
    const vis = new Set(this.host.visible());
    this.toggles.forEach((t, i) => { t.checked = vis.has(i); });
  }
}

/** The tile parameter of a layer selection: bit i set shows layer i (hexadecimal text later). */
export function layerMask(indices) {
  return indices.reduce((m, i) => m + 2 ** i, 0);
}
