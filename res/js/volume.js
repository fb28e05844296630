// The 3D view of a Z-stack: the slices that /api/v1/volume_info names are fetched as rendered
// tiles (the server applies the current channels, ranges and layers, so the volume shows what
// the 2D view shows), assembled into one RGBA 3D texture and ray-marched on the GPU as a
// maximum-intensity projection or alpha-blended. three.js is loaded only when the view is first
// shown. The volume follows the time point and the display; moving only in Z keeps it.
import { keyedFetch } from './access.js';
import { formatFactor, zScaleControl, zScaleOf } from './z_scale.js';

const MAX_STEPS = 768;
const FETCHES_AT_ONCE = 6;

const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};

const STYLE = `
.volume-view { background: #0e0f12; }
.volume-view .vol-canvas { position: absolute; inset: 0; }
.volume-view .vol-canvas canvas { display: block; width: 100%; height: 100%; outline: none; }
.volume-view .vol-bar { position: absolute; top: 8px; left: 8px; display: flex; gap: 6px; align-items: center;
  background: rgba(22,24,28,0.85); padding: 4px 8px; border-radius: 4px; font-size: 12px; color: #d6d9de; }
.volume-view .vol-bar select, .volume-view .vol-bar button { background: #23262d; color: inherit; border: 1px solid #3a404a;
  border-radius: 3px; font: inherit; padding: 2px 6px; }
.volume-view .vol-progress { position: absolute; left: 50%; top: 50%; transform: translate(-50%, -50%); width: 260px;
  background: rgba(22,24,28,0.9); border-radius: 6px; padding: 10px 12px; color: #d6d9de; font-size: 12px; text-align: center; }
.volume-view .vol-progress .track { height: 6px; background: #2e323a; border-radius: 3px; margin-top: 6px; overflow: hidden; }
.volume-view .vol-progress .fill { height: 100%; width: 0; background: #6fa8dc; transition: width 0.1s; }
.volume-view .vol-message { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
  padding: 24px; text-align: center; color: #c8ccd2; font-size: 14px; line-height: 1.5; }
.volume-view .vol-axes { position: absolute; right: 8px; bottom: 8px; font-size: 11px; color: #9aa1ab; }
`;

function ensureStyle() {
  if (document.getElementById('tqv-volume-style')) return;
  const s = document.createElement('style');
  s.id = 'tqv-volume-style';
  s.textContent = STYLE;
  document.head.append(s);
}

const VERTEX = `
out vec3 vPos;
void main() {
  vPos = position;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const FRAGMENT = `
precision highp float;
precision highp sampler3D;
uniform sampler3D uVolume;
uniform vec3 uCamPos;     // camera in the unit box's coordinates
uniform vec3 uCount;      // voxels along x, y, z
uniform float uStepScale; // 1 when still, larger while the user turns the volume
uniform int uMode;        // 0 maximum intensity, 1 alpha-blended
uniform float uDensity;
in vec3 vPos;
out vec4 fragColor;

vec2 hitBox(vec3 o, vec3 d) {
  vec3 inv = 1.0 / d;
  vec3 t0 = (vec3(-0.5) - o) * inv;
  vec3 t1 = (vec3(0.5) - o) * inv;
  vec3 lo = min(t0, t1), hi = max(t0, t1);
  return vec2(max(max(lo.x, lo.y), lo.z), min(min(hi.x, hi.y), hi.z));
}

void main() {
  vec3 d = vPos - uCamPos;
  d = d / length(d);
  d = sign(d) * max(abs(d), vec3(1e-6)) + vec3(equal(d, vec3(0.0))) * 1e-6;
  vec2 t = hitBox(uCamPos, d);
  t.x = max(t.x, 0.0);
  if (t.x >= t.y) discard;
  // One voxel along the axis the ray crosses fastest.
  vec3 perUnit = abs(d) * uCount;
  float step = uStepScale / max(max(perUnit.x, perUnit.y), perUnit.z);
  vec3 acc = vec3(0.0);
  float alpha = 0.0;
  float s = t.x + 0.5 * step;
  for (int i = 0; i < ${MAX_STEPS}; i++) {
    if (s > t.y) break;
    vec3 p = uCamPos + d * s;
    vec3 c = texture(uVolume, vec3(p.x + 0.5, 0.5 - p.y, p.z + 0.5)).rgb;
    if (uMode == 0) {
      acc = max(acc, c);
    } else {
      float a = clamp(max(c.r, max(c.g, c.b)) * uDensity * uStepScale, 0.0, 1.0);
      acc += (1.0 - alpha) * a * c;
      alpha += (1.0 - alpha) * a;
      if (alpha > 0.98) break;
    }
    s += step;
  }
  fragColor = vec4(acc, 1.0);
}`;

// three.js is large: its loading starts as soon as this module is imported, so a viewer that
// imports this module ahead of time (for Z-stacks, when it is idle) switches to 3D without waiting.
let threeModules = null;
export function preloadVolume() {
  threeModules ??= Promise.all([import('three'), import('three/addons/controls/OrbitControls.js')]);
  return threeModules;
}
preloadVolume().catch(() => {});

export function mountVolume(container, ctx) {
  ensureStyle();
  const view = new VolumeView(container, ctx);
  return { show: () => view.show(), hide: () => view.hide(), view };
}

class VolumeView {
  constructor(container, ctx) {
    this.container = container;
    this.ctx = ctx;
    this.visible = false;
    this.closed = false;
    this.loadedKey = null;
    this.loading = null;
    this.frames = 0;
    this.mode = 0;
    this.setState('idle');
    ctx.on('frame', () => { if (this.visible) this.refresh(); });
    ctx.on('display', () => {
      clearTimeout(this.displayTimer);
      this.displayTimer = setTimeout(() => { if (this.visible) this.refresh(); }, 120);
    });
    ctx.on('document', () => this.dispose());
  }

  setState(state, detail) {
    this.container.dataset.state = state;
    if (detail !== undefined) this.container.dataset.detail = detail;
  }

  /** What the volume depends on: every loop coordinate but Z, and the display. */
  volumeKey() {
    const seq = this.ctx.seqindex();
    const loop = { ...(this.ctx.meta.allLoopIndices?.[seq] ?? {}) };
    delete loop.z;
    return JSON.stringify({ loop, render: this.ctx.render() });
  }

  async show() {
    this.visible = true;
    this.container.hidden = false;
    if (this.closed) return;
    if (!this.three) {
      try {
        await this.setUp();
      } catch (e) {
        this.fail(`The 3D view is not available here: ${e.message}. The 2D view works as before.`, 'nowebgl');
        return;
      }
      if (this.closed) return;
    }
    if (this.failed || !this.visible) return;
    this.resize();
    this.refresh();
    this.requestRender();
  }

  hide() {
    this.visible = false;
    // A load cut short here starts again on the next show.
    this.loading?.abort();
    this.loading = null;
    this.loadingKey = null;
    cancelAnimationFrame(this.rafId);
    this.rafId = 0;
  }

  fail(message, state = 'error') {
    this.failed = true;
    this.container.replaceChildren(el('div', 'vol-message', message));
    this.setState(state, message);
  }

  async setUp() {
    this.setState('starting');
    let THREE;
    let OrbitControls;
    try {
      [THREE, { OrbitControls }] = await preloadVolume();
    } catch (e) {
      throw new Error(`its drawing library could not be loaded (${e.message})`);
    }
    this.three = THREE;
    const canvas = document.createElement('canvas');
    // three.js throws when no WebGL 2 context can be made; getContext may also return null.
    const gl = canvas.getContext('webgl2', { antialias: false, alpha: false, powerPreference: 'high-performance' });
    if (!gl) throw new Error('this browser or its graphics driver offers no WebGL 2');
    let renderer;
    try {
      renderer = new THREE.WebGLRenderer({ canvas, context: gl, antialias: false });
    } catch (e) {
      throw new Error(`WebGL 2 could not be started (${e.message})`);
    }
    renderer.setClearColor(0x0e0f12, 1);
    canvas.addEventListener('webglcontextlost', (e) => {
      e.preventDefault();
      this.fail('The graphics context of the 3D view was lost. Switch to 2D and back to try again.');
    });
    this.renderer = renderer;
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(40, 1, 0.01, 50);
    this.camera.position.set(0, -1.15, 1.75);
    this.camera.up.set(0, 1, 0);
    this.camera.lookAt(0, 0, 0);

    const host = el('div', 'vol-canvas');
    host.append(canvas);
    canvas.tabIndex = 0;
    canvas.setAttribute('aria-label', '3D volume: drag to turn, scroll to zoom, right-drag to move');
    const bar = el('div', 'vol-bar');
    const modeSel = el('select', 'vol-mode');
    modeSel.setAttribute('aria-label', 'Rendering');
    for (const [v, t] of [['0', 'Maximum intensity'], ['1', 'Alpha blended']]) {
      const o = el('option', '', t);
      o.value = v;
      modeSel.append(o);
    }
    modeSel.addEventListener('change', () => {
      this.mode = Number(modeSel.value);
      if (this.material) this.material.uniforms.uMode.value = this.mode;
      this.requestRender();
    });
    const reset = el('button', 'vol-reset', 'Reset view');
    reset.type = 'button';
    reset.addEventListener('click', () => {
      this.controls.reset();
      this.requestRender();
    });
    this.zControl = zScaleControl({
      state: () => this.ctx.state(),
      sizes: () => this.sizes ?? null,
      setZScale: (zscale) => this.ctx.setState({ zscale }),
    }, 'Z scale of the 3D view');
    bar.append(modeSel, this.zControl.element, reset);
    this.progress = el('div', 'vol-progress');
    this.progress.setAttribute('role', 'progressbar');
    this.progress.setAttribute('aria-valuemin', '0');
    this.progress.setAttribute('aria-valuemax', '100');
    this.progressText = el('div', '', 'Loading the volume…');
    const track = el('div', 'track');
    this.progressFill = el('div', 'fill');
    track.append(this.progressFill);
    this.progress.append(this.progressText, track);
    this.progress.hidden = true;
    this.axes = el('div', 'vol-axes');
    this.container.replaceChildren(host, bar, this.progress, this.axes);

    const controls = new OrbitControls(this.camera, canvas);
    controls.enableDamping = false;
    controls.minDistance = 0.2;
    controls.maxDistance = 8;
    controls.saveState();
    controls.addEventListener('change', () => this.requestRender());
    controls.addEventListener('start', () => this.interacting(true));
    controls.addEventListener('end', () => this.interacting(false));
    this.controls = controls;

    const ro = new ResizeObserver(() => { this.resize(); this.requestRender(); });
    ro.observe(this.container);
    this.resizeObserver = ro;
  }

  // While the user turns the volume, it is drawn at half resolution with coarser steps, so
  // software renderers keep up; the full picture follows when the mouse rests.
  interacting(on) {
    clearTimeout(this.restTimer);
    if (on) {
      this.setQuality(true);
    } else {
      this.restTimer = setTimeout(() => { this.setQuality(false); this.requestRender(); }, 180);
    }
  }

  setQuality(fast) {
    if (this.fast === fast || !this.renderer) return;
    this.fast = fast;
    this.renderer.setPixelRatio(fast ? Math.min(0.5, devicePixelRatio) : devicePixelRatio);
    this.resize();
    if (this.material) this.material.uniforms.uStepScale.value = fast ? 2.0 : 1.0;
  }

  resize() {
    if (!this.renderer) return;
    const w = Math.max(1, this.container.clientWidth);
    const h = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
  }

  requestRender() {
    if (!this.visible || this.rafId || this.failed || !this.renderer) return;
    this.rafId = requestAnimationFrame(() => {
      this.rafId = 0;
      this.draw();
    });
  }

  draw() {
    if (!this.visible || this.failed) return;
    if (this.mesh) {
      this.mesh.updateMatrixWorld();
      const local = this.mesh.worldToLocal(this.camera.position.clone());
      this.material.uniforms.uCamPos.value.copy(local);
    }
    this.renderer.render(this.scene, this.camera);
    this.frames += 1;
    this.container.dataset.frames = String(this.frames);
  }

  refresh() {
    if (this.failed || !this.three) return;
    const key = this.volumeKey();
    if (key === this.loadedKey || key === this.loadingKey) return;
    this.load(key);
  }

  async load(key) {
    this.loading?.abort();
    const abort = new AbortController();
    this.loading = abort;
    this.loadingKey = key;
    const started = performance.now();
    this.setState('loading');
    this.setProgress(0, 1);
    const { api, meta } = this.ctx;
    const seq = this.ctx.seqindex();
    const render = this.ctx.render();
    let info;
    try {
      info = await api.volumeInfo(seq, meta.volumeReqPower, { signal: abort.signal });
    } catch (e) {
      if (abort.signal.aborted) return;
      this.loadFailed(`The volume could not be described by the server (${e.message}).`);
      return;
    }
    if (abort.signal.aborted) return;
    if (!info || !Array.isArray(info.slices) || !info.slices.length || !(info.xCount > 0) || !(info.yCount > 0)) {
      this.loadFailed('This frame has no Z-stack to show in 3D.');
      return;
    }
    const nx = info.xCount;
    const ny = info.yCount;
    const nz = info.slices.length;
    const sliceBytes = nx * ny * 4;
    const data = new Uint8Array(sliceBytes * nz);
    const jobs = [];
    info.slices.forEach((slice, z) => {
      for (const t of slice.tiles ?? []) jobs.push({ z, seq: slice.seqIndex, t });
    });
    let done = 0;
    this.setProgress(0, jobs.length);
    const canvases = info.slices.map(() => null);
    const sliceLeft = info.slices.map((s) => (s.tiles ?? []).length);
    const finishSlice = (z) => {
      const c = canvases[z];
      if (!c) return;
      const img = c.getContext('2d').getImageData(0, 0, nx, ny);
      data.set(img.data, z * sliceBytes);
      canvases[z] = null;
    };
    const fetchTile = async (job) => {
      const url = api.tileUrl(job.seq, job.t.reqPower, job.t.xTile, job.t.yTile, render);
      const res = await keyedFetch(url, { signal: abort.signal });
      if (!res.ok) throw new Error(`tile answered HTTP ${res.status}`);
      const bmp = await createImageBitmap(await res.blob());
      if (abort.signal.aborted) return;
      canvases[job.z] ??= new OffscreenCanvas(nx, ny);
      canvases[job.z].getContext('2d', { willReadFrequently: true }).drawImage(bmp, job.t.x, job.t.y);
      bmp.close();
      sliceLeft[job.z] -= 1;
      if (sliceLeft[job.z] === 0) finishSlice(job.z);
      done += 1;
      this.setProgress(done, jobs.length);
    };
    try {
      let next = 0;
      const worker = async () => {
        while (next < jobs.length && !abort.signal.aborted) await fetchTile(jobs[next++]);
      };
      await Promise.all(Array.from({ length: Math.min(FETCHES_AT_ONCE, jobs.length) }, worker));
    } catch (e) {
      if (abort.signal.aborted) return;
      this.loadFailed(`The volume could not be loaded (${e.message}).`);
      return;
    }
    if (abort.signal.aborted || this.closed) return;
    this.upload(data, info);
    this.loading = null;
    this.loadingKey = null;
    this.loadedKey = key;
    this.loadedInfo = info;
    this.progress.hidden = true;
    this.draw();
    this.container.dataset.slices = String(nz);
    this.container.dataset.seq = String(seq);
    this.container.dataset.loadMs = String(Math.round(performance.now() - started));
    this.setState('ready');
  }

  loadFailed(message) {
    this.loading = null;
    this.loadingKey = null;
    this.progress.hidden = true;
    this.ctx.toast?.(message);
    this.axes.textContent = message;
    this.setState('error', message);
  }

  setProgress(done, total) {
    if (!this.progress) return;
    this.progress.hidden = false;
    const pct = total ? Math.round((100 * done) / total) : 0;
    this.progressFill.style.width = `${pct}%`;
    this.progress.setAttribute('aria-valuenow', String(pct));
    this.progressText.textContent = `Loading the volume… ${done} / ${total} tiles`;
  }

  upload(data, info) {
    const THREE = this.three;
    const nx = info.xCount;
    const ny = info.yCount;
    const nz = info.slices.length;
    this.texture?.dispose();
    const tex = new THREE.Data3DTexture(data, nx, ny, nz);
    tex.format = THREE.RGBAFormat;
    tex.type = THREE.UnsignedByteType;
    tex.minFilter = THREE.LinearFilter;
    tex.magFilter = THREE.LinearFilter;
    tex.unpackAlignment = 1;
    tex.needsUpdate = true;
    this.texture = tex;
    if (!this.material) {
      this.material = new THREE.ShaderMaterial({
        glslVersion: THREE.GLSL3,
        vertexShader: VERTEX,
        fragmentShader: FRAGMENT,
        side: THREE.BackSide,
        uniforms: {
          uVolume: { value: tex },
          uCamPos: { value: new THREE.Vector3() },
          uCount: { value: new THREE.Vector3(nx, ny, nz) },
          uStepScale: { value: this.fast ? 2.0 : 1.0 },
          uMode: { value: this.mode },
          uDensity: { value: 0.35 },
        },
      });
      this.mesh = new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1), this.material);
      this.scene.add(this.mesh);
    } else {
      this.material.uniforms.uVolume.value = tex;
      this.material.uniforms.uCount.value.set(nx, ny, nz);
    }
    const sx = Number(info.xSize) > 0 ? Number(info.xSize) : nx;
    const sy = Number(info.ySize) > 0 ? Number(info.ySize) : ny;
    const sz = Number(info.zSize) > 0 ? Number(info.zSize) : nz;
    this.sizes = { x: sx, y: sy, z: sz, nz };
    this.scaleKey = null;
    this.applyScale();
  }

  /**
   * Physical proportions with Z stretched by the Z scale (the side views' factor); the longest
   * side is 1. A stack without Z extent still gets a sliver. The axes say the sizes in µm.
   */
  applyScale() {
    if (!this.mesh || !this.sizes) return;
    const { x: sx, y: sy, z: sz, nz } = this.sizes;
    const factor = zScaleOf(this.ctx.state(), this.sizes);
    const key = `${factor}`;
    this.zControl?.refresh();
    if (key === this.scaleKey) return;
    this.scaleKey = key;
    const longest = Math.max(sx, sy, sz * factor);
    this.mesh.scale.set(sx / longest, sy / longest, Math.max((sz * factor) / longest, 1e-3));
    const unit = this.ctx.meta.calibration > 0 ? 'µm' : 'px';
    const fmt = (v) => (Math.round(v * 10) / 10).toString();
    this.axes.textContent = `x ${fmt(sx)} × y ${fmt(sy)} × z ${fmt(sz)} ${unit} · ${nz} slices · Z ${formatFactor(factor)}`;
    this.container.dataset.zscale = String(factor);
    this.requestRender();
  }

  dispose() {
    this.closed = true;
    this.hide();
    clearTimeout(this.displayTimer);
    clearTimeout(this.restTimer);
    this.resizeObserver?.disconnect();
    this.controls?.dispose();
    this.texture?.dispose();
    this.material?.dispose();
    this.mesh?.geometry.dispose();
    this.renderer?.dispose();
    this.container.replaceChildren();
    this.setState('closed');
  }
}
