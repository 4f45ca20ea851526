// What the search palette finds: instances, pages, friends and the two
// catalogue searches, matched without case and diacritics.
import type { Instance } from "../../types";
import type { NavEntry } from "../../store/logic";

/** Lower case without diacritics: "Paměť" and "pamet" meet. */
export const fold = (s: string) => s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();

export interface PalettePage {
  to: NavEntry;
  cs: string;
  en: string;
  words: string;
}
export const PALETTE_PAGES: PalettePage[] = [
  { to: { page: "home" }, cs: "Domů", en: "Home", words: "home domu start" },
  { to: { page: "instances" }, cs: "Instance", en: "Instances", words: "instances profiles" },
  { to: { page: "browse" }, cs: "Mody a modpacky", en: "Mods and modpacks", words: "mods modpacks shaders resource packs modrinth curseforge" },
  { to: { page: "servers" }, cs: "Servery", en: "Servers", words: "servers multiplayer" },
  { to: { page: "recording" }, cs: "Natáčení", en: "Recording", words: "recording obs flashback natáčení" },
  { to: { page: "clips" }, cs: "Klipy", en: "Clips", words: "clips klipy" },
  { to: { page: "friends" }, cs: "Přátelé", en: "Friends", words: "friends přátelé kamarádi chat party" },
  { to: { page: "accounts" }, cs: "Účty a skiny", en: "Accounts and skins", words: "accounts účty skins skiny capes pláště" },
  { to: { page: "settings", tab: "appearance" }, cs: "Vzhled", en: "Appearance", words: "appearance theme vzhled motiv barva background pozadí" },
  { to: { page: "settings", tab: "performance" }, cs: "Výkon a Java", en: "Performance and Java", words: "performance výkon java ram memory paměť gc" },
  { to: { page: "settings", tab: "music" }, cs: "Hudba a Veltrama", en: "Music and Veltrama", words: "music hudba veltrama spotify" },
  { to: { page: "settings" }, cs: "Nastavení", en: "Settings", words: "settings nastavení" },
];

export interface PaletteFriend {
  uuid: string;
  name: string;
  online: boolean;
}

export type PaletteItem =
  | { group: "instances"; key: string; inst: Instance }
  | { group: "pages"; key: string; page: PalettePage }
  | { group: "friends"; key: string; friend: PaletteFriend }
  | { group: "search"; key: string; kind: "mods" | "modpacks"; text: string };

// The pages' labels and key words folded once: a keystroke only compares.
// Each entry's item is made once too, so a row whose entry stays is not drawn again.
const FOLDED_PAGES = PALETTE_PAGES.map((page) => ({ item: { group: "pages", key: `p:${page.cs}`, page } as PaletteItem, cs: fold(page.cs), en: fold(page.en), words: fold(page.words) }));

/** What a keystroke searches, folded once when the instances or friends change. */
export interface PaletteIndex {
  instances: { item: PaletteItem; name: string; version: string }[];
  friends: { item: PaletteItem; name: string }[];
}
export function paletteIndex(instances: Instance[], friends: PaletteFriend[]): PaletteIndex {
  return {
    instances: instances.map((inst) => ({ item: { group: "instances", key: `i:${inst.id}`, inst }, name: fold(inst.name ?? ""), version: fold(inst.mcVersion ?? "") })),
    friends: friends.map((friend) => ({ item: { group: "friends", key: `f:${friend.uuid}`, friend }, name: fold(friend.name ?? "") })),
  };
}

/** Groups in their order; `en` picks the label the text is matched against. */
export function searchIndex(index: PaletteIndex, text: string, en: boolean): PaletteItem[] {
  const q = fold(text.trim());
  const has = (s: string) => s !== "" && s.includes(q);
  const out: PaletteItem[] = [];
  const take = <T,>(list: T[], keep: (x: T) => boolean, max: number) => {
    const found: T[] = [];
    for (const x of list) {
      if (found.length >= max) break;
      if (keep(x)) found.push(x);
    }
    return found;
  };
  for (const { item } of take(index.instances, (i) => !q || has(i.name) || has(i.version), q ? 8 : 5)) out.push(item);
  for (const { item } of take(FOLDED_PAGES, (p) => !q || has(en ? p.en : p.cs) || has(p.words), q ? 6 : 12)) out.push(item);
  if (q) {
    for (const { item } of take(index.friends, (f) => has(f.name), 5)) out.push(item);
    out.push({ group: "search", key: "s:mods", kind: "mods", text: text.trim() });
    out.push({ group: "search", key: "s:modpacks", kind: "modpacks", text: text.trim() });
  }
  return out;
}

export function paletteResults(text: string, instances: Instance[], friends: PaletteFriend[], en: boolean): PaletteItem[] {
  return searchIndex(paletteIndex(instances, friends), text, en);
}

/** "Fabric · 1.21.1"; vanilla reads "Vanilla". */
export function loaderHint(inst: Instance): string {
  const l = inst.loader || "vanilla";
  return `${l.charAt(0).toUpperCase()}${l.slice(1)} · ${inst.mcVersion}`;
}
