// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { untilPasses as until } from "../testing/harness";
import { dispatch } from "../event";
import { StoreProvider } from "../store";
import { DeepLinkHost } from "./DeepLinkHost";
import { UpdatePills } from "./UpdatePills";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The store stands for its splash time and the dialogs load as chunks of their own.
vi.setConfig({ testTimeout: 60_000 });

let answers: Record<string, unknown>;
let calls: { name: string; args: unknown }[];
let hold: Set<string>;
beforeEach(() => {
  // The webview's agent on this desktop: the check asks the back end.
  Object.defineProperty(navigator, "userAgent", { value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", configurable: true });
  calls = [];
  hold = new Set();
  answers = {
    get_settings: { language: "cs", onboarded: true, ui: { designPicked: true } },
    system_info: { totalRamMb: 16384, recommendedRamMb: 6144, version: "1.3.0", hasCfKey: true },
    list_accounts: [],
    list_instances: [],
    running_games: [],
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(
      (url: string, init: RequestInit) =>
        new Promise<Response>((res) => {
          const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
          calls.push({ name, args: JSON.parse(String(init.body)) });
          if (hold.has(name)) return;
          const v = answers[name];
          const a = typeof v === "function" ? (v as () => unknown)() : v;
          res(a === undefined ? new Response(JSON.stringify(`Command ${name} not found`), { status: 400 }) : new Response(JSON.stringify(a)));
        }),
    ),
  );
});
afterEach(() => vi.unstubAllGlobals());

async function mount(children: React.ReactNode) {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(<StoreProvider>{children}</StoreProvider>));
  return { el, unmount: () => act(() => root.unmount()) };
}
const button = (el: HTMLElement, text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent?.includes(text)) as HTMLButtonElement | undefined;

describe("the update pill and dialog", () => {
  it.each([
    ["aur", "Máš launcher z AUR, aktualizuj ho svým AUR pomocníkem:", "yay -Syu zarvo-bin", "Otevřít stránku ke stažení"],
    ["appimage", "Launcher stáhne nový AppImage a nahradí jím ten starý. Instance a nastavení zůstanou.", null, "Aktualizovat a restartovat"],
    ["deb", "Launcher stáhne nový balíček a nainstaluje ho. Systém se tě zeptá na heslo.", null, "Aktualizovat a restartovat"],
  ])("a %s offer: its note, its command, notes as plain text, and its footer", async (kind, note, command, action) => {
    answers.check_update_manual = { version: "1.4.0", notes: "<img src=x onerror=alert(1)>**new**", url: "https://dl.example/zarvo/", kind };
    const m = await mount(<UpdatePills />);
    await until(() => expect(button(m.el, "Aktualizace 1.4.0")).toBeTruthy());
    await act(async () => button(m.el, "Aktualizace 1.4.0")!.click());
    await until(() => expect(document.body.textContent).toContain("Zarvo Client 1.4.0"));
    expect(document.body.textContent).toContain("Teď máš 1.3.0 → 1.4.0");
    expect(document.body.textContent).toContain(note);
    if (command) expect(document.querySelector(".update-cmd")?.textContent).toBe(command);
    const pre = document.querySelector("pre.update-notes")!;
    expect(pre.textContent).toBe("<img src=x onerror=alert(1)>**new**");
    expect(pre.querySelector("img")).toBeNull();
    expect(button(document.body, action)).toBeTruthy();
    m.unmount();
  });

  it("while installing: the progress shows, the buttons are off and the dialog stays", async () => {
    answers.check_update_manual = { version: "1.4.0", notes: "", url: "u", kind: "deb" };
    hold.add("install_update_linux");
    const m = await mount(<UpdatePills />);
    await until(() => expect(button(m.el, "Aktualizace 1.4.0")).toBeTruthy());
    await act(async () => button(m.el, "Aktualizace 1.4.0")!.click());
    await until(() => expect(button(document.body, "Aktualizovat a restartovat")).toBeTruthy());
    await act(async () => button(document.body, "Aktualizovat a restartovat")!.click());
    await until(() => expect(calls.some((c) => c.name === "install_update_linux")).toBe(true));
    await act(async () => dispatch("update-progress", { done: 30, total: 60 }));
    await until(() => expect(document.querySelector(".update-progress")?.textContent).toContain("50 %"));
    expect(document.querySelector(".update-progress")?.textContent).toContain("Stahuji aktualizaci…");
    expect(button(document.body, "Aktualizovat a restartovat")!.disabled).toBe(true);
    expect(button(document.body, "Později")!.disabled).toBe(true);
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(document.body.textContent).toContain("Zarvo Client 1.4.0");
    m.unmount();
  });
});

describe("the link check", () => {
  it("takes at mount and on each event, shows each link taken once, and acts only on a click", async () => {
    let slot: string | null = "zarvo://friend/Kuba";
    answers.take_deep_link = () => {
      const v = slot;
      slot = null;
      return v;
    };
    const m = await mount(<DeepLinkHost />);
    await until(() => expect(document.body.textContent).toContain("Poslat žádost o přátelství hráči Kuba?"));
    expect(calls.filter((c) => c.name === "social_post")).toEqual([]);
    await act(async () => button(document.body, "Zrušit")!.click());
    await until(() => expect(document.body.textContent).not.toContain("Kuba"));
    // An event is only a nudge: what counts is what the take answers.
    await act(async () => dispatch("deep-link", "zarvo://friend/Ignored"));
    await until(() => expect(calls.filter((c) => c.name === "take_deep_link").length).toBe(2));
    expect(document.body.textContent).not.toContain("Ignored");
    slot = "zarvo://friend/Eva";
    answers.social_post = { status: "pending" };
    await act(async () => dispatch("deep-link", slot));
    await until(() => expect(document.body.textContent).toContain("Poslat žádost o přátelství hráči Eva?"));
    await act(async () => button(document.body, "Poslat žádost")!.click());
    await until(() => expect(calls.filter((c) => c.name === "social_post").map((c) => c.args)).toEqual([{ path: "/friends/request", body: { name: "Eva" } }]));
    m.unmount();
  });
});
