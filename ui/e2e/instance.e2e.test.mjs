// End-to-end tests of the instance page in headless Chromium against the real
// dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO). The test answers
// only what the desktop shell would: the drop of files on the window, the
// save dialog and the opener, and a game's launch (launch.e2e.test.mjs
// starts the stand-in game for real); the game's output reaches the page as
// the launch sends it, as "game-log" events.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
import assert from "node:assert/strict";
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { describe, it } from "node:test";
import { contrastViolations, cutText, dialog, freshHome, makeInstance, nav, openReady, settled, shot, startPage, toast, traceFrames, until, useBrowser, zipBytes } from "./session.mjs";

const MANIFEST = {
  latest: { release: "1.21.11", snapshot: "1.21.11" },
  versions: [
    { id: "1.21.11", type: "release", releaseTime: "2026-01-01T00:00:00+00:00" },
    { id: "1.21.10", type: "release", releaseTime: "2025-10-01T00:00:00+00:00" },
  ],
};
const TEXT = {
  cs: {
    nav: "Instance",
    empty: "Žádné mody",
    browse: "Procházet",
    vanilla: "Vanilla nepodporuje mody",
    added: "Přidáno souborů: 2",
    onlyJars: "Podporované jsou jen soubory .jar a .zip",
    on: "Zapnuto",
    del: "Smazat",
    tabs: ["Obsah", "Profily modů", "Světy", "Zálohy", "Log", "Nastavení"],
  },
  en: {
    nav: "Instances",
    empty: "No mods",
    browse: "Browse",
    vanilla: "Vanilla doesn't support mods",
    added: "Files added: 2",
    onlyJars: "Only .jar and .zip files are supported",
    on: "On",
    del: "Delete",
    tabs: ["Content", "Mod profiles", "Worlds", "Backups", "Log", "Settings"],
  },
};

useBrowser();

const fabricJar = (id, name) => zipBytes({ "fabric.mod.json": JSON.stringify({ schemaVersion: 1, id, name, version: "1.0.0" }) });

async function session(t, { lang = "cs", viewport } = {}) {
  const { home, env } = freshHome("zarvo-e2e-instance-");
  const cache = join(env.XDG_DATA_HOME, "ZarvoClient", "cache");
  mkdirSync(cache, { recursive: true });
  writeFileSync(join(cache, "version_manifest_v2.json"), JSON.stringify(MANIFEST));
  const shell = { launched: [], opened: [], saveAs: null };
  const { server, page, context } = await startPage(t, {
    home,
    env,
    lang,
    viewport,
    scripted: {
      launch_instance: (a) => {
        shell.launched.push(a);
        return null;
      },
      "plugin:opener|open_path": (a) => {
        shell.opened.push(a.path);
        return null;
      },
      "plugin:dialog|save": () => shell.saveAs,
      // The loader's versions are the one list here that would come from the network.
      loader_versions: () => [
        { version: "0.17.2", stable: true },
        { version: "0.17.1", stable: true },
      ],
    },
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  const gameDir = (id) => join(home, ".local", "share", "ZarvoClient", "instances", id, "minecraft");
  return { home, server, page, shell, gameDir };
}

async function openInstance(page, lang, name) {
  await nav(page, TEXT[lang].nav);
  await page.getByRole("button", { name, exact: true }).click();
  await page.locator(".ip-banner").waitFor();
}
const tab = (page, name) => page.getByRole("tab", { name, exact: true });
/** Files dropped on the main window, as the shell reports them. */
const drop = (server, paths) => server.emit("file-drop", paths.map((p) => pathToFileURL(p).href));

describe("content tab", () => {
  for (const lang of ["cs", "en"]) {
    it(`${lang}: vanilla and empty states, a drop of two jars, toggle, remove and refused drops`, async (t) => {
      const { server, page, home, gameDir } = await session(t, { lang });
      await makeInstance(server, { name: "Vanilka", mcVersion: "1.21.11", loader: "vanilla" });
      const fab = await makeInstance(server, { name: "Fabrika", mcVersion: "1.21.11", loader: "fabric" });
      await openReady(page, server.url);
      const L = TEXT[lang];

      await openInstance(page, lang, "Vanilka");
      await page.getByText(L.vanilla).waitFor();
      assert.equal(await page.locator(".ic-actions").getByRole("button", { name: lang === "cs" ? "Optimalizovat" : "Optimise" }).count(), 0);

      await openInstance(page, lang, "Fabrika");
      await page.getByRole("heading", { name: L.empty }).waitFor();
      await page.getByRole("button", { name: L.browse, exact: true }).waitFor();
      assert.deepEqual(await page.getByRole("tab").allTextContents(), L.tabs);

      const src = join(home, "drop");
      mkdirSync(src);
      writeFileSync(join(src, "alpha.jar"), fabricJar("alpha", "Alpha Mod"));
      writeFileSync(join(src, "beta.jar"), fabricJar("beta", "Beta Mod"));
      writeFileSync(join(src, "notes.txt"), "not a mod");
      drop(server, [join(src, "alpha.jar"), join(src, "beta.jar")]);
      await toast(page, L.added);
      const row = (file) => page.locator(`.ic-row[data-file="${file}"]`);
      await row("alpha.jar").getByText("Alpha Mod").waitFor();
      await row("beta.jar").waitFor();
      assert.match(await page.getByRole("radio", { name: new RegExp(`^${lang === "cs" ? "Mody" : "Mods"} 2$`) }).textContent(), /2$/);

      // The same jar again: the back end's own text, nothing replaced.
      drop(server, [join(src, "alpha.jar")]);
      await until("the refused drop", () => server.calls.filter((c) => c.name === "add_local_files").length === 2);
      const refused = server.calls.filter((c) => c.name === "add_local_files")[1];
      assert.equal(refused.ok, false);
      await toast(page, refused.value);

      // Search by title, case-blind.
      await page.locator(".ic-search input").fill("BETA");
      await until("the search", async () => (await page.locator(".ic-row[data-file]").count()) === 1);
      await page.locator(".ic-search input").fill("");

      // Switch off: dimmed, and the file renamed on disk.
      await row("alpha.jar").getByRole("switch").click();
      await row("alpha.jar.disabled").waitFor();
      assert.ok(await row("alpha.jar.disabled").evaluate((el) => el.classList.contains("off")));
      assert.ok(existsSync(join(gameDir(fab.id), "mods", "alpha.jar.disabled")));

      // Remove.
      await row("beta.jar").getByRole("button", { name: `${L.del}: Beta Mod` }).click();
      await until("beta removed", async () => (await row("beta.jar").count()) === 0);
      assert.ok(!existsSync(join(gameDir(fab.id), "mods", "beta.jar")));

      // A text file: the back end's own words, nothing copied.
      drop(server, [join(src, "notes.txt")]);
      await toast(page, L.onlyJars);
      assert.deepEqual(readdirSync(join(gameDir(fab.id), "mods")).sort(), ["alpha.jar.disabled"]);
      assert.deepEqual(await contrastViolations(page), []);
      assert.deepEqual(await cutText(page, ".ip"), []);
      await shot(page, `instance-content-${lang}`);
    });
  }

  for (const [loader, text] of [
    ["fabric", "Nic k opravě – mody vypadají v pořádku."],
    ["forge", "Automatická oprava umí jen Fabric a Quilt. U téhle instance ukážu jen rozbor pádu."],
  ]) {
    it(`repair of an empty ${loader} instance: "${text}"; Escape closes the dialog`, async (t) => {
      const { server, page } = await session(t);
      await makeInstance(server, { name: "Opravna", mcVersion: loader === "forge" ? "1.20.1" : "1.21.11", loader });
      await openReady(page, server.url);
      await openInstance(page, "cs", "Opravna");
      await page.getByRole("button", { name: "Opravit", exact: true }).click();
      const dlg = dialog(page, "Oprava instance");
      await dlg.getByText(text).waitFor();
      await page.keyboard.press("Escape");
      await dlg.waitFor({ state: "detached" });
    });
  }

  for (const lang of ["cs", "en"]) {
    it(`${lang}: optimiser: plan, apply a subset, undo`, async (t) => {
      const cs = lang === "cs";
      const { server, page, gameDir } = await session(t, { lang });
      const inst = await makeInstance(server, { name: "Rychlá", mcVersion: "1.21.11", loader: "fabric" });
      const options = join(gameDir(inst.id), "options.txt");
      writeFileSync(options, "enableVsync:true\nmaxFps:60\n");
      await openReady(page, server.url);
      await openInstance(page, lang, "Rychlá");
      await page.getByRole("button", { name: cs ? "Optimalizovat" : "Optimise", exact: true }).click();
      const dlg = dialog(page, cs ? "Optimalizace instance" : "Optimise the instance");
      await dlg.getByRole("group", { name: cs ? "Nastavení grafiky" : "Video settings" }).waitFor({ timeout: 60_000 });
      const boxes = dlg.getByRole("checkbox");
      const n = await boxes.count();
      assert.ok(n >= 2, `${n} changes offered`);
      await dlg.getByRole("checkbox", { name: /VSync/ }).uncheck();
      await dlg.getByRole("button", { name: cs ? `Použít (${n - 1})` : `Apply (${n - 1})` }).click();
      await dlg.getByText(cs ? "Hotovo" : "Done", { exact: true }).waitFor({ timeout: 60_000 });
      await dlg.getByText(cs ? `Použito změn: ${n - 1}` : `Changes applied: ${n - 1}`).waitFor();
      await dlg.getByText(cs ? "Před změnami se uložila záloha, takže všechno jde vrátit." : "A backup was saved before the changes, so everything can be undone.").waitFor();
      const after = readFileSync(options, "utf8");
      assert.match(after, /enableVsync:true/);
      assert.doesNotMatch(after, /maxFps:60\n/);
      assert.deepEqual(await contrastViolations(page), []);
      assert.deepEqual(await cutText(page, ".modal"), []);
      await dlg.getByRole("button", { name: cs ? "Vrátit zpět" : "Undo", exact: true }).click();
      await toast(page, cs ? "Změny z poslední optimalizace jsou vrácené" : "The changes of the last optimisation are undone");
      await dlg.getByRole("group", { name: cs ? "Nastavení grafiky" : "Video settings" }).waitFor({ timeout: 60_000 });
      assert.equal(readFileSync(options, "utf8"), "enableVsync:true\nmaxFps:60\n");
      await page.keyboard.press("Escape");
      await dlg.waitFor({ state: "detached" });
    });
  }

  it("Escape over a stacked dialog closes only the topmost: a crash during the repair dialog", async (t) => {
    const { server, page } = await session(t);
    const inst = await makeInstance(server, { name: "Pád", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    await openInstance(page, "cs", "Pád");
    await page.getByRole("button", { name: "Opravit", exact: true }).click();
    const repair = dialog(page, "Oprava instance");
    await repair.getByText("Nic k opravě – mody vypadají v pořádku.").waitFor();
    // The game crashes while the repair dialog is open: its dialog comes on top.
    server.emit("game-exit", { instance: inst.id, code: 1, seconds: 3, crash: { title: "Hra spadla", detail: "Došla paměť", excerpt: ["java.lang.OutOfMemoryError"] } });
    const crash = dialog(page, "Hra spadla");
    await crash.waitFor();
    assert.equal(await page.getByRole("dialog").count(), 2);
    await page.keyboard.press("Escape");
    await crash.waitFor({ state: "detached" });
    // The one beneath stays, and takes the keyboard again.
    await repair.getByText("Nic k opravě – mody vypadají v pořádku.").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 1);
    await page.keyboard.press("Escape");
    await repair.waitFor({ state: "detached" });
    await page.locator(".ip-banner").waitFor();
  });
});

describe("tabs", () => {
  it("arrow keys, Home and End move between the tabs and the entry keeps the tab", async (t) => {
    const { server, page } = await session(t);
    await makeInstance(server, { name: "Klávesy", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    await openInstance(page, "cs", "Klávesy");
    await tab(page, "Obsah").focus();
    await page.keyboard.press("ArrowRight");
    await until("profiles", async () => (await tab(page, "Profily modů").getAttribute("aria-selected")) === "true");
    await page.keyboard.press("End");
    await until("settings", async () => (await tab(page, "Nastavení").getAttribute("aria-selected")) === "true");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Nastavení");
    await page.keyboard.press("Home");
    await until("content", async () => (await tab(page, "Obsah").getAttribute("aria-selected")) === "true");
    await page.keyboard.press("ArrowLeft");
    await until("settings again", async () => (await tab(page, "Nastavení").getAttribute("aria-selected")) === "true");
    // Back in the history returns to the tab before.
    await page.locator(".tb-nav").getByRole("button").first().click();
    await until("content again", async () => (await tab(page, "Obsah").getAttribute("aria-selected")) === "true");
  });
});

describe("profiles, worlds and backups", () => {
  it("profiles save, switch, overwrite and delete", async (t) => {
    const { server, page } = await session(t);
    const inst = await makeInstance(server, { name: "Profily", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    await openInstance(page, "cs", "Profily");
    await tab(page, "Profily modů").click();
    await page.getByText("Žádné profily").waitFor();
    const name = page.getByLabel("Název profilu");
    const save = page.getByRole("button", { name: "Uložit aktuální mody jako profil" });
    await name.fill("   ");
    assert.ok(await save.isDisabled());
    await name.fill("Natáčení");
    await save.click();
    await toast(page, "Profil Natáčení uložen");
    await name.fill("PvP");
    await save.click();
    await toast(page, "Profil PvP uložen");
    await page.locator('[data-profile="PvP"]').waitFor();
    await page.getByRole("button", { name: "Přepnout: Natáčení" }).click();
    await toast(page, "Přepnuto na Natáčení");
    await page.locator('[data-profile="Natáčení"]').getByText("Aktivní").waitFor();
    await page.getByRole("button", { name: "Přepsat: PvP" }).click();
    await toast(page, "Profil PvP přepsán");
    await page.getByRole("button", { name: "Smazat: PvP" }).click();
    await toast(page, "Smazáno");
    await until("PvP gone", async () => (await page.locator('[data-profile="PvP"]').count()) === 0);
    const stored = (await server.call("get_instance", { id: inst.id })).value;
    assert.deepEqual(Object.keys(stored.modProfiles ?? {}), ["Natáčení"]);
  });

  it("worlds play and back up; snapshot, restore after the question, delete", async (t) => {
    const { server, page, shell, gameDir } = await session(t);
    const inst = await makeInstance(server, { name: "Světy", mcVersion: "1.21.11", loader: "fabric" });
    const world = join(gameDir(inst.id), "saves", "Můj svět");
    mkdirSync(world, { recursive: true });
    writeFileSync(join(world, "level.dat"), Buffer.alloc(64, 1));
    await openReady(page, server.url);
    await openInstance(page, "cs", "Světy");
    await tab(page, "Světy").click();
    await page.locator('[data-world="Můj svět"]').waitFor();
    await page.getByRole("button", { name: "Hrát: Můj svět" }).click();
    await until("the launch", () => shell.launched.length === 1);
    assert.deepEqual(shell.launched[0], { id: inst.id, server: "world:Můj svět" });
    // The game ends at once, as the launch would report it.
    server.emit("game-exit", { instance: inst.id, code: 0, seconds: 1, crash: null });
    await page.locator(".launch-ov").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Zálohovat: Můj svět" }).click();
    await toast(page, "Záloha světa Můj svět hotová");

    await tab(page, "Zálohy").click();
    await page.getByRole("button", { name: "Vytvořit snapshot" }).click();
    await toast(page, "Snapshot vytvořen");
    await until("two backups", async () => (await page.locator("[data-backup]").count()) === 2);
    const snap = page.locator("[data-backup]", { hasText: "Snapshot:" });
    // The back end's label for a snapshot made by hand, in Czech as the user reads it.
    assert.equal(await snap.locator(".ic-name").textContent(), "Snapshot: ruční");
    assert.match(await snap.locator(".ic-sub").textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · /);
    await snap.getByRole("button", { name: /^Obnovit/ }).click();
    const ask = dialog(page, "Obnovit zálohu?");
    await ask.getByText("Mody a configy se nahradí snapshotem.", { exact: false }).waitFor();
    await ask.getByRole("button", { name: "Obnovit" }).click();
    await toast(page, "Obnoveno");
    const worldBackup = page.locator("[data-backup]", { hasText: "Svět: " }).first();
    await worldBackup.getByRole("button", { name: /^Smazat/ }).click();
    await toast(page, "Záloha smazána");
    await until("world backup gone", async () => (await page.locator("[data-backup]", { hasText: "Svět: " }).count()) === 0);
  });
});

describe("log tab", () => {
  it("fills from the game's events, keeps 2501 of 3002 lines, filters and copies", async (t) => {
    const { server, page } = await session(t);
    const inst = await makeInstance(server, { name: "Logy", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    await openInstance(page, "cs", "Logy");
    await tab(page, "Log").click();
    await page.getByText("Log se zobrazí po spuštění hry.").waitFor();
    const box = page.getByRole("log");
    server.emit("game-log", { instance: inst.id, line: "[main/INFO] Loading Minecraft" });
    server.emit("game-log", { instance: inst.id, line: "[Render/WARN] slow frame" });
    server.emit("game-log", { instance: "someone-else", line: "not ours" });
    server.emit("game-log", { instance: inst.id, line: "[main/ERROR] Exception in thread" });
    await until("three lines", async () => (await box.getAttribute("data-lines")) === "3");
    assert.equal(await box.locator(".logbox-line.warn").count(), 1);
    assert.equal(await box.locator(".logbox-line.err").count(), 1);
    await page.getByPlaceholder("Filtrovat log…").fill("warn");
    await until("filtered", async () => (await box.getAttribute("data-lines")) === "1");
    await page.getByPlaceholder("Filtrovat log…").fill("");

    await page.getByRole("button", { name: "Kopírovat log" }).click();
    await toast(page, "Zkopírováno");
    assert.equal((await page.evaluate(() => navigator.clipboard.readText())).split("\n").length, 3);

    for (let i = 3; i < 3001; i++) server.emit("game-log", { instance: inst.id, line: `line ${i}` });
    await until("3001 lines", async () => (await box.getAttribute("data-lines")) === "3001", 60_000);
    server.emit("game-log", { instance: inst.id, line: "the new one" });
    await until("2501 lines", async () => (await box.getAttribute("data-lines")) === "2501", 60_000);
    // Following: the last line is in sight, and only lines near it are drawn.
    await box.getByText("the new one").waitFor();
    assert.ok((await box.locator(".logbox-line").count()) < 200);
  });
});

describe("settings tab", () => {
  for (const lang of ["cs", "en"]) {
    it(`${lang}: rename and save, the version warning, copy settings, duplicate and delete`, async (t) => {
      const { server, page, gameDir } = await session(t, { lang });
      const cs = lang === "cs";
      const src = await makeInstance(server, { name: "Zdroj", mcVersion: "1.21.11", loader: "fabric" });
      const inst = await makeInstance(server, { name: "Cíl", mcVersion: "1.21.11", loader: "fabric" });
      writeFileSync(join(gameDir(src.id), "options.txt"), "fov:0.5\n");
      await openReady(page, server.url);
      await openInstance(page, lang, "Cíl");
      await tab(page, TEXT[lang].tabs[5]).click();
      const saveBtn = page.getByRole("button", { name: cs ? "Uložit" : "Save", exact: true });
      assert.equal(await saveBtn.count(), 0);
      const nameField = page.getByLabel(cs ? "Název" : "Name", { exact: true });
      await nameField.fill("Přejmenovaná");
      await saveBtn.waitFor();
      await page.getByRole("button", { name: cs ? "Zrušit" : "Cancel", exact: true }).waitFor();

      // The game version: the warning; back again, and only the loader
      // version (a version change clears it): no warning.
      const warning = cs ? "Po změně verze nemusí mody fungovat." : "After a version change mods may not work.";
      await page.getByRole("combobox", { name: cs ? "Verze hry" : "Game version" }).click();
      await page.getByRole("option", { name: "1.21.10" }).click();
      await page.getByText(warning, { exact: false }).waitFor();
      await page.getByRole("combobox", { name: cs ? "Verze hry" : "Game version" }).click();
      await page.getByRole("option", { name: "1.21.11" }).click();
      await page.getByText(warning, { exact: false }).waitFor({ state: "detached" });
      await page.getByRole("combobox", { name: cs ? "Verze loaderu" : "Loader version" }).click();
      await page.getByRole("option", { name: "0.17.1" }).click();
      assert.equal(await page.getByText(warning, { exact: false }).count(), 0);

      // The RAM slider's top follows the machine's memory.
      const max = Number(await page.locator('input[type="range"]').getAttribute("max"));
      const total = (await server.call("system_info")).value.totalRamMb;
      assert.equal(max, Math.max(4096, Math.min(32768, total - 2048)));

      await saveBtn.click();
      await toast(page, cs ? "Uloženo" : "Saved");
      // The form is clean once the saved instance is read back, which may come after the toast.
      await until("the form clean after the save", async () => (await saveBtn.count()) === 0);
      const stored = (await server.call("get_instance", { id: inst.id })).value;
      assert.equal(stored.name, "Přejmenovaná");
      assert.equal(stored.loaderVersion, "0.17.1");

      // Copy the settings of the other instance.
      await page.getByRole("button", { name: cs ? "Zkopírovat" : "Copy", exact: true }).click();
      const ask = dialog(page, cs ? "Zkopírovat nastavení?" : "Copy the settings?");
      await ask.getByText(cs ? "Nastavení z „Zdroj“ přepíše to v „Přejmenovaná“." : "The settings of “Zdroj” replace those of “Přejmenovaná”.", { exact: false }).waitFor();
      await ask.getByRole("button", { name: cs ? "Zkopírovat" : "Copy" }).click();
      await toast(page, cs ? "Zkopírováno (1 soubor)" : "Copied (1 file)");
      assert.equal(readFileSync(join(gameDir(inst.id), "options.txt"), "utf8"), "fov:0.5\n");

      assert.deepEqual(await contrastViolations(page), []);
      assert.deepEqual(await cutText(page, ".ip"), []);
      await shot(page, `instance-settings-${lang}`);

      // Duplicate opens the copy.
      await page.getByRole("button", { name: cs ? "Duplikovat" : "Duplicate", exact: true }).click();
      await until("the copy", async () => {
        const id = await page.locator(".ip").getAttribute("data-instance").catch(() => null);
        return !!id && id !== inst.id && id !== src.id;
      });
      const copyId = await page.locator(".ip").getAttribute("data-instance");
      // Delete the copy after the question.
      await tab(page, TEXT[lang].tabs[5]).click();
      await page.getByRole("button", { name: cs ? "Smazat instanci" : "Delete the instance" }).click();
      const del = page.getByRole("dialog");
      await del.getByRole("button", { name: cs ? "Smazat navždy" : "Delete forever" }).click();
      await page.locator(".insts").waitFor();
      const left = (await server.call("list_instances")).value.map((i) => i.id).sort();
      assert.deepEqual(left, [inst.id, src.id].sort());
      assert.ok(!left.includes(copyId));
    });
  }
});

/**
 * Tabs through the page from the top: for each control under `root` that
 * takes the focus, its text and whether the point in its middle shows that
 * very control (on screen, not cut off, not covered).
 */
async function walkFocus(page, root, limit = 150) {
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    window.scrollTo(0, 0);
  });
  const seen = [];
  for (let n = 0; n < limit; n++) {
    await page.keyboard.press("Tab");
    // Two frames after the key (the focus moved and scrolled), read in the same call.
    const f = await page.evaluate(async (sel) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      // A region taller than the window (the log) counts when its middle is in sight.
      const inView = r.height > innerHeight / 2 ? x >= 0 && x <= innerWidth && y >= 0 && y <= innerHeight : r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
      const cs = getComputedStyle(el);
      return {
        inRoot: !!el.closest(sel),
        name: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.tagName,
        visible: inView && !!hit && (hit === el || el.contains(hit) || (el.tagName === "INPUT" && hit.closest("label")?.contains(el))),
        ring: cs.outlineStyle !== "none" || cs.boxShadow !== "none",
        why: `at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)} in ${innerWidth}×${innerHeight}, covered by ${hit?.className?.baseVal ?? hit?.className ?? "nothing"}`,
        id: el.dataset.walk || (el.dataset.walk = String(Math.random())),
      };
    }, root);
    if (!f) continue;
    if (seen.length && seen[0].id === f.id) break;
    seen.push(f);
  }
  return seen.filter((f) => f.inRoot);
}

describe("keyboard only", () => {
  const frames = [
    { width: 1180, height: 720 },
    { width: 480, height: 520 },
  ];
  for (const lang of ["cs", "en"]) {
    for (const [design, viewport] of ["classic", "arcade"].flatMap((d) => frames.map((f) => [d, f]))) {
      it(`${lang}, ${design} at ${viewport.width}×${viewport.height}: every control of every tab takes the focus in sight`, async (t) => {
        const { home, env } = freshHome("zarvo-e2e-instance-kb-");
        const cache = join(env.XDG_DATA_HOME, "ZarvoClient", "cache");
        mkdirSync(cache, { recursive: true });
        writeFileSync(join(cache, "version_manifest_v2.json"), JSON.stringify(MANIFEST));
        const { server, page } = await startPage(t, { home, env, lang, design, viewport, scripted: { loader_versions: () => [] } });
        const inst = await makeInstance(server, { name: "Klávesnice", mcVersion: "1.21.11", loader: "fabric" });
        await makeInstance(server, { name: "Druhá", mcVersion: "1.21.11", loader: "fabric" });
        mkdirSync(join(home, "jars"));
        writeFileSync(join(home, "jars", "k.jar"), fabricJar("k", "Keyboard Mod"));
        assert.equal((await server.call("add_local_files", { instance: inst.id, paths: [join(home, "jars", "k.jar")] })).ok, true);
        // Small frames keep the sidebar folded: start on the instances page.
        const cur = (await server.call("get_settings")).value;
        assert.equal((await server.call("save_settings", { settings: { ...cur, ui: { ...(cur.ui ?? {}), startPage: "instances" } } })).ok, true);
        await openReady(page, server.url);
        await page.getByRole("button", { name: "Klávesnice", exact: true }).click();
        await page.locator(".ip-banner").waitFor();
        for (const name of TEXT[lang].tabs) {
          await tab(page, name).click();
          await settled(page, ".ip");
          const walked = await walkFocus(page, ".ip");
          assert.ok(walked.length > 3, `${name}: only ${walked.length} controls took the focus`);
          const hidden = walked.filter((f) => !f.visible || !f.ring).map((f) => `${f.name}${f.visible ? "" : ` (out of sight: ${f.why})`}${f.ring ? "" : " (no ring)"}`);
          assert.deepEqual(hidden, [], `${name}: ${hidden.join(", ")}`);
        }
      });
    }
  }
});

describe("heavy file work", () => {
  it("a get_settings sent while a 1 GB instance is duplicated answers first; the page keeps answering", async (t) => {
    const { server, page, gameDir } = await session(t);
    const inst = await makeInstance(server, { name: "Velká", mcVersion: "1.21.11", loader: "fabric" });
    const big = join(gameDir(inst.id), "saves", "big.bin");
    mkdirSync(join(gameDir(inst.id), "saves"), { recursive: true });
    // Real bytes, not a hole: the copy has to read and write them all.
    const chunk = Buffer.alloc(16 * 1024 * 1024, 7);
    const fd = openSync(big, "w");
    for (let i = 0; i < 64; i++) writeSync(fd, chunk);
    closeSync(fd);
    await openReady(page, server.url);
    await openInstance(page, "cs", "Velká");
    await tab(page, "Nastavení").click();
    const sent = page.waitForRequest((r) => r.url().endsWith("/ipc/duplicate_instance"));
    await page.getByRole("button", { name: "Duplikovat", exact: true }).click();
    await sent;
    const settings = await server.call("get_settings");
    assert.equal(settings.ok, true);
    // Answers are recorded as they come: the duplicate has not answered yet.
    assert.equal(server.calls.some((c) => c.name === "duplicate_instance"), false, "the duplicate answered before get_settings");
    // The page itself keeps answering meanwhile (commands of this very
    // instance wait their turn behind the copy: they are ordered per instance).
    await tab(page, "Profily modů").click();
    await page.getByLabel("Název profilu").fill("Během kopie");
    await page.getByRole("button", { name: "Uložit aktuální mody jako profil" }).waitFor();
    const dup = await server.waitCall("duplicate_instance", 300_000);
    assert.equal(dup.ok, true, JSON.stringify(dup.value));
    await until("the copy opened", async () => (await page.locator(".ip").getAttribute("data-instance")) === dup.value.id, 60_000);
  });
});

describe("a new user", () => {
  it("a fresh Fabric 1.21.11 instance: empty mods with Browse, drop two jars, play, watch the log, rename", async (t) => {
    const { server, page, shell, home } = await session(t, { viewport: { width: 480, height: 520 } });
    const inst = await makeInstance(server, { name: "Nová", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    await openInstance(page, "cs", "Nová");
    await page.getByRole("button", { name: "Procházet", exact: true }).waitFor();
    const src = join(home, "downloads");
    mkdirSync(src);
    writeFileSync(join(src, "one.jar"), fabricJar("one", "First"));
    writeFileSync(join(src, "two.jar"), fabricJar("two", "Second"));
    drop(server, [join(src, "one.jar"), join(src, "two.jar")]);
    await toast(page, "Přidáno souborů: 2");
    await page.getByText("Second").waitFor();
    await page.locator(".ip-banner").getByRole("button", { name: "Hrát" }).click();
    await until("the launch", () => shell.launched.length === 1);
    server.emit("game-start", inst.id);
    await tab(page, "Log").click();
    server.emit("game-log", { instance: inst.id, line: "[main/INFO] Hello" });
    await page.getByRole("log").getByText("[main/INFO] Hello").waitFor();
    server.emit("game-exit", { instance: inst.id, code: 0, seconds: 5, crash: null });
    await tab(page, "Nastavení").click();
    await page.getByLabel("Název", { exact: true }).fill("Moje první");
    await page.getByRole("button", { name: "Uložit", exact: true }).click();
    await toast(page, "Uloženo");
    await page.locator(".ip-name", { hasText: "Moje první" }).waitFor();
    await settled(page, ".ip");
    assert.deepEqual(await cutText(page, ".ip"), []);
    await shot(page, "instance-new-user-small");
  });
});

// Figures, not a timed test: run with ZARVO_BENCH=1.
describe("figures", { skip: !process.env.ZARVO_BENCH && "set ZARVO_BENCH=1 for the figures" }, () => {
  it("content tab with 300 items: a click on the tab until the rows are drawn, against list_content alone", async (t) => {
    const { server, page, home } = await session(t);
    const inst = await makeInstance(server, { name: "Tři sta", mcVersion: "1.21.11", loader: "fabric" });
    const dir = join(home, "jars300");
    mkdirSync(dir);
    const paths = [];
    for (let i = 0; i < 300; i++) {
      const p = join(dir, `mod-${i}.jar`);
      writeFileSync(p, fabricJar(`mod${i}`, `Mod ${i}`));
      paths.push(p);
    }
    assert.equal((await server.call("add_local_files", { instance: inst.id, paths })).ok, true);
    await openReady(page, server.url);
    await openInstance(page, "cs", "Tři sta");
    await page.locator('.ic-list[data-items="300"] .ic-row[data-file]').first().waitFor();
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const alone = [];
    const drawn = [];
    let rows = 0;
    const parts = [];
    const fromPage = [];
    for (let round = 0; round < 9; round++) {
      const t0 = performance.now();
      assert.equal((await server.call("list_content", { instance: inst.id })).ok, true);
      alone.push(performance.now() - t0);
      // The same call from the page, by its own transport, drawing nothing.
      fromPage.push(
        await page.evaluate(async (id) => {
          const t = performance.now();
          const r = await fetch("/ipc/list_content", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ instance: id }) });
          if ((await r.json()).length !== 300) throw new Error("not 300 items");
          return performance.now() - t;
        }, inst.id),
      );
      await tab(page, "Světy").click();
      await page.locator(".ic-row[data-file]").first().waitFor({ state: "detached" });
      // From the click until the frame that paints the first rows of the
      // list begins: its animation frame after the rows entered the page.
      const r = await page.evaluate(
        () =>
          new Promise((done) => {
            const rowsIn = () => document.querySelectorAll('.ic-list[data-items="300"] .ic-row[data-file]').length;
            if (!window.__timedFetch) {
              const real = window.fetch.bind(window);
              window.__timedFetch = [];
              window.fetch = async (url, o) => {
                const f = { at: performance.now(), took: -1 };
                if (String(url).endsWith("/list_content")) window.__timedFetch.push(f);
                const r = await real(url, o);
                f.took = performance.now() - f.at;
                return r;
              };
            }
            const t1 = performance.now();
            const seen = new MutationObserver(() => {
              if (!rowsIn()) return;
              seen.disconnect();
              const inserted = performance.now() - t1;
              // The frame that paints them: its animation frame, then the
              // task after its layout and paint.
              requestAnimationFrame(() => {
                const after = new MessageChannel();
                // This click's read: rows kept from the last visit are drawn
                // before it is answered, or even sent (-1: not yet).
                const f = window.__timedFetch.find((x) => x.at >= t1);
                after.port1.onmessage = () => done({ ms: performance.now() - t1, rows: rowsIn(), sent: f ? f.at - t1 : -1, fetch: f ? f.took : -1, inserted });
                after.port2.postMessage(null);
              });
            });
            seen.observe(document.body, { childList: true, subtree: true });
            document.querySelector("#ip-tab-content").click();
          }),
      );
      drawn.push(r.ms);
      rows = r.rows;
      parts.push(r);
    }
    // The list stands for all 300 rows: scrolled to its end, the last one
    // (by title, "Mod 99") is drawn.
    await page.locator(".ic-list").evaluate((el) => {
      for (let p = el.parentElement; p; p = p.parentElement) if (p.scrollHeight > p.clientHeight + 1 && getComputedStyle(p).overflowY !== "visible") p.scrollTop = p.scrollHeight;
    });
    await page.locator('.ic-row[data-file="mod-99.jar"]').waitFor();
    const rowHeight = await page.locator(".ic-row[data-file]").first().evaluate((el) => el.offsetHeight);
    const load = (await import("node:os")).loadavg()[0].toFixed(1);
    console.log(
      `content tab, 300 items: click to rows drawn ${median(drawn).toFixed(1)} ms (${rows} rows of ${rowHeight} px drawn); list_content through the dispatcher alone ${median(alone).toFixed(1)} ms, from the page by its transport ${median(fromPage).toFixed(1)} ms; ratio ${(median(drawn) / median(fromPage)).toFixed(2)}; in the page: read sent after ${median(parts.map((p) => p.sent)).toFixed(1)} ms, answered in ${median(parts.map((p) => p.fetch)).toFixed(1)} ms (-1: not by the painted frame), rows in after ${median(parts.map((p) => p.inserted)).toFixed(1)} ms; load ${load}`,
    );
  });

  it("log tab under 500 game-log lines a second for 10 s: frames in Chromium's performance trace", async (t) => {
    const { server, page } = await session(t);
    const inst = await makeInstance(server, { name: "Proud", mcVersion: "1.21.11", loader: "fabric" });
    await openReady(page, server.url);
    await openInstance(page, "cs", "Proud");
    await tab(page, "Log").click();
    await page.getByText("Log se zobrazí po spuštění hry.").waitFor();
    const box = page.getByRole("log");
    // Full from the start: the list trims and follows during the whole run.
    for (let i = 0; i < 2990; i++) server.emit("game-log", { instance: inst.id, line: `[Render thread/INFO] warm-up ${i}` });
    await until("the warm-up", async () => (await box.getAttribute("data-lines")) === "2990", 60_000);

    const traced = (work) => traceFrames(page, work);
    const rate = 500;
    const seconds = 10;
    const quiet = await traced(() => new Promise((done) => setTimeout(done, seconds * 1000)));
    const kinds = ["INFO", "WARN", "ERROR"];
    let sent = 0;
    const streamed = await traced(async () => {
      const t0 = performance.now();
      // The game's output as it comes: every few milliseconds, as many lines
      // as the rate has made due since the start.
      await new Promise((done) => {
        const tick = setInterval(() => {
          const due = Math.min(rate * seconds, Math.floor(((performance.now() - t0) / 1000) * rate));
          for (; sent < due; sent++) server.emit("game-log", { instance: inst.id, line: `[Server thread/${kinds[sent % 3]}] line ${sent} of the stream, with some text after it` });
          if (sent >= rate * seconds) {
            clearInterval(tick);
            done();
          }
        }, 4);
      });
      await box.getByText(`line ${rate * seconds - 1} of the stream`).waitFor();
    });
    const load = (await import("node:os")).loadavg()[0].toFixed(1);
    console.log(`log tab, ${rate} lines/s for ${seconds} s: ${streamed}; the same page without the stream: ${quiet}; load ${load}`);
    const kept = Number(await box.getAttribute("data-lines"));
    assert.ok(kept > 2500 && kept <= 3000, `${kept} lines kept`);
  });
});
