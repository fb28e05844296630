// Annotations drawn onto a 2D canvas: by the view's layer when there are many of them (one canvas
// draws thousands of shapes faster than as many SVG elements), and into saved pictures.

/**
 * Draws annotations onto a 2D context: `toCanvas([x, y])` maps full-resolution image pixels to
 * the canvas; `unit` scales line widths, arrow heads and type with the output.
 */
export function drawAnnotations(g, shapes, toCanvas, unit, colorOf = () => null) {
  if (shapes.length > 500) {
    drawMany(g, shapes, toCanvas, unit, colorOf);
    return;
  }
  g.save();
  g.lineJoin = 'round';
  for (const s of shapes) {
    const color = colorOf(s) ?? '#ffcc33';
    g.strokeStyle = color;
    g.fillStyle = color;
    g.lineWidth = 2 * unit;
    const p = s.pts.map(toCanvas);
    if (s.kind === 'text') {
      g.font = `${15 * unit}px system-ui, sans-serif`;
      g.textBaseline = 'top';
      g.shadowColor = '#000';
      g.shadowBlur = 3 * unit;
      g.fillText(s.text || s.name || '', p[0][0], p[0][1]);
      g.shadowBlur = 0;
    } else if (s.kind === 'arrow' || s.kind === 'line') {
      const [[x0, y0], [x1, y1]] = p;
      g.beginPath();
      g.moveTo(x0, y0);
      g.lineTo(x1, y1);
      g.stroke();
      if (s.kind === 'arrow') {
        const a = Math.atan2(y1 - y0, x1 - x0);
        const h = 12 * unit;
        g.beginPath();
        g.moveTo(x1, y1);
        g.lineTo(x1 - h * Math.cos(a - 0.4), y1 - h * Math.sin(a - 0.4));
        g.lineTo(x1 - h * Math.cos(a + 0.4), y1 - h * Math.sin(a + 0.4));
        g.closePath();
        g.fill();
      }
    } else if (s.kind === 'point') {
      for (const [x, y] of p) {
        g.beginPath();
        g.arc(x, y, 4 * unit, 0, 2 * Math.PI);
        g.fill();
      }
    } else if (s.kind === 'rect') {
      const [[x0, y0], [x1, y1]] = p;
      g.strokeRect(Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
    } else if (s.kind === 'ellipse') {
      const [[x0, y0], [x1, y1]] = p;
      g.beginPath();
      g.ellipse((x0 + x1) / 2, (y0 + y1) / 2, Math.abs(x1 - x0) / 2, Math.abs(y1 - y0) / 2, 0, 0, 2 * Math.PI);
      g.stroke();
    } else {
      g.beginPath();
      p.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
      if (s.kind === 'poly') g.closePath();
      g.stroke();
    }
  }
  g.restore();
}


/** Many shapes at once: one path per colour for the outlines, one for the filled dots and heads. */
function drawMany(g, shapes, toCanvas, unit, colorOf) {
  const byColor = new Map();
  const texts = [];
  for (const s of shapes) {
    if (s.kind === 'text') {
      texts.push(s);
      continue;
    }
    const c = colorOf(s) ?? '#ffcc33';
    if (!byColor.has(c)) byColor.set(c, []);
    byColor.get(c).push(s);
  }
  g.save();
  g.lineWidth = 2 * unit;
  g.lineJoin = 'round';
  for (const [color, list] of byColor) {
    const lines = new Path2D();
    const fills = new Path2D();
    for (const s of list) {
      const p = s.pts.map(toCanvas);
      if (s.kind === 'rect') {
        const [[x0, y0], [x1, y1]] = p;
        lines.rect(Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
      } else if (s.kind === 'ellipse') {
        const [[x0, y0], [x1, y1]] = p;
        const rx = Math.abs(x1 - x0) / 2;
        lines.moveTo((x0 + x1) / 2 + rx, (y0 + y1) / 2);
        lines.ellipse((x0 + x1) / 2, (y0 + y1) / 2, rx, Math.abs(y1 - y0) / 2, 0, 0, 2 * Math.PI);
      } else if (s.kind === 'point') {
        for (const [x, y] of p) {
          fills.moveTo(x + 4 * unit, y);
          fills.arc(x, y, 4 * unit, 0, 2 * Math.PI);
        }
      } else {
        p.forEach(([x, y], i) => (i ? lines.lineTo(x, y) : lines.moveTo(x, y)));
        if (s.kind === 'poly') lines.closePath();
        if (s.kind === 'arrow') {
          const [[x0, y0], [x1, y1]] = p;
          const a = Math.atan2(y1 - y0, x1 - x0);
          const h = 12 * unit;
          fills.moveTo(x1, y1);
          fills.lineTo(x1 - h * Math.cos(a - 0.4), y1 - h * Math.sin(a - 0.4));
          fills.lineTo(x1 - h * Math.cos(a + 0.4), y1 - h * Math.sin(a + 0.4));
          fills.closePath();
        }
      }
    }
    g.strokeStyle = color;
    g.fillStyle = color;
    g.stroke(lines);
    g.fill(fills);
  }
  g.restore();
  if (texts.length) drawAnnotations(g, texts, toCanvas, unit, colorOf);
}
