import { describe, expect, it } from "vitest";
import {
  DEFAULT_PREFS,
  colourVars,
  luminance,
  mixRgb,
  normaliseAccent,
  normalisePrefs,
  prefsLook,
  type UiPrefs,
} from "./prefs";

describe("normalisePrefs", () => {
  it.each<[string, unknown, Partial<UiPrefs>]>([
    ["null gives the defaults", null, DEFAULT_PREFS],
    ["a list gives the defaults", [1, 2], DEFAULT_PREFS],
    [
      "navOrder keeps stored known pages and appends the rest",
      { navOrder: ["clips", "home"] },
      { navOrder: ["clips", "home", "instances", "browse", "recording", "servers", "friends"] },
    ],
    [
      "navOrder drops unknown and repeated pages",
      { navOrder: ["nope", "friends", "friends", 3] },
      { navOrder: ["friends", "home", "instances", "browse", "recording", "servers", "clips"] },
    ],
    ["navHidden keeps only main pages", { navHidden: ["clips", "settings", "x"] }, { navHidden: ["clips"] }],
    ["lists that are not lists become empty", { shortcuts: "x", quickHidden: {}, homeHidden: 5 }, { shortcuts: [], quickHidden: [], homeHidden: [] }],
    [
      "quickCustom keeps entries with a non-blank address, at most 3",
      {
        quickCustom: [
          { id: "a", name: "A", address: "a.example" },
          { id: "b", name: "B", address: "  " },
          { id: "c", name: "C", address: "c.example" },
          null,
          { id: "d", name: "D", address: "d.example" },
          { id: "e", name: "E", address: "e.example" },
        ],
      },
      {
        quickCustom: [
          { id: "a", name: "A", address: "a.example" },
          { id: "c", name: "C", address: "c.example" },
          { id: "d", name: "D", address: "d.example" },
        ],
      },
    ],
    ["scale above the range is clamped", { scale: 2 }, { scale: 1.25 }],
    ["scale below the range is clamped", { scale: 0.5 }, { scale: 0.85 }],
    ["scale that is not a number is 1", { scale: "abc" }, { scale: 1 }],
    ["scale 0 is 1", { scale: 0 }, { scale: 1 }],
    ["volume is clamped", { soundVolume: 3 }, { soundVolume: 1 }],
    ["missing volume is 0.5", { soundVolume: null }, { soundVolume: 0.5 }],
    ["unknown design becomes life", { design: "neon" }, { design: "life" }],
    ["known design is kept", { design: "arcade" }, { design: "arcade" }],
    ["click sounds need clickSoundsSet", { clickSounds: true, clickSoundsSet: false }, { clickSounds: false }],
    ["click sounds kept once set", { clickSounds: true, clickSoundsSet: true }, { clickSounds: true }],
    ["unknown click pack becomes soft", { clickPack: "banjo" }, { clickPack: "soft" }],
    ["click pack that is not a text becomes soft", { clickPack: 3 }, { clickPack: "soft" }],
    ["known click pack is kept", { clickPack: "retro" }, { clickPack: "retro" }],
    ["other keys pass through", { homeVersion: "1.21.10", bgDim: 0.3 }, { homeVersion: "1.21.10", bgDim: 0.3 }],
  ])("%s", (_name, raw, expected) => {
    expect(normalisePrefs(raw)).toMatchObject(expected);
  });
});

describe("normaliseAccent", () => {
  it.each<[unknown, string | null]>([
    ["#ABC", "#aabbcc"],
    ["abc", "#aabbcc"],
    ["  #F0661F ", "#f0661f"],
    ["#12345", null],
    ["##abc", null],
    ["#ggg000", null],
    ["", null],
    [12, null],
  ])("%j -> %j", (inp, out) => expect(normaliseAccent(inp)).toBe(out));
});

describe("colour maths", () => {
  it.each<[[number, number, number], [number, number, number], number, [number, number, number]]>([
    [[240, 102, 31], [0, 0, 0], 0.12, [211, 90, 27]],
    [[240, 102, 31], [255, 255, 255], 0.45, [247, 171, 132]],
    [[0, 0, 0], [255, 255, 255], 0.5, [128, 128, 128]],
    [[10, 20, 30], [10, 20, 30], 0.7, [10, 20, 30]],
  ])("mix(%j, %j, %s) = %j", (a, b, t, out) => expect(mixRgb(a, b, t)).toEqual(out));

  it.each<[[number, number, number], number]>([
    [[0, 0, 0], 0],
    [[255, 255, 255], 1],
    [[255, 0, 0], 0.2126],
  ])("luminance(%j) = %s", (c, l) => expect(luminance(c)).toBeCloseTo(l, 4));

  it("derives the accent variables over the palette", () => {
    const v = colourVars("#f0661f", "void");
    expect(v).toMatchObject({
      "--bg": "#050506",
      "--line-2": "#2a2a30",
      "--red": "#f0661f",
      "--red-2": "#d35a1b",
      "--red-dim": "#34180b",
      "--red-tint": "#1c0f09",
      "--red-soft": "#f7ab84",
      "--accent-2": "#f59462",
      "--red-glow": "rgba(240, 102, 31, 0.16)",
      "--hero-tint": "rgba(120, 51, 16, 0.55)",
      "--on-red": "#ffffff",
    });
  });
  it.each([
    ["#e5e5e5", "#0b0b0b"],
    ["#eab308", "#0b0b0b"],
    ["#3b82f6", "#ffffff"],
    ["#f0661f", "#ffffff"],
  ])("text on accent %s is %s", (accent, on) => expect(colourVars(accent, "dark")["--on-red"]).toBe(on));
  it("falls back to the default accent and the dark palette", () => {
    const v = colourVars("#12345", "nonsense");
    expect(v["--red"]).toBe("#f0661f");
    expect(v["--bg"]).toBe("#08080a");
  });
});

describe("prefsLook", () => {
  const ctx = { linux: false, lowfxParam: false, fileUrl: (p: string) => `asset://localhost/${encodeURIComponent(p)}` };
  const look = (p: Partial<UiPrefs>, c = ctx) => prefsLook(normalisePrefs(p), c);
  it.each<[string, Partial<UiPrefs>, Record<string, string>]>([
    ["forge with normal radius and inter font", { design: "forge" }, { "--radius": "8px", "--radius-lg": "12px", "--font": '"Inter Tight", "Inter", "Segoe UI", system-ui, sans-serif', "--bg": "#0a0a0b" }],
    ["forge with round radius", { design: "forge", radius: "round" }, { "--radius": "14px", "--radius-lg": "20px" }],
    ["forge keeps a chosen font", { design: "forge", font: "mono" }, { "--font": '"JetBrains Mono", "Cascadia Mono", "Consolas", monospace' }],
    ["classic sharp", { design: "classic", radius: "sharp" }, { "--radius": "3px", "--radius-lg": "4px" }],
    ["classic normal", { design: "classic" }, { "--radius": "10px", "--radius-lg": "14px" }],
    ["arcade", { design: "arcade" }, { "--radius": "6px", "--font": '"Barlow", "Inter", "Segoe UI", system-ui, sans-serif' }],
    ["no wallpaper", {}, { "--bg-image": "none" }],
    ["wallpaper", { bgImage: "/home/u/pic.png", bgBlur: 12, bgDim: 0.3 }, { "--bg-image": 'url("asset://localhost/%2Fhome%2Fu%2Fpic.png")', "--bg-blur": "12px", "--bg-dim": "0.3" }],
  ])("%s", (_n, p, vars) => expect(look(p).vars).toMatchObject(vars));

  it("classic leaves the palette to the colour application", () => {
    expect(look({ design: "classic" }).vars["--bg"]).toBeUndefined();
  });
  it.each<[string, Partial<UiPrefs>, Partial<typeof ctx>, Record<string, boolean>]>([
    ["defaults", {}, {}, { "ui-sharp": false, "ui-round": false, "ui-noanim": false, "ui-dense": false, lowfx: false, "ui-bgimage": false, "ui-glass": false }],
    ["linux is lowfx", {}, { linux: true }, { lowfx: true }],
    ["lowfx parameter", {}, { lowfxParam: true }, { lowfx: true }],
    ["no animations", { animations: false }, {}, { "ui-noanim": true, lowfx: true }],
    ["compact round", { density: "compact", radius: "round" }, {}, { "ui-dense": true, "ui-round": true }],
    ["wallpaper with glass", { bgImage: "/p.png" }, {}, { "ui-bgimage": true, "ui-glass": true }],
    ["wallpaper without glass", { bgImage: "/p.png", glass: false }, {}, { "ui-bgimage": true, "ui-glass": false }],
  ])("classes: %s", (_n, p, c, classes) => expect(look(p, { ...ctx, ...c }).classes).toMatchObject(classes));
  it("zoom follows the clamped scale", () => expect(look({ scale: 2 }).zoom).toBe(1.25));
});
