// The help page's shortcut list is drawn from the viewer's own key table, so the two always agree.
import { SHORTCUTS } from './shortcuts.js';

function keyCombo(keys) {
  const cell = document.createElement('td');
  // Actions without a key are reached through the command palette.
  if (!keys.length) cell.append('— (command palette)');
  keys.forEach((k, i) => {
    // "…" joins a range (1 … 9); modifiers join with "+"; other alternatives with " or ".
    if (i > 0) {
      const prev = keys[i - 1];
      let sep = ' or ';
      if (k === '…' || prev === '…') sep = ' ';
      else if (['Ctrl', 'Shift', 'Alt'].includes(prev)) sep = '+';
      cell.append(sep);
    }
    if (k === '…') {
      cell.append('…');
      return;
    }
    const kbd = document.createElement('kbd');
    kbd.textContent = k;
    cell.append(kbd);
  });
  return cell;
}

export function renderShortcuts(tbody) {
  tbody.replaceChildren();
  for (const s of SHORTCUTS) {
    const row = document.createElement('tr');
    row.dataset.action = s.action;
    row.append(keyCombo(s.keys));
    const text = document.createElement('td');
    text.textContent = s.text;
    row.append(text);
    tbody.append(row);
  }
}

renderShortcuts(document.querySelector('#shortcut-table tbody'));
document.body.dataset.ready = '1';
