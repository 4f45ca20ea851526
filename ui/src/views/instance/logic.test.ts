import { afterEach, describe, expect, it } from "vitest";
import { setLang } from "../../i18n";
import type { ContentItem, Instance } from "../../types";
import {
  backupStamp,
  snapshotLabel,
  changedKeys,
  companionSwitch,
  countKinds,
  droppedPaths,
  filterItems,
  groupOptimizePlan,
  groupRepairPlan,
  hotwireOffered,
  joinLog,
  lineClass,
  offerFor,
  offersLeft,
  optifineHinted,
  pushLine,
  pushLines,
  ramMax,
  rebase,
  tabKeyMove,
  tabOf,
  updateProblems,
  versionWarned,
  windowRange,
} from "./logic";

const item = (p: Partial<ContentItem>): ContentItem => ({
  file: "a.jar",
  kind: "mod",
  enabled: true,
  title: "A",
  version: "1.0",
  iconUrl: "",
  source: "",
  projectId: "",
  size: 1,
  pinned: false,
  ...p,
});
const inst = (p: Partial<Instance> = {}): Instance => ({ id: "i", name: "Moje", mcVersion: "1.21.11", loader: "fabric", ...p });

afterEach(() => setLang("cs"));

describe("tabs", () => {
  it("falls back to content for a missing or unknown tab", () => {
    expect(tabOf(undefined)).toBe("content");
    expect(tabOf("nope")).toBe("content");
    expect(tabOf("log")).toBe("log");
  });
  it.each([
    ["content", "ArrowRight", "profiles"],
    ["settings", "ArrowRight", "content"],
    ["content", "ArrowLeft", "settings"],
    ["worlds", "Home", "content"],
    ["worlds", "End", "settings"],
    ["worlds", "Enter", null],
  ] as const)("from %s, %s goes to %s", (from, key, to) => {
    expect(tabKeyMove(from, key)).toBe(to);
  });
});

describe("content list", () => {
  const items = [
    item({ file: "sodium.jar", title: "Sodium" }),
    item({ file: "iris.jar", title: "Iris Shaders" }),
    item({ file: "faithful.zip", title: "Faithful", kind: "resourcepack" }),
  ];
  it("counts kinds and filters by kind and a case-blind title search", () => {
    expect(countKinds(items)).toEqual({ mod: 2, resourcepack: 1, shader: 0 });
    expect(filterItems(items, "mod", "SODI").map((i) => i.file)).toEqual(["sodium.jar"]);
    expect(filterItems(items, "mod", "  ").length).toBe(2);
    // The search looks at titles, not at file names.
    expect(filterItems(items, "resourcepack", "zip")).toEqual([]);
  });

  it("matches an offer by kind and by file without .disabled", () => {
    const offers = [{ file: "sodium.jar", kind: "mod", newVersion: "2.0" }];
    expect(offerFor(offers, item({ file: "sodium.jar.disabled", enabled: false }))?.newVersion).toBe("2.0");
    expect(offerFor(offers, item({ file: "sodium.jar", kind: "resourcepack" }))).toBeUndefined();
  });
  it("keeps the offers that were not applied", () => {
    const a = { file: "a.jar", kind: "mod", newVersion: "2" };
    const b = { file: "b.jar", kind: "mod", newVersion: "3" };
    const c = { file: "c.jar", kind: "mod", newVersion: "4" };
    expect(offersLeft([a, b, c], [a, b])).toEqual([c]);
  });
  it.each([
    // top, height, pitch, count -> first, last (8 rows drawn either side)
    [0, 580, 58, 300, 0, 18],
    [0, 580, 58, 5, 0, 5],
    [58 * 100, 580, 58, 300, 92, 118],
    [58 * 100 + 20, 580, 58, 300, 92, 119],
    [58 * 295, 580, 58, 300, 287, 300],
    // The list starts below the window's bottom: only the first few.
    [-900, 580, 58, 300, 0, 8],
    [-100, 580, 58, 300, 0, 17],
    // Scrolled past its end, an empty list, a broken pitch.
    [58 * 400, 580, 58, 300, 292, 300],
    [0, 580, 58, 0, 0, 0],
    [0, 580, 0, 300, 0, 0],
  ])("draws rows for top %d, height %d, pitch %d of %d: %d to %d", (top, height, pitch, count, first, last) => {
    expect(windowRange(top, height, pitch, count)).toEqual({ first, last });
  });
  it.each([
    ["[]", []],
    ['["sodium: gone"]', ["sodium: gone"]],
    [["x"], ["x"]],
    ["not json", ["not json"]],
    [null, []],
  ])("reads the update answer %j", (answer, want) => {
    expect(updateProblems(answer)).toEqual(want);
  });
});

describe("offers and hints", () => {
  it.each([
    ["fabric 26.1 without it", inst({ mcVersion: "26.1" }), [], "hw", false, true],
    ["no slug in this build", inst({ mcVersion: "26.1" }), [], "", false, false],
    ["hidden by the user", inst({ mcVersion: "26.1" }), [], "hw", true, false],
    ["quilt", inst({ mcVersion: "26.1", loader: "quilt" }), [], "hw", false, false],
    ["game 1.21.11", inst(), [], "hw", false, false],
    ["a mod titled Hotwire", inst({ mcVersion: "26.1" }), [item({ title: "HotWire Beta" })], "hw", false, false],
    ["a jar named hotwire", inst({ mcVersion: "26.1" }), [item({ file: "hotwire-0.3.jar" })], "hw", false, false],
    ["the project id", inst({ mcVersion: "26.1" }), [item({ projectId: "HWID" })], "hw", false, false],
  ])("Hotwire offer: %s", (_, i, items, slug, hidden, want) => {
    expect(hotwireOffered(i, items, slug, "HWID", hidden)).toBe(want);
  });
  it.each([
    [inst({ loader: "forge", mcVersion: "1.8.9" }), [], true],
    [inst({ loader: "forge", mcVersion: "1.8" }), [], true],
    [inst({ loader: "forge", mcVersion: "1.8.9" }), [item({ file: "OptiFine_1.8.9_HD_U_M5.jar" })], false],
    [inst({ loader: "forge", mcVersion: "1.18.2" }), [], false],
    [inst({ loader: "fabric", mcVersion: "1.8.9" }), [], false],
  ])("OptiFine hint for %j", (i, items, want) => {
    expect(optifineHinted(i, items)).toBe(want);
  });
  it.each([
    ["fabric", "1.21.11", true],
    ["neoforge", "26.2", true],
    ["fabric", "1.20.1", false],
    ["vanilla", "1.21.11", false],
  ])("companion switch for %s %s: %s", (loader, mcVersion, want) => {
    expect(companionSwitch({ loader, mcVersion })).toBe(want);
  });
});

describe("dropped files", () => {
  it("takes local file addresses only, decoded", () => {
    expect(
      droppedPaths([
        "file:///home/a/My%20Mod.jar",
        "file://localhost/tmp/b.zip",
        "file://otherhost/share/c.jar",
        "https://example.test/x.jar",
        "/plain/path.jar",
        "file:///bad%00name.jar",
        42,
      ]),
    ).toEqual(["/home/a/My Mod.jar", "/tmp/b.zip"]);
  });
  it("decodes the shell's own address form back into the dropped paths", () => {
    // As the window shell encodes paths: bytes beyond ASCII, blanks and "#" escaped.
    expect(droppedPaths(["file:///home/u/M%C5%AFj%20m%C3%B3d%20%231.jar", "file:///home/u/St%C3%A1hnout/a%3Fb.zip"])).toEqual([
      "/home/u/Můj mód #1.jar",
      "/home/u/Stáhnout/a?b.zip",
    ]);
  });
  it("reads a {paths} payload and refuses anything else", () => {
    expect(droppedPaths({ paths: ["file:///x.jar"] })).toEqual(["/x.jar"]);
    expect(droppedPaths("file:///x.jar")).toEqual([]);
    expect(droppedPaths(null)).toEqual([]);
  });
});

describe("log", () => {
  const n = (count: number, from = 0) => Array.from({ length: count }, (_, i) => `l${from + i}`);
  it("keeps the last 2500 plus the new line once the list passes 3000", () => {
    const full = n(3001);
    const next = pushLine(full, "new");
    expect(next.length).toBe(2501);
    expect(next[0]).toBe("l501");
    expect(next.at(-1)).toBe("new");
    // At exactly 3000 nothing is trimmed yet.
    expect(pushLine(n(3000), "x").length).toBe(3001);
  });
  it("adds a batch as the lines came, without changing the list it was given", () => {
    const base = n(2999);
    const out = pushLines(base, ["a", "b", "c"]);
    expect(base.length).toBe(2999);
    // 3001 lines before "c": trimmed to 2500, then "c".
    expect(out.length).toBe(2501);
    expect(out.slice(-3)).toEqual(["a", "b", "c"]);
  });
  it.each([
    ["buffer holds every early event", ["a", "b", "c"], ["b", "c"], ["a", "b", "c"]],
    ["buffer holds some", ["a", "b"], ["b", "c"], ["a", "b", "c"]],
    ["buffer holds none", ["a"], ["x", "y"], ["a", "x", "y"]],
    ["repeated lines are kept", ["x", "x"], ["x", "x", "x"], ["x", "x", "x"]],
    ["nothing early", ["a"], [], ["a"]],
  ])("joins the buffer and the events: %s", (_, buffered, early, want) => {
    expect(joinLog(buffered, early)).toEqual(want);
  });
  it.each([
    ["[main/ERROR] boom", "err"],
    ["java.lang.NullPointerException", "err"],
    ["FATAL crash", "err"],
    ["[Render/WARN] slow", "warn"],
    ["[main/INFO] fine", ""],
  ])("classes %s as %j", (line, cls) => {
    expect(lineClass(line)).toBe(cls);
  });
});

describe("settings form", () => {
  it.each([
    [undefined, 4096],
    [4096, 4096],
    [16384, 14336],
    [65536, 32768],
  ])("RAM maximum for %s MB total is %i", (total, want) => {
    expect(ramMax(total)).toBe(want);
  });

  it("keeps the user's edits and takes the rest from a fresh read", () => {
    const base = inst({ name: "Old", lastPlayed: 1, ramMb: 4096 });
    const draft = { ...base, name: "Edited" };
    const fresh = inst({ name: "Old", lastPlayed: 99, ramMb: 6144, playtimeSecs: 50 });
    const next = rebase(base, draft, fresh);
    expect(next.name).toBe("Edited");
    expect(next.lastPlayed).toBe(99);
    expect(next.ramMb).toBe(6144);
    expect(changedKeys(fresh, next)).toEqual(["name"]);
  });
  it("counts empty text, null and a missing value as unchanged", () => {
    const base = inst({ group: undefined, javaPath: "" });
    expect(changedKeys(base, { ...base, group: "", javaPath: undefined })).toEqual([]);
    expect(changedKeys(base, { ...base, ramMb: 2048 })).toEqual(["ramMb"]);
  });
  it.each([
    ["the game version", { mcVersion: "1.21.10" }, true],
    ["the loader", { loader: "quilt" }, true],
    ["only the loader version", { loaderVersion: "0.16.0" }, false],
  ])("version warning when changing %s: %s", (_, change, want) => {
    const base = inst({ loaderVersion: "" });
    expect(versionWarned(base, { ...base, ...change })).toBe(want);
    expect(changedKeys(base, { ...base, ...change }).length).toBe(1);
  });

  it("shows a backup's stamp with a blank and colons", () => {
    expect(backupStamp("2026-01-02_03-04-05")).toBe("2026-01-02 03:04:05");
    expect(backupStamp("odd")).toBe("odd");
  });

  it.each([
    ["cs", "rucni", "ruční"],
    ["en", "rucni", "manual"],
    ["cs", "pred-aktualizaci", "před aktualizací"],
    ["en", "pred-aktualizaci", "before an update"],
    ["cs", "pred-obnovou", "před obnovou"],
    ["en", "pred-obnovou", "before a restore"],
    ["cs", "Moje záloha", "Moje záloha"],
    ["en", "constructor", "constructor"],
  ])("snapshot label in %s: %s -> %s", (lang, label, want) => {
    setLang(lang);
    expect(snapshotLabel(label)).toBe(want);
  });
});

describe("plan groups", () => {
  it("orders the optimiser's groups, reads its singular conflicts group, keeps unknown ones last", () => {
    const g = groupOptimizePlan([
      { id: "1", group: "memory" },
      { id: "2", group: "mods" },
      { id: "3", group: "conflict" },
      { id: "4", group: "new" },
      { id: "5", group: "mods" },
    ]);
    expect(g.map((x) => [x.key, x.items.map((i) => i.id)])).toEqual([
      ["mods", ["2", "5"]],
      ["conflicts", ["3"]],
      ["memory", ["1"]],
      ["new", ["4"]],
    ]);
  });
  it("orders the repair's groups", () => {
    const g = groupRepairPlan([
      { id: "c", group: "conflict" },
      { id: "x", group: "crash" },
      { id: "m", group: "missing" },
    ]);
    expect(g.map((x) => x.key)).toEqual(["crash", "missing", "conflict"]);
  });
});
