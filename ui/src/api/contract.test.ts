import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, describe, expect, expectTypeOf, it, vi } from "vitest";
import { dispatch, listen } from "../event";
import { call, COMMANDS, EVENTS, type DownloadInfo, type ProgressEvent } from "./contract.gen";

// The generator is a plain Node module shared with the back end's build.
const GEN = path.resolve(import.meta.dirname, "../../../scripts/gen-contract.mjs");
type Gen = {
  CONTRACT_DIR: string;
  loadContract: (dir?: string) => unknown;
  parseType: (text: string, where: string) => unknown;
  tsType: (t: unknown) => string;
  tsOutput: (c: unknown) => string;
};
const gen = (await import(/* @vite-ignore */ GEN)) as Gen;

const tmp: string[] = [];
afterAll(() => tmp.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

// A copy of the real contract with one change, for the checks that must refuse it.
function variant(edit: (files: { commands: any; types: any; events: any }) => void): string {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "contract-"));
  tmp.push(dir);
  const read = (f: string) => JSON.parse(fs.readFileSync(path.join(gen.CONTRACT_DIR, f), "utf8"));
  const files = { commands: read("commands.json"), types: read("types.json"), events: read("events.json") };
  edit(files);
  fs.writeFileSync(path.join(dir, "commands.json"), JSON.stringify(files.commands));
  fs.writeFileSync(path.join(dir, "types.json"), JSON.stringify(files.types));
  fs.writeFileSync(path.join(dir, "events.json"), JSON.stringify(files.events));
  return dir;
}
const row = (f: { commands: any }, name: string) =>
  f.commands.subsystems.flatMap((s: any) => s.commands).find((c: any) => c.name === name);

describe("command contract", () => {
  it("holds the 161 commands with their answering modes", () => {
    expect(COMMANDS).toHaveLength(161);
    const count = (m: string) => COMMANDS.filter((c) => c.mode === m).length;
    expect([count("inline"), count("sync"), count("async")]).toEqual([11, 62, 88]);
    expect(new Set(COMMANDS.map((c) => c.name)).size).toBe(161);
  });

  it("gives download ids one type on both sides", () => {
    for (const name of ["download_pause", "download_resume", "download_cancel"])
      expect(COMMANDS.find((c) => c.name === name)?.args).toEqual([{ name: "id", type: "u64", optional: false, nullable: false }]);
    expect(gen.tsOutput(gen.loadContract())).toMatch(/export interface DownloadInfo \{\n {2}id: number;/);
  });

  it("the page's module is what the contract generates", () => {
    const file = fs.readFileSync(path.resolve(import.meta.dirname, "contract.gen.ts"), "utf8");
    expect(file).toBe(gen.tsOutput(gen.loadContract()));
  });

  it("types arguments, results and event payloads by name", async () => {
    vi.stubGlobal("location", { protocol: "http:", search: "", pathname: "/" });
    vi.stubGlobal("fetch", vi.fn(async () => new Response("[]", { status: 200 })));
    try {
      expectTypeOf(call("download_list", {})).resolves.toEqualTypeOf<DownloadInfo[]>();
      // @ts-expect-error download ids are numbers on both sides
      await call("download_cancel", { id: "1" });
    } finally {
      vi.unstubAllGlobals();
    }
    const got: string[] = [];
    const un = await listen("progress", (e) => {
      expectTypeOf(e.payload).toEqualTypeOf<ProgressEvent>();
      got.push(e.payload.task);
    });
    dispatch("progress", { task: "move-data", label: "", done: 1, total: 2 });
    un();
    expect(got).toEqual(["move-data"]);
  });

  it("lists each event once", () => {
    expect(new Set(EVENTS).size).toBe(EVENTS.length);
    expect(EVENTS).toEqual(expect.arrayContaining(["progress", "downloads", "instances-changed", "game-exit", "overlay"]));
  });

  it.each<[string, string]>([
    ["string?", "string | null"],
    ["path", "string"],
    ["u32", "number"],
    ["u64[]", "number[]"],
    ["bytes", "number[]"],
    ["json?", "unknown"],
    ["'a' | 'b'", '"a" | "b"'],
    ["'x'[]", '"x"[]'],
    ["map<string[]>", "Record<string, string[]>"],
    ["partial<Instance>", "Partial<Instance>"],
    ["[u64, u64]", "[number, number]"],
    ["Instance?[]", "(Instance | null)[]"],
  ])("type %s is %s on the page", (text, ts) => {
    expect(gen.tsType(gen.parseType(text, "test"))).toBe(ts);
  });

  it.each<[string, (f: any) => void, RegExp]>([
    ["a name listed twice", (f) => f.commands.subsystems[0].commands.push({ ...row(f, "get_settings"), wrapper: "api.other" }), /get_settings: listed twice/],
    ["a name shorter than the dispatcher takes", (f) => (row(f, "log_path").name = "logpath"), /name length 7/],
    ["an unknown mode", (f) => (row(f, "log_path").mode = "later"), /mode "later"/],
    ["a missing built flag", (f) => delete row(f, "log_path").built, /built is true or false/],
    ["an unknown record", (f) => (row(f, "log_path").result = "LogPath"), /unknown type LogPath/],
    ["an unreadable type", (f) => (row(f, "log_path").result = "string["), /expected|unexpected/],
    ["an optional argument before a required one", (f) => (row(f, "launch_instance").args = ["server?: string", "id: string"]), /optional argument comes before/],
    ["a wrapper used twice", (f) => (row(f, "log_path").wrapper = "api.getSettings"), /wrapper api.getSettings used twice/],
    ["a spread record that differs from the arguments", (f) => row(f, "search_content").args.pop(), /differ from the fields of SearchQuery/],
    ["an argument named by a reserved word", (f) => (row(f, "delete_instance").args = ["delete: string"]), /reserved word/],
    ["an event listed twice", (f) => f.events.events.push({ name: "progress", payload: "null" }), /progress: listed twice/],
    ["a command too few", (f) => f.commands.subsystems[0].commands.pop(), /160 commands/],
    ["a subsystem without its header", (f) => delete f.commands.subsystems[0].header, /subsystem 1: header "undefined"/],
    ["a header named twice", (f) => (f.commands.subsystems[1].header = f.commands.subsystems[0].header), /header startup used twice/],
    ["a row that does not say what it writes", (f) => delete row(f, "duplicate_instance").writes, /duplicate_instance: writes "undefined"/],
    ["an unknown kind of write", (f) => (row(f, "delete_instance").writes = "everything"), /writes "everything" is not/],
    ["an instance write naming no argument", (f) => (row(f, "delete_instance").writes = "instance:instance"), /writes names instance, which is no argument/],
    ["an instance write naming an optional argument", (f) => (row(f, "instance_path").writes = "instance:sub"), /writes names sub, which may be left out/],
    ["an instance write naming a field the record lacks", (f) => (row(f, "update_instance").writes = "instance:instance.owner"), /Instance has no string field owner/],
    ["a row that does not say where it runs", (f) => delete row(f, "list_instances").runs, /list_instances: runs "undefined"/],
    ["an asynchronous command in a lane", (f) => (row(f, "backup_world").runs = "lane:instance"), /backup_world: runs "lane:instance": an asynchronous command runs as a "job"/],
    ["a quick command run as a job", (f) => (row(f, "get_settings").runs = "job"), /runs "job" is not serial/],
    ["a lane keyed by an argument that is not text", (f) => (row(f, "copy_instance_settings").runs = "lane:parts"), /runs names parts, which is not a string/],
    ["a fixed lane with an unusable name", (f) => (row(f, "delete_media").runs = "lane:'Media Files'"), /runs "'Media Files'" is not/],
  ])("refuses %s", (_what, edit, message) => {
    expect(() => gen.loadContract(variant(edit))).toThrow(message);
  });
});
