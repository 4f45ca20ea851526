import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api, clips, media, social } from ".";
import { COMMANDS } from "./contract.gen";

// Every wrapper: the command it runs and the exact argument keys it sends. The
// contract's rows give the plain wrappers; the social helpers are pinned here.
const HELPERS: [string, string, string[]][] = [
  ["social.party", "social_get", ["path"]],
  ["social.me", "social_get", ["path"]],
  ["social.friends", "social_get", ["path"]],
  ["social.history", "social_get", ["path"]],
  ["social.partyInvite", "social_post", ["path", "body"]],
  ["social.partyAccept", "social_post", ["path", "body"]],
  ["social.partyDecline", "social_post", ["path", "body"]],
  ["social.partyLeave", "social_post", ["path", "body"]],
  ["social.partyKick", "social_post", ["path", "body"]],
  ["social.request", "social_post", ["path", "body"]],
  ["social.respond", "social_post", ["path", "body"]],
  ["social.remove", "social_post", ["path", "body"]],
  ["social.send", "social_post", ["path", "body"]],
  ["social.saveProfile", "social_put", ["path", "body"]],
];
const WRAPPERS: [string, string, string[]][] = [
  ...COMMANDS.map((c): [string, string, string[]] => [c.wrapper, c.name, c.args.map((a) => a.name)]),
  ...HELPERS,
];

const groups = { api, clips, media, social } as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>;
let sent: { name: string; body: Record<string, unknown> }[] = [];
beforeEach(() => {
  sent = [];
  vi.stubGlobal("location", { protocol: "http:", search: "", pathname: "/" });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      sent.push({ name: decodeURIComponent(url.replace(/^\/ipc\//, "")), body: JSON.parse(String(init.body)) });
      return new Response("null", { status: 200 });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

// Positional values the wrappers take; the structured ones are the argument's own object.
const POSITIONAL = ["p1", "p2", "p3", "p4", "p5"];
const STRUCTURED: Record<string, unknown[]> = {
  search_content: [{ source: "modrinth", query: "q", kind: "mod", gameVersion: null, loader: null, sort: null, offset: 0, category: null }],
  clips_publish: [{ path: "/c.mp4", title: "t", description: "", tags: [], hashtags: [], durationMs: 1000, captured: 0, unlisted: false }],
};
// Wrappers that share one command with a fixed path carry the path and body keys only.
const PATH_COMMANDS = new Set(["social_get", "social_post", "social_put"]);

describe("every command wrapper", () => {
  it.each(WRAPPERS)("%s runs %s with its argument keys", async (path, command, keys) => {
    const [group, name] = path.split(".");
    const f = groups[group]?.[name];
    expect(f, `${path} exists`).toBeTypeOf("function");
    await f(...(STRUCTURED[command] ?? POSITIONAL));
    expect(sent).toHaveLength(1);
    expect(sent[0].name).toBe(command);
    const got = Object.keys(sent[0].body).sort();
    if (PATH_COMMANDS.has(command)) expect(keys.every((k) => got.includes(k)) && got.every((k) => keys.includes(k) || k === "body")).toBe(true);
    else expect(got).toEqual([...keys].sort());
  });

  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ["download_modpack", () => api.downloadModpack("modrinth", "p", "Pack"), { version: null }],
    ["instance_path", () => api.instancePath("i"), { sub: null }],
    ["install_content", () => api.installContent("i", "modrinth", "p", "mod"), { version: null }],
    ["launch_instance", () => api.launch("i"), { server: null }],
    ["skinlib_save", () => api.skinlibSave("png", "n", "classic"), { account: null }],
    ["media_command", () => media.command("next"), { value: null, prefer: null }],
    ["media_state", () => media.state(), { prefer: null, knownThumb: null }],
    ["veltrama_call", () => api.veltramaCall("status"), { params: null }],
  ])("%s sends its absent optional values as null", async (_c, call, nulls) => {
    await call();
    expect(sent[0].body).toMatchObject(nulls);
    for (const k of Object.keys(nulls)) expect(k in sent[0].body).toBe(true);
  });

  // Every wrapper called with its required values only: the optional ones still travel, as null.
  const WITH_OPTIONAL = COMMANDS.filter((c) => !c.spread && c.args.some((a) => a.optional));
  it.each(WITH_OPTIONAL.map((c) => [c.name, c] as const))("%s sends every absent optional key as null", async (_n, c) => {
    const [group, name] = c.wrapper.split(".");
    const required = c.args.filter((a) => !a.optional).map((_, i) => `v${i}`);
    await groups[group][name](...required);
    for (const a of c.args) expect(sent[0].body[a.name], a.name).toBe(a.optional ? null : `v${c.args.filter((x) => !x.optional).indexOf(a)}`);
  });
});
