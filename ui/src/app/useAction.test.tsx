// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Call, mountWithStore, storeStartAnswers, stubCommands, until } from "../testing/harness";
import { StoreProvider, useStore } from "../store";
import { useAction, type RunAction } from "./useAction";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Call[];
let unmount: () => void = () => undefined;
beforeEach(() => {
  calls = [];
  stubCommands(() => storeStartAnswers({ language: "en", onboarded: true }), calls);
});
afterEach(() => {
  unmount();
  document.body.innerHTML = "";
});

async function mount() {
  let action: [boolean, RunAction] = [false, async () => false];
  function Probe() {
    action = useAction();
    return null;
  }
  const m = await mountWithStore(useStore, (probe) => (
    <StoreProvider>
      {probe}
      <Probe />
    </StoreProvider>
  ));
  unmount = () => act(() => m.root.unmount());
  await until(() => m.store().settings !== null, "the settings");
  return { store: m.store, busy: () => action[0], run: (w: () => Promise<unknown>) => action[1](w) };
}

describe("useAction", () => {
  it.each([
    { what: "work that succeeds", fails: null, ok: true, toasts: [] },
    { what: "work that fails with the back end's text", fails: "Disk full", ok: false, toasts: [{ kind: "error", text: "Disk full" }] },
    { what: "work that throws an Error", fails: new Error("No network"), ok: false, toasts: [{ kind: "error", text: "No network" }] },
  ])("$what: busy while it runs, its outcome, one toast per failure", async ({ fails, ok, toasts }) => {
    const m = await mount();
    let finish!: () => void;
    const gate = new Promise<void>((r) => (finish = r));
    let outcome: Promise<boolean> | null = null;
    await act(async () => {
      outcome = m.run(async () => {
        await gate;
        if (fails !== null) throw fails;
      });
    });
    expect(m.busy()).toBe(true);
    await act(async () => finish());
    await until(() => !m.busy(), "the flag down");
    expect(await outcome).toBe(ok);
    expect(m.store().toasts.map((t) => ({ kind: t.kind, text: t.text }))).toEqual(toasts);
    // A failure reaches the log too.
    expect(calls.filter((c) => c.name === "log_frontend").length).toBe(toasts.length);
  });
});
