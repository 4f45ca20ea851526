// The choices of the new-instance dialog and how they move each other.
import { LOADER_LABEL, ZARVO_MOD_VERSIONS } from "../../store/format";
import type { GameVersion, Instance } from "../../types";

export interface Preset {
  id: "cinematic" | "smp" | "pvp" | "pvp18";
  icon: string;
  title: string;
  cs: string;
  en: string;
}

export const PRESETS: Preset[] = [
  { id: "cinematic", icon: "film", title: "Cinematic", cs: "Flashback, Iris, Distant Horizons, Freecam, voicechat", en: "Flashback, Iris, Distant Horizons, Freecam, voice chat" },
  { id: "smp", icon: "trees", title: "Survival SMP", cs: "Minimapa, Jade, AppleSkin, shadery, voicechat", en: "Minimap, Jade, AppleSkin, shaders, voice chat" },
  { id: "pvp", icon: "sword", title: "PvP", cs: "Výběr PvP tvůrců, Armor HUD, TierTagger, minimapa, voicechat", en: "PvP creators' picks, Armor HUD, TierTagger, minimap, voice chat" },
  { id: "pvp18", icon: "gamepad", title: "1.8.9 PvP", cs: "BedWars, SkyWars, Duels: 1.7 animace, Patcher, Keystrokes", en: "BedWars, SkyWars, Duels: 1.7 animations, Patcher, Keystrokes" },
];

export const OPTIMIZE_MODS = "Sodium, Lithium, FerriteCore, ImmediatelyFast, EntityCulling, ModernFix, Dynamic FPS";
export const LOADERS = ["vanilla", "fabric", "quilt", "forge", "neoforge"] as const;

export interface Choice {
  presets: string[];
  loader: string;
  version: string;
  optimize: boolean;
}

export const firstRelease = (versions: GameVersion[]) => versions.find((v) => v.kind === "release")?.id ?? "";

/**
 * A click on a preset. pvp18 stands alone on 1.8.9 with forge; any other
 * preset pushes it out, and leaving vanilla (or the pvp18 forge) for fabric
 * and 1.8.9 for the newest release.
 */
export function togglePreset(c: Choice, id: string, versions: GameVersion[]): Choice {
  if (c.presets.includes(id)) return { ...c, presets: c.presets.filter((p) => p !== id) };
  if (id === "pvp18") return { ...c, presets: ["pvp18"], version: "1.8.9", loader: "forge" };
  const hadPvp18 = c.presets.includes("pvp18");
  const presets = [...c.presets.filter((p) => p !== "pvp18"), id];
  const loader = c.loader === "vanilla" || (hadPvp18 && c.loader === "forge") ? "fabric" : c.loader;
  return { ...c, presets, loader, version: hadPvp18 ? firstRelease(versions) : c.version };
}

/** Turning the optimisation on leaves vanilla for fabric. */
export const setOptimize = (c: Choice, on: boolean): Choice => ({ ...c, optimize: on, loader: on && c.loader === "vanilla" ? "fabric" : c.loader });

const modPreset = (c: Choice) => c.presets.some((p) => p !== "pvp18");
const isPvp18Forge = (c: Choice) => c.presets.includes("pvp18") && c.loader === "forge";

/** The versions offered and whether the companion-mod hint shows. */
export function offeredVersions(c: Choice, versions: GameVersion[], snapshots: boolean): { list: GameVersion[]; modOnly: boolean } {
  if (modPreset(c)) return { list: versions.filter((v) => ZARVO_MOD_VERSIONS.test(v.id)), modOnly: true };
  return { list: snapshots ? versions : versions.filter((v) => v.kind === "release"), modOnly: false };
}

/** The version kept after the offer changed: the current one while offered, else the first offered. */
export function keepVersion(c: Choice, versions: GameVersion[], snapshots: boolean): string {
  const { list, modOnly } = offeredVersions(c, versions, snapshots);
  if (!modOnly || list.some((v) => v.id === c.version)) return c.version;
  return list[0]?.id ?? c.version;
}

export const vanillaBlocked = (c: Choice) => c.loader === "vanilla" && (c.presets.length > 0 || c.optimize);
/** The hint that mods made for Fabric are partly missing on the chosen loader. */
export const showLoaderHint = (c: Choice) =>
  (c.presets.length > 0 || c.optimize) && c.loader !== "fabric" && c.loader !== "quilt" && !isPvp18Forge(c);

export const loaderLabel = (loader: string) => LOADER_LABEL[loader] ?? loader;

/** What "Vytvořit" sends. */
export function createArgs(c: Choice, name: string, icon: string | null, loaderVersion = ""): { instance: Partial<Instance>; packs: string[]; optimize: boolean } {
  const optimize = c.optimize && c.loader !== "vanilla";
  const chosen = PRESETS.filter((p) => c.presets.includes(p.id));
  const label = chosen.length ? chosen.map((p) => p.title).join(" + ") : optimize ? "Max FPS" : loaderLabel(c.loader);
  return {
    instance: {
      name: name.trim() || `${label} ${c.version}`,
      icon: icon || chosen[0]?.icon || (optimize ? "zap" : "box"),
      mcVersion: c.version,
      loader: c.loader,
      loaderVersion: c.loader === "vanilla" ? "" : loaderVersion,
    },
    packs: c.loader === "vanilla" ? [] : chosen.map((p) => p.id),
    optimize,
  };
}

/** The shown label of a version: others than releases carry their kind in brackets. */
export const versionLabel = (v: GameVersion) => (v.kind === "release" ? v.id : `${v.id} (${v.kind})`);

/** The last three path parts of a mods folder, joined, and the first part that looks like a game version. */
export function lunarFolderProfile(path: string): { name: string; mcVersion: string | null } {
  const parts = path.split("/").filter(Boolean);
  const version = parts.find((p) => /^(?:1\.\d+(?:\.\d+)?|2\d\.\d+(?:\.\d+)?)$/.test(p)) ?? null;
  return { name: parts.slice(-3).join(" / "), mcVersion: version };
}

/** Fabric mods exist from 1.16 on: older versions cannot be imported from Lunar. */
export function lunarImportable(version: string): boolean {
  const m = /^1\.(\d+)/.exec(version);
  return !m || Number(m[1]) >= 16;
}
