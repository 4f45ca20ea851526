// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StoreProvider, useStore, type Store } from "../../store";
import { AddAccount } from "./AddAccount";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Reply = { status: number; body: unknown };
let calls: { name: string; args: Record<string, unknown> }[];
let answers: Record<string, Reply | (() => Promise<Reply>)>;
let pollDone: (r: Reply) => void;

beforeEach(() => {
  calls = [];
  answers = {
    get_settings: { status: 200, body: { language: "cs", onboarded: true, ui: {} } },
    list_accounts: { status: 200, body: [] },
    list_instances: { status: 200, body: [] },
    running_games: { status: 200, body: [] },
    ms_login_start: { status: 200, body: { userCode: "WXYZ-1234", verificationUri: "https://login.test/link", deviceCode: "dc", interval: 1, expiresIn: 900 } },
    ms_login_poll: () => new Promise<Reply>((ok) => (pollDone = ok)),
    ms_login_cancel: { status: 200, body: null },
    "plugin:opener|open_url": { status: 200, body: null },
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      calls.push({ name, args: JSON.parse(String(init.body)) });
      const a = answers[name];
      const r = typeof a === "function" ? await a() : (a ?? { status: 400, body: `Command ${name} not found` });
      return new Response(JSON.stringify(r.body), { status: r.status });
    }),
  );
  // A refused clipboard must not stop the sign-in.
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: vi.fn(() => Promise.reject(new Error("denied"))) } });
});
afterEach(() => vi.unstubAllGlobals());

async function mount() {
  let store: Store | null = null;
  function Probe() {
    store = useStore();
    return null;
  }
  const el = document.createElement("div");
  document.body.append(el);
  const root = createRoot(el);
  await act(async () =>
    root.render(
      <StoreProvider>
        <Probe />
        <AddAccount />
      </StoreProvider>,
    ),
  );
  const button = (text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
  const click = (text: string) => act(async () => button(text)!.click());
  return { el, button, click, store: () => store!, unmount: () => act(() => root.unmount()) };
}
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("Microsoft sign-in block", () => {
  it.each([
    ["success", { status: 200, body: { username: "Steve" } }, null, "Přihlášen jako Steve"],
    ["failure", { status: 400, body: "Kód vypršel, zkus to znovu" }, "Kód vypršel, zkus to znovu", null],
  ])("%s: shows the code while waiting, then the outcome, and returns to the button", async (_n, reply, error, toast) => {
    const m = await mount();
    await m.click("Přihlásit přes Microsoft");
    await flush();
    expect(m.el.querySelector(".signin-code")?.textContent).toBe("WXYZ-1234");
    expect(m.el.textContent).toContain("Čekám na přihlášení v prohlížeči…");
    expect(calls.find((c) => c.name === "plugin:opener|open_url")?.args).toEqual({ url: "https://login.test/link" });
    expect(calls.find((c) => c.name === "ms_login_poll")?.args).toEqual({ deviceCode: "dc", interval: 1 });
    const listsBefore = calls.filter((c) => c.name === "list_accounts").length;

    await act(async () => pollDone(reply));
    await flush();
    expect(m.el.querySelector(".signin-code")).toBeNull();
    expect(m.button("Přihlásit přes Microsoft")?.disabled).toBe(false);
    expect(m.el.querySelector(".ac-error")?.textContent ?? null).toBe(error);
    expect(m.store().toasts.find((t) => t.kind === "success")?.text ?? null).toBe(toast);
    expect(calls.filter((c) => c.name === "list_accounts").length).toBe(listsBefore + (toast ? 1 : 0));
    m.unmount();
  });

  it("cancelling asks the back end, whose failed poll text shows in the block; a new attempt clears it", async () => {
    const m = await mount();
    await m.click("Přihlásit přes Microsoft");
    await flush();
    await m.click("Zrušit");
    expect(calls.some((c) => c.name === "ms_login_cancel")).toBe(true);
    await act(async () => pollDone({ status: 400, body: "Přihlášení zrušeno" }));
    await flush();
    expect(m.el.querySelector(".ac-error")?.textContent).toBe("Přihlášení zrušeno");
    await m.click("Přihlásit přes Microsoft");
    expect(m.el.querySelector(".ac-error")).toBeNull();
    m.unmount();
  });
});
