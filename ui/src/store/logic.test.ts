import { describe, expect, it } from "vitest";
import type { DownloadInfo } from "../types";
import {
  HISTORY_MAX,
  addNotice,
  applyProgress,
  canBack,
  canForward,
  downloadsSettled,
  markAllRead,
  navBack,
  navForward,
  navGo,
  toastShown,
  type History,
  type Notice,
} from "./logic";

const start: History = { items: [{ page: "home" }], i: 0 };

describe("navigation history", () => {
  it("appends and makes the entry current", () => {
    const h = navGo(start, { page: "servers" });
    expect(h).toEqual({ items: [{ page: "home" }, { page: "servers" }], i: 1 });
    expect(canBack(h)).toBe(true);
    expect(canForward(h)).toBe(false);
  });
  it("drops the forward entries when navigating after going back", () => {
    let h = navGo(navGo(navGo(start, { page: "browse" }), { page: "clips" }), { page: "friends" });
    h = navBack(navBack(h));
    expect(h.items[h.i].page).toBe("browse");
    expect(canForward(h)).toBe(true);
    h = navGo(h, { page: "servers", id: "x" });
    // Choosing the page already shown adds no entry (and keeps nothing it would drop).
    expect(navGo(h, { page: "servers", id: "x" })).toBe(h);
    expect(navGo(h, { page: "servers", id: "y" }).items).toHaveLength(4);
    expect(h.items.map((e) => e.page)).toEqual(["home", "browse", "servers"]);
    expect(canForward(h)).toBe(false);
  });
  it("never keeps more than 30 entries", () => {
    let h = start;
    for (let n = 0; n < 45; n++) h = navGo(h, { page: "instance", id: String(n) });
    expect(h.items).toHaveLength(HISTORY_MAX);
    expect(h.i).toBe(HISTORY_MAX - 1);
    expect(h.items[0]).toEqual({ page: "instance", id: "15" });
    expect(h.items[29]).toEqual({ page: "instance", id: "44" });
  });
  it.each([
    ["back at the start stays", start, navBack],
    ["forward at the end stays", start, navForward],
  ] as const)("%s", (_n, h, f) => expect(f(h)).toBe(h));
  it("forward after back returns to the entry", () => {
    const h = navGo(start, { page: "clips" });
    expect(navForward(navBack(h))).toEqual(h);
  });
});

describe("notifications", () => {
  const t = (id: number) => ({ id, text: `t${id}`, kind: "info" as const });
  it("keeps the newest first, at most 30, unread", () => {
    let list: Notice[] = [];
    for (let i = 1; i <= 35; i++) list = addNotice(list, t(i), i);
    expect(list).toHaveLength(30);
    expect(list[0]).toMatchObject({ id: 35, read: false, at: 35 });
    expect(list[29].id).toBe(6);
  });
  it("marks all read, and changes nothing when none is unread", () => {
    const list = markAllRead(addNotice(addNotice([], t(1), 1), t(2), 2));
    expect(list.every((n) => n.read)).toBe(true);
    expect(markAllRead(list)).toBe(list);
  });
  it.each([
    ["info", false, true],
    ["success", false, true],
    ["error", false, true],
    ["info", true, false],
    ["success", true, false],
    ["error", true, true],
  ] as const)("kind %s with dnd %s shown: %s", (kind, dnd, shown) => expect(toastShown(kind, dnd)).toBe(shown));
});

describe("progress", () => {
  const ev = (task: string, done: number, total: number) => ({ task, label: "x", done, total });
  it("stores by task and replaces", () => {
    const m = applyProgress(applyProgress({}, ev("a", 1, 10)), ev("a", 5, 10));
    expect(m).toEqual({ a: ev("a", 5, 10) });
  });
  it("done 1 of total 0 removes the task", () => {
    const m = applyProgress({ a: ev("a", 5, 10), b: ev("b", 1, 2) }, ev("a", 1, 0));
    expect(m).toEqual({ b: ev("b", 1, 2) });
  });
  it("an end marker of an unknown task changes nothing", () => {
    const m = { b: ev("b", 1, 2) };
    expect(applyProgress(m, ev("zz", 1, 0))).toBe(m);
  });
  it("done 0 of total 0 is kept (not an end marker)", () => {
    expect(applyProgress({}, ev("a", 0, 0))).toEqual({ a: ev("a", 0, 0) });
  });
});

describe("downloadsSettled", () => {
  const d = (status: DownloadInfo["status"]): DownloadInfo => ({ id: 1, name: "", kind: "", status, done: 0, total: 0, speed: 0, etaSecs: 0 });
  it.each([
    [[d("running")], [d("done")], true],
    [[d("paused")], [], true],
    [[d("running")], [d("running"), d("done")], false],
    [[d("done")], [d("done")], false],
    [[], [], false],
    [[d("running")], [d("paused")], false],
  ])("%j -> %j reload %s", (a, b, out) => expect(downloadsSettled(a, b)).toBe(out));
});
