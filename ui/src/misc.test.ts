// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { safeMarkdown } from "./app/markdown";
import { typedWord, typingTarget } from "./app/secrets";
import { dndSegment } from "./app/NotificationCenter";
import { dispatch, listen, listenerCount, once } from "./event";
import { dndActive, dndEndFor, eventSoundAudible, setDnd, configureSounds } from "./sounds";
import { filterOptions } from "./app/Dialog";
import { sidebarWide } from "./app/useWindow";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("safeMarkdown", () => {
  it.each([
    ["<img src=x onerror=alert(1)>", "onerror"],
    ["<script>alert(1)</script>", "<script"],
    ["[x](javascript:alert(1))", "javascript:"],
    ['<a href="#" onclick="steal()">a</a>', "onclick"],
    ["<iframe src=https://evil.example></iframe>", "<iframe"],
  ])("removes %s", (md, bad) => expect(safeMarkdown(md).toLowerCase()).not.toContain(bad));
  it("keeps ordinary Markdown", () => {
    expect(safeMarkdown("**bold** [link](https://modrinth.com)")).toBe('<p><strong>bold</strong> <a href="https://modrinth.com">link</a></p>\n');
  });
});

describe("events", () => {
  it("delivers payloads to listeners until they unsubscribe", async () => {
    const got: unknown[] = [];
    const un = await listen("x-test", (e) => got.push(e.payload));
    dispatch("x-test", { a: 1 });
    un();
    dispatch("x-test", { a: 2 });
    expect(got).toEqual([{ a: 1 }]);
    expect(listenerCount("x-test")).toBe(0);
  });
  it("once runs for the first delivery only", async () => {
    const got: unknown[] = [];
    await once("y-test", (e) => got.push(e.payload));
    dispatch("y-test", 1);
    dispatch("y-test", 2);
    expect(got).toEqual([1]);
  });
  it("a throwing handler does not stop the others", async () => {
    const got: unknown[] = [];
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const a = await listen("z-test", () => {
      throw new Error("bad");
    });
    const b = await listen("z-test", (e) => got.push(e.payload));
    dispatch("z-test", 7);
    expect(got).toEqual([7]);
    a();
    b();
    err.mockRestore();
  });
  it("the shell finds the dispatcher on the window", () => {
    expect(typeof window.__ZARVO__?.dispatch).toBe("function");
  });
});

describe("do-not-disturb", () => {
  it.each([
    ["off", "2025-03-01T10:00:00", 0],
    ["always", "2025-03-01T10:00:00", -1],
    ["hour", "2025-03-01T10:00:00", new Date("2025-03-01T11:00:00").getTime()],
    ["morning", "2025-03-01T06:30:00", new Date("2025-03-01T07:00:00").getTime()],
    ["morning", "2025-03-01T07:30:00", new Date("2025-03-02T07:00:00").getTime()],
  ] as const)("%s at %s", (mode, now, end) => expect(dndEndFor(mode, new Date(now))).toBe(end));

  it.each([
    [0, "hour", "off"],
    [-1, "hour", "always"],
    [Date.now() + 60_000, "morning", "morning"],
    [Date.now() + 60_000, "off", "hour"],
    [Date.now() + 60_000, "always", "hour"],
    [Date.now() - 60_000, "hour", "off"],
  ] as const)("segment for end %s, remembered %s: %s", (until, mode, seg) => expect(dndSegment(until, mode)).toBe(seg));

  it("silences the notify sound only", () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("null")));
    configureSounds(true, 0.5, false, "soft", "", "");
    setDnd(-1);
    expect(dndActive()).toBe(true);
    expect(eventSoundAudible("notify")).toBe(false);
    expect(eventSoundAudible("error")).toBe(true);
    setDnd(0);
    expect(eventSoundAudible("notify")).toBe(true);
  });
  it.each([
    [false, 0.5, false, false],
    [false, 0.5, true, true],
    [true, 0, true, false],
  ])("sounds %s volume %s forced %s audible %s", (on, vol, force, audible) => {
    configureSounds(on, vol, false, "soft", "", "");
    expect(eventSoundAudible("done", force)).toBe(audible);
  });
  it("tells the back end, so the game stays quiet too", () => {
    const f = vi.fn(async () => new Response("null"));
    vi.stubGlobal("fetch", f);
    setDnd(-1);
    expect(f).toHaveBeenCalledWith("/ipc/social_set_dnd", expect.objectContaining({ body: JSON.stringify({ until: -1 }) }));
    setDnd(0);
  });
});

describe("secret words", () => {
  it.each([
    ["xxquorvil", "quorvil"],
    ["abcSPRENKAT", "sprenkat"],
    ["herobrine", "herobrine"],
    ["herobrin", null],
    ["quorvilx", null],
  ])("%s -> %s", (buf, w) => expect(typedWord(buf)).toBe(w));
  it("ignores keys typed into fields", () => {
    expect(typingTarget(document.createElement("input"))).toBe(true);
    expect(typingTarget(document.createElement("textarea"))).toBe(true);
    expect(typingTarget(document.createElement("div"))).toBe(false);
  });
});

describe("shared pieces", () => {
  const opts = ["Fabric", "Forge", "NeoForge", "Quilt"].map((l) => ({ value: l.toLowerCase(), label: l }));
  it.each([
    ["", 4],
    ["FORGE", 2],
    ["quilt", 1],
    ["zzz", 0],
  ])("select filter %j keeps %s", (f, n) => expect(filterOptions(opts, f)).toHaveLength(n));
  it.each([
    ["life", "full", 1400, false],
    ["classic", "full", 1000, true],
    ["classic", "full", 800, false],
    ["classic", "compact", 1400, false],
    ["forge", "compact", 900, true],
    ["forge", "full", 899, false],
    ["arcade", "compact", 500, true],
  ])("sidebar of %s (%s) at %s px wide: %s", (d, s, w, wide) => expect(sidebarWide(d, s, w)).toBe(wide));
});
