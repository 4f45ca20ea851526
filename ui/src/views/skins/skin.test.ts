import { describe, expect, it } from "vitest";
import {
  BLANK_FILL,
  BLANK_LIMB,
  History,
  defaultSkin,
  addRecent,
  blankSkin,
  bucketFill,
  findFace,
  getPx,
  hexToRgba,
  isOuterPixel,
  mirrorPixel,
  paint,
  partFace,
  parts,
  setPx,
  strokeSteps,
  upgradeLegacy,
  uvToPixel,
  type PaintCtx,
  type Pixels,
} from "./skin";

const empty = (): Pixels => new Uint8ClampedArray(64 * 64 * 4);
const ctx = (o: Partial<PaintCtx> = {}): PaintCtx => ({
  tool: "pencil",
  color: hexToRgba("#dc2626"),
  slim: false,
  mirror: false,
  layer: "inner",
  shaded: new Set(),
  ...o,
});

describe("skin layout", () => {
  it.each([
    // part, slim, outer, face, rect
    ["head front", 0, false, false, 0, { x: 8, y: 8, w: 8, h: 8 }],
    ["head hat back", 0, false, true, 1, { x: 56, y: 8, w: 8, h: 8 }],
    ["body right side", 1, false, false, 2, { x: 16, y: 20, w: 4, h: 12 }],
    ["classic right arm front", 2, false, false, 0, { x: 44, y: 20, w: 4, h: 12 }],
    ["slim right arm front", 2, true, false, 0, { x: 44, y: 20, w: 3, h: 12 }],
    ["slim right arm left side", 2, true, false, 3, { x: 47, y: 20, w: 4, h: 12 }],
    ["slim left arm bottom", 3, true, false, 5, { x: 39, y: 48, w: 3, h: 4 }],
    ["left leg sleeve top", 5, false, true, 4, { x: 4, y: 48, w: 4, h: 4 }],
  ])("%s", (_n, part, slim, outer, face, rect) => {
    expect(partFace(parts(slim as boolean)[part as number], outer as boolean, face as number)).toEqual(rect);
  });

  it("finds the face of a pixel, inner before outer, and nothing on unused areas", () => {
    expect(findFace(10, 10, false)).toMatchObject({ part: 0, outer: false, face: 0 });
    expect(findFace(42, 10, false)).toMatchObject({ part: 0, outer: true, face: 0 });
    expect(findFace(0, 0, false)).toBeNull();
    expect(findFace(60, 20, false)).toBeNull();
    expect(isOuterPixel(42, 10, false)).toBe(true);
    expect(isOuterPixel(10, 10, false)).toBe(false);
  });

  it.each([
    // pixel, slim, partner
    ["head front mirrors within itself", [8, 9], false, [15, 9]],
    ["right arm front to left arm front", [44, 20], false, [39, 52]],
    ["right arm right side to left arm left side", [40, 21], false, [43, 53]],
    ["slim right arm front to slim left arm front", [44, 20], true, [38, 52]],
    ["left leg to right leg", [20, 52], false, [7, 20]],
  ])("mirror: %s", (_n, [x, y], slim, want) => {
    expect(mirrorPixel(x as number, y as number, slim as boolean)).toEqual(want);
    // Mirroring twice comes back.
    const [mx, my] = want as number[];
    expect(mirrorPixel(mx, my, slim as boolean)).toEqual([x, y]);
  });

  it("maps texture coordinates to pixels, the top edge to row 0 and the far edge to 63", () => {
    expect(uvToPixel(0, 1)).toEqual([0, 0]);
    expect(uvToPixel(1, 0)).toEqual([63, 63]);
    expect(uvToPixel(0.5, 0.5)).toEqual([32, 32]);
  });
});

describe("the default and the blank skin", () => {
  it.each([false, true])("the default player (slim %s) fills every inner face, wears the heads' face and leaves the outer layer clear", (slim) => {
    const px = defaultSkin(slim);
    for (const p of parts(slim))
      for (let f = 0; f < 6; f++) {
        const r = partFace(p, false, f);
        for (let y = r.y; y < r.y + r.h; y++) for (let x = r.x; x < r.x + r.w; x++) expect(getPx(px, x, y)[3], `${p.name} ${f} ${x},${y}`).toBe(255);
        const o = partFace(p, true, f);
        expect(getPx(px, o.x, o.y)[3], `${p.name} outer ${f}`).toBe(0);
      }
    // Eyes of the heads' face on the head's front; a shirt on the body, skin on the hands, shoes below the trousers.
    expect(getPx(px, 8 + 2, 8 + 4)).toEqual(hexToRgba("#3f4da8"));
    expect(getPx(px, 20, 20)).toEqual(hexToRgba("#16a3a3"));
    expect(getPx(px, 44, 31)).toEqual(hexToRgba("#c99670"));
    expect(getPx(px, 4, 31)).toEqual(hexToRgba("#55555c"));
    expect(getPx(px, 4, 22)).toEqual(hexToRgba("#3b3f9e"));
  });

  it("a blank skin's arms are a shade apart from its body, so the unpainted player shows them", () => {
    const px = blankSkin();
    expect(getPx(px, 20, 20)).toEqual(hexToRgba(BLANK_FILL));
    expect(getPx(px, 44, 20)).toEqual(hexToRgba(BLANK_LIMB));
    expect(getPx(px, 36, 52)).toEqual(hexToRgba(BLANK_LIMB));
    expect(BLANK_LIMB).not.toBe(BLANK_FILL);
  });
});

describe("painting", () => {
  it("bucket fill stays inside the head's front face even when the colour goes on across the edge", () => {
    const px = blankSkin();
    bucketFill(px, 10, 10, hexToRgba("#2563eb"), false);
    expect(getPx(px, 8, 8)).toEqual([0x25, 0x63, 0xeb, 255]);
    expect(getPx(px, 15, 15)).toEqual([0x25, 0x63, 0xeb, 255]);
    // Neighbouring faces have the same grey but stay grey.
    for (const [x, y] of [[7, 10], [16, 10], [10, 7], [10, 16]]) expect(getPx(px, x, y)).toEqual(hexToRgba(BLANK_FILL));
  });

  it("bucket fill replaces only the start colour, at full opacity", () => {
    const px = empty();
    setPx(px, 9, 9, [1, 2, 3, 40]);
    setPx(px, 10, 9, [1, 2, 3, 40]);
    setPx(px, 11, 9, [9, 9, 9, 255]);
    setPx(px, 12, 9, [1, 2, 3, 40]);
    bucketFill(px, 9, 9, [200, 0, 0, 255], false);
    expect(getPx(px, 10, 9)).toEqual([200, 0, 0, 255]);
    expect(getPx(px, 11, 9)).toEqual([9, 9, 9, 255]);
    expect(getPx(px, 12, 9)).toEqual([1, 2, 3, 40]);
  });

  it("the eraser clears outer-layer pixels only", () => {
    const px = blankSkin();
    setPx(px, 42, 10, [5, 5, 5, 255]);
    expect(paint(px, 10, 10, ctx({ tool: "eraser" }))).toBe(false);
    expect(getPx(px, 10, 10)[3]).toBe(255);
    expect(paint(px, 42, 10, ctx({ tool: "eraser", layer: "outer" }))).toBe(true);
    expect(getPx(px, 42, 10)).toEqual([0, 0, 0, 0]);
  });

  it.each([
    ["darken", [100, 200, 255, 128], [86, 172, 219, 128]],
    ["lighten", [100, 200, 250, 255], [120, 234, 255, 255]],
  ] as const)("%s a pixel once per stroke and skips transparent ones", (tool, before, after) => {
    const px = empty();
    setPx(px, 9, 9, [...before]);
    const c = ctx({ tool });
    paint(px, 9, 9, c);
    paint(px, 9, 9, c);
    expect(getPx(px, 9, 9)).toEqual(after);
    expect(paint(px, 10, 9, c)).toBe(false);
    expect(getPx(px, 10, 9)).toEqual([0, 0, 0, 0]);
  });

  it("paints the mirrored pixel too, on slim arms with 3-pixel faces", () => {
    const px = empty();
    paint(px, 44, 25, ctx({ slim: true, mirror: true }));
    expect(getPx(px, 44, 25)[3]).toBe(255);
    expect(getPx(px, 38, 57)[3]).toBe(255);
    // The classic face would have put it one column further.
    expect(getPx(px, 39, 57)[3]).toBe(0);
  });

  it("a new skin fills every inner face and leaves the outer layer clear", () => {
    const px = blankSkin();
    expect(getPx(px, 20, 25)).toEqual(hexToRgba(BLANK_FILL));
    expect(getPx(px, 42, 10)[3]).toBe(0);
    expect(getPx(px, 0, 0)[3]).toBe(0);
  });

  it("an old-format skin gets its left limbs from the right ones", () => {
    const px = empty();
    setPx(px, 4, 20, [1, 1, 1, 255]);
    setPx(px, 44, 20, [2, 2, 2, 255]);
    upgradeLegacy(px);
    expect(getPx(px, 20, 52)).toEqual([1, 1, 1, 255]);
    expect(getPx(px, 36, 52)).toEqual([2, 2, 2, 255]);
  });
});

describe("history and strokes", () => {
  it("after 61 strokes undo goes back 60 times and redo comes forward again", () => {
    const h = new History();
    let cur = empty();
    for (let n = 1; n <= 61; n++) {
      h.record(cur);
      cur = cur.slice();
      cur[0] = n;
    }
    let steps = 0;
    for (let prev = h.back(cur); prev; prev = h.back(cur)) {
      cur = prev;
      steps++;
    }
    expect(steps).toBe(60);
    expect(cur[0]).toBe(1);
    const fwd = h.forward(cur)!;
    expect(fwd[0]).toBe(2);
    h.record(fwd);
    expect(h.redo).toHaveLength(0);
  });

  it("recent colours: newest first, no duplicates, at most 12", () => {
    let r: string[] = [];
    for (let n = 0; n < 14; n++) r = addRecent(r, `#0000${n.toString(16).padStart(2, "0")}`);
    r = addRecent(r, "#000005");
    expect(r).toHaveLength(12);
    expect(r[0]).toBe("#000005");
    expect(r.filter((c) => c === "#000005")).toHaveLength(1);
  });

  it("splits a pointer move into steps of at most 2 pixels", () => {
    expect(strokeSteps(0, 0, 0, 0)).toEqual([[0, 0]]);
    const s = strokeSteps(0, 0, 10, 0);
    expect(s).toHaveLength(5);
    expect(s[4]).toEqual([10, 0]);
  });
});
