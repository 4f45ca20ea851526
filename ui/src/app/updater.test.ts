// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch } from "../event";
import { setLang } from "../i18n";
import { isInstallable, type KnownUpdate, type UpdateProgress } from "../store/update";
import { makeUpdater, readManualUpdate } from "./updater";
import { untilPlain as until } from "../testing/harness";

type Gate = { name: string; args: unknown; ok: (v: unknown) => void; fail: (e: string) => void };
let pending: Gate[];

beforeEach(() => {
  setLang("en");
  pending = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(
      (url: string, init: RequestInit) =>
        new Promise<Response>((res) => {
          const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
          const args = JSON.parse(String(init.body));
          if (name === "log_frontend" || name === "plugin:process|restart") return res(new Response("null"));
          pending.push({ name, args, ok: (v) => res(new Response(JSON.stringify(v))), fail: (e) => res(new Response(JSON.stringify(e), { status: 400 })) });
        }),
    ),
  );
});
afterEach(() => vi.unstubAllGlobals());


function rig(known: KnownUpdate | null = null) {
  let update = known;
  let progress: UpdateProgress | null = null;
  const seen: (UpdateProgress | null)[] = [];
  const toasts: [string, string | undefined][] = [];
  const u = makeUpdater({
    setUpdate: (x) => (update = x),
    getUpdate: () => update,
    setProgress: (p) => {
      progress = p;
      seen.push(p);
    },
    getProgress: () => progress,
    toast: (t, k) => toasts.push([t, k]),
    linux: () => true,
  });
  return { u, toasts, seen, get update() { return update; }, get progress() { return progress; } };
}

describe("the update check", () => {
  it("an explicit check while the periodic one runs shares its request, and only the explicit one speaks", async () => {
    const r = rig();
    const periodic = r.u.checkUpdate(false);
    const explicit = r.u.checkUpdate(true);
    await until(() => pending.length === 1);
    expect(pending[0].name).toBe("check_update_manual");
    pending.shift()!.ok(null);
    await Promise.all([periodic, explicit]);
    expect(r.toasts).toEqual([["You're on the latest version", "success"]]);
    expect(r.update).toBeNull();
  });

  it.each([
    [false, []],
    [true, [["Update check failed: site down", "error"]]],
  ])("a failure with explicit=%s", async (explicit, toasts) => {
    const r = rig();
    const c = r.u.checkUpdate(explicit);
    await until(() => pending.length === 1);
    pending.shift()!.fail("site down");
    await c;
    expect(r.toasts).toEqual(toasts);
  });

  it("a found release becomes the known update, silently", async () => {
    const r = rig();
    const c = r.u.checkUpdate(false);
    await until(() => pending.length === 1);
    pending.shift()!.ok({ version: "1.4.0", notes: "<b>bold</b>", url: "https://dl/zarvo/", kind: "aur" });
    await c;
    expect(r.update).toEqual({ version: "1.4.0", body: "<b>bold</b>", manual: { url: "https://dl/zarvo/", kind: "aur" } });
    expect(r.toasts).toEqual([]);
  });

  it.each([
    [{ version: "1", notes: "", url: "u", kind: "appimage" }, true],
    [{ version: "1", notes: "", url: "u", kind: "deb" }, true],
    [{ version: "1", notes: "", url: "u", kind: "arch" }, true],
    [{ version: "1", notes: "", url: "u", kind: "aur" }, false],
    [{ version: "1", notes: "", url: "u", kind: "other" }, false],
  ])("kind %j installs here: %s", (v, yes) => expect(isInstallable(readManualUpdate(v)!)).toBe(yes));
  it.each([null, "x", {}, { version: "" }, { version: 3 }])("%j is no update", (v) => expect(readManualUpdate(v)).toBeNull());
});

describe("installing", () => {
  const deb: KnownUpdate = { version: "1.4.0", body: "", manual: { url: "u", kind: "deb" } };

  it("one install at a time: the progress follows the events, then the program restarts", async () => {
    const r = rig(deb);
    const first = r.u.installUpdate();
    await until(() => pending.length === 1);
    void r.u.installUpdate();
    void r.u.installChannel("dev");
    dispatch("update-progress", { done: 50, total: 200 });
    expect(r.progress).toEqual({ done: 50, total: 200 });
    pending.shift()!.ok(null);
    await first;
    expect(pending).toEqual([]);
    expect(r.seen).toEqual([{ done: 0, total: 0 }, { done: 50, total: 200 }, { done: 1, total: 1 }]);
  });

  it.each([
    ["the package install", (r: ReturnType<typeof rig>) => r.u.installUpdate(), "install_update_linux", "Update failed: pkexec refused"],
    ["a channel install", (r: ReturnType<typeof rig>) => r.u.installChannel("dev"), "channel_install", "Install failed: pkexec refused"],
  ])("a failure of %s clears the progress, says so, and lets the next install run", async (_n, run, cmd, text) => {
    const r = rig(deb);
    const p = run(r);
    await until(() => pending.length === 1);
    expect(pending[0].name).toBe(cmd);
    pending.shift()!.fail("pkexec refused");
    await p;
    expect(r.progress).toBeNull();
    expect(r.toasts).toEqual([[text, "error"]]);
    const again = r.u.installUpdate();
    await until(() => pending.length === 1);
    pending.shift()!.ok(null);
    await again;
  });
});
