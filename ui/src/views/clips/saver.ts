// The recorder's settings are written whole. Quick changes must not race: one
// save is in flight at a time, the newest merged value waits behind it
// (replacing an older waiting one), and an answer is taken only when nothing
// newer waits, so an older answer never undoes a newer change on screen.
import type { ClipsSettings } from "./logic";

export interface SaverDeps {
  send: (s: ClipsSettings) => Promise<unknown>;
  /** The settings to show: at once on a change, then the back end's answer. */
  show: (s: ClipsSettings) => void;
  /** An answer was taken (the status is read again then). */
  saved?: (s: ClipsSettings) => void;
  /** A save failed and nothing newer waits: the page reads the stored settings again. */
  failed?: (e: unknown) => void;
}

export interface Saver {
  /** The value the page shows. */
  current: () => ClipsSettings | null;
  /** The back end's settings, read on open or after a failure. */
  load: (s: ClipsSettings) => void;
  change: (patch: Partial<ClipsSettings>) => Promise<void>;
  /** Resolves once nothing is in flight or waiting. */
  idle: () => Promise<void>;
}

export function createSaver(d: SaverDeps): Saver {
  let cur: ClipsSettings | null = null;
  let waiting: ClipsSettings | null = null;
  let flight: Promise<void> | null = null;

  const run = async (first: ClipsSettings) => {
    let next: ClipsSettings | null = first;
    while (next) {
      const sent = next;
      let answer: unknown;
      let failure: unknown = null;
      let ok = true;
      try {
        answer = await d.send(sent);
      } catch (e) {
        ok = false;
        failure = e;
      }
      next = waiting;
      waiting = null;
      if (next) continue; // something newer waits: this answer is already old
      if (ok) {
        const taken = answer && typeof answer === "object" ? (answer as ClipsSettings) : sent;
        cur = taken;
        d.show(taken);
        d.saved?.(taken);
      } else d.failed?.(failure);
    }
  };

  return {
    current: () => cur,
    load(s) {
      if (flight) return; // a save's answer will be newer than this read
      cur = s;
      d.show(s);
    },
    change(patch) {
      if (!cur) return Promise.resolve();
      cur = { ...cur, ...patch };
      d.show(cur);
      if (flight) {
        waiting = cur;
        return flight;
      }
      flight = run(cur).finally(() => {
        flight = null;
      });
      return flight;
    },
    idle: () => flight ?? Promise.resolve(),
  };
}
