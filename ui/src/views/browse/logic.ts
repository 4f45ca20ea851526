// The browse page's rules, apart from React: the kinds, chips and the
// recommended row, which instance is chosen, how pages of hits join, which
// answer may still be shown, and the downloads pill's figures.
import { tr } from "../../i18n";
import type { Instance } from "../../types";

export type Kind = "mod" | "modpack" | "shader" | "resourcepack";
export type Source = "modrinth" | "curseforge";
export type Sort = "relevance" | "downloads" | "updated" | "newest";

export interface Hit {
  id: string;
  source: string;
  slug?: string;
  title: string;
  author: string;
  description: string;
  downloads: number;
  updated: string;
  categories: string[];
  iconUrl: string;
  url: string;
}
export interface ProjectVersion {
  id: string;
  name: string;
  versionNumber: string;
  kind: string;
  date: string;
  gameVersions: string[];
  loaders: string[];
}
export interface Details {
  hit: Hit;
  body: string;
  gallery: string[];
  versions: ProjectVersion[];
  warnings?: string[];
}
export interface InstallReport {
  installed: string[];
  skipped: string[];
  manual: [string, string][];
}

export const KINDS: { kind: Kind; icon: string; cs: string; en: string }[] = [
  { kind: "mod", icon: "puzzle", cs: "Mody", en: "Mods" },
  { kind: "modpack", icon: "box", cs: "Modpacky", en: "Modpacks" },
  { kind: "shader", icon: "sparkles", cs: "Shadery", en: "Shaders" },
  { kind: "resourcepack", icon: "image", cs: "Resource packy", en: "Resource packs" },
];
export const isKind = (k: unknown): k is Kind => KINDS.some((x) => x.kind === k);

/** Modrinth's category chips per kind: value, Czech, English; the first is all. */
export const CATEGORIES: Record<Kind, [string, string, string][]> = {
  mod: [
    ["", "Vše", "All"],
    ["optimization", "Optimalizace", "Optimization"],
    ["utility", "Utility", "Utility"],
    ["decoration", "Dekorace", "Decoration"],
    ["adventure", "Dobrodružství", "Adventure"],
    ["technology", "Technika", "Technology"],
    ["library", "Knihovny", "Libraries"],
  ],
  shader: [
    ["", "Vše", "All"],
    ["realistic", "Realistické", "Realistic"],
    ["semi-realistic", "Polorealistické", "Semi-realistic"],
    ["vanilla-like", "Jako vanilla", "Vanilla-like"],
    ["cartoon", "Kreslené", "Cartoon"],
  ],
  resourcepack: [
    ["", "Vše", "All"],
    ["16x", "16x", "16x"],
    ["32x", "32x", "32x"],
    ["realistic", "Realistické", "Realistic"],
    ["simplistic", "Jednoduché", "Simplistic"],
    ["combat", "PvP", "PvP"],
  ],
  modpack: [
    ["", "Vše", "All"],
    ["optimization", "Optimalizace", "Optimization"],
    ["adventure", "Dobrodružství", "Adventure"],
    ["technology", "Technika", "Technology"],
    ["magic", "Magie", "Magic"],
    ["multiplayer", "Multiplayer", "Multiplayer"],
    ["lightweight", "Lehké", "Lightweight"],
    ["kitchen-sink", "Všechno možné", "Kitchen sink"],
  ],
};

// Tags a catalogue puts on its hits beyond the chips above: Modrinth's other
// categories and the loaders it lists among them.
const MORE_TAGS: [string, string, string][] = [
  ["worldgen", "Generování světa", "World generation"],
  ["equipment", "Vybavení", "Equipment"],
  ["food", "Jídlo", "Food"],
  ["game-mechanics", "Herní mechaniky", "Game mechanics"],
  ["management", "Správa", "Management"],
  ["minigame", "Minihry", "Minigames"],
  ["mobs", "Moby", "Mobs"],
  ["social", "Sociální", "Social"],
  ["storage", "Úložiště", "Storage"],
  ["transportation", "Doprava", "Transportation"],
  ["economy", "Ekonomika", "Economy"],
  ["cursed", "Prokleté", "Cursed"],
  ["challenging", "Náročné", "Challenging"],
  ["quests", "Úkoly", "Quests"],
  ["fantasy", "Fantasy", "Fantasy"],
  ["themed", "Tematické", "Themed"],
  ["tweaks", "Úpravy", "Tweaks"],
  ["audio", "Zvuky", "Audio"],
  ["blocks", "Bloky", "Blocks"],
  ["entities", "Entity", "Entities"],
  ["items", "Předměty", "Items"],
  ["models", "Modely", "Models"],
  ["gui", "Rozhraní", "GUI"],
  ["fonts", "Písma", "Fonts"],
  ["atmosphere", "Atmosféra", "Atmosphere"],
  ["bloom", "Bloom", "Bloom"],
  ["shadows", "Stíny", "Shadows"],
  ["reflections", "Odrazy", "Reflections"],
  ["fabric", "Fabric", "Fabric"],
  ["forge", "Forge", "Forge"],
  ["neoforge", "NeoForge", "NeoForge"],
  ["quilt", "Quilt", "Quilt"],
  ["iris", "Iris", "Iris"],
  ["optifine", "OptiFine", "OptiFine"],
  ["datapack", "Datapack", "Data pack"],
  ["minecraft", "Minecraft", "Minecraft"],
];
const TAG_NAMES = new Map<string, [string, string]>(
  [...Object.values(CATEGORIES).flat(), ...MORE_TAGS].filter(([slug]) => slug).map(([slug, cs, en]) => [slug, [cs, en]]),
);
/** A hit's category tag as a word in the page's language; an unknown slug reads as words ("world-gen" as "World gen"). */
export function tagLabel(slug: string): string {
  const known = TAG_NAMES.get(slug);
  if (known) return tr(known[0], known[1]);
  const words = slug.replace(/[-_]+/g, " ").trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export const SORTS: { value: Sort; cs: string; en: string }[] = [
  { value: "relevance", cs: "Relevance", en: "Relevance" },
  { value: "downloads", cs: "Nejstahovanější", en: "Most downloaded" },
  { value: "updated", cs: "Aktualizováno", en: "Updated" },
  { value: "newest", cs: "Nejnovější", en: "Newest" },
];

export const RECOMMENDED: { slug: string; title: string; cs: string; en: string; icon: string }[] = [
  { slug: "flashback", title: "Flashback", cs: "Replay + cinematic kamera", en: "Replays + cinematic camera", icon: "film" },
  { slug: "iris", title: "Iris Shaders", cs: "Shadery se Sodiem", en: "Shaders with Sodium", icon: "sparkles" },
  { slug: "distanthorizons", title: "Distant Horizons", cs: "Obří dohled na záběry", en: "Huge view distance for shots", icon: "globe" },
  { slug: "sodium", title: "Sodium", cs: "Nejvíc FPS", en: "The most FPS", icon: "zap" },
  { slug: "freecam", title: "Freecam", cs: "Volná kamera", en: "Free camera", icon: "camera" },
  { slug: "zoomify", title: "Zoomify", cs: "Plynulý zoom", en: "Smooth zoom", icon: "search" },
];

/** The id passed in, else the first instance with a mod loader, else the first. */
export function chooseInstance(instances: Instance[], passed?: string): string {
  if (passed && instances.some((i) => i.id === passed)) return passed;
  return (instances.find((i) => i.loader && i.loader !== "vanilla") ?? instances[0])?.id ?? "";
}

export function recommendedShown(o: { kind: Kind; query: string; source: Source; loader?: string }): boolean {
  return o.kind === "mod" && o.query.trim() === "" && o.source === "modrinth" && (o.loader === "fabric" || o.loader === "quilt");
}

/** A recommended mod counts as installed when an installed title starts with its title's first word. */
export function recommendedInstalled(title: string, installedTitles: string[]): boolean {
  const word = title.toLowerCase().split(/\s+/)[0];
  return !!word && installedTitles.some((t) => t.startsWith(word));
}

/** Modpacks make their own instance: none is ever marked as installed. */
export const hitInstalled = (kind: Kind, id: string, installed: Set<string>) => kind !== "modpack" && installed.has(id);

/** The next page appended to the listed hits; a hit listed already (same id) stays where it was. */
export function appendHits(listed: Hit[], next: Hit[]): Hit[] {
  const seen = new Set(listed.map((h) => h.id));
  const out = [...listed];
  for (const h of next) {
    if (seen.has(h.id)) continue;
    seen.add(h.id);
    out.push(h);
  }
  return out;
}

/**
 * Answers arrive in any order: every first-page search starts a new
 * generation, and an answer (first page or "load more") only counts when it
 * belongs to the newest one.
 */
export class SearchTurns {
  private gen = 0;
  begin(): number {
    return ++this.gen;
  }
  current(): number {
    return this.gen;
  }
  live(gen: number): boolean {
    return gen === this.gen;
  }
}

/** One install per project at a time, whichever button asked. */
export class InstallGuard {
  private busy = new Set<string>();
  claim(id: string): boolean {
    if (this.busy.has(id)) return false;
    this.busy.add(id);
    return true;
  }
  release(id: string): void {
    this.busy.delete(id);
  }
}

/** Reads a search answer defensively: a hit without an id is left out. */
export function readHits(answer: unknown): { hits: Hit[]; total: number } {
  const a = (answer ?? {}) as { hits?: unknown; total?: unknown };
  const hits = (Array.isArray(a.hits) ? a.hits : []).filter((h): h is Hit => !!h && typeof (h as Hit).id === "string");
  const total = typeof a.total === "number" && Number.isFinite(a.total) ? a.total : hits.length;
  return { hits, total };
}

export function readReport(answer: unknown): InstallReport {
  const a = (answer ?? {}) as Partial<InstallReport>;
  const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  const manual = (Array.isArray(a.manual) ? a.manual : []).filter(
    (m): m is [string, string] => Array.isArray(m) && typeof m[0] === "string" && typeof m[1] === "string",
  );
  return { installed: texts(a.installed), skipped: texts(a.skipped), manual };
}

/** The success toast of an install: the project's title first, then what came along. */
export function installToast(title: string, report: InstallReport): string {
  if (report.installed.length === 0) return tr(`${title}: nic nenainstalováno`, `${title}: nothing installed`);
  const others = report.installed.filter((t) => t !== title);
  const deps = others.length ? tr(` + závislosti (${others.join(", ")})`, ` + dependencies (${others.join(", ")})`) : "";
  return tr(`Nainstalováno: ${title}`, `Installed: ${title}`) + deps;
}

/** Only addresses the desktop's browser should open. */
export const webUrl = (url: string | undefined | null) => (url && /^https?:\/\//i.test(url) ? url : null);

// ---- the assistant ----

export const BOT_VERSIONS = ["1.21.11", "1.21.10", "1.21.8", "1.21.4", "1.21.1", "1.20.6", "1.20.1", "1.19.4", "1.19.2", "1.18.2", "1.16.5", "1.12.2", "1.8.9"];
export const BOT_LOADERS: [string, string][] = [
  ["fabric", "Fabric"],
  ["quilt", "Quilt"],
  ["neoforge", "NeoForge"],
  ["forge", "Forge"],
];

export interface BotMod {
  id: string;
  slug: string;
  title: string;
  iconUrl: string;
  downloads: number;
  reason: string;
  description: string;
}
export interface BotMsg {
  role: "user" | "assistant";
  content: string;
  mods?: BotMod[];
  limited?: boolean;
  /** Shown only here (the greeting, a failure): never part of the conversation sent. */
  local?: boolean;
}

export const botKey = (m: Pick<BotMod, "slug" | "id">) => m.slug || m.id;

/** The assistant's game version and loader: the instance's where it has them. */
export function botTarget(inst: Instance | null | undefined): { mc: string; loader: string } {
  return {
    mc: inst?.mcVersion || "1.21.11",
    loader: inst?.loader && inst.loader !== "vanilla" ? inst.loader : "fabric",
  };
}

/** The turns sent to the service: every user and assistant turn, as {role, content}. */
export const botTurns = (msgs: BotMsg[]) => msgs.filter((m) => !m.local).map((m) => ({ role: m.role, content: m.content }));

/** A chat answer read defensively: texts as texts, unknown shapes as empty. */
export function readBotAnswer(answer: unknown): { reply: string; limited: boolean; mods: BotMod[] } {
  const a = (answer ?? {}) as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  const mods = (Array.isArray(a.mods) ? a.mods : [])
    .filter((m): m is Record<string, unknown> => !!m && typeof m === "object")
    .map((m) => ({
      id: s(m.id),
      slug: s(m.slug),
      title: s(m.title),
      iconUrl: s(m.iconUrl),
      downloads: typeof m.downloads === "number" ? m.downloads : 0,
      reason: s(m.reason),
      description: s(m.description),
    }))
    .filter((m) => m.id || m.slug);
  return { reply: s(a.reply), limited: a.limited === true, mods };
}
