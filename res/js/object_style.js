// The object table's columns as the page shows them, and how colouring, filtering and the
// selection of objects travel: in the address (objcolor=mean_1:viridis:100:900,
// objfilter=pixels:200:5000,circularity:0.5:1) and in the layer style of every tile.

export const COLOR_MAPS = ['viridis', 'magma', 'inferno', 'cividis', 'fire', 'ice', 'grays'];
// What the tiles carry of a selection: a request line holds at most 8 KiB.
export const MAX_DRAWN_SELECTION = 256;

const KEY_RE = /^[a-z_]+(?:_\d+)?$/;
const num = (t) => (t.trim() === '' ? NaN : Number(t));

/** {column, colormap, min, max} of an objcolor text, or null. */
export function parseObjColor(text) {
  const m = /^([a-z0-9_]+):([a-z]+):([^:]+):([^:]+)$/.exec(String(text ?? ''));
  if (!m || !KEY_RE.test(m[1]) || !COLOR_MAPS.includes(m[2])) return null;
  const min = num(m[3]);
  const max = num(m[4]);
  if (!Number.isFinite(min) || !Number.isFinite(max)) return null;
  return { column: m[1], colormap: m[2], min, max };
}

export function formatObjColor(c) {
  return c ? `${c.column}:${c.colormap}:${c.min}:${c.max}` : null;
}

/** [{column, min, max}] of an objfilter text (ranges separated by commas); [] when none holds. */
export function parseObjFilter(text) {
  const out = [];
  for (const part of String(text ?? '').split(',')) {
    const m = /^([a-z0-9_]+):([^:]+):([^:]+)$/.exec(part);
    if (!m || !KEY_RE.test(m[1])) continue;
    const min = num(m[2]);
    const max = num(m[3]);
    if (Number.isFinite(min) && Number.isFinite(max) && min <= max) out.push({ column: m[1], min, max });
  }
  return out.slice(0, 16);
}

export function formatObjFilter(filters) {
  return filters?.length ? filters.map((f) => `${f.column}:${f.min}:${f.max}`).join(',') : null;
}

/**
 * The columns of a table answer: [{key, title, values, integer, channel}] in table order. Keys
 * are the server's column names, per-channel ones with the channel's index ("mean_1"); titles
 * name the channel and the unit; area and perimeter are in µm where the image is calibrated.
 */
export function objectColumns(table) {
  const c = table.columns;
  const cal = table.calibration;
  const cols = [];
  const add = (key, title, values, integer = false, channel = null) => cols.push({ key, title, values, integer, channel });
  add('id', 'Id', c.id, true);
  if (cal) add('area_um2', 'Area (µm²)', c.area_um2);
  add('pixels', 'Area (px)', c.pixels, true);
  add('centroid_x', 'X (px)', c.centroid_x);
  add('centroid_y', 'Y (px)', c.centroid_y);
  add('bbox_x', 'Box x', c.bbox_x, true);
  add('bbox_y', 'Box y', c.bbox_y, true);
  add('bbox_w', 'Box width', c.bbox_w, true);
  add('bbox_h', 'Box height', c.bbox_h, true);
  if (cal) add('perimeter_um', 'Perimeter (µm)', c.perimeter_um);
  add('perimeter_px', 'Perimeter (px)', c.perimeter_px, true);
  add('circularity', 'Circularity', c.circularity);
  add('major_axis_px', 'Major axis (px)', c.major_axis_px);
  add('minor_axis_px', 'Minor axis (px)', c.minor_axis_px);
  add('eccentricity', 'Eccentricity', c.eccentricity);
  add('orientation_deg', 'Orientation (°)', c.orientation_deg);
  add('touches_border', 'On border', c.touches_border.map((b) => (b ? 1 : 0)), true);
  const stats = [['mean', 'Mean'], ['std', 'Std'], ['min', 'Min'], ['max', 'Max'], ['sum', 'Sum'], ['nan', 'NaN']];
  for (const [k, label] of stats) {
    (c[k] ?? []).forEach((values, ch) => {
      add(`${k}_${ch}`, `${label} ${table.channels[ch] || `channel ${ch + 1}`}`, values, k === 'sum' || k === 'nan' || k === 'min' || k === 'max', ch);
    });
  }
  return cols;
}

/** The columns shown first: id, area, position, shape and every channel's mean. */
export function defaultShown(columns) {
  const first = new Set(['id', 'area_um2', 'centroid_x', 'centroid_y', 'circularity', 'eccentricity', 'touches_border']);
  if (!columns.some((c) => c.key === 'area_um2')) first.add('pixels');
  return columns.filter((c) => first.has(c.key) || c.key.startsWith('mean_')).map((c) => c.key);
}

/** One row object per object: {key: value}. */
export function objectRows(columns, count) {
  const rows = new Array(count);
  for (let i = 0; i < count; i += 1) {
    const r = {};
    for (const col of columns) r[col.key] = col.values[i];
    rows[i] = r;
  }
  return rows;
}

/** Whether a row lies inside every range (a missing value lies outside). */
export function passes(row, filters) {
  for (const f of filters) {
    const v = row[f.column];
    if (typeof v !== 'number' || !(v >= f.min && v <= f.max)) return false;
  }
  return true;
}

/** (min, max) of the finite values of a column, or null. */
export function columnRange(values) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (typeof v !== 'number' || !Number.isFinite(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return lo <= hi ? [lo, hi] : null;
}

/**
 * Adds the objects' look to a tile's layer styles: `binstyle` (the layers' own styles, or
 * undefined) gets a record for `layer` carrying colorby, filter and selected, the other layers
 * keeping theirs. Returns the styles, or undefined when nothing is asked.
 */
export function withObjectStyle(binstyle, layerCount, layer, { colorby, filter, selected }) {
  if (!colorby && !filter?.length && !selected?.length) return binstyle;
  const styles = Array.from({ length: layerCount }, (_, i) => ({ ...(binstyle?.[i] ?? {}) }));
  const s = styles[layer];
  if (!s) return binstyle;
  if (colorby) s.colorby = { column: colorby.column, colormap: colorby.colormap, min: colorby.min, max: colorby.max };
  if (filter?.length) s.filter = filter.map((f) => ({ column: f.column, min: f.min, max: f.max }));
  if (selected?.length) s.selected = selected.slice(0, MAX_DRAWN_SELECTION);
  return styles;
}
