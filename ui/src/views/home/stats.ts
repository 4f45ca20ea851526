// Play statistics of the profile and the recaps, and which recaps the home
// page offers on a given day. Pure functions: the views fetch the inputs.
import { fmtDuration, fmtFixed } from "../../store/format";
import { locale, plural, tr } from "../../i18n";
import type { Instance, PvpStats } from "../../types";

export interface Session {
  instance: string;
  name: string;
  mc: string;
  loader: string;
  placeKind: string;
  place: string;
  /** Unix seconds. */
  start: number;
  secs: number;
}

/** A year, or a month (0–11) of it. */
export interface Period {
  year: number;
  month?: number;
}

export interface Ranked {
  name: string;
  secs: number;
}

export interface PlayStats {
  played: number;
  topInstance: Ranked | null;
  topServer: Ranked | null;
  topVersion: Ranked | null;
  longest: Session | null;
  clips: number;
  /** Sessions counted for the period (0 means no history for it). */
  sessions: number;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === "string" ? v : "");

/** The history as the back end answers it; anything unreadable counts as no session. */
export function readSessions(raw: unknown): Session[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
    .map((s) => ({
      instance: str(s.instance),
      name: str(s.name),
      mc: str(s.mc),
      loader: str(s.loader),
      placeKind: str(s.placeKind),
      place: str(s.place),
      start: num(s.start),
      secs: Math.max(0, num(s.secs)),
    }));
}

/** Clip modification times in seconds; the list gives milliseconds. */
export function readClipTimes(raw: unknown): number[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((c) => (c && typeof c === "object" ? num((c as { modified?: unknown }).modified) / 1000 : 0));
}

export function inPeriod(unixSecs: number, p: Period | null): boolean {
  if (!p) return true;
  const d = new Date(unixSecs * 1000);
  return d.getFullYear() === p.year && (p.month === undefined || d.getMonth() === p.month);
}

/** The largest summed seconds per key; ties keep the key found first. */
function top(sessions: Session[], key: (s: Session) => string): Ranked | null {
  const sums = new Map<string, number>();
  for (const s of sessions) {
    const k = key(s);
    if (!k) continue;
    sums.set(k, (sums.get(k) ?? 0) + s.secs);
  }
  let best: Ranked | null = null;
  for (const [name, secs] of sums) if (!best || secs > best.secs) best = { name, secs };
  return best;
}

export function playStats(input: { sessions: Session[]; clipTimes: number[]; instances: Instance[] }, period: Period | null, now = new Date()): PlayStats {
  const sessions = input.sessions.filter((s) => inPeriod(s.start, period));
  const clips = input.clipTimes.filter((t) => inPeriod(t, period)).length;
  const firstYear = input.sessions.length ? new Date(input.sessions[0].start * 1000).getFullYear() : now.getFullYear();
  const whole = !period || (period.month === undefined && period.year === firstYear);
  const sessionSum = sessions.reduce((a, s) => a + s.secs, 0);
  let played = sessionSum;
  let topInstance: Ranked | null;
  if (whole) {
    const total = input.instances.reduce((a, i) => a + Math.max(0, num(i.playtimeSecs)), 0);
    played = Math.max(total, sessionSum);
    topInstance = null;
    for (const i of input.instances) {
      const secs = Math.max(0, num(i.playtimeSecs));
      if (secs > 0 && (!topInstance || secs > topInstance.secs)) topInstance = { name: i.name, secs };
    }
  } else {
    topInstance = top(sessions, (s) => s.name);
  }
  let longest: Session | null = null;
  for (const s of sessions) if (!longest || s.secs > longest.secs) longest = s;
  return {
    played,
    topInstance,
    topServer: top(
      sessions.filter((s) => s.placeKind === "server"),
      (s) => s.place,
    ),
    topVersion: top(sessions, (s) => s.mc),
    longest,
    clips,
    sessions: sessions.length,
  };
}

// ---- which recaps are offered ----

export interface Offers {
  monthly: Period | null;
  yearly: Period | null;
}

/** The previous month during a month's first 7 days; the year in December and the first 7 days of January. */
export function recapOffers(now: Date): Offers {
  const y = now.getFullYear();
  const m = now.getMonth();
  const early = now.getDate() <= 7;
  return {
    monthly: early ? (m === 0 ? { year: y - 1, month: 11 } : { year: y, month: m - 1 }) : null,
    yearly: m === 11 ? { year: y } : m === 0 && early ? { year: y - 1 } : null,
  };
}

export const monthlyKey = (p: Period) => `zarvo.monthly.${p.year}-${p.month ?? 0}`;

/** True the first time it is asked for a month's recap (remembered across restarts). */
export function firstMonthlyNotice(p: Period, storage: Pick<Storage, "getItem" | "setItem">): boolean {
  const key = monthlyKey(p);
  try {
    if (storage.getItem(key)) return false;
    storage.setItem(key, "1");
  } catch {
    // A storage that refuses writes would toast on every visit: stay quiet instead.
    return false;
  }
  return true;
}

export const monthName = (p: Period) => new Date(p.year, p.month ?? 0, 1).toLocaleDateString(locale(), { month: "long" });
export const monthYear = (p: Period) => new Date(p.year, p.month ?? 0, 1).toLocaleDateString(locale(), { month: "long", year: "numeric" });

export const hours = (secs: number) => `${fmtFixed(secs / 3600, 1)} h`;

// ---- what the profile, the recap and the picture show ----

export interface Row {
  label: string;
  value: string;
}

export interface Slide {
  key: string;
  value: string;
  text: string;
  note?: string;
}

export interface Extras {
  pvp: PvpStats | null;
  secrets: number;
}

const hasPvp = (p: PvpStats | null): p is PvpStats => !!p && (num(p.kills) > 0 || num(p.deaths) > 0);

export function profileRows(s: PlayStats, x: Extras): Row[] {
  const rows: Row[] = [
    { label: tr("Odehráno", "Played"), value: fmtDuration(s.played) },
    { label: tr("Nejhranější instance", "Most played instance"), value: s.topInstance?.name ?? "—" },
    { label: tr("Oblíbený server", "Favourite server"), value: s.topServer?.name ?? "—" },
    { label: tr("Klipy", "Clips"), value: String(s.clips) },
  ];
  if (hasPvp(x.pvp)) rows.push({ label: tr("Zabití / smrti", "Kills / deaths"), value: `${x.pvp.kills} / ${x.pvp.deaths}` });
  rows.push({ label: tr("Tajemství", "Secrets"), value: `${x.secrets} / 10` });
  return rows;
}

export function summaryRows(s: PlayStats, p: Period, x: Extras): Row[] {
  const monthly = p.month !== undefined;
  const rows: Row[] = [{ label: tr("Odehráno", "Played"), value: hours(s.played) }];
  if (s.topInstance) rows.push({ label: monthly ? tr("Instance měsíce", "Instance of the month") : tr("Instance roku", "Instance of the year"), value: s.topInstance.name });
  if (s.topServer) rows.push({ label: monthly ? tr("Server měsíce", "Server of the month") : tr("Server roku", "Server of the year"), value: s.topServer.name });
  rows.push({ label: tr("Klipy", "Clips"), value: String(s.clips) });
  if (hasPvp(x.pvp)) rows.push({ label: tr("Zabití / smrti", "Kills / deaths"), value: `${x.pvp.kills} / ${x.pvp.deaths}` });
  return rows;
}

/** The slides of a recap, skipping those without data. */
export function recapSlides(s: PlayStats, p: Period, x: Extras): Slide[] {
  const monthly = p.month !== undefined;
  const period = monthly ? tr("za měsíc", `in ${monthYear(p)}`) : tr("za rok", `in ${p.year}`);
  const out: Slide[] = [];
  if (s.played > 0) out.push({ key: "hours", value: hours(s.played), text: tr(`Tolik jsi ${period} odehrál přes Zarvo.`, `That's how long you played through Zarvo ${period}.`) });
  if (s.topInstance)
    out.push({ key: "instance", value: s.topInstance.name, text: tr(`Tvoje nejhranější instance: ${fmtDuration(s.topInstance.secs)}.`, `Your most played instance: ${fmtDuration(s.topInstance.secs)}.`) });
  if (s.topServer)
    out.push({
      key: "server",
      value: s.topServer.name,
      text: monthly
        ? tr(`Tvůj server měsíce: ${fmtDuration(s.topServer.secs)} na něm.`, `Your server of the month: ${fmtDuration(s.topServer.secs)} on it.`)
        : tr(`Tvůj server roku: ${fmtDuration(s.topServer.secs)} na něm.`, `Your server of the year: ${fmtDuration(s.topServer.secs)} on it.`),
    });
  if (s.topVersion) out.push({ key: "version", value: s.topVersion.name, text: tr("Verze Minecraftu, kterou jsi hrál nejvíc.", "The Minecraft version you played the most.") });
  if (s.clips > 0) out.push({ key: "clips", value: String(s.clips), text: plural(s.clips, [`klip jsi ${period} uložil.`, `klipy jsi ${period} uložil.`, `klipů jsi ${period} uložil.`], [`clip you saved ${period}.`, `clips you saved ${period}.`]) });
  if (!monthly && hasPvp(x.pvp))
    out.push({
      key: "pvp",
      value: `${x.pvp.kills} / ${x.pvp.deaths}`,
      text: tr(`Zabití / smrti · nejlepší kombo ${num(x.pvp.bestCombo)}`, `Kills / deaths · best combo ${num(x.pvp.bestCombo)}`),
    });
  if (s.longest && s.longest.secs > 0)
    out.push({ key: "longest", value: fmtDuration(s.longest.secs), text: tr(`Nejdelší hraní v kuse: ${s.longest.name}.`, `Your longest session in one go: ${s.longest.name}.`) });
  if (!monthly && x.secrets > 0) out.push({ key: "secrets", value: String(x.secrets), text: tr("nalezených tajemství v launcheru.", "secrets found in the launcher.") });
  if (!monthly && out.length)
    out[0] = {
      ...out[0],
      note: tr(
        "Započítaný je i všechen čas odehraný před touhle verzí. Servery a nejdelší hraní se zapisují od verze 1.1.",
        "All the time played before this version counts too. Servers and the longest session are recorded from version 1.1.",
      ),
    };
  return out;
}

export const recapTitle = (p: Period) =>
  p.month !== undefined ? tr(`Tvůj ${monthName(p)} ${p.year} v Zarvou`, `Your ${monthName(p)} ${p.year} in Zarvo`) : `Zarvo Wrapped ${p.year}`;

export const pictureTitle = (p: Period | null) => (!p ? tr("Profil hráče", "Player profile") : p.month !== undefined ? `${monthName(p)} ${p.year}` : `Wrapped ${p.year}`);

export const pictureFileName = (p: Period | null, player: string) =>
  !p ? `zarvo-${player.replace(/[^\p{L}\p{N}_-]+/gu, "_") || "player"}.png` : p.month !== undefined ? `zarvo-wrapped-${p.year}-${p.month + 1}.png` : `zarvo-wrapped-${p.year}.png`;
