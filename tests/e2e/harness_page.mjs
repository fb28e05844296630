// Helpers of the information, recorded-data, volume, help and export tests on top of harness.mjs.
import assert from 'node:assert/strict';
import { get } from 'node:http';
import { launchBrowser, openPage, startServer, keyedAddress, keyOf } from './harness.mjs';

/** One browser for a test file; closed by the returned function. */
export async function sharedBrowser() {
  const browser = await launchBrowser();
  return { browser, close: () => browser.close() };
}

/** Starts a server on `file`, opens `path` in a fresh context, runs fn, and always cleans up. */
export async function withPage(browser, file, path, fn, options) {
  const server = await startServer(file);
  let opened;
  try {
    // A plain file first, so that every answer of the page itself is seen with its status.
    opened = await openPage(browser, server.base, '/res/vendor/uplot/LICENSE', options);
    const { page, log } = opened;
    page.setDefaultTimeout(15000);
    log.notFound = [];
    log.navigations = 0;
    page.on('response', (r) => { if (r.status() === 404) log.notFound.push(new URL(r.url()).pathname); });
    page.on('framenavigated', (f) => { if (f === page.mainFrame()) log.navigations += 1; });
    for (const k of ['requests', 'tileRequests', 'failures', 'pageErrors', 'consoleErrors']) log[k].length = 0;
    log.navigations = 0;
    if (path) await page.goto(keyedAddress(server.base, path));
    return await fn({ ...opened, server, base: server.base });
  } finally {
    await opened?.context.close();
    await server.stop();
  }
}

/** No uncaught page error and no console error happened. */
export function assertQuiet(log, { allowConsole = [] } = {}) {
  assert.deepEqual(log.pageErrors, [], 'uncaught page errors');
  // The browser asks for /favicon.ico by itself (unseen by the request log) on each page load; its
  // 404 is no fault of the page. Any other 404 fails, and only one 404 message per load is excused.
  assert.deepEqual((log.notFound ?? []).filter((p) => p !== '/favicon.ico'), [], 'answers 404');
  let icons = log.navigations ?? 1;
  const console = log.consoleErrors.filter((m) => {
    if (allowConsole.some((re) => re.test(m))) return false;
    if (/status of 404/.test(m) && icons > 0) {
      icons -= 1;
      return false;
    }
    return true;
  });
  assert.deepEqual(console, [], 'console errors');
}

/** The JSON of an API route, fetched by the test itself (the reference the page is checked against). */
export async function apiJson(base, route, params = {}) {
  const q = new URLSearchParams({ doc_id: 'test', ...params });
  // One connection per request (no keep-alive), so no idle socket keeps the server from stopping.
  const { status, body } = await new Promise((resolve, reject) => {
    get(`${base}/api/v1/${route}?${q}`, { agent: false, headers: { 'X-TQV-Key': keyOf(base) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    }).on('error', reject);
  });
  assert.equal(status, 200, `${route} answered ${status}`);
  return JSON.parse(body);
}

/** Decodes the JSON of a "data:application/json;base64," URL (NaN and infinities as texts). */
export function dataUrlJson(url) {
  const prefix = 'data:application/json;base64,';
  assert.ok(url.startsWith(prefix));
  const text = Buffer.from(url.slice(prefix.length), 'base64').toString('utf8');
  return JSON.parse(text.replace(/(?<!")\b(NaN|-?Infinity)\b(?!")/g, '"$1"'));
}

/** Waits for the viewer page to set body[data-<key>] to one of the values. */
export async function waitForBodyState(page, key, values, timeout = 15000) {
  await page.waitForFunction(({ key, values }) => values.includes(document.body.dataset[key]), { key, values }, { timeout });
  return page.evaluate((key) => document.body.dataset[key], key);
}
