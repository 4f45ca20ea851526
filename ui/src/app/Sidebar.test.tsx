// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTopBarFit } from "./Sidebar";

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
  ])("with the menu %s, a font's arrival shows at most %s entries until the menu closes", async (_, hold, most) => {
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
