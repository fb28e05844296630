// Shared pieces of the browser tests: fixture files written by the project's own tools, a real
// tqv-serve on a free loopback port, Debian's Chromium driven by playwright-core, and a page
// wrapper that records every request, failed request, console error and uncaught page error.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = resolve(ROOT, process.env.TQV_BUILD_DIR || 'build');
export const CHROMIUM = process.env.TQV_CHROMIUM || '/usr/bin/chromium';

const scratch = mkdtempSync(join(tmpdir(), 'tqv-e2e-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

/** A scratch path that lives as long as the test process. */
export function scratchPath(name) {
  return join(scratch, name);
}

/** A demo file written by `tqv demo` with the given options (cached by name). */
export function demoFile(name, args = []) {
  const out = scratchPath(`${name}.tqv`);
  if (!existsSync(out)) execFileSync(join(BUILD, 'tqv'), ['demo', ...args, out], { stdio: 'pipe' });
  return out;
}

/** Files written by the fixture tool of the browser tests (tests/e2e/fixtures.cpp), by name. */
export function fixtureFile(name) {
  const out = scratchPath(`fixture-${name}.tqv`);
  if (!existsSync(out)) execFileSync(join(BUILD, 'tqv_e2e_fixtures'), [name, out], { stdio: 'pipe' });
  return out;
}

// The access key of each running server, by its origin.
const keys = new Map();

/** The access key of the server at `base` (its origin). */
export function keyOf(base) {
  return keys.get(new URL(base).origin);
}

/** The address of a page of the server with the access key in its query, as tqv-serve prints it. */
export function keyedAddress(base, path) {
  const url = new URL(base + path);
  const key = keyOf(base);
  if (key) url.searchParams.set('key', key);
  return url.href;
}

/** fetch() from the test itself with the server's access key, as a script calls the API. */
export function apiFetch(url, init = {}) {
  const key = keyOf(url);
  return fetch(url, { ...init, headers: { ...(init.headers ?? {}), ...(key ? { 'X-TQV-Key': key } : {}) } });
}

/** A tqv-serve on a free port serving `file` (null: the no-document state). */
export async function startServer(file, extraArgs = []) {
  const args = ['--res', join(ROOT, 'res'), ...extraArgs];
  if (file) args.push(file);
  // Each server keeps what it stores for the user (the displays of files) in a home folder of its
  // own, so tests neither see each other's nor touch the real one; a test that wants several
  // servers to share one names it in TQV_TEST_HOME.
  const home = process.env.TQV_TEST_HOME ?? mkdtempSync(join(scratch, 'home-'));
  const proc = spawn(join(BUILD, 'tqv-serve'), args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: home } });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const base = await new Promise((resolveBase, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`tqv-serve did not start: ${stderr}`)), 15000);
    proc.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        clearTimeout(timer);
        // The first line is the page's address with the access key.
        const page = new URL(line.trim());
        keys.set(page.origin, page.searchParams.get('key'));
        resolveBase(page.origin);
      }
    });
    proc.on('exit', (code) => reject(new Error(`tqv-serve exited with ${code}: ${stderr}`)));
  });
  return {
    base,
    key: keys.get(base),
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      // The browser's own experiments stay off: with them a hidden address-bar page renders in a
      // second process through every page load, and takes a core of this machine from the page.
      '--disable-field-trial-config'],
  });
}

/**
 * Opens a page of the server in a fresh context and records what happens on it:
 * requests (every URL asked), tileRequests (parsed tile queries), failures, pageErrors, consoleErrors.
 */
export async function openPage(browser, base, path = '/res/index.html', { viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  const page = await context.newPage();
  const log = { requests: [], tileRequests: [], failures: [], pageErrors: [], consoleErrors: [] };
  page.on('request', (r) => {
    log.requests.push(r.url());
    const u = new URL(r.url());
    if (u.pathname === '/api/v1/image_rgb_tile') log.tileRequests.push(Object.fromEntries(u.searchParams));
  });
  page.on('requestfailed', (r) => log.failures.push(`${r.url()} ${r.failure()?.errorText}`));
  page.on('pageerror', (e) => log.pageErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') log.consoleErrors.push(m.text()); });
  await page.goto(keyedAddress(base, path));
  return { page, context, log };
}

/** Waits until the viewer says every tile of the current view is drawn. */
export async function waitForView(page, timeout = 15000) {
  await page.waitForFunction(() => document.body.dataset.viewState === 'ready', null, { timeout });
}

/** The LUT records of a tile query. */
export function tileLuts(query) {
  return query.luts ? JSON.parse(Buffer.from(query.luts, 'base64').toString('utf8')) : null;
}

/** RGB of the screenshot pixel at (x, y) of a PNG buffer, read by the browser itself. */
export async function pixelsOf(page, png, points) {
  return page.evaluate(async ({ b64, points }) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, { b64: png.toString('base64'), points });
}
