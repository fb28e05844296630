// The page's own controls as commands for the palette: every button, choice of a list and
// switch that the page shows now (in the toolbar, the side panel and its sections, the docks),
// named by its section and its label, so that the palette reaches every action of the page,
// those of modules added later too, without a table to keep up.

const CONTROLS = 'button, select, input[type="checkbox"]';

const clean = (t) => String(t ?? '').replace(/\s+/g, ' ').trim();

/** What a control is called: its label, its text, its title. */
function nameOf(e) {
  const aria = e.getAttribute('aria-label');
  if (aria) return clean(aria);
  if (e.labels?.length) {
    const t = clean([...e.labels].map((l) => l.textContent).join(' '));
    if (t) return t;
  }
  if (e.tagName === 'BUTTON') {
    const t = clean(e.textContent);
    if (t) return t;
  }
  return clean(e.title);
}

/** The section a control is in: its panel's summary or heading, or the toolbar. */
function sectionOf(e) {
  const details = e.closest('details');
  const summary = details?.querySelector(':scope > summary');
  if (summary && !summary.contains(e)) return clean(summary.textContent);
  const region = e.closest('[aria-label][role="region"], [aria-label][role="toolbar"], section[aria-label]');
  if (region) return clean(region.getAttribute('aria-label'));
  return '';
}

/**
 * Whether the user could use the control now: not disabled, not in a hidden part of the page,
 * drawn, or only folded away in a closed section (which the command opens).
 */
function usable(e) {
  if (e.disabled || e.closest('[hidden], [inert], dialog, [aria-hidden="true"]')) return false;
  if (e.getClientRects().length > 0) return true;
  const details = e.closest('details');
  return Boolean(details && !details.open && details.getClientRects().length > 0);
}

function reveal(e) {
  for (let d = e.closest('details'); d; d = d.parentElement?.closest('details')) d.open = true;
}

/**
 * The commands of the page now: [{id, text, hint, run()}]. `root` is where to look (the
 * document's body); `skip(text)` leaves out controls the palette lists already.
 */
export function pageCommands(root = document.body, skip = () => false) {
  const out = [];
  const seen = new Set();
  const add = (text, hint, run) => {
    if (!text || seen.has(text) || skip(text)) return;
    seen.add(text);
    out.push({ id: `page:${out.length}`, text, hint, run });
  };
  for (const e of root.querySelectorAll(CONTROLS)) {
    if (!usable(e)) continue;
    const name = nameOf(e);
    if (!name) continue;
    const section = sectionOf(e);
    const prefix = section && !name.toLowerCase().startsWith(section.toLowerCase()) ? `${section}: ` : '';
    if (e.tagName === 'SELECT') {
      for (const o of e.options) {
        if (o.disabled || o.value === e.value) continue;
        const value = o.value;
        add(`${prefix}${name}: ${clean(o.textContent)}`, clean(e.title), () => {
          reveal(e);
          e.value = value;
          e.dispatchEvent(new Event('input', { bubbles: true }));
          e.dispatchEvent(new Event('change', { bubbles: true }));
        });
      }
    } else if (e.type === 'checkbox') {
      add(`${prefix}${name}: turn ${e.checked ? 'off' : 'on'}`, clean(e.title), () => {
        reveal(e);
        e.click();
      });
    } else {
      add(`${prefix}${name}`, clean(e.title), () => {
        reveal(e);
        e.click();
      });
    }
  }
  return out;
}
