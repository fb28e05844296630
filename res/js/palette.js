// The command palette (Ctrl+Shift+P or Ctrl+K): a small box that finds any action of the viewer
// by typing and runs it with Enter. Its list is the viewer's own action and key table
// (shortcuts.js), the one the help page lists, so every bound action is found with its key,
// followed by what the page offers besides (its controls and choices, see page_commands.js).
import { SHORTCUTS } from './shortcuts.js';

/** How keys read in the list: "Ctrl+Shift+P or Ctrl+K", ", or .". */
export function keyText(keys) {
  let out = '';
  keys.forEach((k, i) => {
    if (i > 0) {
      const prev = keys[i - 1];
      if (k === '…' || prev === '…') out += ' ';
      else if (['Ctrl', 'Shift', 'Alt'].includes(prev)) out += '+';
      else out += ' or ';
    }
    out += k;
  });
  return out;
}

/**
 * The commands the table gives: one per entry, and one per channel for per-channel entries
 * (named after the channel, with its digit key). `channelNames` are the open document's.
 */
export function paletteCommands({ channelNames = [], desktop = false, actions = {} } = {}) {
  const out = [];
  for (const s of SHORTCUTS) {
    if (s.action === 'palette' || !(s.action in actions)) continue;
    if (s.desktop && !desktop) continue;
    if (s.perChannel) {
      channelNames.forEach((name, c) => {
        out.push({
          id: `${s.action}:${c}`, action: s.action, arg: c,
          text: `Show / hide channel ${c + 1}${name ? ` (${name})` : ''}`,
          keys: c < 9 ? keyText([String(c + 1)]) : '',
        });
      });
      continue;
    }
    out.push({ id: s.action, action: s.action, arg: undefined, text: s.text, keys: keyText(s.keys) });
  }
  return out;
}

const words = (text) => text.toLowerCase().split(/\s+/).filter(Boolean);

/**
 * The commands every typed word occurs in (text, action name or keys), with the ranges of the
 * text that matched; commands whose words start with the typed ones come first.
 */
export function filterCommands(commands, query) {
  const q = words(query);
  if (!q.length) return commands.map((c) => ({ ...c, marks: [] }));
  const hits = [];
  commands.forEach((c, order) => {
    const text = c.text.toLowerCase();
    const hay = `${text} ${(c.action ?? '').toLowerCase()} ${(c.keys ?? '').toLowerCase()} ${(c.hint ?? '').toLowerCase()}`;
    if (!q.every((w) => hay.includes(w))) return;
    let score = 0;
    const marks = [];
    for (const w of q) {
      const at = text.indexOf(w);
      if (at < 0) continue;
      marks.push([at, at + w.length]);
      score += at === 0 || /\W/.test(text[at - 1]) ? 2 : 1;
    }
    hits.push({ ...c, marks, score, order });
  });
  hits.sort((a, b) => b.score - a.score || a.order - b.order);
  return hits;
}

function markedText(text, marks) {
  const frag = document.createDocumentFragment();
  const sorted = [...marks].sort((a, b) => a[0] - b[0]);
  let at = 0;
  for (const [from, to] of sorted) {
    if (from < at) continue;
    frag.append(text.slice(at, from));
    const m = document.createElement('mark');
    m.textContent = text.slice(from, to);
    frag.append(m);
    at = to;
  }
  frag.append(text.slice(at));
  return frag;
}

/**
 * Builds the palette (once) and returns {open, close, isOpen}. `actions` maps action names to
 * functions (the viewer's own map); `channelNames()` and `desktop` shape the list; `extra()`
 * gives the further commands of the moment ({id, text, hint, run()}), asked when it opens.
 */
export function mountPalette({ actions, channelNames = () => [], desktop = false, extra = () => [] }) {
  let dialog = null;
  let commands = [];
  let input;
  let list;
  let shown = [];
  let active = 0;
  let returnFocus = null;

  function build() {
    dialog = document.createElement('dialog');
    dialog.id = 'palette';
    dialog.className = 'palette';
    dialog.setAttribute('aria-label', 'Command palette');
    input = document.createElement('input');
    input.type = 'text';
    input.id = 'palette-input';
    input.setAttribute('role', 'combobox');
    input.setAttribute('aria-label', 'Find an action');
    input.setAttribute('aria-controls', 'palette-list');
    input.setAttribute('aria-expanded', 'true');
    input.setAttribute('aria-autocomplete', 'list');
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.placeholder = 'Type to find an action…';
    list = document.createElement('ul');
    list.id = 'palette-list';
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', 'Actions');
    dialog.append(input, list);
    document.body.append(dialog);
    input.addEventListener('input', render);
    input.addEventListener('keydown', onKey);
    // A close by other means (the browser's own Escape handling) gives the focus back too; the
    // event comes a task later, when the box may be open again (and keeps its focus then).
    dialog.addEventListener('close', () => { if (!dialog.open) giveFocusBack(); });
    // A click outside the box (on the backdrop) closes it.
    dialog.addEventListener('pointerdown', (e) => {
      if (e.target === dialog) close();
    });
  }

  function select(i) {
    if (!shown.length) {
      input.removeAttribute('aria-activedescendant');
      return;
    }
    active = (i + shown.length) % shown.length;
    list.querySelectorAll('[role="option"]').forEach((li, j) => li.setAttribute('aria-selected', String(j === active)));
    const li = list.children[active];
    input.setAttribute('aria-activedescendant', li.id);
    li.scrollIntoView({ block: 'nearest' });
  }

  function render() {
    shown = filterCommands(commands, input.value);
    list.replaceChildren(
      ...shown.map((c, i) => {
        const li = document.createElement('li');
        li.id = `palette-option-${i}`;
        li.setAttribute('role', 'option');
        li.dataset.command = c.id;
        const text = document.createElement('span');
        text.className = 'palette-text';
        text.append(markedText(c.text, c.marks));
        li.append(text);
        if (c.keys) {
          const k = document.createElement('kbd');
          k.textContent = c.keys;
          li.append(k);
        }
        li.addEventListener('pointerdown', (e) => e.preventDefault());  // the field keeps the focus
        li.addEventListener('click', () => run(i));
        return li;
      }),
    );
    if (!shown.length) {
      const li = document.createElement('li');
      li.className = 'palette-none';
      li.setAttribute('role', 'option');
      li.setAttribute('aria-disabled', 'true');
      li.setAttribute('aria-selected', 'false');
      li.textContent = 'No matching action';
      list.append(li);
    }
    select(0);
  }

  function run(i) {
    const c = shown[i];
    if (!c) return;
    close();
    if (c.run) c.run();
    else actions[c.action]?.(c.arg);
  }

  function onKey(e) {
    if (e.key === 'ArrowDown') select(active + 1);
    else if (e.key === 'ArrowUp') select(active - 1);
    else if (e.key === 'PageDown') select(Math.min(active + 8, shown.length - 1));
    else if (e.key === 'PageUp') select(Math.max(active - 8, 0));
    else if (e.key === 'Enter') run(active);
    else if (e.key === 'Escape') close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  }

  function open() {
    if (!dialog) build();
    if (dialog.open) {
      input.select();
      return;
    }
    returnFocus = document.activeElement;
    input.value = '';
    // What the page offers is read before the box makes the rest of the page inert.
    const table = paletteCommands({ channelNames: channelNames(), desktop, actions });
    const known = new Set(table.map((c) => c.text.toLowerCase()));
    let more = [];
    try {
      more = extra().filter((c) => !known.has(c.text.toLowerCase()));
    } catch (e) {
      console.error(e);
    }
    commands = [...table, ...more];
    dialog.showModal();
    render();
    input.focus();
  }

  function close() {
    if (!dialog?.open) return;
    dialog.close();
    giveFocusBack();
  }

  // The dialog's close event comes a task later; the next key must already reach the viewer, not
  // the hidden field.
  function giveFocusBack() {
    if (dialog.contains(document.activeElement)) document.activeElement.blur();
    returnFocus?.focus?.();
    returnFocus = null;
  }

  return { open, close, isOpen: () => Boolean(dialog?.open) };
}
