// The settings page's rules that hold without the page: its sections, the
// memory slider's range, the accent field and the custom click sounds.
import { normaliseAccent } from "../../store/prefs";

export const SECTIONS = [
  { id: "appearance", cs: "Vzhled", en: "Appearance", icon: "image" },
  { id: "customize", cs: "Rozložení", en: "Layout", icon: "layers" },
  { id: "quick", cs: "Rychlé připojení", en: "Quick join", icon: "server" },
  { id: "general", cs: "Obecné", en: "General", icon: "settings" },
  { id: "performance", cs: "Výkon", en: "Performance", icon: "zap" },
  { id: "integrations", cs: "Integrace", en: "Integrations", icon: "share" },
  { id: "music", cs: "Hudba", en: "Music", icon: "music" },
  { id: "secrets", cs: "Tajemství", en: "Secrets", icon: "trophy" },
  { id: "about", cs: "O aplikaci", en: "About", icon: "info" },
] as const;
export type SectionId = (typeof SECTIONS)[number]["id"];
export const isSection = (v: unknown): v is SectionId => SECTIONS.some((s) => s.id === v);

/** The memory slider: 1 GB up to the machine's RAM less 2 GB, within 4 to 32 GB; 16 GB when unknown. */
export const RAM_MIN_MB = 1024;
export const RAM_STEP_MB = 512;
export function ramSliderMax(totalRamMb: number | null | undefined): number {
  const total = totalRamMb && totalRamMb > 0 ? totalRamMb : 16384;
  return Math.max(4096, Math.min(32768, total - 2048));
}
export const gb = (mb: number) => {
  const v = mb / 1024;
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
};

/** What the hex field does with its text: save a colour, show the hint, or wait. */
export function hexField(text: string): { save: string } | { invalid: true } | { idle: true } {
  if (text.trim() === "") return { idle: true };
  const c = normaliseAccent(text);
  return c ? { save: c } : { invalid: true };
}

/** The custom click sounds: checked for size before anything is read. */
export const SOUND_MAX_BYTES = 300_000;
export type SoundCheck = { ok: true } | { ok: false; reason: "size" | "type" };
export function checkSoundFile(f: { size: number; type: string }): SoundCheck {
  if (f.size > SOUND_MAX_BYTES) return { ok: false, reason: "size" };
  if (!/^audio\/[\w.+-]+$/.test(f.type)) return { ok: false, reason: "type" };
  return { ok: true };
}
/** Reads a checked file as a data URL; anything but an audio data URL is refused. */
export function readSound(f: Blob): Promise<string | null> {
  return new Promise((ok) => {
    const r = new FileReader();
    r.onload = () => ok(typeof r.result === "string" && /^data:audio\/[\w.+-]+;base64,/.test(r.result) ? r.result : null);
    r.onerror = () => ok(null);
    r.readAsDataURL(f);
  });
}

/** A window size entry: empty or zero saves the default. */
export const sizeEntry = (text: string, fallback: number) => {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n > 0 ? n : fallback;
};

/** Swap a page with its neighbour in the sidebar order. */
export function moveInOrder<T>(order: T[], i: number, d: -1 | 1): T[] {
  const j = i + d;
  if (j < 0 || j >= order.length) return order;
  const next = [...order];
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

/** The music app's status line. */
export function veltramaLine(s: Record<string, unknown> | null, t: (cs: string, en: string) => string): string {
  if (!s) return t("Veltrama neběží nebo má vypnuté API", "Veltrama isn't running or has its API turned off");
  if (s.pending) return t("Potvrď připojení v Veltramau…", "Confirm the connection in Veltrama…");
  if (s.connected) return t(`Připojeno · Veltrama ${String(s.appVersion ?? "")}`.trim(), `Connected · Veltrama ${String(s.appVersion ?? "")}`.trim());
  if (s.registered && s.available) return t("Připojuji…", "Connecting…");
  if (s.registered) return t("Veltrama neběží", "Veltrama isn't running");
  if (s.available) return t("Nepřipojeno", "Not connected");
  return t("Veltrama neběží nebo má vypnuté API", "Veltrama isn't running or has its API turned off");
}

export const SCOPES: Record<string, [string, string]> = {
  "player:read": ["Co hraje", "Now playing"],
  "player:control": ["Ovládání", "Controls"],
  "queue:read": ["Fronta", "Queue"],
  "queue:write": ["Přidávání do fronty", "Adding to the queue"],
  search: ["Hledání", "Search"],
  "library:read": ["Playlisty", "Playlists"],
  "lyrics:read": ["Texty písní", "Lyrics"],
};

/** The text a failed connection shows. */
export function veltramaConnectError(e: string, t: (cs: string, en: string) => string): string {
  if (e.includes("denied")) return t("Připojení jsi v Veltramau odmítl. Zkusit znovu půjde za chvíli.", "You declined the connection in Veltrama. You can try again in a moment.");
  if (e.includes("blocked"))
    return t(
      "Zarvo Client je v Veltramau zablokovaný. Odblokuješ ho v Veltramau: Nastavení → Připojené aplikace.",
      "Zarvo Client is blocked in Veltrama. Unblock it in Veltrama: Settings → Connected apps.",
    );
  if (e.includes("expired")) return t("Žádost vypršela. Zkus to znovu a potvrď ji v Veltramau.", "The request expired. Try again and confirm it in Veltrama.");
  return e;
}

/** Own quick-join servers: at most three, each named in at most 24 characters. */
export const QUICK_CUSTOM_MAX = 3;
export const QUICK_NAME_MAX = 24;
export interface OwnServer {
  id: string;
  name: string;
  address: string;
}

/**
 * The list with a new server at its end, or null when the list is full or the
 * address is blank. Its id is "custom-" and the time in base 36, moved on past
 * an id already taken (two adds within one millisecond).
 */
export function addOwnServer(list: OwnServer[], name: string, address: string, now: number): OwnServer[] | null {
  const addr = address.trim();
  if (!addr || list.length >= QUICK_CUSTOM_MAX) return null;
  let t = now;
  while (list.some((s) => s.id === `custom-${t.toString(36)}`)) t++;
  return [...list, { id: `custom-${t.toString(36)}`, name: [...name.trim()].slice(0, QUICK_NAME_MAX).join(""), address: addr }];
}

/** Removing an own server also forgets the instance chosen for it. */
export function removeOwnServer(list: OwnServer[], quickServers: Record<string, string>, id: string): { quickCustom: OwnServer[]; quickServers: Record<string, string> } {
  const rest = { ...quickServers };
  delete rest[id];
  return { quickCustom: list.filter((s) => s.id !== id), quickServers: rest };
}
