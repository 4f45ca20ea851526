// @vitest-environment jsdom
import { act } from "react";
import type { Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until, useTestRoot } from "../../testing/harness";
import { Toasts } from "../../app/Toasts";
import { dispatch } from "../../event";
import { setLang } from "../../i18n";
import { StoreProvider } from "../../store";
import { pollMediaSoon, resetMusic, setHidden } from "../../store/media";
import { resetVeltrama, STATUS_EVERY_MS } from "../../store/veltrama";
import { MusicButton } from "./bits";
import MusicPlayer from "./MusicPlayer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
useTestRoot(
  (h, r) => {
    host = h;
    root = r;
  },
  () => {
    resetMusic();
    resetVeltrama();
  },
);
let calls: { name: string; args: Record<string, unknown> }[];
let answers: Record<string, (a: Record<string, unknown>) => unknown>;

const SESSIONS = [
  { id: "spotify", source: "Spotify", title: "Song A", playing: true },
  { id: "firefox", source: "Firefox", title: "Video", playing: false },
];

beforeEach(() => {
  setLang("cs");
  resetMusic();
  resetVeltrama();
  localStorage.clear();
  calls = [];
  answers = {
    get_settings: () => ({ language: "cs", ui: {} }),
    list_accounts: () => [],
    list_instances: () => [],
    running_games: () => [],
    download_list: () => [],
    veltrama_status: () => ({ connected: false }),
    media_state: () => ({ id: "spotify", source: "Spotify", title: "Song A", artist: "Band", album: "LP", position: 5, duration: 200, playing: true, canNext: true, canPrev: false, canSeek: true, sessions: SESSIONS }),
    media_command: () => null,
    open_music_app: () => null,
    veltrama_call: () => null,
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      const args = JSON.parse(init.body || "{}");
      calls.push({ name, args });
      const a = answers[name];
      if (!a) return new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
      return new Response(JSON.stringify((await a(args)) ?? null), { status: 200 });
    }),
  );
});

const render = () =>
  act(async () =>
    root.render(
      <StoreProvider>
        <MusicPlayer />
        <Toasts />
      </StoreProvider>,
    ),
  );
const text = (s: string) => document.body.textContent!.includes(s);
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label)!;
const named = (name: string) => calls.filter((c) => c.name === name);

describe("the music card", () => {
  it("shows the desktop's track and sends its commands to the shown session", async () => {
    await render();
    await until(() => text("Song A"));
    expect(text("Band · LP")).toBe(true);
    expect(button("Předchozí").disabled).toBe(true);
    expect(button("Spotify · 2")).toBeTruthy();
    await act(async () => button("Pauza").click());
    await act(async () => button("Další").click());
    await until(() => named("media_command").length === 2);
    expect(named("media_command").map((c) => c.args)).toEqual([
      { command: "playPause", value: null, prefer: "spotify" },
      { command: "next", value: null, prefer: "spotify" },
    ]);
    const polls = named("media_state").length;
    await until(() => named("media_state").length > polls, "a read after the command");
  });

  it("lists the sessions, keeps the chosen one as preferred and forgets it on Automatic", async () => {
    await render();
    await until(() => text("Song A"));
    await act(async () => button("Spotify · 2").click());
    expect(text("Co hraje")).toBe(true);
    await act(async () => [...host.querySelectorAll(".mp-session")].find((b) => b.textContent!.includes("Firefox"))!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(localStorage.getItem("vq.media.source")).toBe("firefox");
    await until(() => named("media_state").some((c) => c.args.prefer === "firefox"), "a read for the preferred source");
    await act(async () => button("Spotify · 2").click());
    await act(async () => [...host.querySelectorAll(".mp-session")].find((b) => b.textContent!.includes("Automaticky"))!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(localStorage.getItem("vq.media.source")).toBeNull();
  });

  it("with nothing playing offers the music application", async () => {
    answers.media_state = () => null;
    setHidden(false);
    await render();
    await until(() => text("Nic nehraje"));
    expect(text("Pusť si hudbu v Veltramau, Spotify nebo prohlížeči.")).toBe(true);
    await act(async () => button("Veltrama").click());
    await until(() => named("open_music_app").length === 1);
  });
});

describe("when the floating card shows", () => {
  const PLAYING = { id: "spotify", source: "Spotify", title: "Song A", position: 5, duration: 200, playing: true, canNext: true, canPrev: false, canSeek: true, sessions: [] };
  const card = () => host.querySelector(".mp-float");
  const withButton = () =>
    act(async () =>
      root.render(
        <StoreProvider>
          <MusicButton wide />
          <MusicPlayer />
        </StoreProvider>,
      ),
    );
  const polled = async () => {
    const before = named("media_state").length;
    await act(async () => pollMediaSoon(0));
    await until(() => named("media_state").length > before, "a media reading");
  };

  it("a new user with nothing playing has none until the music button asks for it", async () => {
    answers.media_state = () => null;
    await withButton();
    await polled();
    expect(card()).toBeNull();
    const btn = host.querySelector<HTMLButtonElement>(".mp-nav")!;
    expect(btn.getAttribute("aria-pressed")).toBe("false");
    await act(async () => btn.click());
    expect(card()).not.toBeNull();
    expect(btn.getAttribute("aria-pressed")).toBe("true");
    expect(localStorage.getItem("vq.player.hidden")).toBe("0");
    await act(async () => btn.click());
    expect(card()).toBeNull();
    expect(localStorage.getItem("vq.player.hidden")).toBe("1");
  });

  it("comes when music plays and stays through a pause", async () => {
    answers.media_state = () => null;
    await withButton();
    await polled();
    expect(card()).toBeNull();
    answers.media_state = () => PLAYING;
    await polled();
    await until(() => card() !== null, "the card once music plays");
    answers.media_state = () => ({ ...PLAYING, playing: false });
    await polled();
    await until(() => !!button("Přehrát"), "the paused state");
    expect(card()).not.toBeNull();
  });

  it("shows where the user placed it, and never while hidden", async () => {
    answers.media_state = () => null;
    localStorage.setItem("vq.player.pos", JSON.stringify({ ax: "l", dx: 16, ay: "t", dy: 16 }));
    await withButton();
    await polled();
    expect(card()).not.toBeNull();
    await act(async () => setHidden(true));
    answers.media_state = () => PLAYING;
    await polled();
    await until(() => host.querySelector(".mp-nav.playing") !== null, "the playing state");
    expect(card()).toBeNull();
  });
});

describe("Veltrama as the source", () => {
  const item = { id: "t1", type: "track", title: "Velt Song", artists: [{ name: "V" }] };
  const connect = (scopes: string[]) => {
    answers.veltrama_status = () => ({ connected: true, grantedScopes: ["player:read", ...scopes] });
    answers.veltrama_call = (a) => {
      if (a.method === "player.getState") return { item, positionMs: 1000, positionAt: Date.now(), durationMs: 180_000, status: "playing", canGoNext: true, canGoPrevious: true, queueIndex: 0 };
      if (a.method === "search.query") return { items: [{ id: "s1", type: "track", title: `Found ${(a.params as { query: string }).query}` }] };
      if (a.method === "queue.get") return { items: [] };
      return null;
    };
  };

  it("asks the player state once, shows it and sends commands through its calls", async () => {
    connect([]);
    await render();
    await until(() => text("Velt Song"));
    expect(named("veltrama_call").filter((c) => c.args.method === "player.getState")).toHaveLength(1);
    await act(async () => button("Další").click());
    await until(() => named("veltrama_call").some((c) => c.args.method === "player.next"));
    expect(named("media_command")).toEqual([]);
    act(() => dispatch("veltrama", { method: "player.trackChanged", params: { item: { ...item, id: "t2", title: "Next One" } } }));
    await until(() => text("Next One"));
  });

  it("without other scopes the panel says playback only", async () => {
    connect([]);
    await render();
    await until(() => text("Velt Song"));
    await act(async () => button("Vybrat písničku").click());
    expect(text("Veltrama povolil jen přehrávání.")).toBe(true);
  });

  it("searches after two characters and 450 ms of quiet, and adds to the queue with the write scope", async () => {
    connect(["search", "queue:read", "queue:write"]);
    await render();
    await until(() => text("Velt Song"));
    await act(async () => button("Vybrat písničku").click());
    expect([...host.querySelectorAll("[role='tab']")].map((t) => t.textContent)).toEqual(["Fronta", "Hledat"]);
    expect(text("Fronta je prázdná")).toBe(true);
    await act(async () => button("Hledat").click());
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const field = host.querySelector<HTMLInputElement>("input[aria-label='Hledat']")!;
    const type = (v: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, v);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    type("a");
    act(() => vi.advanceTimersByTime(1000));
    type("ab");
    act(() => vi.advanceTimersByTime(449));
    expect(named("veltrama_call").filter((c) => c.args.method === "search.query")).toHaveLength(0);
    type("abc");
    act(() => vi.advanceTimersByTime(450));
    vi.useRealTimers();
    await until(() => text("Found abc"));
    expect(named("veltrama_call").filter((c) => c.args.method === "search.query").map((c) => c.args.params)).toEqual([{ query: "abc", type: "songs", limit: 20 }]);
    await act(async () => button("Přidat do fronty").click());
    await until(() => text("Přidáno do fronty: Found abc"));
  });

  it("asks the status again every 15 s, keeping the connected flag it knows", async () => {
    connect([]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await render();
    for (let i = 0; i < 10; i++) await act(async () => await Promise.resolve());
    const before = named("veltrama_status").length;
    answers.veltrama_status = () => ({ connected: false, grantedScopes: ["player:read"] });
    await act(async () => void vi.advanceTimersByTime(STATUS_EVERY_MS));
    for (let i = 0; i < 10; i++) await act(async () => await Promise.resolve());
    expect(named("veltrama_status").length).toBe(before + 1);
    vi.useRealTimers();
    await until(() => text("Velt Song"));
    // A "veltrama-status" event is taken as it is.
    act(() => dispatch("veltrama-status", { connected: false }));
    await until(() => !text("Velt Song"));
  });
});
