// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLang } from "../i18n";
import { Dialog, PromptProvider, Select, useConfirm, usePrompt, type PromptOptions } from "./Dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let ask: (o: PromptOptions) => Promise<string | null>;
let confirm: ReturnType<typeof useConfirm>;
let root: Root;
let host: HTMLDivElement;
let underneath: { open: boolean; closed: number };
function Probe() {
  ask = usePrompt();
  confirm = useConfirm();
  return underneath.open ? (
    <Dialog title="Nastavení instance" onClose={() => underneath.closed++}>
      <p>obsah</p>
    </Dialog>
  ) : null;
}
beforeEach(async () => {
  underneath = { open: false, closed: 0 };
  setLang("cs");
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<PromptProvider><Probe /></PromptProvider>));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const field = () => host.querySelector<HTMLInputElement & HTMLTextAreaElement>(".field");
const okButton = () => [...host.querySelectorAll<HTMLButtonElement>(".modal-foot button")].at(-1)!;
const key = (el: Element, k: string, ctrlKey = false) =>
  act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey, bubbles: true })));
function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
  act(() => void el.dispatchEvent(new Event("input", { bubbles: true })));
}
async function open(o: PromptOptions): Promise<{ answer: Promise<string | null> }> {
  let answer!: Promise<string | null>;
  await act(async () => {
    answer = ask(o);
  });
  return { answer }; // wrapped: an async function would otherwise wait for the answer itself
}

describe("dialog frame", () => {
  it("Escape closes only the topmost dialog", async () => {
    underneath.open = true;
    await act(async () => root.render(<PromptProvider><Probe /></PromptProvider>));
    expect(host.querySelector(".modal-head button")?.getAttribute("title")).toBe("Zavřít");
    let sure!: Promise<boolean>;
    await act(async () => {
      sure = confirm("Smazat instanci?");
    });
    expect(host.querySelectorAll(".modal")).toHaveLength(2);
    key(document.body, "Escape");
    await expect(sure).resolves.toBe(false);
    expect(underneath.closed).toBe(0);
    key(document.body, "Escape");
    expect(underneath.closed).toBe(1);
  });
});

describe("prompt dialog", () => {
  it("selects the initial text and answers the trimmed text on Enter", async () => {
    const { answer } = await open({ title: "Název", initial: "  Můj svět  " });
    const f = field()!;
    expect(document.activeElement).toBe(f);
    expect([f.selectionStart, f.selectionEnd]).toEqual([0, f.value.length]);
    expect(host.textContent).toContain("Zrušit");
    expect(okButton().textContent).toBe("OK");
    key(f, "Enter");
    await expect(answer).resolves.toBe("Můj svět");
    expect(field()).toBeNull();
  });

  it("keeps the ok button disabled while the text is blank", async () => {
    const { answer } = await open({ title: "Název", okLabel: "Uložit" });
    expect(okButton().textContent).toBe("Uložit");
    expect(okButton().disabled).toBe(true);
    key(field()!, "Enter");
    expect(field()).not.toBeNull();
    typeInto(field()!, "   ");
    expect(okButton().disabled).toBe(true);
    typeInto(field()!, "x");
    expect(okButton().disabled).toBe(false);
    act(() => okButton().click());
    await expect(answer).resolves.toBe("x");
  });

  it("in multi-line mode only Ctrl+Enter accepts", async () => {
    const { answer } = await open({ title: "Popis", multiline: true, initial: "a" });
    const f = field()!;
    expect(f.tagName).toBe("TEXTAREA");
    key(f, "Enter");
    expect(field()).not.toBeNull();
    key(f, "Enter", true);
    await expect(answer).resolves.toBe("a");
  });

  it.each([
    ["Escape", () => key(document.body, "Escape")],
    ["a click outside", () => act(() => void host.querySelector(".modal-back")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })))],
    ["Zrušit", () => act(() => host.querySelector<HTMLButtonElement>(".modal-foot button")!.click())],
  ])("%s dismisses with no answer", async (_n, dismiss) => {
    const { answer } = await open({ title: "Název", initial: "text" });
    dismiss();
    await expect(answer).resolves.toBeNull();
    expect(host.querySelector(".modal")).toBeNull();
  });

  it("a confirmation has no field and answers true or false", async () => {
    let yes!: Promise<boolean>;
    await act(async () => {
      yes = confirm("Smazat instanci?", "Nejde to vrátit.", "Smazat", true);
    });
    expect(field()).toBeNull();
    expect(okButton().className).toContain("btn-danger");
    expect(okButton().disabled).toBe(false);
    act(() => okButton().click());
    await expect(yes).resolves.toBe(true);
    let no!: Promise<boolean>;
    await act(async () => {
      no = confirm("Smazat instanci?");
    });
    key(document.body, "Escape");
    await expect(no).resolves.toBe(false);
  });
});

describe("select list", () => {
  const options = (n: number) => Array.from({ length: n }, (_, i) => ({ value: `v${i}`, label: i === 3 ? "Fabric Loader" : `Verze ${i}` }));
  async function renderSelect(n: number, value = "v0") {
    const chosen: string[] = [];
    await act(async () => root.render(<Select value={value} options={options(n)} onChange={(v) => chosen.push(v)} label="Verze" />));
    return chosen;
  }
  const button = () => host.querySelector<HTMLButtonElement>(".select-btn")!;

  it("a closed list ignores the keys", async () => {
    const chosen = await renderSelect(3);
    key(button(), "ArrowDown");
    key(button(), "Enter");
    expect(chosen).toEqual([]);
    expect(host.querySelector(".select-pop")).toBeNull();
  });

  it("arrows move, Enter chooses, Escape closes", async () => {
    const chosen = await renderSelect(3);
    act(() => button().click());
    expect(host.querySelector(".select-filter")).toBeNull();
    key(button(), "ArrowDown");
    key(button(), "ArrowDown");
    key(button(), "ArrowDown");
    key(button(), "Enter");
    expect(chosen).toEqual(["v2"]);
    act(() => button().click());
    key(button(), "Escape");
    expect(host.querySelector(".select-pop")).toBeNull();
  });

  it("with more than 10 options offers a filter, ignoring case", async () => {
    await renderSelect(11);
    act(() => button().click());
    const filter = host.querySelector<HTMLInputElement>(".select-filter")!;
    expect(filter.placeholder).toBe("Hledat…");
    typeInto(filter, "fabric");
    expect([...host.querySelectorAll(".select-opt")].map((o) => o.textContent)).toEqual(["Fabric Loader"]);
    typeInto(filter, "zzz");
    expect(host.querySelector(".select-empty")?.textContent).toBe("Nic nenalezeno");
  });

  it("opens on the current value, scrolls the highlight into view and exposes listbox roles", async () => {
    const scrolled: string[] = [];
    const proto = HTMLElement.prototype as unknown as { scrollIntoView?: () => void };
    const had = proto.scrollIntoView;
    proto.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.textContent ?? "");
    };
    try {
      const chosen = await renderSelect(30, "v20");
      act(() => button().click());
      expect(button().getAttribute("aria-expanded")).toBe("true");
      const list = host.querySelector("[role='listbox']")!;
      expect(list.querySelectorAll("[role='option']")).toHaveLength(30);
      const hi = host.querySelector(".select-opt.sel")!;
      expect(hi.textContent).toBe("Verze 20");
      expect(hi.getAttribute("aria-selected")).toBe("true");
      expect(button().getAttribute("aria-activedescendant")).toBe(hi.id);
      expect(scrolled.at(-1)).toBe("Verze 20");
      key(button(), "ArrowDown");
      expect(scrolled.at(-1)).toBe("Verze 21");
      key(button(), "Enter");
      expect(chosen).toEqual(["v21"]);
    } finally {
      proto.scrollIntoView = had;
    }
  });
});

describe("dialog focus", () => {
  it("takes the focus, keeps Tab inside and gives the focus back on close", async () => {
    const outside = document.createElement("button");
    outside.textContent = "za dialogem";
    document.body.appendChild(outside);
    outside.focus();
    underneath.open = true;
    await act(async () => root.render(<PromptProvider><Probe /></PromptProvider>));
    const modal = host.querySelector<HTMLElement>("[role='dialog']")!;
    expect(modal.getAttribute("aria-labelledby")).toBeTruthy();
    expect(document.getElementById(modal.getAttribute("aria-labelledby")!)?.textContent).toBe("Nastavení instance");
    // Only the close button can take the focus in this dialog.
    const close = modal.querySelector<HTMLButtonElement>(".icon-btn")!;
    expect(document.activeElement).toBe(close);
    key(close, "Tab");
    expect(document.activeElement).toBe(close);
    // Focus that wanders behind the backdrop is pulled back.
    act(() => outside.focus());
    expect(modal.contains(document.activeElement)).toBe(true);

    // A prompt over it traps in its own frame, then gives the focus back to the dialog.
    let answer: Promise<string | null> = Promise.resolve(null);
    await act(async () => void (answer = ask({ title: "Nový název", initial: "a" })));
    const prompt = [...host.querySelectorAll<HTMLElement>("[role='dialog']")].at(-1)!;
    expect(document.activeElement).toBe(field());
    // In document order: close, field, Zrušit, OK.
    const inPrompt = [...prompt.querySelectorAll<HTMLElement>("input, button:not(:disabled)")];
    expect(inPrompt).toHaveLength(4);
    const tab = (shiftKey = false) =>
      act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true })));
    tab();
    expect(document.activeElement).toBe(inPrompt[2]);
    tab();
    tab();
    expect(document.activeElement).toBe(inPrompt[0]);
    tab(true);
    expect(document.activeElement).toBe(inPrompt[3]);
    key(document.activeElement!, "Escape");
    expect(await answer).toBeNull();
    expect(document.activeElement).toBe(close);

    underneath.open = false;
    await act(async () => root.render(<PromptProvider><Probe /></PromptProvider>));
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
  it("gives the focus back to the opener of a confirmation whose own button takes the focus first", async () => {
    const opener = document.createElement("button");
    opener.textContent = "Smazat instanci";
    document.body.appendChild(opener);
    opener.focus();
    for (const how of ["Escape", "accept"] as const) {
      let answer: Promise<boolean> = Promise.resolve(false);
      await act(async () => void (answer = confirm("Smazat?", "Smaže se.", "Smazat navždy", true)));
      expect(document.activeElement).toBe(okButton());
      if (how === "Escape") key(okButton(), "Escape");
      else await act(async () => okButton().click());
      expect(await answer).toBe(how === "accept");
      expect(document.activeElement).toBe(opener);
    }
    opener.remove();
  });
});
