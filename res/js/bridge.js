// The desktop window's script bridge. In the application's web view the shell registers a
// message handler "tqv" that answers each message with a reply (a Promise here); in a plain
// browser there is no bridge and `bridge` is null.
//
// Messages are {op: NAME}; the four operations are open_image_file (resolves to the opened
// document's identifier, or "" when the dialog was cancelled), update_title_bar, show_help and
// show_image_info (resolve to nothing).
//
// When the shell opens a file by itself (a file named on its command line, a file dropped on the
// window) it tells the page with a DOM event on window: "tqv:document" with detail {docId}.

const handler = globalThis.window?.webkit?.messageHandlers?.tqv;

function call(op) {
  return Promise.resolve(handler.postMessage({ op }));
}

export const bridge = handler
  ? Object.freeze({
      open_image_file: async () => String((await call('open_image_file')) ?? ''),
      update_title_bar: () => call('update_title_bar'),
      show_help: () => call('show_help'),
      show_image_info: () => call('show_image_info'),
    })
  : null;

export const DOCUMENT_EVENT = 'tqv:document';
