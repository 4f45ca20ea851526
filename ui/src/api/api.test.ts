import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api, clips, media, social } from ".";
import { COMMANDS } from "./contract.gen";

const ALL_COMMANDS = COMMANDS.map((c) => c.name);

let calls: { url: string; body: unknown }[] = [];
beforeEach(() => {
  calls = [];
  vi.stubGlobal("location", { protocol: "http:", search: "", pathname: "/" });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, body: JSON.parse(String(init.body)) });
      return new Response("null", { status: 200 });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

const nameOf = (url: string) => decodeURIComponent(url.replace(/^\/ipc\//, ""));

describe("command wrappers", () => {
  it("cover every command of the back end", async () => {
    for (const group of [api, clips, media, social] as Record<string, (...a: unknown[]) => Promise<unknown>>[])
      for (const f of Object.values(group)) await f("x", "y", "z", "w").catch(() => undefined);
    const seen = new Set(calls.map((c) => nameOf(c.url)));
    expect(ALL_COMMANDS.filter((c) => !seen.has(c))).toEqual([]);
    expect([...seen].filter((c) => !(ALL_COMMANDS as string[]).includes(c))).toEqual([]);
  });

  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ["launch without a server sends null", () => api.launch("inst"), "launch_instance", { id: "inst", server: null }],
    ["launch with a server", () => api.launch("inst", "mc.example:25565"), "launch_instance", { id: "inst", server: "mc.example:25565" }],
    ["media state without preferences", () => media.state(), "media_state", { prefer: null, knownThumb: null }],
    ["media command", () => media.command("play"), "media_command", { command: "play", value: null, prefer: null }],
    [
      "search sends its query at the top level",
      () => api.search({ source: "modrinth", query: "sodium", kind: "mod", gameVersion: "1.21.10", loader: null, sort: "downloads", offset: 20, category: null }),
      "search_content",
      { source: "modrinth", query: "sodium", kind: "mod", gameVersion: "1.21.10", loader: null, sort: "downloads", offset: 20, category: null },
    ],
    ["instance path without a sub-folder", () => api.instancePath("a"), "instance_path", { id: "a", sub: null }],
    ["settings are nested under one key", () => api.saveSettings({ language: "en" } as never), "save_settings", { settings: { language: "en" } }],
    ["clip settings under s", () => clips.saveSettings({ fps: 60 }), "clips_set_settings", { s: { fps: 60 } }],
    ["skinlib save without an account", () => api.skinlibSave("AAA", "n", "slim"), "skinlib_save", { png: "AAA", name: "n", variant: "slim", account: null }],
    ["friends list path", () => social.friends(), "social_get", { path: "/friends" }],
    ["friend request", () => social.request("Steve"), "social_post", { path: "/friends/request", body: { name: "Steve" } }],
    ["message history is paged", () => social.history("u-1", 42), "social_get", { path: "/messages/u-1?before=42" }],
    ["log", () => api.log("warn", "hi"), "log_frontend", { level: "warn", message: "hi" }],
  ])("%s", async (_n, call, name, args) => {
    await call();
    expect(calls).toHaveLength(1);
    expect(nameOf(calls[0].url)).toBe(name);
    expect(calls[0].body).toEqual(args);
  });

  it("a failing command rejects with the back end's text", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify("Command kill_game not found"), { status: 400 })));
    await expect(api.kill("a")).rejects.toBe("Command kill_game not found");
  });
  it("a failing log line is swallowed", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("network down"))));
    await expect(api.log("error", "x")).resolves.toBeNull();
  });
  it("uses the ipc scheme inside the desktop window", async () => {
    vi.stubGlobal("location", { protocol: "app:", search: "", pathname: "/index.html" });
    await api.getSettings();
    expect(calls[0].url).toBe("ipc://localhost/get_settings");
  });
});
