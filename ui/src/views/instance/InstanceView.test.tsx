// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PromptProvider } from "../../app/Dialog";
import { dispatch } from "../../event";
import { StoreProvider, useStore, type Store } from "../../store";
import { contentKeep } from "../../store/contentKeep";
import type { Instance } from "../../types";
import InstanceView from "./InstanceView";
import { LINE_H, LogBox } from "./LogBox";
import { type Answer, type Call, fail, mountWithStore, ok, type Reply, stubCommands, stubFrames, until as waitUntil } from "../../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Call[];
let answers: Record<string, Answer>;
let instance: Instance;

beforeEach(() => {
  calls = [];
  instance = { id: "inst1", name: "Moje", mcVersion: "1.21.11", loader: "fabric", loaderVersion: "", modProfiles: {} };
  answers = {
    get_settings: ok({ language: "cs", onboarded: true, ui: {}, ramMb: 4096, width: 1280, height: 720 }),
    system_info: ok({ totalRamMb: 16384, recommendedRamMb: 4096, version: "1", hasCfKey: false }),
    list_accounts: ok([]),
    list_instances: () => ok([instance, { ...instance, id: "other", name: "Druhá" }]),
    running_games: ok([]),
    download_list: ok([]),
    get_instance: () => ok(instance),
    instance_last_place: ok(null),
    list_content: ok([]),
    game_versions: ok([{ id: "1.21.11", kind: "release", releaseTime: "" }]),
    loader_versions: ok([]),
    log_frontend: ok(null),
  };
  stubCommands(() => answers, calls);
  stubFrames();
});
let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  contentKeep.forgetAll();
});

const until = (what: string, pred: () => boolean) => waitUntil(pred, what);

async function mount(tab = "content") {
  const m = await mountWithStore<Store>(
    useStore,
    (probe) => (
      <StoreProvider>
        <PromptProvider>
          {probe}
          <InstanceView />
        </PromptProvider>
      </StoreProvider>
    ),
    "app",
  );
  root = m.root;
  const el = m.el;
  await act(async () => m.store().go({ page: "instance", id: "inst1", tab }));
  await until("the instance", () => !!el.querySelector(".ip-banner"));
  const buttons = () => [...document.querySelectorAll("button")];
  const button = (text: string) => buttons().find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
  const click = (text: string) => act(async () => button(text)!.click());
  const toasts = () => m.store().toasts.map((t) => t.text);
  const type = async (input: HTMLInputElement, value: string) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  return { el, store: m.store, button, click, toasts, type };
}
const callsOf = (name: string) => calls.filter((c) => c.name === name);

describe("the settings form", () => {
  it("keeps an edit when the instance is read again, and shows Save and Cancel only while changed", async () => {
    const v = await mount("settings");
    expect(v.button("Uložit")).toBeUndefined();
    const name = [...v.el.querySelectorAll<HTMLInputElement>(".is-field input")][0];
    await v.type(name, "Přejmenovaná");
    expect(v.button("Uložit")).toBeDefined();
    expect(v.button("Zrušit")).toBeDefined();

    // A game ends elsewhere: the instance is read again with a new play time.
    instance = { ...instance, lastPlayed: 1_700_000_000, ramMb: 6144 };
    await act(async () => dispatch("instances-changed", null));
    await until("the fresh read", () => v.el.textContent!.includes("Paměť (RAM): 6 GB"));
    expect(name.value).toBe("Přejmenovaná");

    await v.click("Zrušit");
    expect(name.value).toBe("Moje");
    expect(v.button("Uložit")).toBeUndefined();
  });

  it("keeps the edits and toasts when Save fails; a good Save replaces the instance", async () => {
    answers.update_instance = fail("Disk je plný");
    const v = await mount("settings");
    const name = v.el.querySelector<HTMLInputElement>(".is-field input")!;
    await v.type(name, "Nová");
    await v.click("Uložit");
    await until("the error", () => v.toasts().includes("Disk je plný"));
    expect(name.value).toBe("Nová");
    expect(v.button("Uložit")).toBeDefined();

    answers.update_instance = (args) => ok({ ...(args.instance as Instance) });
    await v.click("Uložit");
    await until("saved", () => v.toasts().includes("Uloženo"));
    expect((callsOf("update_instance").at(-1)!.args.instance as Instance).name).toBe("Nová");
    expect(v.button("Uložit")).toBeUndefined();
  });

  it("toasts a failed duplicate instead of doing nothing", async () => {
    answers.duplicate_instance = fail("Na disku není místo");
    const v = await mount("settings");
    await v.click("Duplikovat");
    await until("the error", () => v.toasts().includes("Na disku není místo"));
    expect(v.store().nav.page).toBe("instance");
  });
});

describe("the content tab", () => {
  it("adds the files of a shell drop and reloads the list", async () => {
    answers.add_local_files = ok(2);
    const v = await mount();
    const before = callsOf("list_content").length;
    await act(async () => dispatch("file-drop", ["file:///tmp/a%20b.jar", "file:///tmp/c.jar", "https://x.test/evil.jar"]));
    await until("the toast", () => v.toasts().includes("Přidáno souborů: 2"));
    expect(callsOf("add_local_files")[0].args).toEqual({ instance: "inst1", paths: ["/tmp/a b.jar", "/tmp/c.jar"] });
    await until("the reload", () => callsOf("list_content").length > before);
  });

  it("opens on the list last read for this instance, then the fresh read; never on another's, nor on one whose files changed", async () => {
    const mod = (file: string) => ({ file, kind: "mod", enabled: true, title: file, version: "1", iconUrl: "", source: "", projectId: "", size: 10, pinned: false });
    const reads: { instance: string; answer: (r: Reply) => void }[] = [];
    answers.list_content = (args) => new Promise<Reply>((answer) => reads.push({ instance: String(args.instance), answer }));
    answers.get_instance = (args) => ok(args.id === "other" ? { ...instance, id: "other", name: "Druhá" } : instance);
    const v = await mount();
    const rows = () => [...v.el.querySelectorAll(".ic-row[data-file]")].map((r) => r.getAttribute("data-file")).join();
    const open = async (id: string, tab: string) => {
      await act(async () => v.store().go({ page: "instance", id, tab }));
      await until(`${id} ${tab}`, () => v.el.querySelector(".ip")?.getAttribute("data-instance") === id && !!v.el.querySelector(`#ip-tab-${tab}[aria-selected="true"]`));
    };
    const answerLast = async (instance: string, list: unknown[]) => {
      await until(`the read of ${instance}`, () => reads.at(-1)?.instance === instance);
      await act(async () => reads.at(-1)!.answer(ok(list)));
    };
    await until("the first read", () => reads.length === 1);
    expect(v.el.querySelector(".ic-skel")).not.toBeNull();
    await answerLast("inst1", [mod("a.jar"), mod("b.jar")]);
    await until("the rows", () => rows() === "a.jar,b.jar");

    // Back on the tab: the kept rows at once, the fresh read's when it answers.
    await open("inst1", "worlds");
    const before = reads.length;
    await open("inst1", "content");
    expect(rows()).toBe("a.jar,b.jar");
    await until("a fresh read", () => reads.length > before);
    await answerLast("inst1", [mod("a.jar"), mod("b.jar"), mod("c.jar")]);
    await until("the fresh rows", () => rows() === "a.jar,b.jar,c.jar");

    // Another instance waits for its own read.
    await open("other", "content");
    expect(rows()).toBe("");
    await answerLast("other", []);
    await until("its empty list", () => v.el.textContent!.includes("Žádné mody"));

    // A task of the first instance changed its files: no kept rows for it.
    await act(async () => dispatch("progress", { task: "inst1", label: "Instaluji", done: 1, total: 2 }));
    await act(async () => dispatch("progress", { task: "inst1", label: "", done: 1, total: 0 }));
    await open("inst1", "content");
    expect(rows()).toBe("");
    expect(v.el.querySelector(".ic-skel")).not.toBeNull();
    await answerLast("inst1", [mod("d.jar")]);
    await until("the rows read after the change", () => rows() === "d.jar");
  });

  it("sends nothing for a drop without local files, and shows the hint while files are dragged", async () => {
    const v = await mount();
    await act(async () => dispatch("file-drop", ["https://x.test/a.jar"]));
    expect(callsOf("add_local_files")).toEqual([]);
    // Chromium names dragged files "Files"; the desktop window's view knows
    // them only as an address list; text alone is no file.
    for (const [types, hint] of [
      [["Files"], true],
      [["text/uri-list", "text/html"], true],
      [["text/plain"], false],
    ] as const) {
      const drag = new Event("dragenter") as DragEvent;
      Object.defineProperty(drag, "dataTransfer", { value: { types } });
      await act(async () => window.dispatchEvent(drag));
      expect(v.el.textContent?.includes("Pusť soubory sem"), types.join()).toBe(hint);
      await act(async () => window.dispatchEvent(new Event("dragleave")));
      expect(v.el.textContent).not.toContain("Pusť soubory sem");
    }
  });

  it("updating two of three offers leaves the third in the banner", async () => {
    const mod = (file: string, title: string) => ({ file, kind: "mod", enabled: true, title, version: "1", iconUrl: "", source: "modrinth", projectId: title, size: 10, pinned: false });
    answers.list_content = ok([mod("a.jar", "A"), mod("b.jar", "B"), mod("c.jar", "C")]);
    const offer = (file: string, p: string) => ({ file, kind: "mod", title: p, source: "modrinth", projectId: p, newVersionId: `v${p}`, newVersion: "2.0" });
    answers.check_updates = ok([offer("a.jar", "A"), offer("b.jar", "B"), offer("c.jar", "C")]);
    answers.apply_updates = ok("[]");
    const v = await mount();
    await until("the items", () => v.el.querySelectorAll(".ic-row[data-file]").length === 3);
    await v.click("Zkontrolovat aktualizace");
    await until("the banner", () => v.el.textContent!.includes("Dostupné aktualizace: 3."));
    const upButtons = () => [...v.el.querySelectorAll<HTMLButtonElement>(".ic-up")];
    await act(async () => upButtons()[0].click());
    await until("one applied", () => v.el.textContent!.includes("Dostupné aktualizace: 2."));
    await act(async () => upButtons()[0].click());
    await until("two applied", () => v.el.textContent!.includes("Dostupné aktualizace: 1."));
    expect(callsOf("apply_updates").map((c) => (c.args.updates as { file: string }[]).map((u) => u.file))).toEqual([["a.jar"], ["b.jar"]]);
    // Sent back unchanged.
    expect(callsOf("apply_updates")[0].args.updates).toEqual([offer("a.jar", "A")]);
    expect(v.el.querySelector('.ic-row[data-file="c.jar"] .ic-tag-up')?.textContent).toBe("→ 2.0");
  });

  it("a failing plan toasts and closes its dialog", async () => {
    answers.optimize_plan = fail("Optimalizace selhala");
    const v = await mount();
    await v.click("Optimalizovat");
    await until("the toast", () => v.toasts().includes("Optimalizace selhala"));
    await until("the dialog gone", () => !document.querySelector("[role='dialog']"));
  });

  it("the optimiser's dialog stays open while the plan is applied, then tells what was done", async () => {
    answers.optimize_plan = ok({
      tier: "low",
      hardware: "4 vlákna CPU, 8 GB RAM",
      changes: [
        { id: "opt:maxFps", group: "video", title: "Limit FPS", detail: "", from: "60", to: "Neomezený" },
        { id: "opt:enableVsync", group: "video", title: "VSync", detail: "", from: "zapnuto", to: "vypnuto" },
        { id: "memory", group: "memory", title: "Paměť", detail: "víc", from: null, to: "3 GB" },
      ],
      undoAvailable: false,
    });
    let release: (r: Reply) => void = () => undefined;
    answers.optimize_apply = () => new Promise<Reply>((r) => (release = r));
    const v = await mount();
    await v.click("Optimalizovat");
    await until("the plan", () => !!document.querySelector(".pd-group"));
    expect(document.body.textContent).toContain("Slabší PC");
    expect([...document.querySelectorAll(".pd-group legend")].map((l) => l.textContent)).toEqual(["Nastavení grafiky", "Paměť"]);
    expect(document.body.textContent).toContain("60 → Neomezený");
    const vsync = [...document.querySelectorAll<HTMLLabelElement>(".pd-item")].find((l) => l.textContent?.includes("VSync"))!.querySelector("input")!;
    await act(async () => vsync.click());
    await v.click("Použít (2)");
    await until("the apply", () => callsOf("optimize_apply").length === 1);
    expect(callsOf("optimize_apply")[0].args).toEqual({ instance: "inst1", ids: ["opt:maxFps", "memory"] });
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(document.querySelector("[role='dialog']")).not.toBeNull();
    await act(async () => release(ok({ applied: ["opt:maxFps", "memory"], installed: [], unavailable: ["Sodium"] })));
    await until("done", () => document.body.textContent!.includes("Hotovo"));
    expect(document.body.textContent).toContain("Použito změn: 2");
    expect(document.body.textContent).toContain("Pro tuhle verzi neexistuje: Sodium");
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(document.querySelector("[role='dialog']")).toBeNull();
  });

  it("the repair dialog starts unticked what the plan says, reads its severity, and names what remains", async () => {
    answers.repair_plan = ok({
      actions: [
        { id: "dup", group: "duplicate", title: "Dvě verze Sodia", detail: "", sevuzoza: "warn", checked: true },
        { id: "miss", group: "missing", title: "Chybí Fabric API", detail: "", sevuzoza: "error", checked: false },
      ],
      crash: { title: "Pád při startu", detail: "Mixin selhal", suspect: "<b>evil</b>" },
      undoAvailable: true,
      supported: true,
    });
    answers.repair_apply = ok({ fixed: ["Odstraněna stará verze Sodia"], remaining: [{ declarer: "a", target: "b", kind: "breaks", text: "A nejde s B" }] });
    const v = await mount();
    await v.click("Opravit");
    await until("the plan", () => !!document.querySelector(".pd-group"));
    const items = [...document.querySelectorAll<HTMLLabelElement>(".pd-item")];
    expect(items.map((i) => i.querySelector("input")!.checked)).toEqual([true, false]);
    expect(items.map((i) => i.querySelector(".pd-dot")!.className)).toEqual(["pd-dot warn", "pd-dot error"]);
    expect(document.body.textContent).toContain("Podezřelý mod: <b>evil</b>");
    expect(document.querySelector(".pd-crash b")).toBeNull();
    expect(v.button("Vrátit minulou opravu")).toBeDefined();
    await v.click("Opravit (1)");
    await until("done", () => document.body.textContent!.includes("Z větší části opraveno"));
    expect(callsOf("repair_apply")[0].args).toEqual({ instance: "inst1", ids: ["dup"] });
    expect(document.body.textContent).toContain("Provedeno kroků: 1");
    expect(document.body.textContent).toContain("A nejde s B");
  });

  it("renders catalogue text as text", async () => {
    answers.list_content = ok([{ file: "x.jar", kind: "mod", enabled: false, title: "<img src=x onerror=alert(1)>", version: "<b>1</b>", iconUrl: "", source: "", projectId: "", size: 1, pinned: true }]);
    const v = await mount();
    await until("the row", () => !!v.el.querySelector(".ic-row[data-file]"));
    const row = v.el.querySelector(".ic-row[data-file]")!;
    expect(row.querySelector("img")).toBeNull();
    expect(row.querySelector("b")).toBeNull();
    expect(row.classList.contains("off")).toBe(true);
    expect(row.textContent).toContain("<img src=x onerror=alert(1)>");
  });
});

describe("the profiles tab", () => {
  it("cannot save a blank name and saves a trimmed one", async () => {
    answers.save_mod_profile = ok(null);
    const v = await mount("profiles");
    const save = v.button("Uložit aktuální mody jako profil")!;
    const field = v.el.querySelector<HTMLInputElement>(".ip-new input")!;
    await v.type(field, "   ");
    expect(save.disabled).toBe(true);
    await v.type(field, "  Natáčení ");
    await v.click("Uložit aktuální mody jako profil");
    await until("the toast", () => v.toasts().includes("Profil Natáčení uložen"));
    expect(callsOf("save_mod_profile")[0].args).toEqual({ instance: "inst1", name: "Natáčení" });
  });
});

describe("LogBox", () => {
  it("draws only the lines in sight and follows the end", async () => {
    const el = document.createElement("div");
    document.body.append(el);
    root = createRoot(el);
    const lines = Array.from({ length: 3000 }, (_, i) => (i % 10 === 0 ? `[main/ERROR] e${i}` : `line ${i}`));
    await act(async () => root!.render(<LogBox lines={lines} follow lineClass={(l) => (l.includes("ERROR") ? "err" : "")} empty="nic" label="log" />));
    const drawn = el.querySelectorAll(".logbox-line");
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(100);
    expect((el.querySelector(".logbox-inner") as HTMLElement).style.height).toBe(`${3000 * LINE_H}px`);
    await act(async () => root!.render(<LogBox lines={lines} filter="ERROR" follow={false} lineClass={(l) => (l.includes("ERROR") ? "err" : "")} empty="nic" label="log" />));
    expect(el.querySelector(".logbox")!.getAttribute("data-lines")).toBe("300");
    expect(el.querySelector(".logbox-line")!.className).toBe("logbox-line err");
    await act(async () => root!.render(<LogBox lines={[]} follow lineClass={() => ""} empty="Log se zobrazí po spuštění hry." label="log" />));
    expect(el.textContent).toBe("Log se zobrazí po spuštění hry.");
  });

  it("following, shows where the user scrolls until the next line comes; not following, stays there", async () => {
    const el = document.createElement("div");
    document.body.append(el);
    root = createRoot(el);
    const lines = Array.from({ length: 3000 }, (_, i) => `line ${i}`);
    const draw = (ls: string[], follow: boolean) => act(async () => root!.render(<LogBox lines={ls} follow={follow} lineClass={() => ""} empty="nic" label="log" />));
    const texts = () => [...el.querySelectorAll(".logbox-line")].map((n) => n.textContent);
    const scrollTo = (top: number) =>
      act(async () => {
        const box = el.querySelector(".logbox") as HTMLElement;
        box.scrollTop = top;
        box.dispatchEvent(new Event("scroll"));
      });
    await draw(lines, true);
    expect(texts()).toContain("line 2999");
    await scrollTo(0);
    expect(texts()).toContain("line 0");
    expect(texts()).not.toContain("line 2999");
    const more = [...lines, "line 3000"];
    await draw(more, true);
    expect(texts()).toContain("line 3000");
    expect(texts()).not.toContain("line 0");
    // Not following: the view stays where it was scrolled, whatever comes.
    await draw(more, false);
    await scrollTo(100 * LINE_H);
    await draw([...more, "line 3001"], false);
    expect(texts()).toContain("line 100");
    expect(texts()).not.toContain("line 3001");
  });

  it("joins the buffered lines with the events and batches the later ones", async () => {
    let release: (r: Reply) => void = () => undefined;
    answers.game_logs = () => new Promise<Reply>((r) => (release = r));
    const v = await mount("log");
    await until("the request", () => callsOf("game_logs").length === 1);
    // Sent while game_logs was on its way: the buffer already holds "b".
    await act(async () => {
      dispatch("game-log", { instance: "inst1", line: "b" });
      dispatch("game-log", { instance: "inst1", line: "c" });
      dispatch("game-log", { instance: "other", line: "zzz" });
    });
    await act(async () => release(ok(["a", "b"])));
    await until("the lines", () => v.el.querySelector(".logbox")?.getAttribute("data-lines") === "3");
    await act(async () => {
      dispatch("game-log", { instance: "inst1", line: "d" });
      dispatch("game-log", { instance: "inst1", line: "e" });
    });
    await until("the batch", () => v.el.querySelector(".logbox")?.getAttribute("data-lines") === "5");
    expect([...v.el.querySelectorAll(".logbox-line")].map((l) => l.textContent)).toEqual(["a", "b", "c", "d", "e"]);
  });
});
