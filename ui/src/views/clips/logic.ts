// The clips page's rules that need no screen: reading the recorder's records,
// the list's order and filters, the editor's range and keys, the texts built
// from numbers, and the lists typed for a publish.
import { convertFileSrc } from "../../core";
import { tr } from "../../i18n";
import { fmtFixed } from "../../store/format";

export interface Clip {
  path: string;
  name: string;
  game: string;
  size: number;
  modified: number;
  duration: number;
  audioTracks: number;
  thumb: string | null;
}

export interface ClipsStatus {
  state: string;
  error: string | null;
  bufferSecs: number;
  ffmpeg: string | null;
  hotkeyError: string | null;
  gameRunning: boolean;
  recorderMissing: boolean;
  voiceInstalled: boolean;
  voiceError: string | null;
  platform: string;
}

export type ClipsSettings = Record<string, unknown> & {
  clipsDir?: string;
  hotkey?: string;
  bufferSecs?: number;
  postSecs?: number;
  fps?: number;
  quality?: string;
  enabled?: boolean;
  voice?: boolean;
  voiceLang?: string;
};

const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function readClip(raw: unknown): Clip | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.path !== "string" || !r.path) return null;
  return {
    path: r.path,
    name: str(r.name),
    game: str(r.game),
    size: num(r.size),
    modified: num(r.modified),
    duration: num(r.duration),
    audioTracks: num(r.audioTracks),
    thumb: typeof r.thumb === "string" && r.thumb ? r.thumb : null,
  };
}

export const readClips = (raw: unknown): Clip[] =>
  Array.isArray(raw) ? raw.map(readClip).filter((c): c is Clip => c !== null) : [];

export function readStatus(raw: unknown): ClipsStatus {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" && v ? v : null);
  return {
    state: str(r.state) || "paused",
    error: text(r.error),
    bufferSecs: num(r.bufferSecs),
    ffmpeg: text(r.ffmpeg),
    hotkeyError: text(r.hotkeyError),
    gameRunning: r.gameRunning === true,
    recorderMissing: r.recorderMissing === true,
    voiceInstalled: r.voiceInstalled === true,
    voiceError: text(r.voiceError),
    platform: str(r.platform) || "linux",
  };
}

/** A picture the page may show: a web address as it is, a file through the asset route. */
export function picSrc(p: string | null | undefined): string | null {
  if (!p) return null;
  return /^(https?:|data:|blob:|asset:)/.test(p) ? p : convertFileSrc(p);
}

/** A saved clip goes first; one with the same path is replaced, not repeated. */
export const putFirst = (list: Clip[], c: Clip): Clip[] => [c, ...list.filter((x) => x.path !== c.path)];

/** One chip per game with its count, most clips first (ties by name). */
export function gameChips(list: Clip[]): { game: string; n: number }[] {
  const counts = new Map<string, number>();
  for (const c of list) if (c.game) counts.set(c.game, (counts.get(c.game) ?? 0) + 1);
  return [...counts].map(([game, n]) => ({ game, n })).sort((a, b) => b.n - a.n || a.game.localeCompare(b.game));
}

export function filterClips(list: Clip[], game: string | null, query: string): Clip[] {
  const q = query.trim().toLocaleLowerCase();
  return list.filter(
    (c) => (!game || c.game === game) && (!q || c.name.toLocaleLowerCase().includes(q) || c.game.toLocaleLowerCase().includes(q)),
  );
}

/** A clip's length as minutes and two-digit seconds. */
export function fmtClipDuration(secs: number): string {
  const s = Math.max(0, Math.round(Number(secs) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** The clip length slider's text: "{n} s", from a minute "{m}:{ss} min". */
export const fmtBuffer = (secs: number) => (secs < 60 ? `${secs} s` : `${fmtClipDuration(secs)} min`);

export const ENCODER_MBIT: Record<string, number> = { small: 7, balanced: 12, high: 22 };

/** The recorder's memory for the buffer, in MB. */
export const memEstimate = (bufferSecs: number, postSecs: number, quality: string) =>
  Math.round(((bufferSecs + postSecs + 3) * (ENCODER_MBIT[quality] ?? ENCODER_MBIT.balanced)) / 8);

/** The audio offset with its sign. */
export const fmtOffset = (ms: number) => `${ms > 0 ? "+" : ms < 0 ? "−" : ""}${Math.abs(ms)} ms`;

/** A hashtag or player list as typed: split at blanks and commas, a leading "#"/"@" dropped, at most 10. */
export function splitList(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((w) => w.replace(/^[#@]+/, ""))
    .filter((w) => w !== "")
    .slice(0, 10);
}

/** A clip's name without the time stamp the recorder gives it at the end. */
export const stripStamp = (name: string) => name.replace(/\s+\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}$/, "");

/** The feed's search: "#x" a hashtag, "@x" a player, anything else neither. */
export function feedQuery(text: string): { hashtag: string; player: string } {
  const t = text.trim();
  if (t.startsWith("#")) return { hashtag: t.slice(1).trim(), player: "" };
  if (t.startsWith("@")) return { hashtag: "", player: t.slice(1).trim() };
  return { hashtag: "", player: "" };
}

// ---- editor

export const MIN_RANGE = 0.5;
export const FRAME = 1 / 60;

export interface TrimOptions {
  start: number;
  end: number;
  duration: number;
  audio: "mix" | "game" | "all";
  precise: boolean;
  speed: number;
  text: string;
  audioTracks: number;
}

/** A trim that would only copy the whole clip as it is. */
export function trimIsNoop(o: TrimOptions): boolean {
  return (
    o.start <= 0.05 &&
    o.end >= o.duration - 0.05 &&
    o.audio === "mix" &&
    !o.precise &&
    o.speed === 1 &&
    o.text.trim() === "" &&
    o.audioTracks < 3
  );
}

export const setIn = (t: number, out: number) => Math.max(0, Math.min(t, out - MIN_RANGE));
export const setOut = (t: number, inP: number, duration: number) => Math.min(duration || Infinity, Math.max(t, inP + MIN_RANGE));

/** Keys typed into a text field belong to the field, never to the editor. */
export function isTypingTarget(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !["checkbox", "radio", "range", "button", "submit"].includes(el.type);
  return false;
}

export type EditorAction = "toggle" | "in" | "out" | "mute" | "back" | "fwd" | "close" | null;
export interface KeyLike {
  key: string;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  target: EventTarget | null;
}
export function editorAction(e: KeyLike): EditorAction {
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.key === "Escape") return "close";
  if (isTypingTarget(e.target)) return null;
  // Space on a button or a switch presses that control.
  if (e.key === " " && e.target instanceof HTMLElement && e.target.closest("button, input, select, a[href], [role='combobox']")) return null;
  switch (e.key) {
    case " ":
      return "toggle";
    case "i":
    case "I":
      return "in";
    case "o":
    case "O":
      return "out";
    case "m":
    case "M":
      return "mute";
    case "ArrowLeft":
      return "back";
    case "ArrowRight":
      return "fwd";
    default:
      return null;
  }
}

// ---- hot key capture

const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS", "Super", "Hyper", "CapsLock"]);
export type CaptureResult = { kind: "key"; hotkey: string } | { kind: "cancel" } | { kind: "leave" } | { kind: "wait" };

/** One key press while the hot key field listens: a key, Escape to cancel, Tab to leave, a lone modifier waits. */
export function captureKey(e: { key: string; code?: string; ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean; metaKey?: boolean }): CaptureResult {
  if (e.key === "Escape") return { kind: "cancel" };
  if (e.key === "Tab") return { kind: "leave" };
  if (MODIFIERS.has(e.key) || !e.key || e.key === "Dead" || e.key === "Unidentified") return { kind: "wait" };
  let key = e.key;
  if (/^Key[A-Z]$/.test(e.code ?? "")) key = e.code!.slice(3);
  else if (/^Digit\d$/.test(e.code ?? "")) key = e.code!.slice(5);
  else if (key === " ") key = "Space";
  else if (key.length === 1) key = key.toUpperCase();
  const mods = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Super"].filter(Boolean);
  return { kind: "key", hotkey: [...mods, key].join("+") };
}

// ---- open-clip hand-over

export { readOpenClip, type OpenClip } from "../../store/openClip";

// ---- status texts

export function statusText(st: ClipsStatus, hotkey: string): { title: string; sub: string } {
  switch (st.state) {
    case "recording":
      return {
        title: tr("Nahrává", "Recording"),
        sub: tr(
          `Poslední ${Math.round(st.bufferSecs)} s v paměti · ${hotkey} uloží klip`,
          `Last ${Math.round(st.bufferSecs)} s in memory · ${hotkey} saves a clip`,
        ),
      };
    case "starting":
      return { title: tr("Spouští se…", "Starting…"), sub: tr("Připravuji nahrávání", "Getting the recorder ready") };
    case "error":
      return { title: tr("Chyba", "Error"), sub: st.error ?? "" };
    default:
      return { title: tr("Čeká na hru", "Waiting for a game"), sub: tr("Zapne se samo, když spustíš Minecraft", "Starts by itself when you launch Minecraft") };
  }
}

export const fmtPercent = (v: number) => `${Math.round(v * 100)} %`;
export const fmtSecs = (v: number) => `${fmtFixed(v, 1)} s`;

/** The strings of a list read from outside; anything else is dropped. */
export const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
