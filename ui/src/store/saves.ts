// The settings file is written whole and atomically on every save, so a
// slider that saves on each step would queue dozens of full writes. One save
// is in flight at a time; a newer value replaces the one waiting behind it,
// and every caller's promise settles with the write that carried its value
// (or a newer one).

interface Waiter {
  ok: () => void;
  fail: (e: unknown) => void;
}

export interface SaveQueue<T> {
  /** Sends v when nothing is in flight, else keeps it as the next value (replacing an older one). */
  submit(v: T): Promise<void>;
  /** Stops sending: values wait until release (the data folder is being moved). */
  hold(): void;
  /** Sends again; `drop` forgets the waiting value (its callers settle as written). */
  release(drop?: boolean): void;
  /**
   * Keeps values back while a control is being dragged: each one still
   * replaces the waiting value, and the newest goes once every returned
   * function was called (calling one again does nothing).
   */
  defer(): () => void;
  /** Whether a save is in flight or waiting. */
  busy(): boolean;
  /** Settles once nothing is in flight or waiting to be sent (held values do not count). */
  idle(): Promise<void>;
}

/**
 * `gapMs`: after a write, the next waits this long, so a drag across a slider
 * comes down to a few writes of whole files; `later` is the timer (tests pass their own).
 */
export function saveQueue<T>(
  send: (v: T) => Promise<unknown>,
  gapMs = 0,
  later: (f: () => void, ms: number) => void = (f, ms) => void setTimeout(f, ms),
): SaveQueue<T> {
  let inFlight = false;
  let held = false;
  let deferred = 0;
  let next: { v: T; waiters: Waiter[] } | null = null;
  let idleWaiters: (() => void)[] = [];

  const settleIdle = () => {
    if (inFlight || (next && !held)) return;
    const w = idleWaiters;
    idleWaiters = [];
    w.forEach((f) => f());
  };

  const pump = () => {
    if (inFlight || held || deferred > 0 || !next) return settleIdle();
    const { v, waiters } = next;
    next = null;
    inFlight = true;
    Promise.resolve()
      .then(() => send(v))
      .then(
        () => waiters.forEach((w) => w.ok()),
        (e) => waiters.forEach((w) => w.fail(e)),
      )
      .finally(() => {
        const again = () => {
          inFlight = false;
          pump();
        };
        if (gapMs > 0) later(again, gapMs);
        else again();
      });
  };

  return {
    submit(v) {
      return new Promise<void>((ok, fail) => {
        const waiters = next ? next.waiters : [];
        waiters.push({ ok, fail });
        next = { v, waiters };
        pump();
      });
    },
    hold() {
      held = true;
    },
    release(drop = false) {
      held = false;
      if (drop && next) {
        const w = next.waiters;
        next = null;
        w.forEach((x) => x.ok());
      }
      pump();
    },
    defer() {
      deferred++;
      let done = false;
      return () => {
        if (done) return;
        done = true;
        deferred--;
        pump();
      };
    },
    busy: () => inFlight || !!next,
    idle() {
      return new Promise<void>((ok) => {
        idleWaiters.push(ok);
        settleIdle();
      });
    },
  };
}
