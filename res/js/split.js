// Split channels: every visible channel in a panel of its own (grey, or in its colour) beside
// the composite, each panel labelled with its channel's name, all linked in zoom and pan. In the
// address view=split.
import { el } from './dom.js';
import { TileView } from './viewer.js';

/**
 * ctx: the session's context; host: {visibleChannels(), toServer(c), viewOf(): {x, y, zoom} of the
 * main view, toggle()}. The toggle button goes after toolbarAnchor.
 */
export function mountSplit(stage, toolbarAnchor, ctx, host) {
  const meta = ctx.meta;
  const button = el('button', { type: 'button', class: 'btn', id: 'btn-split', 'aria-pressed': 'false',
    title: 'Every channel in its own panel beside the composite (S)', onclick: () => host.toggle() }, 'Split');
  if (meta.channelNames.length > 1) toolbarAnchor.after(button);
  const grid = el('div', { class: 'split-view', id: 'split-view', hidden: true, role: 'group', 'aria-label': 'Channels side by side' });
  const grey = el('input', { type: 'checkbox', 'aria-label': 'Split panels in grey' });
  const bar = el('label', { class: 'split-grey' }, grey, ' grey');
  grid.append(bar);
  stage.append(grid);
  // The button and the panels go with the document (the next one builds its own).
  ctx.on('document', () => { button.remove(); grid.remove(); });
  let panels = [];
  let syncing = false;
  let last = null;

  function readyAll() {
    const done = panels.length > 0 && panels.every((p) => p.ready);
    document.body.dataset.splitState = done ? 'ready' : 'loading';
  }

  function follow(from) {
    if (syncing) return;
    syncing = true;
    const v = { ...from.view.center(), zoom: from.view.imageZoom() };
    for (const p of panels) if (p !== from) p.view.setView(v, true);
    syncing = false;
  }

  function build() {
    for (const p of panels) p.view.destroy();
    grid.querySelectorAll('.split-panel').forEach((n) => n.remove());
    const channels = host.visibleChannels();
    const items = [...channels.map((c) => ({ c, name: meta.channelNames[c] ?? `Channel ${c + 1}` })), { c: null, name: 'Composite' }];
    const cols = Math.ceil(Math.sqrt(items.length));
    grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
    panels = items.map((item) => {
      const box = el('div', { class: 'split-viewer' });
      const label = el('div', { class: 'split-label' }, item.name);
      const node = el('div', { class: 'split-panel', 'data-channel': item.c === null ? 'composite' : String(item.c) }, box, label);
      grid.append(node);
      const panel = { ...item, node, ready: false };
      panel.view = new TileView(box, meta, {
        onReady: (ready) => { panel.ready = ready; node.dataset.ready = String(ready); readyAll(); },
        onViewChange: () => follow(panel),
        onFirstImage: () => { const v = host.viewOf(); if (v) panel.view.setView(v, true); },
      });
      return panel;
    });
  }

  const split = {
    active: false,
    show() {
      split.active = true;
      button.setAttribute('aria-pressed', 'true');
      grid.hidden = false;
      build();
      if (last) split.render(last.seq, last.params, true);
    },
    hide() {
      if (!split.active) return;
      split.active = false;
      button.setAttribute('aria-pressed', 'false');
      grid.hidden = true;
      for (const p of panels) p.view.destroy();
      panels = [];
      grid.querySelectorAll('.split-panel').forEach((n) => n.remove());
      delete document.body.dataset.splitState;
    },
    /** Shows frame seq with the display parameters of the composite. */
    render(seq, params, force = false) {
      last = { seq, params };
      if (!split.active) return;
      const wanted = host.visibleChannels().join(',');
      if (wanted !== panels.filter((p) => p.c !== null).map((p) => p.c).join(',')) build();
      for (const p of panels) {
        const own = p.c === null ? params : { ...params, selchannels: host.toServer(p.c), mono: grey.checked };
        if (p.c !== null) {
          // The panel's channel drawn alone, with its own window.
          own.luts = params.luts?.map((r, c) => (c === p.c ? { ...r, gain: r.gain || 1 } : r));
        }
        const key = JSON.stringify([seq, own]);
        if (!force && p.key === key) continue;
        p.key = key;
        p.view.show(ctx.api.frameTiles(seq, own));
      }
    },
  };
  grey.addEventListener('change', () => { if (last) split.render(last.seq, last.params, true); });
  return split;
}
