// Loading the vendored plot and table libraries on first use, with their style sheets.
import { el } from './dom.js';
import { safeLocale } from './table_format.js';

const VENDOR = '/res/vendor';

export function ensureCss(href) {
  if (document.querySelector(`link[data-tqv-css="${href}"]`)) return;
  if ([...document.styleSheets].some((s) => s.href && s.href.endsWith(href))) return;
  document.head.append(el('link', { rel: 'stylesheet', href, 'data-tqv-css': href }));
}

/** uPlot reads navigator.language into Intl when it loads; a tag Intl refuses is replaced. */
function guardLanguage() {
  if (safeLocale() === navigator.language) return;
  try {
    Object.defineProperty(navigator, 'language', { value: safeLocale(), configurable: true });
  } catch {
    // the plot then reports itself unavailable
  }
}

let uPlotModule = null;
/** The uPlot constructor. */
export async function loadPlot() {
  ensureCss(`${VENDOR}/uplot/uPlot.min.css`);
  guardLanguage();
  uPlotModule ??= import(`${VENDOR}/uplot/uPlot.esm.js`).then((m) => m.default);
  return uPlotModule;
}

let tableModule = null;
/** The Tabulator constructor. */
export async function loadTable() {
  ensureCss(`${VENDOR}/tabulator-tables/tabulator_midnight.min.css`);
  tableModule ??= import(`${VENDOR}/tabulator-tables/tabulator_esm.min.js`).then((m) => m.TabulatorFull);
  return tableModule;
}
