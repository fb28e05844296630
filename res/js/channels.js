// The channels panel: per channel a visibility toggle, name and colour, and a display window
// (low, high, gamma) drawn over the histogram of the current frame. RGB images have one shared
// window. The panel owns the windows; which channels are visible belongs to the view state.
import { el } from './dom.js';

const HIST_BINS = 256;

/** The percentiles Auto starts with: 0.1 % of the samples below the window, 0.1 % above. */
export const AUTO_PERCENTILES = Object.freeze({ low: 0.1, high: 0.1 });

export class ChannelsPanel {
  /**
   * meta: image metadata; host: {api, toast, visible(): bool[], setVisible(c, on),
   * mono(): bool, setMono(on), changed(), colorOf(c)} — changed() is called whenever a window
   * changes; colorOf gives the colour a channel is drawn in (the file's when absent).
   * Without a container the windows exist before their controls (see mount).
   */
  constructor(container, meta, host) {
    this.meta = meta;
    this.host = host;
    this.n = meta.channelNames.length;
    this.isRgb = !!meta.isRgb;
    const bits = Math.min(Math.max(meta.bitdepth || 8, 1), 32);
    // Until the first histogram tells the data range, integer data runs over its significant bits.
    this.dataLow = 0;
    this.dataHigh = 2 ** bits - 1;
    this.integer = true;
    this.windows = Array.from({ length: this.n }, () => ({ low: this.dataLow, high: this.dataHigh, gamma: 1 }));
    this.hist = null;
    // The automatic estimate the windows were last set from, while no hand changed them: a data
    // range learnt later re-derives them, so they keep meaning what the estimate meant.
    this.fromAuto = null;
    this.touched = false;
    this.lo = AUTO_PERCENTILES.low;
    this.hi = AUTO_PERCENTILES.high;
    if (container) this.build(container);
  }

  /** Builds the controls in `container`, in line with the windows as they are. */
  mount(container) {
    this.build(container);
    this.refresh();
  }

  build(container) {
    container.replaceChildren();
    const rows = el('div', { class: 'channel-rows' });
    this.rows = [];
    this.meta.channelNames.forEach((name, c) => {
      const color = this.colorOf(c);
      const toggle = el('input', {
        type: 'checkbox',
        checked: true,
        'aria-label': `Show channel ${c + 1}: ${name}`,
        onchange: (e) => this.host.setVisible(c, e.target.checked),
      });
      const head = el('label', { class: 'channel-head' }, toggle,
        el('span', { class: 'swatch', style: { background: color }, 'aria-hidden': 'true' }),
        el('span', { class: 'channel-name', title: name }, name),
        el('span', { class: 'channel-key', 'aria-hidden': 'true' }, c < 9 ? String(c + 1) : ''));
      const row = el('div', { class: 'channel-row', 'data-channel': String(c) }, head);
      if (!this.isRgb) row.append(this.rangeBlock([c], name));
      rows.append(row);
      this.rows.push({ row, toggle });
    });
    if (this.isRgb) rows.append(el('div', { class: 'channel-row shared' }, this.rangeBlock([0, 1, 2], 'RGB')));

    const num = (value, label, onchange) =>
      el('input', { type: 'number', class: 'perc', min: '0', max: '50', step: '0.05', value: String(value),
        'aria-label': label, onchange });
    this.monoToggle = el('input', { type: 'checkbox', 'aria-label': 'Mono: show one channel in grey',
      onchange: (e) => this.host.setMono(e.target.checked) });
    this.monoName = el('span', { class: 'mono-name' });
    const tools = el('div', { class: 'channel-tools' },
      el('button', { type: 'button', class: 'btn', id: 'btn-auto', title: 'Set the windows from the data of the frame',
        onclick: () => this.auto() }, 'Auto'),
      el('label', { class: 'perc-label' }, 'low %', num(this.lo, 'Auto: low percentile', (e) => { this.lo = clampPerc(e.target); })),
      el('label', { class: 'perc-label' }, 'high %', num(this.hi, 'Auto: high percentile', (e) => { this.hi = clampPerc(e.target); })),
      el('button', { type: 'button', class: 'btn', id: 'btn-reset', title: 'Windows over the whole data range',
        onclick: () => this.reset() }, 'Reset'),
      el('label', { class: 'mono-label' }, this.monoToggle, 'Mono', this.monoName));
    container.append(tools, rows);
  }

  // One histogram with a two-handled slider, number fields and gamma, for the channels `cs`.
  rangeBlock(cs, name) {
    const canvas = el('canvas', { class: 'hist', width: 240, height: 44, 'aria-hidden': 'true' });
    const mk = (cls, label) => el('input', { type: 'range', class: cls, 'aria-label': `${name}: ${label}` });
    const loSlider = mk('lo', 'window low');
    const hiSlider = mk('hi', 'window high');
    const loNum = el('input', { type: 'number', class: 'num', 'aria-label': `${name}: low value` });
    const hiNum = el('input', { type: 'number', class: 'num', 'aria-label': `${name}: high value` });
    const gamma = el('input', { type: 'number', class: 'num gamma', min: '0.1', max: '10', step: '0.05', value: '1',
      'aria-label': `${name}: gamma` });
    const block = { cs, colorOf: (c) => this.colorOf(c), canvas, loSlider, hiSlider, loNum, hiNum, gamma };
    const apply = (low, high, g) => this.setWindow(cs, low, high, g);
    loSlider.addEventListener('input', () => apply(Number(loSlider.value), undefined, undefined));
    hiSlider.addEventListener('input', () => apply(undefined, Number(hiSlider.value), undefined));
    loNum.addEventListener('change', () => apply(Number(loNum.value), undefined, undefined));
    hiNum.addEventListener('change', () => apply(undefined, Number(hiNum.value), undefined));
    gamma.addEventListener('change', () => apply(undefined, undefined, Number(gamma.value)));
    (this.blocks ??= []).push(block);
    return el('div', { class: 'range-block' },
      el('div', { class: 'range' }, canvas, loSlider, hiSlider),
      el('div', { class: 'range-numbers' },
        el('label', {}, 'low', loNum), el('label', {}, 'high', hiNum), el('label', {}, 'γ', gamma)));
  }

  step() {
    return this.integer ? 1 : (this.dataHigh - this.dataLow) / 1000 || 1;
  }

  setWindow(cs, low, high, gamma) {
    this.fromAuto = null;
    this.touched = true;
    for (const c of cs) {
      const w = this.windows[c];
      if (low !== undefined && Number.isFinite(low)) w.low = low;
      if (high !== undefined && Number.isFinite(high)) w.high = high;
      if (gamma !== undefined && Number.isFinite(gamma) && gamma > 0) w.gamma = Math.min(Math.max(gamma, 0.1), 10);
      // The window stays non-empty: the handle that moved pushes the other one.
      if (w.high <= w.low) {
        if (high !== undefined) w.low = w.high - this.step();
        else w.high = w.low + this.step();
      }
    }
    this.refresh();
    this.host.changed();
  }

  /** The display windows of every component, with the view state's visibility. */
  displayWindows() {
    const vis = this.host.visible();
    return this.windows.map((w, c) => ({ ...w, visible: vis[c] }));
  }

  /**
   * Takes the data range and histogram of a frame (the histogram route's answer). Returns true
   * when the windows changed with it (the data range differed from the one assumed so far).
   */
  setHistogram(h) {
    this.hist = h;
    let changed = false;
    if (Number.isFinite(h.low) && Number.isFinite(h.high) && h.high > h.low) {
      const moved = h.low !== this.dataLow || h.high !== this.dataHigh;
      this.dataLow = h.low;
      this.dataHigh = h.high;
      this.integer = Number.isInteger(h.low) && Number.isInteger(h.high) && h.high - h.low >= 255;
      if (moved && this.fromAuto) {
        this.applyAuto(this.fromAuto, false);
        changed = true;
      } else if (moved && !this.touched) {
        for (const w of this.windows) Object.assign(w, { low: h.low, high: h.high });
        changed = true;
      }
    }
    this.refresh();
    return changed;
  }

  async auto(seq = this.seq) {
    try {
      const luts = await this.host.api.autoLuts(seq, this.lo, this.hi);
      this.applyAuto(luts);
    } catch (e) {
      this.host.toast(`Auto range failed: ${e.message}`);
    }
  }

  /** Windows from the automatic estimate: low = −offset, high = data high / gain. */
  applyAuto(luts, notify = true) {
    this.fromAuto = luts;
    this.touched = true;
    const lows = luts.map((l) => -l.offset);
    const highs = luts.map((l) => (l.gain > 0 ? this.dataHigh / l.gain : this.dataHigh));
    if (this.isRgb) {
      const low = Math.min(...lows);
      const high = Math.max(...highs);
      for (const w of this.windows) Object.assign(w, { low, high: high > low ? high : low + this.step() });
    } else {
      this.windows.forEach((w, c) => {
        if (c >= luts.length) return;
        w.low = lows[c];
        w.high = highs[c] > lows[c] ? highs[c] : lows[c] + this.step();
      });
    }
    this.refresh();
    if (notify) this.host.changed();
  }

  reset() {
    this.fromAuto = null;
    this.touched = true;
    for (const w of this.windows) Object.assign(w, { low: this.dataLow, high: this.dataHigh, gamma: 1 });
    this.refresh();
    this.host.changed();
  }

  colorOf(c) {
    return this.host.colorOf?.(c) ?? this.meta.channelColors[c] ?? '#ffffff';
  }

  /** The one channel mono shows (the first visible), or null when mono is off. */
  monoChannel() {
    if (!this.host.mono()) return null;
    const c = this.host.visible().indexOf(true);
    return c >= 0 ? c : 0;
  }

  /** Brings every control in line with the windows, visibility, mono state and colours. */
  refresh() {
    if (!this.rows) return;
    const vis = this.host.visible();
    // In mono only the channel shown is ticked, and the Mono label names it.
    const mono = this.monoChannel();
    this.rows.forEach(({ row, toggle }, c) => {
      const shown = mono === null ? vis[c] : c === mono;
      toggle.checked = shown;
      row.classList.toggle('hidden-channel', !shown);
      const swatch = row.querySelector('.channel-head .swatch');
      if (swatch) swatch.style.background = this.colorOf(c);
    });
    this.monoToggle.checked = mono !== null;
    this.monoName.textContent = mono === null ? '' : `: ${this.meta.channelNames[mono] ?? `channel ${mono + 1}`}`;
    const step = String(this.step());
    for (const b of this.blocks) {
      const w = this.windows[b.cs[0]];
      for (const s of [b.loSlider, b.hiSlider]) {
        s.min = String(this.dataLow);
        s.max = String(this.dataHigh);
        s.step = step;
      }
      b.loSlider.value = String(w.low);
      b.hiSlider.value = String(w.high);
      if (document.activeElement !== b.loNum) b.loNum.value = String(+w.low.toPrecision(8));
      if (document.activeElement !== b.hiNum) b.hiNum.value = String(+w.high.toPrecision(8));
      if (document.activeElement !== b.gamma) b.gamma.value = String(w.gamma);
      b.loNum.step = step;
      b.hiNum.step = step;
      drawHistogram(b, this.hist, w, this.dataLow, this.dataHigh);
    }
  }
}

function clampPerc(input) {
  const v = Math.min(Math.max(Number(input.value) || 0, 0), 50);
  input.value = String(v);
  return v;
}

// Log-scaled counts of the channels in their colours, the part outside the window dimmed, and
// the window's transfer curve.
function drawHistogram(block, hist, w, lo, hi) {
  const { canvas, cs } = block;
  const g = canvas.getContext('2d');
  const W = canvas.width;
  const H = canvas.height;
  g.clearRect(0, 0, W, H);
  g.fillStyle = '#15181c';
  g.fillRect(0, 0, W, H);
  if (hist?.channels) {
    for (const c of cs) {
      const ch = hist.channels[c];
      if (!ch) continue;
      const counts = ch.counts;
      let max = 0;
      for (const n of counts) max = Math.max(max, n);
      const scale = max > 0 ? (H - 2) / Math.log1p(max) : 0;
      g.fillStyle = cs.length > 1 ? withAlpha(block.colorOf(c), 0.55) : block.colorOf(c);
      const bw = W / counts.length;
      counts.forEach((n, i) => {
        const h = Math.log1p(n) * scale;
        if (h > 0) g.fillRect(i * bw, H - h, Math.max(bw, 1), h);
      });
    }
  }
  const x = (v) => ((v - lo) / (hi - lo || 1)) * W;
  const x0 = Math.max(0, Math.min(W, x(w.low)));
  const x1 = Math.max(0, Math.min(W, x(w.high)));
  g.fillStyle = 'rgba(0,0,0,0.55)';
  g.fillRect(0, 0, x0, H);
  g.fillRect(x1, 0, W - x1, H);
  g.strokeStyle = 'rgba(255,255,255,0.8)';
  g.lineWidth = 1;
  g.beginPath();
  for (let i = 0; i <= 32; i += 1) {
    const t = i / 32;
    const px = x0 + (x1 - x0) * t;
    const py = H - 1 - (H - 2) * t ** w.gamma;
    if (i === 0) g.moveTo(px, py);
    else g.lineTo(px, py);
  }
  g.stroke();
}

function withAlpha(hex, a) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return `rgba(255,255,255,${a})`;
  const n = parseInt(m[1], 16);
  return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},${a})`;
}

