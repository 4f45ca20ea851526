// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until, useTestRoot } from "../../testing/harness";
import { Toasts } from "../../app/Toasts";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider } from "../../store";
import { PartyBox } from "./PartyBox";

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
let party: unknown;

const FRIENDS = [
  { uuid: "u-a", name: "Ada", online: true, presence: { state: "playing", instance: "SMP", server: "mc.x" }, lastSeen: 0, unread: 0, profile: { status: "", bio: "", cape: "", banner: "", friendRequests: "", messages: "", stats: {}, achievements: [], badges: [] } },
  { uuid: "u-b", name: "Bob", online: false, presence: null, lastSeen: 0, unread: 0, profile: { status: "", bio: "", cape: "", banner: "", friendRequests: "", messages: "", stats: {}, achievements: [], badges: [] } },
];

beforeEach(() => {
  setLang("cs");
  calls = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      const args = JSON.parse(init.body || "{}");
      calls.push({ name, args });
      const answers: Record<string, unknown> = { get_settings: { language: "cs", ui: {} }, list_accounts: [], list_instances: [], running_games: [], download_list: [], social_get: party, social_post: null, party_warp_here: {} };
      if (!(name in answers)) return new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
      return new Response(JSON.stringify(answers[name]), { status: 200 });
    }),
  );
});

const render = (me: string) =>
  act(async () =>
    root.render(
      <StoreProvider>
        <PartyBox me={me} friends={FRIENDS} />
        <Toasts />
      </StoreProvider>,
    ),
  );
const posts = () => calls.filter((c) => c.name === "social_post").map((c) => [c.args.path, c.args.body]);
const buttons = () => [...host.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent);
const click = (label: string) => act(async () => [...host.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === label)!.click());

describe("the party box", () => {
  beforeEach(() => {
    party = { party: { id: "p1", leader: "me", members: [{ uuid: "me", name: "Já" }, { uuid: "u-a", name: "Ada" }, { uuid: "u-b", name: "Bob" }], invited: [{ uuid: "u-c", name: "Cyril" }] }, invites: [] };
  });

  it("shows the members' states and gives the leader kick, withdraw and bring-the-party", async () => {
    await render("me");
    await until(() => host.textContent!.includes("Party · 3"));
    expect(host.textContent).toContain("SMP · mc.x");
    expect(host.textContent).toContain("Offline");
    expect(host.textContent).toContain("Cyril · pozvaný");
    expect(buttons()).toEqual(["Opustit", "Vyhodit z party: Ada", "Vyhodit z party: Bob", "Zrušit pozvánku: Cyril", "Přivést partu ke mně"]);
    await click("Vyhodit z party: Ada");
    await click("Zrušit pozvánku: Cyril");
    await click("Přivést partu ke mně");
    await until(() => calls.some((c) => c.name === "party_warp_here"));
    await until(() => document.body.textContent!.includes("Parta dostala pozvánku k tobě"));
    expect(posts()).toEqual([
      ["/party/kick", { uuid: "u-a" }],
      ["/party/kick", { uuid: "u-c" }],
    ]);
  });

  it("a member sees no leader actions; a pending invitation can be accepted or declined", async () => {
    party = { party: { id: "p1", leader: "u-a", members: [{ uuid: "u-a", name: "Ada" }, { uuid: "me", name: "Já" }], invited: [] }, invites: [{ id: "p9", leaderName: "Bob" }] };
    await render("me");
    await until(() => host.textContent!.includes("Bob tě zve do party"));
    expect(buttons()).toEqual(["Přijmout", "Odmítnout", "Opustit"]);
    await click("Odmítnout");
    await until(() => posts().length === 1);
    expect(posts()).toEqual([["/party/decline", { id: "p9" }]]);
  });

  it("follows the party events and clears on sign-out", async () => {
    party = { party: null, invites: [] };
    await render("me");
    await until(() => calls.some((c) => c.name === "social_get"));
    expect(host.textContent).toBe("");
    const p2 = { id: "p2", leader: "me", members: [{ uuid: "me", name: "Já" }], invited: [] };
    party = { party: p2, invites: [] };
    act(() => dispatch("social-event", { type: "party", party: p2 }));
    // Taken from the event at once, before the reload answers.
    expect(host.textContent).toContain("Party · 1");
    await until(() => calls.filter((c) => c.name === "social_get").length === 2);
    act(() => dispatch("social-event", { type: "signed-out" }));
    await until(() => host.textContent === "");
  });
});
