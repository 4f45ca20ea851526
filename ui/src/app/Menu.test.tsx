// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { Menu, placeMenu } from "./Menu";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("placeMenu", () => {
  // A 200 × 120 menu in a 1280 × 800 window; the trigger 40 px high.
  const r = (left: number, top: number) => ({ left, top, bottom: top + 40 });
  it.each([
    ["below its button where it fits", r(300, 100), { left: 300, top: 146 }],
    ["above when the room is only there", r(300, 700), { left: 300, top: 574 }],
    ["moved in from the right edge", r(1200, 100), { left: 1072, top: 146 }],
    ["never past the left edge", r(-50, 100), { left: 8, top: 146 }],
  ])("%s", (_, rect, want) => expect(placeMenu(rect, 200, 120, 1280, 800)).toEqual(want));

  it("takes the roomier side and stays inside a window too short for it", () => {
    // More room below (420) than above (14): downwards, then pulled up until its bottom is inside.
    expect(placeMenu(r(10, 60), 200, 500, 480, 520)).toEqual({ left: 10, top: 12 });
    // Taller than the window: its top stays in view.
    expect(placeMenu(r(10, 60), 200, 900, 480, 520)).toEqual({ left: 10, top: 8 });
  });
});

describe("Menu", () => {
  it("opens with the focus on the chosen entry, moves with the keys, chooses with Enter and gives the focus back", async () => {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const picked: string[] = [];
    const items = ["a", "b", "c"].map((k) => ({ key: k, label: k.toUpperCase(), checked: k === "b", onSelect: () => picked.push(k) }));
    await act(async () => root.render(<Menu label="Účty" items={items} />));
    const button = host.querySelector("button")!;
    button.focus();
    await act(async () => button.click());
    await act(async () => undefined);
    const menu = document.querySelector("[role='menu']") as HTMLElement;
    expect(menu.getAttribute("aria-label")).toBe("Účty");
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(document.activeElement?.textContent).toBe("B");
    const key = (k: string) => act(async () => void (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
    for (const [k, want] of [
      ["ArrowDown", "C"],
      ["ArrowDown", "A"],
      ["ArrowUp", "C"],
      ["Home", "A"],
      ["End", "C"],
    ]) {
      await key(k);
      expect(document.activeElement?.textContent, k).toBe(want);
    }
    await key("Escape");
    expect(document.querySelector("[role='menu']")).toBeNull();
    expect(document.activeElement).toBe(button);
    await act(async () => button.click());
    await act(async () => undefined);
    await act(async () => (document.querySelectorAll("[role^='menuitem']")[0] as HTMLElement).click());
    expect(picked).toEqual(["a"]);
    expect(document.activeElement).toBe(button);
    expect(document.querySelector("[role='menu']")).toBeNull();
    vi.restoreAllMocks();
    act(() => root.unmount());
    host.remove();
  });

  // Whether it closes depends on whether the scroll moved its trigger, not on
  // which box scrolled: a page bringing its own section into view may scroll a
  // box that holds the bar without moving the bar.
  it.each([
    ["the document", () => document, 40, true],
    ["a box that holds its trigger, moving it", (box: HTMLElement) => box, 40, true],
    ["a box that holds its trigger, leaving it in place", (box: HTMLElement) => box, 0, false],
    ["a box that holds its trigger, by less than a pixel", (box: HTMLElement) => box, 0.3, false],
    ["a list elsewhere on the page", () => document.getElementById("elsewhere")!, 0, false],
    ["the menu's own entries", () => document.querySelector("[role='menu']")!, 0, false],
  ])("a scroll of %s (the trigger moves %s px) closes it: %s", async (_, target, shift, closes) => {
    const box = document.createElement("div");
    const elsewhere = document.createElement("div");
    elsewhere.id = "elsewhere";
    document.body.append(box, elsewhere);
    const root = createRoot(box);
    const items = ["a", "b"].map((k) => ({ key: k, label: k, onSelect: () => undefined }));
    await act(async () => root.render(<Menu label="Víc" items={items} />));
    const trigger = box.querySelector("button")!;
    let top = 100;
    vi.spyOn(trigger, "getBoundingClientRect").mockImplementation(() => DOMRect.fromRect({ x: 300, y: top, width: 80, height: 40 }));
    await act(async () => trigger.click());
    await act(async () => undefined);
    expect(document.querySelector("[role='menu']")).not.toBeNull();
    top -= shift;
    await act(async () => void target(box).dispatchEvent(new Event("scroll")));
    expect(document.querySelector("[role='menu']") === null).toBe(closes);
    vi.restoreAllMocks();
    act(() => root.unmount());
    box.remove();
    elsewhere.remove();
  });
});
