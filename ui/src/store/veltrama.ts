// The Veltrama session as every part of the page sees it: the link's status,
// the application's player, the lyric line and a queue revision. The first
// user starts the upkeep (status, events, a status refresh every 15 s) and
// the last one stops it.
import { useEffect, useState } from "react";
import { api } from "../api";
import { listen, type Unlisten } from "../event";

export interface VeltramaItem {
  id: string;
  type: string;
  title?: string;
  name?: string;
  artists?: { name?: string }[] | string[];
  author?: string;
  podcast?: string;
  album?: string | { name?: string };
  thumbnailUrl?: string;
}
export interface VeltramaPlayer {
  item: VeltramaItem | null;
  positionMs: number;
  positionAt: number;
  durationMs: number;
  status: string;
  canGoNext: boolean;
  canGoPrevious: boolean;
  queueIndex: number;
}
export interface VeltramaSession {
  status: any | null;
  player: VeltramaPlayer | null;
  lyricLine: number;
  lyricTrack: string;
  queueRev: number;
}

export const STATUS_EVERY_MS = 15_000;

let session: VeltramaSession = { status: null, player: null, lyricLine: -1, lyricTrack: "", queueRev: 0 };
const subs = new Set<() => void>();
let users = 0;
let unlisten: Promise<Unlisten>[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
let askedPlayer = false;

const set = (p: Partial<VeltramaSession>) => {
  session = { ...session, ...p };
  for (const f of [...subs]) f();
};

export const hasScope = (status: any, scope: string) =>
  !!status?.connected && Array.isArray(status?.grantedScopes) && status.grantedScopes.includes(scope);

function readPlayer(raw: any, prev: VeltramaPlayer | null): VeltramaPlayer {
  const r = raw && typeof raw === "object" ? raw : {};
  const n = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
  return {
    item: r.item && typeof r.item === "object" ? r.item : r.item === null ? null : (prev?.item ?? null),
    positionMs: n(r.positionMs, prev?.positionMs ?? 0),
    positionAt: n(r.positionAt, Date.now()),
    durationMs: n(r.durationMs, prev?.durationMs ?? 0),
    status: typeof r.status === "string" ? r.status : (prev?.status ?? "paused"),
    canGoNext: typeof r.canGoNext === "boolean" ? r.canGoNext : (prev?.canGoNext ?? false),
    canGoPrevious: typeof r.canGoPrevious === "boolean" ? r.canGoPrevious : (prev?.canGoPrevious ?? false),
    queueIndex: n(r.queueIndex, prev?.queueIndex ?? 0),
  };
}

function maybeAskPlayer() {
  if (askedPlayer || !hasScope(session.status, "player:read")) return;
  askedPlayer = true;
  api
    .veltramaCall("player.getState", null)
    .then((p) => set({ player: readPlayer(p, session.player) }))
    .catch(() => undefined);
}

function takeStatus(next: any, keepConnected: boolean) {
  if (!next || typeof next !== "object") return;
  const merged = { ...(session.status ?? {}), ...next };
  if (keepConnected && session.status && typeof session.status.connected === "boolean") merged.connected = session.status.connected;
  if (!merged.connected) askedPlayer = false;
  set({ status: merged, ...(merged.connected ? {} : { player: null }) });
  maybeAskPlayer();
}

async function askStatus(keepConnected: boolean) {
  try {
    takeStatus(await api.veltramaStatus(), keepConnected);
  } catch {
    /* the link's own failures arrive as its status */
  }
}

/** One notification of the application applied to the session. */
export function applyNotification(s: VeltramaSession, method: string, params: any): Partial<VeltramaSession> {
  const p = params && typeof params === "object" ? params : {};
  switch (method) {
    case "player.stateChanged":
      return { player: readPlayer(p, null) };
    case "player.trackChanged":
      return { player: { ...readPlayer({}, s.player), item: p.item ?? p ?? null } };
    case "player.position":
      return { player: readPlayer({ positionMs: p.positionMs, positionAt: p.positionAt, durationMs: p.durationMs, status: p.status }, s.player) };
    case "lyrics.line":
      return { lyricLine: typeof p.lineIndex === "number" ? p.lineIndex : -1, lyricTrack: String(p.trackId ?? "") };
    case "queue.changed":
      return { queueRev: s.queueRev + 1 };
    default:
      return {};
  }
}

function tick() {
  timer = setTimeout(() => {
    void askStatus(true).finally(() => users > 0 && tick());
  }, STATUS_EVERY_MS);
}

function start() {
  unlisten = [
    listen<any>("veltrama-status", (e) => takeStatus(e.payload, false)),
    listen<{ method?: string; params?: unknown }>("veltrama", (e) => set(applyNotification(session, String(e.payload?.method ?? ""), e.payload?.params))),
  ];
  void askStatus(false);
  tick();
}
function stop() {
  unlisten.forEach((u) => u.then((f) => f()));
  unlisten = [];
  if (timer) clearTimeout(timer);
  timer = null;
}

export const refreshVeltrama = () => askStatus(false);

/** The whole session, kept current while the caller is mounted. */
export function useVeltrama(): VeltramaSession {
  const [, bump] = useState(0);
  useEffect(() => {
    const f = () => bump((n) => n + 1);
    subs.add(f);
    if (users++ === 0) start();
    return () => {
      subs.delete(f);
      if (--users === 0) stop();
    };
  }, []);
  return session;
}

export function useVeltramaStatus(): { status: any | null; refresh: () => Promise<void> } {
  const s = useVeltrama();
  return { status: s.status, refresh: refreshVeltrama };
}

/** For tests: back to a page that never asked. */
export function resetVeltrama() {
  stop();
  users = 0;
  askedPlayer = false;
  subs.clear();
  session = { status: null, player: null, lyricLine: -1, lyricTrack: "", queueRev: 0 };
}
