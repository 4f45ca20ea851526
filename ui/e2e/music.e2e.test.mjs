// End-to-end tests of the music card in headless Chromium against the real
// dispatcher: desktop players on a session bus of the test's own
// (zarvo-fake-mpris, players that act on their controls) and Veltrama's local
// interface under a runtime folder of the test's own (zarvo-fake-veltrama).
// Nothing the card shows is answered by the test: the fakes are told what
// plays, and the card reads it through the dispatcher.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/music.e2e.test.mjs
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { axeViolations, freshHome, nav, openReady, settled, shot, startLineProgram, startPage, toast, until, useBrowser } from "./session.mjs";

useBrowser();

const T = {
  cs: {
    home: "Domů",
    pause: "Pauza",
    play: "Přehrát",
    next: "Další",
    position: "Pozice",
    what: "Co hraje",
    auto: "Automaticky",
    none: "Nic nehraje",
    pin: "Připnout",
    unpin: "Odepnout, přehrávač zase plave",
    pick: "Vybrat písničku",
    queue: "Fronta",
    search: "Hledat",
    searchBox: "Hledat",
    addQueue: "Přidat do fronty",
    added: "Přidáno do fronty: Found Song",
    onlyPlayback: "Veltrama povolil jen přehrávání.",
    playing: "hraje",
    paused: "pozastaveno",
  },
  en: {
    home: "Home",
    pause: "Pause",
    play: "Play",
    next: "Next",
    position: "Position",
    what: "What's playing",
    auto: "Automatic",
    none: "Nothing playing",
    pin: "Pin here",
    unpin: "Unpin, the player floats again",
    pick: "Pick a song",
    queue: "Queue",
    search: "Search",
    searchBox: "Search",
    addQueue: "Add to queue",
    added: "Added to the queue: Found Song",
    onlyPlayback: "Veltrama only allowed playback.",
    playing: "playing",
    paused: "paused",
  },
};

/**
 * A fresh home whose dispatcher sees the fake players' bus and, with
 * `veltrama`, a stored Veltrama token and the fake's socket under its runtime
 * folder (the hello answered with `scopes`).
 */
async function musicSession(t, { lang = "cs", veltrama = null, viewport, design } = {}) {
  const { home, env } = freshHome("zarvo-e2e-music-");
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const mpris = await startLineProgram("zarvo-fake-mpris", []);
  assert.equal(mpris.first, "ready");
  const address = await mpris.query("address");
  let vel = null;
  if (veltrama) {
    vel = await startLineProgram("zarvo-fake-veltrama", [runtime]);
    assert.equal(vel.first, "ready");
    await vel.command(`hello ${JSON.stringify({ appVersion: "3.2.1", grantedScopes: veltrama.scopes, signedIn: true })}`);
    for (const [method, result] of Object.entries(veltrama.replies ?? {})) await vel.command(`reply ${method} ${JSON.stringify(result)}`);
    const conf = join(env.XDG_CONFIG_HOME, "ZarvoClient");
    mkdirSync(conf, { recursive: true });
    writeFileSync(join(conf, "veltrama.token"), "e2e-token\n", { mode: 0o600 });
  }
  const { server, page } = await startPage(t, {
    home,
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime },
    lang,
    design,
    viewport,
    musicCard: true,
    close: async () => {
      await vel?.close();
      await mpris.close();
    },
  });
  // As the window does once it exists: the music link starts with a stored token.
  server.windowSetup();
  return { server, page, mpris, vel, open: () => openReady(page, server.url) };
}

const card = (page) => page.locator(".mp-card").first();
const title = (page) => card(page).locator(".mp-title");
const calls = (mpris, suffix) => mpris.query(`calls ${suffix}`);

/** Calls of `media_state` the page made so far. */
const mediaStates = (server) => server.calls.filter((c) => c.name === "media_state").length;

describe("the music card", () => {
  for (const lang of ["cs", "en"]) {
    const x = T[lang];
    it(`${lang}: a desktop player's track, play/pause, next, seek, two sessions, nothing playing, docking and one poll`, async (t) => {
      const { server, page, mpris, open } = await musicSession(t, { lang });
      await mpris.command("player spot Spotify");
      await mpris.command("track spot /t/1 200 Song One|Artist A|Album X");
      await mpris.command("track spot /t/2 180 Song Two|Artist B|Album Y");
      await mpris.command("status spot Playing");
      await open();

      // The player's title, its artist and album, and its name as the source.
      await title(page).filter({ hasText: "Song One" }).waitFor();
      await card(page).getByText("Artist A · Album X").waitFor();
      await card(page).locator(".mp-src", { hasText: "Spotify" }).waitFor();

      // The sidebar's music button: named by the title while playing, the title and source as its tooltip; it puts the card away and back.
      const navButton = page.locator(".sidebar .mp-nav[aria-pressed]");
      await until("the button's name", async () => (await navButton.getAttribute("aria-label")) === "Song One");
      assert.equal(await navButton.getAttribute("title"), "Song One · Spotify");
      await navButton.click();
      await page.locator(".mp-float").waitFor({ state: "detached" });
      await navButton.click();
      await page.locator(".mp-float").waitFor();

      // Pause reaches the player, and the card follows the player's new state.
      await card(page).getByRole("button", { name: x.pause }).click();
      await card(page).getByRole("button", { name: x.play }).waitFor();
      assert.deepEqual(await calls(mpris, "spot"), ["PlayPause()"]);
      await card(page).getByRole("button", { name: x.play }).click();
      await card(page).getByRole("button", { name: x.pause }).waitFor();

      // Next: the player moves to its next track, and the card draws it anew with its entrance (none with reduced motion).
      const before = await card(page).locator(".mp-change").elementHandle();
      await card(page).getByRole("button", { name: x.next }).click();
      await title(page).filter({ hasText: "Song Two" }).waitFor();
      assert.equal(await before.evaluate((el) => el.isConnected), false, "the track's cover and title were drawn anew");
      const entrance = () => card(page).locator(".mp-change").evaluate((el) => getComputedStyle(el).animationName);
      assert.equal(await entrance(), "mp-track-in");
      await page.emulateMedia({ reducedMotion: "reduce" });
      assert.equal(await entrance(), "none");
      await page.emulateMedia({ reducedMotion: "no-preference" });
      // The queue behind the new track is read after it: the last track has no next once it is.
      await until("the last track without a next", async () => (await card(page).getByRole("button", { name: x.next }).isDisabled()) === true);

      // Seek: a click in the middle of the time line asks for the middle of the 180 s track.
      const bar = card(page).getByRole("slider", { name: x.position });
      const box = await bar.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await until("the seek", async () => (await calls(mpris, "spot")).some((c) => c.startsWith("SetPosition")));
      const seek = (await calls(mpris, "spot")).find((c) => c.startsWith("SetPosition"));
      const micros = Number(/int64 (\d+)/.exec(seek)[1]);
      assert.match(seek, /objectpath '\/t\/2'/);
      assert.ok(Math.abs(micros - 90_000_000) <= 2_000_000, seek);
      await until("the position after the seek", async () => Number(await bar.getAttribute("aria-valuenow")) >= 88);

      // One poll for the page: four readings while playing take three seconds or more.
      const from = mediaStates(server);
      const started = Date.now();
      await until("four readings", async () => mediaStates(server) - from >= 4);
      assert.ok(Date.now() - started >= 2_500, `four readings in ${Date.now() - started} ms: more than one poll runs`);

      // A second player: the source list names both; picking one shows it, "Automatic" goes back.
      await mpris.command("player vlc VLC");
      await mpris.command("track vlc /v/1 300 Film Tune|Composer|Score");
      await mpris.command("status vlc Paused");
      await card(page).locator(".mp-src", { hasText: "· 2" }).waitFor();
      await card(page).locator(".mp-src").click();
      const list = card(page).getByRole("group", { name: x.what });
      await list.waitFor();
      await list.getByRole("button", { name: new RegExp(`VLC · ${x.paused}`) }).waitFor();
      await list.getByRole("button", { name: new RegExp(`VLC · ${x.paused}`) }).click();
      await title(page).filter({ hasText: "Film Tune" }).waitFor();
      await card(page).locator(".mp-src").click();
      await card(page).getByRole("group", { name: x.what }).getByRole("button", { name: new RegExp(x.auto) }).click();
      await title(page).filter({ hasText: "Song Two" }).waitFor();

      // Docking on the home page's spot, and back to floating.
      await nav(page, x.home);
      // By keyboard: the floating card may sit over the spot, and yields to the focus.
      await page.locator(".mp-spot").getByRole("button", { name: x.pin, exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.locator(".mp-spot-host .mp-docked .mp-title", { hasText: "Song Two" }).waitFor();
      await until("the floating card gone once docked", async () => (await page.locator(".mp-float").count()) === 0);
      await page.locator(".mp-docked").getByRole("button", { name: x.unpin }).focus();
      await page.keyboard.press("Enter");
      await page.locator(".mp-float .mp-title", { hasText: "Song Two" }).waitFor();

      // Both players leave: nothing plays, and the card offers Veltrama.
      await mpris.command("gone vlc");
      await mpris.command("gone spot");
      await card(page).getByText(x.none, { exact: true }).waitFor();
      await card(page).getByRole("button", { name: "Veltrama", exact: true }).waitFor();
      await shot(page, `music-none-${lang}`);
    });
  }

  it("drag: the card follows the pointer, snaps to 16 px from the nearest corner, keeps that place, and docks when dropped on the spot", async (t) => {
    const { page, mpris, open } = await musicSession(t);
    await mpris.command("player spot Spotify");
    await mpris.command("track spot /t/1 200 Song One|Artist A|Album X");
    await mpris.command("status spot Paused");
    await open();
    // Nothing plays and the card was never placed: it stays away until the music button asks for it.
    const float = page.locator(".mp-float");
    const navButton = page.locator(".sidebar .mp-nav[aria-pressed]");
    await until("the paused track", async () => (await navButton.getAttribute("title")) === "Song One · Spotify");
    assert.equal(await float.count(), 0);
    assert.equal(await navButton.getAttribute("aria-pressed"), "false");
    await navButton.click();
    await float.locator(".mp-title", { hasText: "Song One" }).waitFor();
    await settled(page, ".mp-float");
    const grip = float.locator(".mp-grip");
    const g = await grip.boundingBox();
    const f0 = await float.boundingBox();
    // Toward the top left corner, ending 40 px from both edges: within the snap distance.
    await page.mouse.move(g.x + g.width / 2, g.y + g.height / 2);
    await page.mouse.down();
    const tx = 40 + (g.x + g.width / 2 - f0.x);
    const ty = 40 + (g.y + g.height / 2 - f0.y);
    await page.mouse.move(tx + 200, ty + 200, { steps: 4 });
    await page.mouse.move(tx, ty, { steps: 4 });
    await page.mouse.up();
    await until("the snapped place", async () => {
      const b = await float.boundingBox();
      return Math.abs(b.x - 16) < 1 && Math.abs(b.y - 16) < 1;
    });
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("vq.player.pos"))), { ax: "l", dx: 16, ay: "t", dy: 16 });
    // The place holds after a reload.
    await open();
    await float.locator(".mp-title", { hasText: "Song One" }).waitFor();
    await until("the kept place", async () => {
      const b = await float.boundingBox();
      return Math.abs(b.x - 16) < 1 && Math.abs(b.y - 16) < 1;
    });
    // Dropped on the home page's spot, it docks.
    const spot = page.locator(".mp-spot");
    await spot.waitFor();
    await spot.scrollIntoViewIfNeeded();
    const s = await spot.boundingBox();
    const g2 = await grip.boundingBox();
    await page.mouse.move(g2.x + g2.width / 2, g2.y + g2.height / 2);
    await page.mouse.down();
    await page.mouse.move(s.x + s.width / 2, s.y + s.height / 2, { steps: 6 });
    await page.mouse.up();
    await page.locator(".mp-spot-host .mp-docked .mp-title", { hasText: "Song One" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("vq.player.docked")), "1");
  });

  for (const design of ["classic", "arcade"]) {
    it(`${design}: the sidebar's music button shares the bell's row at 480×520 and 1180×720, so the navigation keeps its height; Tab reaches it with its focus shown`, async (t) => {
      const { page, open } = await musicSession(t, { design, viewport: { width: 480, height: 520 } });
      await open();
      for (const viewport of [{ width: 480, height: 520 }, { width: 1180, height: 720 }]) {
        await page.setViewportSize(viewport);
        const music = page.locator(".sidebar .nav-bottom .mp-nav[aria-pressed]");
        await music.waitFor();
        const bell = page.locator(".sidebar .nav-bottom .bell");
        const [m, b] = [await music.boundingBox(), await bell.boundingBox()];
        assert.ok(Math.abs(m.y - b.y) < 1 && m.height <= b.height + 1, `${design} ${viewport.width}×${viewport.height}: music ${JSON.stringify(m)} beside the bell ${JSON.stringify(b)}`);
        assert.ok(m.x + m.width <= viewport.width && m.width >= 24, `${design} ${viewport.width}: the button is whole`);
        // The top bar's entries still fit beside it.
        const nav = await page.locator(".sidebar .nav-scroll").evaluate((el) => [el.scrollWidth, el.clientWidth]);
        assert.ok(nav[0] <= nav[1] + 1, `${design} ${viewport.width}: the navigation is cut (${nav})`);
        await music.focus();
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Tab");
        assert.equal(await music.evaluate((el) => el === document.activeElement && el.matches(":focus-visible") && getComputedStyle(el).outlineStyle !== "none"), true);
      }
    });
  }

  for (const [lang, scopes] of [
    ["cs", ["player:read", "player:control", "queue:read", "queue:write", "search"]],
    ["en", ["player:read", "player:control"]],
  ]) {
    const x = T[lang];
    it(`${lang}: Veltrama as the source (${scopes.length > 2 ? "queue and search" : "playback only"}): its player, controls, track change and panel`, async (t) => {
      const item = { id: "v1", type: "track", title: "Velt Song", artists: [{ name: "Velt Artist" }], album: { name: "Velt Album" } };
      const { page, vel, open } = await musicSession(t, {
        lang,
        veltrama: {
          scopes,
          replies: {
            "player.getState": { item, positionMs: 1000, positionAt: Date.now(), durationMs: 200_000, status: "playing", canGoNext: true, canGoPrevious: false, queueIndex: 0 },
            "queue.get": { items: [{ id: "q1", type: "track", title: "Queued One" }] },
            "search.query": { items: [{ id: "s1", type: "track", title: "Found Song" }] },
            "queue.add": { added: 1 },
          },
        },
      });
      await open();
      await title(page).filter({ hasText: "Velt Song" }).waitFor();
      await card(page).getByText("Velt Artist · Velt Album").waitFor();
      await card(page).locator(".mp-src", { hasText: "Veltrama" }).waitFor();

      // The controls go to Veltrama.
      await card(page).getByRole("button", { name: x.next }).click();
      await until("player.next", async () => (await vel.query("requests player.next")).length === 1);
      await card(page).getByRole("button", { name: x.pause }).click();
      await until("player.toggle", async () => (await vel.query("requests player.toggle")).length === 1);

      // A track change pushed by Veltrama replaces the shown item.
      await vel.command(`push ${JSON.stringify({ method: "player.trackChanged", params: { item: { ...item, id: "v2", title: "Velt Two" } } })}`);
      await title(page).filter({ hasText: "Velt Two" }).waitFor();

      await card(page).getByRole("button", { name: x.pick }).click();
      // The card grew with the panel and still ends 16 px or more inside the window.
      await until("the card inside the window", async () => {
        const b = await page.locator(".mp-float").boundingBox();
        return b.y >= 16 && b.y + b.height <= (await page.evaluate(() => innerHeight)) - 16;
      });
      if (scopes.length === 2) {
        await card(page).getByText(x.onlyPlayback).waitFor();
        assert.equal(await card(page).getByRole("tab").count(), 0);
        assert.deepEqual(await axeViolations(page, { root: ".mp-card" }), []);
        return;
      }
      // Tabs by the granted scopes: queue and search, no playlists or lyrics.
      assert.deepEqual(await card(page).getByRole("tab").allTextContents(), [x.queue, x.search]);
      await card(page).getByRole("button", { name: "Queued One" }).waitFor();
      const q = (await vel.query("requests queue.get")).at(-1);
      assert.deepEqual(q.params, { fromIndex: 0, limit: 40 });

      // Search: nothing for one character; two characters ask once, after the pause.
      await card(page).getByRole("tab", { name: x.search }).click();
      const box = card(page).getByRole("textbox", { name: x.searchBox });
      await box.pressSequentially("Fo", { delay: 30 });
      await card(page).getByRole("button", { name: "Found Song", exact: true }).waitFor();
      const searches = await vel.query("requests search.query");
      assert.deepEqual(
        searches.map((r) => r.params),
        [{ query: "Fo", type: "songs", limit: 20 }],
      );
      await card(page).getByRole("button", { name: x.addQueue }).click();
      await toast(page, x.added);
      assert.deepEqual((await vel.query("requests queue.add")).map((r) => r.params), [{ items: [{ type: "track", id: "s1" }] }]);
      await card(page).getByRole("button", { name: "Found Song", exact: true }).click();
      await until("player.playItem", async () => (await vel.query("requests player.playItem")).length === 1);
      assert.deepEqual((await vel.query("requests player.playItem"))[0].params, { item: { type: "track", id: "s1" } });
      assert.deepEqual(await axeViolations(page, { root: ".mp-card" }), []);
      await shot(page, `music-veltrama-${lang}`);
    });
  }
});

// Figures, not a timed test: run with ZARVO_BENCH=1.
describe("figures", { skip: !process.env.ZARVO_BENCH && "set ZARVO_BENCH=1 for the figures" }, () => {
  it("30 s of a playing track: what the card's readings change in the document", { timeout: 300_000 }, async (t) => {
    const { server, page, mpris, open } = await musicSession(t);
    await mpris.command("player spot Spotify");
    await mpris.command("track spot /t/1 600 Long Song|Artist A|Album X");
    await mpris.command("status spot Playing");
    await open();
    await title(page).filter({ hasText: "Long Song" }).waitFor();
    await settled(page, ".mp-float");
    const from = mediaStates(server);
    await page.evaluate(() => {
      window.__muts = { time: 0, other: [] };
      new MutationObserver((list) => {
        for (const m of list) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          if (el?.closest(".mp-time")) window.__muts.time++;
          else window.__muts.other.push(`${m.type} ${el?.className ?? "?"}`);
        }
      }).observe(document.querySelector(".mp-float"), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const start = Date.now();
    await until("30 s of readings", async () => Date.now() - start >= 30_000, 60_000);
    const m = await page.evaluate(() => window.__muts);
    console.log(
      `music card, 30 s of a playing track: ${mediaStates(server) - from} media_state readings; ${m.time} changes in the time line, ${m.other.length} elsewhere${m.other.length ? ` (${[...new Set(m.other)].join(", ")})` : ""}; load ${readFileSync("/proc/loadavg", "utf8").trim()}`,
    );
  });
});
