// What the instance page decides without React: tabs, content filters and
// update offers, the log's limits, the settings form and the plan dialogs.
import { tr } from "../../i18n";
import { ZARVO_MOD_VERSIONS } from "../../store/format";
import type { ContentItem, Instance } from "../../types";

export type TabKey = "content" | "profiles" | "worlds" | "backups" | "log" | "settings";
export const TABS: { key: TabKey; cs: string; en: string }[] = [
  { key: "content", cs: "Obsah", en: "Content" },
  { key: "profiles", cs: "Profily modů", en: "Mod profiles" },
  { key: "worlds", cs: "Světy", en: "Worlds" },
  { key: "backups", cs: "Zálohy", en: "Backups" },
  { key: "log", cs: "Log", en: "Log" },
  { key: "settings", cs: "Nastavení", en: "Settings" },
];
export const tabOf = (tab: string | undefined): TabKey => (TABS.some((t) => t.key === tab) ? (tab as TabKey) : "content");

/** The tab an arrow, Home or End key moves to from `cur`, or null for other keys. */
export function tabKeyMove(cur: TabKey, key: string): TabKey | null {
  const i = TABS.findIndex((t) => t.key === cur);
  const n = TABS.length;
  if (key === "ArrowRight") return TABS[(i + 1) % n].key;
  if (key === "ArrowLeft") return TABS[(i - 1 + n) % n].key;
  if (key === "Home") return TABS[0].key;
  if (key === "End") return TABS[n - 1].key;
  return null;
}

export type Kind = ContentItem["kind"];
export const KINDS: { key: Kind; cs: string; en: string }[] = [
  { key: "mod", cs: "Mody", en: "Mods" },
  { key: "resourcepack", cs: "Resource packy", en: "Resource packs" },
  { key: "shader", cs: "Shadery", en: "Shaders" },
];
export const kindLabel = (k: Kind) => {
  const e = KINDS.find((x) => x.key === k);
  return e ? tr(e.cs, e.en) : k;
};

export function countKinds(items: ContentItem[]): Record<Kind, number> {
  const out: Record<Kind, number> = { mod: 0, resourcepack: 0, shader: 0 };
  for (const i of items) if (i.kind in out) out[i.kind]++;
  return out;
}

/** Items of one kind whose title holds the search, ignoring case. */
export function filterItems(items: ContentItem[], kind: Kind, q: string): ContentItem[] {
  const needle = q.trim().toLowerCase();
  return items.filter((i) => i.kind === kind && (!needle || i.title.toLowerCase().includes(needle)));
}

/** An offer of `check_updates`, sent back unchanged. */
export interface UpdateOffer {
  file: string;
  kind: string;
  newVersion: string;
  [k: string]: unknown;
}
const bareFile = (f: string) => (f.endsWith(".disabled") ? f.slice(0, -".disabled".length) : f);
export const offerKey = (kind: string, file: string) => `${kind}\u0000${bareFile(file)}`;
/** The offer for an item: matched by file (without ".disabled") and kind. */
export function offerFor(offers: UpdateOffer[], item: ContentItem): UpdateOffer | undefined {
  const key = offerKey(item.kind, item.file);
  return offers.find((o) => offerKey(o.kind, o.file) === key);
}
/** The offers left once `applied` went through, less those that failed. */
export function offersLeft(offers: UpdateOffer[], applied: UpdateOffer[]): UpdateOffer[] {
  const gone = new Set(applied.map((o) => offerKey(o.kind, o.file)));
  return offers.filter((o) => !gone.has(offerKey(o.kind, o.file)));
}
/** The `apply_updates` answer: a JSON list of texts in a string (or the list itself). */
export function updateProblems(answer: unknown): string[] {
  let v = answer;
  if (typeof answer === "string") {
    try {
      v = JSON.parse(answer);
    } catch {
      return answer.trim() ? [answer] : [];
    }
  }
  return Array.isArray(v) ? v.map((x) => String(x)) : [];
}

// Settings of the build; unset hides the offer or the button.
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
export const HOTWIRE_SLUG = env.VITE_HOTWIRE_SLUG ?? "";
export const HOTWIRE_ID = env.VITE_HOTWIRE_ID ?? "";
export const OPTIFINE_URL = env.VITE_OPTIFINE_URL ?? "";
export const HOTWIRE_HIDE_KEY = "vq.hotwire.hide";

/** The Hotwire offer shows for fabric 26.x instances that lack it (and only with a slug to install). */
export function hotwireOffered(inst: Pick<Instance, "loader" | "mcVersion">, items: ContentItem[], slug: string, projectId: string, hidden: boolean): boolean {
  if (!slug || hidden || inst.loader !== "fabric" || !inst.mcVersion.startsWith("26.")) return false;
  return !items.some(
    (i) => (!!projectId && i.projectId === projectId) || i.title.toLowerCase().includes("hotwire") || i.file.toLowerCase().includes("hotwire"),
  );
}

/** The OptiFine hint: forge 1.8.x without an OptiFine jar. */
export function optifineHinted(inst: Pick<Instance, "loader" | "mcVersion">, items: ContentItem[]): boolean {
  if (inst.loader !== "forge" || !/^1\.8(\.|$)/.test(inst.mcVersion)) return false;
  return !items.some((i) => i.kind === "mod" && (i.title.toLowerCase().includes("optifine") || i.file.toLowerCase().includes("optifine")));
}

/**
 * The rows of a list of `count` rows `pitch` apart to draw when the part from
 * `top` (in the list's own coordinates) to `top + height` is in sight: those
 * in sight and `overscan` on either side, so the next Tab or a short scroll
 * finds its row drawn.
 */
export function windowRange(top: number, height: number, pitch: number, count: number, overscan = 8): { first: number; last: number } {
  if (count <= 0 || pitch <= 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.min(count, Math.floor(top / pitch)) - overscan);
  const last = Math.min(count, Math.max(0, Math.ceil((top + Math.max(0, height)) / pitch)) + overscan);
  return { first: Math.min(first, last), last };
}

/**
 * Local paths of a shell drop: only `file://` addresses on this machine
 * count; anything else the shell might pass is left out.
 */
export function droppedPaths(payload: unknown): string[] {
  const list = Array.isArray(payload) ? payload : payload && typeof payload === "object" && Array.isArray((payload as { paths?: unknown }).paths) ? (payload as { paths: unknown[] }).paths : [];
  const out: string[] = [];
  for (const v of list) {
    if (typeof v !== "string") continue;
    let url: URL;
    try {
      url = new URL(v);
    } catch {
      continue;
    }
    if (url.protocol !== "file:" || (url.host !== "" && url.host !== "localhost")) continue;
    let path: string;
    try {
      path = decodeURIComponent(url.pathname);
    } catch {
      continue;
    }
    if (!path.startsWith("/") || path.includes("\0")) continue;
    out.push(path);
  }
  return out;
}

// ---- log ----
export const LOG_MAX = 3000;
export const LOG_KEEP = 2500;
/** One line added to the list: past the limit only the last 2500 remain before it. */
export function pushLine(lines: string[], line: string): string[] {
  const base = lines.length > LOG_MAX ? lines.slice(-LOG_KEEP) : lines;
  return [...base, line];
}
/** Adds a batch line by line, as the events came. */
export function pushLines(lines: string[], batch: string[]): string[] {
  let out = lines;
  for (const l of batch) {
    if (out.length > LOG_MAX) out = out.slice(-LOG_KEEP);
    out = out === lines ? [...out, l] : (out.push(l), out);
  }
  return out;
}
export function lineClass(line: string): string {
  const l = line.toLowerCase();
  if (l.includes("error") || l.includes("exception") || l.includes("fatal")) return "err";
  if (l.includes("warn")) return "warn";
  return "";
}
export function filterLog(lines: string[], q: string): string[] {
  const f = q.trim().toLowerCase();
  return f ? lines.filter((l) => l.toLowerCase().includes(f)) : lines;
}
/**
 * Joins the buffered lines with the events that came while they were asked
 * for. The buffer already holds the events sent before it was read: the
 * longest tail of the buffer that is a head of the events is counted once.
 */
export function joinLog(buffered: string[], early: string[]): string[] {
  const max = Math.min(buffered.length, early.length);
  for (let k = max; k > 0; k--) {
    let same = true;
    for (let i = 0; i < k && same; i++) same = buffered[buffered.length - k + i] === early[i];
    if (same) return pushLines(buffered, early.slice(k));
  }
  return pushLines(buffered, early);
}

// ---- settings ----
export const ramMax = (totalMb: number | undefined | null) => Math.max(4096, Math.min(32768, (Number(totalMb) || 0) - 2048));
export const RAM_MIN = 1024;
export const RAM_STEP = 512;
export const ramGb = (mb: number) => (mb / 1024).toLocaleString(undefined, { maximumFractionDigits: 1 });

/** Fields the settings form edits. */
export const FORM_KEYS = [
  "name",
  "group",
  "icon",
  "recordingMode",
  "noZarvoMod",
  "lightMode",
  "ramMb",
  "width",
  "height",
  "mcVersion",
  "loader",
  "loaderVersion",
  "javaPath",
  "jvmArgs",
  "wrapperCommand",
] as const;
type FormKey = (typeof FORM_KEYS)[number];
const norm = (v: unknown) => (v === undefined || v === "" ? null : v);
const same = (a: unknown, b: unknown) => norm(a) === norm(b);

export const changedKeys = (base: Instance, draft: Instance): FormKey[] => FORM_KEYS.filter((k) => !same(base[k], draft[k]));
export const isDirty = (base: Instance, draft: Instance) => changedKeys(base, draft).length > 0;

/**
 * A fresh read of the instance under an open form: fields the user has not
 * edited follow the fresh copy, edited ones keep the user's value.
 */
export function rebase(oldBase: Instance, draft: Instance, fresh: Instance): Instance {
  const out: Instance = { ...fresh };
  for (const k of changedKeys(oldBase, draft)) (out as Record<string, unknown>)[k] = draft[k];
  return out;
}

/** The version warning: game version or loader changed (not the loader version alone). */
export const versionWarned = (base: Instance, draft: Instance) => !same(base.mcVersion, draft.mcVersion) || !same(base.loader, draft.loader);

export const companionSwitch = (inst: Pick<Instance, "loader" | "mcVersion">) =>
  ["fabric", "quilt", "neoforge", "forge"].includes(inst.loader) && ZARVO_MOD_VERSIONS.test(inst.mcVersion);
export const lightSwitch = (inst: Pick<Instance, "loader">) => inst.loader === "fabric" || inst.loader === "quilt";

export const COPY_PARTS: { key: string; cs: string; en: string; tipCs: string; tipEn: string }[] = [
  { key: "game", cs: "Nastavení hry", en: "Game settings", tipCs: "options.txt", tipEn: "options.txt" },
  { key: "zarvo", cs: "Zarvo Mod", en: "Zarvo Mod", tipCs: "moduly, HUD, menu", tipEn: "modules, HUD, menu" },
  { key: "mods", cs: "Nastavení modů", en: "Mod settings", tipCs: "složka config", tipEn: "the config folder" },
  { key: "packs", cs: "Resource packy", en: "Resource packs", tipCs: "resourcepacks", tipEn: "resourcepacks" },
  { key: "shaders", cs: "Shadery", en: "Shaders", tipCs: "shaderpacks", tipEn: "shaderpacks" },
  { key: "servers", cs: "Seznam serverů", en: "Server list", tipCs: "servers.dat", tipEn: "servers.dat" },
  { key: "worlds", cs: "Světy", en: "Worlds", tipCs: "složka saves", tipEn: "the saves folder" },
  { key: "screenshots", cs: "Screenshoty", en: "Screenshots", tipCs: "screenshots", tipEn: "screenshots" },
];
export const COPY_DEFAULT = ["game", "zarvo", "packs", "shaders"];

/** A backup's stamp "2026-01-02_03-04-05" as "2026-01-02 03:04:05". */
export function backupStamp(created: string): string {
  const [date, time] = String(created).split("_");
  return time === undefined ? date : `${date} ${time.split("-").join(":")}`;
}

// The back end names its own snapshots in plain ASCII, as they also name files.
const SNAPSHOT_LABELS = new Map<string, [string, string]>([
  ["rucni", ["ruční", "manual"]],
  ["pred-aktualizaci", ["před aktualizací", "before an update"]],
  ["pred-obnovou", ["před obnovou", "before a restore"]],
]);
/** A snapshot's label in the page's language; one the back end does not make is shown as it is. */
export function snapshotLabel(label: string): string {
  const known = SNAPSHOT_LABELS.get(label);
  return known ? tr(known[0], known[1]) : label;
}

// ---- plan dialogs ----
export const OPT_GROUPS: { key: string; cs: string; en: string }[] = [
  { key: "mods", cs: "Výkonové mody", en: "Performance mods" },
  { key: "conflicts", cs: "Konflikty", en: "Conflicts" },
  { key: "duplicates", cs: "Duplicitní verze modů", en: "Duplicate mod versions" },
  { key: "video", cs: "Nastavení grafiky", en: "Video settings" },
  { key: "sodium", cs: "Sodium", en: "Sodium" },
  { key: "memory", cs: "Paměť", en: "Memory" },
];
export const TIERS: Record<string, [string, string]> = {
  low: ["Slabší PC", "Low-end PC"],
  mid: ["Střední PC", "Mid-range PC"],
  high: ["Výkonné PC", "High-end PC"],
};
export const REPAIR_GROUPS: { key: string; cs: string; en: string }[] = [
  { key: "crash", cs: "Poslední pád", en: "Last crash" },
  { key: "duplicate", cs: "Duplicitní mody", en: "Duplicate mods" },
  { key: "missing", cs: "Chybějící závislosti", en: "Missing dependencies" },
  { key: "conflict", cs: "Konflikty verzí", en: "Version conflicts" },
];
// The optimiser names its conflicts group in the singular.
const groupAlias: Record<string, string> = { conflict: "conflicts" };

/** Items sorted into the named groups in their order; unknown groups go last under their own name. */
export function groupPlan<T extends { group: string }>(items: T[], groups: { key: string }[], alias: Record<string, string> = {}): { key: string; items: T[] }[] {
  const keyOf = (g: string) => alias[g] ?? g;
  const out: { key: string; items: T[] }[] = [];
  for (const g of groups) {
    const list = items.filter((i) => keyOf(i.group) === g.key);
    if (list.length) out.push({ key: g.key, items: list });
  }
  const known = new Set(groups.map((g) => g.key));
  for (const i of items) {
    const k = keyOf(i.group);
    if (known.has(k)) continue;
    const at = out.find((o) => o.key === k);
    if (at) at.items.push(i);
    else out.push({ key: k, items: [i] });
  }
  return out;
}
export const groupOptimizePlan = <T extends { group: string }>(items: T[]) => groupPlan(items, OPT_GROUPS, groupAlias);
export const groupRepairPlan = <T extends { group: string }>(items: T[]) => groupPlan(items, REPAIR_GROUPS);
export function groupLabel(groups: { key: string; cs: string; en: string }[], key: string): string {
  const g = groups.find((x) => x.key === key);
  return g ? tr(g.cs, g.en) : key;
}
