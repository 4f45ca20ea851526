// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatch } from "../event";
import { setLang } from "../i18n";
import { applyAppearance } from "../store/appearance";
import { connectSecrets, foundSecrets, startSecrets } from "./secrets";

const css = (name: string) => document.documentElement.style.getPropertyValue(name);
const typeText = (text: string, target: EventTarget = window) => {
  for (const key of text) target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
};

let toasts: [string, string | undefined, string | undefined][];
let stop: () => void;
const settings = { accentColor: "#3b82f6", bgStyle: "oled", ui: { design: "life" } };

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("fetch", vi.fn(async () => new Response("null")));
  localStorage.clear();
  setLang("cs");
  toasts = [];
  applyAppearance(settings);
  connectSecrets((text, kind, icon) => toasts.push([text, kind, icon]), () => settings);
  stop = startSecrets();
});
afterEach(() => {
  stop();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the cycling accent", () => {
  it("changes only the accent, and typing the name again restores the whole look", () => {
    expect(css("--bg")).toBe("#0b0a10"); // the life design's own palette, not oled
    typeText("quorvil");
    vi.advanceTimersByTime(400);
    expect(css("--red")).not.toBe("#3b82f6");
    expect(css("--bg")).toBe("#0b0a10");
    expect(css("--panel")).toBe("#14131b");
    typeText("quorvil");
    const red = css("--red");
    vi.advanceTimersByTime(400);
    expect(red).toBe("#3b82f6");
    expect(css("--red")).toBe("#3b82f6");
    expect(css("--bg")).toBe("#0b0a10");
    expect(toasts.map((t) => t[0])).toEqual(expect.arrayContaining(["Quorvil je tady", "Quorvil odešel"]));
  });

  it("does not react to typing in a field", () => {
    const input = document.createElement("input");
    document.body.appendChild(input);
    typeText("quorvil", input);
    vi.advanceTimersByTime(400);
    expect(css("--red")).toBe("#3b82f6");
    expect(toasts).toEqual([]);
    input.remove();
  });
});

describe("finding secrets", () => {
  it("the back end's clipwall counts once, with the achievement toast 600 ms later", () => {
    const before = foundSecrets().length;
    dispatch("secret-found", "clipwall");
    expect(toasts[0]).toEqual(["Klip letí přímo do zdi!", "success", undefined]);
    expect(foundSecrets()).toContain("clipwall");
    expect(JSON.parse(localStorage.getItem("vq.secrets") ?? "[]")).toContain("clipwall");
    vi.advanceTimersByTime(599);
    expect(toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts[1]).toEqual([`Tajemství nalezeno (${before + 1}/10): Přímo do zdi`, "success", "trophy"]);
    dispatch("secret-found", "clipwall");
    vi.advanceTimersByTime(1000);
    expect(toasts.filter((t) => t[2] === "trophy")).toHaveLength(1);
  });
});
