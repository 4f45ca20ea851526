// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { safeHtml, safeMarkdown } from "../../app/markdown";
import { downloadPercent, downloadStatusLine, downloadsSummary } from "../../app/downloads";
import { setLang } from "../../i18n";
import type { DownloadInfo, Instance } from "../../types";
import {
  appendHits,
  botTarget,
  botTurns,
  CATEGORIES,
  chooseInstance,
  hitInstalled,
  InstallGuard,
  installToast,
  readBotAnswer,
  readHits,
  readReport,
  recommendedInstalled,
  recommendedShown,
  SearchTurns,
  tagLabel,
  webUrl,
  type Hit,
} from "./logic";

afterEach(() => setLang("cs"));

const inst = (id: string, loader: string, mcVersion = "1.21.1"): Instance => ({ id, name: id, loader, mcVersion });
const hit = (id: string, title = id): Hit => ({ id, source: "modrinth", title, author: "", description: "", downloads: 0, updated: "", categories: [], iconUrl: "", url: "" });

describe("choosing the instance", () => {
  it.each([
    ["the one passed in", [inst("v", "vanilla"), inst("f", "fabric")], "v", "v"],
    ["the first with a loader", [inst("v", "vanilla"), inst("f", "fabric")], undefined, "f"],
    ["the first when all are vanilla", [inst("v", "vanilla"), inst("w", "vanilla")], undefined, "v"],
    ["a passed id that no longer exists falls back", [inst("v", "vanilla"), inst("q", "quilt")], "gone", "q"],
    ["none when there are none", [], undefined, ""],
  ])("%s", (_, list, passed, want) => expect(chooseInstance(list as Instance[], passed as string | undefined)).toBe(want));
});

describe("the recommended row", () => {
  const base = { kind: "mod" as const, query: "", source: "modrinth" as const, loader: "fabric" };
  it.each([
    ["Modrinth mods, empty query, Fabric", base, true],
    ["Quilt", { ...base, loader: "quilt" }, true],
    ["blank query counts as empty", { ...base, query: "   " }, true],
    ["a query", { ...base, query: "sodium" }, false],
    ["CurseForge", { ...base, source: "curseforge" as const }, false],
    ["shaders", { ...base, kind: "shader" as const }, false],
    ["modpacks", { ...base, kind: "modpack" as const }, false],
    ["Forge", { ...base, loader: "forge" }, false],
    ["vanilla", { ...base, loader: "vanilla" }, false],
  ])("%s", (_, o, want) => expect(recommendedShown(o)).toBe(want));

  it.each([
    ["Iris Shaders", ["iris shaders 1.8"], true],
    ["Distant Horizons", ["distanthorizons"], true],
    ["Sodium", ["sodium extra"], true],
    ["Sodium", ["lithium"], false],
    ["Freecam", [], false],
  ])("%s counts as installed with %j: %s", (title, titles, want) => expect(recommendedInstalled(title, titles)).toBe(want));
});

describe("installed marks", () => {
  const ids = new Set(["AANobbMI"]);
  it.each([
    ["mod", true],
    ["shader", true],
    ["resourcepack", true],
    ["modpack", false],
  ] as const)("%s: %s", (kind, want) => expect(hitInstalled(kind, "AANobbMI", ids)).toBe(want));
});

describe("pages of hits", () => {
  it("appends the next page without listing a hit twice", () => {
    const got = appendHits([hit("a"), hit("b")], [hit("b", "B again"), hit("c"), hit("c")]);
    expect(got.map((h) => `${h.id}:${h.title}`)).toEqual(["a:a", "b:b", "c:c"]);
  });
  it("reads answers of any shape without failing", () => {
    expect(readHits(null)).toEqual({ hits: [], total: 0 });
    expect(readHits({ hits: [hit("a"), { title: "no id" }, null] })).toEqual({ hits: [hit("a")], total: 1 });
    expect(readHits({ hits: [], total: 40 }).total).toBe(40);
  });
  it("shows only the newest search's answers", () => {
    const turns = new SearchTurns();
    const first = turns.begin();
    const more = turns.current();
    expect(turns.live(first)).toBe(true);
    const second = turns.begin();
    expect([turns.live(first), turns.live(more), turns.live(second)]).toEqual([false, false, true]);
  });
  it("lets one install per project run at a time", () => {
    const g = new InstallGuard();
    expect([g.claim("p"), g.claim("p"), g.claim("q")]).toEqual([true, false, true]);
    g.release("p");
    expect(g.claim("p")).toBe(true);
  });
});

describe("install reports and toasts", () => {
  it.each([
    ["cs", { installed: ["Sodium"], skipped: [], manual: [] }, "Nainstalováno: Sodium"],
    ["cs", { installed: ["Iris", "Sodium"], skipped: [], manual: [] }, "Nainstalováno: Iris + závislosti (Sodium)"],
    ["en", { installed: ["Iris", "Sodium", "Lib"], skipped: [], manual: [] }, "Installed: Iris + dependencies (Sodium, Lib)"],
    ["cs", { installed: [], skipped: ["x"], manual: [] }, "Iris: nic nenainstalováno"],
    ["en", { installed: [], skipped: [], manual: [] }, "Iris: nothing installed"],
  ])("%s %j", (lang, report, want) => {
    setLang(lang);
    expect(installToast(report.installed[0] ?? "Iris", report)).toBe(want);
  });
  it("keeps only well-formed manual rows", () => {
    expect(readReport({ installed: ["a", 3], manual: [["JEI", "https://x"], ["bad"], "x"] })).toEqual({ installed: ["a"], skipped: [], manual: [["JEI", "https://x"]] });
  });
  it.each([
    ["https://modrinth.com/mod/x", true],
    ["HTTP://a.b", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["", false],
  ])("opens %s: %s", (url, ok) => expect(webUrl(url) !== null).toBe(ok));
});

describe("category chips", () => {
  it("start with all for every kind", () => {
    for (const list of Object.values(CATEGORIES)) expect(list[0]).toEqual(["", "Vše", "All"]);
  });
});

describe("remote HTML and Markdown", () => {
  const hostile = [
    ["a script", "<script>window.__pwned=1</script>", "<script"],
    ["an onerror picture", '<img src="x" onerror="window.__pwned=1">', "onerror"],
    ["an iframe", '<iframe src="https://evil.example"></iframe>', "<iframe"],
    ["a javascript: link", '<a href="javascript:window.__pwned=1">x</a>', "javascript:"],
    ["a style sheet", "<style>body{display:none}</style>", "<style"],
    ["a style attribute", '<p style="position:fixed;inset:0">x</p>', "style="],
    ["a form", '<form action="https://evil.example"><input name="p"></form>', "<form"],
    ["an onclick", '<a href="https://a.b" onclick="x()">a</a>', "onclick"],
    ["an object", '<object data="https://evil.example/x.swf"></object>', "<object"],
    ["an embed", '<embed src="https://evil.example/x">', "<embed"],
    ["a frame", '<frameset><frame src="https://evil.example"></frameset>', "<frame"],
  ];
  it.each(hostile)("safeHtml removes %s", (_, html, bad) => expect(safeHtml(html).toLowerCase()).not.toContain(bad));
  it.each(hostile)("safeMarkdown removes %s", (_, html, bad) => expect(safeMarkdown(html).toLowerCase()).not.toContain(bad));
  it("safeHtml takes no Markdown pass; safeMarkdown does", () => {
    expect(safeHtml("**not bold** <b>bold</b>")).toBe("**not bold** <b>bold</b>");
    expect(safeMarkdown("**bold**")).toContain("<strong>bold</strong>");
  });
  it("keeps ordinary links and pictures", () => {
    expect(safeHtml('<p><a href="https://www.curseforge.com/x">x</a><img src="https://media.forgecdn.net/a.png"></p>')).toBe(
      '<p><a href="https://www.curseforge.com/x">x</a><img src="https://media.forgecdn.net/a.png"></p>',
    );
  });
});

describe("the downloads pill", () => {
  const d = (o: Partial<DownloadInfo>): DownloadInfo => ({ id: 1, name: "Pack", kind: "modpack", status: "running", done: 0, total: 0, speed: 0, etaSecs: 0, ...o });
  it.each([
    [{ done: 50, total: 200 }, 25],
    [{ done: 1, total: 3 }, 33],
    [{ done: 300, total: 200 }, 100],
    [{ done: 50, total: 0 }, 0],
    [{ done: 50, total: -1 }, 0],
  ])("percentage of %j is %d", (o, want) => expect(downloadPercent(d(o))).toBe(want));

  it.each([
    ["nothing active", [d({ status: "done", done: 10, total: 10 })], { active: false, percent: null, speed: 0, count: 1 }],
    [
      "running and paused with known totals; speed of running only",
      [d({ done: 100, total: 400, speed: 1000 }), d({ id: 2, status: "paused", done: 100, total: 100, speed: 500 })],
      { active: true, percent: 40, speed: 1000, count: 2 },
    ],
    [
      "an unknown total leaves the percentage to the others",
      [d({ done: 10, total: 0, speed: 10 }), d({ id: 2, done: 50, total: 100, speed: 20 }), d({ id: 3, status: "error", done: 1, total: 1000 })],
      { active: true, percent: 50, speed: 30, count: 3 },
    ],
    ["only unknown totals", [d({ done: 10, total: 0, speed: 5 })], { active: true, percent: null, speed: 5, count: 1 }],
  ])("%s", (_, list, want) => expect(downloadsSummary(list)).toEqual(want));

  it.each([
    ["cs", d({ done: 1024 * 1024, total: 4 * 1024 * 1024, speed: 2048, etaSecs: 90 }), "1,0 MB / 4,0 MB · 2 KB/s · zbývá 1 min"],
    ["en", d({ done: 512, total: 0 }), "512 B"],
    ["cs", d({ status: "paused", done: 1, total: 4 }), "Pozastaveno · 25%"],
    ["en", d({ status: "paused", done: 1, total: 0 }), "Paused · 0%"],
    ["cs", d({ status: "done" }), "Hotovo"],
    ["en", d({ status: "canceled" }), "Canceled"],
    ["cs", d({ status: "error", error: "disk" }), "Chyba"],
  ])("%s status line %#", (lang, item, want) => {
    setLang(lang);
    expect(downloadStatusLine(item)).toBe(want);
  });
});

describe("the assistant", () => {
  it.each([
    ["an instance with a loader", inst("a", "quilt", "1.20.1"), { mc: "1.20.1", loader: "quilt" }],
    ["a vanilla instance", inst("a", "vanilla", "1.21.4"), { mc: "1.21.4", loader: "fabric" }],
    ["no instance", null, { mc: "1.21.11", loader: "fabric" }],
  ])("targets %s", (_, i, want) => expect(botTarget(i)).toEqual(want));

  it("sends only the conversation's turns, as {role, content}", () => {
    expect(
      botTurns([
        { role: "assistant", content: "greeting", local: true },
        { role: "user", content: "hi", mods: [] },
        { role: "assistant", content: "here", mods: [{ id: "x", slug: "x", title: "", iconUrl: "", downloads: 0, reason: "", description: "" }], limited: true },
        { role: "assistant", content: "Nepovedlo se se spojit: x", local: true },
      ]),
    ).toEqual([
      { role: "user", content: "hi" },
      { role: "assistant", content: "here" },
    ]);
  });

  it.each([
    ["nothing", null, { reply: "", limited: false, mods: [] }],
    ["an empty object", {}, { reply: "", limited: false, mods: [] }],
    ["limited as text", { reply: "r", limited: "true" }, { reply: "r", limited: false, mods: [] }],
    [
      "mods with odd fields",
      { mods: [{ id: "A", slug: "a", title: 5, downloads: "9" }, null, { title: "no id" }], limited: true },
      { reply: "", limited: true, mods: [{ id: "A", slug: "a", title: "", iconUrl: "", downloads: 0, reason: "", description: "" }] },
    ],
  ])("reads %s", (_, a, want) => expect(readBotAnswer(a)).toEqual(want));
});

describe("category tags on the hits", () => {
  it.each([
    ["cs", "optimization", "Optimalizace"],
    ["en", "optimization", "Optimization"],
    ["cs", "utility", "Utility"],
    ["cs", "library", "Knihovny"],
    ["cs", "worldgen", "Generování světa"],
    ["en", "game-mechanics", "Game mechanics"],
    ["cs", "neoforge", "NeoForge"],
    ["cs", "brand-new_tag", "Brand new tag"],
    ["en", "constructor", "Constructor"],
    ["cs", "", ""],
  ])("%s: %s -> %s", (lang, slug, want) => {
    setLang(lang);
    expect(tagLabel(slug)).toBe(want);
  });
});
