// The game's 64 × 64 skin layout and the editor's painting on it. Pure: works
// on the RGBA bytes of the picture, so the editor and its tests share it.

import { DEFAULT_COLOURS, DEFAULT_FACE } from "../../app/defaultHead";

export const SIZE = 64;
export type Pixels = Uint8ClampedArray<ArrayBuffer>;
export type Rgba = [number, number, number, number];

export const PART_NAMES = ["head", "body", "rightArm", "leftArm", "rightLeg", "leftLeg"] as const;
export type PartName = (typeof PART_NAMES)[number];

export interface Part {
  name: PartName;
  w: number;
  h: number;
  d: number;
  /** Texture corner of the inner layer. */
  u: number;
  v: number;
  /** Texture corner of the outer layer. */
  ou: number;
  ov: number;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function parts(slim: boolean): Part[] {
  const a = slim ? 3 : 4;
  return [
    { name: "head", w: 8, h: 8, d: 8, u: 0, v: 0, ou: 32, ov: 0 },
    { name: "body", w: 8, h: 12, d: 4, u: 16, v: 16, ou: 16, ov: 32 },
    { name: "rightArm", w: a, h: 12, d: 4, u: 40, v: 16, ou: 40, ov: 32 },
    { name: "leftArm", w: a, h: 12, d: 4, u: 32, v: 48, ou: 48, ov: 48 },
    { name: "rightLeg", w: 4, h: 12, d: 4, u: 0, v: 16, ou: 0, ov: 32 },
    { name: "leftLeg", w: 4, h: 12, d: 4, u: 16, v: 48, ou: 0, ov: 48 },
  ];
}

/** Face 0 front, 1 back, 2 right, 3 left, 4 top, 5 bottom of a box whose texture starts at (cu, cv). */
export function faceRect(p: Pick<Part, "w" | "h" | "d">, cu: number, cv: number, face: number): Rect {
  const { w, h, d } = p;
  switch (face) {
    case 0:
      return { x: cu + d, y: cv + d, w, h };
    case 1:
      return { x: cu + 2 * d + w, y: cv + d, w, h };
    case 2:
      return { x: cu, y: cv + d, w: d, h };
    case 3:
      return { x: cu + d + w, y: cv + d, w: d, h };
    case 4:
      return { x: cu + d, y: cv, w, h: d };
    default:
      return { x: cu + d + w, y: cv, w, h: d };
  }
}

export const partFace = (p: Part, outer: boolean, face: number) => faceRect(p, outer ? p.ou : p.u, outer ? p.ov : p.v, face);

const inside = (r: Rect, x: number, y: number) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;

export interface FaceHit {
  part: number;
  outer: boolean;
  face: number;
  rect: Rect;
}

/**
 * The face that holds a pixel: parts in order, inner layer before outer,
 * faces 0 to 5. With a layer given, only that layer's faces count.
 */
export function findFace(x: number, y: number, slim: boolean, layer?: "inner" | "outer"): FaceHit | null {
  const ps = parts(slim);
  for (let i = 0; i < ps.length; i++) {
    for (const outer of [false, true]) {
      if (layer && (layer === "outer") !== outer) continue;
      for (let f = 0; f < 6; f++) {
        const rect = partFace(ps[i], outer, f);
        if (inside(rect, x, y)) return { part: i, outer, face: f, rect };
      }
    }
  }
  return null;
}

export const isOuterPixel = (x: number, y: number, slim: boolean) => findFace(x, y, slim, "outer") !== null;

const MIRROR_PART = [0, 1, 3, 2, 5, 4];
const MIRROR_FACE = [0, 1, 3, 2, 4, 5];

/** The pixel that mirrors (x, y) across the player's middle, on the same layer. */
export function mirrorPixel(x: number, y: number, slim: boolean, layer?: "inner" | "outer"): [number, number] | null {
  const hit = findFace(x, y, slim, layer);
  if (!hit) return null;
  const i = x - hit.rect.x;
  const j = y - hit.rect.y;
  const partner = parts(slim)[MIRROR_PART[hit.part]];
  const r = partFace(partner, hit.outer, MIRROR_FACE[hit.face]);
  return [r.x + r.w - 1 - i, r.y + j];
}

export const idx = (x: number, y: number) => (y * SIZE + x) * 4;
export const getPx = (px: Pixels, x: number, y: number): Rgba => {
  const i = idx(x, y);
  return [px[i], px[i + 1], px[i + 2], px[i + 3]];
};
export function setPx(px: Pixels, x: number, y: number, c: Rgba): void {
  const i = idx(x, y);
  px[i] = c[0];
  px[i + 1] = c[1];
  px[i + 2] = c[2];
  px[i + 3] = c[3];
}

export function hexToRgba(hex: string): Rgba {
  const h = hex.replace("#", "");
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16), 255];
}
export const rgbaToHex = (c: Rgba) => `#${[c[0], c[1], c[2]].map((v) => v.toString(16).padStart(2, "0")).join("")}`;

/** Flood fill (4-neighbourhood) of the pixels equal to the start pixel, inside the face that holds it. */
export function bucketFill(px: Pixels, x: number, y: number, color: Rgba, slim: boolean): boolean {
  const hit = findFace(x, y, slim);
  if (!hit) return false;
  const { rect } = hit;
  const start = getPx(px, x, y);
  const fill: Rgba = [color[0], color[1], color[2], 255];
  if (start.every((v, k) => v === fill[k])) return false;
  const same = (cx: number, cy: number) => {
    const i = idx(cx, cy);
    return px[i] === start[0] && px[i + 1] === start[1] && px[i + 2] === start[2] && px[i + 3] === start[3];
  };
  const stack: [number, number][] = [[x, y]];
  while (stack.length) {
    const [cx, cy] = stack.pop()!;
    if (!inside(rect, cx, cy) || !same(cx, cy)) continue;
    setPx(px, cx, cy, fill);
    stack.push([cx + 1, cy], [cx - 1, cy], [cx, cy + 1], [cx, cy - 1]);
  }
  return true;
}

/** Darkens or lightens one non-transparent pixel, alpha kept. */
export function shadePixel(px: Pixels, x: number, y: number, mode: "darken" | "lighten"): boolean {
  const i = idx(x, y);
  if (px[i + 3] === 0) return false;
  for (let k = 0; k < 3; k++) {
    const v = mode === "darken" ? px[i + k] * 0.86 : px[i + k] * 1.14 + 6;
    px[i + k] = Math.min(255, Math.round(v));
  }
  return true;
}

export type Tool = "pencil" | "eraser" | "bucket" | "picker" | "darken" | "lighten";
export const TOOLS: { key: Tool; cs: string; en: string }[] = [
  { key: "pencil", cs: "Tužka", en: "Pencil" },
  { key: "eraser", cs: "Guma", en: "Eraser" },
  { key: "bucket", cs: "Výplň", en: "Fill" },
  { key: "picker", cs: "Kapátko", en: "Picker" },
  { key: "darken", cs: "Ztmavit", en: "Darken" },
  { key: "lighten", cs: "Zesvětlit", en: "Lighten" },
];

export interface PaintCtx {
  tool: Exclude<Tool, "picker">;
  color: Rgba;
  slim: boolean;
  mirror: boolean;
  layer: "inner" | "outer";
  /** Pixels already shaded in this stroke. */
  shaded: Set<number>;
}

function paintOne(px: Pixels, x: number, y: number, c: PaintCtx): boolean {
  switch (c.tool) {
    case "pencil":
      setPx(px, x, y, [c.color[0], c.color[1], c.color[2], 255]);
      return true;
    case "eraser":
      if (!isOuterPixel(x, y, c.slim)) return false;
      setPx(px, x, y, [0, 0, 0, 0]);
      return true;
    case "bucket":
      return bucketFill(px, x, y, c.color, c.slim);
    case "darken":
    case "lighten": {
      const key = y * SIZE + x;
      if (c.shaded.has(key)) return false;
      c.shaded.add(key);
      return shadePixel(px, x, y, c.tool);
    }
  }
}

/** Paints at (x, y) and, with mirror on, at its partner pixel. True when anything changed. */
export function paint(px: Pixels, x: number, y: number, c: PaintCtx): boolean {
  let changed = paintOne(px, x, y, c);
  if (c.mirror) {
    const m = mirrorPixel(x, y, c.slim, c.layer);
    if (m && (m[0] !== x || m[1] !== y)) changed = paintOne(px, m[0], m[1], c) || changed;
  }
  return changed;
}

export const BLANK_FILL = "#8b8b95";

/** A new skin: transparent, with every inner face of the classic layout filled grey (the arms a shade darker). */
export function blankSkin(): Pixels {
  const px = new Uint8ClampedArray(SIZE * SIZE * 4);
  const c = hexToRgba(BLANK_FILL);
  const limb = hexToRgba(BLANK_LIMB);
  for (const p of parts(false))
    for (let f = 0; f < 6; f++) {
      const r = partFace(p, false, f);
      const fill = p.name === "rightArm" || p.name === "leftArm" ? limb : c;
      for (let y = r.y; y < r.y + r.h; y++) for (let x = r.x; x < r.x + r.w; x++) setPx(px, x, y, fill);
    }
  return px;
}

/** Limbs of a blank skin: a shade apart from the body, so a flat grey player still shows its arms. */
export const BLANK_LIMB = "#767680";

/** The default player every head of the page shows, as a skin for 3D views without one. */
export function defaultSkin(slim = false): Pixels {
  const px = new Uint8ClampedArray(SIZE * SIZE * 4);
  const col = (k: string) => hexToRgba(DEFAULT_COLOURS[k]);
  // Per part and face: the colour of each row from the top of that face.
  const rowColour = (part: PartName, face: number, row: number, h: number): string => {
    switch (part) {
      case "head":
        if (face === 4) return "H";
        if (face === 5) return "S";
        return row < (face === 1 ? 8 : 3) ? "H" : "S";
      case "body":
        return "T";
      case "rightArm":
      case "leftArm":
        return face === 4 || row < 4 ? "T" : "S";
      default:
        return face === 5 || row >= h - 3 ? "B" : "P";
    }
  };
  for (const p of parts(slim))
    for (let f = 0; f < 6; f++) {
      const r = partFace(p, false, f);
      for (let y = 0; y < r.h; y++)
        for (let x = 0; x < r.w; x++) {
          const k = p.name === "head" && f === 0 ? DEFAULT_FACE[y][x] : rowColour(p.name, f, y, r.h);
          setPx(px, r.x + x, r.y + y, col(k));
        }
    }
  return px;
}

/** An old 64 × 32 skin drawn on the 64 × 64 canvas: its left limbs are copies of the right ones. */
export function upgradeLegacy(px: Pixels): void {
  const copy = (sx: number, sy: number, dx: number, dy: number) => {
    for (let y = 0; y < 16; y++)
      for (let x = 0; x < 16; x++) {
        const s = idx(sx + x, sy + y);
        const d = idx(dx + x, dy + y);
        for (let k = 0; k < 4; k++) px[d + k] = px[s + k];
      }
  };
  copy(0, 16, 16, 48);
  copy(40, 16, 32, 48);
}

/** The pixel under a texture coordinate of the model. */
export const uvToPixel = (u: number, v: number): [number, number] => [
  Math.min(63, Math.floor(u * 64)),
  Math.min(63, Math.floor((1 - v) * 64)),
];

export const PALETTE = [
  "#000000", "#3f3f46", "#71717a", "#a1a1aa", "#e4e4e7", "#ffffff",
  "#7f1d1d", "#dc2626", "#f87171", "#9a3412", "#f97316", "#fdba74",
  "#854d0e", "#eab308", "#fde047", "#14532d", "#16a34a", "#86efac",
  "#1e3a8a", "#2563eb", "#93c5fd", "#581c87", "#9333ea", "#d8b4fe",
  "#5b3a1e", "#8b5a2b", "#c68642", "#e0ac69", "#f1c27d", "#ffdbac",
];
export const START_COLOR = "#dc2626";
export const RECENT_MAX = 12;
export const UNDO_MAX = 60;

export const addRecent = (recent: string[], hex: string) => [hex, ...recent.filter((c) => c !== hex)].slice(0, RECENT_MAX);

/** Undo and redo of whole-canvas snapshots. */
export class History {
  undo: Pixels[] = [];
  redo: Pixels[] = [];
  /** Before a change: keeps the current picture and forgets what could be redone. */
  record(current: Pixels): void {
    this.undo.push(current.slice());
    if (this.undo.length > UNDO_MAX) this.undo.shift();
    this.redo = [];
  }
  back(current: Pixels): Pixels | null {
    const prev = this.undo.pop();
    if (!prev) return null;
    this.redo.push(current.slice());
    return prev;
  }
  forward(current: Pixels): Pixels | null {
    const next = this.redo.pop();
    if (!next) return null;
    this.undo.push(current.slice());
    return next;
  }
}

/** Steps of a pointer move: each ≤ 2 pixels apart on screen. */
export function strokeSteps(x0: number, y0: number, x1: number, y1: number): [number, number][] {
  const n = Math.max(1, Math.ceil(Math.hypot(x1 - x0, y1 - y0) / 2));
  const out: [number, number][] = [];
  for (let k = 1; k <= n; k++) out.push([x0 + ((x1 - x0) * k) / n, y0 + ((y1 - y0) * k) / n]);
  return out;
}
