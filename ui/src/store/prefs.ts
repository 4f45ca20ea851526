// The page's own preferences (Settings.ui) and how they, the accent colour
// and the background palette become style variables and classes.

export const MAIN_PAGES = ["home", "instances", "browse", "recording", "servers", "friends", "clips"] as const;
export type MainPage = (typeof MAIN_PAGES)[number];
export type Design = "classic" | "life" | "forge" | "arcade";

export interface Shortcut {
  kind: "instance" | "server";
  id: string;
}
export interface QuickServer {
  id: string;
  name: string;
  address: string;
}

export interface UiPrefs {
  design: Design;
  designPicked: boolean;
  radius: "sharp" | "normal" | "round";
  scale: number;
  font: "inter" | "system" | "rounded" | "mono";
  density: "comfortable" | "compact";
  animations: boolean;
  sidebar: "full" | "compact";
  navOrder: MainPage[];
  navHidden: MainPage[];
  shortcuts: Shortcut[];
  startPage: MainPage;
  bgImage: string;
  bgDim: number;
  bgBlur: number;
  glass: boolean;
  sounds: boolean;
  soundVolume: number;
  clickSounds: boolean;
  clickSoundsSet: boolean;
  clickPack: "soft" | "pop" | "wood" | "retro" | "custom";
  customClick: string;
  customHover: string;
  heroBg: "sunset" | "panorama" | "drop" | "shot" | "custom";
  heroBgImage: string;
  homeHidden: string[];
  homeArt: boolean;
  quickHidden: string[];
  quickCustom: QuickServer[];
  homeVersion?: string;
}

export const DEFAULT_PREFS: UiPrefs = {
  design: "life",
  designPicked: false,
  radius: "normal",
  scale: 1,
  font: "inter",
  density: "comfortable",
  animations: true,
  sidebar: "full",
  navOrder: [...MAIN_PAGES],
  navHidden: [],
  shortcuts: [],
  startPage: "home",
  bgImage: "",
  bgDim: 0.55,
  bgBlur: 6,
  glass: true,
  sounds: true,
  soundVolume: 0.5,
  clickSounds: false,
  clickSoundsSet: false,
  clickPack: "soft",
  customClick: "",
  customHover: "",
  heroBg: "sunset",
  heroBgImage: "",
  homeHidden: [],
  homeArt: true,
  quickHidden: [],
  quickCustom: [],
};

const DESIGNS: Design[] = ["classic", "life", "forge", "arcade"];
const CLICK_PACKS: UiPrefs["clickPack"][] = ["soft", "pop", "wood", "retro", "custom"];
const isMain = (v: unknown): v is MainPage => typeof v === "string" && (MAIN_PAGES as readonly string[]).includes(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function normalisePrefs(raw: unknown): UiPrefs {
  const src = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const p = { ...DEFAULT_PREFS, ...src } as UiPrefs & Record<string, unknown>;

  const stored = Array.isArray(src.navOrder) ? src.navOrder.filter(isMain) : [];
  const order: MainPage[] = [];
  for (const k of stored) if (!order.includes(k)) order.push(k);
  for (const k of MAIN_PAGES) if (!order.includes(k)) order.push(k);
  p.navOrder = order;
  p.navHidden = Array.isArray(src.navHidden) ? src.navHidden.filter(isMain) : [];

  p.shortcuts = Array.isArray(src.shortcuts) ? (src.shortcuts as Shortcut[]) : [];
  p.quickHidden = Array.isArray(src.quickHidden) ? (src.quickHidden as string[]) : [];
  p.homeHidden = Array.isArray(src.homeHidden) ? (src.homeHidden as string[]) : [];
  p.quickCustom = Array.isArray(src.quickCustom)
    ? (src.quickCustom as QuickServer[])
        .filter((q) => q && typeof q === "object" && typeof q.address === "string" && q.address.trim() !== "")
        .slice(0, 3)
    : [];

  const scale = typeof src.scale === "number" && Number.isFinite(src.scale) && src.scale !== 0 ? src.scale : 1;
  p.scale = clamp(scale, 0.85, 1.25);
  const vol = typeof src.soundVolume === "number" && Number.isFinite(src.soundVolume) ? src.soundVolume : 0.5;
  p.soundVolume = clamp(vol, 0, 1);
  if (!DESIGNS.includes(p.design)) p.design = "life";
  if (!CLICK_PACKS.includes(p.clickPack)) p.clickPack = "soft";
  p.clickSounds = p.clickSoundsSet === true && p.clickSounds === true;
  if (!isMain(p.startPage)) p.startPage = "home";
  return p;
}

// ---- colours ----

export type Rgb = [number, number, number];
export const DEFAULT_ACCENT = "#f0661f";

/** "#ABC" -> "#aabbcc"; anything that is not 3 or 6 hex digits -> null. */
export function normaliseAccent(text: unknown): string | null {
  if (typeof text !== "string") return null;
  let s = text.trim();
  if (s.startsWith("#")) s = s.slice(1);
  if (/^[0-9a-fA-F]{3}$/.test(s)) s = [...s].map((c) => c + c).join("");
  return /^[0-9a-fA-F]{6}$/.test(s) ? `#${s.toLowerCase()}` : null;
}

export const hexToRgb = (h: string): Rgb => [
  parseInt(h.slice(1, 3), 16),
  parseInt(h.slice(3, 5), 16),
  parseInt(h.slice(5, 7), 16),
];
export const rgbToHex = (c: Rgb) => `#${c.map((v) => v.toString(16).padStart(2, "0")).join("")}`;
export const mixRgb = (x: Rgb, y: Rgb, t: number): Rgb =>
  x.map((v, i) => Math.min(255, Math.max(0, Math.round(v * (1 - t) + y[i] * t)))) as Rgb;

export function luminance([r, g, b]: Rgb): number {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export interface Palette {
  bg: string;
  bg2: string;
  panel: string;
  panel2: string;
  panel3: string;
  line: string;
  line2: string;
}
const pal = (...c: string[]): Palette => ({
  bg: c[0],
  bg2: c[1],
  panel: c[2],
  panel2: c[3],
  panel3: c[4],
  line: c[5],
  line2: c[6],
});

export const PALETTES: Record<string, { cs: string; en: string; c: Palette }> = {
  oled: { cs: "OLED černá", en: "OLED black", c: pal("#000000", "#050505", "#0b0b0c", "#111113", "#18181b", "#1a1a1e", "#26262b") },
  dark: { cs: "Tmavá", en: "Dark", c: pal("#08080a", "#0d0d10", "#121215", "#17171b", "#1e1e23", "#222228", "#2e2e36") },
  graphite: { cs: "Grafit", en: "Graphite", c: pal("#111317", "#15181d", "#1a1d23", "#20242b", "#282c34", "#2b2f37", "#383d47") },
  void: { cs: "Zarvo", en: "Zarvo", c: pal("#050506", "#09090b", "#0e0e10", "#141417", "#1b1b1f", "#1c1c21", "#2a2a30") },
  midnight: { cs: "Midnight", en: "Midnight", c: pal("#05070d", "#080b13", "#0d111b", "#121826", "#192030", "#1a2131", "#273046") },
  aurora: { cs: "Aurora", en: "Aurora", c: pal("#04080a", "#070c0f", "#0b1215", "#10191d", "#172226", "#172327", "#233338") },
  sakura: { cs: "Sakura", en: "Sakura", c: pal("#0a0508", "#0e080c", "#140c11", "#1b1117", "#24171f", "#26171f", "#36222d") },
  mono: { cs: "Mono", en: "Mono", c: pal("#0b0b0c", "#0f0f10", "#141415", "#1a1a1b", "#222224", "#232325", "#313134") },
};

export const ACCENT_PRESETS: { cs: string; en: string; color: string }[] = [
  { cs: "Zarvo oranžová", en: "Zarvo orange", color: "#f0661f" },
  { cs: "Červená", en: "Red", color: "#e11d38" },
  { cs: "Modrá", en: "Blue", color: "#3b82f6" },
  { cs: "Růžová", en: "Pink", color: "#ec4899" },
  { cs: "Fialová", en: "Purple", color: "#8b5cf6" },
  { cs: "Zelená", en: "Green", color: "#22c55e" },
  { cs: "Oranžová", en: "Orange", color: "#f97316" },
  { cs: "Tyrkysová", en: "Cyan", color: "#06b6d4" },
  { cs: "Zlatá", en: "Gold", color: "#eab308" },
  { cs: "Bílá", en: "White", color: "#e5e5e5" },
];

export const THEME_PRESETS: { key: string; name: string; palette: string; accent: string }[] = [
  { key: "torvane", name: "Zarvo", palette: "void", accent: "#f0661f" },
  { key: "midnight", name: "Midnight", palette: "midnight", accent: "#3b82f6" },
  { key: "aurora", name: "Aurora", palette: "aurora", accent: "#14b8a6" },
  { key: "sakura", name: "Sakura", palette: "sakura", accent: "#ec4899" },
  { key: "mono", name: "Mono", palette: "mono", accent: "#e5e5e5" },
];

export const DESIGN_LOOKS: Record<Exclude<Design, "classic">, { c: Palette; font: string; radius: [number, number] }> = {
  life: {
    c: pal("#0b0a10", "#100f16", "#14131b", "#1a1922", "#22212b", "#25232e", "#33313d"),
    font: '"Inter", "Segoe UI", system-ui, sans-serif',
    radius: [10, 14],
  },
  forge: {
    c: pal("#0a0a0b", "#0e0e10", "#111113", "#17171a", "#202024", "#232328", "#2f2f35"),
    font: '"Inter Tight", "Inter", "Segoe UI", system-ui, sans-serif',
    radius: [8, 12],
  },
  arcade: {
    c: pal("#0b0c0f", "#0f1115", "#12141a", "#181b22", "#20232c", "#1f222b", "#2c303b"),
    font: '"Barlow", "Inter", "Segoe UI", system-ui, sans-serif',
    radius: [6, 10],
  },
};

export const DESIGN_CARDS: { key: Design; cs: string; en: string; dcs: string; den: string }[] = [
  {
    key: "life",
    cs: "Život",
    en: "Life",
    dcs: "Tvoje postava ve scéně, barvy podle akce, bannery serverů.",
    den: "Your character in the scene, colours by action, server banners.",
  },
  {
    key: "forge",
    cs: "Kovárna",
    en: "Forge",
    dcs: "Tmavý a hutný, popisky v liště, rychlé HRÁT s verzí.",
    den: "Dark and dense, labels in the bar, a quick PLAY with the version.",
  },
  {
    key: "arcade",
    cs: "Arkáda",
    en: "Arcade",
    dcs: "Jako obchod s hrami: navigace nahoře, velký obrázek, dlaždice.",
    den: "Like a game store: navigation on top, a big picture, tiles.",
  },
  { key: "classic", cs: "Klasický", en: "Classic", dcs: "Původní vzhled launcheru.", den: "The launcher's original look." },
];

export const FONT_STACKS: Record<string, string> = {
  inter: '"Inter", "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif',
  system: 'system-ui, "Segoe UI", "Cantarell", "Noto Sans", sans-serif',
  rounded: '"Nunito", "Varela Round", "Segoe UI", system-ui, sans-serif',
  mono: '"JetBrains Mono", "Cascadia Mono", "Consolas", monospace',
};

const paletteVars = (c: Palette): Record<string, string> => ({
  "--bg": c.bg,
  "--bg-2": c.bg2,
  "--panel": c.panel,
  "--panel-2": c.panel2,
  "--panel-3": c.panel3,
  "--line": c.line,
  "--line-2": c.line2,
});

/** The style variables of an accent colour over a background palette. */
export function colourVars(accent: unknown, paletteKey: string): Record<string, string> {
  const A = hexToRgb(normaliseAccent(accent) ?? DEFAULT_ACCENT);
  const P = (PALETTES[paletteKey] ?? PALETTES.dark).c;
  const bg = hexToRgb(P.bg);
  const [r, g, b] = A;
  const rgba = (a: number) => `rgba(${r}, ${g}, ${b}, ${a})`;
  return {
    ...paletteVars(P),
    "--red": rgbToHex(A),
    "--red-2": rgbToHex(mixRgb(A, [0, 0, 0], 0.12)),
    "--red-dim": rgbToHex(mixRgb(A, bg, 0.8)),
    "--red-tint": rgbToHex(mixRgb(A, bg, 0.9)),
    "--red-border": rgbToHex(mixRgb(A, bg, 0.72)),
    "--red-soft": rgbToHex(mixRgb(A, [255, 255, 255], 0.45)),
    "--accent-2": rgbToHex(mixRgb(A, [255, 255, 255], 0.3)),
    "--red-glow": rgba(0.16),
    "--red-hero": rgba(0.28),
    "--red-hero-2": rgba(0.06),
    "--accent-glow": rgba(0.35),
    "--accent-soft": rgba(0.14),
    "--hero-tint": `rgba(${Math.round(r / 2)}, ${Math.round(g / 2)}, ${Math.round(b / 2)}, 0.55)`,
    "--on-red": luminance(A) > 0.45 ? "#0b0b0b" : "#ffffff",
  };
}

export interface PrefsLook {
  vars: Record<string, string>;
  classes: Record<string, boolean>;
  design: Design;
  zoom: number;
}

/** What UiPrefs do to the document, computed without touching it. */
export function prefsLook(p: UiPrefs, ctx: { linux: boolean; lowfxParam: boolean; fileUrl: (path: string) => string }): PrefsLook {
  const vars: Record<string, string> = {};
  vars["--font"] = FONT_STACKS[p.font] ?? FONT_STACKS.inter;
  let radius: [number, number] = p.radius === "sharp" ? [3, 4] : p.radius === "round" ? [14, 20] : [10, 14];
  if (p.design !== "classic") {
    const look = DESIGN_LOOKS[p.design];
    Object.assign(vars, paletteVars(look.c));
    if (p.font === "inter") vars["--font"] = look.font;
    if (p.radius === "normal") radius = look.radius;
  }
  vars["--radius"] = `${radius[0]}px`;
  vars["--radius-lg"] = `${radius[1]}px`;
  const classes: Record<string, boolean> = {
    "ui-sharp": p.radius === "sharp",
    "ui-round": p.radius === "round",
    "ui-noanim": !p.animations,
    "ui-dense": p.density === "compact",
    lowfx: ctx.linux || ctx.lowfxParam || !p.animations,
    "ui-bgimage": !!p.bgImage,
    "ui-glass": !!p.bgImage && p.glass,
  };
  if (p.bgImage) {
    vars["--bg-image"] = `url("${ctx.fileUrl(p.bgImage).replace(/["\\]/g, "\\$&")}")`;
    vars["--bg-dim"] = String(p.bgDim);
    vars["--bg-blur"] = `${p.bgBlur}px`;
  } else {
    vars["--bg-image"] = "none";
  }
  return { vars, classes, design: p.design, zoom: p.scale };
}
