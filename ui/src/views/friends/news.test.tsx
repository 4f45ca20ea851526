// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until, useTestRoot } from "../../testing/harness";
import { PromptProvider } from "../../app/Dialog";
import { Toasts } from "../../app/Toasts";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider } from "../../store";
import { PICTURE_MAX } from "./logic";
import { NewsGroup } from "./more";

// Each case renders the whole view: a loaded machine (CI runs every suite at once) needs more than the default 5 s.
vi.setConfig({ testTimeout: 30_000 });

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
useTestRoot((_host, r) => {
  root = r;
});
let calls: { name: string; args: Record<string, unknown> }[];
let news: () => unknown;

beforeEach(() => {
  setLang("cs");
  calls = [];
  news = () => ({ posts: [{ id: "p1", body: "Verze 2\nhttps://cdn.x/a.png\n<img src=x onerror=alert(1)>", likes: 1 }], canPost: true });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      const args = JSON.parse(init.body || "{}");
      calls.push({ name, args });
      let out: unknown = null;
      if (name === "get_settings") out = { language: "cs", ui: {} };
      else if (name === "list_accounts" || name === "list_instances" || name === "running_games" || name === "download_list") out = [];
      else if (name === "social_get") out = await news();
      else if (name === "social_upload_bytes") out = { url: `https://cdn.x/${args.name}` };
      else if (name === "social_post" && String(args.path).endsWith("/like")) out = { likes: 2, liked: true };
      else if (name === "social_post") out = { id: "p9", body: (args.body as { body: string }).body };
      else if (name === "social_delete") out = null;
      else return new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
      return new Response(JSON.stringify(out), { status: 200 });
    }),
  );
});

const render = () =>
  act(async () =>
    root.render(
      <StoreProvider>
        <PromptProvider>
          <NewsGroup />
          <Toasts />
        </PromptProvider>
      </StoreProvider>,
    ),
  );
const text = (s: string) => document.body.textContent!.includes(s);
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label)!;
/** A file of a given size without allocating it: only its size and type are read before the check. */
const fakeFile = (size: number, type: string) => {
  const f = new File([new Uint8Array(4)], "x", { type });
  Object.defineProperty(f, "size", { value: size });
  Object.defineProperty(f, "arrayBuffer", { value: vi.fn(async () => new Uint8Array([1, 2, 3, 4]).buffer) });
  return f;
};

describe("the news group", () => {
  it("renders posts as text with picture lines as pictures, and a pushed post goes first", async () => {
    await render();
    await until(() => text("Verze 2"));
    expect(document.querySelectorAll(".nw-post img")).toHaveLength(1);
    expect(document.querySelector(".nw-post img")!.getAttribute("src")).toBe("https://cdn.x/a.png");
    expect(text("<img src=x onerror=alert(1)>")).toBe(true);
    act(() => dispatch("social-event", { type: "announcement", post: { id: "p2", body: "Nové" } }));
    await until(() => document.querySelectorAll(".nw-post").length === 2);
    expect(document.querySelector(".nw-post")!.getAttribute("data-post")).toBe("p2");
    await act(async () => button("♥ 1").click());
    await until(() => !!button("♥ 2"));
    expect(calls.find((c) => c.name === "social_post")!.args.path).toBe("/announcements/p1/like");
  });

  it("gives up after 15 s with its own text and loads again on retry", async () => {
    let first = true;
    news = () => {
      if (first) {
        first = false;
        return new Promise(() => undefined);
      }
      return { posts: [], canPost: false };
    };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await render();
    await act(async () => void vi.advanceTimersByTime(14_999));
    expect(text("Server neodpovídá")).toBe(false);
    await act(async () => void vi.advanceTimersByTime(1));
    vi.useRealTimers();
    await until(() => text("Novinky se nenačetly") && text("Server neodpovídá"));
    await act(async () => button("Zkusit znovu").click());
    await until(() => text("Zatím žádné novinky"));
  });

  it("checks a picture's size before reading it: 15,728,640 bytes go up, one more is refused", async () => {
    await render();
    await until(() => text("Verze 2"));
    const input = document.querySelector<HTMLInputElement>("input[type='file']")!;
    const ok = fakeFile(PICTURE_MAX, "image/jpeg");
    const big = fakeFile(PICTURE_MAX + 1, "image/png");
    const readBig = big.arrayBuffer as unknown as ReturnType<typeof vi.fn>;
    Object.defineProperty(input, "files", { value: [big, ok], configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await until(() => calls.some((c) => c.name === "social_upload_bytes"));
    await until(() => text("Obrázek je větší než 15 MB"));
    expect(readBig).not.toHaveBeenCalled();
    const ups = calls.filter((c) => c.name === "social_upload_bytes");
    expect(ups.map((c) => [c.args.name, c.args.data])).toEqual([["picture.jpg", [1, 2, 3, 4]]]);
    const field = document.querySelector<HTMLTextAreaElement>(".nw-compose textarea")!;
    await until(() => field.value.includes("https://cdn.x/picture.jpg"));
  });

  it("deletes a post only after the confirmation", async () => {
    await render();
    await until(() => text("Verze 2"));
    await act(async () => button("Smazat").click());
    await until(() => text("Smazat novinku?"));
    expect(calls.some((c) => c.name === "social_delete")).toBe(false);
    const ok = [...document.querySelectorAll(".modal button")].find((b) => b.textContent === "Smazat")!;
    await act(async () => (ok as HTMLButtonElement).click());
    await until(() => calls.some((c) => c.name === "social_delete"));
    expect(calls.find((c) => c.name === "social_delete")!.args.path).toBe("/announcements/p1");
    await until(() => document.querySelectorAll(".nw-post").length === 0);
  });
});
