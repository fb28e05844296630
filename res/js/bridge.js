// The desktop window's script bridge. In the application's web view the shell registers a
// message handler "tqv" that answers each message with a reply (a Promise here); in a plain
// browser there is no bridge and `bridge` is null.
//
// Messages are {op: NAME}; the operations are open_image_file (resolves to the opened
// document's identifier, or "" when the dialog was cancelled), update_title_bar, show_help and
// show_image_info (resolve to nothing), recent_files (the recently opened files that still
// exist, newest first), open_recent_file {path} (like open_image_file for a file of that list;
// "" when the file is gone, which the shell reports itself) and page_ready (the page binds its
// keys from now on; until then the shell answers Ctrl+O, Ctrl+I and F1 itself).
//
// When the shell opens a file by itself (a file named on its command line, a file dropped on the
// window) it tells the page with a DOM event on window: "tqv:document" with detail {docId}.

const handler = globalThis.window?.webkit?.messageHandlers?.tqv;

function call(op, args = {}) {
  return Promise.resolve(handler.postMessage({ ...args, op }));
}

export const bridge = handler
  ? Object.freeze({
      open_image_file: async () => String((await call('open_image_file')) ?? ''),
      update_title_bar: () => call('update_title_bar'),
      show_help: () => call('show_help'),
      show_image_info: () => call('show_image_info'),
      recent_files: async () => {
        const list = await call('recent_files');
        return Array.isArray(list) ? list.map(String) : [];
      },
      open_recent_file: async (path) => String((await call('open_recent_file', { path: String(path) })) ?? ''),
      page_ready: () => call('page_ready'),
    })
  : null;

export const DOCUMENT_EVENT = 'tqv:document';
