import { describe, expect, it } from "vitest";
import { saveQueue } from "./saves";

// A send whose answers the test releases one at a time.
function gatedSend() {
  const sent: number[] = [];
  const gates: { ok: () => void; fail: (e: unknown) => void }[] = [];
  const send = (v: number) =>
    new Promise<void>((ok, fail) => {
      sent.push(v);
      gates.push({ ok, fail });
    });
  return { sent, gates, send };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("one save in flight, the newest value next", () => {
  it("forty steps of a slider send the first and the last value only", async () => {
    const g = gatedSend();
    const q = saveQueue(g.send);
    const done = Array.from({ length: 40 }, (_, i) => q.submit(i + 1));
    await tick();
    expect(g.sent).toEqual([1]);
    g.gates[0].ok();
    await tick();
    expect(g.sent).toEqual([1, 40]);
    g.gates[1].ok();
    await Promise.all(done);
    expect(q.busy()).toBe(false);
  });

  it("a failed write fails its callers and the next value still goes", async () => {
    const g = gatedSend();
    const q = saveQueue(g.send);
    const first = q.submit(1);
    const second = q.submit(2);
    await tick();
    g.gates[0].fail(new Error("disk full"));
    await expect(first).rejects.toThrow("disk full");
    await tick();
    expect(g.sent).toEqual([1, 2]);
    g.gates[1].ok();
    await expect(second).resolves.toBeUndefined();
  });

  it("held values wait; idle waits only for the one in flight; release can drop the waiting value", async () => {
    const g = gatedSend();
    const q = saveQueue(g.send);
    void q.submit(1);
    q.hold();
    const held = q.submit(2);
    let idle = false;
    void q.idle().then(() => (idle = true));
    await tick();
    expect(idle).toBe(false);
    g.gates[0].ok();
    await tick();
    await tick();
    expect(idle).toBe(true);
    expect(g.sent).toEqual([1]);
    q.release(true);
    await held;
    expect(g.sent).toEqual([1]);
    void q.submit(3);
    await tick();
    expect(g.sent).toEqual([1, 3]);
  });
});

describe("a pause between writes", () => {
  it("values that come during the pause after a write collapse into one, sent when it ends", async () => {
    const g = gatedSend();
    const timers: (() => void)[] = [];
    const q = saveQueue(g.send, 150, (f) => void timers.push(f));
    void q.submit(1);
    await tick();
    g.gates[0].ok();
    await tick();
    for (let v = 2; v <= 20; v++) void q.submit(v);
    await tick();
    expect(g.sent).toEqual([1]);
    expect(q.busy()).toBe(true);
    timers.shift()!();
    await tick();
    expect(g.sent).toEqual([1, 20]);
    g.gates[1].ok();
    await tick();
    timers.shift()!();
    await tick();
    expect(q.busy()).toBe(false);
  });
});

describe("values kept back during a drag", () => {
  it.each([
    ["nothing in flight when the drag starts", false],
    ["a write in flight when the drag starts", true],
  ])("%s: the whole drag is one write of its last value", async (_n, busyFirst) => {
    const g = gatedSend();
    const q = saveQueue(g.send);
    if (busyFirst) void q.submit(0);
    await tick();
    const release = q.defer();
    const during = Array.from({ length: 40 }, (_, i) => q.submit(i + 1));
    if (busyFirst) g.gates[0].ok();
    await tick();
    await tick();
    expect(g.sent).toEqual(busyFirst ? [0] : []);
    release();
    release(); // a second end of the same drag changes nothing
    await tick();
    expect(g.sent).toEqual(busyFirst ? [0, 40] : [40]);
    g.gates.at(-1)!.ok();
    await Promise.all(during);
    expect(q.busy()).toBe(false);
  });

  it("two drags at once: the value goes when the last one ends; a data move's hold still wins", async () => {
    const g = gatedSend();
    const q = saveQueue(g.send);
    const a = q.defer();
    const b = q.defer();
    void q.submit(1);
    a();
    await tick();
    expect(g.sent).toEqual([]);
    q.hold();
    b();
    await tick();
    expect(g.sent).toEqual([]);
    q.release();
    await tick();
    expect(g.sent).toEqual([1]);
  });

  it("idle waits for a value kept back by a drag", async () => {
    const g = gatedSend();
    const q = saveQueue(g.send);
    const release = q.defer();
    void q.submit(1);
    let idle = false;
    void q.idle().then(() => (idle = true));
    await tick();
    expect(idle).toBe(false);
    release();
    await tick();
    g.gates[0].ok();
    await tick();
    await tick();
    expect(idle).toBe(true);
  });
});
