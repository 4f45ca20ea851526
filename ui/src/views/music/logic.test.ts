import { describe, expect, it } from "vitest";
import { pollDelay, readMedia, sameMedia } from "../../store/media";
import { anchorOf, floatShown, fmtTime, panelTabs, placeOf, readPos } from "./logic";

const win = { w: 1180, h: 720 };
const card = { w: 320, h: 120 };

describe("placing the music card", () => {
  it.each([
    ["near the top-left corner snaps to 16", 40, 50, { ax: "l", dx: 16, ay: "t", dy: 16 }],
    ["exactly 56 px out stays", 56, 56, { ax: "l", dx: 56, ay: "t", dy: 56 }],
    ["55 px out snaps", 55, 55, { ax: "l", dx: 16, ay: "t", dy: 16 }],
    ["bottom-right", 1180 - 320 - 30, 720 - 120 - 100, { ax: "r", dx: 16, ay: "b", dy: 100 }],
    ["past the edge is held inside the margin", -200, 5000, { ax: "l", dx: 16, ay: "b", dy: 16 }],
    ["the middle picks the nearer sides", 300, 200, { ax: "l", dx: 300, ay: "t", dy: 200 }],
  ])("%s", (_why, left, top, want) => {
    expect(anchorOf(left, top, win, card)).toEqual(want);
  });

  it.each([
    ["a right-bottom anchor", { ax: "r", dx: 16, ay: "b", dy: 16 }, { left: 844, top: 584 }],
    ["a distance bigger than the window is held 16 px inside", { ax: "l", dx: 5000, ay: "t", dy: -3 }, { left: 844, top: 16 }],
  ] as const)("placed: %s", (_why, pos, want) => {
    expect(placeOf(pos, win, card)).toEqual(want);
  });

  it("reads the saved position, converting the older fraction form", () => {
    expect(readPos({ ax: "r", dx: 20, ay: "t", dy: 30 }, win, card)).toEqual({ ax: "r", dx: 20, ay: "t", dy: 30 });
    expect(readPos({ x: 0.5, y: 0.9 }, win, card)).toEqual({ ax: "r", dx: 270, ay: "b", dy: 16 });
    expect(readPos({ ax: "x" }, win, card)).toBeNull();
    expect(readPos("junk", win, card)).toBeNull();
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [-4, "0:00"],
  ])("time %s reads %s", (s, want) => {
    expect(fmtTime(s)).toBe(want);
  });

  it.each([
    [[], []],
    [["player:read"], []],
    [["queue:read", "lyrics:read"], ["queue", "lyrics"]],
    [["search", "library:read", "queue:read", "lyrics:read"], ["queue", "search", "playlists", "lyrics"]],
    [null, []],
  ])("scopes %j give the tabs %j", (scopes, want) => {
    expect(panelTabs(scopes).map((t) => t.key)).toEqual(want);
  });
});

describe("media state", () => {
  const base = readMedia({ id: "s1", source: "Spotify", title: "Song", artist: "A", position: 10, duration: 200, playing: true, canNext: true, sessions: [{ id: "s1", source: "Spotify", title: "Song", playing: true }] })!;
  it.each([
    ["the position advanced as expected", { position: 13 }, 3000, true],
    ["the position 1.9 s off", { position: 14.9 }, 3000, true],
    ["the position 2 s off (a seek)", { position: 15 }, 3000, false],
    ["a new title", { title: "Other" }, 0, false],
    ["paused", { playing: false }, 0, false],
    ["a new thumbnail key", { thumbKey: "k2" }, 0, false],
    ["a new session list", { sessions: [] }, 0, false],
    ["a session's title changed", { sessions: [{ id: "s1", source: "Spotify", title: "X", playing: true }] }, 0, false],
  ])("%s", (_why, patch, elapsed, same) => {
    const next = { ...base, ...patch } as typeof base;
    expect(sameMedia(base, 1000, next, 1000 + elapsed)).toBe(same);
  });
  it("a paused track's position does not advance", () => {
    const paused = { ...base, playing: false };
    expect(sameMedia(paused, 0, { ...paused, position: 10 }, 60_000)).toBe(true);
    expect(sameMedia(paused, 0, { ...paused, position: 70 }, 60_000)).toBe(false);
  });
  it("none against none is the same, none against a state is not", () => {
    expect(sameMedia(null, 0, null, 5)).toBe(true);
    expect(sameMedia(null, 0, base, 5)).toBe(false);
    expect(readMedia("x")).toBeNull();
    expect(readMedia({})).toMatchObject({ title: "", sessions: [], playing: false });
  });
  it.each([
    [true, false, 1000],
    [false, false, 3000],
    [true, true, 2000],
    [false, true, 5000],
  ])("playing %s, reduced effects %s: next poll after %i ms", (playing, reduced, ms) => {
    expect(pollDelay(playing, reduced)).toBe(ms);
  });
});

describe("whether the floating card is on screen", () => {
  it.each([
    ["a new user, nothing playing", { hidden: false, wanted: false, placed: false, playing: false }, false],
    ["music playing", { hidden: false, wanted: false, placed: false, playing: true }, true],
    ["paused after it played", { hidden: false, wanted: true, placed: false, playing: false }, true],
    ["placed by the user", { hidden: false, wanted: false, placed: true, playing: false }, true],
    ["hidden while playing", { hidden: true, wanted: true, placed: true, playing: true }, false],
  ])("%s", (_, o, want) => expect(floatShown(o)).toBe(want));
});
