// End-to-end tests of the skin and cape flows of the accounts page in headless
// Chromium against the real dispatcher: uploading a skin, a player's skin by
// name, going back to the default skin, capes, and filling the skin library
// from a file and by a player's name. The game's services are zarvo-fake-ms on
// loopback; every flow is checked on what reached the fake as well as on the
// page. The desktop's file chooser is answered by the test.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/skins.e2e.test.mjs
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), CHROMIUM=<path>
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { describe, it } from "node:test";
import { accounts, addOffline, openAccounts, openReady, POLL_MS, session, shot, signIn, skinPng, toast, until, useBrowser } from "./session.mjs";

useBrowser();


/**
 * A session whose file chooser answers `chooser.answer` (a path, or null for a
 * cancelled dialog), counting the times it was opened.
 */
async function sessionWithChooser(t, opts = {}) {
  const chooser = { answer: null, opened: [] };
  const s = await session(t, {
    ...opts,
    scripted: {
      "plugin:dialog|open": (args) => {
        chooser.opened.push(args.options);
        return chooser.answer;
      },
    },
  });
  return { ...s, chooser };
}

/**
 * Signs the fake's player in and shows the accounts page: the page's first
 * load, so the session it takes is one opened with `load: false`.
 */
async function signedIn(s) {
  const acct = await signIn(s.server);
  await openReady(s.page, s.server.url);
  await openAccounts(s.page);
  await s.page.locator(".acc-player-name", { hasText: acct.username }).waitFor();
  return acct;
}

/** Waits until the active account's row shows the face of that picture (or the default head for null). */
async function waitHead(page, png) {
  const head = page.locator(".acc-row.active .player-head");
  if (png === null) return head.and(page.locator("svg")).waitFor();
  const b64 = png.toString("base64");
  await page.waitForFunction(
    (b64) => document.querySelector(".acc-row.active span.player-head")?.style.backgroundImage.includes(b64),
    b64,
    { polling: POLL_MS },
  );
}

const calls = (server, name) => server.calls.filter((c) => c.name === name);
const active = (server) => accounts(server).then((list) => list.find((a) => a.active));
const chip = (scope, name) => scope.getByRole("button", { name, exact: true });

describe("skin card", () => {
  it("uploads a PNG from the file chooser as the chosen model, refuses bad ones, and goes back to the default skin", async (t) => {
    const { home, server, page, fake, chooser } = await sessionWithChooser(t, { load: false });
    const good = skinPng({ face: "#2563eb" });
    writeFileSync(join(home, "mine.png"), good);
    writeFileSync(join(home, "notes.png"), "not a picture at all");
    await signedIn({ server, page });
    const card = page.locator(".acc-skin");
    // The profile wears a slim skin: the chips start there.
    assert.equal(await chip(card, "Slim (Alex)").getAttribute("aria-pressed"), "true");
    await card.getByRole("button", { name: "Vrátit výchozí skin" }).waitFor();
    const upload = card.getByRole("button", { name: "Nahrát .png skin" });

    // A cancelled chooser changes nothing.
    chooser.answer = null;
    await upload.click();
    await until("the file chooser to open", () => chooser.opened.length > 0);
    assert.deepEqual(chooser.opened[0].filters, [{ name: "PNG", extensions: ["png"] }]);

    // What the back end or the service refuses reaches the user as its text.
    const FAILURES = [
      { file: "notes.png", status: 0, text: "Skin musí být PNG obrázek", sent: 0 },
      { file: "mine.png", status: 500, text: "Nahrání skinu selhalo (500", sent: 1 },
    ];
    for (const f of FAILURES) {
      await fake.failChanges(f.status);
      chooser.answer = join(home, f.file);
      const before = (await fake.requests("/minecraft/profile/skins")).length;
      await upload.click();
      await toast(page, f.text, { kind: "error" });
      assert.equal((await fake.requests("/minecraft/profile/skins")).length - before, f.sent, f.file);
      assert.match((await active(server)).skinUrl, /\/textures\/skin$/, "a failed upload changed the account");
    }
    await fake.failChanges(0);

    await chip(card, "Klasický (Steve)").click();
    chooser.answer = join(home, "mine.png");
    await upload.click();
    await toast(page, "Skin změněn", { kind: "success" });
    const posts = await fake.requests("/minecraft/profile/skins");
    const last = posts.at(-1);
    assert.equal(last.method, "POST");
    assert.match(last.contentType, /^multipart\/form-data; boundary=\S+$/);
    const got = await fake.uploaded();
    assert.equal(got.variant, "classic");
    assert.ok(got.png.equals(good), "the service got other bytes than the file's");
    // The page shows what the profile now wears.
    await waitHead(page, good);
    const worn = await active(server);
    assert.match(worn.skinUrl, /\/textures\/uploaded$/);
    assert.equal(worn.skinVariant, "CLASSIC");
    assert.equal(await chip(card, "Klasický (Steve)").getAttribute("aria-pressed"), "true");
    assert.equal(calls(server, "upload_skin").length, 3, "the cancelled chooser uploaded something");
    await card.scrollIntoViewIfNeeded();
    await shot(page, "skin-card-msa-cs");

    // Back to the default: a refusal keeps the skin, then it goes.
    const reset = card.getByRole("button", { name: "Vrátit výchozí skin" });
    await fake.failChanges(503);
    await reset.click();
    await toast(page, "Reset skinu selhal (503", { kind: "error" });
    assert.match((await active(server)).skinUrl, /\/textures\/uploaded$/);
    await fake.failChanges(0);
    await reset.click();
    await toast(page, "Skin vrácen na výchozí", { kind: "success" });
    await reset.waitFor({ state: "detached" });
    await waitHead(page, null);
    assert.deepEqual(
      (await fake.requests("/minecraft/profile/skins/active")).map((r) => r.method),
      ["DELETE", "DELETE"],
    );
    assert.deepEqual((await fake.profile()).skins, []);
    assert.equal((await active(server)).skinUrl ?? "", "");
  });

  it("wears another player's skin by name and tells which names fail", async (t) => {
    const { home, server, page, fake } = await session(t, { load: false });
    const theirs = skinPng({ face: "#9333ea", skin: "#f1c27d" });
    writeFileSync(join(home, "jeb.png"), theirs);
    await fake.player("Jeb_", "853c80ef3c3749fdaa49938b674adae6", "classic", join(home, "jeb.png"));
    await signedIn({ server, page });
    const card = page.locator(".acc-skin");
    const field = card.locator(".acc-field input");
    const use = card.getByRole("button", { name: "Použít" });

    await field.fill("ab");
    assert.equal(await use.isDisabled(), true);
    await field.fill("Nobody");
    await field.press("Enter");
    await toast(page, "Hráč Nobody neexistuje (nebo nemá koupený Minecraft)", { kind: "error" });
    assert.equal((await fake.requests("/minecraft/profile/skins")).length, 0);

    await field.fill("Jeb_");
    await use.click();
    await toast(page, "Máš skin hráče Jeb_", { kind: "success" });
    assert.deepEqual(
      (await fake.requests("/users/profiles/minecraft/")).map((r) => [r.method, r.path]),
      [
        ["GET", "/users/profiles/minecraft/Nobody"],
        ["GET", "/users/profiles/minecraft/Jeb_"],
      ],
    );
    assert.deepEqual(
      [...(await fake.requests("/session/")), ...(await fake.requests("/textures/853c"))].map((r) => [r.method, r.path]),
      [
        ["GET", "/session/minecraft/profile/853c80ef3c3749fdaa49938b674adae6"],
        ["GET", "/textures/853c80ef3c3749fdaa49938b674adae6"],
      ],
    );
    const got = await fake.uploaded();
    assert.equal(got.variant, "classic");
    assert.ok(got.png.equals(theirs), "the service got other bytes than the player's skin");
    await waitHead(page, theirs);
    assert.equal((await active(server)).skinVariant, "CLASSIC");
    assert.equal(await chip(card, "Klasický (Steve)").getAttribute("aria-pressed"), "true");
  });

  it("keeps an offline account's skin on this machine", async (t) => {
    const { home, server, page, fake, chooser } = await sessionWithChooser(t);
    const mine = skinPng({ face: "#eab308", height: 32 });
    writeFileSync(join(home, "old.png"), mine);
    await openAccounts(page);
    await addOffline(page, "Alice");
    const card = page.locator(".acc-skin");
    await card.getByText("Skin offline účtu uvidíš ty a ostatní hráči s Zarvo Clientem", { exact: false }).waitFor();
    assert.equal(await card.getByRole("button", { name: "Vrátit výchozí skin" }).count(), 0);

    await chip(card, "Slim (Alex)").click();
    chooser.answer = join(home, "old.png");
    await card.getByRole("button", { name: "Nahrát .png skin" }).click();
    await toast(page, "Skin změněn", { kind: "success" });
    const md5 = createHash("md5").update(mine).digest("hex");
    const acct = await active(server);
    assert.ok(acct.skinUrl.endsWith(`/${md5}.png`), acct.skinUrl);
    assert.equal(acct.skinVariant, "SLIM");
    const dataDir = (await server.call("get_settings")).value.dataDir;
    assert.ok(readFileSync(join(dataDir, "skins", `${md5}.png`)).equals(mine));
    // Shown from the local copy; the game's services never hear of it.
    await waitHead(page, mine);
    assert.deepEqual(await fake.requests("/minecraft/"), []);

    await card.getByRole("button", { name: "Vrátit výchozí skin" }).click();
    await toast(page, "Skin vrácen na výchozí", { kind: "success" });
    await waitHead(page, null);
    assert.equal((await active(server)).skinUrl ?? "", "");
  });
});

describe("capes", () => {
  it("shows the profile's capes, wears one, hides it, and keeps the choice when the service refuses", async (t) => {
    const { server, page, fake } = await session(t, { load: false });
    await fake.cape("c1", "Migrator", false);
    await fake.cape("c2", "Vanilla", true);
    await signedIn({ server, page });
    const capes = page.locator(".acc-capes");
    await capes.waitFor();
    const pressed = async () =>
      capes.locator("button").evaluateAll((bs) => bs.map((b) => [b.textContent, b.getAttribute("aria-pressed")]));
    assert.deepEqual(await pressed(), [
      ["Bez cape", "false"],
      ["Migrator", "false"],
      ["Vanilla", "true"],
    ]);
    await shot(page, "capes-cs");

    const state = async () => Object.fromEntries((await fake.profile()).capes.map((c) => [c.id, c.state]));
    const capePictures = () =>
      calls(server, "fetch_image")
        .map((c) => c.args.url)
        .filter((u) => u.includes("/capes/"))
        .map((u) => u.slice(u.lastIndexOf("/") + 1));
    const STEPS = [
      { click: "Migrator", toast: "Cape: Migrator", request: ["PUT", "application/json", { capeId: "c1" }], worn: { c1: "ACTIVE", c2: "INACTIVE" }, picture: "c1" },
      { click: "Bez cape", toast: "Cape skryta", request: ["DELETE", "", null], worn: { c1: "INACTIVE", c2: "INACTIVE" } },
    ];
    for (const s of STEPS) {
      await chip(capes, s.click).click();
      await toast(page, s.toast, { kind: "success" });
      await chip(capes, s.click).and(page.locator("[aria-pressed='true']")).waitFor();
      const r = (await fake.requests("/minecraft/profile/capes/active")).at(-1);
      assert.deepEqual([r.method, r.contentType, r.body.length ? JSON.parse(r.body.toString()) : null], s.request);
      assert.deepEqual(await state(), s.worn);
      // The model asks for the worn cape's picture.
      if (s.picture) await until(`cape ${s.picture} fetched`, () => capePictures().includes(s.picture));
    }

    await fake.failChanges(500);
    await chip(capes, "Vanilla").click();
    await toast(page, "Změna capes selhala (500", { kind: "error" });
    assert.deepEqual(await pressed(), [
      ["Bez cape", "true"],
      ["Migrator", "false"],
      ["Vanilla", "false"],
    ]);
    assert.equal(calls(server, "set_cape").at(-1).args.cape, "c2");
  });
});

describe("skin library", () => {
  it("adds a PNG from the computer and a player's skin by name, then wears one", async (t) => {
    const { home, server, page, fake, chooser } = await sessionWithChooser(t, { load: false });
    const file = skinPng({ face: "#dc2626" });
    const theirs = skinPng({ face: "#14532d", skin: "#c68642" });
    writeFileSync(join(home, "red.png"), file);
    writeFileSync(join(home, "notch.png"), theirs);
    writeFileSync(join(home, "broken.png"), skinPng({ height: 32 }).subarray(0, 20));
    await fake.player("Notch", "069a79f444e94726a5befca90e38aaf5", "classic", join(home, "notch.png"));
    await signedIn({ server, page });
    const lib = page.locator(".acc-lib");
    await lib.locator(".acc-lib-empty").waitFor();
    const names = () => lib.locator(".acc-lib-name").allTextContents();
    const entries = async () => (await server.call("skinlib_list")).value;
    const bytesOf = async (id) => Buffer.from((await server.call("skinlib_read", { id })).value, "base64");

    // From the computer: a cancelled chooser adds nothing; a broken file says why.
    chooser.answer = null;
    await lib.getByRole("button", { name: "Z PC" }).click();
    chooser.answer = join(home, "broken.png");
    await lib.getByRole("button", { name: "Z PC" }).click();
    await toast(page, "Skin musí být PNG obrázek", { kind: "error" });
    chooser.answer = join(home, "red.png");
    await lib.getByRole("button", { name: "Z PC" }).click();
    await toast(page, "Přidáno do knihovny", { kind: "success" });
    await lib.locator(".acc-lib-item").waitFor();
    assert.equal(chooser.opened.length, 3);
    assert.deepEqual(calls(server, "skinlib_add_file").map((c) => c.args.path), [join(home, "broken.png"), join(home, "red.png")]);
    assert.deepEqual(await names(), ["Skin"]);
    let list = await entries();
    // The model follows the account's (slim here).
    assert.deepEqual(list.map((e) => [e.name, e.variant]), [["Skin", "slim"]]);
    assert.ok((await bytesOf(list[0].id)).equals(file));

    // By a player's name, through the prompt.
    const ask = async (player) => {
      await lib.getByRole("button", { name: "Podle jména" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("Uložit skin hráče").waitFor();
      await dialog.getByText("Herní jméno hráče, jehož skin chceš uložit do knihovny.").waitFor();
      const field = dialog.getByPlaceholder("Jméno hráče");
      await field.fill(player);
      return { dialog, field };
    };
    const unknown = await ask("Nobody");
    await shot(page, "library-by-name-cs");
    await unknown.field.press("Enter");
    await toast(page, "Hráč Nobody neexistuje (nebo nemá koupený Minecraft)", { kind: "error" });
    const known = await ask("Notch");
    await known.dialog.getByRole("button", { name: "OK" }).click();
    await lib.locator(".acc-lib-name", { hasText: "Notch" }).waitFor();
    list = await entries();
    const notch = list.find((e) => e.name === "Notch");
    assert.equal(notch.variant, "classic");
    assert.ok((await bytesOf(notch.id)).equals(theirs));
    assert.equal(list.length, 2);
    await lib.scrollIntoViewIfNeeded();
    await shot(page, "library-entries-cs");

    // Wearing a library skin uploads its bytes as its model.
    await lib.locator(".acc-lib-item", { hasText: "Notch" }).locator(".acc-face-btn").click();
    await toast(page, 'Skin „Notch" nasazen', { kind: "success" });
    const got = await fake.uploaded();
    assert.equal(got.variant, "classic");
    assert.ok(got.png.equals(theirs));
    await waitHead(page, theirs);
  });
});

describe("skin flows in English", () => {
  it("capes, the skin card and the library prompt", async (t) => {
    const { home, server, page, fake, chooser } = await sessionWithChooser(t, { lang: "en", load: false });
    const mine = skinPng({ face: "#f97316" });
    writeFileSync(join(home, "mine.png"), mine);
    await fake.cape("c1", "Migrator", true);
    await signedIn({ server, page });
    await page.locator(".acc-capes").getByRole("button", { name: "No cape" }).click();
    await toast(page, "Cape hidden", { kind: "success" });
    chooser.answer = join(home, "mine.png");
    await page.locator(".acc-skin").getByRole("button", { name: "Upload a .png skin" }).click();
    await toast(page, "Skin changed", { kind: "success" });
    await waitHead(page, mine);
    await page.locator(".acc-skin").scrollIntoViewIfNeeded();
    await shot(page, "skin-card-msa-en");
    await page.locator(".acc-lib").getByRole("button", { name: "By name" }).click();
    await page.getByRole("dialog").getByText("Save a player's skin").waitFor();
    await shot(page, "library-by-name-en");
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    assert.equal(calls(server, "skinlib_add_player").length, 0);
  });
});
