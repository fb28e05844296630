// The objects' plots on uPlot: a histogram of one column and a scatter plot of two, each showing
// the selected objects on top and selecting the objects of a brushed range; and the object count
// over a dimension, a click on which goes to that frame.

const BINS = 40;
const MAX_DOTS = 20000;
const W = (box) => Math.max(200, box.clientWidth || 320);

function finite(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

/** Bin edges and counts of values over [lo, hi]. */
export function histogram(values, lo, hi, bins = BINS) {
  const counts = new Array(bins).fill(0);
  const width = hi > lo ? (hi - lo) / bins : 1;
  for (const v of values) {
    if (!finite(v)) continue;
    const i = Math.min(bins - 1, Math.max(0, Math.floor((v - lo) / width)));
    counts[i] += 1;
  }
  const centres = counts.map((_, i) => lo + (i + 0.5) * width);
  return { centres, counts, width };
}

/**
 * A histogram (kind "histogram", column x) or scatter plot (kind "scatter", columns x and y) of
 * rows; a brushed range selects the objects inside it (onBrush(ids, {x: [lo, hi], y}). Returns {mark(selected),
 * destroy()}.
 */
export function makeBrushPlot(uPlot, box, { kind, rows, x, y, title, ytitle, onBrush }) {
  box.replaceChildren();
  const xs = rows.map((r) => r[x]);
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of xs) if (finite(v)) lo = Math.min(lo, v), hi = Math.max(hi, v);
  if (!(lo <= hi)) return { mark() {}, destroy() {} };
  if (lo === hi) hi = lo + 1;
  let plot;
  let mark;
  const brushed = (u) => {
    const s = u.select;
    if (s.width < 2) return;
    const x0 = u.posToVal(s.left, 'x');
    const x1 = u.posToVal(s.left + s.width, 'x');
    let ids;
    const range = { x: [x0, x1] };
    if (kind === 'histogram') {
      ids = rows.filter((r) => r[x] >= x0 && r[x] <= x1).map((r) => r.id);
    } else {
      const y1 = u.posToVal(s.top, 'y');
      const y0 = u.posToVal(s.top + s.height, 'y');
      range.y = [y0, y1];
      ids = rows.filter((r) => r[x] >= x0 && r[x] <= x1 && r[y] >= y0 && r[y] <= y1).map((r) => r.id);
    }
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    setTimeout(() => onBrush(ids, range), 0);
  };
  const common = {
    width: W(box), height: 150, legend: { show: false },
    cursor: { drag: { x: true, y: kind === 'scatter', setScale: false } },
    hooks: { setSelect: [brushed] },
  };
  if (kind === 'histogram') {
    const h = histogram(xs, lo, hi);
    const bars = uPlot.paths.bars({ size: [0.9, Infinity] });
    const data = [h.centres, h.counts, h.counts.map(() => 0)];
    plot = new uPlot({
      ...common,
      title,
      scales: { x: { time: false, range: [lo, hi] } },
      axes: [{ stroke: '#c8ccd2' }, { stroke: '#c8ccd2', size: 40 }],
      series: [{}, { label: 'objects', stroke: '#5aa9ff', fill: '#5aa9ff80', paths: bars, points: { show: false } },
        { label: 'selected', stroke: '#ffffff', fill: '#ffffffc0', paths: bars, points: { show: false } }],
    }, data, box);
    mark = (selected) => {
      const sel = histogram(rows.filter((r) => selected.has(r.id)).map((r) => r[x]), lo, hi).counts;
      plot.setData([h.centres, h.counts, sel]);
    };
  } else {
    // At most MAX_DOTS objects drawn (an even sample of the rest); brushing counts them all.
    let order = rows.map((_, i) => i).filter((i) => finite(rows[i][x]) && finite(rows[i][y]));
    if (order.length > MAX_DOTS) {
      const step = order.length / MAX_DOTS;
      order = Array.from({ length: MAX_DOTS }, (_, k) => order[Math.floor(k * step)]);
    }
    order.sort((a, b) => rows[a][x] - rows[b][x]);
    const px = order.map((i) => rows[i][x]);
    const py = order.map((i) => rows[i][y]);
    const dots = (stroke, size) => ({ stroke, paths: () => null, points: { show: true, size, space: 0, fill: stroke } });
    plot = new uPlot({
      ...common,
      title: `${ytitle} vs ${title}`,
      scales: { x: { time: false } },
      axes: [{ stroke: '#c8ccd2' }, { stroke: '#c8ccd2', size: 50 }],
      series: [{}, { label: 'objects', ...dots('#5aa9ff', 3) }, { label: 'selected', ...dots('#ffffff', 5) }],
    }, [px, py, px.map(() => null)], box);
    mark = (selected) => {
      plot.setData([px, py, order.map((i, k) => (selected.has(rows[i].id) ? py[k] : null))]);
    };
  }
  box.dataset.objects = String(rows.length);
  return { mark, destroy: () => plot.destroy() };
}

/** The object count at each position of a dimension; a click goes to that position (onPick(i)). */
export function makeCountPlot(uPlot, box, { name, positions, counts, onPick }) {
  box.replaceChildren();
  const plot = new uPlot({
    width: W(box), height: 140, title: `Objects over ${name}`, legend: { show: false },
    scales: { x: { time: false } },
    axes: [{ stroke: '#c8ccd2' }, { stroke: '#c8ccd2', size: 40 }],
    series: [{}, { label: 'objects', stroke: '#5aa9ff', width: 2, points: { show: true, size: 5 } }],
  }, [positions, counts], box);
  plot.over.addEventListener('click', () => {
    const i = plot.cursor.idx;
    if (i !== null && i !== undefined) onPick(i);
  });
  box.dataset.counts = counts.join(',');
  return { destroy: () => plot.destroy() };
}
