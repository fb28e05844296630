// Small DOM helpers. Text from files always goes through textContent, never through markup.

/** el('div', {class: 'x', 'aria-label': 'y', onclick: fn}, child, 'text', …) */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k === 'class') node.className = v;
    else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
    else if (k in node && typeof v !== 'string') node[k] = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export const $ = (sel, root = document) => root.querySelector(sel);

/**
 * Runs fn when the page is idle (at the latest after `timeout` ms, when given). Engines without
 * idle callbacks (the desktop web view) run it after `fallbackMs`.
 */
export function whenIdle(fn, { timeout, fallbackMs = 50 } = {}) {
  if (globalThis.requestIdleCallback) requestIdleCallback(fn, timeout === undefined ? undefined : { timeout });
  else setTimeout(fn, fallbackMs);
}

/**
 * Resolves once what the page shows now has reached the screen (after the next frame), or after
 * a tenth of a second where frames are not drawn (a hidden window).
 */
export function afterPaint() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => { setTimeout(resolve, 0); });
    setTimeout(resolve, 100);
  });
}

/** A number as people read it: whole numbers as they are, others with a few significant digits. */
export function formatValue(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return String(v);
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  if (a >= 1e5 || a < 1e-3) return v.toExponential(3);
  return v.toPrecision(5).replace(/\.?0+$/, '');
}
