// State transitions of the store that don't depend on React.
import type { DownloadInfo, ProgressEvent } from "../types";

export type Page =
  | "home"
  | "instances"
  | "instance"
  | "browse"
  | "recording"
  | "clips"
  | "friends"
  | "servers"
  | "settings"
  | "accounts";

export interface NavEntry {
  page: Page;
  id?: string;
  tab?: string;
  q?: string;
}
export interface History {
  items: NavEntry[];
  i: number;
}
export const HISTORY_MAX = 30;

const sameEntry = (a: NavEntry | undefined, b: NavEntry) =>
  !!a && a.page === b.page && (a.id ?? "") === (b.id ?? "") && (a.tab ?? "") === (b.tab ?? "") && (a.q ?? "") === (b.q ?? "");

/** Going to the page already shown changes nothing. Otherwise drops everything after the current entry, appends, keeps the newest 30. */
export function navGo(h: History, entry: NavEntry): History {
  if (sameEntry(h.items[h.i], entry)) return h;
  const items = [...h.items.slice(0, h.i + 1), entry].slice(-HISTORY_MAX);
  return { items, i: items.length - 1 };
}
export const navBack = (h: History): History => (h.i > 0 ? { ...h, i: h.i - 1 } : h);
export const navForward = (h: History): History => (h.i < h.items.length - 1 ? { ...h, i: h.i + 1 } : h);
export const canBack = (h: History) => h.i > 0;
export const canForward = (h: History) => h.i < h.items.length - 1;

export type ToastKind = "info" | "success" | "error";
export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
  icon?: string;
  img?: string;
}
export interface Notice extends Toast {
  at: number;
  read: boolean;
}
export const NOTICES_MAX = 30;

export function addNotice(list: Notice[], t: Toast, at: number): Notice[] {
  return [{ ...t, at, read: false }, ...list].slice(0, NOTICES_MAX);
}
export function markAllRead(list: Notice[]): Notice[] {
  return list.some((n) => !n.read) ? list.map((n) => (n.read ? n : { ...n, read: true })) : list;
}
/** Do-not-disturb keeps everything but errors out of sight (they still reach the list). */
export const toastShown = (kind: ToastKind, dnd: boolean) => !dnd || kind === "error";
export const toastLifetime = (kind: ToastKind) => (kind === "error" ? 9000 : 4000);

export function applyProgress(map: Record<string, ProgressEvent>, ev: ProgressEvent): Record<string, ProgressEvent> {
  if (ev.total === 0 && ev.done === 1) {
    if (!(ev.task in map)) return map;
    const next = { ...map };
    delete next[ev.task];
    return next;
  }
  return { ...map, [ev.task]: ev };
}

const active = (d: DownloadInfo) => d.status === "running" || d.status === "paused";
/** True when the last active download just finished: the instances need a reload. */
export const downloadsSettled = (prev: DownloadInfo[], next: DownloadInfo[]) => prev.some(active) && !next.some(active);

export function addRunning(list: string[], id: string): string[] {
  return list.includes(id) ? list : [...list, id];
}
