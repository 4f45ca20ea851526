// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { untilPasses as until } from "../testing/harness";
import { dispatch, listenerCount } from "../event";
import { setDnd } from "../sounds";
import { StoreProvider, useStore, type Store } from "./index";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SETTINGS = { language: "en", accentColor: "#3b82f6", bgStyle: "midnight", ui: { design: "forge", startPage: "servers" }, onboarded: true };
type Answer = { status: number; body: unknown };
let answers: Record<string, Answer>;
let calls: { name: string; args: unknown }[];

beforeEach(() => {
  localStorage.clear();
  calls = [];
  answers = {
    get_settings: { status: 200, body: SETTINGS },
    system_info: { status: 200, body: { totalRamMb: 16000, recommendedRamMb: 6144, version: "1.3.0", hasCfKey: true } },
    list_accounts: { status: 200, body: [] },
    list_instances: { status: 200, body: [] },
    running_games: { status: 200, body: [] },
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      calls.push({ name, args: JSON.parse(String(init.body)) });
      const a = answers[name] ?? { status: 400, body: `Command ${name} not found` };
      return new Response(JSON.stringify(a.body), { status: a.status });
    }),
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function mount(): Promise<{ get: () => Store; unmount: () => void }> {
  let current: Store | null = null;
  function Probe() {
    current = useStore();
    return null;
  }
  const el = document.createElement("div");
  const root = createRoot(el);
  await act(async () => root.render(<StoreProvider><Probe /></StoreProvider>));
  return { get: () => current!, unmount: () => act(() => root.unmount()) };
}
/** The store's own timers, run on the fake clock: answers and events in between are delivered. */
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const settingsApplied = (s: { get: () => Store }) => until(() => expect(s.get().settings).not.toBeNull());

describe("StoreProvider", () => {
  it("becomes ready when start-up loads fail, without toasts", async () => {
    for (const c of ["list_accounts", "list_instances", "running_games"]) delete answers[c];
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const s = await mount();
    expect(s.get().ready).toBe(false);
    // Every load has failed by now; the splash still stands for its minimum time.
    await advance(1199);
    expect(calls.map((c) => c.name)).toContain("list_instances");
    expect(s.get().ready).toBe(false);
    await advance(1);
    const st = s.get();
    expect(st.ready).toBe(true);
    expect(st.accounts).toEqual([]);
    expect(st.toasts).toEqual([]);
    expect(st.notifications).toEqual([]);
    expect(st.system?.version).toBe("1.3.0");
    s.unmount();
  });

  it("applies the settings at start: language, colours, design and start page", async () => {
    const s = await mount();
    await settingsApplied(s);
    expect(document.documentElement.lang).toBe("en");
    expect(document.documentElement.style.getPropertyValue("--red")).toBe("#3b82f6");
    expect(document.documentElement.dataset.design).toBe("forge");
    expect(document.documentElement.style.getPropertyValue("--radius")).toBe("8px");
    expect(s.get().nav).toEqual({ page: "servers" });
    s.unmount();
  });

  it("is ready when get_settings fails too", async () => {
    answers.get_settings = { status: 400, body: "broken" };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const s = await mount();
    await advance(1200);
    expect(s.get().ready).toBe(true);
    expect(s.get().settings).toBeNull();
    s.unmount();
  });

  it("saves the whole settings record with the patch merged in, and applies it at once", async () => {
    answers.save_settings = { status: 200, body: null };
    const s = await mount();
    await settingsApplied(s);
    await act(() => s.get().savePrefs({ design: "arcade", designPicked: true }));
    const save = calls.find((c) => c.name === "save_settings");
    expect(save?.args).toMatchObject({ settings: { language: "en", accentColor: "#3b82f6", ui: { design: "arcade", designPicked: true, startPage: "servers" } } });
    expect(document.documentElement.dataset.design).toBe("arcade");
    s.unmount();
  });

  it("shows a failed save as an error toast with its text", async () => {
    answers.save_settings = { status: 400, body: "Permission denied (os error 13)" };
    const s = await mount();
    await settingsApplied(s);
    await act(() => s.get().saveSettings({ language: "cs" }));
    expect(s.get().toasts.map((t) => [t.kind, t.text])).toEqual([["error", "Permission denied (os error 13)"]]);
    expect(calls.some((c) => c.name === "log_frontend" && (c.args as { level: string }).level === "error")).toBe(true);
    s.unmount();
  });

  it("keeps info toasts out of sight during do-not-disturb, errors still show", async () => {
    const s = await mount();
    setDnd(-1);
    act(() => {
      s.get().toast("quiet info");
      s.get().toast("loud error", "error");
    });
    expect(s.get().toasts.map((t) => t.text)).toEqual(["loud error"]);
    expect(s.get().notifications.map((n) => n.text)).toEqual(["loud error", "quiet info"]);
    setDnd(0);
    act(() => s.get().toast("visible again"));
    expect(s.get().toasts.map((t) => t.text)).toEqual(["loud error", "visible again"]);
    s.unmount();
  });

  it("play shows a failed launch as an error toast and clears the launch", async () => {
    const s = await mount();
    await act(() => s.get().play("inst-1"));
    expect(calls.find((c) => c.name === "launch_instance")?.args).toEqual({ id: "inst-1", server: null });
    expect(s.get().launching).toBeNull();
    expect(s.get().progress).toEqual({});
    expect(s.get().toasts[0]).toMatchObject({ kind: "error", text: "Command launch_instance not found" });
    s.unmount();
  });

  it("follows the events of the back end", async () => {
    const s = await mount();
    act(() => dispatch("progress", { task: "t", label: "Downloading", done: 1, total: 4 }));
    expect(s.get().progress.t?.done).toBe(1);
    act(() => dispatch("progress", { task: "t", label: "", done: 1, total: 0 }));
    expect(s.get().progress).toEqual({});
    act(() => dispatch("game-start", "inst-2"));
    act(() => dispatch("game-start", "inst-2"));
    expect(s.get().running).toEqual(["inst-2"]);
    act(() => dispatch("game-exit", { instance: "inst-2", code: 0, seconds: 10, crash: null }));
    expect(s.get().running).toEqual([]);
    expect(s.get().crash).toBeNull();
    const crash = { instance: "inst-2", code: 1, seconds: 3, crash: { title: "t", detail: "d", excerpt: [] } };
    act(() => dispatch("game-exit", crash));
    expect(s.get().crash).toEqual(crash);
    act(() => dispatch("toast", { text: "from back end", kind: "success" }));
    expect(s.get().toasts.at(-1)).toMatchObject({ text: "from back end", kind: "success" });
    act(() => dispatch("low-disk", 1.5 * 1024 ** 3));
    expect(s.get().toasts.at(-1)?.text).toContain("(1.5 GB left)");
    act(() => dispatch("compat-fixed", { fixed: ["sodium", "iris"] }));
    expect(s.get().toasts.at(-1)?.text).toBe("Fixed incompatible mods:\nsodium\niris");
    s.unmount();
  });

  it("follows a launch: starting, started on game-start, gone 1600 ms later", async () => {
    answers.launch_instance = { status: 200, body: null };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const s = await mount();
    await settingsApplied(s); // English from the settings
    await act(() => s.get().play("inst-3", "mc.example.net"));
    expect(calls.find((c) => c.name === "launch_instance")?.args).toEqual({ id: "inst-3", server: "mc.example.net" });
    expect(s.get().launching).toEqual({ id: "inst-3", started: false });
    expect(s.get().progress["inst-3"]).toEqual({ task: "inst-3", label: "Starting", done: 0, total: 1 });
    act(() => dispatch("game-start", "other"));
    expect(s.get().launching).toEqual({ id: "inst-3", started: false });
    act(() => dispatch("game-start", "inst-3"));
    expect(s.get().launching).toEqual({ id: "inst-3", started: true });
    expect(s.get().running).toEqual(["other", "inst-3"]);
    await advance(1599);
    expect(s.get().launching).toEqual({ id: "inst-3", started: true });
    await advance(1);
    expect(s.get().launching).toBeNull();
    s.unmount();
  });

  it("plays the error sound for a crash only", async () => {
    const tones: number[] = [];
    class FakeAudio {
      state = "running";
      currentTime = 0;
      destination = {};
      createOscillator() {
        const o = { type: "", frequency: { value: 0 }, connect: (g: unknown) => g, start: () => tones.push(o.frequency.value), stop: () => undefined };
        return o;
      }
      createGain() {
        const ramp = () => undefined;
        return { gain: { setValueAtTime: ramp, linearRampToValueAtTime: ramp, exponentialRampToValueAtTime: ramp }, connect: (d: unknown) => d };
      }
      resume() {
        return Promise.resolve();
      }
    }
    vi.stubGlobal("AudioContext", FakeAudio);
    const s = await mount();
    await settingsApplied(s);
    act(() => dispatch("game-exit", { instance: "a", code: 0, seconds: 5, crash: null }));
    expect(tones).toEqual([]);
    expect(s.get().crash).toBeNull();
    act(() => dispatch("game-exit", { instance: "a", code: 1, seconds: 5, crash: { title: "t", detail: "d", excerpt: [] } }));
    expect(tones).toEqual([196, 164.8]);
    s.unmount();
  });

  it("reloads the instances when told, and when the last download settles", async () => {
    const inst = (id: string) => ({ id, name: id, mcVersion: "1.21.10", loader: "fabric" });
    answers.list_instances = { status: 200, body: [inst("a")] };
    const s = await mount();
    await until(() => expect(s.get().instances.map((i) => i.id)).toEqual(["a"]));
    answers.list_instances = { status: 200, body: [inst("a"), inst("b")] };
    await act(async () => dispatch("instances-changed", null));
    await until(() => expect(s.get().instances.map((i) => i.id)).toEqual(["a", "b"]));
    const dl = (status: string) => ({ id: "d", name: "pack", kind: "modpack", status, done: 1, total: 2, speed: 0, etaSecs: 0 });
    act(() => dispatch("downloads", [dl("running")]));
    answers.list_instances = { status: 200, body: [inst("c")] };
    const count = () => calls.filter((c) => c.name === "list_instances").length;
    const before = count();
    // The reload is asked for as the event is handled, so its absence shows at once.
    act(() => dispatch("downloads", [dl("running")]));
    expect(count()).toBe(before);
    act(() => dispatch("downloads", [dl("done")]));
    expect(count()).toBe(before + 1);
    expect(s.get().downloads[0].status).toBe("done");
    await until(() => expect(s.get().instances.map((i) => i.id)).toEqual(["c"]));
    s.unmount();
  });

  it.each([
    ["a bare path", "/clips/a.mp4", { path: "/clips/a.mp4" }],
    ["a local clip", { path: "/clips/b c.mp4" }, { path: "/clips/b c.mp4" }],
    ["a feed clip", { id: "f-17" }, { id: "f-17" }],
  ])("opens a clip from the back end on the clips page: %s", async (_name, payload, want) => {
    const s = await mount();
    const seen: unknown[] = [];
    const onOpen = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener("vq-open-clip", onOpen);
    try {
      act(() => dispatch("open-clip", payload));
      expect((window as unknown as { __vqOpenClip?: unknown }).__vqOpenClip).toEqual(want);
      expect(s.get().nav).toEqual({ page: "clips" });
      expect(seen).toEqual([want]);
    } finally {
      window.removeEventListener("vq-open-clip", onOpen);
      delete (window as unknown as { __vqOpenClip?: unknown }).__vqOpenClip;
      s.unmount();
    }
  });

  it.each([["an empty path", ""], ["no clip named", { other: 1 }], ["nothing", null]])("ignores an open-clip request with %s", async (_n, payload) => {
    const s = await mount();
    const before = s.get().nav;
    try {
      act(() => dispatch("open-clip", payload));
      expect((window as unknown as { __vqOpenClip?: unknown }).__vqOpenClip).toBeUndefined();
      expect(s.get().nav).toEqual(before);
    } finally {
      s.unmount();
    }
  });

  it("drops its subscriptions when it goes away", async () => {
    const s = await mount();
    s.unmount();
    const before = calls.length;
    act(() => dispatch("instances-changed", null));
    expect(calls.length).toBe(before);
    await act(async () => undefined); // the unsubscribe functions arrive as promises
    expect(listenerCount("toast")).toBe(0);
    // Opened again, it hears each event once.
    const again = await mount();
    act(() => dispatch("toast", { text: "once", kind: "info" }));
    expect(again.get().notifications.map((n) => n.text)).toEqual(["once"]);
    again.unmount();
  });
});
