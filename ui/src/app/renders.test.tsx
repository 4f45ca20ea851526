// @vitest-environment jsdom
// How much of the launcher draws again when one event arrives: the whole
// frame (title bar, sidebar, the page, the layers over it) is mounted, and
// the components that rendered in the event's commits are counted from
// React's fiber tree. React's Profiler tells when a commit happened.
import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch } from "../event";
import { type Answer, type Call, ok, storeStartAnswers, stubCommands, until } from "../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Fiber = { tag: number; flags: number; type: unknown; child: Fiber | null; sibling: Fiber | null; stateNode: unknown };
// React's own numbers: function, class, forwardRef and memo components, and
// the flag a fiber carries when its component ran in the render that made it.
const COMPONENT_TAGS = new Set([0, 1, 11, 14, 15]);
const PERFORMED_WORK = 1;

function currentFibers(host: HTMLElement): Fiber[] {
  const key = Object.keys(host).find((k) => k.startsWith("__reactContainer$"))!;
  const rootFiber = (host as unknown as Record<string, Fiber>)[key];
  const current = (rootFiber.stateNode as { current: Fiber }).current;
  const out: Fiber[] = [];
  const stack: Fiber[] = [current];
  while (stack.length) {
    const f = stack.pop()!;
    out.push(f);
    if (f.sibling) stack.push(f.sibling);
    if (f.child) stack.push(f.child);
  }
  return out;
}

const nameOf = (f: Fiber) => {
  const t = f.type as { displayName?: string; name?: string; type?: { name?: string }; render?: { name?: string } } | null;
  return t?.displayName ?? t?.name ?? t?.type?.name ?? t?.render?.name ?? "?";
};

/**
 * The components that ran since `before` was taken: a fiber React worked on
 * is a new object in the tree (the other of its pair), and carries the
 * performed-work flag only when its component ran, not when it was merely
 * copied on the way to one that did.
 */
function renderedSince(before: Set<Fiber>, host: HTMLElement): string[] {
  return currentFibers(host)
    .filter((f) => COMPONENT_TAGS.has(f.tag) && !before.has(f) && (f.flags & PERFORMED_WORK) !== 0)
    .map(nameOf);
}

const INSTANCES = Array.from({ length: 6 }, (_, i) => ({
  id: `inst-${i}`,
  name: `World ${i}`,
  mcVersion: "1.21.1",
  loader: i % 2 ? "fabric" : "vanilla",
}));

let calls: Call[];
let answers: Record<string, Answer>;
let root: Root | null = null;
let host: HTMLDivElement;

beforeEach(() => {
  calls = [];
  answers = {
    ...storeStartAnswers({ language: "en", onboarded: true, ui: { design: "forge", designPicked: true, startPage: "instances" } }),
    list_instances: ok(INSTANCES),
    system_info: ok({ totalRamMb: 16000, recommendedRamMb: 6144, version: "1.3.0" }),
  };
  stubCommands(() => answers, calls);
  vi.stubGlobal("requestIdleCallback", () => 0);
  vi.stubGlobal("cancelIdleCallback", () => undefined);
  host = document.createElement("div");
  document.body.append(host);
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
});

async function mountLauncher() {
  const [{ StoreProvider }, { default: App, pageCodeHere }] = await Promise.all([import("../store"), import("../App")]);
  let commits = 0;
  root = createRoot(host);
  await act(async () =>
    root!.render(
      <Profiler id="launcher" onRender={() => void commits++}>
        <StoreProvider pageReady={pageCodeHere}>
          <App />
        </StoreProvider>
      </Profiler>,
    ),
  );
  await until(() => document.querySelectorAll(".inst-card[data-instance]").length === INSTANCES.length, "the instance cards", 15_000);
  await until(() => document.querySelector(".app")?.getAttribute("data-ready") === "1", "the launcher ready", 15_000);
  return {
    commits: () => commits,
    /** Runs `f` and lets everything it started settle; the components that rendered meanwhile. */
    async count(f: () => void, settled: () => boolean): Promise<{ rendered: string[]; commits: number }> {
      // Everything pending from start-up is drawn first.
      for (let i = 0; i < 10; i++) await act(() => new Promise<void>((r) => setTimeout(r, 5)));
      const before = new Set(currentFibers(host));
      const c0 = commits;
      await act(async () => f());
      await until(settled, "the event drawn");
      return { rendered: renderedSince(before, host), commits: commits - c0 };
    },
  };
}

describe("one event redraws only what shows it", () => {
  it("a progress event during an install redraws at most 5 components", async () => {
    const m = await mountLauncher();
    const bar = () => document.querySelector('[data-instance="inst-2"] [role=progressbar]');
    // The install starts: the card shows its bar.
    const first = await m.count(
      () => dispatch("progress", { task: "inst-2", label: "Installing", done: 1, total: 10 }),
      () => bar()?.getAttribute("aria-valuenow") === "10",
    );
    expect(first.commits).toBeGreaterThan(0);
    // Each step after it.
    const step = await m.count(
      () => dispatch("progress", { task: "inst-2", label: "Installing", done: 5, total: 10 }),
      () => bar()?.getAttribute("aria-valuenow") === "50",
    );
    expect(step.commits).toBeGreaterThan(0);
    expect(step.rendered.length, `rendered: ${step.rendered.join(", ")}`).toBeLessThanOrEqual(5);
  });

  it("a downloads event redraws the downloads pill, not the page", async () => {
    const m = await mountLauncher();
    const item = { id: "d1", name: "pack.zip", status: "running", done: 10, total: 100, speed: 5, etaSecs: 18 };
    const res = await m.count(
      () => dispatch("downloads", [item]),
      () => document.body.textContent!.includes("10%") || document.querySelector(".dl-pill, [data-downloads]") !== null,
    );
    const step = await m.count(
      () => dispatch("downloads", [{ ...item, done: 60 }]),
      () => document.body.textContent!.includes("60%"),
    );
    expect(res.commits).toBeGreaterThan(0);
    expect(step.rendered, `rendered: ${step.rendered.join(", ")}`).not.toContain("InstanceCard");
    expect(step.rendered.length, `rendered: ${step.rendered.join(", ")}`).toBeLessThanOrEqual(5);
  });
});
