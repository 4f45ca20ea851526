import { afterEach, describe, expect, it } from "vitest";
import { setLang } from "../../i18n";
import type { Instance } from "../../types";
import { joinInstance, motdSpans, pingPool, playersText, readDiscover, readPing, readSaved, savedWith, shareLink, visibleServers, fillPercent, type DiscoverServer, type Ping } from "./logic";

afterEach(() => setLang("cs"));

describe("message of the day", () => {
  it.each([
    ["colour, bold, reset", "§aone §ltwo §rthree", [["one ", "#5f5", false], ["two ", "#5f5", true], ["three", "#aaa", false]]],
    ["starts grey", "plain", [["plain", "#aaa", false]]],
    ["unknown codes drop their character", "a§kb§zc§", [["abc", "#aaa", false]]],
    ["upper-case codes", "§Cred§Lbold", [["red", "#f55", false], ["bold", "#f55", true]]],
    ["colour keeps bold", "§lB§6gold", [["B", "#aaa", true], ["gold", "#fa0", true]]],
    ["every colour", "§0a§1b§2c§3d§4e§5f§6g§7h§8i§9j§ak§bl§cm§dn§eo§fp", [..."abcdefghijklmnop"].map((t, i) => [t, ["#000", "#00a", "#0a0", "#0aa", "#a00", "#a0a", "#fa0", "#aaa", "#555", "#55f", "#5f5", "#5ff", "#f55", "#f5f", "#ff5", "#fff"][i], false])],
    ["markup stays text", "<b>§ahi</b>", [["<b>", "#aaa", false], ["hi</b>", "#5f5", false]]],
    ["empty", "", []],
  ])("%s", (_what, text, want) => {
    expect(motdSpans(text as string).map((s) => [s.text, s.color, s.bold])).toEqual(want);
  });
});

const srv = (name: string, address: string, tags: string[] = []): DiscoverServer => ({ name, address, tags, lang: "en", icon: "", web: "", accent: "", description: { cs: "", en: "" } });
const ping = (online: number): Ping => ({ online, max: 100, motd: "", version: "", icon: null, pingMs: 5 });

describe("discovery list", () => {
  const list = [srv("Alpha", "alpha.example", ["pvp"]), srv("Beta", "beta.example", ["survival", "cz"]), srv("Gamma", "g.example", ["minigames", "pvp"]), srv("Delta", "d.example", ["anarchy"])];
  const pings = { "alpha.example": ping(5), "beta.example": null, "g.example": ping(50) };
  it.each([
    ["all, most players first, no answer last", "all", "", ["Gamma", "Alpha", "Beta", "Delta"]],
    ["by chip", "pvp", "", ["Gamma", "Alpha"]],
    ["by name, any case", "all", "  BET ", ["Beta"]],
    ["by address", "all", "d.exa", ["Delta"]],
    ["by tag text", "all", "surv", ["Beta"]],
    ["chip and search together", "cz", "alpha", []],
  ])("%s", (_what, tag, search, want) => {
    expect(visibleServers(list, tag, search, pings).map((s) => s.name)).toEqual(want);
  });

  it("reads only what it can show", () => {
    const got = readDiscover({
      featured: [{ name: "F", address: " f.example ", tags: ["SMP", 3], description: { cs: "c", en: "e" }, web: "javascript:alert(1)", accent: "red", icon: "https://x/i.png" }, { name: "no address" }],
      servers: "many",
    });
    expect(got.servers).toEqual([]);
    expect(got.featured).toEqual([{ name: "F", address: "f.example", tags: ["smp"], lang: "", icon: "https://x/i.png", web: "", accent: "", description: { cs: "c", en: "e" } }]);
    expect(readDiscover(null)).toEqual({ featured: [], servers: [] });
  });

  it("counts a saved server by its address in any letter case", () => {
    const saved = readSaved([{ id: "1", name: "x", address: "Play.Example:25565 ", instance: "", pinned: true }, "junk"]);
    expect(saved).toHaveLength(1);
    expect(savedWith(saved, "play.example:25565")?.id).toBe("1");
    expect(savedWith(saved, "play.example")).toBeUndefined();
  });
});

describe("ping pool", () => {
  it("never has more than six pings outstanding for forty servers, and answers every one", async () => {
    const addresses = Array.from({ length: 40 }, (_, i) => `s${i}.example`);
    let inFlight = 0;
    let most = 0;
    const answered: string[] = [];
    await pingPool(
      addresses,
      6,
      async (a) => {
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise((r) => setTimeout(r, 1 + (a.length % 3)));
        inFlight--;
        if (a === "s7.example") throw new Error("down");
        return ping(1);
      },
      (a, r) => answered.push(`${a}:${r ? "up" : "down"}`),
    );
    expect(most).toBe(6);
    expect(answered).toHaveLength(40);
    expect(answered).toContain("s7.example:down");
  });

  it("stops taking addresses once the page is gone", async () => {
    let alive = true;
    const asked: string[] = [];
    await pingPool(["a", "b", "c", "d"], 2, async (a) => {
      asked.push(a);
      await Promise.resolve();
      alive = false;
      return 1;
    }, () => undefined, () => alive);
    expect(asked).toEqual(["a", "b"]);
  });
});

describe("joining and showing", () => {
  const inst = (id: string) => ({ id, name: id, mcVersion: "1.21.11", loader: "fabric" }) as Instance;
  it.each([
    ["its own instance", [inst("a"), inst("b")], "b", "b"],
    ["a deleted instance joins with the first", [inst("a"), inst("b")], "gone", "a"],
    ["none chosen joins with the first", [inst("a")], "", "a"],
    ["no instances", [], "a", null],
  ])("%s", (_what, list, id, want) => expect(joinInstance(list as Instance[], id as string)?.id ?? null).toBe(want));

  it("makes the share link from the trimmed, lower-cased address", () => {
    expect(shareLink("  Play.Example:25565 ", "https://zarvo.example/")).toBe("https://zarvo.example/zarvo/s/play.example%3A25565");
  });

  it.each([
    ["cs", ping(1234), "1 234 / 100 hráčů"],
    ["en", { ...ping(1234), version: "Paper 1.21" }, "1,234 / 100 players · Paper 1.21"],
    ["cs", null, "– / – hráčů"],
  ])("players in %s", (lang, p, want) => {
    setLang(lang);
    expect(playersText(p as Ping | null).replace(/\u00a0/g, " ")).toBe(want);
  });

  it("fills the bar at most full", () => {
    expect(fillPercent({ ...ping(150), max: 100 })).toBe(100);
    expect(fillPercent({ ...ping(0), max: 0 })).toBe(0);
    expect(fillPercent(null)).toBe(0);
  });

  it("reads a ping answer and nothing else as one", () => {
    expect(readPing({ online: 3, max: -1, motd: 5, version: "v", icon: "", pingMs: 12 })).toEqual({ online: 3, max: 0, motd: "", version: "v", icon: null, pingMs: 12 });
    expect(readPing(null)).toBeNull();
  });
});
