// End-to-end tests of the accounts page, the Microsoft sign-in, the first-run
// guide and the skin editor in headless Chromium against the real dispatcher.
// Every outside service of the dispatcher points at zarvo-fake-ms (next to
// zarvo-ipc-stdio), so nothing leaves the machine.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), ZARVO_PERF_OUT=<file>, CHROMIUM=<path>
import assert from "node:assert/strict";
import { appendFileSync } from "node:fs";
import { describe, it } from "node:test";
import { accounts, addBlock, addOffline, axeViolations, openAccounts, openReady, reloadPage, session, settled, shot, toast, until, useBrowser, WAIT_MS } from "./session.mjs";

useBrowser();

describe("accounts page", () => {
  it("adds offline accounts, switches, and removing the active one shows the back end's new active account", async (t) => {
    const { server, page } = await session(t);
    await openAccounts(page);
    assert.equal(await page.locator(".acc-list-empty").textContent(), "Zatím žádný účet.");
    assert.equal(await page.locator(".acc-none").textContent(), "Žádný účet");

    // The name field drops what a player name cannot hold; Add needs 3 characters.
    await addBlock(page).getByRole("button", { name: "Nemáš koupený Minecraft? Přidat offline účet" }).click();
    const field = addBlock(page).locator("input");
    await field.pressSequentially("ab-cd!");
    assert.equal(await field.inputValue(), "abcd");
    await field.fill("ab");
    assert.equal(await addBlock(page).getByRole("button", { name: "Přidat", exact: true }).isDisabled(), true);
    await addBlock(page).getByRole("button", { name: "Zpět" }).click();

    await addOffline(page, "Alice");
    const alice = page.locator(".acc-row", { hasText: "Alice" });
    await alice.locator(".acc-active", { hasText: "Aktivní" }).waitFor();
    // Offline: no uuid, no cape choice.
    assert.equal(await alice.locator(".acc-row-text span").textContent(), "Offline účet");
    assert.equal(await page.locator(".acc-capes").count(), 0);
    assert.equal(await page.locator(".acc-player-name").textContent(), "Alice");
    await page.locator(".acc-player canvas[data-ready='1']").waitFor();
    await shot(page, "accounts-cs");

    await addOffline(page, "Bob_2");
    await page.locator(".acc-row", { hasText: "Bob_2" }).locator(".acc-active").waitFor();
    await alice.getByRole("button", { name: "Použít" }).click();
    await alice.locator(".acc-active").waitFor();
    assert.equal((await accounts(server)).find((a) => a.active)?.username, "Alice");

    await page.getByRole("button", { name: "Odebrat Alice" }).click();
    await alice.waitFor({ state: "detached" });
    await page.locator(".acc-row", { hasText: "Bob_2" }).locator(".acc-active").waitFor();
    assert.equal(await page.locator(".acc-player-name").textContent(), "Bob_2");
    assert.deepEqual((await accounts(server)).map((a) => [a.username, a.active]), [["Bob_2", true]]);

    await page.getByRole("button", { name: "Odebrat Bob_2" }).click();
    await page.locator(".acc-list-empty").waitFor();
    await page.locator(".acc-none").waitFor();
  });
});

describe("Microsoft sign-in", () => {
  // The token endpoint answers "pending" until the test has seen the code and
  // one poll went by, so the page holds the code as long as the test looks;
  // then it answers `polls` (the last repeating) and the page ends as `end`.
  const CASES = [
    { name: "succeeds after pending polls", polls: ["success"], end: { toast: "Přihlášen jako Notch" } },
    { name: "expires", polls: ["expired"], end: { error: "Kód vypršel, zkus to znovu" } },
    { name: "is declined", polls: ["declined"], end: { error: "Přihlášení bylo odmítnuto" } },
    { name: "is cancelled by the user", polls: ["pending"], cancel: true, end: { error: "Přihlášení zrušeno" } },
  ];
  const TOKEN = "/consumers/oauth2/v2.0/token";
  for (const c of CASES) {
    it(`shows the code, waits, and ${c.name}`, async (t) => {
      const { server, page, fake } = await session(t);
      await fake.polls("pending");
      await openAccounts(page);
      await addBlock(page).getByRole("button", { name: "Přihlásit přes Microsoft" }).click();
      await page.locator(".signin-code").waitFor();
      assert.equal(await page.locator(".signin-code").textContent(), "ABCD-EFGH");
      assert.match(await page.locator(".signin-wait").textContent(), /Vlož tento kód \(už je ve schránce\):/);
      await page.getByText("Čekám na přihlášení v prohlížeči…").waitFor();
      // The verification page goes to the desktop's browser through the shell's opener.
      const opened = await server.waitCall("plugin:opener|open_url");
      assert.match(opened.args.url, /^http:\/\/127\.0\.0\.1:\d+\/link$/);
      if (c.name.startsWith("succeeds")) await shot(page, "signin-code-cs");
      await until("a poll of the token endpoint", async () => (await fake.requests(TOKEN)).length > 0);
      assert.equal(await page.locator(".signin-code").count(), 1, "a pending poll keeps the code up");
      await fake.polls(...c.polls);
      if (c.cancel) await addBlock(page).getByRole("button", { name: "Zrušit" }).click();

      if (c.end.toast) {
        await toast(page, c.end.toast);
        const row = page.locator(".acc-row", { hasText: "Notch" });
        await row.locator(".acc-active").waitFor();
        assert.equal(await row.locator(".acc-row-text span").textContent(), "Microsoft účet · 069a79f4…");
        assert.equal(await addBlock(page).locator(".ac-error").count(), 0);
      } else {
        const err = addBlock(page).locator(".ac-error");
        await err.waitFor();
        assert.equal(await err.textContent(), c.end.error);
        assert.deepEqual(await accounts(server), []);
      }
      // Back to the sign-in button in every case.
      await addBlock(page).getByRole("button", { name: "Přihlásit přes Microsoft" }).waitFor();
      assert.equal(await page.locator(".signin-code").count(), 0);
      assert.equal(server.calls.filter((x) => x.name === "plugin:opener|open_url").length, 1);
    });
  }
});

describe("first-run guide", () => {
  it("walks a fresh home from the language to an account and does not come back", async (t) => {
    const { server, page } = await session(t, { onboarded: false });
    const guide = page.locator(".guide");
    await guide.waitFor();
    assert.equal(await guide.locator("h2").textContent(), "Vítej v Zarvo Client");
    const dataDir = (await server.call("get_settings")).value.dataDir;
    assert.equal(await guide.locator(".guide-dir").inputValue(), dataDir);
    await shot(page, "guide-1-cs");
    await settled(page, ".guide-back");
    assert.deepEqual(await axeViolations(page), [], "axe on the guide's first step");

    await guide.getByRole("button", { name: "English" }).click();
    await guide.getByText("Welcome to Zarvo Client").waitFor();
    await guide.getByRole("button", { name: "Blue" }).click();
    // Saves are spaced out and the newest wins: wait on the back end's record, by time.
    const waitSaved = (pred) => until("the setting to reach the back end", async () => pred((await server.call("get_settings")).value));
    await waitSaved((s) => s.language === "en" && s.accentColor === "#3b82f6");
    await shot(page, "guide-1-en");

    await guide.getByRole("button", { name: "Continue" }).click();
    await guide.getByText("Add an account", { exact: true }).waitFor();
    await guide.getByRole("button", { name: "Skip" }).waitFor();
    await shot(page, "guide-2-en");
    await guide.getByRole("button", { name: "Back" }).click();
    await guide.getByRole("button", { name: "Čeština" }).click();
    await guide.getByRole("button", { name: "Pokračovat" }).click();
    await shot(page, "guide-2-cs");
    assert.deepEqual(await axeViolations(page), [], "axe on the guide's second step");
    // With the offline form open there is one "Zpět", the form's own (back to the sign-in).
    const back = guide.getByRole("button", { name: "Zpět", exact: true });
    await addBlock(page).getByRole("button", { name: "Nemáš koupený Minecraft? Přidat offline účet" }).click();
    await addBlock(page).locator("input").waitFor();
    // The guide hears of the open form from the form's own effect, maybe a frame after it shows.
    await until("the guide's own back to step aside for the form's", async () => (await back.count()) === 1);
    await shot(page, "guide-2-offline-cs");
    assert.deepEqual(await axeViolations(page), [], "axe on the guide's offline form");
    await back.click();
    await addBlock(page).locator("input").waitFor({ state: "detached" });
    // The guide's own back comes with the form's closing, maybe a frame after it.
    await until("the guide's own back to return with the form closed", async () => (await back.count()) === 1);

    await addOffline(page, "Newbie");
    await guide.getByText("Účet Newbie je připravený.").waitFor();
    await shot(page, "guide-2-ready-cs");
    await guide.getByRole("button", { name: "Hotovo" }).click();
    await guide.waitFor({ state: "detached" });
    await waitSaved((s) => s.onboarded === true);
    await reloadPage(page);
    assert.equal(await page.locator(".guide").count(), 0);
  });
});

/** Whether the model's picture shows blue within 4 pixels of a point of its canvas. */
const blueNear = (page, x, y) =>
  page.locator(".se-view").evaluate((c, [x, y]) => {
    const k = c.width / c.getBoundingClientRect().width;
    const copy = document.createElement("canvas");
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext("2d");
    g.drawImage(c, 0, 0);
    const d = g.getImageData(Math.round((x - 4) * k), Math.round((y - 4) * k), Math.round(9 * k), Math.round(9 * k)).data;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i + 2] > d[i] + 60 && d[i + 2] > d[i + 1] + 30) return true;
    return false;
  }, [x, y]);

/** Pixels of a library skin of that exact colour, counted in the browser. */
const countColour = (page, b64, hex) =>
  page.evaluate(
    async ([b64, hex]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] === want[0] && d[i + 1] === want[1] && d[i + 2] === want[2] && d[i + 3] === 255) n++;
      return { n, w: img.width, h: img.height };
    },
    [b64, hex],
  );

describe("skin editor", () => {
  it("paints a pixel, undoes and redoes it, saves to the library and applies it", async (t) => {
    const { server, page } = await session(t, { load: false });
    assert.equal((await server.call("add_offline_account", { name: "Painter" })).ok, true);
    await openReady(page, server.url);
    await openAccounts(page);
    await page.locator(".acc-lib-empty").waitFor();
    // The player card has loaded the 3D viewer already, as it would for a user.
    await page.locator(".acc-player canvas[data-ready='1']").waitFor();

    await page.getByRole("button", { name: "Nakreslit nový" }).click();
    const editor = page.locator(".skin-editor");
    await editor.locator(".se-wrap[data-loaded='1']").waitFor();
    const firstFrame = await page.waitForFunction(() => performance.getEntriesByName("skin-editor-first-frame", "measure")[0]?.duration);
    const ms = await firstFrame.jsonValue();
    const shown = await (await page.waitForFunction(() => performance.getEntriesByName("skin-editor-first-shown", "measure")[0]?.duration)).jsonValue();
    const line = `skin editor after opening: first frame drawn ${ms.toFixed(1)} ms, on the screen ${shown.toFixed(1)} ms`;
    if (process.env.ZARVO_PERF_OUT) appendFileSync(process.env.ZARVO_PERF_OUT, line + "\n");
    t.diagnostic(line);

    assert.equal(await editor.locator(".se-name input").inputValue(), "Můj skin");
    // The eraser is off on the base layer.
    assert.equal(await editor.locator("[data-tool='eraser']").isDisabled(), true);
    await editor.getByRole("button", { name: "Zepředu" }).click();
    await editor.getByRole("button", { name: "#2563eb" }).first().click();
    const undo = editor.getByRole("button", { name: "Zpět", exact: true });
    const redo = editor.getByRole("button", { name: "Znovu" });
    assert.equal(await undo.isDisabled(), true);

    // The middle of the view is the body's front.
    const at = [210, 230];
    assert.equal(await blueNear(page, ...at), false, "the model is blue before painting");
    await editor.locator(".se-view").click({ position: { x: at[0], y: at[1] } });
    // A frame at a time, with a limit in real time: a loaded machine draws few frames a second.
    const waitPixel = async (want) => {
      const end = Date.now() + WAIT_MS;
      while (Date.now() < end) {
        if ((await blueNear(page, ...at)) === want) return;
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      }
      assert.fail(`the model never became ${want ? "blue" : "not blue"}`);
    };
    await waitPixel(true);
    await shot(page, "editor-classic-cs");
    await undo.click();
    await waitPixel(false);
    await redo.click();
    await waitPixel(true);
    // The keys do the same outside the name field.
    await editor.locator(".se-view").focus().catch(() => undefined);
    await page.keyboard.press("Control+z");
    await waitPixel(false);
    await page.keyboard.press("Control+y");
    await waitPixel(true);

    await editor.getByRole("button", { name: "Úzké ruce" }).click();
    await editor.getByRole("button", { name: "Reset" }).click();
    await shot(page, "editor-slim-cs");
    await editor.getByRole("button", { name: "Široké ruce" }).click();

    await editor.getByRole("button", { name: "Uložit do knihovny" }).click();
    await toast(page, "Skin uložen");
    await editor.waitFor({ state: "detached" });
    const item = page.locator(".acc-lib-item");
    await item.waitFor();
    assert.equal(await item.locator(".acc-lib-name").textContent(), "Můj skin");
    const list = (await server.call("skinlib_list")).value;
    assert.equal(list.length, 1);
    assert.equal(list[0].variant, "classic");
    const png = (await server.call("skinlib_read", { id: list[0].id })).value;
    assert.deepEqual(await countColour(page, png, "#2563eb"), { n: 1, w: 64, h: 64 });
    // Saving to the library alone does not wear it.
    assert.equal((await accounts(server))[0].skinUrl ?? "", "");

    await item.locator(".acc-face-btn").click();
    await toast(page, 'Skin „Můj skin" nasazen');
    await page.locator(".acc-lib").scrollIntoViewIfNeeded();
    await shot(page, "accounts-library-cs");
    const worn = (await accounts(server))[0];
    assert.ok(worn.skinUrl, "the account wears no skin after applying");
    // The sidebar's head shows the new skin's face, fetched by the back end, not loaded from its address.
    await page.waitForFunction(() => /^url\("data:/.test(document.querySelector(".sidebar .account-card .player-head")?.style.backgroundImage ?? ""));
    assert.ok(server.calls.some((c) => c.name === "fetch_image" && c.args.url === worn.skinUrl && c.ok));
    assert.equal((await page.locator(".sidebar .account-card .player-head").evaluate((e) => e.style.backgroundImage)).includes(worn.skinUrl), false);
  });
});

describe("screenshots in English", () => {
  it("accounts page and the editor in both models", async (t) => {
    const { server, page } = await session(t, { lang: "en", load: false });
    assert.equal((await server.call("add_offline_account", { name: "Painter" })).ok, true);
    await openReady(page, server.url);
    await openAccounts(page);
    await page.getByText("Empty so far. Keep skins here and switch between them with one click.").waitFor();
    await page.locator(".acc-player canvas[data-ready='1']").waitFor();
    await shot(page, "accounts-en");
    await page.locator(".acc-lib").scrollIntoViewIfNeeded();
    await shot(page, "accounts-library-en");
    await page.getByRole("button", { name: "Draw a new one" }).click();
    const editor = page.locator(".skin-editor");
    await editor.locator(".se-wrap[data-loaded='1']").waitFor();
    await page.waitForFunction(() => performance.getEntriesByName("skin-editor-first-frame", "mark").length > 0);
    await shot(page, "editor-classic-en");
    await editor.getByRole("button", { name: "Slim arms" }).click();
    await shot(page, "editor-slim-en");
  });
});
