// The clip list read started when the user asks for the clips page: the back
// end reads the folder while the page's code loads and mounts, and the page
// takes this read instead of starting its own.
import { clips } from "../api";
import { fmtSize } from "./format";

/** A read older than this is no answer for a page opened now. */
export const CLIPS_PREFETCH_FRESH_MS = 3000;

let pending: { at: number; read: Promise<unknown> } | null = null;

export function prefetchClipsList(now = Date.now()): void {
  if (pending && now - pending.at < CLIPS_PREFETCH_FRESH_MS) return;
  const read = clips.list();
  // The page that takes it reports a failure; one nobody takes is no news.
  read.catch(() => undefined);
  pending = { at: now, read };
  // The first size in the page's language loads the locale's number data
  // (a tenth of a second): done while the back end reads, not in the first cards' frame.
  setTimeout(() => fmtSize(1.5 * 1024 ** 2), 0);
}

/** The read under way for the page, once; null when there is none or it is stale. */
export function takeClipsList(now = Date.now()): Promise<unknown> | null {
  const p = pending;
  pending = null;
  return p && now - p.at < CLIPS_PREFETCH_FRESH_MS ? p.read : null;
}
