// What the page's component tests share: a React root of its own for every
// test, and a wait that lets the page's promises and short timers run.
import { act, createElement, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";

/**
 * Mounts a fresh root in its own element before each test and hands both to
 * `bind`; after each test it unmounts, removes the element, restores stubbed
 * globals and real timers, then runs `after` (the test file's own resets).
 */
export function useTestRoot(bind: (host: HTMLDivElement, root: Root) => void, after?: () => void): void {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    bind(host, root);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.unstubAllGlobals();
    vi.useRealTimers();
    after?.();
  });
}

// Taken before any test fakes the clock: the waits below count real time and
// turn with real macrotasks, so a fake clock neither stops nor hurries them.
const realNow = Date.now;
const realSetImmediate = setImmediate;
const realSetTimeout = setTimeout;

/** How long a wait may take before it fails: generous, a loaded machine runs far fewer turns a second. */
export const WAIT_LIMIT_MS = 20_000;

/**
 * Waits until `f` holds, else fails with what the document shows. The limit is
 * real time, not turns; each turn lets the page's promises and real short
 * timers run and render (a fake clock's timers wait for the test to move it).
 */
export async function until(f: () => boolean, what = "condition", limitMs = WAIT_LIMIT_MS): Promise<void> {
  const end = realNow() + limitMs;
  while (!f() && realNow() < end) await act(() => new Promise<void>((r) => realSetTimeout(r, 5)));
  if (!f()) throw new Error(`waited in vain for ${what}; page: ${typeof document === "undefined" ? "none" : document.body.textContent}`);
}

/** `until` for code with no React root: the same real-time limit, turns without `act`. */
export async function untilPlain(f: () => boolean, what = "condition", limitMs = WAIT_LIMIT_MS): Promise<void> {
  const end = realNow() + limitMs;
  while (!f() && realNow() < end) await new Promise<void>((r) => realSetTimeout(r, 5));
  if (!f()) throw new Error(`waited in vain for ${what}`);
}

/**
 * Waits until `check` stops throwing, each turn letting the answers and events
 * in flight arrive and render; fails with the check's own error. The limit is
 * real time, not turns: a loaded machine runs far fewer turns a second.
 */
export async function untilPasses(check: () => void, limitMs = WAIT_LIMIT_MS): Promise<void> {
  const end = realNow() + limitMs;
  for (;;) {
    await act(() => new Promise<void>((r) => realSetImmediate(r)));
    try {
      check();
      return;
    } catch (e) {
      if (realNow() > end) throw e;
    }
  }
}

/** One answer of the back end as the page's transport sees it: a status and a JSON body. */
export type Reply = { status: number; body: unknown };
/** A fixed reply, or one made from the call's arguments. */
export type Answer = Reply | ((args: Record<string, unknown>) => Reply | Promise<Reply>);
export type Call = { name: string; args: Record<string, unknown> };
export const ok = (body: unknown): Reply => ({ status: 200, body });
export const fail = (text: string): Reply => ({ status: 400, body: text });

/**
 * Stands in for the back end behind the page's command transport: each
 * command is answered from the table `answers()` gives at the time of the
 * call (a test may change its entries as it goes), an unknown one with the
 * dispatcher's "not found" text, and every call is pushed onto `calls`.
 */
export function stubCommands(answers: () => Record<string, Answer>, calls: Call[]): void {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      const args = JSON.parse(String(init.body));
      calls.push({ name, args });
      const a = answers()[name];
      const r = typeof a === "function" ? await a(args) : (a ?? fail(`Command ${name} not found`));
      return new Response(JSON.stringify(r.body), { status: r.status });
    }),
  );
}

/** Animation frames as zero timers, so frame-batched drawing runs under fake and real timers alike. */
export function stubFrames(): void {
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => setTimeout(() => f(0), 0) as unknown as number);
  vi.stubGlobal("cancelAnimationFrame", (id: number) => clearTimeout(id));
}

/**
 * The commands the store calls as it starts, answered as an empty launcher
 * would (no accounts, instances, games or downloads): a test spreads its
 * page's own answers over them.
 */
export function storeStartAnswers(settings: Record<string, unknown>): Record<string, Answer> {
  return {
    get_settings: ok(settings),
    system_info: ok({}),
    list_accounts: ok([]),
    list_instances: ok([]),
    running_games: ok([]),
    download_list: ok([]),
    log_frontend: ok(null),
  };
}

/**
 * Renders `wrap(probe)` in a new root in an element of its own (given
 * `className`); the probe, which `wrap` places inside the store's provider,
 * keeps what `use` (the store hook of the module the test imported) returns,
 * so the test reads the live store.
 */
export async function mountWithStore<S>(use: () => S, wrap: (probe: ReactNode) => ReactNode, className?: string): Promise<{ el: HTMLDivElement; root: Root; store: () => S }> {
  let store: S | null = null;
  function Probe() {
    store = use();
    return null;
  }
  const el = document.createElement("div");
  if (className) el.className = className;
  document.body.append(el);
  const root = createRoot(el);
  await act(async () => root.render(wrap(createElement(Probe))));
  return { el, root, store: () => store! };
}
