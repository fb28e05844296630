// The server's access key. The page's address brings it once (?key=…); it is then taken out of
// the visible address, kept for this tab in sessionStorage (reloads and windows opened from this
// one keep it) and sent as the header X-TQV-Key on every API request. Images, which cannot send
// a header, carry the cookie the server set when it served the page with the key.

const KEY_STORE = 'tqv.key';
export const KEY_HEADER = 'X-TQV-Key';

function takeKeyFromAddress() {
  // Modules of the page also load outside a page (their unit tests): no address there.
  if (typeof location === 'undefined' || typeof history === 'undefined') return null;
  const url = new URL(location.href);
  const key = url.searchParams.get('key');
  if (key === null) return null;
  url.searchParams.delete('key');
  // The hash (the view state) and any other parameter stay as they were.
  history.replaceState(history.state, '', `${url.pathname}${url.search}${url.hash}`);
  return key;
}

let key = null;
{
  const fromAddress = takeKeyFromAddress();
  try {
    if (fromAddress) sessionStorage.setItem(KEY_STORE, fromAddress);
    key = fromAddress ?? globalThis.sessionStorage?.getItem(KEY_STORE) ?? null;
  } catch {
    // storage may be unavailable (private modes): the key then lives as long as the page
    key = fromAddress;
  }
}

/** The access key of this tab, or null when the page was opened without one (the cookie may still serve). */
export function accessKey() {
  return key;
}

/** fetch() with the access key's header added. */
export function keyedFetch(url, init = {}) {
  if (!key) return fetch(url, init);
  const headers = new Headers(init.headers ?? {});
  headers.set(KEY_HEADER, key);
  return fetch(url, { ...init, headers });
}
