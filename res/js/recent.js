// Recently opened files (desktop application only): the list the shell keeps in its settings,
// shown on the start screen and in the toolbar's "Open recent" menu. Opening an entry goes
// through the shell, which refuses a file that no longer exists with its usual alert.

function baseName(path) {
  const parts = path.split('/');
  return parts[parts.length - 1] || path;
}

function folderOf(path) {
  const i = path.lastIndexOf('/');
  return i > 0 ? path.slice(0, i) : '/';
}

/**
 * Wires the start screen's list (#recent-start, #recent-list) and the menu (#recent-menu-wrap,
 * #btn-recent, #recent-menu). `open(path)` opens one entry. Returns {refresh, openMenu}.
 */
export function mountRecent({ bridge, open, toast }) {
  const startBox = document.getElementById('recent-start');
  const startList = document.getElementById('recent-list');
  const wrap = document.getElementById('recent-menu-wrap');
  const button = document.getElementById('btn-recent');
  const menu = document.getElementById('recent-menu');
  if (!bridge) return { refresh: async () => [], openMenu: async () => {} };
  wrap.hidden = false;

  async function list() {
    try {
      return await bridge.recent_files();
    } catch (e) {
      toast?.(`Recent files: ${e.message}`);
      return [];
    }
  }

  function entryButton(path, role) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'recent-entry';
    if (role) b.setAttribute('role', role);
    b.title = path;
    b.dataset.path = path;
    const name = document.createElement('span');
    name.className = 'recent-name';
    name.textContent = baseName(path);
    const folder = document.createElement('span');
    folder.className = 'recent-folder';
    folder.textContent = folderOf(path);
    b.append(name, folder);
    b.addEventListener('click', () => {
      closeMenu();
      open(path);
    });
    return b;
  }

  async function refresh() {
    const files = await list();
    startList.replaceChildren(
      ...files.map((p) => {
        const li = document.createElement('li');
        li.append(entryButton(p));
        return li;
      }),
    );
    startBox.hidden = files.length === 0;
    return files;
  }

  function menuItems() {
    return [...menu.querySelectorAll('[role="menuitem"]:not([aria-disabled="true"])')];
  }

  function closeMenu(focusButton = false) {
    if (menu.hidden) return;
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (focusButton) button.focus();
  }

  async function openMenu() {
    const files = await list();
    const items = files.map((p) => {
      const li = document.createElement('li');
      li.setAttribute('role', 'none');
      li.append(entryButton(p, 'menuitem'));
      return li;
    });
    if (!items.length) {
      const li = document.createElement('li');
      li.setAttribute('role', 'menuitem');
      li.setAttribute('aria-disabled', 'true');
      li.className = 'recent-empty';
      li.textContent = 'No recent files';
      items.push(li);
    }
    menu.replaceChildren(...items);
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    (menuItems()[0] ?? button).focus();
  }

  button.addEventListener('click', () => (menu.hidden ? openMenu() : closeMenu()));
  menu.addEventListener('keydown', (e) => {
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    if (e.key === 'Escape') closeMenu(true);
    else if (e.key === 'ArrowDown') items[(at + 1) % items.length]?.focus();
    else if (e.key === 'ArrowUp') items[(at - 1 + items.length) % items.length]?.focus();
    else if (e.key === 'Home') items[0]?.focus();
    else if (e.key === 'End') items[items.length - 1]?.focus();
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
  document.addEventListener('pointerdown', (e) => {
    if (!wrap.contains(e.target)) closeMenu();
  });
  wrap.addEventListener('focusout', (e) => {
    if (e.relatedTarget && !wrap.contains(e.relatedTarget)) closeMenu();
  });
  return { refresh, openMenu };
}
