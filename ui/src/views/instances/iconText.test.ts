import { describe, expect, it } from "vitest";
import { iconBase, parseIcon, resolveLineIcon, tintGradient, withTint } from "./iconText";

describe("instance icon text", () => {
  it.each([
    ["box@#22c55e", { kind: "line", name: "box", tint: "#22c55e" }],
    ["img:/x.png@#22c55e", { kind: "img", path: "/x.png@#22c55e" }],
    ["mc:diamond", { kind: "mc", name: "diamond", tint: null }],
    ["mc:heart@#A855F7", { kind: "mc", name: "heart", tint: "#a855f7" }],
    // The tint is what follows the last "@#"; an earlier one is part of the name.
    ["odd@#name@#3b82f6", { kind: "line", name: "odd@#name", tint: "#3b82f6" }],
    // Not a colour: the whole text is the name.
    ["box@#zzz", { kind: "line", name: "box@#zzz", tint: null }],
    ["", { kind: "line", name: "", tint: null }],
  ])("%s", (text, want) => {
    expect(parseIcon(text)).toEqual(want);
  });

  it("sets, replaces and removes a tint, and leaves pictures alone", () => {
    expect(withTint("box", "#22C55E")).toBe("box@#22c55e");
    expect(withTint("box@#22c55e", "#3b82f6")).toBe("box@#3b82f6");
    expect(withTint("mc:disc@#22c55e", null)).toBe("mc:disc");
    expect(withTint("img:/a.png", "#22c55e")).toBe("img:/a.png");
    expect(iconBase("mc:disc@#22c55e")).toBe("mc:disc");
  });

  it.each([
    ["sword", null, "sword"],
    ["share", "pvp", "layers"],
    ["modpack", null, "layers"],
    ["unknown", "cinematic", "film"],
    ["unknown", "pvp", "sword"],
    ["unknown", "smp", "trees"],
    ["unknown", "fps", "zap"],
    ["unknown", "other", "box"],
    ["", undefined, "box"],
  ])("line icon %s with template %s shows %s", (name, template, want) => {
    expect(resolveLineIcon(name, template)).toBe(want);
  });

  it("darkens the tint to 55 % for the gradient's far end", () => {
    expect(tintGradient("#ffffff")).toBe("linear-gradient(135deg, #ffffff, rgb(140, 140, 140))");
    expect(tintGradient("#22c55e")).toBe("linear-gradient(135deg, #22c55e, rgb(19, 108, 52))");
  });
});
