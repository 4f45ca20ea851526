// The 3D player model on three.js. This module is only ever loaded with a
// dynamic import, so three.js costs nothing until a 3D view opens.
import {
  AmbientLight,
  BoxGeometry,
  CanvasTexture,
  DirectionalLight,
  Group,
  Mesh,
  MeshLambertMaterial,
  NearestFilter,
  PerspectiveCamera,
  Raycaster,
  Scene,
  SRGBColorSpace,
  Vector2,
  WebGLRenderer,
  type Texture,
} from "three";
import { faceRect, parts, type PartName } from "./skin";

export interface ViewerOptions {
  width: number;
  height: number;
  fov?: number;
  zoom?: number;
  /** Turns by itself, radians per second × this. */
  rotate?: number;
  /** Idle swing of the limbs; 0 keeps the model still. */
  animate?: number;
  turn?: number;
  slim?: boolean;
  /** Dragging with this mouse button turns the model; null: no dragging. */
  dragButton?: 0 | 2 | null;
  wheelZoom?: boolean;
  /** Called once the first picture of the model is on the screen. */
  onFirstFrame?: () => void;
  /** While this answers true the view does not draw (a dialog covers it). */
  isPaused?: () => boolean;
}

export interface PlayerViewer {
  setSkin(source: HTMLCanvasElement | HTMLImageElement): void;
  /** Tells the model that the skin canvas it shows has changed. */
  refresh(): void;
  /** Draws at once instead of at the next animation frame. */
  drawNow(): void;
  setSlim(slim: boolean): void;
  setCape(img: HTMLImageElement | null): void;
  setTurn(turn: number): void;
  resetCamera(): void;
  setVisible(filter: (part: PartName, outer: boolean) => boolean): void;
  /** The texture pixel under a point of the canvas, on the meshes the filter accepts. */
  hit(clientX: number, clientY: number, filter: (part: PartName, outer: boolean) => boolean): [number, number] | null;
  dispose(): void;
}

// Placement of each part's centre in model units (one unit is one skin pixel).
function place(name: PartName, slim: boolean): [number, number, number] {
  const a = slim ? 3 : 4;
  switch (name) {
    case "head":
      return [0, 28, 0];
    case "body":
      return [0, 18, 0];
    case "rightArm":
      return [-(4 + a / 2), 18, 0];
    case "leftArm":
      return [4 + a / 2, 18, 0];
    case "rightLeg":
      return [-2, 6, 0];
    case "leftLeg":
      return [2, 6, 0];
  }
}

// BoxGeometry's faces in order +x, -x, +y, -y, +z, -z, as faces of the skin
// layout for a player looking at +z: left, right, top, bottom, front, back.
const BOX_TO_FACE = [3, 2, 4, 5, 0, 1];

function skinBox(w: number, h: number, d: number, cu: number, cv: number, inflate: number): BoxGeometry {
  const g = new BoxGeometry(w + inflate, h + inflate, d + inflate);
  const uv = g.getAttribute("uv");
  for (let b = 0; b < 6; b++) {
    const r = faceRect({ w, h, d }, cu, cv, BOX_TO_FACE[b]);
    const x0 = r.x / 64,
      x1 = (r.x + r.w) / 64,
      y0 = 1 - r.y / 64,
      y1 = 1 - (r.y + r.h) / 64;
    // Vertex order of each box face: top-left, top-right, bottom-left, bottom-right.
    // The bottom face is stored upside down in the layout.
    const flip = BOX_TO_FACE[b] === 5;
    uv.setXY(b * 4 + 0, x0, flip ? y1 : y0);
    uv.setXY(b * 4 + 1, x1, flip ? y1 : y0);
    uv.setXY(b * 4 + 2, x0, flip ? y0 : y1);
    uv.setXY(b * 4 + 3, x1, flip ? y0 : y1);
  }
  uv.needsUpdate = true;
  return g;
}

function capeBox(): BoxGeometry {
  // A cape picture is 64 × 32: a 10 × 16 × 1 box whose texture starts at (0, 0).
  const g = new BoxGeometry(10, 16, 1);
  const uv = g.getAttribute("uv");
  for (let b = 0; b < 6; b++) {
    const r = faceRect({ w: 10, h: 16, d: 1 }, 0, 0, BOX_TO_FACE[b]);
    uv.setXY(b * 4 + 0, r.x / 64, 1 - r.y / 32);
    uv.setXY(b * 4 + 1, (r.x + r.w) / 64, 1 - r.y / 32);
    uv.setXY(b * 4 + 2, r.x / 64, 1 - (r.y + r.h) / 32);
    uv.setXY(b * 4 + 3, (r.x + r.w) / 64, 1 - (r.y + r.h) / 32);
  }
  return g;
}

// One WebGL context for every view: a new context and its compiled shaders
// cost far more than copying a finished picture into the view's own canvas.
let shared: WebGLRenderer | null = null;
const SHARED_W = 512;
const SHARED_H = 512;
function renderer(): WebGLRenderer {
  if (!shared) {
    // Pixel art needs no smoothing of edges, and without it a software
    // renderer draws several times faster.
    shared = new WebGLRenderer({ alpha: true, antialias: false, preserveDrawingBuffer: true });
    shared.setPixelRatio(1);
    // Large enough for every view, so opening one never reallocates the picture.
    shared.setSize(SHARED_W, SHARED_H, false);
    shared.setClearColor(0x000000, 0);
    shared.setScissorTest(true);
  }
  return shared;
}

function drawInto(target: CanvasRenderingContext2D, scene: Scene, camera: PerspectiveCamera, w: number, h: number): void {
  const r = renderer();
  const src = r.domElement;
  if (src.width < w || src.height < h) r.setSize(Math.max(src.width, w), Math.max(src.height, h), false);
  // The viewport's origin is the bottom left corner of the shared picture.
  r.setViewport(0, 0, w, h);
  r.setScissor(0, 0, w, h);
  r.clear();
  r.render(scene, camera);
  target.clearRect(0, 0, w, h);
  target.drawImage(src, 0, src.height - h, w, h, 0, 0, w, h);
}

export function createPlayerViewer(canvas: HTMLCanvasElement, o: ViewerOptions): PlayerViewer {
  const scale = Math.min(2, window.devicePixelRatio || 1);
  const pw = Math.round(o.width * scale);
  const ph = Math.round(o.height * scale);
  canvas.width = pw;
  canvas.height = ph;
  const target = canvas.getContext("2d");
  if (!target) throw new Error("no 2D canvas");
  renderer();

  const scene = new Scene();
  // A key light from the upper left and a weak fill from the right, so the
  // faces of a box differ in brightness even on a one-colour skin.
  scene.add(new AmbientLight(0xffffff, 1.1));
  const key = new DirectionalLight(0xffffff, 2.1);
  key.position.set(-40, 45, 35);
  scene.add(key);
  const fill = new DirectionalLight(0xffffff, 0.5);
  fill.position.set(40, 10, 20);
  scene.add(fill);

  const camera = new PerspectiveCamera(o.fov ?? 40, o.width / o.height, 1, 500);
  const zoom0 = o.zoom ?? 0.85;
  let zoom = zoom0;
  const placeCamera = () => {
    // The whole player (32 units high) fits the view at zoom 1.
    const dist = 19 / Math.tan(((camera.fov / 2) * Math.PI) / 180) / zoom;
    camera.position.set(0, 16, dist);
    camera.lookAt(0, 16, 0);
  };
  placeCamera();

  const player = new Group();
  scene.add(player);
  const turn0 = o.turn ?? 0;
  player.rotation.y = turn0;

  let texture: Texture | null = null;
  const inner = new MeshLambertMaterial({ transparent: true, alphaTest: 0.05 });
  const outer = new MeshLambertMaterial({ transparent: true, alphaTest: 0.05, depthWrite: false });
  const capeMat = new MeshLambertMaterial({ transparent: true, alphaTest: 0.05 });
  let meshes: Mesh[] = [];
  let slim = !!o.slim;
  const pivots: Partial<Record<PartName, Group>> = {};

  function build() {
    for (const m of meshes) {
      m.geometry.dispose();
      m.parent?.remove(m);
    }
    meshes = [];
    for (const k of Object.keys(pivots)) {
      const g = pivots[k as PartName]!;
      player.remove(g);
      delete pivots[k as PartName];
    }
    for (const p of parts(slim)) {
      const [x, y, z] = place(p.name, slim);
      // Limbs swing from their top end.
      const pivot = new Group();
      const limb = p.name !== "head" && p.name !== "body";
      pivot.position.set(x, limb ? y + p.h / 2 : y, z);
      const inflate = p.name === "head" ? 1 : 0.5;
      for (const [mat, isOuter] of [
        [inner, false],
        [outer, true],
      ] as const) {
        const geo = skinBox(p.w, p.h, p.d, isOuter ? p.ou : p.u, isOuter ? p.ov : p.v, isOuter ? inflate : 0);
        const mesh = new Mesh(geo, mat);
        mesh.position.set(0, limb ? -p.h / 2 : 0, 0);
        mesh.userData = { part: p.name, outer: isOuter };
        mesh.renderOrder = isOuter ? 1 : 0;
        pivot.add(mesh);
        meshes.push(mesh);
      }
      pivots[p.name] = pivot;
      player.add(pivot);
    }
  }
  build();

  const cape = new Mesh(capeBox(), capeMat);
  cape.position.set(0, 16, -3);
  cape.rotation.set(0.12, Math.PI, 0);
  cape.visible = false;
  player.add(cape);

  let dirty = true;
  let frame = 0;
  let firstDone = false;
  let last = performance.now();
  let t = 0;
  const draw = () => {
    dirty = false;
    drawInto(target, scene, camera, pw, ph);
    if (!firstDone) {
      firstDone = true;
      o.onFirstFrame?.();
    }
  };
  const loop = (now: number) => {
    frame = requestAnimationFrame(loop);
    const dt = Math.min(0.1, (now - last) / 1000);
    last = now;
    if (o.rotate) {
      player.rotation.y += dt * o.rotate * 0.6;
      dirty = true;
    }
    if (o.animate) {
      t += dt * o.animate * 2;
      const s = Math.sin(t) * 0.12;
      pivots.rightArm && (pivots.rightArm.rotation.x = s);
      pivots.leftArm && (pivots.leftArm.rotation.x = -s);
      pivots.rightArm && (pivots.rightArm.rotation.z = -0.05 - Math.abs(s) * 0.2);
      pivots.leftArm && (pivots.leftArm.rotation.z = 0.05 + Math.abs(s) * 0.2);
      dirty = true;
    }
    if (!dirty || o.isPaused?.()) return;
    draw();
  };
  frame = requestAnimationFrame(loop);

  // Dragging turns the model; the wheel zooms.
  let drag: { x: number; turn: number } | null = null;
  const onDown = (e: PointerEvent) => {
    if (o.dragButton == null || e.button !== o.dragButton) return;
    drag = { x: e.clientX, turn: player.rotation.y };
    canvas.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    if (!drag) return;
    player.rotation.y = drag.turn + (e.clientX - drag.x) * 0.01;
    dirty = true;
  };
  const onUp = () => {
    drag = null;
  };
  const onWheel = (e: WheelEvent) => {
    if (!o.wheelZoom) return;
    e.preventDefault();
    zoom = Math.min(3, Math.max(0.4, zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1)));
    placeCamera();
    dirty = true;
  };
  canvas.addEventListener("pointerdown", onDown);
  canvas.addEventListener("pointermove", onMove);
  canvas.addEventListener("pointerup", onUp);
  canvas.addEventListener("pointercancel", onUp);
  canvas.addEventListener("wheel", onWheel, { passive: false });

  const raycaster = new Raycaster();
  const ndc = new Vector2();

  return {
    setSkin(source) {
      texture?.dispose();
      texture = new CanvasTexture(source);
      texture.magFilter = NearestFilter;
      texture.minFilter = NearestFilter;
      texture.colorSpace = SRGBColorSpace;
      texture.generateMipmaps = false;
      inner.map = texture;
      outer.map = texture;
      inner.needsUpdate = true;
      outer.needsUpdate = true;
      dirty = true;
    },
    drawNow: draw,
    refresh() {
      if (texture) texture.needsUpdate = true;
      dirty = true;
    },
    setSlim(s) {
      if (s === slim) return;
      slim = s;
      build();
      dirty = true;
    },
    setCape(img) {
      capeMat.map?.dispose();
      if (!img) {
        capeMat.map = null;
        cape.visible = false;
      } else {
        const tx = new CanvasTexture(img);
        tx.magFilter = NearestFilter;
        tx.minFilter = NearestFilter;
        tx.colorSpace = SRGBColorSpace;
        capeMat.map = tx;
        cape.visible = true;
      }
      capeMat.needsUpdate = true;
      dirty = true;
    },
    setTurn(turn) {
      player.rotation.y = turn;
      dirty = true;
    },
    resetCamera() {
      zoom = zoom0;
      placeCamera();
      dirty = true;
    },
    setVisible(filter) {
      for (const m of meshes) m.visible = filter(m.userData.part, m.userData.outer);
      dirty = true;
    },
    hit(clientX, clientY, filter) {
      const r = canvas.getBoundingClientRect();
      ndc.set(((clientX - r.left) / r.width) * 2 - 1, -((clientY - r.top) / r.height) * 2 + 1);
      raycaster.setFromCamera(ndc, camera);
      const targets = meshes.filter((m) => m.visible && filter(m.userData.part, m.userData.outer));
      const first = raycaster.intersectObjects(targets, false)[0];
      if (!first?.uv) return null;
      return [Math.min(63, Math.floor(first.uv.x * 64)), Math.min(63, Math.floor((1 - first.uv.y) * 64))];
    },
    dispose() {
      cancelAnimationFrame(frame);
      canvas.removeEventListener("pointerdown", onDown);
      canvas.removeEventListener("pointermove", onMove);
      canvas.removeEventListener("pointerup", onUp);
      canvas.removeEventListener("pointercancel", onUp);
      canvas.removeEventListener("wheel", onWheel);
      for (const m of meshes) m.geometry.dispose();
      cape.geometry.dispose();
      texture?.dispose();
      capeMat.map?.dispose();
      inner.dispose();
      outer.dispose();
      capeMat.dispose();
    },
  };
}
