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
  async function renderSelect(n: number) {
    const chosen: string[] = [];
    await act(async () => root.render(<Select value="v0" options={options(n)} onChange={(v) => chosen.push(v)} />));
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
});
