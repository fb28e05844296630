// Settings that stay: the display a user sets up (windows, gamma, colours, maps, visible
// channels and layers, layer styles) is stored with the file through the server
// (display_settings) a moment after each change, and restored when the file is opened again, in
// the desktop window or any browser. "Apply to files with the same channels" makes it the default
// of every file whose channel names are these; a file's own settings win over that default.
// "Reset display" returns to the file's defaults (and stores that choice, until a display is
// made the default of its channels later).
import { el } from './dom.js';

const VERSION = 1;
const SAVE_DELAY_MS = 600;

/**
 * Applies a stored display ({version, windows, ch, bin, mono, looks}) to the host's controls;
 * false when it is not one this page can use. What the address names (a shared link) wins over
 * what was stored.
 */
function apply(saved, meta, host, keepHashView) {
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
  const patch = {};
  const valid = (list, count) => Array.isArray(list) && list.every((i) => Number.isInteger(i) && i >= 0 && i < count);
  if (!keepHashView.ch && (saved.ch === null || valid(saved.ch, n))) patch.ch = saved.ch && saved.ch.length < n ? saved.ch : null;
  if (!keepHashView.bin && valid(saved.bin, meta.binaryNames.length)) patch.bin = saved.bin;
  if (!keepHashView.mono && typeof saved.mono === 'boolean') patch.mono = saved.mono;
  host.update(patch);
  host.channels.refresh();
  return true;
}

/**
 * Whether the default of files with the same channels is used for a file: when the file keeps
 * no display of its own, or was reset before that default was last stored ("Reset display"
 * returns a file to its own defaults until another display is made the channels' default).
 */
function channelsDefaultReaches(own, byChannels) {
  if (!byChannels) return false;
  if (!own) return true;
  if (!own.defaults) return false;
  const at = (r) => (Number.isFinite(r?.at) ? r.at : 0);
  return at(byChannels) > at(own);
}

/**
 * The stored displays of the open file: a promise of [its own, the default of its channel
 * names] (each null when none), whose failure is reported by restoreDisplay.
 */
export function storedDisplays(api) {
  const stored = Promise.all([api.displaySettings('file'), api.displaySettings('channels')]);
  stored.catch(() => {});
  return stored;
}

/**
 * Restores the stored display (the file's own, else the default of its channel names) before
 * the first frame is drawn. stored: the promise of [own, byChannels] (see storedDisplays);
 * host: {channels (ChannelsPanel), looks (Looks), update(patch)}. The body's
 * data-display-restored tells what was used: "stored", "defaults" or "failed".
 */
export async function restoreDisplay(stored, meta, host, toast) {
  const hash = new URLSearchParams(location.hash.replace(/^#/, ''));
  const keepHashView = { ch: hash.has('ch'), bin: hash.has('bin'), mono: hash.has('mono') };
  try {
    const [own, byChannels] = await stored;
    const used = apply(own, meta, host, keepHashView)
      || (channelsDefaultReaches(own, byChannels) && apply(byChannels, meta, host, keepHashView));
    document.body.dataset.displayRestored = used ? 'stored' : 'defaults';
  } catch (e) {
    document.body.dataset.displayRestored = 'failed';
    toast(`The stored display could not be read: ${e.message}`);
  }
}

/**
 * The panel that keeps the display stored, mounted once the display is restored.
 * ctx: the session's context; host: {channels (ChannelsPanel), looks (Looks), state(),
 * update(patch), changed(), resetWindows()}.
 */
export function mountDisplayStore(side, ctx, host) {
  let timer = null;
  let resetting = false;

  function snapshot() {
    const state = host.state();
    return {
      version: VERSION,
      windows: host.channels.windows.map((w) => ({ low: w.low, high: w.high, gamma: w.gamma })),
      ch: state.ch,
      bin: state.bin,
      mono: state.mono,
      looks: host.looks.snapshot(),
      ...(host.plateControls?.() ? { plateControls: host.plateControls() } : {}),
    };
  }

  // The display as restored counts as stored.
  let lastSaved = JSON.stringify(snapshot());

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

  const store = {
    /** The display as it is now, in its stored form (for a movie made on the server). */
    snapshot,
    /** Called after every change of the display: stores it a moment later. */
    changed() {
      if (resetting) return;
      clearTimeout(timer);
      timer = setTimeout(save, SAVE_DELAY_MS);
    },
    /**
     * The display now shown came from the address (a link, or a page that changed this one's
     * fragment): it is shown, but counts as stored until the user changes something.
     */
    adopt() {
      clearTimeout(timer);
      timer = null;
      lastSaved = JSON.stringify(snapshot());
    },
    /** Stores a pending change at once (the page is going away). */
    flush() {
      if (timer) {
        clearTimeout(timer);
        save();
      }
    },
    async reset() {
      // Nothing of the way back is stored: the record says "defaults" when it is done.
      resetting = true;
      clearTimeout(timer);
      timer = null;
      try {
        host.looks.reset();
        host.update({ ch: null, bin: [], mono: false });
        await host.resetWindows();
      } finally {
        resetting = false;
      }
      // The defaults as they are now count as stored: the file's record says "defaults".
      lastSaved = JSON.stringify(snapshot());
      try {
        await ctx.api.storeDisplaySettings('file', { version: VERSION, defaults: true, at: Date.now() });
      } catch (e) {
        ctx.toast(`The display could not be stored: ${e.message}`);
      }
      host.changed();
    },
    async applyToSameChannels() {
      try {
        await ctx.api.storeDisplaySettings('channels', { ...snapshot(), at: Date.now() });
        ctx.toast('This display is now the default of files with the same channels.');
      } catch (e) {
        ctx.toast(`The default could not be stored: ${e.message}`);
      }
    },
  };

  const buttons = side.appendChild(el('div', { class: 'display-store' },
    el('button', { type: 'button', class: 'btn', id: 'btn-reset-display', title: "Return to the file's own default display",
      onclick: () => store.reset() }, 'Reset display'),
    el('button', { type: 'button', class: 'btn', id: 'btn-apply-channels',
      title: 'Make this display the default of every file with the same channel names',
      onclick: () => store.applyToSameChannels() }, 'Apply to files with the same channels')));
  // The buttons go with the document (the next one builds its own).
  ctx.on('document', () => buttons.remove());
  addEventListener('pagehide', () => store.flush());
  return store;
}
