// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const clicks: string[] = [];
vi.mock("./sounds", () => ({ playClick: (kind: string) => clicks.push(kind) }));
const { initUiSounds } = await import("./uiSounds");

beforeAll(() => initUiSounds());
afterEach(() => {
  clicks.length = 0;
  document.body.innerHTML = "";
  vi.useRealTimers();
});

const make = (html: string) => {
  document.body.innerHTML = html;
  return document.body.firstElementChild as HTMLElement;
};
const press = (el: Element, button = 0, x = 0, y = 0) =>
  el.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button, clientX: x, clientY: y }));
const over = (el: Element) => el.dispatchEvent(new MouseEvent("pointerover", { bubbles: true }));

describe("click sound capture", () => {
  it.each([
    ["a button", "<button>OK</button>", "click"],
    ["an element with role button", '<div role="button">x</div>', "click"],
    ["a link with a target", '<a href="#" target="_blank">x</a>', "click"],
    ["a .pill", '<span class="pill">x</span>', "click"],
    ["a checkbox", '<input type="checkbox">', "toggle"],
    ["a radio", '<input type="radio">', "toggle"],
    ["a follow label holding a checkbox", '<label class="lw-follow"><input type="checkbox"> Sledovat</label>', "toggle"],
    ["a link without a target", '<a href="#">x</a>', null],
    ["plain text", "<p>x</p>", null],
    ["a disabled button", "<button disabled>x</button>", null],
  ])("a press on %s", (_n, html, kind) => {
    press(make(html));
    expect(clicks).toEqual(kind ? [kind] : []);
  });

  it("plays only for the primary button, also when the press lands on a child", () => {
    const b = make("<button><span>icon</span></button>");
    press(b, 2);
    expect(clicks).toEqual([]);
    press(b.firstElementChild!);
    expect(clicks).toEqual(["click"]);
  });

  it("plays hover once until the pointer leaves the element", () => {
    document.body.innerHTML = '<button id="a"><span>x</span></button><p id="out">y</p><button id="b" disabled>z</button>';
    const a = document.getElementById("a")!;
    over(a);
    over(a.firstElementChild!);
    over(a);
    expect(clicks).toEqual(["hover"]);
    over(document.getElementById("out")!);
    over(a);
    expect(clicks).toEqual(["hover", "hover"]);
    over(document.getElementById("b")!);
    expect(clicks).toEqual(["hover", "hover"]);
  });
});

describe("ripple", () => {
  it("is 2.2 times the larger side, centred on the pointer, gone after 650 ms", () => {
    vi.useFakeTimers();
    const b = make('<button class="btn">Hrát</button>');
    b.getBoundingClientRect = () => ({ left: 100, top: 50, width: 80, height: 30, right: 180, bottom: 80, x: 100, y: 50, toJSON: () => ({}) });
    press(b, 0, 120, 60);
    const dot = b.querySelector<HTMLElement>(".ripple")!;
    expect(dot.style.width).toBe("176px");
    expect(dot.style.height).toBe("176px");
    expect(dot.style.left).toBe(`${120 - 100 - 88}px`);
    expect(dot.style.top).toBe(`${60 - 50 - 88}px`);
    vi.advanceTimersByTime(649);
    expect(b.querySelector(".ripple")).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(b.querySelector(".ripple")).toBeNull();
  });
  it("not on a plain button", () => {
    const b = make("<button>x</button>");
    press(b);
    expect(b.querySelector(".ripple")).toBeNull();
  });
});
