// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { setLang } from "../../i18n";
import {
  captureKey,
  editorAction,
  feedQuery,
  filterClips,
  fmtBuffer,
  fmtClipDuration,
  fmtOffset,
  gameChips,
  memEstimate,
  putFirst,
  readClip,
  readOpenClip,
  readStatus,
  setIn,
  setOut,
  splitList,
  statusText,
  stripStamp,
  trimIsNoop,
  type Clip,
} from "./logic";

const clip = (path: string, over: Partial<Clip> = {}): Clip => ({
  path,
  name: path.replace(/^.*\//, "").replace(/\.mp4$/, ""),
  game: "",
  size: 1000,
  modified: 0,
  duration: 10,
  audioTracks: 2,
  thumb: null,
  ...over,
});

describe("numbers as the page writes them", () => {
  it.each([
    [30, 1.5, "balanced", 52],
    [30, 0, "small", 29],
    [300, 5, "high", 847],
    [15, 0, "unknown", 27], // an unknown quality counts as balanced
  ])("memory for %s s + %s s at %s is %s MB", (buf, post, q, mb) => expect(memEstimate(buf, post, q)).toBe(mb));

  it.each([
    [0, "0:00"],
    [5.4, "0:05"],
    [59.6, "1:00"],
    [61, "1:01"],
    [600, "10:00"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
  ])("a clip of %s s lasts %s", (s, text) => expect(fmtClipDuration(s)).toBe(text));

  it.each([
    [15, "15 s"],
    [55, "55 s"],
    [60, "1:00 min"],
    [95, "1:35 min"],
    [300, "5:00 min"],
  ])("a buffer of %s s reads %s", (s, text) => expect(fmtBuffer(s)).toBe(text));

  it.each([
    [0, "0 ms"],
    [120, "+120 ms"],
    [-300, "−300 ms"],
  ])("an offset of %s reads %s", (ms, text) => expect(fmtOffset(ms)).toBe(text));
});

describe("lists typed for a publish", () => {
  it.each([
    ["#pvp,  build   #speed", ["pvp", "build", "speed"]],
    ["@Steve, @@Alex", ["Steve", "Alex"]],
    ["  , ,  ", []],
    ["a b c d e f g h i j k", ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"]],
    ["#\t#x\n#y", ["x", "y"]],
    ["100%  <b>", ["100%", "<b>"]],
  ])("%j splits into %j", (text, want) => expect(splitList(text)).toEqual(want));

  it.each([
    ["Replay 2026-03-14 18-22-05", "Replay"],
    ["Můj klip  2026-03-14 18-22-05", "Můj klip"],
    ["2026-03-14 18-22-05", "2026-03-14 18-22-05"], // no blank before: it is the whole name
    ["Replay 2026-03-14 18-22-05 (střih)", "Replay 2026-03-14 18-22-05 (střih)"],
    ["Replay 2026-3-14 18-22-05", "Replay 2026-3-14 18-22-05"],
    ["Replay 2026-03-14 18:22:05", "Replay 2026-03-14 18:22:05"],
  ])("the title of %j is %j", (name, title) => expect(stripStamp(name)).toBe(title));

  it.each([
    ["#parkour", { hashtag: "parkour", player: "" }],
    ["  @Steve ", { hashtag: "", player: "Steve" }],
    ["parkour", { hashtag: "", player: "" }],
    ["", { hashtag: "", player: "" }],
  ])("the feed search %j asks %j", (text, want) => expect(feedQuery(text)).toEqual(want));
});

describe("the clip list", () => {
  it("puts a saved clip first and replaces one with the same path", () => {
    const l = [clip("/c/a.mp4"), clip("/c/b.mp4")];
    const again = clip("/c/b.mp4", { size: 5 });
    expect(putFirst(l, again).map((c) => [c.path, c.size])).toEqual([
      ["/c/b.mp4", 5],
      ["/c/a.mp4", 1000],
    ]);
    expect(putFirst(putFirst(l, again), again)).toHaveLength(2);
  });

  it("counts games, most clips first, and filters by game and text", () => {
    const l = [clip("/a", { game: "Survival" }), clip("/b", { game: "PvP", name: "Epic kill" }), clip("/c", { game: "PvP" }), clip("/d")];
    expect(gameChips(l)).toEqual([
      { game: "PvP", n: 2 },
      { game: "Survival", n: 1 },
    ]);
    expect(filterClips(l, "PvP", "").map((c) => c.path)).toEqual(["/b", "/c"]);
    expect(filterClips(l, null, "EPIC").map((c) => c.path)).toEqual(["/b"]);
    expect(filterClips(l, null, "surv").map((c) => c.path)).toEqual(["/a"]);
    expect(filterClips(l, "Survival", "epic")).toEqual([]);
  });

  it.each([
    [{ path: "/c/x.mp4", name: "x", size: 3, thumb: "" }, { path: "/c/x.mp4", thumb: null, size: 3 }],
    [{ path: "" }, null],
    [{ name: "no path" }, null],
    ["a string", null],
  ])("reads %j", (raw, want) => {
    const got = readClip(raw);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

describe("the editor", () => {
  const base = { start: 0, end: 10, duration: 10, audio: "mix" as const, precise: false, speed: 1, text: "", audioTracks: 2 };
  it.each([
    ["the whole clip, nothing changed", {}, true],
    ["within 0.05 s of both ends", { start: 0.04, end: 9.96 }, true],
    ["a shorter range", { start: 2 }, false],
    ["game audio only", { audio: "game" as const }, false],
    ["a precise cut", { precise: true }, false],
    ["speed 2×", { speed: 2 }, false],
    ["a caption", { text: "100 %" }, false],
    ["a blank caption", { text: "   " }, true],
    ["three audio tracks", { audioTracks: 3 }, false],
  ])("%s: refused %s", (_n, over, refused) => expect(trimIsNoop({ ...base, ...over })).toBe(refused));

  it("keeps in and out at least half a second apart", () => {
    expect(setIn(9.9, 10)).toBe(9.5);
    expect(setIn(-1, 10)).toBe(0);
    expect(setOut(0.1, 0, 10)).toBe(0.5);
    expect(setOut(12, 0, 10)).toBe(10);
  });

  const input = Object.assign(document.createElement("input"), { type: "text" });
  const area = document.createElement("textarea");
  const box = Object.assign(document.createElement("input"), { type: "checkbox" });
  const button = document.createElement("button");
  const div = document.createElement("div");
  it.each([
    [" ", div, false, "toggle"],
    ["i", div, false, "in"],
    ["I", div, false, "in"],
    ["O", div, false, "out"],
    ["m", div, false, "mute"],
    ["ArrowLeft", div, false, "back"],
    ["ArrowRight", div, true, "fwd"],
    ["Escape", div, false, "close"],
    ["i", input, false, null],
    ["I", area, false, null],
    [" ", input, false, null],
    ["ArrowLeft", input, false, null],
    ["m", box, false, "mute"],
    [" ", button, false, null],
    ["Escape", input, false, "close"],
    ["x", div, false, null],
  ])("%j on %s acts as %s", (key, target, shiftKey, want) => expect(editorAction({ key, target, shiftKey })).toBe(want));

  it("leaves keys with Ctrl to the page", () => expect(editorAction({ key: "i", ctrlKey: true, target: div })).toBeNull());
});

describe("hot key capture", () => {
  it.each([
    [{ key: "F8" }, { kind: "key", hotkey: "F8" }],
    [{ key: "k", code: "KeyK", ctrlKey: true }, { kind: "key", hotkey: "Ctrl+K" }],
    [{ key: "!", code: "Digit1", shiftKey: true }, { kind: "key", hotkey: "Shift+1" }],
    [{ key: " ", code: "Space", altKey: true }, { kind: "key", hotkey: "Alt+Space" }],
    [{ key: "Escape" }, { kind: "cancel" }],
    [{ key: "Tab" }, { kind: "leave" }],
    [{ key: "Shift", shiftKey: true }, { kind: "wait" }],
    [{ key: "Control", ctrlKey: true }, { kind: "wait" }],
    [{ key: "Meta" }, { kind: "wait" }],
    [{ key: "Dead" }, { kind: "wait" }],
  ])("%j gives %j", (e, want) => expect(captureKey(e)).toEqual(want));
});

describe("what the back end says", () => {
  it.each([
    ["/c/a.mp4", { path: "/c/a.mp4" }],
    [{ path: "/c/a.mp4" }, { path: "/c/a.mp4" }],
    [{ id: "42" }, { id: "42" }],
    [{ id: "", path: "/p" }, { path: "/p" }],
    // The bridge copies both fields, the one the mod did not send as null.
    [{ id: null, path: "/c/b.mp4" }, { path: "/c/b.mp4" }],
    [{ id: "f7", path: null }, { id: "f7" }],
    [{ id: null, path: null }, null],
    ["", null],
    [7, null],
  ])("open-clip %j is %j", (p, want) => expect(readOpenClip(p)).toEqual(want));

  it.each([
    ["cs", { state: "recording", bufferSecs: 29.6 }, "F9", "Nahrává", "Poslední 30 s v paměti · F9 uloží klip"],
    ["en", { state: "recording", bufferSecs: 12.2 }, "F9", "Recording", "Last 12 s in memory · F9 saves a clip"],
    ["cs", { state: "starting" }, "F8", "Spouští se…", "Připravuji nahrávání"],
    ["en", { state: "paused" }, "F8", "Waiting for a game", "Starts by itself when you launch Minecraft"],
    ["cs", { state: "error", error: "gsr ended" }, "F8", "Chyba", "gsr ended"],
    ["en", {}, "F8", "Waiting for a game", "Starts by itself when you launch Minecraft"],
  ])("status in %s: %j", (lang, raw, key, title, sub) => {
    setLang(lang);
    expect(statusText(readStatus(raw), key)).toEqual({ title, sub });
    setLang("cs");
  });
});
