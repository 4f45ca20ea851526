// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider } from "../../store";
import type { Instance } from "../../types";
import { FriendsCard } from "./FriendsCard";
import { applyPresence, friendLine, instanceForFriend, joinFriend, readFriends, resetFriends, shownFriends, type Friend } from "./friends";
import { until } from "../../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const F = (name: string, online: boolean, presence: Friend["presence"] = null): Friend => ({ uuid: `u-${name}`, name, online, presence });
const I = (id: string, o: Partial<Instance> = {}): Instance => ({ id, name: id, mcVersion: "1.21.11", loader: "fabric", ...o });

describe("friends on the home page", () => {
  it("online friends on a server come first, at most five", () => {
    const list = [F("a", true), F("b", false, { server: "x" }), F("c", true, { state: "playing", server: "mc.example" }), F("d", true), F("e", true), F("f", true), F("g", true)];
    expect(shownFriends(list).map((f) => f.name)).toEqual(["c", "a", "d", "e", "f"]);
  });

  it.each([
    [{ state: "playing", server: "mc.example", instance: "SMP" }, false, "Hraje na mc.example"],
    [{ state: "playing", server: "mc.example" }, true, "Hraje na ••••••"],
    [{ state: "playing", instance: "SMP", mc: "1.21.11" }, false, "SMP · ve hře"],
    [{ state: "playing", mc: "1.21.11" }, false, "1.21.11 · ve hře"],
    [{ state: "online" }, false, "V launcheru"],
    [null, false, "V launcheru"],
  ])("presence %j (streamer %s) reads %j", (p, streamer, want) => {
    expect(friendLine(F("a", true, p), streamer)).toBe(want);
  });

  it.each([
    ["same name and version", { instance: "SMP", mc: "1.21.11", loader: "quilt" }, "smp"],
    ["same version and loader", { instance: "Other", mc: "1.21.11", loader: "quilt" }, "q"],
    ["same version", { instance: "Other", mc: "1.21.11", loader: "forge" }, "first"],
    ["a name match of another version does not count", { instance: "Old", mc: "1.21.11", loader: "forge" }, "first"],
    ["no instance of the version", { instance: "SMP", mc: "1.8.9" }, null],
  ])("joining picks by %s", (_why, p, want) => {
    const list = [I("first"), I("old", { name: "Old", mcVersion: "1.20.1" }), I("q", { loader: "quilt" }), I("smp", { name: "SMP" })];
    expect(instanceForFriend(list, p)?.id ?? null).toBe(want);
  });

  it("joining toasts and plays only when an instance can join", () => {
    const toast = vi.fn();
    const play = vi.fn(async () => undefined);
    const friend = F("Kuba", true, { state: "playing", server: "mc.example", mc: "1.21.11" });
    joinFriend({ instances: [], running: [], toast, play }, { ...friend, presence: { ...friend.presence, mc: "1.8.9" } });
    expect(toast).toHaveBeenLastCalledWith("Nemáš instanci pro Minecraft 1.8.9 — vytvoř ji a zkus to znovu", "error");
    joinFriend({ instances: [I("a", { name: "Alpha" })], running: ["a"], toast, play }, friend);
    expect(toast).toHaveBeenLastCalledWith("Alpha už běží", "info");
    expect(play).not.toHaveBeenCalled();
    joinFriend({ instances: [I("a")], running: [], toast, play }, friend);
    expect(toast).toHaveBeenLastCalledWith("Připojuješ se k Kuba na mc.example", "info");
    expect(play).toHaveBeenCalledWith("a", "mc.example");
    // Streamer mode hides the address from the toast, not from the game.
    joinFriend({ instances: [I("a")], running: [], toast, play, streamer: true }, friend);
    expect(toast).toHaveBeenLastCalledWith("Připojuješ se k Kuba na ••••••", "info");
    expect(play).toHaveBeenLastCalledWith("a", "mc.example");
  });

  it("reads the list and applies presence updates", () => {
    expect(readFriends(null)).toEqual([]);
    expect(readFriends({ friends: [{ name: "no uuid" }, { uuid: "1", name: "A", online: true, presence: "x" }] })).toEqual([{ uuid: "1", name: "A", online: true, presence: null }]);
    const list = [F("a", false), F("b", true)];
    const next = applyPresence(list, { uuid: "u-a", online: true, presence: { state: "playing", server: "s" } });
    expect(next.map((f) => [f.name, f.online, f.presence?.server ?? null])).toEqual([
      ["a", true, "s"],
      ["b", true, null],
    ]);
  });
});

describe("friends card", () => {
  let answers: Record<string, { status: number; body: unknown }>;
  let friendsCalls: number;
  let host: HTMLDivElement;
  beforeEach(() => {
    resetFriends();
    setLang("cs");
    friendsCalls = 0;
    answers = {
      get_settings: { status: 200, body: { language: "cs", onboarded: true, ui: {} } },
      list_accounts: { status: 200, body: [] },
      list_instances: { status: 200, body: [] },
      running_games: { status: 200, body: [] },
      social_status: { status: 200, body: { signedIn: true, uuid: "me" } },
      social_get: { status: 200, body: { friends: [{ uuid: "u1", name: "Kuba", online: false, presence: null }] } },
    };
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
        if (name === "social_get") friendsCalls++;
        const a = answers[name] ?? { status: 400, body: `Command ${name} not found` };
        return new Response(JSON.stringify(a.body), { status: a.status });
      }),
    );
    host = document.createElement("div");
    document.body.append(host);
  });
  afterEach(() => {
    host.remove();
    vi.unstubAllGlobals();
  });


  it("follows presence events and reloads when a friend is accepted", async () => {
    const root = createRoot(host);
    await act(async () => root.render(<StoreProvider><FriendsCard /></StoreProvider>));
    await until(() => host.textContent!.includes("Nikdo z kamarádů teď není online."));
    act(() => dispatch("social-event", { type: "presence", uuid: "u1", online: true, presence: { state: "playing", server: "mc.example", mc: "1.21.11" } }));
    await until(() => host.textContent!.includes("Hraje na mc.example"));
    expect(host.textContent).toContain("1 online");
    expect(host.querySelector("[data-friend='u1'] button")?.textContent).toBe("Připojit");
    const before = friendsCalls;
    answers.social_get = { status: 200, body: { friends: [] } };
    act(() => dispatch("social-event", { type: "friend-accepted" }));
    await until(() => friendsCalls > before && host.textContent!.includes("Přidej si kamarády a hrajte spolu."));
    act(() => root.unmount());
  });

  it("a social service that is not there counts as no friends", async () => {
    delete answers.social_status;
    const root = createRoot(host);
    await act(async () => root.render(<StoreProvider><FriendsCard /></StoreProvider>));
    await until(() => host.textContent!.includes("Přidej si kamarády a hrajte spolu."));
    expect(friendsCalls).toBe(0);
    act(() => root.unmount());
  });
});
