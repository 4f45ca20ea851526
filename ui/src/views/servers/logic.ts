// The servers page's rules: message-of-the-day colours, the discovery list's
// filter and order, the ping pool and which instance joins a server.
import { isEn, locale, tr } from "../../i18n";
import type { Instance } from "../../types";

export interface SavedServer {
  id: string;
  name: string;
  address: string;
  instance: string;
  pinned: boolean;
}

export interface Ping {
  online: number;
  max: number;
  motd: string;
  version: string;
  icon: string | null;
  pingMs: number;
}

export interface DiscoverServer {
  name: string;
  address: string;
  tags: string[];
  lang: string;
  icon: string;
  web: string;
  accent: string;
  description: { cs: string; en: string };
}

export interface DiscoverList {
  featured: DiscoverServer[];
  servers: DiscoverServer[];
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

export function readSaved(raw: unknown): SavedServer[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
    .map((s) => ({ id: str(s.id), name: str(s.name), address: str(s.address), instance: str(s.instance), pinned: s.pinned === true }));
}

/** A ping answer the page can show, or null (no answer). */
export function readPing(raw: unknown): Ping | null {
  if (!raw || typeof raw !== "object") return null;
  const p = raw as Record<string, unknown>;
  return {
    online: num(p.online),
    max: num(p.max),
    motd: str(p.motd),
    version: str(p.version),
    icon: typeof p.icon === "string" && p.icon !== "" ? p.icon : null,
    pingMs: num(p.pingMs),
  };
}

function readEntry(raw: unknown): DiscoverServer | null {
  if (!raw || typeof raw !== "object") return null;
  const e = raw as Record<string, unknown>;
  const address = str(e.address).trim();
  if (!address) return null;
  const d = e.description && typeof e.description === "object" ? (e.description as Record<string, unknown>) : {};
  return {
    name: str(e.name) || address,
    address,
    tags: Array.isArray(e.tags) ? e.tags.filter((t): t is string => typeof t === "string").map((t) => t.toLowerCase()) : [],
    lang: str(e.lang),
    icon: str(e.icon),
    web: /^https?:\/\//i.test(str(e.web)) ? str(e.web) : "",
    accent: /^#[0-9a-f]{6}$/i.test(str(e.accent)) ? str(e.accent) : "",
    description: { cs: str(d.cs), en: str(d.en) },
  };
}

/** The list as the page reads it: entries without an address are left out. */
export function readDiscover(raw: unknown): DiscoverList {
  const o = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const list = (v: unknown) => (Array.isArray(v) ? v.map(readEntry).filter((e): e is DiscoverServer => e !== null) : []);
  return { featured: list(o.featured), servers: list(o.servers) };
}

// ---- message of the day ----

export interface MotdSpan {
  text: string;
  color: string;
  bold: boolean;
}

const MOTD_COLOURS: Record<string, string> = {
  "0": "#000",
  "1": "#00a",
  "2": "#0a0",
  "3": "#0aa",
  "4": "#a00",
  "5": "#a0a",
  "6": "#fa0",
  "7": "#aaa",
  "8": "#555",
  "9": "#55f",
  a: "#5f5",
  b: "#5ff",
  c: "#f55",
  d: "#f5f",
  e: "#ff5",
  f: "#fff",
};
const MOTD_BASE = "#aaa";

/**
 * The text in runs of one colour and weight. A code is "§" and the character
 * after it: a colour sets the colour, "l" makes the rest bold, "r" goes back to
 * grey and normal weight; any other code is dropped with its character.
 */
export function motdSpans(text: string): MotdSpan[] {
  const out: MotdSpan[] = [];
  let color = MOTD_BASE;
  let bold = false;
  let run = "";
  const flush = () => {
    if (run) out.push({ text: run, color, bold });
    run = "";
  };
  const chars = Array.from(text);
  for (let i = 0; i < chars.length; i++) {
    if (chars[i] !== "§") {
      run += chars[i];
      continue;
    }
    const code = (chars[i + 1] ?? "").toLowerCase();
    i++;
    if (code in MOTD_COLOURS) {
      flush();
      color = MOTD_COLOURS[code];
    } else if (code === "l") {
      flush();
      bold = true;
    } else if (code === "r") {
      flush();
      color = MOTD_BASE;
      bold = false;
    }
  }
  flush();
  return out;
}

// ---- discovery ----

export const TAG_CHIPS: { value: string; cs: string; en: string }[] = [
  { value: "all", cs: "Vše", en: "All" },
  { value: "pvp", cs: "PvP", en: "PvP" },
  { value: "minigames", cs: "Minihry", en: "Minigames" },
  { value: "survival", cs: "Survival", en: "Survival" },
  { value: "smp", cs: "SMP", en: "SMP" },
  { value: "skyblock", cs: "SkyBlock", en: "SkyBlock" },
  { value: "rpg", cs: "RPG", en: "RPG" },
  { value: "prison", cs: "Prison", en: "Prison" },
  { value: "anarchy", cs: "Anarchy", en: "Anarchy" },
  { value: "cz", cs: "Česko", en: "Czech" },
];

export const tagLabel = (tag: string): string => {
  const chip = TAG_CHIPS.find((c) => c.value === tag);
  return chip ? tr(chip.cs, chip.en) : tag;
};

export const describe = (s: DiscoverServer): string => (isEn() ? s.description.en : s.description.cs);

/** Pings by address: undefined while pending, null for no answer. */
export type Pings = Record<string, Ping | null | undefined>;

/** The chip's and the search's servers, most players first, unanswered last. */
export function visibleServers(list: DiscoverServer[], tag: string, search: string, pings: Pings): DiscoverServer[] {
  const q = search.trim().toLowerCase();
  const shown = list.filter(
    (s) =>
      (tag === "all" || s.tags.includes(tag)) &&
      (!q || s.name.toLowerCase().includes(q) || s.address.toLowerCase().includes(q) || s.tags.some((t) => t.includes(q))),
  );
  const players = (s: DiscoverServer) => {
    const p = pings[s.address];
    return p ? p.online : -1;
  };
  return shown.map((s, i) => ({ s, i })).sort((a, b) => players(b.s) - players(a.s) || a.i - b.i).map((x) => x.s);
}

export const sameAddress = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

export const savedWith = (saved: SavedServer[], address: string): SavedServer | undefined => saved.find((s) => sameAddress(s.address, address));

/**
 * Runs fn for every item with at most `limit` at once: that many workers take
 * items from one queue. A failure counts as no answer (null).
 */
export async function pingPool<T>(items: string[], limit: number, fn: (item: string) => Promise<T>, done: (item: string, r: T | null) => void, alive: () => boolean = () => true): Promise<void> {
  const queue = [...items];
  const worker = async () => {
    for (let item = queue.shift(); item !== undefined && alive(); item = queue.shift()) {
      let r: T | null = null;
      try {
        r = await fn(item);
      } catch {
        r = null;
      }
      if (alive()) done(item, r);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

// ---- joining ----

/** The server's instance while it exists, else the first instance; none without instances. */
export function joinInstance(instances: Instance[], id: string | undefined): Instance | null {
  return instances.find((i) => i.id === id) ?? instances[0] ?? null;
}

export const fmtCount = (n: number) => n.toLocaleString(locale());

/** "{online} / {max} hráčů · {version}", a dash without an answer. */
export function playersText(p: Ping | null | undefined): string {
  if (!p) return tr("– / – hráčů", "– / – players");
  const base = tr(`${fmtCount(p.online)} / ${fmtCount(p.max)} hráčů`, `${fmtCount(p.online)} / ${fmtCount(p.max)} players`);
  return p.version ? `${base} · ${p.version}` : base;
}

/** The bar's fill, 0 to 100. */
export const fillPercent = (p: Ping | null | undefined) => (p && p.max > 0 ? Math.min(100, (p.online / p.max) * 100) : 0);

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
/** Where shared server links point (a setting of the build). */
export const SHARE_HOST = env.VITE_SERVER_SHARE_HOST ?? "https://zarvo.cz";
/** The editor's example address (a setting of the build). */
export const ADDRESS_EXAMPLE = env.VITE_SERVER_ADDRESS_EXAMPLE ?? "torvane.zarvo.cz";

export function shareLink(address: string, host: string = SHARE_HOST): string {
  return `${host.replace(/\/+$/, "")}/zarvo/s/${encodeURIComponent(address.trim().toLowerCase())}`;
}

export const MASK = "••••••";
