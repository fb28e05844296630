// Colours the user chooses: per channel a colour (picker and presets, among them a pair that
// colour-blind viewers tell apart), a colour map and "invert" for a channel shown alone (or in
// mono); per binary layer a colour, an opacity and fill or outline. Everything goes into every
// tile request (LUT record keys color, colormap, invert; the binstyle parameter), so the server
// draws it.
import { el } from './dom.js';

/** The server's colour maps, in the order offered. */
export const COLOR_MAPS = ['grays', 'fire', 'hilo', 'viridis', 'magma', 'inferno', 'cividis', 'ice'];
const MAP_NAMES = { grays: 'Grays', fire: 'Fire', hilo: 'HiLo (low blue, saturated red)', viridis: 'Viridis',
  magma: 'Magma', inferno: 'Inferno', cividis: 'Cividis', ice: 'Ice' };

/** Presets: single colours, and pairs that set two channels at once. */
export const PRESETS = [
  { name: 'Magenta / green (colour-blind safe)', colors: ['#ff00ff', '#00ff00'] },
  { name: 'Blue / yellow (colour-blind safe)', colors: ['#0072ff', '#ffd700'] },
  { name: 'Red', colors: ['#ff0000'] },
  { name: 'Green', colors: ['#00ff00'] },
  { name: 'Blue', colors: ['#0000ff'] },
  { name: 'Cyan', colors: ['#00ffff'] },
  { name: 'Magenta', colors: ['#ff00ff'] },
  { name: 'Yellow', colors: ['#ffff00'] },
  { name: 'Orange', colors: ['#ff8000'] },
  { name: 'White', colors: ['#ffffff'] },
];

const HEX = /^#[0-9a-f]{6}$/;

function hexOrNull(v) {
  const s = typeof v === 'string' ? v.toLowerCase() : '';
  return HEX.test(s) ? s : null;
}

function clamp01(v, fallback) {
  const n = Number(v);
  return Number.isFinite(n) ? Math.min(Math.max(n, 0), 1) : fallback;
}

/** The chosen looks of one document's channels and layers. */
export class Looks {
  constructor(meta) {
    this.meta = meta;
    this.listeners = new Set();
    this.reset(false);
  }

  onChange(fn) { this.listeners.add(fn); }

  changed() { for (const fn of this.listeners) fn(); }

  reset(notify = true) {
    this.channels = this.meta.channelNames.map(() => ({ color: null, colormap: null, invert: false }));
    this.layers = (this.meta.binaryNames ?? []).map(() => ({ color: null, opacity: 0.5, outline: false }));
    if (notify) this.changed();
  }

  /** The colour a channel is drawn in. */
  colorOf(c) {
    return this.channels[c]?.color ?? this.meta.channelColors[c] ?? '#ffffff';
  }

  layerColorOf(i) {
    return this.layers[i]?.color ?? this.meta.binaryColors?.[i] ?? '#ffffff';
  }

  setChannel(c, patch) {
    if (!this.channels[c]) return;
    Object.assign(this.channels[c], patch);
    this.changed();
  }

  setLayer(i, patch) {
    if (!this.layers[i]) return;
    Object.assign(this.layers[i], patch);
    this.changed();
  }

  /** A preset from channel c on (pairs set the channel and the next visible one). */
  applyPreset(c, preset, order) {
    const start = order.indexOf(c);
    const targets = start >= 0 ? order.slice(start) : [c];
    preset.colors.forEach((color, k) => {
      const t = targets[k];
      if (t !== undefined && this.channels[t]) this.channels[t].color = color;
    });
    this.changed();
  }

  /** A plain copy for storing. */
  snapshot() {
    return { channels: structuredClone(this.channels), layers: structuredClone(this.layers) };
  }

  /** Takes a stored copy; anything that does not fit is left at its default. */
  load(saved) {
    this.reset(false);
    (Array.isArray(saved?.channels) ? saved.channels : []).forEach((s, c) => {
      if (!this.channels[c] || !s) return;
      this.channels[c] = {
        color: hexOrNull(s.color),
        colormap: COLOR_MAPS.includes(s.colormap) ? s.colormap : null,
        invert: s.invert === true,
      };
    });
    (Array.isArray(saved?.layers) ? saved.layers : []).forEach((s, i) => {
      if (!this.layers[i] || !s) return;
      this.layers[i] = { color: hexOrNull(s.color), opacity: clamp01(s.opacity, 0.5), outline: s.outline === true };
    });
  }

  /** Adds the looks to a tile's display parameters (LUT records and the layers' styles). */
  decorate(params) {
    if (Array.isArray(params.luts)) {
      params.luts = params.luts.map((r, c) => {
        const l = this.channels[c];
        if (!l) return r;
        const out = { ...r };
        if (l.color) out.color = l.color;
        if (l.colormap) out.colormap = l.colormap;
        if (l.invert) out.invert = true;
        return out;
      });
    }
    const styled = this.layers.some((l) => l.color || l.opacity !== 0.5 || l.outline);
    if (styled) params.binstyle = this.layers.map((l) => ({ color: l.color, opacity: l.opacity, outline: l.outline }));
    return params;
  }
}

/**
 * The palette's commands for the looks: per channel each colour map (or none), invert, the
 * file's colour and the presets.
 */
export function colorCommands(looks) {
  const out = [];
  looks.meta.channelNames.forEach((name, c) => {
    const l = looks.channels[c];
    if (!l) return;
    const id = (k) => `color:${c}:${k}`;
    const hint = 'colour map palette lut';
    out.push({ id: id('none'), text: `Colour map of ${name}: none (channel colour)`, hint, run: () => looks.setChannel(c, { colormap: null }) });
    for (const m of COLOR_MAPS) {
      out.push({ id: id(m), text: `Colour map of ${name}: ${MAP_NAMES[m]}`, hint, run: () => looks.setChannel(c, { colormap: m }) });
    }
    out.push({ id: id('invert'), text: `Invert ${name}: turn ${l.invert ? 'off' : 'on'}`, hint,
      run: () => looks.setChannel(c, { invert: !l.invert }) });
    out.push({ id: id('file'), text: `Colour of ${name}: the file's colour`, hint, run: () => looks.setChannel(c, { color: null }) });
    for (const p of PRESETS.filter((x) => x.colors.length === 1)) {
      out.push({ id: id(p.name), text: `Colour of ${name}: ${p.name}`, hint, run: () => looks.setChannel(c, { color: p.colors[0] }) });
    }
  });
  return out;
}

/**
 * Puts the colour controls on the channel and layer panels. host: {looks, visibleChannels():
 * number[], single(): bool (one channel shown, or mono)}.
 */
export function mountColors(channelsPanel, layersPanel, host) {
  const { looks } = host;
  let popover = null;

  const closePopover = () => {
    popover?.remove();
    popover = null;
  };

  const swatches = [...channelsPanel.querySelectorAll('.channel-row')].map((row) => {
    const c = Number(row.dataset.channel);
    const swatch = row.querySelector('.swatch');
    if (!swatch) return null;
    swatch.setAttribute('role', 'button');
    swatch.setAttribute('tabindex', '0');
    swatch.removeAttribute('aria-hidden');
    swatch.setAttribute('aria-label', `Colour of ${looks.meta.channelNames[c]}`);
    swatch.classList.add('swatch-button');
    const open = (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (popover?.dataset.channel === String(c)) closePopover();
      else openChannel(c, row);
    };
    swatch.addEventListener('click', open);
    swatch.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') open(e); });
    return { c, swatch };
  }).filter(Boolean);

  function openChannel(c, row) {
    closePopover();
    const l = looks.channels[c];
    const picker = el('input', { type: 'color', value: looks.colorOf(c), 'aria-label': 'Channel colour',
      oninput: (e) => looks.setChannel(c, { color: e.target.value.toLowerCase() }) });
    const presets = el('div', { class: 'color-presets' }, ...PRESETS.map((p) => el('button', {
      type: 'button', class: 'preset', title: p.name, 'aria-label': p.name,
      onclick: () => { looks.applyPreset(c, p, host.visibleChannels()); picker.value = looks.colorOf(c); },
    }, ...p.colors.map((color) => el('span', { class: 'chip', style: { background: color } })))));
    const map = el('select', { 'aria-label': 'Colour map', onchange: (e) => looks.setChannel(c, { colormap: e.target.value || null }) },
      el('option', { value: '' }, 'none (channel colour)'),
      ...COLOR_MAPS.map((m) => el('option', { value: m }, MAP_NAMES[m])));
    map.value = l.colormap ?? '';
    const invert = el('input', { type: 'checkbox', checked: l.invert, onchange: (e) => looks.setChannel(c, { invert: e.target.checked }) });
    popover = el('div', { class: 'color-popover', role: 'dialog', 'aria-label': `Colour of ${looks.meta.channelNames[c]}`, 'data-channel': String(c) },
      el('label', { class: 'popover-line' }, 'Colour ', picker,
        el('button', { type: 'button', class: 'btn small', onclick: () => { looks.setChannel(c, { color: null }); picker.value = looks.colorOf(c); } }, 'File colour')),
      presets,
      el('label', { class: 'popover-line' }, 'Map ', map),
      el('label', { class: 'popover-line' }, invert, ' Invert'),
      el('p', { class: 'popover-note' }, 'The map applies when this channel is shown alone or in mono.'),
      el('button', { type: 'button', class: 'btn small', onclick: closePopover }, 'Close'));
    row.after(popover);
  }

  // Per layer: colour, opacity, fill or outline, under the layer's toggle.
  const layerRows = [...layersPanel.querySelectorAll('.layer-row')];
  layerRows.forEach((row, i) => {
    const s = looks.layers[i];
    if (!s) return;
    const color = el('input', { type: 'color', value: looks.layerColorOf(i), 'aria-label': `Colour of layer ${looks.meta.binaryNames[i]}`,
      oninput: (e) => looks.setLayer(i, { color: e.target.value.toLowerCase() }) });
    const opacity = el('input', { type: 'range', min: '0', max: '1', step: '0.05', value: String(s.opacity),
      'aria-label': `Opacity of layer ${looks.meta.binaryNames[i]}`, oninput: (e) => looks.setLayer(i, { opacity: Number(e.target.value) }) });
    const style = el('select', { 'aria-label': `Style of layer ${looks.meta.binaryNames[i]}`,
      onchange: (e) => looks.setLayer(i, { outline: e.target.value === 'outline' }) },
    el('option', { value: 'fill' }, 'fill'), el('option', { value: 'outline' }, 'outline'));
    style.value = s.outline ? 'outline' : 'fill';
    const controls = el('div', { class: 'layer-style', 'data-layer': String(i) }, color, opacity, style);
    row.after(controls);
  });

  const sync = () => {
    for (const { c, swatch } of swatches) swatch.style.background = looks.colorOf(c);
    layersPanel.querySelectorAll('.layer-style').forEach((controls) => {
      const i = Number(controls.dataset.layer);
      const s = looks.layers[i];
      const [color, opacity, style] = controls.children;
      color.value = looks.layerColorOf(i);
      opacity.value = String(s.opacity);
      style.value = s.outline ? 'outline' : 'fill';
    });
    layersPanel.querySelectorAll('.layer-row .swatch').forEach((sw, i) => { sw.style.background = looks.layerColorOf(i); });
  };
  looks.onChange(sync);
  sync();
  document.addEventListener('pointerdown', (e) => {
    if (popover && !popover.contains(e.target) && !e.target.closest?.('.swatch-button')) closePopover();
  });
  return { sync, close: closePopover };
}
