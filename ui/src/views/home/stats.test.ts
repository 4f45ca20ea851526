import { afterEach, describe, expect, it } from "vitest";
import { setLang } from "../../i18n";
import type { Instance } from "../../types";
import {
  firstMonthlyNotice,
  pictureFileName,
  playStats,
  profileRows,
  readClipTimes,
  readSessions,
  recapOffers,
  recapSlides,
  recapTitle,
  summaryRows,
  type Session,
} from "./stats";

const at = (y: number, m: number, d = 10, h = 12) => Math.floor(new Date(y, m, d, h).getTime() / 1000);
const S = (o: Partial<Session>): Session => ({ instance: "a", name: "A", mc: "1.21.11", loader: "fabric", placeKind: "world", place: "", start: at(2025, 5), secs: 60, ...o });
const I = (name: string, playtimeSecs: number): Instance => ({ id: name, name, mcVersion: "1.21.11", loader: "fabric", playtimeSecs });

afterEach(() => setLang("cs"));

describe("play statistics", () => {
  const sessions = [
    S({ name: "Alpha", start: at(2025, 0), secs: 100, placeKind: "server", place: "hub.example", mc: "1.21.10" }),
    S({ name: "Beta", start: at(2026, 2, 3), secs: 500, placeKind: "server", place: "smp.example", mc: "26.1" }),
    S({ name: "Alpha", start: at(2026, 2, 20), secs: 300, placeKind: "server", place: "hub.example", mc: "1.21.11" }),
    S({ name: "Alpha", start: at(2026, 2, 21), secs: 300, placeKind: "world", place: "My world", mc: "1.21.11" }),
    S({ name: "Gamma", start: at(2026, 3, 1), secs: 50 }),
  ];
  const instances = [I("Alpha", 9000), I("Beta", 20000), I("Gamma", 0)];
  const input = { sessions, clipTimes: [at(2026, 2, 5) * 1000, at(2026, 2, 6) * 1000, at(2025, 1) * 1000].map((t) => t / 1000), instances };

  it("a month sums its own sessions and ranks names by their seconds", () => {
    const s = playStats(input, { year: 2026, month: 2 });
    expect(s.played).toBe(1100);
    expect(s.topInstance).toEqual({ name: "Alpha", secs: 600 });
    // Only server sessions count for the server, and hub's 300 loses to smp's 500.
    expect(s.topServer).toEqual({ name: "smp.example", secs: 500 });
    expect(s.topVersion).toEqual({ name: "1.21.11", secs: 600 });
    expect(s.longest?.secs).toBe(500);
    expect(s.clips).toBe(2);
  });

  it("the year of the first session and the profile take the instances' play time", () => {
    for (const p of [null, { year: 2025 }]) {
      const s = playStats(input, p);
      expect(s.played).toBe(29000);
      expect(s.topInstance).toEqual({ name: "Beta", secs: 20000 });
    }
    // A later year is not whole: its sessions only.
    const later = playStats(input, { year: 2026 });
    expect(later.played).toBe(1150);
    expect(later.topInstance).toEqual({ name: "Alpha", secs: 600 });
  });

  it("the history outweighs the instances when it holds more", () => {
    expect(playStats({ sessions, clipTimes: [], instances: [I("Alpha", 10)] }, null).played).toBe(1250);
  });

  it("without history the current year is whole", () => {
    const s = playStats({ sessions: [], clipTimes: [], instances: [I("Old", 4000)] }, { year: 2026 }, new Date(2026, 11, 1));
    expect(s.played).toBe(4000);
    expect(s.topInstance?.name).toBe("Old");
    expect(s.topServer).toBeNull();
    expect(s.longest).toBeNull();
  });

  it("ties keep the first found", () => {
    const s = playStats({ sessions: [S({ name: "X", secs: 10, mc: "a" }), S({ name: "Y", secs: 10, mc: "b" })], clipTimes: [], instances: [] }, { year: 2025, month: 5 });
    expect(s.topInstance?.name).toBe("X");
    expect(s.topVersion?.name).toBe("a");
    expect(s.longest?.name).toBe("X");
  });

  it("reads what the back end answers, dropping what is not a session", () => {
    expect(readSessions(null)).toEqual([]);
    expect(readSessions([1, null, { name: "A", secs: -5, start: "x" }])).toEqual([S({ instance: "", name: "A", mc: "", loader: "", placeKind: "", place: "", start: 0, secs: 0 })]);
    // Clip times come in milliseconds.
    expect(readClipTimes([{ modified: 5000 }, {}, "x"])).toEqual([5, 0, 0]);
    expect(readClipTimes({})).toEqual([]);
  });
});

describe("recap offers", () => {
  it.each([
    [new Date(2026, 2, 1), { year: 2026, month: 1 }, null],
    [new Date(2026, 2, 7, 23), { year: 2026, month: 1 }, null],
    [new Date(2026, 2, 8), null, null],
    [new Date(2026, 11, 15), null, { year: 2026 }],
    [new Date(2026, 11, 3), { year: 2026, month: 10 }, { year: 2026 }],
    [new Date(2027, 0, 5), { year: 2026, month: 11 }, { year: 2026 }],
    [new Date(2027, 0, 8), null, null],
  ])("on %s: monthly %j, yearly %j", (now, monthly, yearly) => {
    expect(recapOffers(now)).toEqual({ monthly, yearly });
  });

  it("the monthly notice is given once per month, remembered in storage", () => {
    const m = new Map<string, string>();
    const storage = { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
    expect(firstMonthlyNotice({ year: 2026, month: 1 }, storage)).toBe(true);
    expect(firstMonthlyNotice({ year: 2026, month: 1 }, storage)).toBe(false);
    expect([...m.keys()]).toEqual(["zarvo.monthly.2026-1"]);
    expect(firstMonthlyNotice({ year: 2026, month: 2 }, storage)).toBe(true);
    const refusing = { getItem: () => null, setItem: () => { throw new Error("quota"); } };
    expect(firstMonthlyNotice({ year: 2026, month: 1 }, refusing)).toBe(false);
  });
});

describe("what the profile and the recaps show", () => {
  const sessions = [S({ name: "Alpha", secs: 7200, placeKind: "server", place: "hub", start: at(2026, 2) }), S({ name: "Beta", secs: 1800, start: at(2026, 2, 11) })];
  const stats = playStats({ sessions, clipTimes: [], instances: [] }, { year: 2026, month: 2 });

  it("a monthly recap skips the slides without data and the yearly-only ones", () => {
    const slides = recapSlides(stats, { year: 2026, month: 2 }, { pvp: { kills: 3, deaths: 1, bestCombo: 4, hits: 9 }, secrets: 2 });
    expect(slides.map((s) => s.key)).toEqual(["hours", "instance", "server", "version", "longest"]);
    expect(slides[0].value).toBe("2,5 h");
    expect(slides[0].note).toBeUndefined();
    expect(slides[2].text).toBe("Tvůj server měsíce: 2 h 0 min na něm.");
  });

  it("a yearly recap adds PvP, secrets and the note on its first slide", () => {
    const y = playStats({ sessions: [S({ start: at(2024, 1) }), ...sessions], clipTimes: [at(2026, 4)], instances: [] }, { year: 2026 });
    const slides = recapSlides(y, { year: 2026 }, { pvp: { kills: 3, deaths: 1, bestCombo: 4, hits: 9 }, secrets: 2 });
    expect(slides.map((s) => s.key)).toEqual(["hours", "instance", "server", "version", "clips", "pvp", "longest", "secrets"]);
    expect(slides[0].note).toMatch(/^Započítaný je i všechen čas/);
    expect(recapSlides(playStats({ sessions: [], clipTimes: [], instances: [] }, { year: 2026 }), { year: 2026 }, { pvp: null, secrets: 0 })).toEqual([]);
  });

  it("rows and titles in both languages", () => {
    expect(profileRows(stats, { pvp: { kills: 0, deaths: 0, bestCombo: 0, hits: 0 }, secrets: 3 }).map((r) => r.label)).toEqual([
      "Odehráno",
      "Nejhranější instance",
      "Oblíbený server",
      "Klipy",
      "Tajemství",
    ]);
    expect(summaryRows(stats, { year: 2026, month: 2 }, { pvp: { kills: 1, deaths: 0, bestCombo: 0, hits: 0 }, secrets: 0 })).toEqual([
      { label: "Odehráno", value: "2,5 h" },
      { label: "Instance měsíce", value: "Alpha" },
      { label: "Server měsíce", value: "hub" },
      { label: "Klipy", value: "0" },
      { label: "Zabití / smrti", value: "1 / 0" },
    ]);
    expect(recapTitle({ year: 2026, month: 2 })).toBe("Tvůj březen 2026 v Zarvou");
    expect(recapTitle({ year: 2026 })).toBe("Zarvo Wrapped 2026");
    setLang("en");
    expect(recapTitle({ year: 2026, month: 2 })).toBe("Your March 2026 in Zarvo");
    expect(summaryRows(stats, { year: 2026 }, { pvp: null, secrets: 0 }).map((r) => r.label)).toEqual(["Played", "Instance of the year", "Server of the year", "Clips"]);
  });

  it.each([
    [null, "Steve", "zarvo-Steve.png"],
    [null, "../../x", "zarvo-_x.png"],
    [{ year: 2026 }, "Steve", "zarvo-wrapped-2026.png"],
    [{ year: 2026, month: 0 }, "Steve", "zarvo-wrapped-2026-1.png"],
  ])("picture file name for %j of %s is %s", (p, player, want) => {
    expect(pictureFileName(p, player)).toBe(want);
  });
});
