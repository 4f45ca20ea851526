// @vitest-environment jsdom
// The store's side of a game's start and end, as the overlay and the crash dialog read it.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch } from "../event";
import { StoreProvider, useStore, type Store } from "../store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let launchAnswer: { status: number; body: unknown };
beforeEach(() => {
  launchAnswer = { status: 200, body: null };
  const answers: Record<string, unknown> = { get_settings: { language: "cs", ui: {} }, list_accounts: [], list_instances: [], running_games: [] };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      if (name === "launch_instance") return new Response(JSON.stringify(launchAnswer.body), { status: launchAnswer.status });
      return name in answers ? new Response(JSON.stringify(answers[name]), { status: 200 }) : new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

async function mount() {
  let current: Store | null = null;
  function Probe() {
    current = useStore();
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(<StoreProvider><Probe /></StoreProvider>));
  return { get: () => current!, unmount: () => act(() => root.unmount()) };
}

const CRASH = { title: "Hra spadla", detail: "d", suspect: null, crashFile: null, excerpt: [] };

describe("a game's start and end in the store", () => {
  it("a game that ends while starting takes its overlay along; another game's end leaves it", async () => {
    const s = await mount();
    await act(() => s.get().play("a"));
    expect(s.get().launching).toEqual({ id: "a", started: false });
    expect(s.get().progress.a?.label).toBe("Spouštím");
    await act(async () => dispatch("game-exit", { instance: "b", code: 0, seconds: 1, crash: null }));
    expect(s.get().launching).toEqual({ id: "a", started: false });
    await act(async () => dispatch("game-exit", { instance: "a", code: 1, seconds: 2, crash: CRASH }));
    expect(s.get().launching).toBeNull();
    expect(s.get().crash?.crash?.title).toBe("Hra spadla");
    // A newer crash replaces the one shown.
    await act(async () => dispatch("game-exit", { instance: "b", code: 3, seconds: 4, crash: { ...CRASH, title: "Znovu" } }));
    expect(s.get().crash?.instance).toBe("b");
    s.unmount();
  });

  it("a launch the back end refuses ends the overlay and says why", async () => {
    launchAnswer = { status: 400, body: "Java nenalezena" };
    const s = await mount();
    await act(() => s.get().play("a"));
    expect(s.get().launching).toBeNull();
    expect(s.get().progress.a).toBeUndefined();
    expect(s.get().toasts.map((t) => [t.kind, t.text])).toEqual([["error", "Java nenalezena"]]);
    s.unmount();
  });
});
