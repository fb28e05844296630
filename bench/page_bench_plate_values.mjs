// The plate view coloured by a measure, in headless Chromium against tqv-serve on
// `tqv demo --plate 384` (4 fields of 512 x 512 x 3): the time from choosing "Intensity" to every
// well coloured (the batches asked, answered and painted), first without and then with the
// server's kept values. Usage: node bench/page_bench_plate_values.mjs [FILE.tqv]
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, launchBrowser, openPage, scratchPath, startServer } from '../tests/e2e/harness.mjs';

let file = process.argv[2];
if (!file) {
  file = scratchPath('bench-plate384.tqv');
  if (!existsSync(file)) execFileSync(join(BUILD, 'tqv'), ['demo', '--plate', '384', file], { stdio: 'inherit' });
}
const server = await startServer(file);
const browser = await launchBrowser();
try {
  const { page, context } = await openPage(browser, server.base, '/res/index.html#view=plate', { viewport: { width: 1600, height: 1000 } });
  await page.waitForFunction(() => document.body.dataset.plateState === 'ready', null, { timeout: 60000 });
  for (const [label, channel] of [['first', '0'], ['again', '0']]) {
    if (label === 'again') {
      await page.locator('[aria-label="Colour wells by"]').selectOption('');
    }
    const t0 = Date.now();
    await page.locator('[aria-label="Colour wells by"]').selectOption('intensity');
    await page.locator('[aria-label="Channel, layer or column"]').selectOption(channel);
    await page.waitForFunction(() => document.body.dataset.plateValues === 'ready' && document.querySelectorAll('.plate-well .pv-heat').length > 0, null, { timeout: 60000 });
    const wells = await page.locator('.plate-well .pv-heat').count();
    console.log(`${label}: ${wells} wells coloured ${Date.now() - t0} ms after the choice (batches: ${await page.evaluate(() => document.body.dataset.plateValuesMs)} ms)`);
  }
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
