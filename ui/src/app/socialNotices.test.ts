// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch } from "../event";
import { setLang } from "../i18n";
import { messageNotice, presenceNotice, startSocialNotices } from "./socialNotices";
import { untilPlain as until } from "../testing/harness";

describe("what a notice says", () => {
  beforeEach(() => setLang("cs"));
  it.each([
    ["coming online", { name: "Kuba", online: false, playing: false }, true, null, "Kuba je online!"],
    ["starting an instance", { name: "Kuba", online: true, playing: false }, true, { state: "playing", instance: "Survival" }, "Kuba začal hrát Survival"],
    ["starting a version", { name: "Kuba", online: true, playing: false }, true, { state: "playing", mc: "1.21.1" }, "Kuba začal hrát 1.21.1"],
    ["starting the game", { name: "Kuba", online: true, playing: false }, true, { state: "playing" }, "Kuba začal hrát Minecraft"],
    ["still playing", { name: "Kuba", online: true, playing: true }, true, { state: "playing" }, null],
    ["going offline", { name: "Kuba", online: true, playing: false }, false, null, null],
  ])("%s", (_n, before, online, p, text) => expect(presenceNotice(before, online, p)).toBe(text));

  it.each([
    ["world", "Ostrov", "Eva tě zve do světa „Ostrov“"],
    ["clip", "x", "Eva poslal klip"],
    ["pack", "x", "Eva poslal modpack"],
    ["invite", "x", "Eva tě zve do hry"],
    ["text", "ahoj", "Eva: ahoj"],
    ["text", "é".repeat(100), `Eva: ${"é".repeat(80)}`],
  ])("a %s message", (kind, body, text) => expect(messageNotice("Eva", kind, body)).toBe(text));
});

describe("the listener", () => {
  const ME = "me-uuid";
  let calls: string[];
  beforeEach(() => {
    setLang("en");
    calls = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
        calls.push(name);
        if (name === "social_status") return new Response(JSON.stringify({ signedIn: true, uuid: ME }));
        if (name === "social_get")
          return new Response(JSON.stringify({ friends: [{ uuid: "f1", name: "Kuba", online: false }] }));
        return new Response(JSON.stringify(`Command ${name} not found ${String(init.body)}`), { status: 400 });
      }),
    );
  });
  afterEach(() => vi.unstubAllGlobals());


  it("raises the count for others' messages and requests while Friends is closed, never for the user's own", async () => {
    const toasts: string[] = [];
    let raised = 0;
    let open = false;
    const stop = startSocialNotices({ toast: (t) => toasts.push(t), friendsOpen: () => open, raise: () => raised++, pollMs: 60_000 });
    // Until the friend list is in, a presence of Kuba's is nobody's: sent again until it is someone's.
    await until(() => {
      if (!toasts.includes("Kuba is online!")) dispatch("social-event", { type: "presence", uuid: "f1", online: true, presence: { state: "online" } });
      return toasts.includes("Kuba is online!");
    });
    // Events are handled in order: once a later marker's toast is in, an
    // earlier event that would have made one has made it.
    let markers = 0;
    const settle = async () => {
      const name = `Marker${++markers}`;
      dispatch("social-event", { type: "friend-request", from: { uuid: "m", name } });
      await until(() => toasts.includes(`${name} sent you a friend request`));
      toasts.pop();
      raised--;
    };
    const rows: [string, unknown, number, string | null][] = [
      ["own message", { type: "message", message: { from: ME, kind: "text", body: "mine" } }, 0, null],
      ["a friend's clip", { type: "message", message: { from: "f1", kind: "clip", body: "" } }, 1, "Kuba sent a clip"],
      ["a stranger's text", { type: "message", message: { from: "stranger", kind: "text", body: "hi" } }, 1, "Friend: hi"],
      ["a request", { type: "friend-request", from: { uuid: "x", name: "Eva" } }, 1, "Eva sent you a friend request"],
      ["starting to play", { type: "presence", uuid: "f1", online: true, presence: { state: "playing", instance: "Skyblock" } }, 0, "Kuba started playing Skyblock"],
      ["an unknown player's presence", { type: "presence", uuid: "unknown", online: true }, 0, null],
    ];
    for (const [name, payload, more, text] of rows) {
      const before = raised;
      const shown = toasts.length;
      dispatch("social-event", payload);
      await settle();
      expect(raised - before, name).toBe(more);
      expect(toasts.slice(shown), name).toEqual(text ? [text] : []);
    }
    open = true;
    dispatch("social-event", { type: "message", message: { from: "f1", kind: "text", body: "seen" } });
    expect(raised).toBe(3);
    stop();
    dispatch("social-event", { type: "friend-request", from: { name: "Late" } });
    expect(raised).toBe(3);
  });
});
