// Events from the back end. The shell calls window.__ZARVO__.dispatch(name,
// payload) in every webview; outside the desktop window the same events
// arrive as server-sent events on /events. The dispatcher object exists as
// soon as this module loads, before anything listens.
import type { EventName, EventPayloads } from "./api/contract.gen";
import { invoke, isAppOrigin } from "./core";

export type { EventName, EventPayloads };

export interface EventDelivery<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (e: EventDelivery<T>) => void;
export type Unlisten = () => void;

declare global {
  interface Window {
    __ZARVO__?: { dispatch: (name: string, payload: unknown) => void };
  }
}

const handlers = new Map<string, Map<number, EventHandler<any>>>();
let nextId = 1;
let source: EventSource | null = null;
const sourceNames = new Set<string>();

export function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return; // nobody listens: nothing is kept
  for (const [id, h] of [...set]) {
    try {
      h({ event: name, id, payload });
    } catch (err) {
      // One broken handler must not keep the event from the others.
      console.error(`handler of "${name}" failed`, err);
    }
  }
}

if (typeof window !== "undefined") {
  window.__ZARVO__ = { ...(window.__ZARVO__ ?? {}), dispatch };
}

function subscribeStream(name: string): void {
  if (isAppOrigin() || typeof EventSource === "undefined" || sourceNames.has(name)) return;
  if (!source) source = new EventSource("/events");
  sourceNames.add(name);
  source.addEventListener(name, (ev) => {
    const data = (ev as MessageEvent<string>).data;
    let payload: unknown = null;
    try {
      payload = data === "" ? null : JSON.parse(data);
    } catch {
      payload = data;
    }
    dispatch(name, payload);
  });
}

/** A back-end event by its contract name: the payload is typed. Other names
 * (page-local events, tests) take the payload type the caller names. */
export function listen<K extends EventName>(event: K, handler: EventHandler<EventPayloads[K]>): Promise<Unlisten>;
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const id = nextId++;
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Map()));
  set.set(id, handler as EventHandler<any>);
  subscribeStream(event);
  return () => {
    const s = handlers.get(event);
    if (!s) return;
    s.delete(id);
    if (s.size === 0) handlers.delete(event);
  };
}

/** The handler runs for the first delivery only. */
export function once<K extends EventName>(event: K, handler: EventHandler<EventPayloads[K]>): Promise<Unlisten>;
export function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
export async function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let done = false;
  let un: Unlisten | null = null;
  un = await listen<T>(event, (e) => {
    if (done) return;
    done = true;
    un?.();
    handler(e);
  });
  return un;
}

export const emit = (event: string, payload?: unknown) =>
  invoke<null>("plugin:event|emit", { event, payload: payload ?? null });

/** Number of live subscriptions of an event (views use it in tests). */
export const listenerCount = (event: string) => handlers.get(event)?.size ?? 0;
