// End-to-end tests of a new instance's preset mods in headless Chromium
// against the real dispatcher (zarvo-ipc-stdio) with every catalogue down
// (the test server's outside services answer 404): the mods cannot arrive,
// and the page names what failed instead of "ready".
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/presets.e2e.test.mjs
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { dialog, freshHome, nav, openReady, startLineProgram, startPage, toast, until, useBrowser } from "./session.mjs";

useBrowser();

const MANIFEST = {
  latest: { release: "26.3", snapshot: "26.3" },
  versions: [{ id: "26.3", type: "release", releaseTime: "2026-11-01T00:00:00+00:00" }],
};

async function session(t, lang, { catalogues = false } = {}) {
  const { home, env: base } = freshHome("zarvo-e2e-presets-");
  let env = base;
  let fake = null;
  const pick = { path: null };
  if (catalogues) {
    const endpoints = join(home, "endpoints.json");
    fake = await startLineProgram("zarvo-fake-catalogs", [endpoints]);
    assert.equal(fake.first, "ready");
    env = { ...base, ZARVO_ENDPOINTS_FILE: endpoints, ZARVO_EXTRA_CA_FILE: await fake.query("ca") };
  }
  const cache = join(env.XDG_DATA_HOME, "ZarvoClient", "cache");
  mkdirSync(cache, { recursive: true });
  writeFileSync(join(cache, "version_manifest_v2.json"), JSON.stringify(MANIFEST));
  const launched = [];
  const { server, page } = await startPage(t, {
    home,
    env,
    lang,
    design: "classic",
    close: fake?.close,
    scripted: {
      "plugin:dialog|open": () => pick.path,
      // The loader's versions are the one thing here not about the catalogue.
      loader_versions: () => [{ version: "0.17.2", stable: true }],
      launch_instance: (a) => {
        launched.push(a.id);
        return null;
      },
    },
  });
  await openReady(page, server.url);
  return { server, page, launched, home, fake, pick };
}

const modsOf = (home, id) => {
  const dir = join(home, ".local", "share", "ZarvoClient", "instances", id, "minecraft", "mods");
  return existsSync(dir) ? readdirSync(dir).sort() : [];
};

describe("preset mods with the catalogue down", () => {
  it("the new-instance dialog lists what could not be installed", async (t) => {
    const { server, page } = await session(t, "en");
    await nav(page, "Instances");
    await page.getByRole("button", { name: /New instance$/ }).first().click();
    const dlg = dialog(page, "New instance");
    await page.waitForFunction(() => document.querySelector(".new-inst select")?.value === "26.3");
    await dlg.getByRole("button", { name: /^PvP/ }).click();
    await until("the preset's loader chosen", async () => (await dlg.getByRole("radio", { name: "Fabric", exact: true }).getAttribute("aria-checked")) === "true");
    await dlg.getByPlaceholder("My instance").fill("Arena");
    await dlg.getByRole("button", { name: "Create" }).click();

    const alert = dlg.getByRole("alert");
    await alert.getByText("Instance Arena was created, but some things failed:").waitFor({ timeout: 60_000 });
    const created = server.calls.find((c) => c.name === "create_instance");
    assert.equal(created.ok, true);
    assert.deepEqual(created.args.packs, ["pvp"]);
    assert.ok(created.value.problems.length > 0, "no problems answered");
    // Every problem the command answered is on the page; the preset's mods are named.
    for (const p of created.value.problems) await alert.getByText(p, { exact: true }).waitFor();
    const text = await alert.textContent();
    for (const slug of ["sodium", "viafabricplus", "cull-fewer-leaves|moreculling", "simple-voice-chat"]) assert.ok(text.includes(slug), slug);
    assert.equal(await page.locator(".toast", { hasText: "is ready" }).count(), 0);

    await dlg.getByRole("button", { name: "Open the instance" }).click();
    await dlg.waitFor({ state: "detached" });
    assert.equal(await page.locator(".content .page").getAttribute("data-page"), "instance");
    await nav(page, "Instances");
    await page.locator(".inst-card[data-instance] .inst-card-name", { hasText: "Arena" }).waitFor();
  });

  it("quick play names what the optimisation could not install, then plays", async (t) => {
    const { server, page, launched } = await session(t, "cs");
    await page.locator(".classic-actions").getByRole("button", { name: "HRÁT", exact: true }).click();
    const warn = page.locator(".toast-error", { hasText: "Minecraft 26.3 je připravený, ale něco se nepodařilo" });
    await warn.waitFor({ timeout: 60_000 });
    const created = server.calls.find((c) => c.name === "create_instance");
    assert.equal(created.ok, true);
    assert.ok((await warn.textContent()).includes(created.value.problems[0]));
    await until("the launch", () => launched.length > 0);
    assert.deepEqual(launched, [created.value.id]);
  });
});

describe("a new user's PvP instance, shared and exported", () => {
  it("the mods arrive or are named; the share code and the export rebuild the same mods", async (t) => {
    const { server, page, home, fake, pick } = await session(t, "en", { catalogues: true });
    // Of the PvP list with the optimisation, Modrinth has just these two for 26.3.
    await fake.command("mod SODI sodium 26.3 fabric");
    await fake.command("mod ZOOM zoomify 26.3 fabric");
    await nav(page, "Instances");
    await page.getByRole("button", { name: /New instance$/ }).first().click();
    let dlg = dialog(page, "New instance");
    await page.waitForFunction(() => document.querySelector(".new-inst select")?.value === "26.3");
    await dlg.getByRole("button", { name: /^PvP/ }).click();
    await until("the preset's switch on", async () => (await dlg.getByRole("switch").isChecked()) === true);
    await dlg.getByPlaceholder("My instance").fill("Arena");
    await dlg.getByRole("button", { name: "Create" }).click();
    const alert = dlg.getByRole("alert");
    await alert.getByText("Instance Arena was created, but some things failed:").waitFor({ timeout: 60_000 });
    const text = await alert.textContent();
    assert.ok(text.includes("lithium") && !text.includes("sodium,") && !text.includes("zoomify"), text);
    await dlg.getByRole("button", { name: "Open the instance" }).click();
    await dlg.waitFor({ state: "detached" });
    assert.deepEqual(modsOf(home, "arena"), ["sodium-1.0.0.jar", "zoomify-1.0.0.jar"]);

    // Its share code, pasted into the import tab, gives the same mods.
    const code = await server.call("share_code", { instance: "arena" });
    assert.equal(code.ok, true, JSON.stringify(code.value));
    await nav(page, "Instances");
    await page.getByRole("button", { name: /New instance$/ }).first().click();
    dlg = dialog(page, "New instance");
    await dlg.getByRole("tab", { name: "Import" }).click();
    await dlg.getByLabel("Share code").fill(`  ${code.value}\n`);
    await dlg.getByRole("button", { name: "Import" }).last().click();
    await toast(page, "Imported: Arena", { timeout: 60_000 });
    assert.deepEqual(modsOf(home, "arena-2"), ["sodium-1.0.0.jar", "zoomify-1.0.0.jar"]);

    // Exported and imported back from the file.
    const zip = join(home, "arena.zip");
    const exported = await server.call("export_pack", { instance: "arena", dest: zip });
    assert.equal(exported.ok, true, JSON.stringify(exported.value));
    pick.path = zip;
    await nav(page, "Instances");
    await page.getByRole("button", { name: /New instance$/ }).first().click();
    dlg = dialog(page, "New instance");
    await dlg.getByRole("tab", { name: "Import" }).click();
    await dlg.getByRole("button", { name: "Choose a file…" }).click();
    // The file's import runs as a download entry: a mod is a part file until it is whole, synced and placed.
    await until(
      "the imported instance's mods",
      () => {
        const mods = modsOf(home, "arena-3");
        return mods.length === 2 && mods.every((m) => !m.includes(".part."));
      },
      60_000,
    );
    assert.deepEqual(modsOf(home, "arena-3"), ["sodium-1.0.0.jar", "zoomify-1.0.0.jar"]);
  });
});
