import { beforeEach, describe, expect, it } from "vitest";
import { setLang } from "../../i18n";
import type { Instance } from "../../types";
import {
  achievementsOf,
  addPopup,
  boardRow,
  coalesce,
  computeStats,
  dateLineBefore,
  fmtClipLength,
  instanceForWorld,
  kdText,
  matchInstance,
  mergeMessages,
  newsBlocks,
  pictureLine,
  pictureProblem,
  PICTURE_MAX,
  presenceLine,
  profileUpdate,
  readFriendLists,
  readHistory,
  readMe,
  readPartyState,
  sameValue,
  sortBoard,
  sortFriends,
  warpText,
  type Message,
  type Popup,
  type Stats,
} from "./logic";
import { capeLock } from "./capes";

beforeEach(() => setLang("cs"));

const I = (id: string, o: Partial<Instance> = {}): Instance => ({ id, name: id, mcVersion: "1.21.11", loader: "fabric", ...o });
const M = (id: string, created: number, o: Partial<Message> = {}): Message => ({ id, from: "a", to: "b", kind: "text", body: id, meta: {}, created, ...o });
const S = (o: Partial<Stats> = {}): Stats => ({ playtimeSecs: 0, instances: 0, clips: 0, friends: 0, ...o });

describe("achievements", () => {
  it.each([
    ["nothing yet", S(), []],
    ["one second played", S({ playtimeSecs: 1 }), ["first"]],
    ["just under 10 h", S({ playtimeSecs: 35_999 }), ["first"]],
    ["10 h", S({ playtimeSecs: 36_000 }), ["first", "h10"]],
    ["100 h", S({ playtimeSecs: 360_000 }), ["first", "h10", "h100"]],
    ["500 h", S({ playtimeSecs: 1_800_000 }), ["first", "h10", "h100", "h500"]],
    ["4 and 5 instances", S({ instances: 5 }), ["inst5"]],
    ["one clip", S({ clips: 1 }), ["clip1"]],
    ["25 clips", S({ clips: 25 }), ["clip1", "clip25"]],
    ["one friend", S({ friends: 1 }), ["friend1"]],
    ["10 friends", S({ friends: 10 }), ["friend1", "friend10"]],
    ["first kill", S({ pvp: { kills: 1, deaths: 0, bestCombo: 0, hits: 0 } }), ["kill1"]],
    ["100 kills and a 10-combo", S({ pvp: { kills: 100, deaths: 3, bestCombo: 10, hits: 0 } }), ["kill1", "kill100", "combo10"]],
    ["9-combo is not enough", S({ pvp: { kills: 0, deaths: 0, bestCombo: 9, hits: 0 } }), []],
  ])("%s", (_why, stats, want) => {
    expect(achievementsOf(stats)).toEqual(want);
  });

  it("statistics sum the play time, count instances and leave pvp out when it failed", () => {
    expect(computeStats([I("a", { playtimeSecs: 30 }), I("b", { playtimeSecs: 12 }), I("c")], 2, 3, null)).toEqual({ playtimeSecs: 42, instances: 3, clips: 2, friends: 3 });
    expect(computeStats([], 0, 0, { kills: 2, deaths: 1, bestCombo: 4, hits: 9 }).pvp).toEqual({ kills: 2, deaths: 1, bestCombo: 4, hits: 9 });
  });

  it.each([
    ["a static cape", "gold", [], null],
    ["an animated cape without its achievement", "inferno", [], "kill1"],
    ["an animated cape with it", "inferno", ["kill1"], null],
    ["the one animated cape no achievement locks", "pulse", [], null],
  ])("cape lock: %s", (_why, cape, ach, want) => {
    expect(capeLock(cape, ach)?.id ?? null).toBe(want);
  });
});

describe("saving the profile only when it changed", () => {
  const stats = S({ playtimeSecs: 3600, instances: 2, clips: 1, friends: 1, pvp: { kills: 1, deaths: 2, bestCombo: 3, hits: 4 } });
  const ach = achievementsOf(stats);
  it.each([
    ["the same values in the service's own key order", { pvp: { hits: 4, bestCombo: 3, deaths: 2, kills: 1 }, friends: 1, clips: 1, instances: 2, playtimeSecs: 3600 }, [...ach].reverse(), false],
    ["the same values in our order", stats, ach, false],
    ["a changed value", { ...stats, clips: 2 }, ach, true],
    ["a missing key", { playtimeSecs: 3600, instances: 2, clips: 1, friends: 1 }, ach, true],
    ["an achievement less", stats, ach.slice(1), true],
    ["nothing stored yet", {}, [], true],
  ])("%s", (_why, storedStats, storedAch, save) => {
    const me = readMe({ uuid: "me", name: "Me", profile: { status: "hi", stats: storedStats, achievements: storedAch } });
    const next = profileUpdate(me.profile, stats, ach);
    expect(next !== null).toBe(save);
    if (next) expect(next).toMatchObject({ status: "hi", stats, achievements: ach });
  });

  it.each([
    [{ a: 1, b: [1, { c: 2, d: 3 }] }, { b: [1, { d: 3, c: 2 }], a: 1 }, true],
    [[1, 2], [2, 1], false],
    [{ a: 1 }, { a: 1, b: undefined }, true],
    [{ a: null }, { a: 0 }, false],
    [{ a: [] }, { a: {} }, false],
  ])("structural equality %j ~ %j is %s", (a, b, want) => {
    expect(sameValue(a, b)).toBe(want);
  });
});

describe("leaderboard", () => {
  it.each([
    [10, 4, "2.50"],
    [7, 0, "7"],
    [0, 0, "0"],
    [1, 3, "0.33"],
  ])("K/D of %i kills and %i deaths reads %s", (k, d, want) => {
    expect(kdText(k, d)).toBe(want);
  });

  const rows = [
    boardRow("1", "Bára", { playtimeSecs: 7200, pvp: { kills: 10, deaths: 5, bestCombo: 3 } }),
    boardRow("2", "Adam", { playtimeSecs: 36_000, pvp: { kills: 4, deaths: 0, bestCombo: 8 } }),
    boardRow("3", "Cyril", {}),
    boardRow("4", "Alena", { playtimeSecs: 5400, pvp: { kills: 10, deaths: 10, bestCombo: 3 } }),
  ];
  it.each([
    ["kills", ["Alena", "Bára", "Adam", "Cyril"]],
    ["kd", ["Adam", "Bára", "Alena", "Cyril"]],
    ["combo", ["Adam", "Alena", "Bára", "Cyril"]],
    ["hours", ["Adam", "Alena", "Bára", "Cyril"]],
  ] as const)("sorted by %s, descending, ties by name", (by, want) => {
    expect(sortBoard(rows, by).map((r) => r.name)).toEqual(want);
  });
  it("missing stats count as zeros and hours round", () => {
    expect(rows[2]).toMatchObject({ kills: 0, deaths: 0, combo: 0, hours: 0, kd: 0 });
    expect(rows[3].hours).toBe(2);
  });
});

describe("friend list", () => {
  it("sorts online first, then most unread, then by name", () => {
    const f = (name: string, online: boolean, unread: number) => ({ name, online, unread });
    const got = sortFriends([f("zed", false, 9), f("bob", true, 0), f("Amy", true, 0), f("cid", true, 3), f("al", false, 0)]);
    expect(got.map((x) => x.name)).toEqual(["cid", "Amy", "bob", "zed", "al"]);
  });

  it.each([
    ["offline", { online: false, presence: null, lastSeen: 0 }, "Offline · nikdy"],
    ["in the launcher", { online: true, presence: { state: "online" }, lastSeen: 0 }, "Online v launcheru"],
    ["on a server", { online: true, presence: { state: "playing", server: "mc.x", instance: "SMP" }, lastSeen: 0 }, "Hraje SMP na mc.x"],
    ["singleplayer", { online: true, presence: { state: "playing", mc: "1.21.11" }, lastSeen: 0 }, "Hraje 1.21.11 (singleplayer)"],
    ["do not disturb", { online: true, presence: { state: "online", dnd: true }, lastSeen: 0 }, "Nerušit"],
    ["do not disturb while playing", { online: true, presence: { state: "playing", dnd: true }, lastSeen: 0 }, "Nerušit · hraje Minecraft"],
  ])("presence line: %s", (_why, f, want) => {
    expect(presenceLine(f)).toBe(want);
  });

  it("a reply missing fields reads as defaults", () => {
    expect(readFriendLists(null)).toEqual({ friends: [], incoming: [], outgoing: [] });
    const l = readFriendLists({ friends: [{ uuid: "u" }, { name: "no id" }, 5], incoming: [{ uuid: "r", name: "R" }, {}], outgoing: "x" });
    expect(l.friends).toHaveLength(1);
    expect(l.friends[0]).toMatchObject({ uuid: "u", name: "?", online: false, unread: 0, lastSeen: 0 });
    expect(l.friends[0].profile.achievements).toEqual([]);
    expect(l.incoming).toEqual([{ uuid: "r", name: "R" }]);
    expect(readMe(undefined)).toMatchObject({ uuid: "", name: "", profile: { status: "", banner: "ember" } });
    expect(readPartyState({ party: { id: "p", members: [{ uuid: "a" }, {}] }, invites: [{ id: "i" }, {}] })).toEqual({
      party: { id: "p", leader: "", members: [{ uuid: "a", name: "?" }], invited: [] },
      invites: [{ id: "i", leader: "", leaderName: "?" }],
    });
  });
});

describe("chat", () => {
  it("a message seen twice (event, then reload) is kept once, in time order", () => {
    const cur = [M("1", 10), M("2", 20)];
    const next = mergeMessages(cur, [M("3", 30)]);
    expect(mergeMessages(next, [M("2", 20), M("3", 30), M("4", 40)]).map((m) => m.id)).toEqual(["1", "2", "3", "4"]);
    // Nothing new keeps the same list (no redraw).
    expect(mergeMessages(cur, [])).toBe(cur);
  });
  it("an older page goes in front", () => {
    const cur = [M("61", 610), M("62", 620)];
    expect(mergeMessages(cur, readHistory([M("59", 590), M("60", 600)])).map((m) => m.id)).toEqual(["59", "60", "61", "62"]);
  });
  it.each([
    [[0, 100, 700, 1301, 1400], [true, false, false, true, false]],
    [[5], [true]],
  ])("date lines for %j", (times, want) => {
    const msgs = times.map((t, i) => M(String(i), t));
    expect(msgs.map((_, i) => dateLineBefore(msgs, i))).toEqual(want);
  });
  it.each([
    [0, "0:00"],
    [9.6, "0:10"],
    [65, "1:05"],
    [3600, "60:00"],
  ])("a clip of %s s lasts %s", (s, want) => {
    expect(fmtClipLength(s)).toBe(want);
  });
  it("history reads messages with defaults and drops those without an id", () => {
    expect(readHistory({ messages: [{ id: 1, created: 2 }, { body: "x" }] })).toEqual([{ id: "1", from: "", to: "", kind: "text", body: "", meta: {}, created: 2 }]);
  });

  it("a burst of reload requests runs one while one is in flight", async () => {
    let runs = 0;
    const gates: (() => void)[] = [];
    const reload = coalesce(() => {
      runs++;
      return new Promise<void>((r) => gates.push(r));
    });
    const first = reload();
    const burst = [reload(), reload(), reload()];
    expect(runs).toBe(1);
    gates[0]();
    await first;
    await Promise.resolve();
    await Promise.resolve();
    expect(runs).toBe(2);
    gates[1]();
    await Promise.all(burst);
    expect(runs).toBe(2);
    // A failing run does not wedge the next one.
    const failing = coalesce(() => Promise.reject(new Error("x")));
    await failing();
    await failing();
  });
});

describe("instance matching", () => {
  const list = [I("first"), I("old", { name: "Old", mcVersion: "1.20.1" }), I("q", { loader: "quilt" }), I("smp", { name: "SMP" }), I("forge20", { mcVersion: "1.20.1", loader: "forge" })];
  it.each([
    ["name and version", { instance: "SMP", mc: "1.21.11", loader: "quilt" }, "smp"],
    ["version and loader", { instance: "Nope", mc: "1.21.11", loader: "quilt" }, "q"],
    ["version only", { instance: null, mc: "1.21.11", loader: "forge" }, "first"],
    ["a name of another version does not match", { instance: "Old", mc: "1.21.11" }, "first"],
    ["nothing of the version", { instance: "SMP", mc: "1.8.9" }, null],
  ])("join: %s", (_why, t, want) => {
    expect(matchInstance(list, t)?.id ?? null).toBe(want);
  });
  it.each([
    ["the world's loader", "1.20.1", "forge", "forge20"],
    ["fabric when none is given", "1.21.11", null, "first"],
    ["any of the version when the loader has none", "1.20.1", "quilt", "old"],
    ["none of the version", "1.19", null, null],
  ])("world: %s", (_why, mc, loader, want) => {
    expect(instanceForWorld(list, mc, loader)?.id ?? null).toBe(want);
  });
});

describe("news posts", () => {
  it.each([
    ["https://x.cz/a.png", true],
    ["  https://x.cz/a/b.JPEG?w=2  ", true],
    ["https://x.cz/a.webp", true],
    ["https://x.cz/a.gif", true],
    ["https://x.cz/a.jpg", true],
    ["http://x.cz/a.png", false],
    ["https://x.cz/a.png trailing", false],
    ["see https://x.cz/a.png", false],
    ["https://x.cz/png", false],
    ["https://x.cz/a.svg", false],
    ["javascript:alert(1)//.png", false],
    ["https://x.cz/a b.png", false],
  ])("%j is a picture line: %s", (line, want) => {
    expect(pictureLine(line) !== null).toBe(want);
  });
  it("splits a post into paragraphs and pictures, dropping empty paragraphs", () => {
    expect(newsBlocks("Hello\nworld\n\nhttps://x.cz/a.png\n\n\nhttps://x.cz/b.gif\nBye <b>x</b>")).toEqual([
      { kind: "text", text: "Hello\nworld" },
      { kind: "img", url: "https://x.cz/a.png" },
      { kind: "img", url: "https://x.cz/b.gif" },
      { kind: "text", text: "Bye <b>x</b>" },
    ]);
  });
  it.each([
    [PICTURE_MAX, "image/png", null],
    [PICTURE_MAX + 1, "image/png", "Obrázek je větší než 15 MB"],
    [10, "image/svg+xml", "Jen obrázky PNG, JPEG, WebP nebo GIF"],
    [10, "image/jpeg", null],
    [10, "", "Jen obrázky PNG, JPEG, WebP nebo GIF"],
  ])("a picture of %i bytes and type %j: %s", (size, type, want) => {
    expect(pictureProblem({ size, type })).toBe(want);
  });
});

describe("party pop-ups", () => {
  const P = (key: number): Popup => ({ key, kind: "invite", from: { uuid: "u", name: "U" }, party: "p", target: {}, at: 0 });
  it("a fourth card pushes out the oldest", () => {
    let cards: Popup[] = [];
    for (const k of [1, 2, 3, 4]) cards = addPopup(cards, P(k));
    expect(cards.map((c) => c.key)).toEqual([2, 3, 4]);
  });
  it.each([
    [{ kind: "world", name: "Ostrov" }, "chce partu ve světě „Ostrov“"],
    [{ kind: "server", address: "mc.x:25565" }, "chce partu na mc.x:25565"],
    [{}, "chce partu na ?"],
  ])("warp text for %j", (target, want) => {
    expect(warpText(target)).toBe(want);
  });
});
