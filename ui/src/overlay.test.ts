// @vitest-environment jsdom
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
let dispatch: (name: string, payload: unknown) => void;

beforeAll(async () => {
  document.body.innerHTML = '<div class="card saving" id="card" hidden><div id="title"></div><div id="sub"></div><div id="bar"></div></div>';
  vi.useFakeTimers();
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => setTimeout(() => f(0), 0));
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      calls.push(decodeURIComponent(url.replace(/^\/ipc\//, "")));
      return new Response("null", { status: 200 });
    }),
  );
  ({ dispatch } = await import("./event"));
  await import("./overlay");
});
afterAll(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const card = () => document.getElementById("card")!;
const shown = () => !card().hidden && card().classList.contains("show");

describe("the clip overlay", () => {
  beforeEach(() => {
    vi.advanceTimersByTime(10_000); // whatever the last case left fades out
    calls.length = 0;
  });

  it.each([
    ["saved", 2800],
    ["error", 3800],
  ])("a %s card stays %s ms, fades 320 ms, hides and tells the back end", (kind, life) => {
    dispatch("overlay", { title: "Klip uložen", sub: "Replay.mp4", kind });
    vi.advanceTimersByTime(1);
    expect(shown()).toBe(true);
    expect(card().classList.contains(kind)).toBe(true);
    expect(document.getElementById("title")!.textContent).toBe("Klip uložen");
    vi.advanceTimersByTime(life - 2);
    expect(card().classList.contains("fade")).toBe(false);
    vi.advanceTimersByTime(1);
    expect(card().classList.contains("fade")).toBe(true);
    expect(card().hidden).toBe(false);
    vi.advanceTimersByTime(319);
    expect(card().hidden).toBe(false);
    vi.advanceTimersByTime(1);
    expect(card().hidden).toBe(true);
    expect(calls).toEqual(["clips_overlay_hide"]);
  });

  it("keeps a saving card until the next notice changes it in place", () => {
    dispatch("overlay", { title: "Ukládám klip…", sub: "", kind: "saving" });
    vi.advanceTimersByTime(60_000);
    expect(shown()).toBe(true);
    dispatch("overlay", { title: "Klip uložen", sub: "a.mp4", kind: "saved" });
    expect(card().classList.contains("saved")).toBe(true);
    expect(card().classList.contains("saving")).toBe(false);
    vi.advanceTimersByTime(2800 + 320);
    expect(card().hidden).toBe(true);
  });

  it("restarts the life of a card that a new notice reaches while it fades", () => {
    dispatch("overlay", { title: "1", kind: "saved" });
    vi.advanceTimersByTime(2800 + 100);
    expect(card().classList.contains("fade")).toBe(true);
    dispatch("overlay", { title: "2", kind: "saved" });
    expect(card().classList.contains("fade")).toBe(false);
    vi.advanceTimersByTime(2799);
    expect(card().hidden).toBe(false);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1 + 320);
    expect(card().hidden).toBe(true);
    expect(calls).toEqual(["clips_overlay_hide"]);
  });

  it.each([
    [{ type: "clip", kind: "saved", title: "Klip uložen", sub: "x" }, true],
    [{ type: "presence", uuid: "u" }, false],
    [null, false],
  ])("follows the recorder's social notice %j: %s", (payload, want) => {
    dispatch("social-event", payload);
    vi.advanceTimersByTime(1);
    expect(shown()).toBe(want);
  });

  it("writes the texts as text", () => {
    dispatch("overlay", { title: "<b>x</b>", sub: "<img src=y>", kind: "saved" });
    expect(document.getElementById("title")!.textContent).toBe("<b>x</b>");
    expect(card().querySelector("b, img")).toBeNull();
  });
});
