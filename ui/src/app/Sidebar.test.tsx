// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StoreProvider, useStore } from "../store";
import { mountWithStore, storeStartAnswers, stubCommands, until } from "../testing/harness";
import { Sidebar, useTopBarFit } from "./Sidebar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A bar 350 px wide whose entries take 100 px each: three fit.
const rendered: number[] = [];
function Bar({ hold }: { hold: boolean }) {
  const fit = useTopBarFit(true, "k", 6, hold);
  rendered.push(fit.count);
  return (
    <div ref={fit.ref} className="bar">
      {Array.from({ length: fit.count }, (_, i) => (
        <span key={i} />
      ))}
    </div>
  );
}

describe("the top bar's fit", () => {
  let fonts: EventTarget;
  beforeEach(() => {
    fonts = new EventTarget();
    Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("bar") ? this.children.length * 100 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("bar") ? 350 : 0;
    });
    rendered.length = 0;
  });
  afterEach(() => vi.restoreAllMocks());

  // A font arriving measures again from every entry, unless the "More" menu is
  // open: then it waits, since showing every entry for a moment takes the open
  // menu away (and with it the entry the keyboard is on).
  it.each([
    ["closed", false, 6],
    ["open", true, 3],
  ])("with the menu %s (held: %s), a font's arrival shows at most %s entries until the menu closes", async (_, hold, most) => {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<Bar hold={hold} />));
    expect(rendered.at(-1)).toBe(3);
    rendered.length = 0;
    await act(async () => void fonts.dispatchEvent(new Event("loadingdone")));
    expect(Math.max(...rendered)).toBe(most);
    expect(rendered.at(-1)).toBe(3);
    // Once it closes, the font held back is measured for.
    rendered.length = 0;
    await act(async () => root.render(<Bar hold={false} />));
    expect(Math.max(...rendered)).toBe(hold ? 6 : 3);
    expect(rendered.at(-1)).toBe(3);
    act(() => root.unmount());
    host.remove();
  });
});

describe("the top bar with the focus on its More button", () => {
  let fonts: EventTarget;
  let root: Root | null = null;
  beforeEach(() => {
    fonts = new EventTarget();
    Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
    // The entries' row is 350 px wide and each entry takes 100 px: three fit.
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("nav-scroll") ? this.querySelectorAll(".nav-item").length * 100 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("nav-scroll") ? 350 : 0;
    });
    stubCommands(() => storeStartAnswers({ language: "cs", onboarded: true, ui: { design: "arcade" } }), []);
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    root = null;
    document.body.innerHTML = "";
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  // Fitting anew shows every entry for a moment, which makes the More button
  // anew: a font arriving then would take the focused button, and the Enter
  // that follows, away.
  it("keeps the same focused button when a font arrives, and fits for the font once the focus leaves", async () => {
    const m = await mountWithStore(useStore, (probe) => (
      <StoreProvider>
        {probe}
        <Sidebar wide top width={480} />
        <button className="elsewhere">x</button>
      </StoreProvider>
    ));
    root = m.root;
    await until(() => m.store().settings !== null, "the settings");
    const more = () => document.querySelector<HTMLButtonElement>(".nav-more .nav-item");
    const button = more()!;
    expect(document.querySelectorAll(".nav-scroll .nav-item")).toHaveLength(3);
    await act(async () => button.focus());
    await act(async () => void fonts.dispatchEvent(new Event("loadingdone")));
    expect(more()).toBe(button);
    expect(document.activeElement).toBe(button);
    // The focus leaves the bar: the font held back is fitted for now.
    await act(async () => document.querySelector<HTMLButtonElement>(".elsewhere")!.focus());
    expect(more()).not.toBe(button);
    expect(document.querySelectorAll(".nav-scroll .nav-item")).toHaveLength(3);
  });
});
