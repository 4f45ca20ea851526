// End-to-end tests of the instances page, the new-instance dialog, the home
// designs, the launch overlay and the crash dialog in headless Chromium
// against the real dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO).
// Here a game's launch is driven by the test: launch_instance and kill_game
// are answered by the test, which then sends the events the launch would send
// (states a real launch reaches only by chance, such as a download's size);
// launch.e2e.test.mjs launches the stand-in game for real.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), CHROMIUM=<path>
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { axeViolations, contrastViolations, cutText, dialog, freshHome, makeInstance, nav, openReady, settled, shot, startPage, toast, useBrowser } from "./session.mjs";

const DESIGNS = ["classic", "life", "forge", "arcade"];

// The version list the dispatcher reads from its cache: fresh, so nothing is fetched.
const MANIFEST = {
  latest: { release: "26.3", snapshot: "26.4-pre1" },
  versions: [
    { id: "26.4-pre1", type: "snapshot", releaseTime: "2026-12-01T00:00:00+00:00" },
    { id: "26.3", type: "release", releaseTime: "2026-11-01T00:00:00+00:00" },
    { id: "26.2", type: "release", releaseTime: "2026-08-01T00:00:00+00:00" },
    { id: "1.21.11", type: "release", releaseTime: "2026-01-01T00:00:00+00:00" },
    { id: "1.21.4", type: "release", releaseTime: "2025-01-01T00:00:00+00:00" },
    { id: "1.8.9", type: "release", releaseTime: "2015-12-01T00:00:00+00:00" },
  ],
};

useBrowser();

/**
 * A fresh home for the dispatcher, the test server and a page. `game` holds
 * the scripted launch: the ids the page asked to launch and to stop.
 */
async function session(t, { lang = "cs", design = "classic", viewport } = {}) {
  const { home, env } = freshHome("zarvo-e2e-inst-");
  const data = env.XDG_DATA_HOME;
  mkdirSync(join(data, "ZarvoClient", "cache"), { recursive: true });
  writeFileSync(join(data, "ZarvoClient", "cache", "version_manifest_v2.json"), JSON.stringify(MANIFEST));
  const game = { launched: [], killed: [] };
  const { server, page } = await startPage(t, {
    home,
    env,
    lang,
    design,
    viewport,
    scripted: {
      launch_instance: (a) => {
        game.launched.push(a);
        return null;
      },
      kill_game: (a) => {
        game.killed.push(a.id);
        // The game's end reaches the page as the launch would report it.
        setImmediate(() => server.emit("game-exit", { instance: a.id, code: 143, seconds: 9, crash: null }));
        return null;
      },
    },
  });
  return { server, page, game, home };
}

/** What a finished game leaves in the instance's record (the launch writes it). */
function markPlayed(home, id, when) {
  const file = join(home, ".local", "share", "ZarvoClient", "instances", id, "instance.json");
  const rec = JSON.parse(readFileSync(file, "utf8"));
  writeFileSync(file, JSON.stringify({ ...rec, lastPlayed: when }));
}

describe("new-instance dialog", () => {
  it("creates an instance with a tinted pixel icon; it is listed on the instances page and the home page", async (t) => {
    const { server, page } = await session(t);
    await openReady(page, server.url);
    await nav(page, "Instance");
    await page.getByText("Zatím žádná instance").waitFor();
    await page.getByRole("button", { name: "Nová instance" }).click();
    const dlg = dialog(page, "Nová instance");
    await dlg.waitFor();
    // The version starts at the first release (the snapshot is not offered until ticked).
    const version = dlg.locator("select").first();
    await page.waitForFunction(() => document.querySelector(".new-inst select")?.value === "26.3");
    assert.deepEqual(await version.locator("option").allTextContents(), ["26.3", "26.2", "1.21.11", "1.21.4", "1.8.9"]);
    await dlg.getByText("snapshoty").click();
    assert.equal(await version.locator("option").first().textContent(), "26.4-pre1 (snapshot)");
    await dlg.getByText("snapshoty").click();

    // The optimisation starts on and keeps vanilla off; loader versions are not to be had here, which blocks creating.
    const vanilla = dlg.getByRole("radio", { name: "Vanilla" });
    assert.equal(await vanilla.isDisabled(), true);
    await dlg.getByText("Nepodařilo se načíst verze loaderu").waitFor();
    assert.equal(await dlg.getByRole("button", { name: "Vytvořit" }).isDisabled(), true);

    // A companion-mod preset narrows the versions; pvp18 then takes over with 1.8.9 on forge.
    await dlg.getByRole("button", { name: /^Cinematic/ }).click();
    assert.deepEqual(await version.locator("option").allTextContents(), ["26.3", "26.2", "1.21.11"]);
    await dlg.getByText("Balíčky jsou jen pro verze, které podporuje Zarvo Client.").waitFor();
    await dlg.getByRole("button", { name: /^1\.8\.9 PvP/ }).click();
    assert.equal(await dlg.getByRole("button", { name: /^Cinematic/ }).getAttribute("aria-pressed"), "false");
    assert.equal(await version.inputValue(), "1.8.9");
    assert.equal(await dlg.getByRole("radio", { name: "Forge", exact: true }).getAttribute("aria-checked"), "true");
    await dlg.getByRole("button", { name: /^1\.8\.9 PvP/ }).click();
    await dlg.getByRole("switch").uncheck();
    await vanilla.click();
    assert.equal(await dlg.getByText("Nepodařilo se načíst verze loaderu").count(), 0);

    // The icon: a pixel heart, tinted green; Escape on the picker leaves the dialog beneath open.
    await dlg.getByRole("button", { name: "Ikona instance" }).click();
    const picker = dialog(page, "Ikona instance");
    await picker.waitFor();
    await page.keyboard.press("Escape");
    await picker.waitFor({ state: "detached" });
    assert.equal(await dlg.isVisible(), true);
    await dlg.getByRole("button", { name: "Ikona instance" }).click();
    await picker.getByRole("listbox", { name: "Minecraft" }).getByRole("option", { name: "heart" }).click();
    await shot(page, "icon-picker-icons-cs");
    await picker.getByRole("tab", { name: "Barva" }).click();
    await picker.getByRole("button", { name: "#22c55e" }).click();
    assert.equal(await picker.locator(".ip-preview").getAttribute("data-tint"), "#22c55e");
    await shot(page, "icon-picker-cs");
    await picker.getByRole("button", { name: "Použít" }).click();
    await picker.waitFor({ state: "detached" });

    await dlg.getByPlaceholder("Moje instance").fill("  Můj svět  ");
    await shot(page, "new-instance-cs");
    await dlg.getByRole("button", { name: "Vytvořit" }).click();
    await toast(page, "Instance Můj svět je připravená");
    await dlg.waitFor({ state: "detached" });
    const created = server.calls.find((c) => c.name === "create_instance");
    assert.deepEqual(created.args, { instance: { name: "Můj svět", icon: "mc:heart@#22c55e", mcVersion: "1.8.9", loader: "vanilla", loaderVersion: "" }, packs: [], optimize: false });
    assert.equal(await page.locator(".content .page").getAttribute("data-page"), "instance");

    await nav(page, "Instance");
    const card = page.locator(".inst-card[data-instance]");
    await card.waitFor();
    assert.equal(await card.locator(".inst-card-name").textContent(), "Můj svět");
    assert.equal(await card.locator(".inst-ico").first().getAttribute("data-icon"), "mc:heart");
    assert.equal(await card.locator(".inst-ico").first().getAttribute("data-tint"), "#22c55e");
    assert.match(await card.locator(".inst-card-meta").textContent(), /^Vanilla 1\.8\.9 · nehráno$/);
    assert.equal(await page.locator(".insts-sub").textContent(), "1 instance · klikni pro detail, ▶ pro spuštění");

    await nav(page, "Domů");
    await page.locator(".home .inst-card[data-instance]", { hasText: "Můj svět" }).waitFor();
  });
});

describe("instances page", () => {
  it("searches by name and version, filters by loader, shows folders, and works by keyboard", async (t) => {
    const { server, page } = await session(t);
    await makeInstance(server, { name: "Bedwars Klan", mcVersion: "1.8.9", loader: "forge", group: "PvP" });
    await makeInstance(server, { name: "Survival", mcVersion: "1.21.11", loader: "fabric", icon: "box@#3b82f6" });
    await makeInstance(server, { name: "Kreativ", mcVersion: "26.3", loader: "vanilla" });
    await makeInstance(server, { name: "Natáčení", mcVersion: "1.21.11", loader: "fabric", group: "Cinematic", icon: "img:/nowhere.png@#22c55e" });
    await openReady(page, server.url);
    await nav(page, "Instance");
    const names = () => page.locator(".inst-card-name span").allTextContents();
    await page.locator(".inst-card[data-instance]").first().waitFor();
    // Folders by name, the loose ones last under their own heading.
    assert.deepEqual(await page.locator(".insts-folder-name").allTextContents(), ["Cinematic", "PvP", "Bez složky"]);
    assert.deepEqual(await page.locator(".insts-filter .chip").allTextContents(), ["Vše", "Vanilla", "Fabric", "Forge"]);
    // A tint on a picture is part of its path: no tint is drawn (the missing picture gives way to a line icon).
    const pic = page.locator(".inst-card", { hasText: "Natáčení" }).locator(".inst-ico").first();
    await pic.and(page.locator("[data-icon='box']")).waitFor();
    assert.equal(await pic.getAttribute("data-tint"), null);
    assert.equal(await page.locator(".inst-card", { hasText: "Survival" }).locator(".inst-ico").getAttribute("data-tint"), "#3b82f6");
    await shot(page, "instances-cs");
    assert.deepEqual(await contrastViolations(page), []);
    assert.deepEqual(await cutText(page, ".insts"), []);

    const search = page.getByRole("searchbox", { name: "Hledat" });
    for (const [q, want] of [
      ["SURV", ["Survival"]],
      ["1.21", ["Natáčení", "Survival"]],
      ["26.3", ["Kreativ"]],
      ["nic", []],
    ]) {
      await search.fill(q);
      await page.waitForFunction((n) => document.querySelectorAll(".inst-card[data-instance]").length === n, want.length);
      assert.deepEqual((await names()).sort(), [...want].sort(), `search ${q}`);
    }
    await search.fill("");
    await page.getByRole("radio", { name: "Fabric" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".inst-card[data-instance]").length === 2);
    assert.deepEqual((await names()).sort(), ["Natáčení", "Survival"]);
    await page.getByRole("radio", { name: "Forge", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll(".inst-card[data-instance]").length === 1);
    // One folder left: no headings.
    assert.equal(await page.locator(".insts-folder-name").count(), 0);
    await page.getByRole("radio", { name: "Vše" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".inst-card[data-instance]").length === 4);

    // Keyboard: the arrows move between cards, Enter opens one.
    const loose = page.locator(".insts-folder").last();
    await loose.locator(".inst-card-open").first().focus();
    await page.keyboard.press("ArrowRight");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    assert.equal(focused, await loose.locator(".inst-card-open").nth(1).getAttribute("aria-label"));
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, "none", "the focused card shows a focus ring");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".content .page")?.getAttribute("data-page") === "instance");
  });
});

describe("in English", () => {
  it("the instances page, the dialog and the overlay speak English and pass contrast", async (t) => {
    const { server, page } = await session(t, { lang: "en" });
    const inst = await makeInstance(server, { name: "Survival", mcVersion: "1.21.11", loader: "fabric", icon: "mc:sheep@#14b8a6" });
    await makeInstance(server, { name: "Skyblock", mcVersion: "1.8.9", loader: "forge", group: "PvP" });
    await openReady(page, server.url);
    await nav(page, "Instances");
    await page.getByText("2 instances · click for details, ▶ to play").waitFor();
    assert.deepEqual(await page.locator(".insts-folder-name").allTextContents(), ["PvP", "No folder"]);
    await shot(page, "instances-en");
    assert.deepEqual(await contrastViolations(page), []);
    assert.deepEqual(await cutText(page, ".insts"), []);

    await page.getByRole("button", { name: "+ New instance" }).click();
    const dlg = dialog(page, "New instance");
    await page.waitForFunction(() => document.querySelector(".new-inst select")?.value === "26.3");
    await dlg.getByText("Couldn't load the loader versions").waitFor();
    await dlg.getByRole("radio", { name: "Forge", exact: true }).click();
    await dlg.getByText("Flashback, Iris and most cinematic mods are made for Fabric — on Forge only what exists gets installed.").waitFor();
    await shot(page, "new-instance-en");
    assert.deepEqual(await contrastViolations(page), []);
    assert.deepEqual(await cutText(page, ".new-inst"), []);
    await dlg.getByRole("tab", { name: "Import" }).click();
    await dlg.getByText("We found no profiles with mods in ~/.lunarclient. Choose a mods folder yourself.").waitFor();
    await shot(page, "new-instance-import-en");
    assert.deepEqual(await contrastViolations(page), []);
    await page.keyboard.press("Escape");
    await dlg.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Play: Survival" }).click();
    const ov = page.locator(".launch-ov");
    await ov.waitFor();
    server.emit("progress", { task: inst.id, label: "Downloading libraries", done: 12, total: 80 });
    await page.waitForFunction(() => document.querySelector(".launch-step")?.textContent === "Downloading libraries… 12 / 80");
    assert.equal(await ov.locator(".launch-sub").textContent(), "Fabric 1.21.11");
    await shot(page, "launch-overlay-en");
    assert.deepEqual(await contrastViolations(page), []);
    await ov.getByRole("button", { name: "Hide" }).click();
    await ov.waitFor({ state: "detached" });
  });
});

describe("launch overlay, crash dialog and stop", () => {
  it("follows the launch's progress, shows the game started, then a crash opens the crash dialog", async (t) => {
    const { server, page, game } = await session(t);
    const inst = await makeInstance(server, { name: "Hardcore", mcVersion: "26.3", loader: "vanilla" });
    await openReady(page, server.url);
    await nav(page, "Instance");
    await page.getByRole("button", { name: "Hrát: Hardcore" }).click();
    const ov = page.locator(".launch-ov");
    await ov.waitFor();
    assert.deepEqual(game.launched, [{ id: inst.id, server: null }]);
    assert.equal(await ov.locator(".launch-title").textContent(), "Hardcore");
    assert.equal(await ov.locator(".launch-sub").textContent(), "Vanilla 26.3");
    assert.equal(await ov.locator(".launch-step").textContent(), "Spouštím…");
    assert.equal(await ov.locator(".launch-bar").evaluate((e) => e.classList.contains("bar-indeterminate")), true);
    assert.ok((await ov.locator(".launch-tip").textContent()).length > 20);

    for (const [p, want] of [
      [{ label: "Stahuji knihovny", done: 3, total: 40 }, "Stahuji knihovny… 3 / 40"],
      [{ label: "Stahuji Javu", done: 50 * 1048576, total: 180 * 1048576 }, "Stahuji Javu… 50 / 180 MB"],
    ]) {
      server.emit("progress", { task: inst.id, ...p });
      await page.waitForFunction((w) => document.querySelector(".launch-step")?.textContent === w, want);
    }
    server.emit("game-log", { instance: inst.id, line: "[main/INFO]: Loading" });
    await shot(page, "launch-overlay-cs");
    assert.deepEqual(await contrastViolations(page), []);

    server.emit("progress", { task: inst.id, label: "", done: 1, total: 0 });
    server.emit("game-start", inst.id);
    await ov.locator(".launch-title", { hasText: "Hra běží!" }).waitFor();
    await ov.waitFor({ state: "detached" });
    await page.locator(".inst-card .tag-run", { hasText: "Běží" }).waitFor();

    server.emit("game-exit", {
      instance: inst.id,
      code: 1,
      seconds: 42,
      crash: { title: "Hra spadla", detail: "Mod se nenačetl.", suspect: "sodium", crashFile: null, excerpt: ["java.lang.NullPointerException", "\tat net.minecraft.Main"] },
    });
    const crash = dialog(page, "Hra spadla");
    await crash.waitFor();
    assert.equal(await crash.getByText("Podezřelý mod: sodium").count(), 1);
    assert.equal(await crash.locator(".crash-log").textContent(), "java.lang.NullPointerException\n\tat net.minecraft.Main");
    assert.equal(await crash.locator(".crash-meta").textContent(), "Hardcore · kód ukončení 1 · běželo 42 s");
    // A vanilla instance is retried, not repaired; no crash file, no button for it.
    assert.equal(await crash.getByRole("button", { name: "Automaticky opravit" }).count(), 0);
    assert.equal(await crash.getByRole("button", { name: "Záznam o pádu" }).count(), 0);
    // The dialog fades in; under load the check could see it half-way.
    await settled(page, ".modal-back");
    await shot(page, "crash-dialog-cs");
    assert.deepEqual(await contrastViolations(page), []);
    await crash.getByRole("button", { name: "Zkusit znovu" }).click();
    await crash.waitFor({ state: "detached" });
    await ov.waitFor();
    assert.equal(game.launched.length, 2);
    await ov.getByRole("button", { name: "Skrýt" }).click();
    await ov.waitFor({ state: "detached" });
  });

  it("offers the automatic fix for fabric; its failure is an error toast and the dialog stays; Escape closes it", async (t) => {
    const { server, page } = await session(t, { lang: "en" });
    const inst = await makeInstance(server, { name: "Mods", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    server.emit("game-exit", { instance: inst.id, code: null, seconds: 3, crash: { title: "The game crashed", detail: "Missing dependency.", suspect: null, crashFile: "/tmp/crash.txt", excerpt: [] } });
    const crash = dialog(page, "The game crashed");
    await crash.waitFor();
    assert.equal(await crash.locator(".crash-meta").textContent(), "Mods · exit code ? · ran 3 s");
    assert.equal(await crash.locator(".crash-log").count(), 0);
    assert.equal(await crash.getByRole("button", { name: "Try again" }).count(), 0);
    await crash.getByRole("button", { name: "Crash report" }).waitFor();
    await shot(page, "crash-dialog-en");
    // The instance is deleted (from another window) while the dialog is open,
    // so the repair has nothing to work on and must say so.
    assert.equal((await server.call("delete_instance", { id: inst.id })).ok, true);
    await crash.getByRole("button", { name: "Fix automatically" }).click();
    const err = page.locator(".toast-error");
    await err.waitFor();
    const repair = server.calls.find((c) => c.name === "repair_crash");
    assert.equal(repair.ok, false);
    assert.equal((await err.textContent()).includes(String(repair.value)), true);
    assert.equal(await crash.isVisible(), true);
    await page.keyboard.press("Escape");
    await crash.waitFor({ state: "detached" });
  });

  for (const [design, where, stopName, playName] of [
    ["forge", ".forge-stage", "ZASTAVIT", "HRÁT"],
    ["arcade", ".arcade-stage", "ZASTAVIT", "HRÁT"],
    // A row says which instance its buttons act on.
    ["life", ".life-rows", "Zastavit: Běžící", "Hrát: Běžící"],
  ]) {
    it(`stops a running game from the ${design} home`, async (t) => {
      const { server, page, game } = await session(t, { design });
      const inst = await makeInstance(server, { name: "Běžící", mcVersion: "26.3", loader: "vanilla" });
      await openReady(page, server.url);
      await page.locator(where).getByRole("button", { name: playName, exact: true }).waitFor();
      server.emit("game-start", inst.id);
      await page.locator(where).getByRole("button", { name: stopName, exact: true }).click();
      await page.locator(where).getByRole("button", { name: playName, exact: true }).waitFor();
      assert.deepEqual(game.killed, [inst.id]);
    });
  }
});

describe("home designs", () => {
  const EMPTY = {
    classic: ["26.3 Fabric", "HRÁT", "Tvoje instance", "Servery"],
    life: ["Vytvoř svou první instanci", "odehráno celkem", "Další servery"],
    forge: ["Vítej v Zarvou", "Vytvoř si první instanci a hraj.", "NOVÁ INSTANCE"],
    arcade: ["Začni hrát", "Zarvo", "NOVÁ INSTANCE", "Tvoje instance"],
  };
  const EMPTY_EN = {
    classic: ["26.3 Fabric", "PLAY", "Your instances", "Servers"],
    life: ["Create your first instance", "played in total", "More servers"],
    forge: ["Welcome to Zarvo", "Create your first instance and play.", "NEW INSTANCE"],
    arcade: ["Start playing", "Zarvo", "NEW INSTANCE", "Your instances"],
  };
  for (const design of DESIGNS) {
    for (const lang of ["cs", "en"]) {
      it(`${design}, ${lang}: with no instances and with two`, async (t) => {
        const { server, page, home: dir } = await session(t, { design, lang });
        await openReady(page, server.url);
        const home = page.locator(`.home[data-design='${design}']`);
        await home.waitFor();
        for (const text of (lang === "cs" ? EMPTY : EMPTY_EN)[design]) await home.getByText(text, { exact: true }).first().waitFor();
        await shot(page, `home-${design}-empty-${lang}`);
        assert.deepEqual(await contrastViolations(page), [], `${design} empty`);
        assert.deepEqual(await cutText(page, ".home"), []);

        await makeInstance(server, { name: "Starší svět", mcVersion: "1.21.11", loader: "fabric" });
        const played = await makeInstance(server, { name: "Nejnovější", mcVersion: "26.2", loader: "quilt", icon: "mc:crown@#a855f7" });
        markPlayed(dir, played.id, Math.floor(Date.now() / 1000) - 120);
        server.emit("instances-changed", null);
        // The played instance leads, the never-played one follows: the stage is the played one.
        await home.getByText("Nejnovější").first().waitFor();
        await home.getByText("Starší svět").first().waitFor();
        if (design === "forge" || design === "arcade") assert.equal(await home.locator(".stage-name").textContent(), "Nejnovější");
        if (design === "life") assert.deepEqual(await home.locator(".life-row-name b").allTextContents(), ["Nejnovější", "Starší svět"]);
        // Keyboard focus on an instance shows a ring of at least 2 px.
        const target = home.locator(".inst-card-open, .life-row-name").first();
        await target.focus();
        const ring = await target.evaluate((e) => {
          const cs = getComputedStyle(e);
          return { style: cs.outlineStyle, width: parseFloat(cs.outlineWidth) };
        });
        assert.notEqual(ring.style, "none", `${design}: no focus ring`);
        assert.ok(ring.width >= 2, `${design}: focus ring ${ring.width}px`);
        await shot(page, `home-${design}-${lang}`);
        await page.locator(".content").evaluate((e) => e.scrollTo(0, e.scrollHeight));
        await shot(page, `home-${design}-${lang}-below`);
        assert.deepEqual(await contrastViolations(page), [], `${design} with instances`);
        assert.deepEqual(await cutText(page, ".home"), []);
      });
    }
  }

  it("life: the account menu switches the active account", async (t) => {
    const { server, page } = await session(t, { design: "life" });
    for (const name of ["Alfa", "Beta"]) assert.equal((await server.call("add_offline_account", { name })).ok, true);
    const active = (await server.call("list_accounts")).value.find((a) => a.active);
    const other = active.username === "Alfa" ? "Beta" : "Alfa";
    await openReady(page, server.url);
    await page.locator(".page-kicker", { hasText: `Vítej zpátky, ${active.username}` }).waitFor();
    await page.getByRole("button", { name: "Účty" }).click();
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitemradio").nth(1).waitFor();
    assert.deepEqual((await menu.getByRole("menuitemradio").allTextContents()).sort(), ["Alfa", "Beta"]);
    await menu.getByRole("menuitemradio", { name: other }).click();
    await page.locator(".page-kicker", { hasText: `Vítej zpátky, ${other}` }).waitFor();
    assert.equal(await menu.count(), 0);
    assert.equal(server.calls.filter((c) => c.name === "set_active_account").length, 1);
  });

  it("classic: a stored version no longer offered shows 26.3; choosing a tile saves it", async (t) => {
    const { server, page } = await session(t);
    const cur = await server.call("get_settings");
    await server.call("save_settings", { settings: { ...cur.value, ui: { ...cur.value.ui, homeVersion: "1.20.1" } } });
    await openReady(page, server.url);
    await page.locator(".classic-title", { hasText: "26.3 Fabric" }).waitFor();
    await page.getByRole("radio", { name: "1.21.10 Fabric" }).click();
    await page.locator(".classic-title", { hasText: "1.21.10 Fabric" }).waitFor();
    await page.waitForFunction(() => true);
    const saved = server.calls.filter((c) => c.name === "save_settings").pop();
    assert.equal(saved.args.settings.ui.homeVersion, "1.21.10");
    // No managed instance yet: its settings button says so.
    assert.equal(await page.getByRole("button", { name: "Instance vznikne při prvním spuštění" }).isDisabled(), true);
  });

  it("classic: a focused version tile and the selected one look different, by keyboard", async (t) => {
    const { server, page } = await session(t);
    await openReady(page, server.url);
    const selected = page.getByRole("radio", { name: "26.3 Fabric" });
    const other = page.getByRole("radio", { name: "26.2 Fabric" });
    assert.equal(await selected.getAttribute("aria-checked"), "true");
    // Keyboard focus: from the selected tile, Tab goes to the next one.
    await selected.focus();
    await page.keyboard.press("Tab");
    assert.equal(await other.evaluate((e) => e === document.activeElement && e.matches(":focus-visible")), true, "Tab did not reach 26.2 with a visible focus");
    const look = (e) => {
      const cs = getComputedStyle(e);
      const mark = getComputedStyle(e, "::after").content;
      return {
        ring: cs.outlineStyle === "none" ? 0 : parseFloat(cs.outlineWidth),
        ringColor: cs.outlineColor,
        border: cs.borderTopColor,
        shadow: cs.boxShadow,
        mark: mark === "none" || mark === "normal" ? "" : mark,
      };
    };
    const focused = await other.evaluate(look);
    const chosen = await selected.evaluate(look);
    await shot(page, "home-classic-version-tiles-focus");
    // Focus is a ring of its own and no check mark; the selection is a mark and a border, no ring.
    assert.ok(focused.ring >= 2, `the focused tile has no ring: ${JSON.stringify(focused)}`);
    assert.equal(chosen.ring, 0, `the selected, unfocused tile shows a ring: ${JSON.stringify(chosen)}`);
    assert.equal(focused.mark, "", "the focused, unselected tile shows the check mark");
    assert.notEqual(chosen.mark, "", "the selected tile has no check mark");
    assert.notEqual(focused.border, chosen.border, "the selected tile's border is the same as the focused one's");
    assert.notEqual(focused.ringColor, chosen.border, "the focus ring has the selection's colour");
    // Space chooses the focused tile: the mark moves with the choice, the ring with the focus.
    await page.keyboard.press("Space");
    await page.locator(".classic-title", { hasText: "26.2 Fabric" }).waitFor();
    const both = await other.evaluate(look);
    assert.ok(both.ring >= 2 && both.mark !== "", `the selected, focused tile: ${JSON.stringify(both)}`);
    assert.equal((await selected.evaluate(look)).mark, "");
  });
});

// ---- the page as a new user meets it ----

const NOT_OURS = { cs: "Tohle není Zarvo kód", en: "That isn't a Zarvo code" };
/** What a toast may never show: a back-end identifier such as import_code or a "Command … not found". */
const RAW = /\b[a-z]+_[a-z_]+\b|Command \S+ not found/;

/** The focused element: whether it is inside `sel`, and its name. */
const focusIn = (page, sel) =>
  page.evaluate((s) => {
    const el = document.activeElement;
    return { inside: !!el?.closest(s), body: !el || el === document.body, name: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "" };
  }, sel);

describe("as a new user meets it", () => {
  for (const lang of ["cs", "en"]) {
    it(`${lang}: a refused share code and a failed repair answer in the user's language, never with an identifier`, async (t) => {
      const { server, page } = await session(t, { lang });
      const inst = await makeInstance(server, { name: "Mody", mcVersion: "1.21.11", loader: "fabric" });
      await openReady(page, server.url);
      await nav(page, lang === "cs" ? "Instance" : "Instances");
      await page.getByRole("button", { name: lang === "cs" ? "+ Nová instance" : "+ New instance" }).click();
      const dlg = dialog(page, lang === "cs" ? "Nová instance" : "New instance");
      await dlg.getByRole("tab", { name: lang === "cs" ? "Importovat" : "Import" }).click();
      await dlg.getByRole("textbox", { name: lang === "cs" ? "Sdílený kód" : "Share code" }).fill("abc");
      await dlg.locator(".btn", { hasText: lang === "cs" ? "Importovat" : "Import" }).last().click();
      const err = page.locator(".toast-error");
      await err.first().waitFor();
      const answer = server.calls.find((c) => c.name === "import_code");
      assert.deepEqual([answer.ok, answer.value], [false, NOT_OURS[lang]]);
      assert.equal(await err.first().locator(".toast-text").textContent(), NOT_OURS[lang]);
      await shot(page, `unbuilt-import-${lang}`);
      await page.keyboard.press("Escape");
      await dlg.waitFor({ state: "detached" });

      // The crash dialog's automatic fix fails too (its instance was deleted
      // from another window meanwhile): the reason in the user's language.
      server.emit("game-exit", { instance: inst.id, code: 1, seconds: 3, crash: { title: "Crash", detail: "d", suspect: null, crashFile: null, excerpt: [] } });
      const crash = dialog(page, "Crash");
      await crash.waitFor();
      assert.equal((await server.call("delete_instance", { id: inst.id })).ok, true);
      await crash.getByRole("button", { name: lang === "cs" ? "Automaticky opravit" : "Fix automatically" }).click();
      await page.waitForFunction(() => document.querySelectorAll(".toast-error").length >= 2);
      const texts = await page.locator(".toast-text").allTextContents();
      assert.deepEqual(texts.filter((x) => RAW.test(x)), [], "a raw identifier in a toast");
      assert.equal(texts.filter((x) => x === NOT_OURS[lang]).length, 1);
      assert.ok(texts.includes(lang === "cs" ? `Instance ${inst.id} neexistuje` : `Instance ${inst.id} doesn't exist`), texts.join(" | "));
    });

    it(`${lang}: the launch overlay holds the focus like a dialog and gives it back when it ends`, async (t) => {
      const { server, page } = await session(t, { lang });
      const inst = await makeInstance(server, { name: "Fokus", mcVersion: "26.3", loader: "vanilla" });
      await openReady(page, server.url);
      await nav(page, lang === "cs" ? "Instance" : "Instances");
      const play = page.getByRole("button", { name: `${lang === "cs" ? "Hrát" : "Play"}: Fokus` });
      await play.focus();
      await page.keyboard.press("Enter");
      const ov = page.locator(".launch-ov");
      await ov.waitFor();
      await page.waitForFunction(() => !!document.activeElement?.closest(".launch-box"));
      assert.equal(await ov.getByRole("dialog").getAttribute("aria-modal"), "true");
      for (let n = 0; n < 6; n++) {
        await page.keyboard.press(n % 2 ? "Shift+Tab" : "Tab");
        const f = await focusIn(page, ".launch-box");
        assert.ok(f.inside, `Tab ${n} left the overlay for "${f.name}"`);
      }
      await shot(page, `launch-overlay-focus-${lang}`);
      // Hide: the focus goes back to the instance's card, not to the page body.
      await page.keyboard.press("Enter");
      await ov.waitFor({ state: "detached" });
      const back = await focusIn(page, `.inst-card[data-instance='${inst.id}']`);
      assert.ok(back.inside && !back.body, `focus after hiding: ${JSON.stringify(back)}`);

      // Started: the focus stays in the overlay while it shows "started", then comes back.
      server.emit("progress", { task: inst.id, label: "", done: 1, total: 0 });
      await page.locator(".inst-card-play").and(page.locator(":enabled")).waitFor();
      await page.locator(".inst-card-play").focus();
      await page.keyboard.press("Enter");
      await ov.waitFor();
      server.emit("game-start", inst.id);
      await ov.locator(".launch-title", { hasText: lang === "cs" ? "Hra běží!" : "Game started!" }).waitFor();
      assert.ok((await focusIn(page, ".launch-box")).inside, "the focus left with the hide button");
      await page.keyboard.press("Tab");
      assert.ok((await focusIn(page, ".launch-box")).inside, "Tab reached the page behind");
      await ov.waitFor({ state: "detached" });
      const end = await focusIn(page, `.inst-card[data-instance='${inst.id}']`);
      assert.ok(end.inside, `focus after the start: ${JSON.stringify(end)}`);
    });
  }

  for (const [design, lang, where] of [
    ["classic", "cs", "instances"],
    ["classic", "en", "home"],
    ["forge", "cs", "home"],
  ]) {
    it(`${design}, ${lang}: a running card on the ${where} page offers stop`, async (t) => {
      const { server, page, game } = await session(t, { lang, design });
      const inst = await makeInstance(server, { name: "Běží", mcVersion: "1.21.11", loader: "fabric" });
      await openReady(page, server.url);
      if (where === "instances") await nav(page, lang === "cs" ? "Instance" : "Instances");
      const card = page.locator(`.inst-card[data-instance='${inst.id}']`).first();
      await card.waitFor();
      server.emit("game-start", inst.id);
      const stop = card.getByRole("button", { name: `${lang === "cs" ? "Zastavit" : "Stop"}: Běží` });
      await stop.waitFor();
      await shot(page, `running-card-${design}-${where}-${lang}`);
      assert.deepEqual(await contrastViolations(page), []);
      await stop.click();
      await stop.waitFor({ state: "detached" });
      assert.deepEqual(game.killed, [inst.id]);
      await card.locator(".inst-card-play").and(page.locator(":enabled")).waitFor();
    });
  }

  for (const lang of ["cs", "en"]) {
    it(`${lang}: the crash log opens at its end and scrolls by keyboard`, async (t) => {
      const { server, page } = await session(t, { lang, viewport: { width: 1180, height: 720 } });
      const inst = await makeInstance(server, { name: "Pád", mcVersion: "26.3", loader: "forge" });
      await openReady(page, server.url);
      const excerpt = [...Array.from({ length: 60 }, (_, i) => `[12:00:${String(i).padStart(2, "0")}] [Render thread/INFO] line ${i}`), "java.lang.IllegalStateException: the end"];
      server.emit("game-exit", { instance: inst.id, code: 1, seconds: 5, crash: { title: "Crash", detail: "d", suspect: null, crashFile: null, excerpt } });
      const crash = dialog(page, "Crash");
      const box = crash.locator(".crash-log");
      await box.waitFor();
      const at = () => box.evaluate((e) => ({ top: e.scrollTop, max: e.scrollHeight - e.clientHeight }));
      const first = await at();
      assert.ok(first.max > 0, "the excerpt is longer than its box");
      assert.ok(Math.abs(first.top - first.max) <= 1, `opened at ${first.top} of ${first.max}`);
      const last = await crash.getByText("java.lang.IllegalStateException: the end", { exact: false }).boundingBox();
      assert.ok(last && last.y + last.height <= 720, "the exception is on screen");
      await shot(page, `crash-log-end-${lang}`);
      assert.deepEqual(await axeViolations(page, { root: ".crash-dlg" }), []);
      // The keys scroll it: to the top and back to the end (each scroll may glide; wait for where it lands).
      await box.focus();
      await page.keyboard.press("Home");
      await page.waitForFunction(() => document.querySelector(".crash-log").scrollTop === 0);
      for (let n = 0; ; n++) {
        const now = await at();
        if (now.top >= now.max - 2) break;
        assert.ok(n < 60, `PageDown never reached the end: ${JSON.stringify(now)}`);
        await page.keyboard.press("PageDown");
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      }
    });
  }
});

/** Rectangles of the elements under `sel`: whole inside the window, and each the topmost at its middle. */
const placed = (page, sel) =>
  page.evaluate((s) =>
    [...document.querySelectorAll(s)].map((e) => {
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        name: e.getAttribute("aria-label") ?? e.textContent.trim(),
        inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
        onTop: !!hit && (hit === e || e.contains(hit)),
        whole: e.scrollWidth <= e.clientWidth,
        rect: [r.left, r.top, r.right, r.bottom].map(Math.round),
      };
    }),
  sel);

describe("menus, stages and dialogs at every size", () => {
  for (const [lang, width, height] of [
    ["cs", 1280, 800],
    ["en", 1180, 720],
    ["cs", 480, 520],
  ]) {
    it(`life, ${lang}, ${width}×${height}: the account menu opens whole inside the window and works by keyboard`, async (t) => {
      const { server, page } = await session(t, { design: "life", lang, viewport: { width, height } });
      for (const name of ["Alfa", "Beta"]) assert.equal((await server.call("add_offline_account", { name })).ok, true);
      const active = (await server.call("list_accounts")).value.find((a) => a.active);
      const other = active.username === "Alfa" ? "Beta" : "Alfa";
      await openReady(page, server.url);
      const kicker = (n) => page.locator(".page-kicker", { hasText: lang === "cs" ? `Vítej zpátky, ${n}` : `Welcome back, ${n}` });
      await kicker(active.username).waitFor();
      const button = page.getByRole("button", { name: lang === "cs" ? "Účty" : "Accounts", exact: true });
      await button.focus();
      await page.keyboard.press("Enter");
      const menu = page.getByRole("menu");
      await menu.waitFor();
      const focused = () => page.evaluate(() => document.activeElement?.textContent);
      // The focus starts on the chosen account.
      await page.waitForFunction((n) => document.activeElement?.textContent === n, active.username);
      const items = await placed(page, ".menu-pop [role^='menuitem']");
      assert.equal(items.length, 4);
      for (const i of items) assert.ok(i.inside && i.onTop && i.whole, `${i.name} at ${i.rect}: ${JSON.stringify(i)}`);
      await shot(page, `menu-accounts-life-${lang}-${width}`);
      assert.deepEqual(await axeViolations(page), [], "axe with the menu open");
      const names = await menu.locator("[role^='menuitem']").allTextContents();
      await page.keyboard.press("End");
      assert.equal(await focused(), names[3]);
      await page.keyboard.press("ArrowDown");
      assert.equal(await focused(), names[0], "down from the last wraps to the first");
      await page.keyboard.press("ArrowUp");
      assert.equal(await focused(), names[3]);
      await page.keyboard.press("Home");
      assert.equal(await focused(), names[0]);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-haspopup")), "menu", "Escape gives the focus back");
      // Choose the other account by keyboard.
      await page.keyboard.press("ArrowDown");
      await menu.waitFor();
      for (let n = 0; n < 4 && (await focused()) !== other; n++) await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await kicker(other).waitFor();
      assert.equal(await menu.count(), 0);
      assert.equal(server.calls.filter((c) => c.name === "set_active_account").length, 1);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-haspopup")), "menu");
    });
  }

  for (const design of ["life", "forge", "arcade"]) {
    for (const lang of ["cs", "en"]) {
      it(`${design}, ${lang}: the stage has its own background; the first-instance action and Play are in view at 1180×720`, async (t) => {
        const { server, page, home: dir } = await session(t, { design, lang });
        await openReady(page, server.url);
        const stage = page.locator(`.${design}-stage`);
        await stage.waitFor();
        const bg = stage.locator(".stage-bg img").first();
        await bg.waitFor();
        assert.equal(await bg.getAttribute("src"), "/bg/sunset.webp");
        assert.ok(await bg.evaluate((i) => i.complete && i.naturalWidth > 0), "the stage picture loaded");
        const first = design === "life" ? ".life-empty" : ".big-play";
        let seen = await placed(page, first);
        assert.ok(seen.length === 1 && seen[0].inside && seen[0].onTop, `${first} below the fold: ${JSON.stringify(seen)}`);
        await shot(page, `stage-${design}-empty-${lang}`);

        const inst = await makeInstance(server, { name: "Svět", mcVersion: "1.21.11", loader: "fabric" });
        markPlayed(dir, inst.id, Math.floor(Date.now() / 1000) - 60);
        server.emit("instances-changed", null);
        const play = design === "life" ? `.life-row .play-btn` : ".big-play";
        await page.locator(play).first().waitFor();
        seen = await placed(page, play);
        assert.ok(seen[0].inside && seen[0].onTop, `Play below the fold: ${JSON.stringify(seen)}`);
        await shot(page, `stage-${design}-${lang}`);
      });
    }
  }

  for (const lang of ["cs", "en"]) {
    it(`${lang}: the 3D player of an account without a skin wears the default skin`, async (t) => {
      const { server, page } = await session(t, { design: "life", lang });
      assert.equal((await server.call("add_offline_account", { name: "Bezskin" })).ok, true);
      await openReady(page, server.url);
      // The default player's shirt: a teal no grey player has.
      const teal = (sel) =>
        page.waitForFunction((s) => {
          const c = document.querySelector(s);
          if (!c || c.dataset.ready !== "1") return false;
          const copy = document.createElement("canvas");
          copy.width = c.width;
          copy.height = c.height;
          const g = copy.getContext("2d");
          g.drawImage(c, 0, 0);
          const d = g.getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && d[i + 1] > d[i] + 50 && d[i + 2] > d[i] + 50) n++;
          return n > 40;
        }, sel);
      await teal(".life-player canvas");
      await shot(page, `player-default-life-${lang}`);
      await page.locator(".account-card").click();
      await teal(".acc-player canvas");
      await shot(page, `player-default-accounts-${lang}`);
    });
  }
});

describe("axe on the main views", () => {
  for (const design of DESIGNS) {
    for (const lang of ["cs", "en"]) {
      it(`${design}, ${lang}: home, instances, accounts and the guide pass every axe rule`, async (t) => {
        const en = lang === "en";
        const { server, page, home: dir } = await session(t, { design, lang });
        assert.equal((await server.call("add_offline_account", { name: "Hrac" })).ok, true);
        const inst = await makeInstance(server, { name: "Svět", mcVersion: "1.21.11", loader: "fabric" });
        markPlayed(dir, inst.id, Math.floor(Date.now() / 1000) - 60);
        await openReady(page, server.url);
        // An unread notice: the bell then carries a count its name must hold.
        server.emit("toast", { text: "Modpack", kind: "info" });
        await page.locator(".bell .badge").waitFor();
        const check = async (view, root) => {
          await settled(page, root);
          const found = await axeViolations(page);
          if (found.length) await shot(page, `axe-failed-${design}-${lang}-${view}`);
          assert.deepEqual(found, [], `${design} ${lang} ${view}`);
        };
        await page.locator(`.home[data-design='${design}']`).waitFor();
        await check("home", ".content");
        await nav(page, en ? "Instances" : "Instance");
        await page.locator(".inst-card[data-instance]").first().waitFor();
        await check("instances", ".content");
        await page.locator(".account-card").click();
        await page.locator(".acc-page").waitFor();
        await check("accounts", ".content");
        // The first-run guide over this design's frame: both of its steps.
        const cur = (await server.call("get_settings")).value;
        assert.equal((await server.call("save_settings", { settings: { ...cur, onboarded: false } })).ok, true);
        await page.reload();
        const guide = page.locator(".guide");
        await guide.waitFor();
        await check("guide-1", ".guide");
        await guide.getByRole("button", { name: en ? "Continue" : "Pokračovat" }).click();
        await guide.locator(".guide-ready").waitFor();
        await check("guide-2", ".guide");
      });
    }
  }
});
