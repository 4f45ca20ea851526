// What the home designs pick from the instances.
import type { Instance } from "../../types";

export const HOME_VERSIONS = ["26.3", "26.2", "26.1.2", "1.21.11", "1.21.10"];
export const MANAGED_GROUP = "Zarvo";

export const homeVersion = (stored: string | null | undefined) => (stored && HOME_VERSIONS.includes(stored) ? stored : HOME_VERSIONS[0]);
export const isManaged = (i: Instance) => i.group === MANAGED_GROUP;
export const managedFor = (list: Instance[], version: string) =>
  list.find((i) => isManaged(i) && i.mcVersion === version && i.loader === "fabric") ?? null;

/** Last played first; never-played ones after them, newest created first. */
export function byRecentPlay(list: Instance[]): Instance[] {
  const played = list.filter((i) => (i.lastPlayed ?? 0) > 0).sort((a, b) => (b.lastPlayed ?? 0) - (a.lastPlayed ?? 0));
  const never = list.filter((i) => !((i.lastPlayed ?? 0) > 0)).sort((a, b) => (b.created ?? 0) - (a.created ?? 0));
  return [...played, ...never];
}

export const LOADER_COLOUR: Record<string, string> = {
  fabric: "#fbbf24",
  quilt: "#c084fc",
  forge: "#60a5fa",
  neoforge: "#fb923c",
  vanilla: "#4ade80",
};
export const loaderColour = (l: string) => LOADER_COLOUR[l] ?? "#94a3b8";
