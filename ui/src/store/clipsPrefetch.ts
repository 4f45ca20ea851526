// The clip list read started when the user asks for the clips page: the back
// end reads the folder while the page's code loads and mounts, and the page
// takes this read instead of starting its own. And the list another view read
// (the home's clip count): the page draws it first while its own read is out.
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

/** How long another view's list stands: the home's count is shared for as long. */
export const CLIPS_SHARED_MS = 60_000;

type Shared = { at: number; read: Promise<unknown[]>; list: unknown[] | null };
let shared: Shared | null = null;

/**
 * The clip list for a view that only looks at it (the home's count): one read
 * serves every view for a minute. A failed read is no list and is not kept.
 */
export function sharedClipsList(now = Date.now()): Promise<unknown[]> {
  if (shared && now - shared.at <= CLIPS_SHARED_MS) return shared.read;
  const entry: Shared = { at: now, read: Promise.resolve([]), list: null };
  entry.read = clips.list().then(
    (l) => {
      const list = Array.isArray(l) ? l : [];
      entry.list = list;
      return list;
    },
    (e) => {
      if (shared === entry) shared = null;
      throw e;
    },
  );
  shared = entry;
  return entry.read;
}

/** The list another view read, with when, while it stands; null when there is none. */
export function sharedClipsAnswer(now = Date.now()): { at: number; list: unknown[] } | null {
  const s = shared;
  return s && s.list && now - s.at <= CLIPS_SHARED_MS ? { at: s.at, list: s.list } : null;
}

/** For tests: no view has read the list. */
export function forgetSharedClips(): void {
  shared = null;
}
