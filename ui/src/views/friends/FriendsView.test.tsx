// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until, useTestRoot } from "../../testing/harness";
import { PromptProvider } from "../../app/Dialog";
import { Toasts } from "../../app/Toasts";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider } from "../../store";
import FriendsView from "./FriendsView";

// Each case renders the whole view: a loaded machine (CI runs every suite at once) needs more than the default 5 s.
vi.setConfig({ testTimeout: 30_000 });

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Call = { name: string; args: Record<string, unknown> };
type Handler = (args: Record<string, unknown>) => unknown;
let calls: Call[];
let handlers: Record<string, Handler>;
let host: HTMLDivElement;
let root: Root;
useTestRoot((h, r) => {
  host = h;
  root = r;
});

/** An answer the test may hold back until it lets it go. */
function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
class Refused {
  constructor(readonly text: string) {}
}

const FRIEND = { uuid: "u1", name: "Kuba", online: true, presence: { state: "online" }, lastSeen: 0, unread: 0, profile: {} };
const ME = { uuid: "me", name: "Steve", created: 1_700_000_000, profile: { status: "", stats: {}, achievements: [] } };

function service(paths: Record<string, Handler>): Handler {
  return (args) => {
    const path = String(args.path);
    const key = Object.keys(paths).find((k) => path === k || (k.endsWith("*") && path.startsWith(k.slice(0, -1))));
    if (!key) return new Refused(`no route ${path}`);
    return paths[key](args);
  };
}

beforeEach(() => {
  setLang("cs");
  calls = [];
  handlers = {
    get_settings: () => ({ language: "cs", onboarded: true, ui: {} }),
    list_accounts: () => [{ username: "Steve", active: true, kind: "offline" }],
    list_instances: () => [{ id: "i1", name: "Alpha", mcVersion: "1.21.11", loader: "fabric", playtimeSecs: 7200 }],
    running_games: () => [],
    download_list: () => [],
    system_info: () => ({}),
    social_status: () => ({ signedIn: true, uuid: "me" }),
    clips_list: () => [{ path: "/c/a.mp4", name: "a" }],
    pvp_stats: () => new Refused("no mod"),
    social_get: service({
      "/me": () => ME,
      "/friends": () => ({ friends: [FRIEND], incoming: [], outgoing: [] }),
      "/party": () => ({ party: null, invites: [] }),
      "/messages/*": () => ({ messages: [] }),
    }),
    social_put: (a) => ({ profile: a.body }),
    social_post: () => null,
    log_frontend: () => null,
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      const args = JSON.parse(init.body || "{}");
      calls.push({ name, args });
      const h = handlers[name];
      const out = h ? await h(args) : new Refused(`Command ${name} not found`);
      if (out instanceof Refused) return new Response(JSON.stringify(out.text), { status: 400 });
      return new Response(JSON.stringify(out ?? null), { status: 200 });
    }),
  );
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 5)));
};
const render = async () => {
  await act(async () =>
    root.render(
      <StoreProvider>
        <PromptProvider>
          <FriendsView />
          <Toasts />
        </PromptProvider>
      </StoreProvider>,
    ),
  );
};
const text = (s: string) => host.textContent!.includes(s);
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label)!;
const click = (el: Element) => act(() => (el as HTMLElement).click());
/** Types into a field the way the browser reports it to React. */
function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const paths = (name: string) => calls.filter((c) => c.name === name).map((c) => String(c.args.path));

describe("the profile's statistics", () => {
  it("are saved on the first visit and not again when the service sends them back in its own key order", async () => {
    await render();
    await until(() => paths("social_put").length === 1, "the first save");
    const saved = calls.find((c) => c.name === "social_put")!.args.body as { stats: Record<string, unknown>; achievements: string[] };
    expect(saved.stats).toEqual({ playtimeSecs: 7200, instances: 1, clips: 1, friends: 1 });
    expect(saved.achievements).toEqual(["first", "clip1", "friend1"]);
    act(() => root.unmount());

    // The service stores them with its keys reordered.
    const stored = { friends: 1, clips: 1, instances: 1, playtimeSecs: 7200 };
    handlers.social_get = service({
      "/me": () => ({ ...ME, profile: { ...ME.profile, stats: stored, achievements: ["friend1", "first", "clip1"] } }),
      "/friends": () => ({ friends: [FRIEND] }),
      "/party": () => ({}),
    });
    calls = [];
    root = createRoot(host);
    await render();
    await until(() => calls.some((c) => c.name === "clips_list") && calls.some((c) => c.name === "pvp_stats"), "the statistics read");
    await settle();
    expect(paths("social_put")).toEqual([]);
  });
});

describe("the chat", () => {
  it("shows a message seen twice once, and a burst of messages reloads the history at most twice", async () => {
    let gate = deferred<unknown>();
    let historyCalls = 0;
    const msg = (id: string, created: number) => ({ id, from: "u1", to: "me", kind: "text", body: `text ${id}`, created });
    handlers.social_get = service({
      "/me": () => ME,
      "/friends": () => ({ friends: [FRIEND] }),
      "/party": () => ({}),
      "/messages/*": () => {
        historyCalls++;
        return historyCalls === 1 ? { messages: [msg("m1", 1)] } : gate.promise;
      },
    });
    await render();
    await until(() => text("Kuba"), "the list");
    await click(host.querySelector("[data-friend='u1']")!);
    await until(() => text("text m1"), "the history");
    for (const id of ["m2", "m3", "m4", "m5"]) act(() => dispatch("social-event", { type: "message", message: msg(id, Number(id.slice(1))) }));
    act(() => dispatch("social-event", { type: "message", message: msg("m2", 2) }));
    await until(() => text("text m5"));
    expect(historyCalls).toBe(2); // one reload in flight, one queued
    gate.resolve({ messages: [msg("m1", 1), msg("m2", 2), msg("m3", 3)] });
    gate = deferred();
    await until(() => historyCalls === 3, "the queued reload");
    gate.resolve({ messages: [msg("m1", 1), msg("m2", 2), msg("m3", 3), msg("m4", 4), msg("m5", 5)] });
    await settle();
    expect(historyCalls).toBe(3);
    expect(host.querySelectorAll("[data-msg='m2']")).toHaveLength(1);
    expect([...host.querySelectorAll("[data-msg]")].map((e) => e.getAttribute("data-msg"))).toEqual(["m1", "m2", "m3", "m4", "m5"]);
  });

  it("reaches a friend whose id holds path characters only at its encoded path", async () => {
    handlers.social_get = service({
      "/me": () => ME,
      "/friends": () => ({ friends: [{ ...FRIEND, uuid: "../me?x" }] }),
      "/party": () => ({}),
      "/messages/*": () => ({ messages: [] }),
    });
    await render();
    await until(() => text("Kuba"));
    await click(host.querySelector("[data-friend='../me?x']")!);
    await until(() => paths("social_get").some((p) => p.startsWith("/messages/")));
    expect(paths("social_get").filter((p) => p.startsWith("/messages/"))).toEqual(["/messages/..%2Fme%3Fx"]);
    await until(() => text("Napiš Kuba první zprávu"));
  });

  it("takes at most 2000 characters, sends trimmed text and puts it back when sending fails", async () => {
    handlers.social_post = () => new Refused("Zprávu nejde poslat");
    await render();
    await until(() => text("Kuba"));
    await click(host.querySelector("[data-friend='u1']")!);
    const field = await (async () => {
      await until(() => !!host.querySelector("textarea"));
      return host.querySelector("textarea")!;
    })();
    type(field, "x".repeat(2001));
    expect(field.value).toHaveLength(2000);
    type(field, "   ");
    expect(button("Odeslat").disabled).toBe(true);
    type(field, "  ahoj  ");
    await click(button("Odeslat"));
    await until(() => paths("social_post").includes("/messages"));
    expect(calls.find((c) => c.name === "social_post")!.args.body).toEqual({ to: "u1", kind: "text", body: "ahoj", meta: null });
    await until(() => field.value === "ahoj", "the text back in the field");
  });
});

describe("adding a friend", () => {
  it.each([
    ["a 17th character is not taken", "x".repeat(17), "x".repeat(16)],
    ["16 are", "Notch_the_second", "Notch_the_second"],
  ])("%s", async (_why, typed, kept) => {
    await render();
    await until(() => text("Kuba"));
    const field = host.querySelector<HTMLInputElement>("input[aria-label='Přidat přítele (MC jméno)']")!;
    type(field, typed);
    expect(field.value).toBe(kept);
  });

  it.each([
    ["friends", "Teď jste s Alex přátelé"],
    ["pending", "Žádost poslána hráči Alex"],
  ])("an answer %j toasts %j; a blank name is not sent", async (status, toast) => {
    handlers.social_post = () => ({ status });
    await render();
    await until(() => text("Kuba"));
    const field = host.querySelector<HTMLInputElement>("input[aria-label='Přidat přítele (MC jméno)']")!;
    type(field, "   ");
    expect(button("Přidat").disabled).toBe(true);
    act(() => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(paths("social_post")).toEqual([]);
    type(field, "Alex");
    await click(button("Přidat"));
    await until(() => paths("social_post").includes("/friends/request"));
    expect(calls.find((c) => c.name === "social_post")!.args.body).toEqual({ name: "Alex" });
    await until(() => document.body.textContent!.includes(toast), toast);
  });
});

describe("an offline account's password", () => {
  beforeEach(() => {
    handlers.social_status = () => ({ signedIn: false });
    handlers.social_login = () => new Refused("ZARVO_NEEDS_PASSWORD");
  });
  const secret = "tajne-heslo-9";

  it("refuses 5 characters and a mismatch keeping the fields, then goes once to the back end only", async () => {
    handlers.social_login_password = () => {
      handlers.social_status = () => ({ signedIn: true, uuid: "me" });
      return null;
    };
    await render();
    await until(() => text("Přihlásit se"));
    await click(button("Přihlásit se"));
    await until(() => text("Přátelé a chat pro Steve"));
    const [pw, again] = [...host.querySelectorAll<HTMLInputElement>("input[type='password']")];
    type(pw, "12345");
    type(again, "12345");
    await click(button("Vytvořit a přihlásit"));
    expect(text("Heslo musí mít aspoň 6 znaků")).toBe(true);
    expect([pw.value, again.value]).toEqual(["12345", "12345"]);
    type(pw, secret);
    type(again, `${secret}x`);
    await click(button("Vytvořit a přihlásit"));
    expect(text("Hesla se neshodují")).toBe(true);
    expect(pw.value).toBe(secret);
    expect(calls.filter((c) => c.name === "social_login_password")).toEqual([]);
    type(again, secret);
    await click(button("Vytvořit a přihlásit"));
    await until(() => text("Kuba"), "the signed-in page");
    expect(calls.filter((c) => c.name === "social_login_password").map((c) => c.args)).toEqual([{ password: secret, register: true }]);
    // Nothing else ever carried it: no log line, no other command, nothing on the page or stored.
    expect(calls.filter((c) => c.name !== "social_login_password" && JSON.stringify(c.args).includes(secret))).toEqual([]);
    expect(document.body.innerHTML.includes(secret)).toBe(false);
    expect(JSON.stringify({ ...localStorage })).not.toContain(secret);
  });

  it("the first silent retry signs in without a form when it now succeeds", async () => {
    let tries = 0;
    handlers.social_login = () => {
      tries++;
      if (tries === 1) return new Refused("ZARVO_NEEDS_PASSWORD");
      handlers.social_status = () => ({ signedIn: true, uuid: "me" });
      return { ok: true };
    };
    await render();
    await until(() => text("Přihlásit se"));
    await click(button("Přihlásit se"));
    await until(() => text("Kuba"), "signed in by the retry");
    expect(calls.filter((c) => c.name === "social_login_password")).toEqual([]);
  });
});

describe("replies with fields missing", () => {
  it("draw defaults and the page throws nothing", async () => {
    const errors: unknown[] = [];
    const onErr = (e: ErrorEvent) => errors.push(e.error);
    window.addEventListener("error", onErr);
    handlers.social_get = service({ "/me": () => null, "/friends": () => ({ friends: [{ uuid: "q" }, null, 3] }), "/party": () => "x" });
    await render();
    await until(() => text("Přátelé · 0/1 online"));
    expect(text("Nastav si status…")).toBe(true);
    await click(host.querySelector("[data-friend='q']")!);
    await until(() => paths("social_get").includes("/messages/q"));
    window.removeEventListener("error", onErr);
    expect(errors).toEqual([]);
  });
});

describe("live updates", () => {
  it("raise the unread count, show reconnecting while offline and go to the signed-out page", async () => {
    await render();
    await until(() => text("Kuba"));
    act(() => dispatch("social-event", { type: "message", message: { id: "z", from: "u1", to: "me", body: "hi", created: 1 } }));
    await until(() => host.querySelector("[data-friend='u1'] .fr-unread")?.textContent === "1");
    act(() => dispatch("social-event", { type: "offline" }));
    await until(() => text("Připojuji se znovu…"));
    act(() => dispatch("social-event", { type: "connected" }));
    await until(() => !text("Připojuji se znovu…"));
    act(() => dispatch("social-event", { type: "presence", uuid: "u1", online: true, presence: { state: "playing", server: "mc.x", instance: "SMP" } }));
    await until(() => text("Hraje SMP na mc.x"));
    act(() => dispatch("social-event", { type: "signed-out" }));
    await until(() => text("Přátelé a chat v Zarvo Clientu"));
  });

  it("shows the friend typing for 3.5 s after the last typing event", async () => {
    await render();
    await until(() => text("Kuba"));
    await click(host.querySelector("[data-friend='u1']")!);
    await until(() => text("Napiš Kuba první zprávu"));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => dispatch("social-event", { type: "typing", from: "u1" }));
    expect(text("Kuba píše…")).toBe(true);
    act(() => vi.advanceTimersByTime(3000));
    act(() => dispatch("social-event", { type: "typing", from: "u1" }));
    act(() => vi.advanceTimersByTime(3400));
    expect(text("Kuba píše…")).toBe(true);
    act(() => vi.advanceTimersByTime(100));
    expect(text("Kuba píše…")).toBe(false);
    vi.useRealTimers();
  });
});
