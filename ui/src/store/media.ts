// What the desktop is playing, polled once for the whole page however many
// players show it: the first user starts the poll, the last one stops it,
// and nothing is asked while the page is hidden.
import { useEffect, useState } from "react";
import { media } from "../api";

export interface MediaSession {
  id: string;
  source: string;
  title: string;
  playing: boolean;
}
export interface MediaState {
  id: string;
  source: string;
  title: string;
  artist: string;
  album: string;
  thumb: string;
  thumbKey: string;
  position: number;
  duration: number;
  playing: boolean;
  canNext: boolean;
  canPrev: boolean;
  canSeek: boolean;
  sessions: MediaSession[];
}
export interface MusicState {
  state: MediaState | null;
  at: number;
  hidden: boolean;
  /**
   * The floating card has a reason to be on screen: the user showed it with
   * the music button, or music played since the page opened (it then stays
   * through a pause rather than vanish under the pointer that paused it).
   */
  wanted: boolean;
  prefer: string | null;
  docked: boolean;
  dock: HTMLElement | null;
}

const KEY_HIDDEN = "vq.player.hidden";
const KEY_SOURCE = "vq.media.source";
const KEY_DOCKED = "vq.player.docked";
export const POSITION_SLACK_S = 2;

const store = (k: string) => {
  try {
    return localStorage.getItem(k);
  } catch {
    return null;
  }
};
const keep = (k: string, v: string | null) => {
  try {
    if (v === null) localStorage.removeItem(k);
    else localStorage.setItem(k, v);
  } catch {
    /* private mode: the choice lasts for this page */
  }
};

export function readMedia(raw: unknown): MediaState | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    id: s(r.id),
    source: s(r.source),
    title: s(r.title),
    artist: s(r.artist),
    album: s(r.album),
    thumb: s(r.thumb),
    thumbKey: s(r.thumbKey),
    position: n(r.position),
    duration: n(r.duration),
    playing: r.playing === true,
    canNext: r.canNext === true,
    canPrev: r.canPrev === true,
    canSeek: r.canSeek === true,
    sessions: (Array.isArray(r.sessions) ? r.sessions : [])
      .filter((x): x is Record<string, unknown> => !!x && typeof x === "object")
      .map((x) => ({ id: s(x.id), source: s(x.source), title: s(x.title), playing: x.playing === true })),
  };
}

/**
 * Whether a new reading says the same as the old one: every field equal and
 * the position where the old one would be by now (within 2 s) given the time
 * since it was read while playing.
 */
export function sameMedia(prev: MediaState | null, prevAt: number, next: MediaState | null, now: number): boolean {
  if (!prev || !next) return prev === next;
  const keys: (keyof MediaState)[] = ["id", "title", "artist", "playing", "thumbKey", "thumb", "duration", "canNext", "canPrev", "canSeek", "source", "album"];
  if (keys.some((k) => prev[k] !== next[k])) return false;
  if (prev.sessions.length !== next.sessions.length) return false;
  if (prev.sessions.some((s, i) => s.id !== next.sessions[i].id || s.title !== next.sessions[i].title || s.playing !== next.sessions[i].playing))
    return false;
  const expected = prev.position + (prev.playing ? Math.max(0, now - prevAt) / 1000 : 0);
  return Math.abs(next.position - expected) < POSITION_SLACK_S;
}

export const pollDelay = (playing: boolean, reduced: boolean) => (playing ? (reduced ? 2000 : 1000) : reduced ? 5000 : 3000);

let music: MusicState = {
  state: null,
  at: 0,
  hidden: store(KEY_HIDDEN) === "1",
  wanted: store(KEY_HIDDEN) === "0",
  prefer: store(KEY_SOURCE),
  docked: store(KEY_DOCKED) === "1",
  dock: null,
};
const subs = new Set<() => void>();
const publish = (p: Partial<MusicState>) => {
  music = { ...music, ...p };
  for (const f of [...subs]) f();
};

let users = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let thumbCache: { key: string; thumb: string } | null = null;
let polls = 0;
const reducedFx = () => typeof document !== "undefined" && document.documentElement.classList.contains("lowfx");
const pageHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

/** Calls of `media_state` made so far (for the page's own checks). */
export const mediaPolls = () => polls;

async function pollOnce(): Promise<void> {
  polls++;
  try {
    const raw = await media.state(music.prefer, thumbCache?.key ?? null);
    const next = readMedia(raw);
    if (next) {
      if (next.thumbKey && next.thumb) thumbCache = { key: next.thumbKey, thumb: next.thumb };
      else if (next.thumbKey && thumbCache?.key === next.thumbKey) next.thumb = thumbCache.thumb;
    }
    const now = Date.now();
    if (!sameMedia(music.state, music.at, next, now)) publish({ state: next, at: now, ...(next?.playing ? { wanted: true } : {}) });
  } catch {
    if (music.state) publish({ state: null, at: Date.now() });
  }
}

function schedule(ms: number) {
  if (timer) clearTimeout(timer);
  timer = setTimeout(loop, ms);
}
async function loop() {
  timer = null;
  if (users === 0) return;
  if (!pageHidden()) await pollOnce();
  if (users > 0 && !timer) schedule(pollDelay(!!music.state?.playing, reducedFx()));
}
const onVisible = () => {
  if (!pageHidden() && users > 0) {
    if (timer) clearTimeout(timer);
    timer = null;
    void loop();
  }
};

/** A reading now, outside the rhythm (after a command). */
export function pollMediaSoon(ms = 150) {
  if (users > 0) schedule(ms);
}

function acquire() {
  if (users++ > 0) return;
  document.addEventListener("visibilitychange", onVisible);
  void loop();
}
function release() {
  if (--users > 0) return;
  document.removeEventListener("visibilitychange", onVisible);
  if (timer) clearTimeout(timer);
  timer = null;
}

/** The music state; `poll` makes the caller one of the poll's users. */
export function useMusic(poll = true): MusicState {
  const [, bump] = useState(0);
  useEffect(() => {
    const f = () => bump((n) => n + 1);
    subs.add(f);
    if (poll) acquire();
    return () => {
      subs.delete(f);
      if (poll) release();
    };
  }, [poll]);
  return music;
}

export const musicState = () => music;
/** Hides the card, or shows it at the user's asking ("0" remembers that ask, unlike a new user's nothing). */
export function setHidden(hidden: boolean) {
  keep(KEY_HIDDEN, hidden ? "1" : "0");
  publish(hidden ? { hidden } : { hidden, wanted: true });
}
/** Music played somewhere the media state does not see (Veltrama). */
export function noteMusicPlayed() {
  if (!music.wanted) publish({ wanted: true });
}
export function setPrefer(prefer: string | null) {
  keep(KEY_SOURCE, prefer);
  publish({ prefer });
  pollMediaSoon(0);
}
export function setDocked(docked: boolean) {
  keep(KEY_DOCKED, docked ? "1" : null);
  publish({ docked });
}
export function setDock(dock: HTMLElement | null) {
  if (music.dock !== dock) publish({ dock });
}

/** For tests: no users, no state, nothing cached. */
export function resetMusic() {
  users = 1;
  release();
  users = 0;
  polls = 0;
  thumbCache = null;
  subs.clear();
  music = { state: null, at: 0, hidden: false, wanted: false, prefer: null, docked: false, dock: null };
}
