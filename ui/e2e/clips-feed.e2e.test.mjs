// End-to-end tests of the clip feed in headless Chromium against the real
// dispatcher and the social service fake (zarvo-fake-social on loopback
// HTTPS), which keeps the feed as the service does: read, filtered, liked,
// reported and pruned. Also the hand-over of a clip to open, in the form the
// in-game companion's bridge sends it.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/clips-feed.e2e.test.mjs
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { OTHERS, SOCIAL_TEXT as T, socialSession, useClipFixture } from "./clips-kit.mjs";
import { dialog, nav, shot, toast, until, useBrowser } from "./session.mjs";

const SLOW = { timeout: 240_000 };

useBrowser();
useClipFixture();

const feedTitles = (page) => page.locator(".feed-card .feed-title").allTextContents();
const toastWait = (page, text) => toast(page, text, { timeout: 120_000 });

describe("the clip feed", () => {
  it("everyone and mine, #hashtag and @player, like, report another's, delete one's own, watch; texts stay text", SLOW, async (t) => {
    const x = T.cs;
    const { page, server, clip, requests } = await socialSession(t, "cs");
    // The player's own clip, published as the dialog would.
    const mine = await server.call("clips_publish", { path: clip.path, title: "Můj klip", description: "", tags: ["Eva"], hashtags: ["pvp"], durationMs: 6000, captured: 1, unlisted: false });
    assert.equal(mine.ok, true, JSON.stringify(mine.value));
    const unlisted = await server.call("clips_publish", { path: clip.path, title: "Jen odkazem", description: "", tags: [], hashtags: [], durationMs: 6000, captured: 1, unlisted: true });
    assert.equal(unlisted.ok, true, JSON.stringify(unlisted.value));

    await nav(page, x.nav);
    await page.getByRole("tab", { name: "Feed" }).click();
    await page.locator(".feed-card").nth(2).waitFor();
    assert.deepEqual(await feedTitles(page), ["Můj klip", OTHERS[1].title, OTHERS[0].title]);
    // Markup in the service's texts is shown as it was typed, never run.
    assert.equal(await page.locator(".feed-grid img[src='x']").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator(".feed-desc", { hasText: "<b>stavba</b>" }).waitFor();

    const seg = page.locator(".feed-seg");
    for (const [what, act, want] of [
      ["mine", () => seg.getByRole("button", { name: x.mine, exact: true }).click(), ["Můj klip"]],
      ["everyone", () => seg.getByRole("button", { name: x.everyone, exact: true }).click(), ["Můj klip", OTHERS[1].title, OTHERS[0].title]],
      ["#build", () => page.getByLabel(x.search).fill("#build").then(() => page.getByLabel(x.search).press("Enter")), [OTHERS[1].title]],
      ["@Eva", () => page.getByLabel(x.search).fill("@Eva").then(() => page.getByLabel(x.search).press("Enter")), ["Můj klip", OTHERS[1].title]],
      ["plain text", () => page.getByLabel(x.search).fill("Eva").then(() => page.getByLabel(x.search).press("Enter")), ["Můj klip", OTHERS[1].title, OTHERS[0].title]],
    ]) {
      await act();
      let seen = [];
      await until(`the feed for ${what}`, async () => JSON.stringify((seen = await feedTitles(page))) === JSON.stringify(want)).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
      });
    }
    const asked = (await requests("/clips/feed")).map((r) => r.path);
    for (const q of ["offset=0&hashtag=&player=&mine=true", "offset=0&hashtag=build&player=&mine=false", "offset=0&hashtag=&player=Eva&mine=false"])
      assert.ok(asked.includes(`/clips/feed?${q}`), `${q} not among ${asked.join(", ")}`);

    // Like and like again: the service's count and state each time.
    const kuba = page.locator(".feed-card[data-id='k1']");
    await kuba.getByRole("button", { name: x.like(3) }).click();
    await kuba.getByRole("button", { name: x.like(4), pressed: true }).waitFor();
    await kuba.getByRole("button", { name: x.like(4) }).click();
    await kuba.getByRole("button", { name: x.like(3), pressed: false }).waitFor();

    // Reporting another's clip: no reason, no report.
    await kuba.getByRole("button", { name: x.report }).click();
    const ask = dialog(page, x.reportTitle);
    await ask.waitFor();
    assert.equal(await ask.getByRole("button", { name: x.report, exact: true }).isDisabled(), true);
    await ask.locator("textarea").fill("   ");
    assert.equal(await ask.getByRole("button", { name: x.report, exact: true }).isDisabled(), true);
    await ask.locator("textarea").fill("Cizí video");
    await ask.getByRole("button", { name: x.report, exact: true }).click();
    await toastWait(page, x.reported);
    assert.deepEqual((await requests("/clips/report")).map((r) => r.body), [{ id: "k1", reason: "Cizí video" }]);
    assert.equal(await kuba.getByRole("button", { name: x.del }).count(), 0, "another's clip offers delete");

    // Deleting one's own after the question.
    const own = page.locator(".feed-card", { hasText: "Můj klip" });
    await own.getByRole("button", { name: x.del }).click();
    const sure = dialog(page, x.delTitle);
    await sure.getByRole("button", { name: x.del, exact: true }).click();
    await own.waitFor({ state: "detached" });
    const left = await server.call("clips_feed", { offset: 0, hashtag: "", player: "", mine: true });
    assert.deepEqual(left.value, { clips: [] });

    // Watching: the wide player on the clip's own address, its owner and tagged players.
    await page.locator(".feed-card[data-id='e1'] .feed-pic").click();
    const watch = dialog(page, OTHERS[1].title);
    await watch.waitFor();
    assert.equal(await watch.locator("video").getAttribute("src"), OTHERS[1].url);
    assert.match(await watch.locator(".feed-meta").textContent(), /^Eva · .+ · s @Kuba$/);
    await shot(page, "clips-feed-cs");
  });
});

describe("the open-clip hand-over", () => {
  // The in-game companion's bridge sends {id, path} with the one it was not given as null.
  it("a feed clip's id opens the feed; a local clip's path opens the editor once the list holds it", SLOW, async (t) => {
    const x = T.en;
    const { page, server, clip } = await socialSession(t, "en");
    await nav(page, x.home);
    server.emit("open-clip", { id: "k1", path: null });
    await page.getByRole("tab", { name: "Feed", selected: true }).waitFor();
    await page.locator(".feed-card[data-id='k1']").waitFor();
    await page.getByRole("tab", { name: x.mineTab }).click();
    await nav(page, x.home);
    await page.locator(".clips-page").waitFor({ state: "detached" });
    server.emit("open-clip", { id: null, path: clip.path });
    const ed = page.locator(".clip-editor");
    await ed.waitFor();
    assert.equal(await page.getByLabel(x.name).inputValue(), clip.name);
    // Handled once: closing the editor leaves it closed.
    await page.keyboard.press("Escape");
    await ed.waitFor({ state: "detached" });
    await page.getByRole("tab", { name: x.mineTab, selected: true }).waitFor();
    assert.equal(await ed.count(), 0);
  });
});
