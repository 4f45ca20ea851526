import { describe, expect, it } from "vitest";
import type { Instance } from "../../types";
import { fold, loaderHint, paletteIndex, paletteResults, searchIndex } from "./logic";

const inst = (n: number, o: Partial<Instance> = {}): Instance => ({ id: `i${n}`, name: `Svět ${n}`, mcVersion: "1.21.1", loader: "fabric", ...o });
const many = (n: number) => Array.from({ length: n }, (_, i) => inst(i));

describe("folding", () => {
  it.each([
    ["Paměť", "pamet"],
    ["ŽLUŤOUČKÝ kůň", "zlutoucky kun"],
    ["Přátelé", "pratele"],
    ["Natáčení", "nataceni"],
    ["plain", "plain"],
  ])("%s -> %s", (a, b) => expect(fold(a)).toBe(b));
});

describe("what the palette lists", () => {
  it("finds the performance section by the key word paměť, typed without diacritics", () => {
    const r = paletteResults("pamet", [], [], false);
    expect(r.filter((x) => x.group === "pages").map((x) => x.group === "pages" && x.page.cs)).toEqual(["Výkon a Java"]);
    const target = r.find((x) => x.group === "pages");
    expect(target?.group === "pages" && target.page.to).toEqual({ page: "settings", tab: "performance" });
  });
  it("with no text: at most 5 instances and all 12 pages, no friends and no search entries", () => {
    const r = paletteResults("", many(9), [{ uuid: "u", name: "Kuba", online: true }], false);
    expect(r.filter((x) => x.group === "instances")).toHaveLength(5);
    expect(r.filter((x) => x.group === "pages")).toHaveLength(12);
    expect(r.some((x) => x.group === "friends" || x.group === "search")).toBe(false);
  });
  it("with text: up to 8 instances, 6 pages, 5 friends, then the two searches, in that order", () => {
    const friends = Array.from({ length: 7 }, (_, i) => ({ uuid: `f${i}`, name: `Svěťák${i}`, online: i % 2 === 0 }));
    const r = paletteResults("svet", many(12), friends, false);
    expect(r.map((x) => x.group)).toEqual([...Array(8).fill("instances"), ...Array(5).fill("friends"), "search", "search"]);
    const s = r.filter((x) => x.group === "search");
    expect(s.map((x) => x.group === "search" && [x.kind, x.text])).toEqual([
      ["mods", "svet"],
      ["modpacks", "svet"],
    ]);
  });
  it("matches pages by the label of the current language", () => {
    expect(paletteResults("appearance", [], [], true).some((x) => x.group === "pages" && x.page.en === "Appearance")).toBe(true);
    expect(paletteResults("hudba", [], [], true).some((x) => x.group === "pages" && x.page.en === "Music and Veltrama")).toBe(true);
    expect(paletteResults("Home", [], [], false).some((x) => x.group === "pages" && x.page.cs === "Domů")).toBe(true);
  });
  it("matches instances by game version too, and hints the loader", () => {
    const r = paletteResults("1.20", [inst(1, { mcVersion: "1.20.4", loader: "vanilla" }), inst(2)], [], false);
    expect(r.filter((x) => x.group === "instances").map((x) => x.group === "instances" && x.inst.id)).toEqual(["i1"]);
    expect(loaderHint(inst(1, { mcVersion: "1.20.4", loader: "vanilla" }))).toBe("Vanilla · 1.20.4");
    expect(loaderHint(inst(1, { loader: "" }))).toBe("Vanilla · 1.21.1");
    expect(loaderHint(inst(1, { loader: "neoforge" }))).toBe("Neoforge · 1.21.1");
  });
});

describe("the folded index", () => {
  it("gives a keystroke the same entries the plain search finds, as the same objects each time", () => {
    const list = many(30).map((i, n) => ({ ...i, name: n % 3 ? `Svět ${n}` : `PAMĚŤ ${n}` }));
    const friends = [{ uuid: "u1", name: "Světla", online: true }];
    const index = paletteIndex(list, friends);
    for (const text of ["", "s", "svet", "pamet", "1.21", "zzz"]) expect(searchIndex(index, text, false)).toEqual(paletteResults(text, list, friends, false));
    // Rows whose entry stays are not drawn again: the objects are kept.
    const a = searchIndex(index, "sve", false);
    const b = searchIndex(index, "svet", false);
    expect(b.filter((x) => x.group !== "search").every((x, i) => x === a[i])).toBe(true);
  });
});
