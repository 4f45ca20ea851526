// Search, loader filter and folders of the instances page.
import type { Instance } from "../../types";
import { LOADERS } from "./newInstance";

/** Name or game version contains the text, case-insensitive. */
export function searchInstances(list: Instance[], q: string): Instance[] {
  const t = q.trim().toLowerCase();
  if (!t) return list;
  return list.filter((i) => i.name.toLowerCase().includes(t) || i.mcVersion.toLowerCase().includes(t));
}

/** The loaders some instance uses, in the fixed order. */
export const usedLoaders = (list: Instance[]) => LOADERS.filter((l) => list.some((i) => i.loader === l));

export interface Folder {
  name: string | null;
  items: Instance[];
}

/**
 * A stable order of its own, whatever order the back end lists them in: the
 * last played first, never played ones after them, each by name.
 */
export const byPlayThenName = (list: Instance[]): Instance[] =>
  [...list].sort((a, b) => (b.lastPlayed ?? 0) - (a.lastPlayed ?? 0) || a.name.localeCompare(b.name) || a.id.localeCompare(b.id));

/** Folders by group name, sorted by name; instances without a group come last; each folder in play-then-name order. */
export function groupInstances(list: Instance[]): Folder[] {
  const by = new Map<string, Instance[]>();
  const loose: Instance[] = [];
  for (const i of byPlayThenName(list)) {
    const g = typeof i.group === "string" ? i.group : "";
    if (!g) loose.push(i);
    else by.set(g, [...(by.get(g) ?? []), i]);
  }
  const out: Folder[] = [...by.keys()].sort((a, b) => a.localeCompare(b)).map((name) => ({ name, items: by.get(name)! }));
  if (loose.length) out.push({ name: null, items: loose });
  return out;
}
