import { describe, expect, it } from "vitest";
import { emptyLogs, joinBuffered, logLineClass, onGameExit, onGameStart, onLines, pushLogLines } from "./logic";

const n = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `l${from + i}`);

describe("log lines", () => {
  it.each([
    [2999, 3000],
    [3000, 2501],
    [3001, 2501],
  ])("a tab of %i lines holds %i after one more", (have, want) => {
    const out = pushLogLines(n(1, have), ["new"]);
    expect(out).toHaveLength(want);
    expect(out[out.length - 1]).toBe("new");
  });
  it("the trimmed tab keeps the newest lines", () => {
    const out = pushLogLines(n(1, 3000), ["new"]);
    expect(out[0]).toBe("l501");
  });
  it.each([
    ["[ERROR] boom", "err"],
    ["java.lang.NullPointerException", "err"],
    ["FATAL", "err"],
    ["Game crashed", "err"],
    ["[WARN] slow", "warn"],
    ["Warning: x", "warn"],
    ["a warning", "warn"],
    ["forewarned", ""],
    ["[INFO] fine", ""],
  ])("%j is drawn as %j", (line, cls) => {
    expect(logLineClass(line)).toBe(cls);
  });
});

describe("joining the buffer with the events held while it was read", () => {
  it.each([
    ["no overlap", ["a", "b"], ["c", "d"], ["a", "b", "c", "d"]],
    ["the buffer already holds the first events", ["a", "b", "c"], ["b", "c", "d"], ["a", "b", "c", "d"]],
    ["the buffer holds all of them", ["a", "b", "c"], ["b", "c"], ["a", "b", "c"]],
    ["repeated lines overlap by the longest run", ["x", "x"], ["x", "x", "y"], ["x", "x", "y"]],
    ["no events", ["a"], [], ["a"]],
    ["no buffer", [], ["a"], ["a"]],
  ])("%s", (_why, buffered, held, want) => {
    expect(joinBuffered(buffered, held)).toEqual(want);
  });
});

describe("tabs", () => {
  it("a start clears and selects, an exit keeps the tab and lines, lines select when none is", () => {
    let s = onLines(emptyLogs, "a", ["1", "2"]);
    expect(s).toMatchObject({ tabs: ["a"], selected: "a", running: [] });
    s = onLines(s, "b", ["x"]);
    expect(s.selected).toBe("a");
    s = onGameStart(s, "a");
    expect(s).toMatchObject({ tabs: ["a", "b"], running: ["a"], selected: "a" });
    expect(s.lines.a).toEqual([]);
    s = onGameStart(s, "c");
    expect(s).toMatchObject({ tabs: ["a", "b", "c"], running: ["a", "c"], selected: "c" });
    s = onGameExit(s, "c");
    expect(s).toMatchObject({ tabs: ["a", "b", "c"], running: ["a"], selected: "c" });
    expect(s.lines.b).toEqual(["x"]);
  });
});
