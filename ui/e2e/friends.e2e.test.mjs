// End-to-end tests of the friends page in headless Chromium against the real
// dispatcher and the fake social service (zarvo-fake-social on loopback
// HTTPS and its live socket): an offline account's password, the friend
// list and requests, the chat, live events, party pop-ups and the news group.
// Nothing social is answered by the test; the fake is told what the service
// holds and what it pushes.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/friends.e2e.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { friendsSession, requests, toast } from "./friends-kit.mjs";
import { axeViolations, cutText, nav, shot, traceFrames, until, useBrowser } from "./session.mjs";

useBrowser();

const T = {
  cs: {
    friends: "Přátelé",
    out: "Přátelé a chat v Zarvo Clientu",
    signIn: "Přihlásit se",
    form: "Přátelé a chat pro Tester",
    create: "Vytvořit a přihlásit",
    short: "Heslo musí mít aspoň 6 znaků",
    mismatch: "Hesla se neshodují",
    add: "Přidat přítele (MC jméno)",
    addBtn: "Přidat",
    nowFriends: "Teď jste s Notch přátelé",
    sent: "Žádost poslána hráči Jeb",
    accept: "Přijmout",
    decline: "Odmítnout",
    cancel: "Zrušit",
    older: "Starší zprávy",
    send: "Odeslat",
    message: "Zpráva pro Kuba",
    typing: "Kuba píše…",
    reconnect: "Připojuji se znovu…",
    playing: "Hraje SMP na mc.example",
    invites: "tě zve do party",
    news: "Novinky a updaty · všichni hráči",
    post: "Zveřejnit",
    count: (on, all) => `Přátelé · ${on}/${all} online`,
  },
  en: {
    friends: "Friends",
    out: "Friends and chat in Zarvo Client",
    signIn: "Sign in",
    form: "Friends and chat for Tester",
    create: "Create and sign in",
    short: "The password needs at least 6 characters",
    mismatch: "The passwords don't match",
    add: "Add friend (MC name)",
    addBtn: "Add",
    nowFriends: "You and Notch are now friends",
    sent: "Request sent to Jeb",
    accept: "Accept",
    decline: "Decline",
    cancel: "Cancel",
    older: "Older messages",
    send: "Send",
    message: "Message Kuba",
    typing: "Kuba is typing…",
    reconnect: "Reconnecting…",
    playing: "Playing SMP on mc.example",
    invites: "invites you to a party",
    news: "News and updates · every player",
    post: "Post",
    count: (on, all) => `Friends · ${on}/${all} online`,
  },
};

describe("the friends page", () => {
  for (const lang of ["cs", "en"]) {
    const x = T[lang];
    it(`${lang}: an offline account signs in with a password, adds friends, chats and follows live events`, async (t) => {
      const { page, fake } = await friendsSession(t, lang);
      await fake.command("friend u-kuba 1 Kuba");
      await fake.command("friend u-eva 0 Eva");
      await fake.command("incoming u-req Zed");
      await fake.command("befriend Notch");
      await fake.command("history u-kuba 61");

      await nav(page, x.friends);
      await page.getByText(x.out).waitFor();
      await page.getByRole("button", { name: x.signIn, exact: true }).click();
      await page.getByText(x.form).waitFor({ timeout: 20_000 });
      const fields = page.locator("input[type='password']");
      await fields.nth(0).fill("12345");
      await fields.nth(1).fill("12345");
      await page.getByRole("button", { name: x.create }).click();
      await page.getByText(x.short).waitFor();
      assert.equal(await fields.nth(0).inputValue(), "12345");
      await fields.nth(0).fill("heslo-123");
      await fields.nth(1).fill("heslo-124");
      await page.getByRole("button", { name: x.create }).click();
      await page.getByText(x.mismatch).waitFor();
      await fields.nth(1).fill("heslo-123");
      await page.getByRole("button", { name: x.create }).click();
      await page.getByText(x.count(1, 2)).waitFor({ timeout: 20_000 });
      // The profile's statistics are saved once on this first visit.
      await until("the profile save", async () => (await requests(fake, "/me")).some((r) => r.method === "PUT"));

      // Online first.
      assert.deepEqual(await page.locator(".fr-list .fr-row b").allTextContents(), ["Kuba", "Eva"]);

      // Adding: a name that makes friends at once, and one that gets a request; a 17th character is not taken.
      const add = page.getByRole("textbox", { name: x.add });
      await add.fill("x".repeat(17));
      assert.equal((await add.inputValue()).length, 16);
      await add.fill("Notch");
      await page.getByRole("button", { name: x.addBtn, exact: true }).click();
      await toast(page, x.nowFriends);
      await add.fill("Jeb");
      await add.press("Enter");
      await toast(page, x.sent);
      await page.locator(".fr-req", { hasText: "Jeb" }).waitFor();
      await page.locator(".fr-req", { hasText: "Zed" }).getByRole("button", { name: x.accept }).click();
      await page.locator(".fr-list .fr-row", { hasText: "Zed" }).waitFor();
      await page.locator(".fr-req", { hasText: "Jeb" }).getByRole("button", { name: x.cancel }).click();
      await until("the cancelled request", async () => (await page.locator(".fr-req", { hasText: "Jeb" }).count()) === 0);
      const posted = (await requests(fake, "/friends/")).filter((r) => r.method === "POST").map((r) => [r.path, r.body]);
      assert.deepEqual(posted, [
        ["/friends/request", { name: "Notch" }],
        ["/friends/request", { name: "Jeb" }],
        ["/friends/respond", { uuid: "u-req", accept: true }],
        ["/friends/remove", { uuid: "u-Jeb" }],
      ]);

      // Live presence.
      await fake.command(`push ${JSON.stringify({ type: "presence", uuid: "u-eva", online: true, presence: { state: "playing", server: "mc.example", instance: "SMP", mc: "1.21.11" } })}`);
      await page.locator(".fr-row", { hasText: "Eva" }).getByText(x.playing).waitFor({ timeout: 20_000 });

      // The chat: the newest 60 first, then the older page in front.
      await page.locator(".fr-list .fr-row", { hasText: "Kuba" }).click();
      await page.locator("[data-msg='h61']").waitFor({ state: "attached" });
      // The newest message is in sight.
      await page.locator("[data-msg='h61']").waitFor();
      await shot(page, `friends-chat-${lang}`);
      assert.ok((await page.locator(".fr-msgs").boundingBox()).height > 150, "the chat has room on the page");
      // Only the rows near the visible part are drawn.
      const drawn = await page.locator("[data-msg]").count();
      assert.ok(drawn > 3 && drawn < 60, `${drawn} of 60 rows drawn`);
      // Up to the top: the first message of the page, and the older page's button.
      await page.locator(".fr-msgs").evaluate((el) => (el.scrollTop = 0));
      await page.locator("[data-msg='h2']").waitFor();
      await page.getByRole("button", { name: x.older }).click();
      await page.locator("[data-msg='h1']").waitFor({ state: "attached" });
      // The older page went in front with the reading position kept: the message that was first is still in sight.
      await until("the kept reading position", () => page.locator("[data-msg='h2']").isVisible());
      assert.ok((await requests(fake, "/messages/u-kuba")).some((r) => r.path === "/messages/u-kuba?before=h2"));
      // The one older message made the history whole: no more pages; the newest is back at the end.
      assert.equal(await page.getByRole("button", { name: x.older }).count(), 0);
      await page.locator(".fr-msgs").evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.locator("[data-msg='h61']").waitFor();

      // A message pushed twice shows once; typing shows the line.
      await fake.command("message u-kuba live1 ahoj z venku");
      await fake.command(`push ${JSON.stringify({ type: "message", message: { id: "live1", from: "u-kuba", to: "off-1", kind: "text", body: "ahoj z venku", created: 1 } })}`);
      await page.getByText("ahoj z venku").first().waitFor({ timeout: 20_000 });
      await fake.command(`push ${JSON.stringify({ type: "typing", from: "u-kuba" })}`);
      await page.getByText(x.typing).waitFor();
      await until("one card of the message", async () => (await page.locator("[data-msg='live1']").count()) === 1);
      await page.getByText(x.typing).waitFor({ state: "detached", timeout: 10_000 });
      assert.equal(await page.locator("[data-msg='live1']").count(), 1);

      // Sending: trimmed text, the card of the answer.
      await page.getByRole("textbox", { name: x.message }).fill("  čau  ");
      await page.getByRole("button", { name: x.send, exact: true }).click();
      await page.locator(".fr-msg.mine", { hasText: "čau" }).waitFor();
      const sent = (await requests(fake, "/messages")).filter((r) => r.method === "POST").map((r) => r.body);
      assert.deepEqual(sent, [{ to: "u-kuba", kind: "text", body: "čau", meta: null }]);

      // The live socket drops: the line shows until it is back.
      await fake.command("drop");
      await page.getByText(x.reconnect).waitFor({ timeout: 20_000 });
      await page.getByText(x.reconnect).waitFor({ state: "detached", timeout: 30_000 });

      // A party invitation pops up over the page; accepting posts its party id.
      await fake.command(`push ${JSON.stringify({ type: "party-invite", from: { uuid: "u-kuba", name: "Kuba" }, party: { id: "party-7" } })}`);
      const pop = page.locator(".party-pop", { hasText: x.invites });
      await pop.waitFor({ timeout: 20_000 });
      await pop.getByRole("button", { name: x.accept }).click();
      await until("the accept", async () => (await requests(fake, "/party/accept")).length === 1);
      assert.deepEqual((await requests(fake, "/party/accept"))[0].body, { id: "party-7" });

      await shot(page, `friends-${lang}`);
    });
  }

  it("the news group: posts as text with picture lines, a pushed post first, likes, posting and deletion; a friend id reaches only its encoded path", async (t) => {
    const { page, fake } = await friendsSession(t, "cs");
    await fake.command("post n1 První novinka\\nhttps://cdn.example/a.png\\n<b>tučně ne</b>");
    await fake.command("canpost 1");
    await fake.command("friend ../me?x 1 Divny");
    await nav(page, "Přátelé");
    await page.getByRole("button", { name: "Přihlásit se", exact: true }).click();
    const fields = page.locator("input[type='password']");
    await fields.nth(0).fill("heslo-123");
    await fields.nth(1).fill("heslo-123");
    await page.getByRole("button", { name: "Vytvořit a přihlásit" }).click();
    await page.getByText(T.cs.count(1, 1)).waitFor({ timeout: 20_000 });

    // The id travels percent-encoded, and the back end's path check refuses even that: nothing reaches the service.
    const before = (await requests(fake, "/")).length;
    await page.locator(".fr-list .fr-row", { hasText: "Divny" }).click();
    await toast(page, "", { kind: "error", timeout: 20_000 });
    const after = (await requests(fake, "/")).slice(before).map((r) => r.path);
    assert.deepEqual(after.filter((p) => p.startsWith("/messages") || p.startsWith("/me?")), []);

    await page.getByRole("button", { name: /Zarvo.*Novinky a updaty/ }).click();
    const first = page.locator(".nw-post").first();
    await first.getByText("První novinka").waitFor();
    assert.equal(await first.locator("img").getAttribute("src"), "https://cdn.example/a.png");
    await first.getByText("<b>tučně ne</b>").waitFor();
    await fake.command(`push ${JSON.stringify({ type: "announcement", post: { id: "n2", body: "Druhá", author: "Zarvo" } })}`);
    await until("the pushed post first", async () => (await page.locator(".nw-post").first().getAttribute("data-post")) === "n2");
    await page.locator(".nw-post[data-post='n1']").getByRole("button", { name: "♥ 0" }).click();
    await page.locator(".nw-post[data-post='n1']").getByRole("button", { name: "♥ 1" }).waitFor();
    await page.getByRole("textbox", { name: "Nové oznámení" }).fill("  Vydali jsme verzi  ");
    await page.getByRole("button", { name: "Zveřejnit" }).click();
    await until("the new post first", async () => (await page.locator(".nw-post").first().textContent()).includes("Vydali jsme verzi"));
    await page.locator(".nw-post[data-post='n1']").getByRole("button", { name: "Smazat" }).click();
    await page.getByRole("dialog", { name: "Smazat novinku?" }).getByRole("button", { name: "Smazat" }).click();
    await until("the deletion", async () => (await page.locator(".nw-post[data-post='n1']").count()) === 0);
    const calls = (await requests(fake, "/announcements")).filter((r) => r.method !== "GET").map((r) => [r.method, r.path, r.body]);
    assert.deepEqual(calls, [
      ["POST", "/announcements/n1/like", {}],
      ["POST", "/announcements", { body: "Vydali jsme verzi" }],
      ["DELETE", "/announcements/n1", null],
    ]);
  });

  it("keyboard only at 480×520: every control of the signed-in page is reached with Tab and shows its focus; axe clean", async (t) => {
    const { page, fake } = await friendsSession(t, "cs", { width: 480, height: 520 });
    await fake.command("friend u-kuba 1 Kuba");
    await nav(page, "Přátelé");
    await page.getByRole("button", { name: "Přihlásit se", exact: true }).click();
    const fields = page.locator("input[type='password']");
    await fields.nth(0).fill("heslo-123");
    await fields.nth(1).fill("heslo-123");
    await page.getByRole("button", { name: "Vytvořit a přihlásit" }).click();
    await page.getByText(T.cs.count(1, 1)).waitFor({ timeout: 20_000 });
    await page.locator(".fr-list .fr-row", { hasText: "Kuba" }).click();
    await page.getByText("Napiš Kuba první zprávu").waitFor();
    await page.locator(".fr-me button").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const seen = [];
    for (let i = 0; i < 20; i++) {
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        const cs = getComputedStyle(el);
        return { name: el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30), ring: cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0, inPage: !!el.closest(".fr-page") };
      });
      if (f.inPage) seen.push(f);
      await page.keyboard.press("Tab");
    }
    const names = seen.map((s) => s.name);
    for (const want of ["Upravit profil", "Přidat přítele (MC jméno)", "Žebříček přátel", "Kuba", "Odebrat z přátel", "Poslat klip", "Zpráva pro Kuba"])
      assert.ok(names.some((n) => n.includes(want)), `Tab never reached ${want}: ${names.join(" | ")}`);
    assert.deepEqual(seen.filter((s) => !s.ring).map((s) => s.name), [], "focused without a visible ring");
    assert.deepEqual(await axeViolations(page, { root: ".fr-page", rules: ["color-contrast", "button-name", "label"] }), []);
    assert.deepEqual(await cutText(page, ".fr-side"), []);
  });
});

/** Frame lengths (ms) while `scroller` is scrolled from its top to its end, `step` px a frame. */
const scrollFrames = (page, scroller, step) =>
  page.evaluate(
    ({ scroller, step }) =>
      new Promise((done) => {
        const sc = document.querySelector(scroller);
        sc.scrollTop = 0;
        const times = [];
        let last = performance.now();
        const tick = () => {
          const now = performance.now();
          times.push(now - last);
          last = now;
          if (sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 2) return done(times);
          sc.scrollTop += step;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { scroller, step },
  );

// Figures, not a timed test: run with ZARVO_BENCH=1.
describe("figures", { skip: !process.env.ZARVO_BENCH && "set ZARVO_BENCH=1 for the figures" }, () => {
  it("a chat of 2,000 messages: scrolling it from the top to the end", { timeout: 600_000 }, async (t) => {
    const { page, fake } = await friendsSession(t, "cs");
    await fake.command("friend u-kuba 1 Kuba");
    await fake.command("history u-kuba 2000");
    await nav(page, "Přátelé");
    await page.getByRole("button", { name: "Přihlásit se", exact: true }).click();
    const fields = page.locator("input[type='password']");
    await fields.nth(0).fill("heslo-123");
    await fields.nth(1).fill("heslo-123");
    await page.getByRole("button", { name: "Vytvořit a přihlásit" }).click();
    await page.locator(".fr-list .fr-row", { hasText: "Kuba" }).click({ timeout: 20_000 });
    await page.locator("[data-msg='h2000']").waitFor();
    // Every older page put in front, as a reader scrolling back would.
    const older = page.getByRole("button", { name: "Starší zprávy" });
    const firstDrawn = () => page.locator(".fr-rows [data-msg]").first().getAttribute("data-msg");
    while (await older.count()) {
      await page.locator(".fr-msgs").evaluate((el) => (el.scrollTop = 0));
      const first = await firstDrawn();
      await older.click();
      await until("the older page in front", async () => (await firstDrawn()) !== first, 60_000);
    }
    await page.locator(".fr-msgs").evaluate((el) => (el.scrollTop = 0));
    await page.locator("[data-msg='h1']").waitFor({ timeout: 60_000 });
    const rows = await page.locator("[data-msg]").count();
    const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
    let frames = [];
    const traced = await traceFrames(page, async () => {
      frames = await scrollFrames(page, ".fr-msgs", 120);
    });
    const idle = await page.evaluate(
      () =>
        new Promise((done) => {
          const times = [];
          let last = performance.now();
          const tick = () => {
            const now = performance.now();
            times.push(now - last);
            last = now;
            if (times.length >= 240) return done(times);
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
    );
    const slow = frames.filter((f) => f > 1000 / 60 + 4).length;
    console.log(
      `chat of 2,000 messages: ${rows} rows in the document; scroll ${frames.length} frames, mean ${mean(frames).toFixed(1)} ms (${(1000 / mean(frames)).toFixed(1)} fps), ` +
        `longest ${Math.max(...frames).toFixed(1)} ms, ${slow} over 20.7 ms; Chromium's trace of the scroll: ${traced}; idle frames of the same page ${mean(idle).toFixed(1)} ms; load ${readFileSync("/proc/loadavg", "utf8").trim()}`,
    );
  });
});
