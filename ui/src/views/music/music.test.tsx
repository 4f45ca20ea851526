// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useTestRoot } from "../../testing/harness";
import { setLang } from "../../i18n";
import { resetMusic, useMusic } from "../../store/media";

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
  },
);
let polls: Record<string, unknown>[];
let answer: () => unknown;

beforeEach(() => {
  setLang("cs");
  resetMusic();
  polls = [];
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(1_000_000);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(url.replace(/^\/ipc\//, ""));
      if (name === "media_state") polls.push(JSON.parse(init.body));
      return new Response(JSON.stringify(name === "media_state" ? answer() : null), { status: 200 });
    }),
  );
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
};
const step = async (ms: number) => {
  await act(async () => void vi.advanceTimersByTime(ms));
  await flush();
};

let renders = 0;
function Player() {
  const m = useMusic();
  renders++;
  return <span className="title">{m.state?.title ?? "none"}</span>;
}

describe("the media poll", () => {
  it("is one loop for two players, follows the position without redrawing, and stops with its last user", async () => {
    let pos = 10;
    answer = () => ({ id: "s1", source: "Spotify", title: "Song", position: pos, duration: 300, playing: true, thumbKey: "k1", thumb: polls.length === 1 ? "data:image/png;base64,AAA" : "" });
    await act(async () =>
      root.render(
        <>
          <Player />
          <Player />
        </>,
      ),
    );
    await flush();
    expect(polls).toHaveLength(1);
    expect(host.querySelectorAll(".title")[0].textContent).toBe("Song");
    const after = renders;
    // Thirty seconds of a playing track whose position advances as it should.
    for (let s = 0; s < 30; s++) {
      pos += 1;
      await step(1000);
    }
    expect(polls).toHaveLength(31);
    expect(renders).toBe(after);
    // The cached picture's key goes along, so the back end may leave the picture out.
    expect(polls[5]).toMatchObject({ knownThumb: "k1" });
    // A seek is a change.
    pos += 30;
    await step(1000);
    expect(renders).toBeGreaterThan(after);
    act(() => root.unmount());
    const n = polls.length;
    await step(10_000);
    expect(polls).toHaveLength(n);
    root = createRoot(host);
  });

  it("polls slower while paused, not at all while the page is hidden, and at once when it shows again", async () => {
    answer = () => ({ id: "s1", title: "Song", position: 0, playing: false });
    await act(async () => root.render(<Player />));
    await flush();
    expect(polls).toHaveLength(1);
    await step(2999);
    expect(polls).toHaveLength(1);
    await step(1);
    expect(polls).toHaveLength(2);
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    await step(9000);
    expect(polls).toHaveLength(2);
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    await flush();
    expect(polls).toHaveLength(3);
  });

  it("a failing read clears the state", async () => {
    let fail = false;
    answer = () => ({ id: "s1", title: "Song", playing: false });
    vi.mocked(fetch).mockImplementation(async (url: unknown, init?: { body?: unknown }) => {
      void init;
      if (String(url).includes("media_state")) {
        polls.push({});
        if (fail) return new Response(JSON.stringify("no player"), { status: 400 });
        return new Response(JSON.stringify(answer()), { status: 200 });
      }
      return new Response("null", { status: 200 });
    });
    await act(async () => root.render(<Player />));
    await flush();
    expect(host.textContent).toBe("Song");
    fail = true;
    await step(3000);
    expect(host.textContent).toBe("none");
  });
});
