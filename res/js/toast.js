// Short, non-blocking messages at the bottom of the window; repeated texts are not stacked.
import { el, $ } from './dom.js';

const shown = new Map();

export function toast(text, { timeout = 4000 } = {}) {
  const box = $('#toast');
  if (!box) return;
  const old = shown.get(text);
  if (old) {
    clearTimeout(old.timer);
  } else {
    const node = el('div', { class: 'toast-item' }, text);
    box.append(node);
    shown.set(text, { node });
  }
  const entry = shown.get(text);
  entry.timer = setTimeout(() => {
    entry.node.remove();
    shown.delete(text);
  }, timeout);
}
