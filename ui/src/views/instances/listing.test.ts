import { describe, expect, it } from "vitest";
import type { Instance } from "../../types";
import { byRecentPlay, homeVersion, managedFor } from "../home/homeLogic";
import { byPlayThenName, groupInstances, searchInstances, usedLoaders } from "./listing";

const I = (id: string, o: Partial<Instance> = {}): Instance => ({ id, name: id, mcVersion: "1.21.11", loader: "fabric", ...o });

describe("instances page listing", () => {
  const list = [I("Alpha", { mcVersion: "26.1.2" }), I("beta", { loader: "quilt", group: "Zarvo" }), I("Gamma", { loader: "vanilla", group: "Bedwars" })];

  it.each([
    ["ALPHA", ["Alpha"]],
    ["26.1", ["Alpha"]],
    ["  et ", ["beta"]],
    ["1.21", ["beta", "Gamma"]],
    ["", ["Alpha", "beta", "Gamma"]],
    ["nothing", []],
  ])("search %j keeps %j", (q, want) => {
    expect(searchInstances(list, q).map((i) => i.id)).toEqual(want);
  });

  it("lists the used loaders in the fixed order", () => {
    expect(usedLoaders(list)).toEqual(["vanilla", "fabric", "quilt"]);
    expect(usedLoaders([])).toEqual([]);
  });

  it("groups by folder name with the loose ones last", () => {
    expect(groupInstances(list).map((f) => [f.name, f.items.map((i) => i.id)])).toEqual([
      ["Bedwars", ["Gamma"]],
      ["Zarvo", ["beta"]],
      [null, ["Alpha"]],
    ]);
    expect(groupInstances([I("a")]).map((f) => f.name)).toEqual([null]);
  });

  it("keeps one order inside a folder whatever order the back end answers in: last played, then by name", () => {
    const a = [I("zeta", { lastPlayed: 50 }), I("Beta"), I("alpha"), I("old", { lastPlayed: 10 }), I("Alpha2", { name: "alpha" })];
    const want = ["zeta", "old", "alpha", "Alpha2", "Beta"];
    expect(byPlayThenName(a).map((i) => i.id)).toEqual(want);
    expect(byPlayThenName([...a].reverse()).map((i) => i.id)).toEqual(want);
    expect(groupInstances([...a].reverse())[0].items.map((i) => i.id)).toEqual(want);
  });
});

describe("home picks", () => {
  it("falls back to the first home version for a stored one no longer offered", () => {
    expect([homeVersion("1.21.10"), homeVersion("1.20.1"), homeVersion(null)]).toEqual(["1.21.10", "26.3", "26.3"]);
  });

  it("finds the managed fabric instance of a version only", () => {
    const list = [I("q", { group: "Zarvo", loader: "quilt", mcVersion: "26.3" }), I("m", { group: "Zarvo", mcVersion: "26.3" }), I("n", { mcVersion: "26.3" })];
    expect(managedFor(list, "26.3")?.id).toBe("m");
    expect(managedFor(list, "26.2")).toBeNull();
  });

  it("orders by last play, then never-played by creation, newest first", () => {
    const list = [I("old", { lastPlayed: 10 }), I("newA", { created: 5 }), I("recent", { lastPlayed: 99 }), I("newB", { created: 7, lastPlayed: 0 })];
    expect(byRecentPlay(list).map((i) => i.id)).toEqual(["recent", "old", "newB", "newA"]);
  });
});
