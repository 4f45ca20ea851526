// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { untilPasses as until } from "../testing/harness";
import { Slider } from "../views/settings/parts";
import { StoreProvider, useStore, type Store } from "./index";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const OLD = "/home/u/.local/share/ZarvoClient";
const NEW = "/mnt/big/ZarvoClient";
let settingsOnDisk: Record<string, unknown>;
let calls: { name: string; args: Record<string, unknown> }[];
// Commands the test answers itself, in its own time.
let held: Record<string, { args: Record<string, unknown>; answer: (status: number, body: unknown) => void }[]>;
let holdNames: Set<string>;

beforeEach(() => {
  localStorage.clear();
  calls = [];
  held = {};
  holdNames = new Set();
  settingsOnDisk = { language: "en", dataDir: OLD, ramMb: 4096, onboarded: true, ui: { designPicked: true } };
  vi.stubGlobal(
    "fetch",
    vi.fn(
      (url: string, init: RequestInit) =>
        new Promise<Response>((res) => {
          const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
          const args = JSON.parse(String(init.body));
          calls.push({ name, args });
          const answer = (status: number, body: unknown) => res(new Response(JSON.stringify(body), { status }));
          if (holdNames.has(name)) return (held[name] ??= []).push({ args, answer });
          if (name === "get_settings") return answer(200, settingsOnDisk);
          if (name === "save_settings") {
            settingsOnDisk = args.settings as Record<string, unknown>;
            return answer(200, null);
          }
          if (name === "system_info") return answer(200, { totalRamMb: 16384, recommendedRamMb: 6144, version: "1.3.0", hasCfKey: true });
          if (name === "list_accounts" || name === "list_instances" || name === "running_games") return answer(200, []);
          answer(400, `Command ${name} not found`);
        }),
    ),
  );
});
afterEach(() => vi.unstubAllGlobals());

async function mount(extra?: React.ReactNode) {
  let current: Store | null = null;
  function Probe() {
    current = useStore();
    return null;
  }
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(<StoreProvider><Probe />{extra}</StoreProvider>));
  await until(() => expect(current!.settings).not.toBeNull());
  return {
    get: () => current!,
    host,
    unmount: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}
const saves = () => calls.filter((c) => c.name === "save_settings").map((c) => c.args.settings as Record<string, unknown>);

describe("settings saves", () => {
  it("a slider dragged over 40 steps sends the first value and the last, and the file holds the last", async () => {
    const s = await mount();
    holdNames.add("save_settings");
    await act(async () => {
      for (let mb = 1024; mb < 1024 + 40 * 512; mb += 512) void s.get().saveSettings({ ramMb: mb });
    });
    await until(() => expect(held.save_settings?.length).toBe(1));
    holdNames.delete("save_settings");
    held.save_settings.shift()!.answer(200, null);
    await until(() => expect(saves().length).toBe(2));
    expect(saves().map((x) => x.ramMb)).toEqual([1024, 1024 + 39 * 512]);
    expect(settingsOnDisk.ramMb).toBe(1024 + 39 * 512);
    expect(s.get().settings?.ramMb).toBe(1024 + 39 * 512);
    s.unmount();
  });

  it("no save during a data move, and none afterwards carries the old folder", async () => {
    const s = await mount();
    const reload = vi.fn();
    vi.stubGlobal("location", { ...window.location, reload });
    holdNames.add("move_data_dir");
    let moved: Promise<void> | null = null;
    await act(async () => {
      moved = s.get().moveDataDir(NEW);
    });
    await until(() => expect(held.move_data_dir?.length).toBe(1));
    expect(s.get().moving).toBe(true);
    // A control the page left enabled (or a save already on its way) saves meanwhile.
    await act(async () => void s.get().saveSettings({ ramMb: 8192 }));
    expect(saves()).toEqual([]);
    // The back end moved everything and pointed its settings at the new folder.
    settingsOnDisk = { ...settingsOnDisk, dataDir: NEW };
    held.move_data_dir.shift()!.answer(200, null);
    await act(async () => {
      await moved;
    });
    expect(settingsOnDisk.dataDir).toBe(NEW);
    expect(saves().every((x) => x.dataDir === NEW)).toBe(true);
    expect(s.get().settings?.dataDir).toBe(NEW);
    expect(reload).toHaveBeenCalledTimes(1);
    // The instances and accounts were read again before the reload.
    expect(calls.filter((c) => c.name === "list_instances").length).toBeGreaterThanOrEqual(2);
    await act(async () => void s.get().saveSettings({ ramMb: 6144 }));
    await until(() => expect(settingsOnDisk.ramMb).toBe(6144));
    expect(settingsOnDisk.dataDir).toBe(NEW);
    s.unmount();
  });

  it("a refused move keeps the settings, says why, and lets the held save go", async () => {
    const s = await mount();
    const reload = vi.fn();
    vi.stubGlobal("location", { ...window.location, reload });
    holdNames.add("move_data_dir");
    let moved: Promise<void> | null = null;
    await act(async () => {
      moved = s.get().moveDataDir(`${OLD}/inner/ZarvoClient`);
    });
    await until(() => expect(held.move_data_dir?.length).toBe(1));
    await act(async () => void s.get().saveSettings({ ramMb: 8192 }));
    held.move_data_dir.shift()!.answer(400, "The new folder can't be inside the old one.");
    await act(async () => {
      await moved;
    });
    await until(() => expect(settingsOnDisk.ramMb).toBe(8192));
    expect(settingsOnDisk.dataDir).toBe(OLD);
    expect(s.get().moving).toBe(false);
    expect(s.get().toasts.map((t) => t.text)).toEqual(["The new folder can't be inside the old one."]);
    expect(reload).not.toHaveBeenCalled();
    s.unmount();
  });
});

/** The RAM slider as the performance section draws it: live, saving on every step. */
function RamSlider() {
  const { settings, saveSettings } = useStore();
  return <Slider live value={settings?.ramMb ?? 0} min={1024} max={1024 + 40 * 512} step={512} onCommit={(v) => void saveSettings({ ramMb: v })} label="RAM" format={String} />;
}

describe("a live slider dragged by the pointer", () => {
  const step = (input: HTMLInputElement, v: number) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, String(v));
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  it.each([
    ["let go over the slider", (input: HTMLInputElement) => input.dispatchEvent(new Event("pointerup", { bubbles: true }))],
    ["let go beside it", () => document.body.dispatchEvent(new Event("pointerup", { bubbles: true }))],
    ["the pointer taken away", (input: HTMLInputElement) => input.dispatchEvent(new Event("pointercancel", { bubbles: true }))],
    ["the window losing the focus", () => window.dispatchEvent(new Event("blur"))],
  ])("applies every step at once and writes once, the last value, when %s", async (_n, letGo) => {
    const s = await mount(<RamSlider />);
    const input = s.host.querySelector<HTMLInputElement>("input[type=range]")!;
    await act(async () => {
      input.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      for (let i = 1; i <= 40; i++) step(input, 1024 + i * 512);
    });
    // Without the drag kept back, the first step would be on its way by now.
    expect(s.get().settings?.ramMb).toBe(1024 + 40 * 512);
    expect(saves()).toEqual([]);
    await act(async () => letGo(input));
    await until(() => expect(settingsOnDisk.ramMb).toBe(1024 + 40 * 512));
    expect(saves().map((x) => x.ramMb)).toEqual([1024 + 40 * 512]);
    // The next drag is kept back again, however the last one ended.
    await act(async () => {
      input.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      step(input, 2048);
    });
    expect(saves().length).toBe(1);
    await act(async () => input.dispatchEvent(new Event("pointerup", { bubbles: true })));
    await until(() => expect(settingsOnDisk.ramMb).toBe(2048));
    s.unmount();
  });

  it("a slider that goes away mid-drag lets its value be written", async () => {
    const s = await mount(<RamSlider />);
    const input = s.host.querySelector<HTMLInputElement>("input[type=range]")!;
    await act(async () => {
      input.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      step(input, 4096);
    });
    const keep = s.get();
    s.unmount();
    await until(() => expect(settingsOnDisk.ramMb).toBe(4096));
    expect(keep.settings?.ramMb).toBe(4096);
  });
});
