import { describe, expect, it } from "vitest";
import { PIXEL_ICONS, PIXEL_ORDER, pixelRuns } from "./pixelIcons";

describe("built-in pixel icons", () => {
  it("has every icon of the set, each a full 16 x 16 grid of its own palette letters", () => {
    expect(Object.keys(PIXEL_ICONS).sort()).toEqual([...PIXEL_ORDER].sort());
    for (const name of PIXEL_ORDER) {
      const { rows, pal } = PIXEL_ICONS[name];
      expect(rows.length, name).toBe(16);
      rows.forEach((r, y) => {
        expect(r.length, `${name} row ${y}`).toBe(16);
        for (const ch of r) if (ch !== ".") expect(pal, `${name} row ${y} letter ${ch}`).toHaveProperty(ch);
      });
      // Every icon draws something in at least 40 pixels: an empty or near-empty grid is a drawing mistake.
      expect(rows.join("").replace(/\./g, "").length, name).toBeGreaterThan(40);
    }
  });

  it("turns rows into runs that cover exactly the painted pixels", () => {
    const art = { pal: { a: "#111111", b: "#222222" }, rows: ["aab.a", "....."] };
    expect(pixelRuns(art)).toEqual([
      { x: 0, y: 0, w: 2, fill: "#111111" },
      { x: 2, y: 0, w: 1, fill: "#222222" },
      { x: 4, y: 0, w: 1, fill: "#111111" },
    ]);
    for (const name of PIXEL_ORDER) {
      const painted = PIXEL_ICONS[name].rows.join("").replace(/\./g, "").length;
      expect(pixelRuns(PIXEL_ICONS[name]).reduce((s, r) => s + r.w, 0), name).toBe(painted);
    }
  });
});
