// Column formatting for the tables the server describes ("coldefs" with "fmtfncode",
// "stylefncode", "style", "headerStyle", "minwidth").
//
// The server sends its formatting as script text inside the JSON. That text is never run here:
// running it would execute code that came with the file's data. The page recognises the few
// forms the file library writes and maps each to a formatter of its own; any other text formats
// the value as plain text.
//
//   number format   "(coldef) => { … Intl.NumberFormat(navigator.language,
//                    { minimumFractionDigits : N, maximumFractionDigits: N }) … }"
//                   → the number with exactly N decimals (other values as text)
//   plain text      "(coldef) => { coldef.fmtfn = String };"  → String(value)
//   colour name     the "Color" column's format: "#ffffff" → "Brightfield", other colours → ""
//   colour style    the "Color" column's style: "#ffffff" → a soft rainbow, else the colour itself

const squash = (text) => String(text).replace(/\s+/g, ' ').trim();

const NUMBER_FORMAT = /^\(coldef\) => \{ coldef\._number_format = Intl\.NumberFormat\(navigator\.language, \{ minimumFractionDigits : (\d{1,2}), maximumFractionDigits: (\d{1,2}) \}\); coldef\.fmtfn = function\(val\) \{ return this\._number_format\.format\(val\); \}; coldef\.fmtfn\.bind\(coldef\); \};$/;
const STRING_FORMAT = '(coldef) => { coldef.fmtfn = String };';
const COLOR_FORMAT = '(coldef) => { coldef.fmtfn = function(val) { return val === "#ffffff" ? "Brightfield" : "" }; };';
const COLOR_STYLE = '(coldef) => { coldef.stylefn = function(val) { return val === "#ffffff" ? { "background": "linear-gradient(0.25turn, rgba(255,0,0,0.3), rgba(0,255,0,0.3), rgba(0,0,255,0.3))" } : { "background-color": `${val}ee` }; } };';
const HTML_COLOR = /^#[0-9a-fA-F]{6}$/;

/** Whether the display language can be used by Intl (WebKit under LANG=C reports "C"). */
export function safeLocale() {
  const wanted = globalThis.navigator?.language;
  try {
    if (wanted && Intl.NumberFormat.supportedLocalesOf([wanted]).length) return wanted;
  } catch {
    // an invalid tag such as "C" throws here
  }
  return 'en-US';
}

/** A formatter with exactly `digits` decimals; non-numbers are shown as text. */
export function fixedDigits(digits) {
  const nf = new Intl.NumberFormat(safeLocale(), { minimumFractionDigits: digits, maximumFractionDigits: digits });
  return (v) => (typeof v === 'number' && Number.isFinite(v) ? nf.format(v) : plainText(v));
}

/**
 * Any value as text; absent values as empty text. Fixed-size text fields of the file arrive with
 * their zero padding; the padding is not text and is left out.
 */
export function plainText(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? stripPadding(v) : String(v);
}

/** A text without the zero characters that pad it at its end. */
export function stripPadding(t) {
  return t.replace(/\0+$/, '');
}

/**
 * The formatter of a column: (value) → text. `kind` tells what was recognised
 * ("number", "string", "color", "plain" for unknown or absent code).
 */
export function columnFormatter(coldef) {
  const code = coldef?.fmtfncode;
  if (typeof code !== 'string') return { kind: 'plain', digits: null, format: plainText };
  const text = squash(code);
  const m = NUMBER_FORMAT.exec(text);
  if (m && m[1] === m[2]) {
    const digits = Number(m[1]);
    if (digits <= 20) return { kind: 'number', digits, format: fixedDigits(digits) };
  }
  if (text === STRING_FORMAT) return { kind: 'string', digits: null, format: plainText };
  if (text === squash(COLOR_FORMAT)) {
    return { kind: 'color', digits: null, format: (v) => (v === '#ffffff' ? 'Brightfield' : '') };
  }
  return { kind: 'plain', digits: null, format: plainText };
}

/** The cell style of a column for a value: a mapping of CSS property → value, or null. */
export function columnCellStyle(coldef) {
  const code = coldef?.stylefncode;
  if (typeof code !== 'string' || squash(code) !== squash(COLOR_STYLE)) return () => null;
  return (v) => {
    if (v === '#ffffff') {
      return { background: 'linear-gradient(0.25turn, rgba(255,0,0,0.3), rgba(0,255,0,0.3), rgba(0,0,255,0.3))' };
    }
    // Only a plain colour text becomes a colour; anything else from the file is ignored.
    return typeof v === 'string' && HTML_COLOR.test(v) ? { 'background-color': `${v}ee` } : null;
  };
}

const ALIGN = new Set(['left', 'right', 'center']);

/** "left" | "right" | "center" | null from a "style"/"headerStyle" mapping. */
export function alignOf(style) {
  const a = style && typeof style === 'object' ? style['text-align'] : null;
  return ALIGN.has(a) ? a : null;
}

/** A CSS width like "100px" from "minwidth", or null (only plain pixel widths are taken). */
export function minWidthOf(coldef) {
  const w = coldef?.minwidth;
  return typeof w === 'string' && /^\d{1,4}px$/.test(w) ? w : null;
}

/** Applies a style mapping of known, harmless properties to an element. */
export function applyCellStyle(el, style) {
  if (!style) return;
  for (const [k, v] of Object.entries(style)) {
    if (k === 'background' || k === 'background-color') el.style.setProperty(k, String(v));
  }
}

/** Visible columns of a table description (those not marked hidden, and not the "tail" filler). */
export function visibleColumns(coldefs) {
  return (coldefs ?? []).filter((c) => c && !c.hidden && c.id !== 'tail' && c.id !== undefined);
}
