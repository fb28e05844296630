// "Export…": every way out of the viewer in one dialog. The view as PNG (screen or full
// resolution), a montage (the visible channels side by side with the composite, or a grid over
// Z or time), a movie along a dimension, and the file or the frames shown as OME-TIFF. Movies
// and OME-TIFF are jobs on the server: a progress bar with the frame count, Cancel, and the file
// downloaded when done.
import { el } from './dom.js';
import { keyedFetch } from './access.js';

const POLL_MS = 250;

function download(blob, name) {
  const a = el('a', { href: URL.createObjectURL(blob), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

/** A server job: started by POST to `route` with `body`, followed until it ends, then fetched. */
async function runJob(ctx, route, body, onProgress, signal) {
  const start = await keyedFetch(ctx.api.url(route), { method: 'POST', body: JSON.stringify(body), cache: 'no-store' });
  const answer = await start.json().catch(() => ({}));
  if (!start.ok) throw new Error(answer.error ?? `the server answered ${start.status}`);
  const id = answer.job;
  const cancel = () => keyedFetch(`${ctx.api.base}/api/v1/jobs/${id}`, { method: 'DELETE' }).catch(() => {});
  signal.addEventListener('abort', cancel, { once: true });
  for (;;) {
    if (signal.aborted) throw new DOMException('cancelled', 'AbortError');
    const res = await keyedFetch(`${ctx.api.base}/api/v1/jobs/${id}`, { cache: 'no-store' });
    const s = await res.json();
    onProgress(s.done ?? 0, s.total ?? 0);
    if (s.state === 'failed') throw new Error(s.error ?? 'the job failed');
    if (s.state === 'cancelled') throw new DOMException('cancelled', 'AbortError');
    if (s.state === 'done') {
      const file = await keyedFetch(`${ctx.api.base}/api/v1/jobs/${id}/result`, { cache: 'no-store' });
      if (!file.ok) throw new Error(`the result could not be fetched (${file.status})`);
      return { blob: await file.blob(), name: s.name };
    }
    await new Promise((r) => { setTimeout(r, POLL_MS); });
  }
}

/** A picture of one frame as the tiles draw it, from the thumbnail route (8-bit RGB PNG). */
async function thumbnail(ctx, seq, size, display) {
  const q = new URLSearchParams({ doc_id: ctx.api.docId, seqindex: String(seq), size: String(size), format: 'png' });
  if (display.selchannels !== undefined) q.set('selchannels', display.selchannels.toString(16));
  if (display.luts) q.set('luts', btoa(JSON.stringify(display.luts)));
  if (display.mono) q.set('channelinmono', '1');
  const res = await keyedFetch(`${ctx.api.base}/api/v1/thumbnail?${q}`, { cache: 'no-store' });
  if (!res.ok) throw new Error(`a picture could not be made (${res.status})`);
  return createImageBitmap(await res.blob());
}

/**
 * The montage: pictures in a grid with their labels under them and one scale bar, as a PNG.
 * mode "channels": each visible channel alone, then the composite; "z" / "t": every `step`th
 * plane or time point of the current frame's position.
 */
export async function montagePng(ctx, { mode = 'channels', step = 1, size = 384 } = {}) {
  const { meta } = ctx;
  const state = ctx.state();
  const render = ctx.render();
  const seq = ctx.seqindex();
  const tiles = [];
  if (mode === 'channels') {
    const visible = state.ch ?? meta.channelNames.map((_, c) => c);
    for (const c of visible) {
      tiles.push({ label: String(meta.channelNames[c] ?? `Channel ${c + 1}`), seq, display: { ...render, selchannels: meta.isRgb ? 2 - c : c, mono: false } });
    }
    tiles.push({ label: 'Composite', seq, display: render });
  } else {
    const d = ctx.dims.find((x) => x.letter === mode);
    if (!d) throw new Error(`the file has no ${mode === 'z' ? 'Z planes' : 'time points'}`);
    for (let i = 0; i < d.size; i += Math.max(1, step)) {
      const s = ctx.frameOf({ ...state.loop, [mode]: i });
      if (s < 0) continue;
      const when = mode === 't' ? ctx.acqTime?.(s) : null;
      tiles.push({ label: when ? `${d.name} ${i + 1} · ${when}` : `${d.name} ${i + 1}`, seq: s, display: render });
    }
  }
  const pictures = await Promise.all(tiles.map((t) => thumbnail(ctx, t.seq, size, t.display)));
  const cols = Math.ceil(Math.sqrt(pictures.length));
  const rows = Math.ceil(pictures.length / cols);
  const w = pictures[0].width;
  const h = pictures[0].height;
  const label = Math.max(14, Math.round(size / 20));
  const gap = 4;
  const canvas = el('canvas', { width: cols * (w + gap) - gap, height: rows * (h + label + gap * 2) });
  const g = canvas.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.font = `${Math.round(label * 0.8)}px system-ui, sans-serif`;
  g.fillStyle = '#fff';
  g.textBaseline = 'top';
  pictures.forEach((p, i) => {
    const x = (i % cols) * (w + gap);
    const y = Math.floor(i / cols) * (h + label + gap * 2);
    g.drawImage(p, x, y);
    g.fillText(tiles[i].label, x + 4, y + h + gap);
  });
  // One scale bar, in the last picture's corner.
  const cal = meta.calibration;
  if (cal > 0) {
    const umPerPx = (cal * Math.max(meta.width, meta.height)) / Math.max(w, h);
    const { niceLength } = await import('./export.js');
    const len = niceLength((w / 4) * umPerPx);
    const bar = Math.round(len / umPerPx);
    const i = pictures.length - 1;
    const x = (i % cols) * (w + gap) + w - bar - 8;
    const y = Math.floor(i / cols) * (h + label + gap * 2) + h - 10;
    g.fillRect(x, y, bar, 4);
    g.textAlign = 'center';
    g.textBaseline = 'bottom';
    g.fillText(`${len} µm`, x + bar / 2, y - 2);
  }
  canvas.dataset.tiles = String(pictures.length);
  const blob = await new Promise((resolve) => { canvas.toBlob(resolve, 'image/png'); });
  return { blob, width: canvas.width, height: canvas.height, labels: tiles.map((t) => t.label) };
}

/**
 * Mounts the dialog. ctx: the session's context; host: {exportPng(full), displaySnapshot()}.
 * Returns {open()}.
 */
export function mountExportDialog(ctx, host) {
  const dims = ctx.dims.filter((d) => d.size > 1);
  const defaultDim = dims.find((d) => d.letter === 't') ?? dims[0];
  const option = (value, text) => el('option', { value }, text);

  // Picture.
  const res = el('select', { id: 'export-res', 'aria-label': 'Resolution of the saved image' },
    option('screen', 'screen'), option('full', 'full resolution'));
  const png = el('button', { type: 'button', class: 'btn', id: 'btn-export', onclick: () => host.exportPng(res.value === 'full') }, 'Save PNG');

  // Montage.
  const montageMode = el('select', { id: 'montage-mode', 'aria-label': 'Montage of' },
    option('channels', 'the visible channels and the composite'),
    ...dims.filter((d) => d.letter === 'z' || d.letter === 't').map((d) => option(d.letter, `every Nth ${d.name}`)));
  const montageStep = el('input', { type: 'number', id: 'montage-step', min: '1', value: '1', 'aria-label': 'Every Nth', class: 'num' });
  const montage = el('button', { type: 'button', class: 'btn', id: 'btn-montage' }, 'Save montage');

  // Movie.
  const dimSel = el('select', { id: 'movie-dim', 'aria-label': 'Movie along' }, ...dims.map((d) => option(d.letter, d.name)));
  if (defaultDim) dimSel.value = defaultDim.letter;
  const from = el('input', { type: 'number', id: 'movie-from', min: '1', value: '1', class: 'num', 'aria-label': 'From' });
  const to = el('input', { type: 'number', id: 'movie-to', min: '1', class: 'num', 'aria-label': 'To' });
  const every = el('input', { type: 'number', id: 'movie-step', min: '1', value: '1', class: 'num', 'aria-label': 'Every Nth frame' });
  const clock = el('select', { id: 'movie-clock', 'aria-label': 'Speed' }, option('fps', 'frames per second'), option('speed', '× real time'));
  const rate = el('input', { type: 'number', id: 'movie-rate', min: '0.1', step: '0.1', value: '10', class: 'num', 'aria-label': 'Rate' });
  const level = el('select', { id: 'movie-level', 'aria-label': 'Resolution' },
    option('0', 'full'), option('1', 'half'), option('2', 'quarter'));
  const format = el('select', { id: 'movie-format', 'aria-label': 'Format' }, option('mp4', 'MP4 (H.264)'), option('webm', 'WebM (VP9)'));
  const area = el('select', { id: 'movie-area', 'aria-label': 'Part of the image' },
    option('all', 'the whole image'), option('view', 'the part in view'));
  const box = (id, text, checked = false) => el('label', { class: 'check' }, el('input', { type: 'checkbox', id, checked }), ` ${text}`);
  const overlays = el('div', { class: 'export-row' }, box('movie-timestamp', 'time stamp', true), box('movie-z', 'Z position'),
    box('movie-scalebar', 'scale bar', ctx.meta.calibration > 0), box('movie-legend', 'legend'),
    box('movie-annotations', 'annotations'));
  const title = el('input', { type: 'text', id: 'movie-title', placeholder: 'title (optional)', 'aria-label': 'Title', maxlength: '200' });
  const movie = el('button', { type: 'button', class: 'btn primary', id: 'btn-movie' }, 'Make movie');
  const syncRange = () => {
    const d = dims.find((x) => x.letter === dimSel.value);
    to.max = from.max = String(d?.size ?? 1);
    to.value = String(d?.size ?? 1);
    from.value = '1';
  };
  dimSel.addEventListener('change', syncRange);
  syncRange();

  // OME-TIFF.
  const tiffWhat = el('select', { id: 'tiff-what', 'aria-label': 'OME-TIFF of' }, option('file', 'the whole file'), option('shown', 'the frame shown'));
  const tiff = el('button', { type: 'button', class: 'btn', id: 'btn-ome-tiff' }, 'Export OME-TIFF');

  // Progress of a job, with Cancel.
  const bar = el('progress', { id: 'export-progress', max: '1', value: '0' });
  const count = el('span', { id: 'export-count', class: 'calm' });
  const cancel = el('button', { type: 'button', class: 'btn', id: 'export-cancel', disabled: true }, 'Cancel');
  const message = el('p', { id: 'export-message', class: 'calm', role: 'status' });
  let running = null;

  const section = (heading, ...rows) => el('section', { class: 'export-section' }, el('h3', {}, heading), ...rows);
  const closeBtn = el('button', { type: 'button', class: 'btn', onclick: () => dialog.close() }, 'Close');
  const dialog = el('dialog', { id: 'export-dialog', class: 'export-dialog', 'aria-label': 'Export' },
    el('h2', {}, 'Export'),
    section('Picture', el('div', { class: 'export-row' }, res, png)),
    section('Montage', el('div', { class: 'export-row' }, montageMode, el('label', {}, 'N ', montageStep), montage)),
    dims.length ? section('Movie',
      el('div', { class: 'export-row' }, 'along ', dimSel, ' from ', from, ' to ', to, ' every ', every),
      el('div', { class: 'export-row' }, clock, rate, level, format, area),
      overlays, el('div', { class: 'export-row' }, title, movie)) : null,
    section('OME-TIFF', el('div', { class: 'export-row' }, tiffWhat, tiff)),
    el('div', { class: 'export-row export-progress' }, bar, count, cancel),
    message,
    el('div', { class: 'export-row end' }, closeBtn));
  document.body.append(dialog);
  ctx.on('document', () => { running?.abort(); dialog.remove(); });

  const job = async (route, body, what) => {
    if (running) return;
    running = new AbortController();
    cancel.disabled = false;
    bar.value = 0;
    count.textContent = '';
    message.textContent = `${what}…`;
    dialog.dataset.job = 'running';
    try {
      const { blob, name } = await runJob(ctx, route, body, (done, total) => {
        bar.max = Math.max(total, 1);
        bar.value = done;
        count.textContent = total ? `${done} of ${total}` : '';
      }, running.signal);
      dialog.dataset.resultSize = String(blob.size);
      dialog.dataset.resultType = blob.type;
      host.lastResult = blob;
      download(blob, name);
      message.textContent = `${what}: done (${(blob.size / 2 ** 20).toFixed(1)} MiB).`;
      dialog.dataset.job = 'done';
    } catch (e) {
      const cancelled = e.name === 'AbortError';
      message.textContent = cancelled ? `${what}: cancelled.` : `${what} failed: ${e.message}`;
      dialog.dataset.job = cancelled ? 'cancelled' : 'failed';
    } finally {
      running = null;
      cancel.disabled = true;
    }
  };
  cancel.addEventListener('click', () => running?.abort());

  movie.addEventListener('click', async () => {
    const dim = dimSel.value;
    const others = {};
    for (const d of ctx.dims) if (d.letter !== dim) others[d.letter] = ctx.state().loop[d.letter] ?? 0;
    const a = Math.max(1, Number(from.value) || 1) - 1;
    const b = Math.max(a + 1, Number(to.value) || 1) - 1;
    const body = {
      dim, range: [a, b], step: Math.max(1, Math.round(Number(every.value) || 1)), at: others, level: Number(level.value), format: format.value,
      timestamp: dialog.querySelector('#movie-timestamp').checked, z: dialog.querySelector('#movie-z').checked,
      scalebar: dialog.querySelector('#movie-scalebar').checked, legend: dialog.querySelector('#movie-legend').checked,
      title: title.value, display: host.displaySnapshot(),
      annotations: dialog.querySelector('#movie-annotations').checked,
    };
    // The view's Z projection goes with a movie along another dimension; the part in view as
    // full-resolution pixels.
    const projection = ctx.render().projection;
    if (projection && projection.dim !== dim) body.projection = projection;
    if (area.value === 'view') {
      try {
        const { shownRegion } = await import('./export.js');
        const r = shownRegion(ctx);
        body.rect = [r.x, r.y, r.w, r.h];
      } catch (e) {
        message.textContent = `Movie: ${e.message}`;
        return;
      }
    }
    if (clock.value === 'speed') body.speed = Number(rate.value) || 1;
    else body.fps = Number(rate.value) || 10;
    job('movie', body, 'Movie');
  });
  tiff.addEventListener('click', () => {
    const body = { format: 'ome-tiff' };
    if (tiffWhat.value === 'shown') {
      const loop = ctx.state().loop;
      body.frames = ctx.dims.map((d) => `${d.letter}=${loop[d.letter] ?? 0}`).join(',');
    }
    job('export_job', body, 'OME-TIFF');
  });
  montage.addEventListener('click', async () => {
    message.textContent = 'Montage…';
    try {
      const m = await montagePng(ctx, { mode: montageMode.value, step: Number(montageStep.value) || 1 });
      dialog.dataset.montage = JSON.stringify({ width: m.width, height: m.height, labels: m.labels });
      download(m.blob, `tqv-montage-${ctx.seqindex()}.png`);
      message.textContent = `Montage: ${m.labels.length} pictures, ${m.width} × ${m.height}.`;
    } catch (e) {
      message.textContent = `Montage failed: ${e.message}`;
    }
  });
  return {
    /** Opens the dialog; `part` "movie" puts the focus on the movie's first choice. */
    open(part) {
      if (!dialog.open) dialog.showModal();
      if (part === 'movie') (dialog.querySelector('#movie-dim') ?? movie).focus();
    },
  };
}
