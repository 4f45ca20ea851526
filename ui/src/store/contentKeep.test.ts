import { describe, expect, it } from "vitest";
import type { ContentItem } from "../types";
import { ContentKeep } from "./contentKeep";

const item = (file: string): ContentItem => ({ file, kind: "mod", enabled: true, title: file, version: "1", iconUrl: "", source: "", projectId: "", size: 1, pinned: false });

/** A keep whose reads wait until the test answers them, in any order. */
function heldKeep() {
  const waiting: { instance: string; answer: (l: ContentItem[]) => void }[] = [];
  const keep = new ContentKeep((instance) => new Promise((answer) => waiting.push({ instance, answer })));
  return { keep, waiting };
}

describe("the kept content lists", () => {
  it("keeps each instance's last read for that instance only, until its files change", async () => {
    const keep = new ContentKeep(async (instance) => [item(`${instance}.jar`)]);
    expect(keep.kept("a")).toBeNull();
    await keep.read("a");
    await keep.read("b");
    expect(keep.kept("a")).toEqual([item("a.jar")]);
    expect(keep.kept("b")).toEqual([item("b.jar")]);
    keep.changed("a");
    expect(keep.kept("a")).toBeNull();
    expect(keep.kept("b")).toEqual([item("b.jar")]);
    keep.forgetAll();
    expect(keep.kept("b")).toBeNull();
  });

  it.each<[string, (k: ContentKeep) => void, boolean]>([
    ["nothing", () => undefined, true],
    ["a change of this instance", (k) => k.changed("a"), false],
    ["a change of another instance", (k) => k.changed("b"), true],
    ["every list let go", (k) => k.forgetAll(), false],
  ])("an answer read while %s came in is kept: %s", async (_, news, keptAfter) => {
    const { keep, waiting } = heldKeep();
    const reading = keep.read("a");
    news(keep);
    waiting[0].answer([item("x.jar")]);
    // The caller has its answer either way; only the next visit trusts it or not.
    expect(await reading).toEqual([item("x.jar")]);
    expect(keep.kept("a")).toEqual(keptAfter ? [item("x.jar")] : null);
  });

  it("keeps a fresher read over an older one that answers after it", async () => {
    const { keep, waiting } = heldKeep();
    const older = keep.read("a");
    const newer = keep.read("a");
    waiting[1].answer([item("new.jar")]);
    await newer;
    waiting[0].answer([item("old.jar")]);
    await older;
    expect(keep.kept("a")).toEqual([item("new.jar")]);
  });

  it("keeps nothing from a failed read and leaves the last list in place", async () => {
    let fail = false;
    const keep = new ContentKeep(async () => {
      if (fail) throw "Složka nejde přečíst";
      return [item("a.jar")];
    });
    await keep.read("a");
    fail = true;
    await expect(keep.read("a")).rejects.toBe("Složka nejde přečíst");
    expect(keep.kept("a")).toEqual([item("a.jar")]);
  });
});
