// Copies the page's runtime library files and their licence texts from node_modules (installed
// by `npm ci` from the committed lockfile) into res/vendor/. The output is committed, so
// building, packaging and running need neither Node nor network; the test command re-runs this
// copy and fails when res/vendor differs from what the lockfile gives.
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(root, 'node_modules');
const vendor = join(root, 'res', 'vendor');

// [package, file in the package, file under res/vendor/<package>/]
const FILES = [
  ['openseadragon', 'build/openseadragon/openseadragon.min.js', 'openseadragon.min.js'],
  ['openseadragon', 'LICENSE.txt', 'LICENSE.txt'],
  ['three', 'build/three.module.js', 'three.module.js'],
  ['three', 'build/three.core.js', 'three.core.js'],
  ['three', 'examples/jsm/controls/OrbitControls.js', 'addons/controls/OrbitControls.js'],
  ['three', 'LICENSE', 'LICENSE'],
  // The static server maps ".js" to JavaScript; ".mjs" would be served untyped.
  ['tabulator-tables', 'dist/js/tabulator_esm.min.mjs', 'tabulator_esm.min.js'],
  ['tabulator-tables', 'dist/css/tabulator_midnight.min.css', 'tabulator_midnight.min.css'],
  ['tabulator-tables', 'LICENSE', 'LICENSE'],
  ['uplot', 'dist/uPlot.esm.js', 'uPlot.esm.js'],
  ['uplot', 'dist/uPlot.min.css', 'uPlot.min.css'],
  ['uplot', 'LICENSE', 'LICENSE'],
];

rmSync(vendor, { recursive: true, force: true });
const versions = {};
for (const [pkg, from, to] of FILES) {
  const dest = join(vendor, pkg, to);
  mkdirSync(dirname(dest), { recursive: true });
  const text = readFileSync(join(modules, pkg, from), 'utf8');
  // Source maps are not shipped; a dangling reference only makes developer tools complain.
  writeFileSync(dest, text.replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n'));
  versions[pkg] = JSON.parse(readFileSync(join(modules, pkg, 'package.json'), 'utf8')).version;
}
writeFileSync(join(vendor, 'VERSIONS.json'), JSON.stringify(versions, null, 2) + '\n');
console.log(`vendor: ${FILES.length} files of ${Object.keys(versions).length} packages in res/vendor`);
