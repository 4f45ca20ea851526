// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLang } from "../../i18n";
import { StoreProvider, useStore, type Store } from "../../store";
import ServersView from "./ServersView";
import { ServerJoinDialog } from "../deeplink/ServerJoinDialog";
import { type Answer, type Call, mountWithStore, ok, fail, storeStartAnswers, stubCommands, until as waitUntil } from "../../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Call[];
let answers: Record<string, Answer>;
let settings: Record<string, unknown>;
let saved: Record<string, unknown>[];
const named = (n: string) => calls.filter((c) => c.name === n);
const INSTS = [
  { id: "a", name: "Alpha", mcVersion: "1.20.1", loader: "fabric", recordingMode: false, ramMb: 4096 },
  { id: "b", name: "Beta", mcVersion: "1.21.11", loader: "vanilla", recordingMode: false, ramMb: 4096 },
];
const PING = { online: 12, max: 100, motd: "§aWelcome §l<img src=x onerror=alert(1)>", version: "Paper 1.21.11", icon: null, pingMs: 31 };

beforeEach(() => {
  calls = [];
  setLang("cs");
  settings = { language: "cs", onboarded: true, ui: {}, streamerMode: false, quickServers: {} };
  saved = [];
  answers = {
    ...storeStartAnswers(settings),
    get_settings: () => ok(settings),
    save_settings: (a) => {
      settings = a.settings as Record<string, unknown>;
      return ok(null);
    },
    list_instances: ok(INSTS),
    list_servers: () => ok(saved),
    save_server: (a) => {
      const s = { ...(a.server as Record<string, unknown>) };
      if (!s.id) s.id = `new-${saved.length}`;
      saved = [...saved.filter((x) => x.id !== s.id), s];
      return ok(s);
    },
    remove_server: (a) => {
      saved = saved.filter((x) => x.id !== a.id);
      return ok(null);
    },
    ping_server: (a) => (String(a.address).startsWith("down") ? fail("Server neodpovídá") : ok(PING)),
    discover_servers: ok({ featured: [], servers: [] }),
    launch_instance: ok(null),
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

async function mount(node = <ServersView />) {
  const m = await mountWithStore<Store>(useStore, (probe) => (
    <StoreProvider>
      {probe}
      {node}
    </StoreProvider>
  ));
  root = m.root;
  await until("the store", () => !!m.store()?.settings && m.store().instances.length === 2);
  const button = (t: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === t)!;
  return { el: m.el, store: m.store, button };
}

describe("my servers", () => {
  it("shows each saved server with its ping, the message of the day as text, and joins with its instance or the first", async () => {
    saved = [
      { id: "s1", name: "Main", address: "play.example", instance: "b", pinned: true },
      { id: "s2", name: "", address: "down.example", instance: "gone", pinned: false },
    ];
    const m = await mount();
    await until("the pings", () => m.el.querySelectorAll("[data-ping]")[0]?.textContent === "31 ms" && m.el.querySelectorAll("[data-ping]")[1]?.textContent === "offline");
    const [first, second] = [...m.el.querySelectorAll("[data-server]")];
    expect(first.querySelector("img[src=x]")).toBeNull();
    const spans = [...first.querySelectorAll("[data-motd] span")] as HTMLElement[];
    expect(spans.map((s) => [s.textContent, s.style.color, s.style.fontWeight])).toEqual([
      ["Welcome ", "rgb(85, 255, 85)", "400"],
      ["<img src=x onerror=alert(1)>", "rgb(85, 255, 85)", "700"],
    ]);
    expect(first.querySelector("[data-players]")!.textContent).toBe("12 / 100 hráčů · Paper 1.21.11");
    expect(second.textContent).toContain("down.example");
    expect(second.textContent).toContain("Server je offline nebo neodpovídá");
    expect(second.textContent).toContain("První instance");
    await act(async () => second.querySelector<HTMLButtonElement>("[data-join]")!.click());
    await act(async () => first.querySelector<HTMLButtonElement>("[data-join]")!.click());
    await until("the launches", () => named("launch_instance").length === 2);
    expect(named("launch_instance").map((c) => c.args)).toEqual([
      { id: "a", server: "down.example" },
      { id: "b", server: "play.example" },
    ]);
  });

  it("hides addresses in streamer mode", async () => {
    settings.streamerMode = true;
    saved = [{ id: "s1", name: "Main", address: "secret.example", instance: "", pinned: false }];
    const m = await mount();
    await until("the card", () => !!m.el.querySelector("[data-server]"));
    expect(m.el.textContent).not.toContain("secret.example");
    expect(m.el.querySelector("[data-address]")!.textContent).toBe("••••••");
  });

  it("adds with the editor, edits the whole record and removes", async () => {
    const m = await mount();
    // An empty list opens on discovery.
    await until("discovery", () => !!m.el.querySelector("[data-discover]"));
    await act(async () => m.button("Přidat server").click());
    const save = document.querySelector<HTMLButtonElement>("[data-save-server]")!;
    expect(save.disabled).toBe(true);
    const type = async (sel: string, v: string) => {
      const input = document.querySelector<HTMLInputElement>(sel)!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, v);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    await type("[data-server-name]", "Můj");
    await type("[data-server-address]", "  ");
    expect(save.disabled).toBe(true);
    await type("[data-server-address]", "mc.example:25570");
    await act(async () => save.click());
    await until("the save", () => named("save_server").length === 1 && !document.querySelector("[data-save-server]"));
    expect(named("save_server")[0].args.server).toEqual({ id: "", name: "Můj", address: "mc.example:25570", instance: "a", pinned: true });
    await act(async () => m.button("Moje servery").click());
    await until("the card", () => !!m.el.querySelector("[data-server]"));
    await act(async () => m.el.querySelector<HTMLButtonElement>("[data-edit]")!.click());
    const pinned = document.querySelector<HTMLInputElement>("[data-server-pinned]")!;
    await act(async () => pinned.click());
    await act(async () => document.querySelector<HTMLButtonElement>("[data-save-server]")!.click());
    await until("the edit", () => named("save_server").length === 2);
    expect(named("save_server")[1].args.server).toEqual({ id: "new-0", name: "Můj", address: "mc.example:25570", instance: "a", pinned: false });
    await until("the editor closed", () => !document.querySelector("[data-save-server]"));
    await act(async () => m.el.querySelector<HTMLButtonElement>("[data-remove]")!.click());
    await until("the removal", () => named("remove_server").length === 1 && !m.el.querySelector("[data-server]"));
    expect(m.el.textContent).toContain("Žádné servery");
  });

  it("keeps the editor open and toasts a refused save", async () => {
    answers.save_server = fail("Zadej adresu serveru");
    const m = await mount();
    await act(async () => m.button("Přidat server").click());
    const input = document.querySelector<HTMLInputElement>("[data-server-address]")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "x.example");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => document.querySelector<HTMLButtonElement>("[data-save-server]")!.click());
    await until("the toast", () => m.store().toasts.some((t) => t.kind === "error" && t.text === "Zadej adresu serveru"));
    expect(document.querySelector("[data-save-server]")).not.toBeNull();
  });
});

describe("discovery", () => {
  it("pings forty servers with at most six outstanding, then sorts by players", async () => {
    const servers = Array.from({ length: 40 }, (_, i) => ({ name: `S${i}`, address: `s${i}.example`, tags: i % 2 ? ["pvp"] : ["survival"], lang: "en", description: { cs: `Popis ${i}`, en: `About ${i}` } }));
    answers.discover_servers = ok({ version: 1, featured: [{ name: "Ours", address: "ours.example", tags: ["cz"], lang: "cs", description: { cs: "Náš", en: "Ours" }, icon: "", web: "https://ours.example", accent: "#e11d38" }], servers });
    let open = 0;
    let most = 0;
    const waiting: (() => void)[] = [];
    answers.ping_server = (a) =>
      new Promise((resolve) => {
        open++;
        most = Math.max(most, open);
        waiting.push(() => {
          open--;
          const n = Number(String(a.address).replace(/\D/g, "") || 0);
          resolve(n === 3 ? fail("Server neodpovídá") : ok({ ...PING, online: n, motd: "" }));
        });
      });
    const m = await mount();
    await until("the list", () => m.el.querySelectorAll("[data-discovered]").length === 40);
    // Answer in turns: each answer lets the next ping out.
    for (let answered = 0; answered < 41; answered++) {
      await until("a ping out", () => waiting.length > 0);
      await act(async () => waiting.shift()!());
    }
    await until("every label", () => [...m.el.querySelectorAll("[data-discovered] [data-ping]")].every((p) => p.textContent !== "…"));
    expect(most).toBe(6);
    expect(named("ping_server")).toHaveLength(41);
    const order = [...m.el.querySelectorAll("[data-discovered]")].map((e) => e.getAttribute("data-discovered"));
    expect(order.slice(0, 3)).toEqual(["s39.example", "s38.example", "s37.example"]);
    expect(order.at(-1)).toBe("s3.example");
    expect(m.el.querySelector("[data-featured] .srvp-ours")!.textContent).toBe("Od nás");
    // The chip and the search filter the list.
    await act(async () => m.el.querySelector<HTMLButtonElement>("[data-chip=pvp]")!.click());
    expect(m.el.querySelectorAll("[data-discovered]")).toHaveLength(20);
    const search = m.el.querySelector<HTMLInputElement>("[data-search]")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "S1");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect([...m.el.querySelectorAll("[data-discovered]")].map((e) => e.getAttribute("data-discovered"))).toEqual(["s19.example", "s17.example", "s15.example", "s13.example", "s11.example", "s1.example"]);
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "nothing-like-it");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(m.el.textContent).toContain("Nic jsme nenašli.");
  });

  it("adds a discovered server unpinned, a featured one pinned, and never offers one already saved in another letter case", async () => {
    saved = [{ id: "k", name: "Known", address: "KNOWN.example", instance: "b", pinned: false }];
    answers.discover_servers = ok({
      featured: [{ name: "Ours", address: "ours.example", tags: [], lang: "cs", description: { cs: "Náš", en: "Ours" } }],
      servers: [
        { name: "Known", address: "known.example", tags: [], lang: "en", description: { cs: "", en: "" } },
        { name: "Fresh", address: "fresh.example", tags: [], lang: "en", description: { cs: "", en: "" } },
      ],
    });
    const m = await mount();
    await act(async () => m.button("Objevit servery").click());
    await until("the list", () => m.el.querySelectorAll("[data-discovered]").length === 2);
    const known = m.el.querySelector("[data-discovered='known.example']")!;
    expect(known.querySelector("[data-add]")).toBeNull();
    expect(known.textContent).toContain("V tvých serverech");
    // Joining a saved one uses its instance.
    await act(async () => known.querySelector<HTMLButtonElement>("[data-join]")!.click());
    await until("the launch", () => named("launch_instance").length === 1);
    expect(named("launch_instance")[0].args).toEqual({ id: "b", server: "known.example" });
    await act(async () => m.el.querySelector<HTMLButtonElement>("[data-discovered='fresh.example'] [data-add]")!.click());
    await act(async () => m.el.querySelector<HTMLButtonElement>("[data-featured] [data-add]")!.click());
    await until("the saves", () => named("save_server").length === 2);
    expect(named("save_server").map((c) => c.args.server)).toEqual([
      { id: "", name: "Fresh", address: "fresh.example", instance: "a", pinned: false },
      { id: "", name: "Ours", address: "ours.example", instance: "a", pinned: true },
    ]);
    await until("the toast", () => m.store().toasts.some((t) => t.text === "Fresh přidán do tvých serverů"));
    await until("marked saved", () => !m.el.querySelector("[data-discovered='fresh.example'] [data-add]"));
  });

  it("asks for an instance first when there is none", async () => {
    answers.list_instances = ok([]);
    answers.discover_servers = ok({ featured: [], servers: [{ name: "X", address: "x.example", tags: [], lang: "en", description: { cs: "", en: "" } }] });
    const m = await mountWithStore<Store>(useStore, (probe) => (
      <StoreProvider>
        {probe}
        <ServersView />
      </StoreProvider>
    ));
    root = m.root;
    await until("the list", () => !!m.el.querySelector("[data-discovered]"));
    await act(async () => m.el.querySelector<HTMLButtonElement>("[data-join]")!.click());
    await until("the toast", () => m.store().toasts.some((t) => t.kind === "error" && t.text === "Nejdřív si vytvoř instanci"));
    expect(named("launch_instance")).toHaveLength(0);
  });
});

describe("server join dialog", () => {
  it("lists the server's version first as recommended and remembers the choice", async () => {
    const picked: string[] = [];
    const m = await mount(<ServerJoinDialog server={{ id: "torvanesmp", name: "Torvane SMP", address: "torvane.example", version: "1.21.11" }} onClose={() => undefined} onPick={(id) => picked.push(id)} />);
    const rows = [...document.querySelectorAll<HTMLButtonElement>("[data-join-instance]")];
    expect(rows.map((r) => r.dataset.joinInstance)).toEqual(["b", "a"]);
    expect(rows[0].textContent).toContain("Doporučeno");
    expect(rows[1].textContent).not.toContain("Doporučeno");
    await act(async () => rows[0].click());
    expect(picked).toEqual(["b"]);
    await until("the settings", () => named("save_settings").length > 0);
    expect((m.store().settings as unknown as Record<string, unknown>).quickServers).toEqual({ torvanesmp: "b" });
  });
});
