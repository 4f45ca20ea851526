// @vitest-environment jsdom
// Moving between pages whose code loads on demand: each page's module here is
// a stand-in whose load the test lets through (or fails) when it wants.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type Answer, type Call, mountWithStore, ok, storeStartAnswers, stubCommands, until } from "../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const code = vi.hoisted(() => {
  type Gate = { wait: Promise<void>; open: () => void; fail: (e: Error) => void };
  const gate = (): Gate => {
    let open!: () => void;
    let fail!: (e: Error) => void;
    const wait = new Promise<void>((res, rej) => {
      open = res;
      fail = rej;
    });
    wait.catch(() => undefined);
    return { wait, open, fail };
  };
  const state = {
    gates: {} as Record<string, Gate>,
    /** Pages whose module was asked for, in order. */
    asked: [] as string[],
    /** Pages that were drawn on screen, in order. */
    mounted: [] as string[],
    reset() {
      state.gates = {};
      state.asked = [];
      state.mounted = [];
    },
    gate(name: string): Gate {
      return (state.gates[name] ??= gate());
    },
    async module(name: string) {
      state.asked.push(name);
      await state.gate(name).wait;
      const { createElement, useEffect } = await import("react");
      return {
        default: function StandIn() {
          useEffect(() => void state.mounted.push(name), []);
          return createElement("p", { className: "stand-in" }, `${name} body`);
        },
      };
    },
  };
  return state;
});

const PAGE_MODULES: [string, string][] = [
  ["home", "../views/home/HomeView"],
  ["instances", "../views/instances/InstancesView"],
  ["browse", "../views/browse/BrowseView"],
  ["recording", "../views/recording/RecordingView"],
  ["clips", "../views/clips/ClipsView"],
  ["friends", "../views/friends/FriendsView"],
  ["settings", "../views/settings/SettingsView"],
  ["accounts", "../views/accounts/AccountsView"],
  ["instance", "../views/instance/InstanceView"],
];

let calls: Call[];
let answers: Record<string, Answer>;
let root: Root | null = null;

beforeEach(() => {
  // Every test starts with no page's code loaded.
  vi.resetModules();
  code.reset();
  for (const [name, path] of PAGE_MODULES) {
    vi.doUnmock(path);
    vi.doMock(path, () => code.module(name));
  }
  calls = [];
  answers = { ...storeStartAnswers({ language: "cs", onboarded: true, ui: { design: "forge" } }), clips_list: ok([]) };
  stubCommands(() => answers, calls);
  // No idle moment comes unless a test makes one: a page's code loads only when asked for.
  vi.stubGlobal("requestIdleCallback", () => 0);
  vi.stubGlobal("cancelIdleCallback", () => undefined);
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function mount(lang = "cs") {
  answers.get_settings = ok({ language: lang, onboarded: true, ui: { design: "forge" } });
  const [{ StoreProvider, useStore }, { PageHost }, { Sidebar }, { pageCodeHere }] = await Promise.all([
    import("../store"),
    import("./Pages"),
    import("./Sidebar"),
    import("../views/PageBody"),
  ]);
  const m = await mountWithStore(useStore, (probe) => (
    <StoreProvider pageReady={pageCodeHere}>
      {probe}
      <Sidebar wide top={false} width={1200} />
      <main className="content">
        <PageHost />
      </main>
    </StoreProvider>
  ));
  root = m.root;
  await until(() => m.store().settings !== null, "the settings");
  const entry = (label: string) => document.querySelector<HTMLButtonElement>(`.sidebar [aria-label="${label}"]`)!;
  return {
    store: m.store,
    /** What the content area shows: the page's frame and its body. */
    shown: () => [...document.querySelectorAll<HTMLElement>(".content section.page")].map((s) => `${s.dataset.page}: ${s.querySelector(".stand-in, [role=alert] p")?.textContent ?? ""}`),
    click: (label: string) => act(async () => entry(label).click()),
    entry,
    busy: () => [...document.querySelectorAll(".sidebar [aria-busy=true]")].map((b) => b.getAttribute("aria-label")),
    active: () => [...document.querySelectorAll(".sidebar [aria-current=page]")].map((b) => b.getAttribute("aria-label")),
  };
}

/** Lets the page's promises and renders run for a few turns: what is pending stays pending. */
const turns = async (n = 5) => {
  for (let i = 0; i < n; i++) await act(() => new Promise<void>((r) => setTimeout(r, 5)));
};

describe("moving to a page whose code is still loading", () => {
  it("keeps the page on screen, marks the entry asked for, then shows the page at once when its code is here", async () => {
    code.gate("home").open();
    const m = await mount();
    await until(() => m.shown()[0] === "home: home body", "the home page");
    await m.click("Klipy");
    await turns();
    expect(m.shown()).toEqual(["home: home body"]);
    expect(m.active()).toEqual(["Domů"]);
    expect(m.busy()).toEqual(["Klipy"]);
    code.gate("clips").open();
    await until(() => m.shown()[0] === "clips: clips body", "the clips page");
    expect(m.shown()).toHaveLength(1);
    expect(m.active()).toEqual(["Klipy"]);
    expect(m.busy()).toEqual([]);
    // The history is the one it always was: back leads home, at once.
    await act(async () => m.store().back());
    expect(m.shown()).toEqual(["home: home body"]);
    expect(m.store().canForward).toBe(true);
  });

  it.each([
    ["the first page's code arrives first", ["clips", "friends"]],
    ["the second page's code arrives first", ["friends", "clips"]],
  ])("a second move while the first is pending wins: %s", async (_what, order) => {
    code.gate("home").open();
    const m = await mount();
    await until(() => m.shown()[0] === "home: home body", "the home page");
    await m.click("Klipy");
    await m.click("Přátelé");
    expect(m.busy()).toEqual(["Přátelé"]);
    for (const page of order) {
      code.gate(page).open();
      await turns();
    }
    await until(() => m.shown()[0] === "friends: friends body", "the friends page");
    expect(m.shown()).toHaveLength(1);
    expect(m.active()).toEqual(["Přátelé"]);
    expect(code.mounted).toEqual(["home", "friends"]);
  });

  it("a move to a page whose code is here while another is pending wins at once", async () => {
    code.gate("home").open();
    const m = await mount();
    await until(() => m.shown()[0] === "home: home body", "the home page");
    await m.click("Klipy");
    await m.click("Domů");
    code.gate("clips").open();
    await turns();
    expect(m.shown()).toEqual(["home: home body"]);
    expect(m.busy()).toEqual([]);
    expect(code.mounted).toEqual(["home"]);
  });

  it("back while a move is pending steps back from the page asked for, not from the one on screen", async () => {
    code.gate("home").open();
    code.gate("clips").open();
    const m = await mount();
    await until(() => m.shown()[0] === "home: home body", "the home page");
    await m.click("Klipy");
    await until(() => m.shown()[0] === "clips: clips body", "the clips page");
    await m.click("Přátelé");
    await act(async () => m.store().back());
    await turns();
    expect(m.shown()).toEqual(["clips: clips body"]);
    code.gate("friends").open();
    await turns();
    expect(m.shown()).toEqual(["clips: clips body"]);
    expect(m.store().canForward).toBe(true);
    expect(code.mounted).toEqual(["home", "clips"]);
  });

  it.each([
    ["cs", "Klipy", "Stránku se nepodařilo načíst.", "Zkusit znovu"],
    ["en", "Clips", "The page could not be loaded.", "Try again"],
  ])("%s: a page whose code fails to load says so in its frame and logs it; trying again loads it anew", async (lang, label, text, again) => {
    // React reports the caught failure on the console too; the page's own report is the log line.
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    code.gate("home").open();
    const m = await mount(lang);
    await until(() => m.shown()[0] === "home: home body", "the home page");
    await m.click(label);
    code.gate("clips").fail(new Error("Failed to fetch dynamically imported module"));
    await until(() => m.shown()[0] === `clips: ${text}`, "the failure");
    expect(m.active()).toEqual([label]);
    const logged = calls.filter((c) => c.name === "log_frontend").map((c) => c.args as { level: string; message: string });
    expect(logged.map((l) => [l.level, l.message.startsWith("page clips failed: ")])).toEqual([["error", true]]);
    // The next try gets through; the message stays until the page replaces it.
    delete code.gates.clips;
    const retry = [...document.querySelectorAll<HTMLButtonElement>(".page-failed button")].find((b) => b.textContent === again)!;
    await act(async () => retry.click());
    await turns();
    expect(m.shown()).toEqual([`clips: ${text}`]);
    code.gate("clips").open();
    await until(() => m.shown()[0] === "clips: clips body", "the clips page");
    expect(code.asked.filter((p) => p === "clips")).toHaveLength(2);
  });
});

describe("page code loaded ahead", () => {
  it("loads one page's code per idle moment, each after the one before settled, until stopped; a failure is forgotten", async () => {
    const { preloadPages, pageCodeHere } = await import("../views/PageBody");
    const idle: (() => void)[] = [];
    let cancelled = 0;
    const stop = preloadPages((f) => {
      idle.push(f);
      return () => void cancelled++;
    });
    expect(code.asked).toEqual([]);
    idle.shift()!();
    await turns(2);
    expect(code.asked).toEqual(["home"]);
    // Nothing more is asked for while the first load is under way.
    expect(idle).toHaveLength(0);
    code.gate("home").fail(new Error("no such chunk"));
    await until(() => idle.length === 1, "the next idle moment asked for");
    expect(pageCodeHere("home")).toBe(false);
    idle.shift()!();
    await turns(2);
    expect(code.asked).toEqual(["home", "instances"]);
    stop();
    code.gate("instances").open();
    await turns();
    expect(idle).toHaveLength(0);
    expect(code.asked).toEqual(["home", "instances"]);
    expect(pageCodeHere("instances")).toBe(true);
    // The failed load was forgotten: the next attempt asks for the code again, and skips what is here.
    delete code.gates.home;
    code.gate("home").open();
    preloadPages((f) => {
      idle.push(f);
      return () => undefined;
    });
    idle.shift()!();
    await until(() => pageCodeHere("home"), "the home page's code");
    await until(() => idle.length === 1, "the next idle moment asked for");
    idle.shift()!();
    await turns(2);
    expect(code.asked).toEqual(["home", "instances", "home", "browse"]);
  });

  it("a page whose code is here draws in the same render, with no fallback between", async () => {
    const { pageChunk } = await import("../views/pageChunk");
    const { Suspense } = await import("react");
    const chunk = pageChunk(() => code.module("recording"));
    code.gate("recording").open();
    await chunk.load();
    const el = document.createElement("div");
    root = createRoot(el);
    // No promise may settle inside a synchronous act: only code already here can draw.
    act(() =>
      root!.render(
        <Suspense fallback={<i>waiting</i>}>
          <chunk.View />
        </Suspense>,
      ),
    );
    expect(el.textContent).toBe("recording body");
  });
});
