// The product's capes and profile banners.
import { tr } from "../../i18n";
import { ACHIEVEMENTS } from "./logic";

export const CAPES: { id: string; cs: string; en: string; unlock?: string }[] = [
  ["torvane", "Zarvo", "Zarvo"], ["midnight", "Půlnoc", "Midnight"], ["gold", "Zlato", "Gold"], ["frost", "Mráz", "Frost"],
  ["ember", "Žhavé uhlíky", "Ember"], ["toxic", "Toxic", "Toxic"], ["royal", "Královský", "Royal"], ["void", "Void", "Void"],
  ["crimson", "Karmín", "Crimson"], ["ocean", "Oceán", "Ocean"], ["forest", "Les", "Forest"], ["sunset", "Západ slunce", "Sunset"],
  ["aurora", "Polární záře", "Aurora"], ["galaxy", "Galaxie", "Galaxy"], ["lava", "Láva", "Lava"], ["glacier", "Ledovec", "Glacier"],
  ["rose", "Růže", "Rose"], ["storm", "Bouře", "Storm"], ["emerald", "Smaragd", "Emerald"], ["ruby", "Rubín", "Ruby"],
  ["sapphire", "Safír", "Sapphire"], ["magma", "Magma", "Magma"], ["neon", "Neon", "Neon"], ["candy", "Bonbón", "Candy"],
  ["shadow", "Stín", "Shadow"], ["desert", "Poušť", "Desert"], ["blossom", "Květ", "Blossom"], ["prism", "Hranol", "Prism"],
  ["crown", "Koruna", "Crown"], ["sweetheart", "Srdíčko", "Sweetheart"],
  ["inferno", "Peklo", "Inferno", "kill1"], ["starfall", "Padající hvězdy", "Starfall", "clip1"], ["pulse", "Puls", "Pulse", ""],
  ["rainbow", "Duha", "Rainbow", "inst5"], ["matrix", "Matrix", "Matrix", "clip25"], ["ender", "Ender", "Ender", "h100"],
  ["tide", "Příliv", "Tide", "h10"], ["heartbeat", "Tlukot srdce", "Heartbeat", "friend1"],
].map(([id, cs, en, unlock]) => ({ id, cs, en, unlock }));

export const capeName = (id: string) => {
  const c = CAPES.find((x) => x.id === id);
  return c ? tr(c.cs, c.en) : id || tr("Žádná", "None");
};
export const isAnimatedCape = (id: string) => CAPES.find((c) => c.id === id)?.unlock !== undefined;
export const capeFrame = (id: string, frame: number) => (isAnimatedCape(id) ? `/capes/${id}_${frame % 16}.png` : `/capes/${id}.png`);

/** Null when the cape may be worn, else the achievement that unlocks it. */
export function capeLock(id: string, achievements: string[]): (typeof ACHIEVEMENTS)[number] | null {
  const c = CAPES.find((x) => x.id === id);
  if (!c?.unlock) return null;
  return achievements.includes(c.unlock) ? null : (ACHIEVEMENTS.find((a) => a.id === c.unlock) ?? null);
}

export const BANNERS: Record<string, [string, string]> = {
  ember: ["#f0661f", "#5a1d06"],
  red: ["#e11d38", "#5b0714"],
  night: ["#1e3a8a", "#0b1024"],
  aurora: ["#10b981", "#6366f1"],
  sunset: ["#f97316", "#db2777"],
  gold: ["#eab308", "#92400e"],
  mono: ["#3f3f46", "#09090b"],
};
export const bannerCss = (id: string) => {
  const [a, b] = BANNERS[id] ?? BANNERS.ember;
  return `linear-gradient(135deg, ${a}, ${b})`;
};

