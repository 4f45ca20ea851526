// The clip editor's player in headless Chromium playing a clip through the
// in-game bridge: the link from clips_video_url, the page's own <video>
// element, and a seek into the middle (the browser asks for byte ranges).
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/clips-bridge.e2e.test.mjs
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { clipsSession, fx, TEXT, useClipFixture } from "./clips-kit.mjs";
import { nav, openReady, until, useBrowser } from "./session.mjs";

const SLOW = { timeout: 300_000 };

useBrowser();
useClipFixture();

describe("the clip player through the bridge", () => {
  it("plays an MP4 from the bridge's link and seeks into its middle", SLOW, async (t) => {
    const T = TEXT.cs;
    const { server, page, clipsDir } = await clipsSession(t, { recorder: false });
    mkdirSync(join(clipsDir, "Survival"), { recursive: true });
    const clipPath = join(clipsDir, "Survival", "Boj 2026-03-14 18-30-00.mp4");
    copyFileSync(fx.clipFile, clipPath);
    // Before the window's setup steps there is no bridge.
    const before = await server.call("clips_video_url", { path: clipPath });
    assert.equal(before.ok, false);
    assert.equal(before.value, "bridge not running");
    server.windowSetup();
    let link = "";
    await until("the bridge's link", async () => {
      const r = await server.call("clips_video_url", { path: clipPath });
      if (r.ok) link = r.value;
      return r.ok;
    });
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/video\?k=[0-9a-f]{32}&p=%2F/);

    // Every request the player makes to the bridge, with its Range header.
    const asked = [];
    page.on("request", (r) => {
      if (r.url().startsWith(link.slice(0, link.indexOf("/video")))) asked.push(r.headers()["range"] ?? "");
    });
    await openReady(page, server.url);
    await nav(page, T.nav);
    await page.locator(`.clip-card[data-path="${clipPath}"] .clip-open`).click();
    const video = page.locator(".clip-editor video");
    await until("the bridge's link as the player's source", async () => (await video.getAttribute("src")) === link);
    await until("the clip's length", async () => (await video.evaluate((v) => v.duration)) > 5);
    // It plays: time moves on from the start.
    await video.evaluate((v) => {
      v.muted = true;
      return v.play();
    });
    await until("playing", async () => (await video.evaluate((v) => v.currentTime)) > 0.3);
    await video.evaluate((v) => v.pause());
    // A seek into the middle lands there with a frame to show.
    await video.evaluate(
      (v) =>
        new Promise((done, fail) => {
          v.addEventListener("seeked", done, { once: true });
          v.addEventListener("error", () => fail(new Error(`media error ${v.error?.code}`)), { once: true });
          v.currentTime = v.duration / 2;
        }),
    );
    const state = await video.evaluate((v) => ({ t: v.currentTime, d: v.duration, ready: v.readyState, error: v.error?.code ?? null }));
    assert.equal(state.error, null);
    assert.ok(Math.abs(state.t - state.d / 2) < 0.2, JSON.stringify(state));
    assert.ok(state.ready >= 2, JSON.stringify(state));
    await until("a frame at the new time", async () => (await video.evaluate((v) => v.readyState)) >= 2);
    // The player read the clip from the bridge in byte ranges.
    assert.ok(asked.length >= 1, "no request reached the bridge");
    assert.ok(asked.some((r) => /^bytes=\d+-/.test(r)), `ranges asked: ${JSON.stringify(asked)}`);
  });
});
