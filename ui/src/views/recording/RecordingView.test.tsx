// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLang } from "../../i18n";
import { StoreProvider, useStore, type Store } from "../../store";
import RecordingView, { readMedia, sceneOptions } from "./RecordingView";
import { type Answer, type Call, fail, mountWithStore, ok, stubCommands, until as waitUntil } from "../../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Call[];
let answers: Record<string, Answer>;
const named = (n: string) => calls.filter((c) => c.name === n);
const INST = { id: "i1", name: "Survival", mcVersion: "1.21.11", loader: "fabric", recordingMode: false, ramMb: 4096 };
const VIDEO = { path: "/d/instances/i1/recordings/a.mp4", name: "a.mp4", instance: "i1", instanceName: "Survival", world: "Tajný svět", durationSecs: 75, size: 5_000_000, modified: 1_773_000_000 };
let settings: Record<string, unknown>;

beforeEach(() => {
  calls = [];
  setLang("cs");
  settings = { language: "cs", onboarded: true, ui: {}, obsEnabled: true, obsUrl: "ws://127.0.0.1:4455", obsPassword: "tajne-heslo", obsScene: "Hra", streamerMode: false };
  answers = {
    get_settings: () => ok(settings),
    save_settings: (a) => {
      settings = a.settings as Record<string, unknown>;
      return ok(null);
    },
    system_info: ok({}),
    list_accounts: ok([]),
    list_instances: ok([INST]),
    running_games: ok([]),
    download_list: ok([]),
    log_frontend: ok(null),
    list_media: (a) => ok(a.kind === "video" ? [VIDEO] : []),
    update_instance: (a) => ok(a.instance),
    delete_media: ok(null),
  };
  stubCommands(() => answers, calls);
});
let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
});
const until = (what: string, pred: () => boolean) => waitUntil(pred, what);
async function mount() {
  const m = await mountWithStore<Store>(useStore, (probe) => (
    <StoreProvider>
      {probe}
      <RecordingView />
    </StoreProvider>
  ));
  root = m.root;
  const el = m.el;
  await until("the instances", () => !!el.querySelector(".rec-inst") && !!m.store()?.settings);
  const button = (t: string) => [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === t)!;
  return { el, store: m.store, button };
}

describe("RecordingView", () => {
  it("switches recording mode by saving the whole instance", async () => {
    const m = await mount();
    await act(async () => m.el.querySelector<HTMLInputElement>(".rec-inst input")!.click());
    await until("the save", () => named("update_instance").length === 1);
    expect(named("update_instance")[0].args.instance).toEqual({ ...INST, recordingMode: true });
  });

  it("saves the OBS address and password before the test and keeps the password masked", async () => {
    answers.obs_test = ok(["Hra", "Pauza"]);
    const m = await mount();
    const pass = m.el.querySelector<HTMLInputElement>("input[type=password]")!;
    expect(pass.value).toBe("tajne-heslo");
    await act(async () => m.button("Otestovat spojení").click());
    await until("the toast", () => m.store().toasts.some((t) => t.text === "OBS připojeno (2 scény)"));
    const order = calls.map((c) => c.name).filter((n) => n === "save_settings" || n === "obs_test");
    expect(order).toEqual(["save_settings", "obs_test"]);
    expect([...m.el.querySelectorAll("select option")].map((o) => o.textContent)).toEqual(["— nepřepínat —", "Hra", "Pauza"]);
    expect(m.store().toasts.map((t) => t.text).join()).not.toContain("tajne-heslo");
  });

  it("shows the failure of the test as an error toast", async () => {
    answers.obs_test = fail("OBS neodpovídá");
    const m = await mount();
    await act(async () => m.button("Otestovat spojení").click());
    await until("the toast", () => m.store().toasts.some((t) => t.kind === "error" && t.text === "OBS neodpovídá"));
  });

  it.each([
    [false, true],
    [true, false],
  ])("lists videos; streamer mode %s shows the world: %s", async (streamer, world) => {
    settings.streamerMode = streamer;
    const m = await mount();
    await act(async () => m.button("Videa").click());
    await until("the video", () => !!m.el.querySelector(".rec-item"));
    expect(m.el.querySelector(".rec-item")!.textContent!.includes("Tajný svět")).toBe(world);
    answers.list_media = ok([]);
    await act(async () => m.button("Smazat").click());
    await until("the reload", () => !m.el.querySelector(".rec-item"));
    expect(named("delete_media")[0].args).toEqual({ path: VIDEO.path });
  });
});

describe("recording page data", () => {
  it.each([
    ["", [], ["— nepřepínat —"]],
    ["Hra", [], ["— nepřepínat —", "Hra"]],
    ["Hra", ["Pauza", "Hra"], ["— nepřepínat —", "Hra", "Pauza"]],
  ])("scenes for %j and %j", (saved, tested, want) => expect(sceneOptions(saved, tested).map((o) => o.label)).toEqual(want));

  it("reads media items and drops ones without a path", () => {
    expect(readMedia([VIDEO, { name: "x" }, null, { ...VIDEO, path: "", name: "y" }])).toEqual([VIDEO]);
    expect(readMedia({})).toEqual([]);
  });
});
