// End-to-end tests of the instances page, the new-instance dialog, the home
// designs, the launch overlay and the crash dialog in headless Chromium
// against the real dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO).
// Here a game's launch is driven by the test: launch_instance and kill_game
// are answered by the test, which then sends the events the launch would send
// (states a real launch reaches only by chance, such as a download's size);
// launch.e2e.test.mjs launches the stand-in game for real.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
//   optional: ZARVO_SCREENSHOTS=<folder> (default e2e/screenshots), CHROMIUM=<path>
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { contrastViolations, cutText, dialog, freshHome, makeInstance, nav, openReady, shot, startPage, useBrowser } from "./session.mjs";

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
    await page.locator(".toast", { hasText: "Instance Můj svět je připravená" }).waitFor();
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
    assert.equal(await page.locator(".insts-sub").textContent(), "1 instancí · klikni pro detail, ▶ pro spuštění");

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
    ["life", ".life-rows", "Zastavit", "Hrát"],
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
});
