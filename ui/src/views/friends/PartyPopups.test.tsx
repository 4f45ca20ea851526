// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until, useTestRoot } from "../../testing/harness";
import { Toasts } from "../../app/Toasts";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider } from "../../store";
import PartyPopups from "./PartyPopups";
import { joinPartyTarget } from "./partyState";

// Each case renders the whole view: a loaded machine (CI runs every suite at once) needs more than the default 5 s.
vi.setConfig({ testTimeout: 30_000 });

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
useTestRoot((h, r) => {
  host = h;
  root = r;
});
let calls: { name: string; args: Record<string, unknown> }[];
let running: string[];

beforeEach(() => {
  setLang("cs");
  calls = [];
  running = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      calls.push({ name, args: JSON.parse(init.body || "{}") });
      const answers: Record<string, unknown> = {
        get_settings: { language: "cs", ui: {} },
        list_accounts: [],
        list_instances: [{ id: "i1", name: "SMP", mcVersion: "1.21.11", loader: "fabric" }],
        running_games: running,
        download_list: [],
        social_get: { party: null, invites: [] },
        social_post: null,
        launch: null,
      };
      if (!(name in answers)) return new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
      return new Response(JSON.stringify(answers[name]), { status: 200 });
    }),
  );
});

const render = async () => {
  await act(async () =>
    root.render(
      <StoreProvider>
        <PartyPopups />
        <Toasts />
      </StoreProvider>,
    ),
  );
};
const invite = (name: string, party = `p-${name}`) => act(() => dispatch("social-event", { type: "party-invite", from: { uuid: `u-${name}`, name }, party: { id: party } }));
const warp = (name: string, target: Record<string, unknown>) => act(() => dispatch("social-event", { type: "party-warp", from: { uuid: `u-${name}`, name }, target }));
const cards = () => [...host.querySelectorAll(".party-pop")].map((c) => c.getAttribute("aria-label"));
const posts = () => calls.filter((c) => c.name === "social_post").map((c) => [c.args.path, c.args.body]);

describe("party pop-ups", () => {
  it("keep three, each gone after 60 s", async () => {
    await render();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    invite("A");
    act(() => vi.advanceTimersByTime(20_000));
    invite("B");
    invite("C");
    invite("D");
    expect(cards()).toEqual(["B", "C", "D"]);
    act(() => vi.advanceTimersByTime(39_999));
    expect(cards()).toEqual(["B", "C", "D"]);
    act(() => vi.advanceTimersByTime(20_001));
    expect(cards()).toEqual([]);
  });

  it.each([
    ["an invitation declines when closed", "invite", [["/party/decline", { id: "p-A" }]]],
    ["a warp only closes", "warp", []],
  ])("%s", async (_why, kind, want) => {
    await render();
    if (kind === "invite") invite("A");
    else warp("A", { kind: "server", address: "mc.x", mc: "1.21.11" });
    await act(async () => host.querySelector<HTMLButtonElement>(".party-pop button[aria-label='Zavřít']")!.click());
    expect(cards()).toEqual([]);
    await until(() => posts().length === want.length);
    expect(posts()).toEqual(want);
  });

  it("accepting posts the event's party id", async () => {
    await render();
    invite("A", "party/1");
    await act(async () => [...host.querySelectorAll("button")].find((b) => b.textContent === "Přijmout")!.click());
    await until(() => posts().length === 1);
    expect(posts()).toEqual([["/party/accept", { id: "party/1" }]]);
  });
});

describe("joining the party's target", () => {
  const base = () => ({ instances: [{ id: "i1", name: "SMP", mcVersion: "1.21.11", loader: "fabric" }], running: [] as string[], toast: vi.fn(), play: vi.fn(async () => undefined) });
  it.each([
    ["a running game gives the info toast only", { running: ["x"] }, { kind: "server", address: "mc.x", mc: "1.21.11" }, ["Hra už běží — ve hře otevři Přátele (U) a klikni na Připojit v party", "info"], null],
    ["no instance of the version", {}, { kind: "server", address: "mc.x", mc: "1.8.9" }, ["Nemáš instanci pro Minecraft 1.8.9 — vytvoř ji a zkus to znovu", "error"], null],
    ["an unknown version", {}, { kind: "server", address: "mc.x" }, ["Nemáš instanci pro Minecraft ? — vytvoř ji a zkus to znovu", "error"], null],
    ["a server", {}, { kind: "server", address: "mc.x", instance: "SMP", mc: "1.21.11" }, ["Připojuješ se k Leader na mc.x", "info"], ["i1", "mc.x"]],
  ])("%s", async (_why, patch, target, toast, played) => {
    const s = { ...base(), ...patch };
    await joinPartyTarget(s, "Leader", target);
    expect(s.toast).toHaveBeenCalledWith(...toast);
    if (played) expect(s.play).toHaveBeenCalledWith(...played);
    else expect(s.play).not.toHaveBeenCalled();
  });

  it("a shared world plays 127.0.0.1 with the port world_join answered; its failure is toasted", async () => {
    const s = base();
    vi.mocked(fetch).mockImplementation(async () => new Response(JSON.stringify({ port: 40123 }), { status: 200 }));
    await joinPartyTarget(s, "Leader", { kind: "world", world: { id: "w1" }, name: "Ostrov", mc: "1.21.11" });
    expect(s.play).toHaveBeenCalledWith("i1", "127.0.0.1:40123");
    vi.mocked(fetch).mockImplementation(async () => new Response(JSON.stringify("Command world_join not found"), { status: 400 }));
    const t = base();
    await joinPartyTarget(t, "Leader", { kind: "world", world: { id: "w1" }, mc: "1.21.11" });
    expect(t.toast).toHaveBeenCalledWith("Command world_join not found", "error");
    expect(t.play).not.toHaveBeenCalled();
  });
});
