// End-to-end tests of the recording page in headless Chromium against the
// real dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO): recording mode
// per instance, the OBS fields and their test, streamer mode and the
// instances' replays, videos and screenshots made as files in a fresh home.
// The test answers only the desktop's opener.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/recording.e2e.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { badFocus, walkFocus } from "./clips-kit.mjs";
import { contrastViolations, cutText, freshHome, makeInstance, nav, openReady, settled, shot, startPage, until, useBrowser, zipBytes } from "./session.mjs";

// Each test takes about 45 s under a full CI load (a few on a quiet machine): room to spare.
const SLOW = { timeout: 300_000 };
useBrowser();

let fixtures;
let clipFile;
before(() => {
  fixtures = mkdtempSync(join(tmpdir(), "zarvo-e2e-rec-fx-"));
  clipFile = join(fixtures, "video.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=320x180:rate=30", "-c:v", "libx264", "-pix_fmt", "yuv420p", clipFile]);
});
after(() => fixtures && rmSync(fixtures, { recursive: true, force: true }));

const TEXT = {
  cs: { rec: "Natáčení", mode: "Režim natáčení", test: "Otestovat spojení", streamer: "Streamer mód", videos: "Videa", shots: "Screenshoty", del: "Smazat" },
  en: { rec: "Recording", mode: "Recording mode", test: "Test connection", streamer: "Streamer mode", videos: "Videos", shots: "Screenshots", del: "Delete" },
};
const btn = (page, name) => page.locator(".content").getByRole("button", { name, exact: true });

async function recSession(t, { lang = "cs", viewport, design } = {}) {
  const { home, env } = freshHome("zarvo-e2e-rec-");
  const opened = [];
  const { server, page } = await startPage(t, {
    home,
    env,
    lang,
    viewport,
    design,
    scripted: {
      "plugin:opener|open_path": (a) => {
        opened.push(a.path);
        return null;
      },
    },
  });
  return { home, env, server, page, opened };
}

describe("the recording page", () => {

  for (const lang of ["cs", "en"]) {
    it(`${lang}: recording mode per instance, OBS test, streamer mode hides world names, media lists and delete`, SLOW, async (t) => {
      const T = TEXT[lang];
      const { server, page, env, opened } = await recSession(t, { lang });
      const inst = await makeInstance(server, { name: "Natáčecí", mcVersion: "1.21.11", loader: "fabric" });
      const game = join(env.XDG_DATA_HOME, "ZarvoClient", "instances", inst.id, "minecraft");
      mkdirSync(join(game, "flashback"), { recursive: true });
      mkdirSync(join(game, "recordings"), { recursive: true });
      mkdirSync(join(game, "screenshots"), { recursive: true });
      writeFileSync(join(game, "flashback", "r1.zip"), zipBytes({ "metadata.json": JSON.stringify({ name: "Boss fight", world_name: "Tajný svět", total_ticks: 2400 }) }));
      execFileSync("cp", [clipFile, join(game, "recordings", "video.mp4")]);
      execFileSync("ffmpeg", ["-v", "error", "-i", clipFile, "-frames:v", "1", join(game, "screenshots", "2026-01-01_12.00.00.png")]);
      await server.call("save_settings", { settings: { ...(await server.call("get_settings")).value, obsEnabled: true, obsUrl: "ws://127.0.0.1:9", obsPassword: "s3cret-pass" } });
      await openReady(page, server.url);
      await nav(page, T.rec);

      // Recording mode: the whole instance is saved with the switch changed.
      await page.getByRole("switch", { name: `${T.mode}: Natáčecí` }).click();
      await page.locator(".rec-badge", { hasText: "● REC" }).waitFor();
      assert.equal((await server.call("get_instance", { id: inst.id })).value.recordingMode, true);

      // OBS: masked password; the test fails against a closed port with the back end's text.
      assert.equal(await page.locator(".rec-obs input[type=password]").inputValue(), "s3cret-pass");
      await btn(page, T.test).click();
      await page.locator(".toast-error").first().waitFor({ timeout: 30_000 });
      const texts = (await page.locator(".toast").allTextContents()).join();
      assert.ok(!texts.includes("s3cret-pass"), texts);
      assert.ok(!readFileSync(join(env.XDG_CONFIG_HOME, "ZarvoClient", "launcher.log"), "utf8").includes("s3cret-pass"));

      // Replays with the world's name, hidden in streamer mode.
      await page.locator(".rec-item", { hasText: "Boss fight" }).waitFor();
      assert.ok((await page.locator(".rec-item").first().textContent()).includes("Tajný svět"));
      await page.getByRole("switch", { name: new RegExp(`^${T.streamer}`) }).click();
      await until("the world hidden", async () => !(await page.locator(".rec-item").first().textContent()).includes("Tajný svět"));

      await page.getByRole("tab", { name: T.videos }).click();
      await page.locator(".rec-item", { hasText: "video" }).waitFor();
      await page.locator(".rec-item", { hasText: "video" }).getByRole("button", { name: lang === "cs" ? "Přehrát" : "Play" }).click();
      await until("the player opened", () => opened.length === 1);
      assert.equal(opened[0], join(game, "recordings", "video.mp4"));
      await page.getByRole("tab", { name: T.shots }).click();
      await page.locator(".rec-shot img").waitFor();
      await page.locator(".rec-shot").getByRole("button", { name: T.del }).click();
      await until("the screenshot gone", async () => (await page.locator(".rec-shot").count()) === 0);
      assert.equal(existsSync(join(game, "screenshots", "2026-01-01_12.00.00.png")), false);
      await shot(page, `recording-${lang}`);
    });
  }
});


describe("keyboard only, contrast and cut text", () => {
  for (const design of ["classic", "arcade"]) {
    for (const viewport of [
      { width: 1180, height: 720 },
      { width: 480, height: 520 },
    ]) {
      const lang = viewport.width > 1000 ? "cs" : "en";
      it(`${design} at ${viewport.width}×${viewport.height} (${lang}): every control of the page in sight with its ring`, SLOW, async (t) => {
        const T = TEXT[lang];
        const { server, page, env } = await recSession(t, { lang, viewport, design });
        const inst = await makeInstance(server, { name: "Klávesnice", mcVersion: "1.21.11", loader: "fabric" });
        const game = join(env.XDG_DATA_HOME, "ZarvoClient", "instances", inst.id, "minecraft");
        mkdirSync(join(game, "recordings"), { recursive: true });
        execFileSync("cp", [clipFile, join(game, "recordings", "video.mp4")]);
        const cur = (await server.call("get_settings")).value;
        assert.equal((await server.call("save_settings", { settings: { ...cur, obsEnabled: true, ui: { ...(cur.ui ?? {}), startPage: "recording" } } })).ok, true);
        await openReady(page, server.url);
        await page.locator(".rec-inst").first().waitFor();
        await page.getByRole("tab", { name: T.videos }).click();
        await page.locator(".rec-item").first().waitFor();
        await settled(page, ".rec-page");
        const walked = await walkFocus(page, ".rec-page");
        assert.ok(walked.length > 8, `only ${walked.length} controls took the focus`);
        assert.deepEqual(badFocus(walked), []);
        assert.deepEqual(await contrastViolations(page), []);
        assert.deepEqual(await cutText(page, ".rec-page"), []);
        await shot(page, `recording-kb-${design}-${viewport.width}`);
      });
    }
  }
});
