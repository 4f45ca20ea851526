// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PromptProvider } from "../../app/Dialog";
import { DownloadsPanel } from "../../app/DownloadsPanel";
import { dispatch } from "../../event";
import { StoreProvider, useStore, type Store } from "../../store";
import type { DownloadInfo, Instance } from "../../types";
import BrowseView, { DEBOUNCE_MS } from "./BrowseView";
import type { Hit } from "./logic";
import { type Answer, type Call, fail, ok, type Reply, stubCommands, until as waitUntil } from "../../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Call[];
let answers: Record<string, Answer>;
let instances: Instance[];
const hit = (id: string, title = id): Hit => ({ id, source: "modrinth", title, author: "someone", description: `about ${title}`, downloads: 10, updated: "", categories: [], iconUrl: "", url: "" });

/** An answer the test releases when it wants. */
function held() {
  let release!: (r: Reply) => void;
  const p = new Promise<Reply>((ok) => (release = ok));
  return { answer: () => p, release };
}

beforeEach(() => {
  calls = [];
  instances = [{ id: "fab", name: "Fab", mcVersion: "1.21.1", loader: "fabric" }];
  answers = {
    get_settings: ok({ language: "cs", onboarded: true, ui: {}, curseforgeKey: "" }),
    system_info: ok({ totalRamMb: 16384, recommendedRamMb: 4096, version: "1", hasCfKey: false }),
    list_accounts: ok([]),
    list_instances: () => ok(instances),
    running_games: ok([]),
    download_list: ok([]),
    list_content: ok([]),
    log_frontend: ok(null),
    search_content: (a) => ok({ hits: [hit(`${a.query || "top"}-1`)], total: 1 }),
  };
  stubCommands(() => answers, calls);
});
let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// Generous: the whole suite runs in parallel on a loaded machine.
vi.setConfig({ testTimeout: 60_000 });
const until = (what: string, pred: () => boolean, limitMs = 30_000) => waitUntil(pred, what, limitMs);
const callsOf = (name: string) => calls.filter((c) => c.name === name);

async function mount(entry: { id?: string; tab?: string } = {}) {
  let store: Store | null = null;
  function Probe() {
    store = useStore();
    // Each visit makes the page anew, as the app's page frame does.
    return store.nav.page === "browse" ? <BrowseView key={store.history.i} /> : null;
  }
  const el = document.createElement("div");
  document.body.append(el);
  root = createRoot(el);
  await act(async () =>
    root!.render(
      <StoreProvider>
        <PromptProvider>
          <Probe />
          <DownloadsPanel />
        </PromptProvider>
      </StoreProvider>,
    ),
  );
  await act(async () => store!.go({ page: "browse", ...entry }));
  await until("the instances", () => store!.instances.length === instances.length);
  const buttons = () => [...document.querySelectorAll("button")];
  const button = (text: string, root: ParentNode = document) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
  const click = (b: HTMLElement | undefined) => act(async () => b!.click());
  const type = async (input: HTMLInputElement, value: string) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const search = () => el.querySelector<HTMLInputElement>(".br-search input")!;
  const titles = () => [...el.querySelectorAll(".br-hit[data-id]")].map((h) => h.getAttribute("data-id"));
  return { el, store: () => store!, buttons, button, click, type, search, titles, toasts: () => store!.toasts.map((t) => t.text) };
}

describe("search answers", () => {
  it("shows only the newest query's hits when an older answer comes last", async () => {
    const slow = held();
    answers.search_content = (a) => (a.query === "sod" ? slow.answer() : ok({ hits: [hit(`${a.query || "top"}-1`)], total: 1 }));
    const v = await mount();
    await until("the first page", () => v.titles().includes("top-1"));
    await v.type(v.search(), "sod");
    await until("the slow search", () => callsOf("search_content").some((c) => c.args.query === "sod"));
    await v.type(v.search(), "sodium");
    await until("the newer hits", () => v.titles().includes("sodium-1"));
    await act(async () => slow.release(ok({ hits: [hit("stale")], total: 1 })));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(v.titles()).toEqual(["sodium-1"]);
  });

  it.each<[string, (v: Awaited<ReturnType<typeof mount>>) => Promise<void>, string[]]>([
    ["another query keeps the listed hits", (v) => v.type(v.search(), "sod"), ["top-1"]],
    ["another kind blanks them", (v) => v.click(v.button("Shadery")), []],
    ["another catalogue blanks them", (v) => v.click(v.button("CurseForge")), []],
  ])("while a search is out, %s until its answer", async (_, change, listed) => {
    answers.get_settings = ok({ language: "cs", onboarded: true, ui: {}, curseforgeKey: "klíč" });
    const v = await mount();
    await until("the first page", () => v.titles().join() === "top-1");
    const out = held();
    answers.search_content = () => out.answer();
    const before = callsOf("search_content").length;
    await change(v);
    await until("the search sent", () => callsOf("search_content").length > before);
    expect(v.titles()).toEqual(listed);
    expect(!!v.el.querySelector(".br-ghost")).toBe(listed.length === 0);
    await act(async () => out.release(ok({ hits: [hit("fresh")], total: 1 })));
    await until("the answer's hits", () => v.titles().join() === "fresh");
  });

  it("drops a 'load more' answer of an older query and never lists a hit twice", async () => {
    const more = held();
    answers.search_content = (a) => {
      if (a.query === "" && a.offset === 0) return ok({ hits: [hit("a"), hit("b")], total: 5 });
      if (a.query === "" && a.offset === 2) return more.answer();
      return ok({ hits: [hit(`${a.query}-1`)], total: 1 });
    };
    const v = await mount();
    await until("the first page", () => v.titles().length === 2);
    await v.click(v.button("Načíst další"));
    await until("the next page asked", () => callsOf("search_content").some((c) => c.args.offset === 2));
    await v.type(v.search(), "iris");
    await until("the new query's hits", () => v.titles().join() === "iris-1");
    await act(async () => more.release(ok({ hits: [hit("c")], total: 5 })));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(v.titles()).toEqual(["iris-1"]);

    // Same query: a page that repeats a listed hit adds only the new ones.
    answers.search_content = (a) => ok(a.offset === 0 ? { hits: [hit("x"), hit("y")], total: 4 } : { hits: [hit("y"), hit("z")], total: 4 });
    await v.type(v.search(), "xyz");
    await until("x and y", () => v.titles().join() === "x,y");
    await v.click(v.button("Načíst další"));
    await until("z", () => v.titles().join() === "x,y,z");
  });

  it("sends one search for fast typing, and a kind change resets the chip and the offset", async () => {
    const v = await mount();
    await until("the first page", () => v.titles().includes("top-1"));
    const before = callsOf("search_content").length;
    // The pause between keys is the clock's, not the machine's: a loaded
    // machine may take longer than the debounce between two real keystrokes.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    for (const q of ["s", "so", "sod", "sodi", "sodiu", "sodium"]) {
      await v.type(v.search(), q);
      await act(async () => void vi.advanceTimersByTime(DEBOUNCE_MS - 1));
    }
    expect(callsOf("search_content").length).toBe(before);
    await act(async () => void vi.advanceTimersByTime(1));
    vi.useRealTimers();
    await until("the debounced search", () => v.titles().includes("sodium-1"));
    expect(callsOf("search_content").slice(before).map((c) => c.args.query)).toEqual(["sodium"]);

    await v.click(v.button("Optimalizace"));
    await until("the chip's search", () => callsOf("search_content").at(-1)!.args.category === "optimization");
    await v.click(v.button("Shadery"));
    await until("the kind's search", () => callsOf("search_content").at(-1)!.args.kind === "shader");
    expect(callsOf("search_content").at(-1)!.args).toMatchObject({ category: "", offset: 0, gameVersion: "1.21.1", loader: "fabric" });
    await v.click(v.button("Modpacky"));
    await until("the modpack search", () => callsOf("search_content").at(-1)!.args.kind === "modpack");
    expect(callsOf("search_content").at(-1)!.args).toMatchObject({ gameVersion: "", loader: "" });
  });

  it("shows a failure in the red callout, clears the hits and keeps the typed text", async () => {
    const v = await mount();
    await until("the first page", () => v.titles().includes("top-1"));
    answers.search_content = fail("Modrinth: 400 invalid_input");
    const long = `"x" & ${"y".repeat(294)}`;
    await v.type(v.search(), long);
    await until("the callout", () => v.el.querySelector(".br-callout")?.textContent === "Modrinth: 400 invalid_input");
    expect(v.titles()).toEqual([]);
    expect(v.search().value).toBe(long);
  });
});

describe("installs", () => {
  it("runs one install per project whichever button is pressed again", async () => {
    const slow = held();
    answers.install_content = () => slow.answer();
    const v = await mount();
    await until("the first page", () => v.titles().includes("top-1"));
    const card = v.el.querySelector(".br-hit[data-id='top-1']")!;
    await v.click(v.button("Nainstalovat", card));
    answers.project_details = ok({ hit: hit("top-1"), body: "", gallery: [], versions: [{ id: "v1", name: "1", versionNumber: "1.0", kind: "release", date: "", gameVersions: ["1.21.1"], loaders: ["fabric"] }] });
    await v.click(card.querySelector<HTMLElement>(".br-hit-main")!);
    await until("the details", () => !!document.querySelector(".br-ver"));
    await v.click(v.button("Nainstalovat tuhle verzi", document.querySelector(".br-details")!));
    expect(callsOf("install_content")).toHaveLength(1);
    await act(async () => slow.release(ok({ installed: ["top-1", "Fabric API"], skipped: [], manual: [] })));
    await until("the toast", () => v.toasts().includes("Nainstalováno: top-1 + závislosti (Fabric API)"));
  });

  it("opens the manual-download dialog when the report asks for it", async () => {
    answers.install_content = ok({ installed: [], skipped: [], manual: [["JEI", "https://www.curseforge.com/minecraft/mc-mods/jei/files/1"]] });
    const v = await mount();
    await until("the first page", () => v.titles().includes("top-1"));
    await v.click(v.button("Nainstalovat", v.el.querySelector(".br-hit")!));
    await until("the dialog", () => !!document.querySelector("[role='dialog']")?.textContent?.includes("Ruční stažení"));
    expect(v.toasts()).toContain("top-1: nic nenainstalováno");
  });
});

describe("page states", () => {
  it.each([
    ["no instance", [], "Nejdřív si vytvoř instanci"],
    ["a vanilla instance", [{ id: "v", name: "Čistá", mcVersion: "1.21.1", loader: "vanilla" }], "Instance Čistá je Vanilla — mody v ní nepoběží."],
  ])("%s", async (_, list, text) => {
    instances = list as Instance[];
    const v = await mount();
    await until(text, () => !!v.el.textContent?.includes(text));
    expect(callsOf("search_content")).toHaveLength(0);
  });
});

describe("the recommended row and the CurseForge key", () => {
  it("installs a recommended mod by its Modrinth slug and marks it by the installed title", async () => {
    let installed: { projectId: string; title: string }[] = [];
    answers.list_content = () => ok(installed);
    answers.install_content = () => {
      installed = [{ projectId: "AANobbMI", title: "Sodium 0.6.0" }];
      return ok({ installed: ["Sodium"], skipped: [], manual: [] });
    };
    const v = await mount();
    await until("the row", () => v.el.querySelectorAll(".br-rec-card").length === 6);
    const sodium = v.el.querySelector(".br-rec-card[data-slug='sodium']")!;
    await v.click(v.button("Nainstalovat", sodium));
    await until("the mark", () => !!v.button("Nainstalováno", sodium));
    expect(callsOf("install_content")[0].args).toEqual({ instance: "fab", source: "modrinth", project: "sodium", kind: "mod", version: null });
    expect(v.button("Nainstalováno", sodium)!.disabled).toBe(true);
    expect(v.button("Nainstalovat", v.el.querySelector(".br-rec-card[data-slug='iris']")!)).toBeDefined();
    await v.type(v.search(), "x");
    await until("the row to go", () => !v.el.querySelector(".br-rec"));
  });

  it("asks for a key when CurseForge has none and searches nothing there", async () => {
    answers.system_info = ok({ totalRamMb: 1, recommendedRamMb: 1, version: "1", hasCfKey: false });
    const v = await mount();
    await until("the first page", () => v.titles().length === 1);
    const before = callsOf("search_content").length;
    await v.click(v.button("CurseForge"));
    await until("the key text", () => !!v.el.textContent?.includes("CurseForge potřebuje API klíč"));
    await v.click(v.button("Otevřít nastavení"));
    expect(v.store().nav.page).toBe("settings");
    expect(callsOf("search_content").length).toBe(before);
  });
});

describe("Brimkit", () => {
  it("sends no empty message, builds once and closes only when done", async () => {
    const chat = held();
    answers.modbot_chat = () => chat.answer();
    const build = held();
    answers.modbot_build = () => build.answer();
    const v = await mount({ tab: "modpack" });
    await v.click(v.button("Sestavit s Brimkitem"));
    await until("the dialog", () => !!document.querySelector(".br-bot"));
    const input = document.querySelector<HTMLInputElement>(".br-bot-input input")!;
    await v.type(input, "   ");
    await act(async () => document.querySelector<HTMLFormElement>(".br-bot-input")!.requestSubmit());
    expect(callsOf("modbot_chat")).toHaveLength(0);

    await v.click(v.button("Výkonový balíček pro slabší PC"));
    await until("the typing indicator", () => !!document.querySelector(".br-typing"));
    expect(callsOf("modbot_chat")[0].args).toEqual({ mc: "1.21.11", loader: "fabric", messages: [{ role: "user", content: "Výkonový balíček pro slabší PC" }] });
    const mod = (slug: string) => ({ id: slug.toUpperCase(), slug, title: `<b>${slug}</b>`, iconUrl: "javascript:x", downloads: 5, reason: "<img src=x onerror=alert(1)>", description: "" });
    await act(async () => chat.release(ok({ reply: "<i>Tady</i>", limited: true, mods: [mod("sodium"), mod("lithium")] })));
    await until("two cards", () => document.querySelectorAll(".br-mod.on").length === 2);
    expect(document.querySelector(".br-bot img")).toBeNull();
    expect(document.querySelector(".br-bot")!.textContent).toContain("<img src=x onerror=alert(1)>");
    expect(document.querySelector(".br-limited")).not.toBeNull();

    await v.click(document.querySelectorAll<HTMLElement>(".br-mod")[1]);
    await v.click(v.button("Sestavit modpack (1)"));
    await v.click(v.button("Sestavuju…"));
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(document.querySelector(".br-bot")).not.toBeNull();
    expect(callsOf("modbot_build")).toHaveLength(1);
    expect(callsOf("modbot_build")[0].args).toEqual({ mc: "1.21.11", loader: "fabric", name: "", slugs: ["sodium"] });
    await act(async () => build.release(ok({ id: "brimkit-1-21-11", name: "Brimkit 1.21.11", mcVersion: "1.21.11", loader: "fabric" })));
    await until("the new instance's page", () => v.store().nav.page === "instance");
    expect(v.store().nav.id).toBe("brimkit-1-21-11");
    expect(v.toasts()).toContain("Modpack sestaven: Brimkit 1.21.11");
    expect(document.querySelector(".br-bot")).toBeNull();
  });

  it("tells a failed chat in the conversation and sends only real turns next time", async () => {
    answers.modbot_chat = fail("Brimkit je jen pro účty s koupeným Minecraftem (Microsoft). Přepni si účet nahoře vpravo.");
    const v = await mount({ id: "fab" });
    await v.click(v.button("Brimkit"));
    await until("the dialog", () => !!document.querySelector(".br-bot"));
    expect(document.querySelector(".br-bot .br-fixed")?.textContent).toBe("1.21.1");
    await v.click(v.button("Mody na stavění"));
    await until("the failure", () => !!document.querySelector(".br-bot")!.textContent!.includes("Nepovedlo se se spojit: Brimkit je jen pro účty"));
    answers.modbot_chat = ok({ reply: "ok", mods: [{ id: "A", slug: "a", title: "A", iconUrl: "", downloads: 1, reason: "", description: "" }], limited: false });
    const input = document.querySelector<HTMLInputElement>(".br-bot-input input")!;
    await v.type(input, "znovu");
    await act(async () => document.querySelector<HTMLFormElement>(".br-bot-input")!.requestSubmit());
    await until("the answer", () => !!v.button("Přidat (1)"));
    expect(callsOf("modbot_chat")[1].args.messages).toEqual([
      { role: "user", content: "Mody na stavění" },
      { role: "user", content: "znovu" },
    ]);
    // What the installer skipped does not count as added.
    answers.modbot_add = ok({ installed: [], skipped: ["a: not for this version"], manual: [] });
    await v.click(v.button("Přidat (1)"));
    await until("the toast", () => v.toasts().includes("Přidáno do instance: 0 modů"));
    expect(v.store().toasts.at(-1)!.kind).toBe("info");
    expect(callsOf("modbot_add")[0].args).toEqual({ instance: "fab", slugs: ["a"] });
  });
});

describe("the downloads pill", () => {
  const d = (o: Partial<DownloadInfo>): DownloadInfo => ({ id: 1, name: "Pack", kind: "modpack", status: "running", done: 0, total: 0, speed: 0, etaSecs: 0, ...o });
  it("shows while the list has entries and drives each download", async () => {
    answers.download_pause = ok(null);
    answers.download_resume = ok(null);
    answers.download_cancel = ok(null);
    answers.download_clear = ok(null);
    const v = await mount();
    expect(document.querySelector(".dl-pill")).toBeNull();
    await act(async () => dispatch("downloads", [d({ done: 25, total: 100, speed: 2048 }), d({ id: 2, name: "Old", status: "done", done: 1, total: 1 })]));
    await until("the pill", () => !!document.querySelector(".dl-pill"));
    expect(document.querySelector(".dl-pill")!.textContent).toBe("Stahování25%2 KB/s2");
    await v.click(document.querySelector<HTMLElement>(".dl-pill")!);
    await v.click(v.button("Pozastavit"));
    await v.click(v.button("Zrušit"));
    await v.click(v.button("Uklidit hotové"));
    expect(calls.filter((c) => c.name.startsWith("download_") && c.name !== "download_list").map((c) => [c.name, c.args])).toEqual([
      ["download_pause", { id: 1 }],
      ["download_cancel", { id: 1 }],
      ["download_clear", {}],
    ]);
    await act(async () => dispatch("downloads", [d({ status: "paused", done: 50, total: 100 })]));
    await until("resume", () => !!v.button("Pokračovat"));
    expect(document.querySelector(".dl-status")!.textContent).toBe("Pozastaveno · 50%");
    expect(v.button("Uklidit hotové")).toBeUndefined();
    await act(async () => document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(document.querySelector(".dl-pop")).toBeNull();
    await act(async () => dispatch("downloads", []));
    await until("the pill to go", () => !document.querySelector(".dl-pill"));
  });
});
