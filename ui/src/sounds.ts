// Synthesised interface sounds and the do-not-disturb state that silences
// them (and toasts, and the in-game companion).
import { invoke } from "./core";

// ---- do-not-disturb ----
const DND_KEY = "vq.dnd";
const DND_MODE_KEY = "vq.dnd.mode";
type Sub = () => void;
const dndSubs = new Set<Sub>();
let dndTimer: ReturnType<typeof setTimeout> | null = null;

function readStoredDnd(): number {
  try {
    const v = Number(localStorage.getItem(DND_KEY) ?? "0");
    return Number.isFinite(v) ? v : 0;
  } catch {
    return 0;
  }
}
export const dndUntil = (): number => readStoredDnd();
export function dndActive(now = Date.now()): boolean {
  const v = readStoredDnd();
  return v === -1 || v > now;
}
function applyDnd(until: number): void {
  if (dndTimer) clearTimeout(dndTimer);
  dndTimer = null;
  if (until > 0) {
    const delay = Math.min(2 ** 31 - 1, Math.max(0, until - Date.now()));
    dndTimer = setTimeout(() => setDnd(0), delay);
  }
  dndSubs.forEach((f) => f());
}
export function setDnd(until: number): void {
  try {
    localStorage.setItem(DND_KEY, String(until));
  } catch {
    /* storage unavailable: the state still applies for this page's life */
  }
  // The companion mod in the game honours it too; a failure changes nothing here.
  invoke("social_set_dnd", { until }).catch(() => undefined);
  applyDnd(until);
}
export function subscribeDnd(f: Sub): () => void {
  dndSubs.add(f);
  return () => dndSubs.delete(f);
}
export type DndMode = "off" | "hour" | "morning" | "always";
export function dndMode(): DndMode {
  try {
    const m = localStorage.getItem(DND_MODE_KEY);
    return m === "hour" || m === "morning" || m === "always" ? m : "off";
  } catch {
    return "off";
  }
}
/** The end time a mode sets, seen from `now` (local time). */
export function dndEndFor(mode: DndMode, now = new Date()): number {
  if (mode === "off") return 0;
  if (mode === "always") return -1;
  if (mode === "hour") return now.getTime() + 3_600_000;
  const end = new Date(now);
  end.setHours(7, 0, 0, 0);
  if (now.getHours() >= 7) end.setDate(end.getDate() + 1);
  return end.getTime();
}
export function chooseDndMode(mode: DndMode): void {
  try {
    localStorage.setItem(DND_MODE_KEY, mode);
  } catch {
    /* ignore */
  }
  setDnd(dndEndFor(mode));
}
/**
 * At start the stored end is applied again while still ahead, else cleared.
 * Only the page's own state: the back end is told when the user changes it,
 * so a start never calls the social service before it is there.
 */
export function restoreDnd(): void {
  const until = dndActive() ? readStoredDnd() : 0;
  if (until === 0) {
    try {
      localStorage.setItem(DND_KEY, "0");
    } catch {
      /* ignore */
    }
  }
  applyDnd(until);
}

// ---- synthesis ----
export type Wave = "sine" | "triangle" | "square";
export interface Note {
  f: number;
  at: number;
  len: number;
  gain: number;
  wave: Wave;
}
export type SoundKind = "launch" | "done" | "error" | "notify" | "achievement" | "open";
export type ClickKind = "hover" | "click" | "toggle";
export type ClickPack = "soft" | "pop" | "wood" | "retro" | "custom";

const seq = (fs: number[], step: number, len: number, gain: number, wave: Wave): Note[] =>
  fs.map((f, i) => ({ f, at: i * step, len, gain, wave }));

export const EVENT_SOUNDS: Record<SoundKind, Note[]> = {
  launch: seq([523.25, 659.25, 783.99, 1046.5], 0.06, 0.45, 0.16, "triangle"),
  done: [
    { f: 880, at: 0, len: 0.18, gain: 0.14, wave: "sine" },
    { f: 1318.5, at: 0.09, len: 0.32, gain: 0.14, wave: "sine" },
  ],
  error: [
    { f: 196, at: 0, len: 0.32, gain: 0.18, wave: "triangle" },
    { f: 164.8, at: 0.12, len: 0.42, gain: 0.16, wave: "triangle" },
  ],
  notify: [
    { f: 1174.7, at: 0, len: 0.22, gain: 0.1, wave: "sine" },
    { f: 1568, at: 0.07, len: 0.3, gain: 0.08, wave: "sine" },
  ],
  achievement: seq([784, 988, 1175, 1568], 0.09, 0.5, 0.13, "square"),
  open: [{ f: 1760, at: 0, len: 0.06, gain: 0.05, wave: "sine" }],
};

const n = (f: number, len: number, gain: number, wave: Wave, at = 0): Note => ({ f, at, len, gain, wave });
export const CLICK_PACKS: Record<Exclude<ClickPack, "custom">, Record<ClickKind, Note[]>> = {
  soft: {
    hover: [n(2100, 0.03, 0.016, "sine")],
    click: [n(1320, 0.045, 0.05, "triangle")],
    toggle: [n(880, 0.05, 0.05, "triangle"), n(1320, 0.06, 0.045, "triangle", 0.04)],
  },
  pop: {
    hover: [n(1600, 0.025, 0.012, "sine")],
    click: [n(520, 0.08, 0.09, "sine"), n(780, 0.06, 0.05, "sine", 0.02)],
    toggle: [n(660, 0.08, 0.09, "sine"), n(990, 0.06, 0.05, "sine", 0.02)],
  },
  wood: {
    hover: [n(420, 0.025, 0.02, "triangle")],
    click: [n(260, 0.06, 0.12, "triangle"), n(140, 0.04, 0.08, "square")],
    toggle: [n(330, 0.06, 0.12, "triangle"), n(140, 0.04, 0.08, "square")],
  },
  retro: {
    hover: [n(1760, 0.02, 0.01, "square")],
    click: [n(880, 0.04, 0.04, "square"), n(1320, 0.05, 0.035, "square", 0.04)],
    toggle: [n(880, 0.04, 0.04, "square"), n(1760, 0.05, 0.035, "square", 0.04)],
  },
};

interface SoundConfig {
  sounds: boolean;
  volume: number;
  clicks: boolean;
  pack: ClickPack;
  customClick: string;
  customHover: string;
}
const cfg: SoundConfig = { sounds: true, volume: 0.5, clicks: false, pack: "soft", customClick: "", customHover: "" };

export function configureSounds(
  sounds: boolean,
  volume: number,
  clicks: boolean,
  pack: ClickPack,
  customClick: string,
  customHover: string,
): void {
  Object.assign(cfg, { sounds, volume, clicks, pack, customClick, customHover });
}
export const soundConfig = (): Readonly<SoundConfig> => cfg;

let ctx: AudioContext | null = null;
export function audio(): AudioContext | null {
  if (typeof window === "undefined" || typeof AudioContext === "undefined") return null;
  if (!ctx) ctx = new AudioContext();
  if (ctx.state === "suspended") ctx.resume().catch(() => undefined);
  return ctx;
}

export function playNotes(notes: Note[], volume: number): void {
  const ac = audio();
  if (!ac) return;
  const t0 = ac.currentTime + 0.01;
  for (const note of notes) {
    const osc = ac.createOscillator();
    const g = ac.createGain();
    osc.type = note.wave;
    osc.frequency.value = note.f;
    const start = t0 + note.at;
    const peak = Math.max(0.0002, note.gain * volume);
    g.gain.setValueAtTime(0, start);
    g.gain.linearRampToValueAtTime(peak, start + 0.012);
    g.gain.exponentialRampToValueAtTime(0.0001, start + note.len);
    osc.connect(g).connect(ac.destination);
    osc.start(start);
    osc.stop(start + note.len + 0.02);
  }
}

const sndOff = () => typeof document !== "undefined" && document.documentElement.classList.contains("snd-off");

/** Whether an event sound would be heard now. */
export function eventSoundAudible(kind: SoundKind, force = false): boolean {
  if (kind === "notify" && dndActive()) return false;
  if (!cfg.sounds && !force) return false;
  if (cfg.volume <= 0) return false;
  return !sndOff();
}

/**
 * The hidden extras' own sounds: heard only with sounds on, a volume above 0,
 * no do-not-disturb and no snd-off. `level` is their loudness at the default
 * volume (0.5); the user's volume scales it.
 */
export function secretSoundAudible(): boolean {
  return cfg.sounds && cfg.volume > 0 && !dndActive() && !sndOff();
}
export function playSecret(notes: Note[], level: number): void {
  if (!secretSoundAudible()) return;
  playNotes(notes, Math.min(1, (level * cfg.volume) / 0.5));
}

export function play(kind: SoundKind, force = false): void {
  if (!eventSoundAudible(kind, force)) return;
  playNotes(EVENT_SOUNDS[kind], cfg.volume);
}

const customCache = new Map<string, Promise<AudioBuffer | null>>();
function decodeCustom(url: string): Promise<AudioBuffer | null> {
  let p = customCache.get(url);
  if (!p) {
    const ac = audio();
    p = ac
      ? fetch(url)
          .then((r) => r.arrayBuffer())
          .then((b) => ac.decodeAudioData(b))
          .catch(() => null)
      : Promise.resolve(null);
    customCache.set(url, p);
  }
  return p;
}

export function playClick(kind: ClickKind): void {
  if (!cfg.sounds || !cfg.clicks || cfg.volume <= 0 || sndOff()) return;
  if (cfg.pack === "custom") {
    const url = kind === "hover" ? cfg.customHover : cfg.customClick;
    if (!url) return;
    const gain = cfg.volume * (kind === "hover" ? 0.5 : 1);
    decodeCustom(url).then((buf) => {
      const ac = audio();
      if (!buf || !ac) return;
      const src = ac.createBufferSource();
      const g = ac.createGain();
      g.gain.value = gain;
      src.buffer = buf;
      src.connect(g).connect(ac.destination);
      src.start();
    });
    return;
  }
  playNotes(CLICK_PACKS[cfg.pack][kind], cfg.volume);
}
