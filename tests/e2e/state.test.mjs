// The page's pure pieces, run directly in Node: the hash form of the view state (parse, clamp,
// write back) and the LUT records a tile request carries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatHash, frameIndexer, loopDimensions, parseHash } from '../../res/js/state.js';
import { base64Json, lutRecords } from '../../res/js/api.js';

// A 2 time points × 3 planes document with three channels and two binary layers; Z home at 1.
const all = [];
for (let t = 0; t < 2; t += 1) for (let z = 0; z < 3; z += 1) all.push({ t, z });
const meta = {
  width: 1000, height: 700, is3d: true, channelNames: ['a', 'b', 'c'], binaryNames: ['n', 'm'],
  allLoopIndices: all, initialLoopPos: { t: 0, z: 1 },
};
const dims = loopDimensions(meta);

test('loop dimensions and frame lookup follow the loop indexes', () => {
  assert.deepEqual(dims, [{ letter: 't', name: 'Time', size: 2 }, { letter: 'z', name: 'Z', size: 3 }]);
  const frame = frameIndexer(meta, dims);
  assert.equal(frame({ t: 1, z: 2 }), 5);
  assert.equal(frame({ t: 0, z: 1 }), 1);
  assert.equal(frame({ t: 2, z: 0 }), -1);
  assert.equal(frameIndexer({ allLoopIndices: [] }, [])({}), 0);
});

test('hash texts parse into clamped states', () => {
  const cases = [
    ['', { loop: { t: 0, z: 1 }, ch: null, bin: [], mono: false, view: '2d' }],
    ['#t=1&z=2', { loop: { t: 1, z: 2 } }],
    ['#t=9&z=-4', { loop: { t: 1, z: 0 } }],
    ['#t=abc', { loop: { t: 0, z: 1 } }],
    ['#ch=2,0,0,7', { ch: [0, 2] }],
    ['#ch=0,1,2', { ch: null }],
    ['#ch=', { ch: [] }],
    ['#bin=1,x,5', { bin: [1] }],
    ['#mono=1&view=3d', { mono: true, view: '3d' }],
    ['#view=4d&mono=yes', { mono: false, view: '2d' }],
    ['#x=2000&y=-5&zoom=0.5', { x: 1000, y: 0, zoom: 0.5 }],
    ['#zoom=-1&x=nan', { zoom: null, x: null }],
    ['#foo=1&t=1', { loop: { t: 1, z: 1 } }],
  ];
  for (const [hash, want] of cases) {
    const got = parseHash(hash, meta, dims);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${hash}: ${k}`);
  }
  assert.equal(parseHash('#view=3d', { ...meta, is3d: false }, dims).view, '2d');
});

test('a state written to the hash reads back the same', () => {
  const state = { loop: { t: 1, z: 0 }, ch: [0, 2], bin: [1], mono: true, x: 512.25, y: 300, zoom: 0.123456, view: '3d',
    proj: null, pz: null, ortho: null, zscale: null, objlayer: 0, objcolor: null, objfilter: [], ann: null, pv: null, pvnorm: null };
  const text = formatHash(state, dims);
  assert.equal(text, 't=1&z=0&ch=0,2&bin=1&mono=1&x=512.3&y=300&zoom=0.12346&view=3d');
  const back = parseHash(`#${text}`, meta, dims);
  assert.deepEqual({ ...back, x: state.x, zoom: state.zoom }, state);
});

test('object colouring, filters and layer read back; malformed ones are dropped', () => {
  const state = { ...parseHash('#', meta, dims), objlayer: 1, objcolor: { column: 'mean_1', colormap: 'viridis', min: 100, max: 900.5 },
    objfilter: [{ column: 'pixels', min: 200, max: 5000 }, { column: 'circularity', min: 0.5, max: 1 }] };
  const text = formatHash(state, dims);
  assert.ok(text.endsWith('objlayer=1&objcolor=mean_1:viridis:100:900.5&objfilter=pixels:200:5000,circularity:0.5:1'), text);
  const back = parseHash(`#${text}`, meta, dims);
  for (const k of ['objlayer', 'objcolor', 'objfilter']) assert.deepEqual(back[k], state[k], k);
  const odd = parseHash('#objlayer=9&objcolor=mean_1:rainbow:0:1&objfilter=pixels:5:1,area_um2:x:3,eccentricity:0:0.5', meta, dims);
  assert.equal(odd.objlayer, meta.binaryNames.length - 1);
  assert.equal(odd.objcolor, null);
  assert.deepEqual(odd.objfilter, [{ column: 'eccentricity', min: 0, max: 0.5 }]);
});

test('projection, side views and split channels read back from the hash, clamped to the document', () => {
  const state = { ...parseHash('#', meta, dims), view: 'split', proj: 'mean', pz: [1, 2], ortho: [10, 20], zscale: 2.5 };
  const text = formatHash(state, dims);
  assert.ok(text.endsWith('view=split&proj=mean&pz=1-2&ortho=10,20&zscale=2.5'), text);
  const back = parseHash(`#${text}`, meta, dims);
  for (const k of ['view', 'proj', 'pz', 'ortho', 'zscale']) assert.deepEqual(back[k], state[k], k);
  for (const [z, want] of [['0', null], ['-3', null], ['abc', null], ['1e9', 100], ['0.01', 0.1]]) {
    assert.equal(parseHash(`#zscale=${z}`, meta, dims).zscale, want, `zscale=${z}`);
  }
  const odd = parseHash('#proj=median&pz=9-99999&ortho=-5,1e9', meta, dims);
  assert.equal(odd.proj, null);
  const zSize = dims.find((d) => d.letter === 'z').size;
  assert.deepEqual(odd.pz, [Math.min(9, zSize - 1), zSize - 1]);
  assert.deepEqual(odd.ortho, [0, meta.height - 1]);
  // A range only matters with a projection, and is written only then.
  assert.ok(!formatHash({ ...state, proj: null }, dims).includes('pz='));
});

test('LUT records: window to gain and offset, hidden channels gain 0, never an empty window', () => {
  const recs = lutRecords([
    { low: 100, high: 1000, gamma: 0.5, visible: true },
    { low: 0, high: 4095, gamma: 1, visible: false },
    { low: 50, high: 50, gamma: 1, visible: true },
    { low: -10, high: 0, gamma: 1, visible: true },
  ], 4095);
  assert.deepEqual(recs[0], { gain: 4.095, offset: -100, gamma: 0.5 });
  assert.deepEqual(recs[1], { gain: 0, offset: 0, gamma: 1 });
  assert.ok(Number.isFinite(recs[2].gain) && recs[2].gain > 0);
  assert.ok(Number.isFinite(recs[3].gain));
  // The server reads the text as Base64 of UTF-8 JSON.
  assert.deepEqual(JSON.parse(Buffer.from(base64Json(recs), 'base64').toString('utf8')), JSON.parse(JSON.stringify(recs)));
});
