// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until, useTestRoot } from "../../testing/harness";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import LogsWindow from "../../LogsWindow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
useTestRoot((h, r) => {
  host = h;
  root = r;
});
let calls: { name: string; args: Record<string, unknown> }[];
let logsGate: { resolve: (v: string[]) => void };
let clip: string[];
let running: string[];

beforeEach(() => {
  setLang("en");
  calls = [];
  clip = [];
  running = ["a"];
  const gate = new Promise<string[]>((r) => (logsGate = { resolve: r }));
  const answers: Record<string, () => unknown> = {
    list_instances: () => [{ id: "a", name: "Alpha" }, { id: "b", name: "Beta" }],
    running_games: () => running,
    game_logs: () => gate,
    instance_path: () => "/data/instances/a/logs",
    "plugin:opener|open_path": () => null,
    "plugin:window|minimize": () => null,
    "plugin:window|close": () => null,
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      calls.push({ name, args: JSON.parse(init.body || "{}") });
      const a = answers[name];
      if (!a) return new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
      return new Response(JSON.stringify(await a()), { status: 200 });
    }),
  );
  Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void clip.push(t) }, configurable: true });
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => setTimeout(() => f(0), 0) as unknown as number);
  vi.stubGlobal("cancelAnimationFrame", (id: number) => clearTimeout(id));
});

const log = (instance: string, line: string) => act(() => dispatch("game-log", { instance, line }));
const shownLines = () => Number(host.querySelector(".logbox")?.getAttribute("data-lines") ?? -1);
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label || b.getAttribute("aria-label") === label)!;

describe("the log window", () => {
  it("listens before it asks: lines sent while the buffer is read are neither lost nor doubled", async () => {
    await act(async () => root.render(<LogsWindow />));
    await until(() => calls.some((c) => c.name === "game_logs"), "the buffer asked for");
    // The game writes on while the buffer is on its way: the buffer already
    // holds l2 and l3, l4 and l5 came only as events.
    for (const l of ["l2", "l3", "l4", "l5"]) log("a", l);
    logsGate.resolve(["l1", "l2", "l3"]);
    await until(() => shownLines() === 5, "five lines");
    log("a", "l6");
    await until(() => shownLines() === 6, "six lines");
    await act(() => button("Copy").click());
    await until(() => clip.length === 1);
    expect(clip[0]).toBe("l1\nl2\nl3\nl4\nl5\nl6");
    expect(host.querySelector("[role='tab'][aria-selected='true']")?.textContent).toContain("Alpha");
  });

  it("a start clears and selects its tab, an exit keeps it, the filter leaves copy unfiltered", async () => {
    logsGate.resolve([]);
    await act(async () => root.render(<LogsWindow />));
    await until(() => !!host.querySelector("[role='tab']"));
    expect(host.textContent).toContain("Waiting for game output…");
    act(() => dispatch("game-start", "b"));
    await until(() => host.querySelector("[role='tab'][aria-selected='true']")?.textContent?.includes("Beta") === true, "Beta selected");
    for (const l of ["[INFO] one", "[WARN] Two", "[ERROR] three"]) log("b", l);
    await until(() => shownLines() === 3);
    expect([...host.querySelectorAll(".logbox-line")].map((e) => e.className)).toEqual(["logbox-line", "logbox-line warn", "logbox-line err"]);
    const filter = host.querySelector<HTMLInputElement>("input[aria-label='Filter…']")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(filter, "two");
      filter.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await until(() => shownLines() === 1, "the filter");
    await act(() => button("Copy").click());
    await until(() => clip.length === 1);
    expect(clip[0]).toBe("[INFO] one\n[WARN] Two\n[ERROR] three");
    act(() => dispatch("game-exit", { instance: "b", code: 0, seconds: 1, crash: null }));
    await until(() => !host.querySelector("[data-tab='b'] .lw-dot.live"));
    expect(host.querySelector("[data-tab='b']")).not.toBeNull();
    act(() => dispatch("game-start", "b"));
    await until(() => shownLines() === 0 || host.textContent!.includes("Waiting for game output…"), "cleared by the new start");
    await act(() => button("Logs folder").click());
    await until(() => calls.some((c) => c.name === "plugin:opener|open_path"));
    expect(calls.find((c) => c.name === "instance_path")!.args).toEqual({ id: "b", sub: "logs" });
  });

  it("without games it says where logs come from, and the first output makes a tab", async () => {
    running = [];
    await act(async () => root.render(<LogsWindow />));
    await until(() => host.textContent!.includes("Logs show up once a game starts."));
    log("b", "hello");
    await until(() => host.querySelector("[role='tab'][aria-selected='true']")?.textContent?.includes("Beta") === true);
    expect(shownLines()).toBe(1);
    expect(calls.some((c) => c.name === "game_logs")).toBe(false);
  });
});
