// Where the floating music card sits: a corner anchor and the distances from
// that corner's two edges, kept inside a 16 px margin and snapped to it.

export const MARGIN = 16;
export const SNAP = MARGIN + 40;
export const DRAG_MIN = 3;

export interface CardPos {
  ax: "l" | "r";
  dx: number;
  ay: "t" | "b";
  dy: number;
}
export interface Box {
  w: number;
  h: number;
}

/** The saved position, the older {x, y} form (fractions of the window) converted. */
export function readPos(raw: unknown, win: Box, card: Box): CardPos | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if ((r.ax === "l" || r.ax === "r") && (r.ay === "t" || r.ay === "b") && typeof r.dx === "number" && typeof r.dy === "number")
    return { ax: r.ax, dx: r.dx, ay: r.ay, dy: r.dy };
  if (typeof r.x === "number" && typeof r.y === "number") return anchorOf(r.x * win.w, r.y * win.h, win, card, false);
  return null;
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

/** Top-left of the card for a position, at least 16 px from every edge. */
export function placeOf(p: CardPos, win: Box, card: Box): { left: number; top: number } {
  const left = p.ax === "l" ? p.dx : win.w - card.w - p.dx;
  const top = p.ay === "t" ? p.dy : win.h - card.h - p.dy;
  return {
    left: clamp(left, MARGIN, Math.max(MARGIN, win.w - card.w - MARGIN)),
    top: clamp(top, MARGIN, Math.max(MARGIN, win.h - card.h - MARGIN)),
  };
}

/** The nearest corner for a card whose top-left is at (left, top); distances under 56 px snap to 16. */
export function anchorOf(left: number, top: number, win: Box, card: Box, snap = true): CardPos {
  const l = clamp(left, MARGIN, Math.max(MARGIN, win.w - card.w - MARGIN));
  const t = clamp(top, MARGIN, Math.max(MARGIN, win.h - card.h - MARGIN));
  const dl = l;
  const dr = win.w - card.w - l;
  const dt = t;
  const db = win.h - card.h - t;
  const s = (d: number) => (snap && d < SNAP ? MARGIN : Math.round(d));
  return {
    ax: dl <= dr ? "l" : "r",
    dx: s(Math.min(dl, dr)),
    ay: dt <= db ? "t" : "b",
    dy: s(Math.min(dt, db)),
  };
}

export const fmtTime = (secs: number) => {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

export const SEARCH_MIN = 2;
export const SEARCH_WAIT_MS = 450;
export const PANEL_TABS: { key: "queue" | "search" | "playlists" | "lyrics"; scope: string; cs: string; en: string }[] = [
  { key: "queue", scope: "queue:read", cs: "Fronta", en: "Queue" },
  { key: "search", scope: "search", cs: "Hledat", en: "Search" },
  { key: "playlists", scope: "library:read", cs: "Playlisty", en: "Playlists" },
  { key: "lyrics", scope: "lyrics:read", cs: "Text", en: "Lyrics" },
];
export const panelTabs = (scopes: unknown) => {
  const granted = Array.isArray(scopes) ? scopes : [];
  return PANEL_TABS.filter((t) => granted.includes(t.scope));
};

/**
 * Whether the floating card is on screen: never while hidden; otherwise once
 * it has a reason (shown by the user, music played, a place the user dragged
 * it to). A new user with nothing playing has none, so the card covers no
 * page controls by default.
 */
export function floatShown(o: { hidden: boolean; wanted: boolean; placed: boolean; playing: boolean }): boolean {
  return !o.hidden && (o.wanted || o.placed || o.playing);
}

/** Whether the user has dragged the floating card to a place of their own (`vq.player.pos`). */
export function cardPlaced(): boolean {
  try {
    return localStorage.getItem("vq.player.pos") !== null;
  } catch {
    return false;
  }
}
