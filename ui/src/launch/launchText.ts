// Texts of the launch overlay that depend only on the progress report.
import { tr } from "../i18n";
import type { ProgressEvent } from "../types";

const MIB = 1024 * 1024;

/** "{label}…" and the count: plain up to 100,000, whole MiB beyond. */
export function stepLine(p: ProgressEvent | undefined): string {
  const label = `${p?.label || tr("Připravuji", "Preparing")}…`;
  if (!p || p.total <= 1) return label;
  const count = p.total > 100_000 ? `${Math.round(p.done / MIB)} / ${Math.round(p.total / MIB)} MB` : `${p.done} / ${p.total}`;
  return `${label} ${count}`;
}

export const indeterminate = (p: ProgressEvent | undefined) => !p || (p.total <= 1 && p.done === 0);

export const TIPS: [string, string][] = [
  ["Zapni Režim natáčení v nastavení instance — vypne houpání kamery a zkreslení obrazu.", "Turn on Recording mode in the instance settings — it removes view bobbing and screen distortion."],
  ["Lehký režim vypne Distant Horizons a další náročné mody, když jen hraješ.", "Light mode turns off Distant Horizons and other heavy mods when you're just playing."],
  ["Soubory .jar a .zip můžeš do launcheru rovnou přetáhnout myší.", "You can drag .jar and .zip files straight into the launcher."],
  ["Profily modů přepnou celou sadu modů jedním klikem.", "Mod profiles switch a whole set of mods with one click."],
  ["Flashback replaye najdeš na stránce Natáčení.", "Your Flashback replays are on the Recording page."],
  ["Kamarádovi pošleš stejné mody přes sdílecí kód v nastavení instance.", "Send a friend the same mods with a share code from the instance settings."],
  ["Když hra spadne, zkus tlačítko Automaticky opravit.", "If the game crashes, try the Fix automatically button."],
];
export const TIP_MS = 5000;

/** The fixed items of a repair answer, as text lines. */
export function fixedItems(report: unknown): string[] {
  const fixed = (report as { fixed?: unknown } | null)?.fixed;
  if (!Array.isArray(fixed)) return [];
  return fixed.map((f) => (typeof f === "string" ? f : typeof f === "object" && f && "title" in f ? String((f as { title: unknown }).title) : JSON.stringify(f)));
}
