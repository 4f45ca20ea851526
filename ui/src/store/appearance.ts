// Writes the appearance onto the document element.
import { convertFileSrc } from "../core";
import { configureSounds } from "../sounds";
import { colourVars, normalisePrefs, prefsLook, type UiPrefs } from "./prefs";

const root = () => document.documentElement;

export function applyColours(accent: unknown, paletteKey: string): void {
  const vars = colourVars(accent, paletteKey);
  for (const [k, v] of Object.entries(vars)) root().style.setProperty(k, v);
}

const PALETTE_VARS = new Set(["--bg", "--bg-2", "--panel", "--panel-2", "--panel-3", "--line", "--line-2"]);
/** Only the accent's variables: the palette a design brought stays as it is. */
export function applyAccent(accent: unknown, paletteKey: string): void {
  for (const [k, v] of Object.entries(colourVars(accent, paletteKey))) if (!PALETTE_VARS.has(k)) root().style.setProperty(k, v);
}

export function isLinuxAgent(ua = navigator.userAgent): boolean {
  return /Linux/i.test(ua) && !/Android/i.test(ua);
}
export const hasLowfxParam = () => new URLSearchParams(location.search).has("lowfx");

export function applyUiPrefs(prefs: UiPrefs): void {
  const look = prefsLook(prefs, { linux: isLinuxAgent(), lowfxParam: hasLowfxParam(), fileUrl: convertFileSrc });
  const el = root();
  for (const [k, v] of Object.entries(look.vars)) el.style.setProperty(k, v);
  for (const [c, on] of Object.entries(look.classes)) el.classList.toggle(c, on);
  el.setAttribute("data-design", look.design);
  configureSounds(prefs.sounds, prefs.soundVolume, prefs.clickSounds, prefs.clickPack, prefs.customClick, prefs.customHover);
  (el.style as CSSStyleDeclaration & { zoom: string }).zoom = String(look.zoom);
}

/** Colours first, then the preferences (a design's palette wins over the background style). */
export function applyAppearance(settings: { accentColor?: unknown; bgStyle?: unknown; ui?: unknown }): UiPrefs {
  applyColours(settings.accentColor, typeof settings.bgStyle === "string" ? settings.bgStyle : "void");
  const prefs = normalisePrefs(settings.ui);
  applyUiPrefs(prefs);
  return prefs;
}
