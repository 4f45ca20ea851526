import { describe, expect, it } from "vitest";
import { anchorOf, rowAt, rowRange, rowTops, topFor } from "./rows";

const ids = ["a", "b", "c", "d", "e"];
// a:10 b:(estimate 20) c:30 d:(estimate 20) e:40
const heights = new Map([
  ["a", 10],
  ["c", 30],
  ["e", 40],
]);

describe("chat rows", () => {
  it("put each row below the ones before it, estimating the rows never drawn", () => {
    expect(rowTops(ids, heights, 20)).toEqual([0, 10, 30, 60, 80, 120]);
    expect(rowTops([], heights, 20)).toEqual([0]);
  });

  it.each([
    [-5, 0],
    [0, 0],
    [9.5, 0],
    [10, 1],
    [59, 2],
    [60, 3],
    [119, 4],
    [120, 5],
    [500, 5],
  ])("find the row under y=%s", (y, row) => {
    expect(rowAt(rowTops(ids, heights, 20), y)).toBe(row);
  });

  it.each([
    // top, height, overscan → rows drawn
    [0, 25, 0, [0, 2]],
    [35, 10, 0, [2, 3]],
    [35, 10, 30, [0, 4]],
    [35, 10, 20, [1, 4]],
    [0, 1000, 0, [0, 5]],
    [110, 0, 0, [4, 5]],
  ])("draw only the rows near the visible part (top %s, height %s, overscan %s)", (top, height, overscan, range) => {
    expect(rowRange(rowTops(ids, heights, 20), top, height, overscan)).toEqual(range);
  });

  it("draw nothing for no rows", () => {
    expect(rowRange([0], 0, 500)).toEqual([0, 0]);
  });

  it("keep the row the reader looks at in place when an older page is put in front and rows are measured anew", () => {
    const before = rowTops(ids, heights, 20);
    const a = anchorOf(ids, before, 35)!; // inside c, 5 px below its top
    expect(a).toEqual({ id: "c", delta: -5 });
    const older = ["x", "y", ...ids];
    const grown = new Map([...heights, ["x", 100], ["y", 50], ["b", 45]]);
    const after = rowTops(older, grown, 20);
    // c now begins at 100 + 50 + 10 + 45 = 205: the view moves to 210.
    expect(topFor(a, older, after)).toBe(210);
    expect(topFor({ id: "gone", delta: 0 }, older, after)).toBeNull();
    expect(anchorOf(ids, before, 500)).toBeNull();
  });
});
