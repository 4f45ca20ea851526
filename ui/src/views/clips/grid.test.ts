import { describe, expect, it } from "vitest";
import { cardPlace, cardRange, drawnIndexes, GAP, gridHeight, gridShape, ROW_H } from "./grid";

describe("the clip grid's shape", () => {
  it.each([
    // width, columns, card width, row height (16:9 picture + text)
    [0, 1, 220, ROW_H],
    [219, 1, 219, 220],
    [220, 1, 220, 220],
    [453, 1, 453, 351],
    [454, 2, 220, 220],
    [934, 4, 223, 222],
    [1180, 5, 224.8, 223],
  ])("a box %s px wide holds %s columns of cards %s px wide and rows %s px high", (width, cols, cardW, rowH) =>
    expect(gridShape(width)).toEqual({ cols, cardW, rowH }),
  );

  it.each([
    [0, 0],
    [1, 220],
    [4, 220],
    [5, 220 + GAP + 220],
    [2000, 500 * (220 + GAP) - GAP],
  ])("%s cards in 4 columns make a box %s px high", (n, h) => expect(gridHeight(n, { cols: 4, cardW: 220, rowH: 220 })).toBe(h));

  it.each([
    [0, { x: 0, y: 0 }],
    [3, { x: 3 * (220 + GAP), y: 0 }],
    [6, { x: 2 * (220 + GAP), y: 220 + GAP }],
  ])("card %s sits at %j", (i, at) => expect(cardPlace(i, { cols: 4, cardW: 220, rowH: 220 })).toEqual(at));
});

describe("the cards drawn", () => {
  // Rows of 220 + 14 = 234 px, 4 columns; view 700 px.
  const shape = { cols: 4, cardW: 220, rowH: 220 };
  it.each([
    ["the box's top in sight, no overscan", 2000, 300, 700, 0, [0, 8]],
    ["the box's top in sight, overscan below", 2000, 300, 700, 360, [0, 16]],
    ["scrolled 10 rows down", 2000, -2340, 700, 0, [40, 52]],
    ["scrolled 10 rows down with overscan both sides", 2000, -2340, 700, 360, [32, 60]],
    ["at the end: the last row is partly filled", 2003, -(501 * 234 - 700), 700, 360, [1984, 2003]],
    ["scrolled past the end", 10, -100_000, 700, 360, [10, 10]],
    ["the box far below the view", 2000, 5000, 700, 360, [0, 0]],
    ["no cards", 0, 0, 700, 360, [0, 0]],
  ])("%s: %s cards at %s in a %s px view (overscan %s) draw %j", (_what, n, top, view, over, want) =>
    expect(cardRange(n, shape, top, view, over)).toEqual(want),
  );

  it.each([
    ["no focus", [8, 16], null, 100, [8, 9, 10, 11, 12, 13, 14, 15]],
    ["the focus in the range", [8, 16], 9, 100, [8, 9, 10, 11, 12, 13, 14, 15]],
    ["the focus above, kept first", [8, 12], 2, 100, [2, 8, 9, 10, 11]],
    ["the focus below, kept last", [8, 12], 40, 100, [8, 9, 10, 11, 40]],
    ["a focused card filtered away", [0, 2], 7, 5, [0, 1]],
    ["nothing in sight, the focus kept", [0, 0], 3, 5, [3]],
    ["a range measured before the list shrank", [8, 16], null, 10, [8, 9]],
    ["a range wholly past the shrunk list", [8, 16], 1, 4, [1]],
  ])("%s: %j with focus %s of %s draws %j", (_what, range, focused, count, want) =>
    expect(drawnIndexes(range as [number, number], focused, count)).toEqual(want),
  );
});
