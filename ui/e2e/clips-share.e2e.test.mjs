// End-to-end tests of sharing and publishing a clip in headless Chromium
// against the real dispatcher and the social service fake (zarvo-fake-social
// on loopback HTTPS): the clip goes to friends as one upload and messages, to
// a link as one unlisted publish, and to the feed converted by the real
// ffmpeg. Nothing social is answered by the test.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/clips-share.e2e.test.mjs
import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { basename } from "node:path";
import { describe, it } from "node:test";
import { SOCIAL_TEXT as T, socialSession, useClipFixture } from "./clips-kit.mjs";
import { dialog, nav, shot, toast, until, useBrowser } from "./session.mjs";

const SLOW = { timeout: 240_000 };

useBrowser();
useClipFixture();

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const toastWait = (page, text) => toast(page, text, { timeout: 120_000 });

describe("sharing and publishing a clip", () => {
  for (const lang of ["cs", "en"]) {
    const x = T[lang];
    it(`${lang}: two friends share one upload, the link is one unlisted publish, a publish keeps its fields through a failure`, SLOW, async (t) => {
      const { page, fake, clip, base, requests } = await socialSession(t, lang);
      await nav(page, x.nav);
      const card = page.locator(`.clip-card[data-path="${clip.path}"]`);
      await card.getByRole("button", { name: x.share }).click();
      const share = dialog(page, x.shareTitle);
      await share.waitFor();
      // Online friends first.
      await share.locator(".share-row").nth(1).waitFor();
      assert.deepEqual(await share.locator(".share-name").allTextContents(), ["Kuba", "Eva"]);
      for (const name of ["Kuba", "Eva"]) {
        const row = share.locator(".share-row", { hasText: name });
        await row.getByRole("button", { name: x.send, exact: true }).click();
        await row.getByText(x.sent, { exact: true }).waitFor({ timeout: 60_000 });
      }
      const uploads = await requests("/upload");
      assert.equal(uploads.length, 1, "the clip was uploaded more than once");
      assert.equal(uploads[0].path, `/upload?name=${encodeURIComponent(basename(clip.path))}`);
      const sent = (await requests("/messages")).filter((r) => r.method === "POST");
      assert.deepEqual(
        sent.map((r) => r.body),
        ["u-kuba", "u-eva"].map((to) => ({
          to,
          kind: "clip",
          body: clip.name,
          meta: { url: `${new URL(base).origin}/files/1-${basename(clip.path)}`, size: statSync(clip.path).size, duration: clip.duration },
        })),
      );

      // The link: one unlisted publish, whatever the clicks; the page's link on the clipboard.
      await share.getByRole("button", { name: x.copy }).click();
      await toastWait(page, x.copied);
      const link = await clipboard(page);
      assert.match(link, /\/torvane\/u\/Tester\/f\d+$/);
      await page.evaluate(() => navigator.clipboard.writeText(""));
      await share.getByRole("button", { name: x.copy }).click();
      await until("the link copied again", async () => (await clipboard(page)) === link);
      const unlisted = (await requests("/clips/publish")).map((r) => r.body);
      assert.equal(unlisted.length, 1, "the link was published again");
      const { url, thumb, ...rest } = unlisted[0];
      assert.match(url, /\/files\/\d+-zarvo-feed-\d+\.mp4$/);
      assert.match(thumb, /\/files\/\d+-zarvo-feed-\d+\.jpg$/);
      assert.deepEqual(rest, {
        title: "Boj",
        description: "",
        tags: [],
        hashtags: [],
        durationMs: Math.round(clip.duration * 1000),
        height: 720,
        captured: Math.round(clip.modified / 1000),
        unlisted: true,
      });
      await page.keyboard.press("Escape");
      await share.waitFor({ state: "detached" });

      // Publishing: a refused publish keeps what was typed; the next one goes.
      await card.getByRole("button", { name: x.publishBtn }).click();
      const pub = dialog(page, x.publishTitle);
      await pub.waitFor();
      assert.equal(await pub.getByLabel(x.title).inputValue(), "Boj");
      const typed = [
        [x.title, "Boj o 100 %"],
        [x.desc, "Tři na jednoho"],
        [x.hashtags, "#pvp, clutch   #1v3"],
        [x.players, "@Kuba, Eva"],
      ];
      for (const [label, text] of typed) await pub.getByLabel(label).fill(text);
      await fake.command("publishfail 1");
      await pub.getByRole("button", { name: x.publish, exact: true }).click();
      await toast(page, "", { kind: "error", timeout: 120_000 });
      for (const [label, text] of typed) assert.equal(await pub.getByLabel(label).inputValue(), text, label);
      await fake.command("publishfail 0");
      await pub.getByRole("button", { name: x.publish, exact: true }).click();
      await toastWait(page, x.published);
      await pub.waitFor({ state: "detached" });
      const listed = (await requests("/clips/publish")).at(-1).body;
      assert.deepEqual(
        { title: listed.title, description: listed.description, hashtags: listed.hashtags, tags: listed.tags, unlisted: listed.unlisted, durationMs: listed.durationMs, captured: listed.captured },
        { title: "Boj o 100 %", description: "Tři na jednoho", hashtags: ["pvp", "clutch", "1v3"], tags: ["Kuba", "Eva"], unlisted: false, durationMs: Math.round(clip.duration * 1000), captured: Math.round(clip.modified / 1000) },
      );
      await shot(page, `clips-share-${lang}`);
    });
  }
});

