import { describe, expect, it } from "vitest";
import type { ClipsSettings } from "./logic";
import { createSaver } from "./saver";

/** A back end whose answers the test releases one by one. */
function backEnd() {
  const sent: ClipsSettings[] = [];
  const pending: { ok: (v: unknown) => void; no: (e: unknown) => void }[] = [];
  const send = (s: ClipsSettings) => {
    sent.push(s);
    return new Promise((ok, no) => pending.push({ ok, no }));
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return {
    sent,
    send,
    async answer(v: unknown) {
      pending.shift()!.ok(v);
      await flush();
    },
    async refuse(e: unknown) {
      pending.shift()!.no(e);
      await flush();
    },
    waiting: () => pending.length,
  };
}

function setup() {
  const be = backEnd();
  const shown: ClipsSettings[] = [];
  const saved: ClipsSettings[] = [];
  const failed: unknown[] = [];
  const saver = createSaver({ send: be.send, show: (s) => shown.push(s), saved: (s) => saved.push(s), failed: (e) => failed.push(e) });
  saver.load({ fps: 60, quality: "balanced", hotkey: "F8" });
  return { be, shown, saved, failed, saver };
}

describe("the recorder settings saver", () => {
  it("keeps one save in flight and sends only the newest merged value after it", async () => {
    const { be, shown, saved, saver } = setup();
    void saver.change({ fps: 30 });
    void saver.change({ quality: "high" });
    void saver.change({ hotkey: "F9" });
    // Shown at once, each on top of the last.
    expect(shown.at(-1)).toEqual({ fps: 30, quality: "high", hotkey: "F9" });
    expect(be.sent).toEqual([{ fps: 30, quality: "balanced", hotkey: "F8" }]);
    await be.answer({ fps: 30, quality: "balanced", hotkey: "F8" });
    // The older answer is not shown: the newer value waited and is sent now.
    expect(shown.at(-1)).toEqual({ fps: 30, quality: "high", hotkey: "F9" });
    expect(saved).toEqual([]);
    expect(be.sent).toHaveLength(2);
    expect(be.sent[1]).toEqual({ fps: 30, quality: "high", hotkey: "F9" });
    await be.answer({ fps: 30, quality: "high", hotkey: "F9", monitor: 1 });
    expect(shown.at(-1)).toEqual({ fps: 30, quality: "high", hotkey: "F9", monitor: 1 });
    expect(saved).toHaveLength(1);
    expect(saver.current()).toEqual({ fps: 30, quality: "high", hotkey: "F9", monitor: 1 });
    expect(be.waiting()).toBe(0);
  });

  it("goes on with the newest value when an older save fails, and reports a failure only when nothing waits", async () => {
    const { be, failed, saver, shown } = setup();
    void saver.change({ fps: 120 });
    void saver.change({ fps: 30 });
    await be.refuse("busy");
    expect(failed).toEqual([]);
    expect(be.sent.at(-1)).toEqual({ fps: 30, quality: "balanced", hotkey: "F8" });
    await be.refuse("Klávesu F8 nejde zaregistrovat");
    expect(failed).toEqual(["Klávesu F8 nejde zaregistrovat"]);
    expect(shown.at(-1)?.fps).toBe(30);
  });

  it("does not let a read made during a save replace the newer value", async () => {
    const { be, saver, shown } = setup();
    void saver.change({ fps: 30 });
    saver.load({ fps: 60, quality: "balanced", hotkey: "F8" });
    expect(shown.at(-1)?.fps).toBe(30);
    await be.answer({ fps: 30, quality: "balanced", hotkey: "F8" });
    await saver.idle();
    expect(saver.current()?.fps).toBe(30);
  });

  it("sends nothing before the settings are read", async () => {
    const be = backEnd();
    const saver = createSaver({ send: be.send, show: () => undefined });
    await saver.change({ fps: 30 });
    expect(be.sent).toEqual([]);
  });
});
