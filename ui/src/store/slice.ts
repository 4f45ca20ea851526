// One part of the store that components subscribe to on its own: a change
// here redraws the components whose selected value changed, nobody else.
import { useRef, useSyncExternalStore } from "react";

export class Slice<T> {
  private value: T;
  private readonly subs = new Set<() => void>();
  constructor(initial: T) {
    this.value = initial;
  }
  readonly get = (): T => this.value;
  readonly subscribe = (f: () => void): (() => void) => {
    this.subs.add(f);
    return () => this.subs.delete(f);
  };
  /** Replaces the value; an update that returns the same object tells nobody. */
  set(next: T | ((cur: T) => T)): void {
    const v = typeof next === "function" ? (next as (cur: T) => T)(this.value) : next;
    if (Object.is(v, this.value)) return;
    this.value = v;
    for (const f of [...this.subs]) f();
  }
  /** For slices holding a record: merges `p` into it. */
  patch(this: Slice<T & object>, p: Partial<T> | ((cur: T) => Partial<T>)): void {
    this.set((cur) => {
      const part = typeof p === "function" ? p(cur) : p;
      return Object.keys(part).some((k) => !Object.is((part as Record<string, unknown>)[k], (cur as Record<string, unknown>)[k])) ? { ...cur, ...part } : cur;
    });
  }
}

/**
 * What `select` picks from the slice, redrawing only when that changes
 * (compared with Object.is). The selector may close over props: a new one is
 * applied to the current value at once.
 */
export function useSlice<T, R>(slice: Slice<T>, select: (v: T) => R): R {
  const last = useRef<{ v: T; select: (v: T) => R; r: R } | null>(null);
  const snapshot = () => {
    const v = slice.get();
    const c = last.current;
    if (c && c.v === v && c.select === select) return c.r;
    const r = select(v);
    last.current = { v, select, r: c && Object.is(c.r, r) ? c.r : r };
    return last.current.r;
  };
  return useSyncExternalStore(slice.subscribe, snapshot, snapshot);
}
