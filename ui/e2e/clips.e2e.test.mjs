// End-to-end tests of the recording and clips pages in headless Chromium
// against the real dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO).
// The recorder runs for real with the stand-in tools of tests/support/clip_tools
// on PATH (gpu-screen-recorder copies an ffmpeg-made clip on SIGUSR1, gio
// trashes, xdg-open and notify-send log), and ffmpeg itself makes thumbnails
// and trims. The test answers only what the desktop shell would: the opener
// and the folder chooser.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/clips.e2e.test.mjs
import assert from "node:assert/strict";
import { existsSync, linkSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, it } from "node:test";
import { clipsSession, fx, TEXT, useClipFixture } from "./clips-kit.mjs";
import { dialog, killGamesOf, makeInstance, nav, openReady, shot, toast, until, useBrowser, useGameWorld, waitReady } from "./session.mjs";

const SLOW = { timeout: 300_000 };

useBrowser();
useClipFixture();

/** The size text the page writes for n bytes (fmtSize). */
const sizeText = (lang, n) => {
  const mb = n / 1024 ** 2;
  if (n < 1024 ** 2) return `${Math.round(n / 1024)} KB`;
  const s = mb.toFixed(1);
  return `${lang === "cs" ? s.replace(".", ",") : s} MB`;
};

const cards = (page) => page.locator(".clip-card");
const cardNames = (page) => page.locator(".clip-card .clip-name").allTextContents();
const btn = (page, name) => page.locator(".content").getByRole("button", { name, exact: true });

/** Turns the buffer on from the page and waits for "recording". */
async function startRecording(page, T) {
  await btn(page, T.recordNow).click();
  await page.locator(".clips-st-title", { hasText: T.recording }).waitFor();
}

/** Saves a clip from the page and waits for its card. */
async function saveClip(page, server, T) {
  const before = server.events.filter((e) => e.name === "clips-saved").length;
  await page.getByRole("button", { name: new RegExp(`^${T.save}`) }).click();
  await until("the clips-saved event", () => server.events.filter((e) => e.name === "clips-saved").length > before, 60_000);
  return server.events.filter((e) => e.name === "clips-saved").at(-1).payload;
}

describe("the clips page", () => {
  it("without the recorder: the install hint, the empty list and a working settings dialog", SLOW, async (t) => {
    const T = TEXT.cs;
    const { server, page } = await clipsSession(t, { recorder: false });
    await openReady(page, server.url);
    await nav(page, T.nav);
    await page.locator(".clips-warn", { hasText: T.hint }).waitFor();
    await page.locator(".clips-empty", { hasText: T.empty }).waitFor();
    await btn(page, T.settings).click();
    const d = dialog(page, T.settingsTitle);
    await d.waitFor();
    await d.getByRole("button", { name: "Nejvyšší", exact: true }).click();
    await until("the saved quality", async () => (await server.call("clips_get_settings")).value.quality === "high");
    const s = (await server.call("clips_get_settings")).value;
    await d.getByText(`≈ ${Math.round(((s.bufferSecs + s.postSecs + 3) * 22) / 8)} MB RAM`, { exact: false }).waitFor();
  });

  for (const lang of ["cs", "en"]) {
    it(`${lang}: record now, save a clip with its thumbnail, a second save of the path replaces it, reveal, delete, stop`, SLOW, async (t) => {
      const T = TEXT[lang];
      const { server, page, clipsDir, opened, tools } = await clipsSession(t, { lang });
      await openReady(page, server.url);
      await nav(page, T.nav);
      await page.locator(".clips-st-title", { hasText: T.waiting }).waitFor();
      await page.locator(".clips-empty", { hasText: T.empty }).waitFor();
      assert.equal(await page.getByRole("button", { name: new RegExp(`^${T.save}`) }).isDisabled(), true);
      await startRecording(page, T);
      await page.locator(".clips-st-sub", { hasText: T.buffer(Math.round((await server.call("clips_status")).value.bufferSecs)).split(" · ")[1] }).waitFor();
      const clip = await saveClip(page, server, T);
      await toast(page, T.saved(sizeText(lang, clip.size)));
      assert.equal(await cards(page).count(), 1);
      assert.ok(clip.path.startsWith(clipsDir), clip.path);
      // The thumbnail ffmpeg made arrives as its own event and shows on the card.
      await server.waitEvent("clips-thumb", (p) => p.path === clip.path, 60_000);
      await page.locator(".clip-card.sel img").waitFor();
      await until("the thumbnail drawn", () => page.locator(".clip-card.sel img").evaluate((i) => i.complete && i.naturalWidth > 0));

      // A second save: a new clip goes first.
      const second = await saveClip(page, server, T);
      await until("two cards", async () => (await cards(page).count()) === 2);
      assert.equal(await page.locator(".clip-card").first().getAttribute("data-path"), second.path);

      // Search and its empty text.
      await page.getByLabel(T.search).fill("zzzz");
      await page.locator(".clips-empty", { hasText: T.nothing }).waitFor();
      await page.getByLabel(T.search).fill("");

      // Show in folder goes to the desktop's opener through the back end.
      await page.locator(`.clip-card[data-path="${second.path}"]`).getByRole("button", { name: T.reveal }).click();
      await until("xdg-open", () => tools().some((l) => l[0] === "xdg-open" && decodeURIComponent(l[1]).includes(clipsDir)));
      // Delete moves it to the trash through gio.
      await page.locator(`.clip-card[data-path="${second.path}"]`).getByRole("button", { name: T.del }).click();
      await toast(page, T.trashed);
      await until("one card", async () => (await cards(page).count()) === 1);
      assert.ok(tools().some((l) => l[0] === "gio" && l[1] === "trash" && l[2] === second.path));
      assert.equal(existsSync(second.path), false);

      assert.deepEqual(opened, []);

      // The week's highlights: one video cut from the week's clips, listed and opened.
      if (lang === "cs") {
        await btn(page, T.highlights).click();
        await toast(page, T.highlightsDone, { timeout: 120_000 });
        await until("the video opened", () => opened.length === 1);
        assert.match(opened[0], /Highlights .*\.mp4$/);
        await until("the new video listed", async () => (await cardNames(page)).some((n) => n.startsWith("Highlights")));
      }

      await btn(page, T.stop).click();
      await page.locator(".clips-st-title", { hasText: T.waiting }).waitFor();
      await shot(page, `clips-${lang}`);
    });
  }
});

describe("the clip editor", () => {
  it("keys act outside text fields, the unchanged clip is refused, a 2 s trim with progress, speed and a caption, a failed trim, rename", SLOW, async (t) => {
    const T = TEXT.cs;
    const { server, page } = await clipsSession(t);
    await openReady(page, server.url);
    await nav(page, T.nav);
    await startRecording(page, T);
    const clip = await saveClip(page, server, T);
    await page.locator(`.clip-card[data-path="${clip.path}"] .clip-open`).click();
    const ed = page.locator(".clip-editor");
    await ed.waitFor();
    const video = ed.locator("video");
    await until("the video's length", async () => (await video.evaluate((v) => v.duration)) > 5);

    // Unchanged whole clip: refused, nothing sent.
    await btn(page, T.saveTrim).click();
    await toast(page, T.refused);

    // I and O from the keyboard with the focus on the page, not in a field.
    await video.evaluate((v) => {
      v.pause();
      v.currentTime = 1;
    });
    await page.locator(".ce-stage").click();
    await page.keyboard.press("i");
    await video.evaluate((v) => (v.currentTime = 3));
    await page.keyboard.press("o");
    await until("a 2 s range", async () => (await ed.getByTestId("ce-len").textContent()) === "2.0 s");
    // Typed into the caption, "I" and "O" are letters.
    await page.getByLabel(T.caption).fill("");
    await page.getByLabel(T.caption).pressSequentially("100 % IO");
    assert.equal(await ed.getByTestId("ce-len").textContent(), "2.0 s");
    await btn(page, "2×").click();

    const progress = server.waitEvent("clips-trim-progress", () => true, 60_000);
    await btn(page, T.saveTrim).click();
    await progress;
    await toast(page, T.trimSaved);
    const trim = server.calls.find((c) => c.name === "clips_trim");
    assert.equal(trim.ok, true, JSON.stringify(trim.value));
    assert.deepEqual({ ...trim.args.req, start: Math.round(trim.args.req.start), end: Math.round(trim.args.req.end) }, { path: clip.path, start: 1, end: 3, audio: "mix", precise: false, replace: false, speed: 2, text: "100 % IO" });
    assert.ok(trim.value.duration > 0.5 && trim.value.duration < 1.6, `trimmed clip lasts ${trim.value.duration} s`);

    // A trim that fails: the clip is gone under the editor. The source comes back.
    rmSync(clip.path);
    await btn(page, T.saveTrim).click();
    await toast(page, T.trimFailed);
    await until("the source back", async () => !!(await video.getAttribute("src")));

    // Rename: a blank name restores the old one and sends nothing; a refused
    // one (the file is gone) restores it too, with the back end's text.
    const name = page.getByLabel(T.name);
    await name.fill("   ");
    await name.press("Enter");
    assert.equal(await name.inputValue(), clip.name);
    assert.equal(server.calls.some((c) => c.name === "clips_rename"), false);
    await name.fill("Nejlepší");
    await name.press("Enter");
    const renamed = await server.waitCall("clips_rename");
    assert.deepEqual(renamed.args, { path: clip.path, name: "Nejlepší" });
    assert.equal(renamed.ok, false);
    await toast(page, renamed.value, { kind: "error" });
    await until("the old name back", async () => (await name.inputValue()) === clip.name);
  });

  it("renames a clip and shows the playback error text for a clip the player cannot read", SLOW, async (t) => {
    const T = TEXT.en;
    const { server, page, clipsDir } = await clipsSession(t, { lang: "en" });
    mkdirSync(clipsDir, { recursive: true });
    writeFileSync(join(clipsDir, "Broken.mp4"), Buffer.alloc(4096, 1));
    await openReady(page, server.url);
    await nav(page, T.nav);
    await startRecording(page, T);
    const clip = await saveClip(page, server, T);
    await page.locator(`.clip-card[data-path="${clip.path}"] .clip-open`).click();
    const name = page.getByLabel(T.name);
    await name.fill("Best one");
    await name.press("Enter");
    await toast(page, T.renamed);
    const r = server.calls.find((c) => c.name === "clips_rename");
    assert.deepEqual(r.args, { path: clip.path, name: "Best one" });
    assert.ok(existsSync(join(dirname(clip.path), "Best one.mp4")));
    await until("the card renamed", async () => (await cardNames(page)).includes("Best one"));
    await page.keyboard.press("Escape");
    await page.locator(".clip-editor").waitFor({ state: "detached" });

    await page.locator('.clip-card:has(.clip-name:text-is("Broken")) .clip-open').click();
    await page.locator(".ce-error", { hasText: T.playError }).waitFor();
  });
});

describe("the overlay window", () => {
  it("a real save shows the saving, then the saved card, gone after 2800 + 320 ms of the page's clock", SLOW, async (t) => {
    const T = TEXT.cs;
    const { server, page, context } = await clipsSession(t).then(async (s) => ({ ...s, context: s.page.context() }));
    await openReady(page, server.url);
    await nav(page, T.nav);
    await startRecording(page, T);
    const overlay = await context.newPage();
    // The card's own timers run on the page's clock, stopped here and moved by hand.
    await overlay.clock.install();
    await overlay.clock.pauseAt(Date.now() + 1000);
    await overlay.goto(`${server.url}/overlay.html`);
    await overlay.waitForFunction(() => !!window.__ZARVO__);
    await page.getByRole("button", { name: new RegExp(`^${T.save}`) }).click();
    await overlay.locator("#card.saving:not([hidden])").waitFor();
    await overlay.locator("#card.saved:not([hidden])").waitFor({ timeout: 60_000 });
    await overlay.clock.runFor(2799);
    assert.equal(await overlay.locator("#card").evaluate((c) => c.hidden || c.classList.contains("fade")), false);
    await overlay.clock.runFor(1);
    assert.equal(await overlay.locator("#card").evaluate((c) => c.classList.contains("fade")), true);
    await overlay.clock.runFor(320);
    await overlay.locator("#card[hidden]").waitFor({ state: "attached" });
    await server.waitCall("clips_overlay_hide");
    await overlay.close();
  });
});

describe("the settings dialog", () => {
  it("each control round-trips clips.json; a hot key the recorder cannot take shows its error; try it; the log", SLOW, async (t) => {
    const T = TEXT.cs;
    const { server, page, env, tools } = await clipsSession(t);
    const file = join(env.XDG_CONFIG_HOME, "ZarvoClient", "clips.json");
    const stored = () => JSON.parse(readFileSync(file, "utf8"));
    await openReady(page, server.url);
    await nav(page, T.nav);
    await btn(page, T.settings).click();
    const d = dialog(page, T.settingsTitle);
    await d.waitFor();
    const start = (await server.call("clips_get_settings")).value;
    const sw = (name) => d.getByRole("switch", { name, exact: true });
    for (const [what, act, key] of [
      ["recording while playing", () => sw("Nahrávat při hraní Minecraftu").click(), "enabled"],
      ["player kill", () => sw("Zabití hráče").click(), "autoKill"],
      ["death", () => sw("Smrt").click(), "autoDeath"],
      ["advancement", () => sw("Achievement").click(), "autoAdvancement"],
      ["mouse cursor", () => sw("Nahrávat kurzor myši").click(), "drawMouse"],
      ["PC audio", () => sw("Zvuk počítače").click(), "gameAudio"],
      ["microphone", () => sw("Mikrofon").click(), "mic"],
      ["folders by instance", () => sw("Třídit do složek podle instance").click(), "gameFolders"],
      ["in-game notification", () => sw("Notifikace ve hře").click(), "overlay"],
      ["sound when saved", () => sw("Zvuk po uložení").click(), "sound"],
    ]) {
      const before = stored()[key] ?? start[key];
      await act();
      await until(`${what} stored`, () => existsSync(file) && stored()[key] === !before);
    }
    for (const [label, key, value] of [
      ["Menší", "quality", "small"],
      ["Nejvyšší", "quality", "high"],
      ["30", "fps", 30],
      ["120", "fps", 120],
    ]) {
      await d.getByRole("button", { name: label, exact: true }).click();
      await until(`${key} ${value} stored`, () => stored()[key] === value);
    }
    // A slider saves when it is let go: two steps with the keys, one save.
    const buffer = d.locator(".cs-slider", { hasText: "Délka klipu" }).locator("input[type=range]");
    await buffer.focus();
    await page.keyboard.down("ArrowRight");
    await page.keyboard.up("ArrowRight");
    await until("the longer buffer stored", () => stored().bufferSecs === start.bufferSecs + 5);
    await d.getByText(`≈ ${Math.round(((start.bufferSecs + 5 + start.postSecs + 3) * 22) / 8)} MB RAM`, { exact: false }).waitFor();

    // The hot key: captured from the keyboard; without a display the
    // recorder cannot register it, and its error becomes the hint.
    const hot = d.getByRole("button", { name: "Klávesa pro uložení klipu" });
    await hot.click();
    await hot.getByText("Stiskni klávesu…").waitFor();
    await page.keyboard.press("Escape");
    await d.waitFor(); // Escape left the capture, not the dialog
    await hot.click();
    await page.keyboard.press("Control+k");
    await until("the hot key stored", () => stored().hotkey === "Ctrl+K");
    const status = (await server.call("clips_status")).value;
    if (status.hotkeyError) await d.locator(".cs-bad", { hasText: status.hotkeyError }).first().waitFor();

    await d.getByRole("button", { name: "Vyzkoušet", exact: true }).click();
    await until("the test notification", () => tools().some((l) => l[0] === "notify-send"));
    await d.getByRole("button", { name: "Zobrazit log", exact: true }).click();
    await d.locator(".cs-log").waitFor();
    await d.getByRole("button", { name: "Skrýt log", exact: true }).click();
    await d.locator(".cs-log").waitFor({ state: "detached" });
  });
});

describe("a game start", () => {
  // The game files of a real launch, served on loopback by zarvo-game-world.
  const game = useGameWorld("1.21.4", "clips");

  it("a launched game turns the buffer on: the page shows it recording with the buffer and the hot key", SLOW, async (t) => {
    if (game.skipWhy) return t.skip(game.skipWhy);
    const T = TEXT.cs;
    const { server, page, home } = await clipsSession(t, { endpoints: game.world.file });
    // The launcher leaves games running when it ends: this session's go with it.
    t.after(() => killGamesOf(home));
    assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
    const inst = await makeInstance(server, { name: "Stand-in", mcVersion: "1.21.4", loader: "vanilla", ramMb: 512, jvmArgs: "-Dstandin.actions=hang" });
    await openReady(page, server.url);
    await nav(page, T.nav);
    await page.locator(".clips-st-title", { hasText: T.waiting }).waitFor();
    const launched = await server.call("launch_instance", { id: inst.id, server: null });
    assert.equal(launched.ok, true, JSON.stringify(launched.value));
    await server.waitEvent("game-start", (id) => id === inst.id, 90_000);
    await page.locator(".clips-st-title", { hasText: T.recording }).waitFor({ timeout: 60_000 });
    await page.locator(".clips-st-sub", { hasText: "F8 uloží klip" }).waitFor();
    assert.match(await page.locator(".clips-st-sub").textContent(), /^Poslední \d+ s v paměti · F8 uloží klip$/);
  });
});

// Figures, not a timed test: run with ZARVO_BENCH=1.
describe("figures", { skip: !process.env.ZARVO_BENCH && "set ZARVO_BENCH=1 for the figures" }, () => {
  it("2,000 clips: a click on the page until the first cards are drawn, against clips_list alone; scrolling them", { timeout: 600_000 }, async (t) => {
    const { server, page, clipsDir } = await clipsSession(t, { recorder: false });
    mkdirSync(join(clipsDir, "Survival"), { recursive: true });
    // One file under 2,000 names: the same picture for all, one thumbnail.
    for (let i = 0; i < 2000; i++) linkSync(fx.clipFile, join(clipsDir, "Survival", `Replay 2026-03-14 18-${String(Math.floor(i / 60)).padStart(2, "0")}-${String(i % 60).padStart(2, "0")}.mp4`));
    assert.equal((await server.call("clips_list")).value.length, 2000);
    if (process.env.ZARVO_BENCH_DETAIL)
      // Stamps inside the page: when the list's answer reached the page's
      // script (the fetch resolved), when its body was there as text, and when
      // the first card entered the document.
      await page.addInitScript(() => {
        const stamps = (window.__benchStamps = {});
        const text = Response.prototype.text;
        Response.prototype.text = function () {
          const list = this.url.endsWith("/ipc/clips_list");
          if (list) stamps.headers ??= performance.now();
          return text.call(this).then((body) => {
            if (list) stamps.body ??= performance.now();
            return body;
          });
        };
        new MutationObserver(() => {
          if (!stamps.card && document.querySelector(".clip-card")) stamps.card = performance.now();
        }).observe(document, { childList: true, subtree: true });
      });
    await openReady(page, server.url);
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const alone = [];
    // The first opening after the page loaded (the page's chunk and the list's
    // read), and the page opened again (the list it last held, then the read).
    const drawn = { first: [], again: [] };
    const clickToCards = () =>
      page.evaluate(
        () =>
          new Promise((done) => {
            for (const k of Object.keys(window.__benchStamps ?? {})) delete window.__benchStamps[k];
            const t1 = performance.now();
            window.__benchClick = t1;
            document.querySelector('.sidebar [aria-label="Klipy"]').click();
            const check = () => {
              if (document.querySelector(".clip-card")) requestAnimationFrame(() => done(performance.now() - t1));
              else requestAnimationFrame(check);
            };
            check();
          }),
      );
    const detail = async (what, ms) => {
      if (!process.env.ZARVO_BENCH_DETAIL) return;
      const [reads, stamps] = await page.evaluate(() => {
        const at = (t) => (t === undefined ? "-" : (t - window.__benchClick).toFixed(0));
        const s = window.__benchStamps;
        const reads = performance
          .getEntriesByType("resource")
          .filter((e) => e.name.includes("/ipc/clips") && e.startTime >= window.__benchClick)
          .map((e) => `${e.name.split("/").pop()} at ${at(e.startTime)} for ${e.duration.toFixed(0)} (first byte at ${at(e.responseStart)})`)
          .join(", ");
        const stamps = `list answer in the script at ${at(s.headers)}, its body as text at ${at(s.body)}, first card at ${at(s.card)}`;
        return [reads, stamps];
      });
      console.log(`${what}: drawn after ${ms.toFixed(0)} ms; ${reads}; ${stamps}`);
    };
    // The life home reads the list for its clip count, which the page then
    // draws first; the classic home reads none, so its first opening waits
    // for the page's own read.
    const coldFirst = [];
    for (const [design, firsts] of [["life", drawn.first], ["classic", coldFirst]]) {
      const cur = (await server.call("get_settings")).value;
      assert.equal((await server.call("save_settings", { settings: { ...cur, ui: { ...cur.ui, design } } })).ok, true);
      for (let round = 0; round < 7; round++) {
        const t0 = performance.now();
        assert.equal((await server.call("clips_list")).value.length, 2000);
        alone.push(performance.now() - t0);
        await page.reload();
        await waitReady(page);
        await nav(page, "Domů");
        await page.locator(".clips-page").waitFor({ state: "detached" });
        const first = await clickToCards();
        firsts.push(first);
        await detail("first", first);
        await until("the list read", async () => (await page.locator(".clips-count").textContent()).startsWith("2000 "));
        await nav(page, "Domů");
        await page.locator(".clips-page").waitFor({ state: "detached" });
        const again = await clickToCards();
        drawn.again.push(again);
        await detail("again", again);
        await until("the list read again", () => page.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/ipc/clips_list") && e.startTime >= window.__benchClick && e.responseEnd > 0)));
      }
    }
    const cardsDrawn = await page.locator(".clip-card").count();
    // Scrolling through all of them, one step a frame: the frames' lengths.
    const scrollFrames = () =>
      page.evaluate(
        () =>
          new Promise((done) => {
            const sc = document.querySelector(".content");
            sc.scrollTop = 0;
            const times = [];
            let last = performance.now();
            const step = () => {
              const now = performance.now();
              times.push(now - last);
              last = now;
              if (sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 2) return done(times);
              sc.scrollTop += 120;
              requestAnimationFrame(step);
            };
            requestAnimationFrame(step);
          }),
      );
    const frames = await scrollFrames();
    // Again without the frame's blurred glass (the lowfx look): what the blur costs.
    await page.evaluate(() => document.querySelector(".app").classList.add("lowfx"));
    const plain = await scrollFrames();
    const plainMean = plain.reduce((a, b) => a + b, 0) / plain.length;
    // The same page's frames with nothing moving: what the machine gives at all.
    const idle = await page.evaluate(
      () =>
        new Promise((done) => {
          const times = [];
          let last = performance.now();
          const step = () => {
            const now = performance.now();
            times.push(now - last);
            last = now;
            if (times.length >= 240) return done(times);
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const idleMean = idle.reduce((a, b) => a + b, 0) / idle.length;
    const slow = frames.filter((f) => f > 1000 / 60 + 4).length;
    const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
    console.log(
      `clips page, 2,000 clips: click to first cards ${median(drawn.first).toFixed(1)} ms the first time after a page load (the home read the list), ${median(coldFirst).toFixed(1)} ms from a home that read none, ${median(drawn.again).toFixed(1)} ms opened again; clips_list through the dispatcher alone ${median(alone).toFixed(1)} ms; ` +
        `${cardsDrawn} cards in the document; scroll ${frames.length} frames, mean ${mean.toFixed(1)} ms (${(1000 / mean).toFixed(1)} fps), ${slow} over 20.7 ms; idle frames of the same page ${idleMean.toFixed(1)} ms; scroll without the blur (lowfx) mean ${plainMean.toFixed(1)} ms; load ${readFileSync("/proc/loadavg", "utf8").trim()}`,
    );
  });
});
