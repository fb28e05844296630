// Settings that stay: the display a user sets up (windows, gamma, colours, maps, visible
// channels and layers, layer styles) is stored with the file through the server
// (display_settings) a moment after each change, and restored when the file is opened again, in
// the desktop window or any browser. "Apply to files with the same channels" makes it the default
// of every file whose channel names are these; a file's own settings win over that default.
// "Reset display" returns to the file's defaults (and stores that choice).
import { el } from './dom.js';

const VERSION = 1;
const SAVE_DELAY_MS = 600;

/**
 * ctx: the session's context; host: {channels (ChannelsPanel), looks (Looks), state(),
 * update(patch), changed(), resetWindows()}.
 */
export function mountDisplayStore(side, ctx, host) {
  let lastSaved = null;
  let timer = null;
  let enabled = false;

  function snapshot() {
    const state = host.state();
    return {
      version: VERSION,
      windows: host.channels.windows.map((w) => ({ low: w.low, high: w.high, gamma: w.gamma })),
      ch: state.ch,
      bin: state.bin,
      mono: state.mono,
      looks: host.looks.snapshot(),
    };
  }

  async function save() {
    timer = null;
    const snap = snapshot();
    const text = JSON.stringify(snap);
    if (text === lastSaved) return;
    try {
      await ctx.api.storeDisplaySettings('file', snap);
      lastSaved = text;
      document.body.dataset.displaySaved = String(Date.now());
    } catch (e) {
      ctx.toast(`The display could not be stored: ${e.message}`);
    }
  }

  function apply(saved, { keepHashView }) {
    if (!saved || saved.version !== VERSION || saved.defaults) return false;
    const n = host.channels.windows.length;
    if (Array.isArray(saved.windows) && saved.windows.length === n) {
      saved.windows.forEach((w, c) => {
        const cur = host.channels.windows[c];
        if (Number.isFinite(w?.low) && Number.isFinite(w?.high) && w.high > w.low) Object.assign(cur, { low: w.low, high: w.high });
        if (Number.isFinite(w?.gamma) && w.gamma > 0) cur.gamma = Math.min(Math.max(w.gamma, 0.1), 10);
      });
      host.channels.fromAuto = null;
      host.channels.touched = true;
    }
    host.looks.load(saved.looks);
    // What the address names (a shared link) wins over what was stored.
    const patch = {};
    const valid = (list, count) => Array.isArray(list) && list.every((i) => Number.isInteger(i) && i >= 0 && i < count);
    if (!keepHashView.ch && (saved.ch === null || valid(saved.ch, n))) patch.ch = saved.ch && saved.ch.length < n ? saved.ch : null;
    if (!keepHashView.bin && valid(saved.bin, ctx.meta.binaryNames.length)) patch.bin = saved.bin;
    if (!keepHashView.mono && typeof saved.mono === 'boolean') patch.mono = saved.mono;
    host.update(patch);
    host.channels.refresh();
    return true;
  }

  const store = {
    /** Restores the stored display (the file's own, else the default of its channel names). */
    async restore() {
      const hash = new URLSearchParams(location.hash.replace(/^#/, ''));
      const keepHashView = { ch: hash.has('ch'), bin: hash.has('bin'), mono: hash.has('mono') };
      try {
        const own = await ctx.api.displaySettings('file');
        let used = own ? apply(own, { keepHashView }) : false;
        if (!own) {
          const byChannels = await ctx.api.displaySettings('channels');
          used = byChannels ? apply(byChannels, { keepHashView }) : false;
        }
        document.body.dataset.displayRestored = used ? 'stored' : 'defaults';
      } catch (e) {
        document.body.dataset.displayRestored = 'failed';
        ctx.toast(`The stored display could not be read: ${e.message}`);
      }
      lastSaved = JSON.stringify(snapshot());
      enabled = true;
    },
    /** Called after every change of the display: stores it a moment later. */
    changed() {
      if (!enabled) return;
      clearTimeout(timer);
      timer = setTimeout(save, SAVE_DELAY_MS);
    },
    /** Stores a pending change at once (the page is going away). */
    flush() {
      if (timer) {
        clearTimeout(timer);
        save();
      }
    },
    async reset() {
      host.looks.reset(false);
      host.update({ ch: null, bin: [], mono: false });
      await host.resetWindows();
      clearTimeout(timer);
      timer = null;
      // The defaults as they are now count as stored: the file's record says "defaults".
      lastSaved = JSON.stringify(snapshot());
      try {
        await ctx.api.storeDisplaySettings('file', { version: VERSION, defaults: true });
      } catch (e) {
        ctx.toast(`The display could not be stored: ${e.message}`);
      }
      host.changed();
    },
    async applyToSameChannels() {
      try {
        await ctx.api.storeDisplaySettings('channels', snapshot());
        ctx.toast('This display is now the default of files with the same channels.');
      } catch (e) {
        ctx.toast(`The default could not be stored: ${e.message}`);
      }
    },
  };

  side.append(el('div', { class: 'display-store' },
    el('button', { type: 'button', class: 'btn', id: 'btn-reset-display', title: "Return to the file's own default display",
      onclick: () => store.reset() }, 'Reset display'),
    el('button', { type: 'button', class: 'btn', id: 'btn-apply-channels',
      title: 'Make this display the default of every file with the same channel names',
      onclick: () => store.applyToSameChannels() }, 'Apply to files with the same channels')));
  addEventListener('pagehide', () => store.flush());
  return store;
}
