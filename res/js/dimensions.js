// One slider per loop dimension (Time, Position/Well, Z, …), the acquisition time of the frame
// beside the time slider, and playback through time or Z at a chosen rate. Playback moves on
// only once the shown frame is completely drawn, so every frame shown is a whole frame.
import { el } from './dom.js';

const RATES = [1, 2, 5, 10, 15, 25, 30];

export class DimensionsBar {
  /**
   * dims: [{letter, name, size}]; host: {setLoop(letter, index), whenDrawn(): Promise,
   * acqTime(seq): text|null, label(letter, index): text|null (the value's text, e.g. a well's name)}.
   */
  constructor(container, dims, host) {
    this.dims = dims;
    this.host = host;
    this.playing = null;
    this.sliders = {};
    container.replaceChildren();
    container.hidden = dims.length === 0;
    for (const d of dims) {
      const slider = el('input', {
        type: 'range', min: '0', max: String(d.size - 1), step: '1', value: '0', id: `dim-${d.letter}`,
        'aria-label': d.name, disabled: d.size < 2,
        oninput: (e) => host.setLoop(d.letter, Number(e.target.value)),
      });
      const value = el('output', { class: 'dim-value', for: `dim-${d.letter}` });
      const extra = el('span', { class: 'dim-extra' });
      const row = el('div', { class: 'dim-row', 'data-dim': d.letter },
        el('label', { class: 'dim-name', for: `dim-${d.letter}` }, d.name), slider, value, extra);
      if ((d.letter === 't' || d.letter === 'z') && d.size > 1) {
        const button = el('button', { type: 'button', class: 'btn play', 'aria-label': `Play ${d.name}`,
          onclick: () => this.toggle(d.letter) }, '▶');
        const rate = el('select', { class: 'fps', 'aria-label': `${d.name}: frames per second` },
          RATES.map((r) => el('option', { value: String(r), selected: r === (d.letter === 'z' ? 10 : 5) }, `${r} fps`)));
        row.insertBefore(button, slider);
        row.append(rate);
        this.sliders[d.letter] = { slider, value, extra, button, rate };
      } else {
        this.sliders[d.letter] = { slider, value, extra };
      }
      container.append(row);
    }
  }

  update(loop, seq) {
    for (const d of this.dims) {
      const s = this.sliders[d.letter];
      const i = loop[d.letter] ?? 0;
      s.slider.value = String(i);
      s.value.textContent = this.host.label?.(d.letter, i) ?? `${i + 1} / ${d.size}`;
      if (d.letter === 't') s.extra.textContent = this.host.acqTime(seq) ?? '';
    }
  }

  /** The dimension playback uses by default: time, else Z. */
  defaultPlayDim() {
    return ['t', 'z'].find((l) => this.dims.some((d) => d.letter === l && d.size > 1)) ?? null;
  }

  toggle(letter = this.playing ?? this.defaultPlayDim()) {
    if (!letter) return;
    if (this.playing === letter) this.stop();
    else this.play(letter);
  }

  play(letter) {
    this.stop();
    const d = this.dims.find((x) => x.letter === letter);
    const s = this.sliders[letter];
    if (!d || !s?.button) return;
    this.playing = letter;
    s.button.textContent = '⏸';
    s.button.setAttribute('aria-label', `Pause ${d.name}`);
    const run = async (token) => {
      while (this.playToken === token) {
        const started = performance.now();
        const next = (Number(s.slider.value) + 1) % d.size;
        this.host.setLoop(letter, next);
        await this.host.whenDrawn();
        const wait = 1000 / Number(s.rate.value) - (performance.now() - started);
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      }
    };
    this.playToken = {};
    run(this.playToken).catch(() => this.stop());
  }

  stop() {
    this.playToken = null;
    if (!this.playing) return;
    const d = this.dims.find((x) => x.letter === this.playing);
    const s = this.sliders[this.playing];
    s.button.textContent = '▶';
    s.button.setAttribute('aria-label', `Play ${d.name}`);
    this.playing = null;
  }
}
