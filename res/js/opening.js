// The first answers the page needs to open its document (the metadata; then, all at once, the
// first frame's automatic windows, its histogram and the stored display), asked the moment this
// small module runs, before the viewer's own modules run: these answers are on their way while
// the viewer builds its panels, and no round trip waits for another one that it need not.
import { Api, DEFAULT_DOC_ID, storedDocId } from './api.js';
import { bridge } from './bridge.js';
import { AUTO_PERCENTILES } from './channels.js';
import { storedDisplays } from './display_store.js';
import { frameIndexer, loopDimensions, parseHash } from './state.js';

/** The document the page opens with: the desktop window's current one, else whatever is open. */
export function openingDocId() {
  return bridge ? storedDocId() : DEFAULT_DOC_ID;
}

// A promise whose failure is reported by whoever awaits it, not as an unhandled rejection now.
function quiet(promise) {
  promise.catch(() => {});
  return promise;
}

/**
 * Starts the requests that open docId: {docId, hash, meta, first}, where `first` resolves to
 * the frame the address shows ({seq}) with the promises of its first answers
 * ({auto, histogram, stored}).
 */
function startOpening(docId) {
  const api = new Api(docId);
  const hash = location.hash;
  const meta = quiet(api.metadata());
  const first = quiet(meta.then((m) => {
    const dims = loopDimensions(m);
    const seq = Math.max(0, frameIndexer(m, dims)(parseHash(hash, m, dims).loop));
    return {
      seq,
      auto: quiet(api.autoLuts(seq, AUTO_PERCENTILES.low, AUTO_PERCENTILES.high)),
      histogram: quiet(api.histogram(seq)),
      stored: storedDisplays(api),
    };
  }));
  return { docId, hash, meta, first };
}

let opening = startOpening(openingDocId());

/**
 * What was asked ahead for opening docId, handed out once and only while the address is the
 * one it was asked for; null otherwise (the page then asks anew).
 */
export function takeOpening(docId) {
  const taken = opening;
  opening = null;
  return taken && taken.docId === docId && taken.hash === location.hash ? taken : null;
}
