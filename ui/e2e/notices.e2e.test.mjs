// End-to-end tests of the social notices in headless Chromium against the
// real dispatcher and the fake social service (zarvo-fake-social on loopback
// HTTPS and its live socket): toasts for friends coming online or starting to
// play, and the Friends button's unread badge for messages and requests. The
// test only tells the fake what the service holds and what it pushes.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/notices.e2e.test.mjs
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { freshHome, openReady, reloadPage, socialSignIn, startLineProgram, startPage, toast, until, useBrowser, WAIT_MS } from "./session.mjs";

useBrowser();

describe("social notices", () => {
  it("friends online and playing toast; messages and requests while Friends is closed raise its badge, the own uuid nothing; opening Friends clears it", async (t) => {
    const { home, env } = freshHome("zarvo-e2e-set-");
    const file = join(home, "endpoints.json");
    const fake = await startLineProgram("zarvo-fake-social", [file]);
    assert.equal(fake.first, "ready");
    const { server, page } = await startPage(t, { home, env: { ...env, ZARVO_ENDPOINTS_FILE: file, ZARVO_EXTRA_CA_FILE: await fake.query("ca") }, close: () => fake.close() });
    await fake.command("friend u-kuba 0 Kuba");
    await fake.command("friend u-eva 1 Eva");
    assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
    await socialSignIn(server);
    const me = (await server.call("social_status")).value.uuid;
    // The service's live socket is up before anything is pushed on it.
    await server.waitEvent("social-event", (p) => p?.type === "connected");
    await openReady(page, server.url);
    // The notices know the friends once their status poll saw the player
    // signed in and the list came (the home page reads it too, so its read
    // says nothing): until then a presence is of nobody known. Kuba comes
    // online again until the notice shows.
    const kubaOnline = async (text) => {
      const end = Date.now() + 2 * WAIT_MS;
      for (;;) {
        await push({ type: "presence", uuid: "u-kuba", online: false, presence: null });
        await push({ type: "presence", uuid: "u-kuba", online: true, presence: { state: "online" } });
        try {
          return await page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 2000 });
        } catch (e) {
          if (Date.now() > end) throw e;
        }
      }
    };
    const push = (ev) => fake.command(`push ${JSON.stringify(ev)}`);
    const badge = page.locator(".sidebar [data-unread]");
    const message = (from, id, body, kind = "text") => push({ type: "message", message: { id, from, to: me, kind, body, created: 1 } });
    for (const [lang, L] of [
      ["cs", { online: "Kuba je online!", playing: "Eva začal hrát SMP", msg: "Kuba: ahoj", world: "Kuba tě zve do světa „Ostrov“", request: "Zed ti poslal žádost o přátelství", friends: "Přátelé" }],
      ["en", { online: "Kuba is online!", playing: "Eva started playing SMP", msg: "Kuba: hi", world: "Kuba invites you to the world “Ostrov”", request: "Zed sent you a friend request", friends: "Friends" }],
    ]) {
      if (lang === "en") {
        const cur = (await server.call("get_settings")).value;
        await server.call("save_settings", { settings: { ...cur, language: "en" } });
        await reloadPage(page);
        await push({ type: "presence", uuid: "u-eva", online: true, presence: { state: "online" } });
      }
      await kubaOnline(L.online);
      await push({ type: "presence", uuid: "u-eva", online: true, presence: { state: "playing", instance: "SMP", mc: "1.21.11" } });
      await toast(page, L.playing);
      assert.equal(await badge.count(), 0, "presence raises no badge");
      await message("u-kuba", `m1-${lang}`, lang === "cs" ? "ahoj" : "hi");
      await toast(page, L.msg);
      await until("the badge at 1", async () => (await badge.getAttribute("data-unread").catch(() => null)) === "1");
      await push({ type: "friend-request", from: { uuid: "u-zed", name: "Zed" } });
      await toast(page, L.request);
      // The player's own message counts for nothing; the one after it shows it was read past.
      await message(me, `m2-${lang}`, "moje");
      await message("u-kuba", `m3-${lang}`, "Ostrov", "world");
      await toast(page, L.world);
      assert.equal(await badge.getAttribute("data-unread"), "3");
      assert.equal(await page.locator(".toast", { hasText: "moje" }).count(), 0);
      await page.locator(".sidebar").getByRole("button", { name: L.friends, exact: true }).first().click();
      await badge.waitFor({ state: "detached" });
      // With Friends open, its own list shows what comes: the next message
      // after leaving it is the only one counted.
      await page.locator("[data-friend='u-kuba']").waitFor();
      await message("u-kuba", `m4-${lang}`, "tady");
      await page.locator("[data-friend='u-kuba'] .fr-unread").or(page.getByText("tady")).first().waitFor();
      await page.locator(".sidebar").getByRole("button", { name: lang === "cs" ? "Domů" : "Home", exact: true }).first().click();
      await message("u-kuba", `m5-${lang}`, "zase");
      await toast(page, "Kuba: zase");
      assert.equal(await badge.getAttribute("data-unread"), "1");
      await page.locator(".sidebar").getByRole("button", { name: L.friends, exact: true }).first().click();
      await badge.waitFor({ state: "detached" });
      await page.locator(".sidebar").getByRole("button", { name: lang === "cs" ? "Domů" : "Home", exact: true }).first().click();
    }
  });
});
