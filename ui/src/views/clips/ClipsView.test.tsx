// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PromptProvider } from "../../app/Dialog";
import { dispatch, listenerCount } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider, useStore, type Store } from "../../store";
import { resetFriends } from "../home/friends";
import { CLIPS_PREFETCH_FRESH_MS, CLIPS_SHARED_MS, prefetchClipsList, sharedClipsList, takeClipsList } from "../../store/clipsPrefetch";
import ClipsView, { forgetClipsList, OPEN_CLIP_EVENT, OPEN_CLIP_KEY, OTHER_READS_WAIT_MS, STATUS_POLL_MS } from "./ClipsView";
import { type Answer, type Call, fail, mountWithStore, ok, type Reply, storeStartAnswers, stubCommands, stubFrames, until as waitUntil } from "../../testing/harness";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let calls: Call[];
let answers: Record<string, Answer>;
const named = (n: string) => calls.filter((c) => c.name === n);

const CLIP = { path: "/home/u/Videos/Clips/Replay 2026-03-14 18-22-05.mp4", name: "Replay 2026-03-14 18-22-05", game: "Survival", size: 2_400_000, modified: 1_773_000_000_000, duration: 12.4, audioTracks: 2, thumb: null };
const CLIP2 = { ...CLIP, path: "/home/u/Videos/Clips/Boss.mp4", name: "Boss", game: "PvP" };
const SETTINGS = { hotkey: "F9", bufferSecs: 30, postSecs: 1.5, quality: "balanced", fps: 60, enabled: true, voice: false, voiceLang: "cs", clipsDir: "/home/u/Videos/Clips" };

beforeEach(() => {
  calls = [];
  setLang("cs");
  answers = {
    ...storeStartAnswers({ language: "cs", onboarded: true, ui: {} }),
    clips_get_settings: ok(SETTINGS),
    clips_set_settings: (a) => ok(a.s),
    clips_status: ok({ state: "recording", bufferSecs: 29.7, ffmpeg: "/usr/bin/ffmpeg", gameRunning: true, recorderMissing: false }),
    clips_list: ok([CLIP, CLIP2]),
    clips_video_url: fail("bridge not running"),
    clips_strip: fail("no strip"),
    clips_monitors: ok([]),
    clips_devices: ok({ outputs: [], inputs: [] }),
    social_get: ok({ friends: [] }),
  };
  stubCommands(() => answers, calls);
  stubFrames();
  // jsdom has no media playback.
  HTMLMediaElement.prototype.play = () => Promise.resolve();
  HTMLMediaElement.prototype.pause = () => undefined;
  HTMLMediaElement.prototype.load = () => undefined;
});
let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  resetFriends();
  forgetClipsList();
  takeClipsList();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const until = (what: string, pred: () => boolean) => waitUntil(pred, what);

const EVENTS = ["clips-status", "clips-saved", "clips-thumb", "clips-toast"];

/** The page mounted; unless told not to, once it shows its cards or that it has none. */
async function mount({ drawn = true } = {}) {
  const m = await mountWithStore<Store>(
    useStore,
    (probe) => (
      <StoreProvider>
        <PromptProvider>
          {probe}
          <ClipsView />
        </PromptProvider>
      </StoreProvider>
    ),
    "app",
  );
  root = m.root;
  const el = m.el;
  if (drawn) await until("the clips", () => document.querySelectorAll(".clip-card").length > 0 || !!document.querySelector(".clips-empty"));
  const buttons = () => [...document.querySelectorAll("button")];
  const button = (text: string) => buttons().find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text) as HTMLButtonElement | undefined;
  const click = async (text: string) => {
    const b = button(text);
    if (!b) throw new Error(`no button ${text}`);
    await act(async () => b.click());
  };
  const type = async (el: HTMLInputElement | HTMLTextAreaElement, value: string) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    await act(async () => {
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const cards = () => [...document.querySelectorAll<HTMLElement>(".clip-card")].map((c) => c.dataset.path);
  const toasts = () => m.store().toasts.map((t) => `${t.kind}:${t.text}`);
  return { el, store: m.store, button, click, type, cards, toasts };
}

describe("ClipsView", () => {
  it.each([
    ["a read the click started moments ago: taken, no second read", 0, 1],
    ["a read left from long ago: the page reads anew", CLIPS_PREFETCH_FRESH_MS + 1, 2],
  ])("%s", async (_what, age, reads) => {
    prefetchClipsList(Date.now() - age);
    const m = await mount();
    await until("the cards", () => m.cards().length === 2);
    expect(named("clips_list").length).toBe(reads);
  });

  it.each([
    ["the list answers: the settings and the status follow its cards", false],
    ["the folder reads long: they go a moment after the opening anyway", true],
  ])("reads the list alone first; %s", async (_what, slow) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let answer: (r: Reply) => void = () => undefined;
    answers.clips_list = () => new Promise<Reply>((r) => (answer = r));
    const others = () => calls.filter((c) => c.name === "clips_get_settings" || c.name === "clips_status").map((c) => c.name).sort();
    const m = await mount({ drawn: false });
    await until("the list's read", () => named("clips_list").length === 1);
    expect(others()).toEqual([]);
    if (slow) {
      act(() => void vi.advanceTimersByTime(OTHER_READS_WAIT_MS - 1));
      expect(others()).toEqual([]);
      act(() => void vi.advanceTimersByTime(1));
      expect(others()).toEqual(["clips_get_settings", "clips_status"]);
    }
    answer(ok([CLIP, CLIP2]));
    await until("the cards", () => m.cards().length === 2);
    expect(others()).toEqual(slow ? ["clips_get_settings", "clips_status"] : []);
    // The frame that paints the cards and an idle moment, then the reads; the late turn reads nothing twice.
    act(() => void vi.advanceTimersByTime(OTHER_READS_WAIT_MS));
    expect(others()).toEqual(["clips_get_settings", "clips_status"]);
    await until("the settings' hot key and the status", () => !!m.button("Uložit klip F9") && m.el.textContent!.includes("Nahrává"));
  });

  it("draws the cards in sight first and the overscan's in the next idle moment", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    answers.clips_list = ok(Array.from({ length: 10 }, (_, i) => ({ ...CLIP, path: `/home/u/Videos/Clips/${i}.mp4`, name: `Klip ${i}` })));
    // An unlaid box: one column of 220 px rows (234 px a step) in jsdom's 768 px window.
    const m = await mount();
    expect(m.cards()).toHaveLength(4);
    act(() => void vi.advanceTimersByTime(OTHER_READS_WAIT_MS));
    expect(m.cards()).toHaveLength(5);
  });

  it("polls the status while open and leaves no poll or listener behind", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const m = await mount();
    for (const e of EVENTS) expect(listenerCount(e), e).toBe(1);
    const polls = named("clips_status").length;
    act(() => void vi.advanceTimersByTime(STATUS_POLL_MS));
    expect(named("clips_status").length).toBe(polls + 1);
    act(() => void vi.advanceTimersByTime(STATUS_POLL_MS));
    expect(named("clips_status").length).toBe(polls + 2);
    await until("the status with the settings' hot key", () => m.el.textContent!.includes("Poslední 30 s v paměti · F9 uloží klip"));
    await act(async () => root!.unmount());
    root = null;
    for (const e of EVENTS) expect(listenerCount(e), e).toBe(0);
    const after = named("clips_status").length;
    act(() => void vi.advanceTimersByTime(STATUS_POLL_MS * 5));
    expect(named("clips_status").length).toBe(after);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("opened again, draws the list it last held at once, then the folder's new list", async () => {
    const m = await mount();
    const fresh = { ...CLIP, path: "/home/u/Videos/Clips/New.mp4", name: "New" };
    act(() => dispatch("clips-saved", fresh));
    await until("the saved clip", () => m.cards().length === 3);
    await act(async () => root!.unmount());
    root = null;
    document.body.innerHTML = "";
    // The next read is held: what shows meanwhile is the last list.
    let answer: (r: Reply) => void = () => undefined;
    answers.clips_list = () => new Promise<Reply>((r) => (answer = r));
    const again = await mount();
    expect(again.cards()).toEqual([fresh.path, CLIP.path, CLIP2.path]);
    expect(document.querySelector(".clips-empty")).toBeNull();
    await act(async () => answer(ok([CLIP2])));
    await until("the new list", () => again.cards().length === 1);
    expect(again.cards()).toEqual([CLIP2.path]);
  });

  const NEW = { ...CLIP, path: "/home/u/Videos/Clips/New.mp4", name: "New" };
  it.each([
    ["no list held, another view's read a moment ago: its list", "none", 0, [NEW.path, CLIP.path]],
    ["no list held, another view's read over a minute ago: nothing until the read", "none", CLIPS_SHARED_MS + 1, []],
    ["the page's list, another view's read since: the newer, the other view's", "after", 0, [NEW.path, CLIP.path]],
    ["the page's list, newer than another view's read: the page's", "before", 0, [CLIP.path, CLIP2.path]],
  ])("the first cards before the page's read answers: %s", async (_what, order, age, firstCards) => {
    const readByView = async () => {
      answers.clips_list = ok([NEW, CLIP]);
      expect(await sharedClipsList(Date.now() - age)).toHaveLength(2);
    };
    if (order === "before") await readByView();
    if (order !== "none") {
      answers.clips_list = ok([CLIP, CLIP2]);
      await mount();
      await act(async () => root!.unmount());
      root = null;
      document.body.innerHTML = "";
    }
    if (order !== "before") await readByView();
    let answer: (r: Reply) => void = () => undefined;
    answers.clips_list = () => new Promise<Reply>((r) => (answer = r));
    const reads = named("clips_list").length;
    const m = await mount({ drawn: false });
    await until("the page's own read", () => named("clips_list").length === reads + 1);
    expect(m.cards()).toEqual(firstCards);
    await act(async () => answer(ok([CLIP2])));
    await until("the folder's list", () => m.cards().length === 1);
    expect(m.cards()).toEqual([CLIP2.path]);
  });

  it("one read serves the views for a minute; a failed one is not kept", async () => {
    const t0 = Date.now();
    answers.clips_list = fail("the folder is gone");
    await expect(sharedClipsList(t0)).rejects.toBeTruthy();
    answers.clips_list = ok([CLIP]);
    expect(await sharedClipsList(t0 + 1)).toHaveLength(1);
    answers.clips_list = ok([CLIP, CLIP2]);
    expect(await sharedClipsList(t0 + 1 + CLIPS_SHARED_MS)).toHaveLength(1);
    expect(named("clips_list")).toHaveLength(2);
    expect(await sharedClipsList(t0 + 2 + CLIPS_SHARED_MS)).toHaveLength(2);
    expect(named("clips_list")).toHaveLength(3);
  });

  it("puts a saved clip first once, with its toast, and takes its thumbnail", async () => {
    const m = await mount();
    const fresh = { ...CLIP, path: "/home/u/Videos/Clips/New.mp4", name: "New", size: 3 * 1024 * 1024 };
    act(() => dispatch("clips-saved", fresh));
    act(() => dispatch("clips-saved", { ...fresh, size: 4 * 1024 * 1024 }));
    await until("the new card", () => m.cards()[0] === fresh.path);
    expect(m.cards()).toEqual([fresh.path, CLIP.path, CLIP2.path]);
    expect(m.toasts()).toContain("success:Klip uložen · 3,0 MB");
    expect(m.toasts()).toContain("success:Klip uložen · 4,0 MB");
    act(() => dispatch("clips-thumb", { path: fresh.path, thumb: "/home/u/Videos/Clips/.thumbs/x.jpg" }));
    await until("the thumbnail", () => !!document.querySelector(".clip-card.sel img"));
    expect(document.querySelector(".clip-card.sel img")!.getAttribute("src")).toContain(encodeURIComponent("/home/u/Videos/Clips/.thumbs/x.jpg"));
  });

  it.each([
    ["error", "error"],
    ["info", "info"],
    [undefined, "info"],
  ])("shows a clips-toast of kind %s as %s", async (kind, shown) => {
    const m = await mount();
    act(() => dispatch("clips-toast", { text: "gsr spadl", kind }));
    expect(m.toasts()).toContain(`${shown}:gsr spadl`);
  });

  it("filters by game chip and search, with both empty texts", async () => {
    const m = await mount();
    await m.click("PvP 1");
    expect(m.cards()).toEqual([CLIP2.path]);
    await m.click("Vše");
    await m.type(m.el.querySelector<HTMLInputElement>(".clips-search")!, "zzz");
    expect(m.el.querySelector(".clips-empty")?.textContent).toBe("Nic nenalezeno");
    answers.clips_list = ok([]);
    await root!.unmount();
    root = null;
    const n = await mount();
    expect(n.el.querySelector(".clips-empty")?.textContent).toBe("Zatím žádné klipy");
  });

  const NO_RECORDER = { state: "paused", recorderMissing: true, ffmpeg: "/usr/bin/ffmpeg", platform: "linux" };
  it.each([
    ["cs", "the recorder is missing", NO_RECORDER, "Na Linuxu Clips nahrávají přes gpu-screen-recorder. Nainstaluj ho"],
    ["en", "the recorder is missing", NO_RECORDER, "On Linux, Clips record through gpu-screen-recorder. Install it"],
    ["cs", "ffmpeg is missing", { state: "paused", ffmpeg: null }, "Chybí ffmpeg"],
    ["en", "ffmpeg is missing", { state: "paused", ffmpeg: null }, "ffmpeg is missing"],
    ["cs", "the hot key is taken", { state: "recording", ffmpeg: "/x", hotkeyError: "Klávesu F9 už používá jiná aplikace" }, "Klávesu F9 už používá jiná aplikace"],
  ])("%s: warns when %s", async (lang, _n, st, text) => {
    setLang(lang);
    Object.assign(answers, storeStartAnswers({ language: lang, onboarded: true, ui: {} }));
    answers.clips_status = ok(st);
    const m = await mount();
    await until("the warning", () => !!m.el.querySelector(".clips-warn"));
    expect([...m.el.querySelectorAll(".clips-warn")].map((w) => w.textContent).join()).toContain(text);
  });

  it("turns recording on and off from the status", async () => {
    answers.clips_status = ok({ state: "paused", ffmpeg: "/x" });
    answers.clips_set_recording = ok(null);
    const m = await mount();
    await until("the settings' hot key and the status", () => !!m.button("Uložit klip F9") && m.el.querySelector(".clips-st-title")?.textContent !== "…");
    expect(m.button("Uložit klip F9")?.disabled).toBe(true);
    await m.click("Nahrávat teď");
    expect(named("clips_set_recording").map((c) => c.args)).toEqual([{ on: true }]);
  });

  it("renders clip names as text", async () => {
    answers.clips_list = ok([{ ...CLIP, name: "<img src=x onerror=alert(1)>" }]);
    const m = await mount();
    expect(m.el.querySelector(".clip-name")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(m.el.querySelector(".clip-name img")).toBeNull();
  });

  it.each([
    ["a path already listed", { path: CLIP2.path }, "editor"],
    ["a bare string as a path", CLIP2.path, "editor"],
    ["a feed id", { id: "f1" }, "feed"],
  ])("takes an open-clip request: %s", async (_n, payload, want) => {
    answers.clips_feed = ok({ clips: [] });
    const m = await mount();
    (window as unknown as Record<string, unknown>)[OPEN_CLIP_KEY] = typeof payload === "string" ? { path: payload } : payload;
    act(() => void window.dispatchEvent(new CustomEvent(OPEN_CLIP_EVENT)));
    if (want === "editor") {
      await until("the editor", () => !!document.querySelector(".clip-editor"));
      expect(document.querySelector<HTMLInputElement>(".ce-name")!.value).toBe("Boss");
    } else await until("the feed", () => !!m.el.querySelector(".feed"));
    expect((window as unknown as Record<string, unknown>)[OPEN_CLIP_KEY]).toBeUndefined();
  });

  it("opens a requested path once the list holds it", async () => {
    const later = { ...CLIP, path: "/home/u/Videos/Clips/Later.mp4", name: "Later" };
    await mount();
    (window as unknown as Record<string, unknown>)[OPEN_CLIP_KEY] = { path: later.path };
    act(() => void window.dispatchEvent(new CustomEvent(OPEN_CLIP_EVENT)));
    expect(document.querySelector(".clip-editor")).toBeNull();
    act(() => dispatch("clips-saved", later));
    await until("the editor", () => !!document.querySelector(".clip-editor"));
    expect(document.querySelector<HTMLInputElement>(".ce-name")!.value).toBe("Later");
  });
});

describe("the clip editor", () => {
  async function open(m: Awaited<ReturnType<typeof mount>>, path = CLIP.path) {
    await act(async () => m.el.querySelector<HTMLButtonElement>(`.clip-card[data-path="${path}"] .clip-open`)!.click());
    await until("the editor", () => !!document.querySelector(".clip-editor"));
    const v = document.querySelector("video")!;
    Object.defineProperty(v, "duration", { value: 12.4, configurable: true });
    await act(async () => void v.dispatchEvent(new Event("loadedmetadata")));
    return v;
  }
  const key = (key: string, target: EventTarget = document.body, shiftKey = false) =>
    act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true })));
  const len = () => document.querySelector("[data-testid=ce-len]")!.textContent;

  it("falls back to the file when the video route is missing", async () => {
    const m = await mount();
    const v = await open(m);
    await until("a source", () => !!v.getAttribute("src"));
    expect(v.getAttribute("src")).toBe(`/asset/${encodeURIComponent(CLIP.path)}`);
  });

  it("takes I and O only when no text field has the focus", async () => {
    const m = await mount();
    const v = await open(m);
    v.currentTime = 4;
    await key("i");
    v.currentTime = 6;
    await key("O");
    expect(len()).toBe("2.0 s");
    const caption = document.querySelector<HTMLInputElement>(".ce-field input")!;
    caption.focus();
    v.currentTime = 1;
    await key("I", caption);
    await key("o", caption);
    expect(len()).toBe("2.0 s");
    const name = document.querySelector<HTMLInputElement>(".ce-name")!;
    await key("I", name);
    expect(len()).toBe("2.0 s");
    void m;
  });

  it("refuses to save the unchanged whole clip", async () => {
    const m = await mount();
    await open(m);
    await m.click("Uložit střih");
    expect(m.toasts()).toContain("error:Označ úsek na časové ose, nebo přidej efekt (rychlost / text)");
    expect(named("clips_trim")).toEqual([]);
  });

  it("trims with speed and a caption, then a failure restores the source", async () => {
    const made = { ...CLIP, path: "/home/u/Videos/Clips/Replay (střih).mp4", name: "Replay (střih)", size: 1024 * 1024 };
    answers.clips_trim = ok(made);
    const m = await mount();
    const v = await open(m);
    await m.click("2×");
    await m.type(document.querySelector<HTMLInputElement>(".ce-field input")!, "100% epic");
    await m.click("Uložit střih");
    await until("the toast", () => m.toasts().includes("success:Střih uložen · 1,0 MB"));
    expect(named("clips_trim")[0].args.req).toEqual({ path: CLIP.path, start: 0, end: 12.4, audio: "mix", precise: false, replace: false, speed: 2, text: "100% epic" });
    expect(m.cards()[0]).toBe(made.path);

    answers.clips_trim = fail("ffmpeg skončil s kódem 1");
    await act(async () => document.querySelector<HTMLInputElement>(".ce-check:nth-of-type(2) input, .ce-opts label:last-child input")!.click());
    await m.click("Uložit střih");
    await until("the failure", () => m.toasts().includes("error:Střih selhal: ffmpeg skončil s kódem 1"));
    await until("the source back", () => !!v.getAttribute("src"));
  });

  it.each([
    ["a blank name", "   ", null, "Replay 2026-03-14 18-22-05"],
    ["the same name", "Replay 2026-03-14 18-22-05", null, "Replay 2026-03-14 18-22-05"],
    ["a taken name", "Boss", fail("soubor s tímto názvem už existuje"), "Replay 2026-03-14 18-22-05"],
    ["a new name", "Výhra", ok({ ...CLIP, path: "/home/u/Videos/Clips/Výhra.mp4", name: "Výhra" }), "Výhra"],
    ["a name the back end cleans", "a/b", ok({ ...CLIP, path: "/home/u/Videos/Clips/a_b.mp4", name: "a_b" }), "a_b"],
  ])("renames with %s", async (_n, typed, answer, shown) => {
    if (answer) answers.clips_rename = answer;
    const m = await mount();
    await open(m);
    const name = document.querySelector<HTMLInputElement>(".ce-name")!;
    await m.type(name, typed);
    await act(async () => {
      name.focus();
      name.blur();
    });
    await until("the name", () => name.value === shown);
    if (!answer) expect(named("clips_rename")).toEqual([]);
    else expect(named("clips_rename")[0].args).toEqual({ path: CLIP.path, name: typed.trim() });
  });

  it("shows the playback error text", async () => {
    const m = await mount();
    const v = await open(m);
    await until("a source", () => !!v.getAttribute("src"));
    await act(async () => void v.dispatchEvent(new Event("error")));
    expect(document.querySelector(".ce-error")!.textContent).toContain("Launcher tohle video nedokázal přehrát");
  });
});

describe("sharing and publishing", () => {
  const friends = { friends: [{ uuid: "u1", name: "Alex", online: false }, { uuid: "u2", name: "Steve", online: true }] };
  async function openShare(m: Awaited<ReturnType<typeof mount>>) {
    await act(async () => m.el.querySelector<HTMLButtonElement>(`.clip-card[data-path="${CLIP.path}"] .clip-acts button`)!.click());
    await until("the share dialog", () => !!document.querySelector(".share-clip"));
  }

  it("uploads once for two friends and publishes the link once", async () => {
    answers.social_status = ok({ signedIn: true });
    answers.social_get = ok(friends);
    answers.social_upload = ok({ url: "https://cdn.example/c.mp4", size: 2400000 });
    answers.social_post = ok({});
    answers.clips_publish = ok({ url: "https://zarvo.example/v/1.mp4", shareUrl: "https://zarvo.example/c/1" });
    const copied: string[] = [];
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: async (t: string) => void copied.push(t) } });
    const m = await mount();
    await openShare(m);
    await until("the friends", () => document.querySelectorAll(".share-row").length === 2);
    expect([...document.querySelectorAll(".share-name")].map((n) => n.textContent)).toEqual(["Steve", "Alex"]);
    for (let i = 0; i < 2; i++) {
      await act(async () => [...document.querySelectorAll<HTMLButtonElement>(".share-row button")][0].click());
      await until("sent", () => document.querySelectorAll(".share-sent").length === i + 1);
    }
    expect(named("social_upload")).toHaveLength(1);
    expect(named("social_post").map((c) => c.args)).toEqual(
      ["u2", "u1"].map((to) => ({ path: "/messages", body: { to, kind: "clip", body: CLIP.name, meta: { url: "https://cdn.example/c.mp4", size: 2400000, duration: 12.4 } } })),
    );
    await m.click("Zkopírovat odkaz");
    await until("copied", () => copied.length === 1);
    await m.click("Zkopírovat odkaz");
    await until("copied again", () => copied.length === 2);
    expect(copied).toEqual(["https://zarvo.example/c/1", "https://zarvo.example/c/1"]);
    expect(named("clips_publish")).toHaveLength(1);
    expect(named("clips_publish")[0].args).toEqual({ path: CLIP.path, title: "Replay", description: "", tags: [], hashtags: [], durationMs: 12400, captured: 1773000000, unlisted: true });
    expect(m.toasts()).toContain("success:Odkaz zkopírovaný – vlož ho třeba na Discord");
  });

  it("without friends says how to get some", async () => {
    const m = await mount();
    await openShare(m);
    await until("the text", () => !!document.querySelector(".share-empty"));
    void m;
  });

  it("publishes the split lists and keeps the fields when it fails", async () => {
    answers.clips_publish = fail("Služba neodpovídá");
    const m = await mount();
    await act(async () => m.el.querySelector<HTMLButtonElement>(`.clip-card[data-path="${CLIP.path}"] .clip-acts button:nth-child(2)`)!.click());
    await until("the dialog", () => !!document.querySelector(".pub-form"));
    const [title, tags, players] = [...document.querySelectorAll<HTMLInputElement>(".pub-form input")];
    const desc = document.querySelector<HTMLTextAreaElement>(".pub-form textarea")!;
    expect(title.value).toBe("Replay");
    await m.type(desc, "Boss <b>fight</b>");
    await m.type(tags, "#boss,  pvp   #end");
    await m.type(players, "@Steve, Alex");
    await m.click("Publikovat");
    await until("the failure", () => m.toasts().includes("error:Služba neodpovídá"));
    expect(named("clips_publish")[0].args).toEqual({ path: CLIP.path, title: "Replay", description: "Boss <b>fight</b>", tags: ["Steve", "Alex"], hashtags: ["boss", "pvp", "end"], durationMs: 12400, captured: 1773000000, unlisted: false });
    expect(document.querySelector(".pub-form")).not.toBeNull();
    expect(desc.value).toBe("Boss <b>fight</b>");
    expect(tags.value).toBe("#boss,  pvp   #end");
  });
});

describe("the feed", () => {
  const feed = {
    clips: [
      { id: "a", title: "<script>x()</script>", description: "<b>bold</b>", ownerName: "<i>Eve</i>", created: 1_773_000_000, hashtags: ["<u>h</u>"], tags: ["Steve"], likes: 2, liked: false, mine: false, thumb: "javascript:alert(1)", url: "https://v/a.mp4", duration: 9 },
      { id: "b", title: "", description: "", ownerName: "Já", created: 1_773_000_000, hashtags: [], tags: [], likes: 0, liked: false, mine: true, thumb: null, url: null, duration: 3 },
    ],
  };
  async function openFeed() {
    answers.clips_feed = ok(feed);
    const m = await mount();
    await m.click("Feed");
    await until("the cards", () => document.querySelectorAll(".feed-card").length === 2);
    return m;
  }

  it("renders the service's texts as text and drops addresses that are not web ones", async () => {
    await openFeed();
    const card = document.querySelector<HTMLElement>(".feed-card[data-id=a]")!;
    expect(card.querySelector(".feed-title")!.textContent).toBe("<script>x()</script>");
    expect(card.querySelector(".feed-desc")!.textContent).toBe("<b>bold</b>");
    expect(card.querySelector(".feed-meta")!.textContent).toContain("<i>Eve</i>");
    expect(card.querySelector(".feed-tags")!.textContent).toBe("#<u>h</u>@Steve");
    expect(card.querySelector("script, b, i, u, img")).toBeNull();
    expect(document.querySelector(".feed-card[data-id=b] .feed-title")!.textContent).toBe("Bez názvu");
  });

  it("searches a hashtag or a player on Enter, and Moje asks for own clips", async () => {
    const m = await openFeed();
    const search = document.querySelector<HTMLInputElement>(".feed-search")!;
    for (const [text, want] of [
      ["#boss", { hashtag: "boss", player: "" }],
      ["@Steve", { hashtag: "", player: "Steve" }],
    ] as const) {
      await m.type(search, text);
      await act(async () => void search.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
      await until(text, () => named("clips_feed").some((c) => c.args.hashtag === want.hashtag && c.args.player === want.player));
    }
    await m.click("Moje");
    await until("mine", () => named("clips_feed").some((c) => c.args.mine === true));
  });

  it("likes, deletes its own after the question and reports another with a reason", async () => {
    answers.clips_like = ok({ likes: 3, liked: true });
    answers.clips_feed_delete = ok(null);
    answers.clips_report = ok(null);
    const m = await openFeed();
    await act(async () => document.querySelector<HTMLButtonElement>(".feed-card[data-id=a] .feed-like")!.click());
    await until("the like", () => document.querySelector(".feed-card[data-id=a] .feed-like")!.textContent!.includes("3"));
    await m.click("Smazat");
    await until("the question", () => !!document.querySelector(".prompt-label"));
    expect(document.querySelector(".prompt-label")!.textContent).toBe("Klip zmizí z feedu pro všechny.");
    await act(async () => [...document.querySelectorAll<HTMLButtonElement>(".modal-foot button")].find((b) => b.textContent === "Smazat")!.click());
    await until("the card gone", () => !document.querySelector(".feed-card[data-id=b]"));
    expect(named("clips_feed_delete")[0].args).toEqual({ id: "b" });

    await m.click("Nahlásit");
    await until("the prompt", () => !!document.querySelector(".modal textarea"));
    const send = [...document.querySelectorAll<HTMLButtonElement>(".modal-foot button")].find((b) => b.textContent === "Nahlásit")!;
    expect(send.disabled).toBe(true); // an empty reason cannot be sent
    await m.type(document.querySelector<HTMLTextAreaElement>(".modal textarea")!, "spam");
    await act(async () => send.click());
    await until("reported", () => m.toasts().includes("success:Nahlášeno, díky"));
    expect(named("clips_report")[0].args).toEqual({ id: "a", reason: "spam" });
  });

  it("shows the error and an empty feed when the service fails", async () => {
    answers.clips_feed = fail("Nejsi přihlášený");
    const m = await mount();
    await m.click("Feed");
    await until("the empty feed", () => !!m.el.querySelector(".feed .clips-empty")?.textContent?.startsWith("Zatím tu nic není"));
    expect(m.toasts()).toContain("error:Nejsi přihlášený");
  });
});

describe("the settings dialog", () => {
  async function openSettings() {
    const m = await mount();
    await m.click("Nastavení");
    await until("the dialog", () => !!document.querySelector(".clips-settings"));
    return m;
  }

  it("saves changes whole, merged on the current settings", async () => {
    const m = await openSettings();
    await m.click("Vyvážená"); // already on: sent anyway, whole
    await m.click("Nejvyšší");
    await until("the saves", () => (named("clips_set_settings").at(-1)?.args.s as { quality?: string } | undefined)?.quality === "high");
    expect(named("clips_set_settings").at(-1)!.args.s).toEqual({ ...SETTINGS, quality: "high" });
    expect(document.querySelector(".clips-settings")!.textContent).toContain("≈ 95 MB RAM");
  });

  it("captures a hot key: Escape cancels, a lone modifier waits, Tab leaves, a key is saved", async () => {
    const m = await openSettings();
    const field = document.querySelector<HTMLButtonElement>(".cs-hotkey")!;
    const press = (key: string, extra: KeyboardEventInit = {}) => act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...extra })));
    await act(async () => field.click());
    expect(field.textContent).toBe("Stiskni klávesu…");
    await press("Escape");
    expect(field.textContent).toBe("F9");
    expect(document.querySelector(".clips-settings")).not.toBeNull(); // the dialog stays
    await act(async () => field.click());
    await press("Shift", { shiftKey: true });
    expect(field.textContent).toBe("Stiskni klávesu…");
    await press("Tab");
    expect(field.textContent).toBe("F9");
    await act(async () => field.click());
    await press("k", { code: "KeyK", ctrlKey: true });
    await until("the save", () => named("clips_set_settings").some((c) => (c.args.s as { hotkey?: string }).hotkey === "Ctrl+K"));
    void m;
  });

  it("shows the recorder's hot key error as the hint", async () => {
    answers.clips_status = ok({ state: "recording", ffmpeg: "/x", hotkeyError: "Klávesu F9 nejde zaregistrovat" });
    await openSettings();
    await until("the hint", () => document.querySelector(".clips-settings .cs-bad")?.textContent === "Klávesu F9 nejde zaregistrovat");
  });

  it("offers the voice download while the model is missing and follows its progress", async () => {
    answers.clips_get_settings = ok({ ...SETTINGS, voice: true });
    answers.clips_status = ok({ state: "recording", ffmpeg: "/x", voiceInstalled: false });
    let finish: (r: Reply) => void = () => undefined;
    answers.clips_install_voice = () => new Promise<Reply>((r) => (finish = r));
    const m = await openSettings();
    await m.click("Stáhnout (≈55 MB)");
    act(() => dispatch("voice-progress", { done: 30, total: 120 }));
    await until("the percentage", () => !!m.button("25 %"));
    expect(named("clips_install_voice")[0].args).toEqual({ lang: "cs" });
    finish(ok(null));
    await until("the toast", () => m.toasts().includes("success:Hlasové klipy jsou připravené"));
  });

  it("follows the level and what was heard, and shows a voice error", async () => {
    answers.clips_get_settings = ok({ ...SETTINGS, voice: true });
    answers.clips_status = ok({ state: "recording", ffmpeg: "/x", voiceInstalled: true, voiceError: "mikrofon chybí" });
    await openSettings();
    await until("the meter", () => !!document.querySelector(".cs-meter"));
    act(() => dispatch("voice-level", 0.5));
    act(() => dispatch("voice-heard", "natoč to"));
    await until("heard", () => document.querySelector(".cs-voice small")?.textContent === "Slyšel jsem: „natoč to“");
    expect(document.querySelector<HTMLElement>(".cs-meter span")!.style.width).toBe("50%");
    expect(document.querySelector(".clips-settings")!.textContent).toContain("Hlasové klipy nejdou spustit: mikrofon chybí");
  });

  it("shows the log, or that it is empty", async () => {
    answers.clips_log = ok([]);
    const m = await openSettings();
    await m.click("Zobrazit log");
    await until("the log", () => document.querySelector(".cs-log")?.textContent === "(prázdný)");
    await m.click("Skrýt log");
    expect(document.querySelector(".cs-log")).toBeNull();
  });
});
