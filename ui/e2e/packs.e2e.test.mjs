// End-to-end tests of modpack imports in headless Chromium against the real
// dispatcher (zarvo-ipc-stdio): Modrinth and its CDN are zarvo-fake-catalogs
// (next to it), which builds real-form packs, serves their files on loopback
// HTTPS and writes the endpoints file with the connect-to map, so the pack's
// cdn.modrinth.com addresses reach it unchanged.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/packs.e2e.test.mjs
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), CHROMIUM=<path>
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { dialog, freshHome, nav, openReady, shot, startLineProgram, startPage, toast, until, useBrowser } from "./session.mjs";

useBrowser();

/**
 * A fresh home whose dispatcher reaches the fake catalogues; the page's file
 * chooser answers whatever `pick.path` holds when it is opened.
 */
async function packSession(t, { lang = "en" } = {}) {
  const { home, env } = freshHome("zarvo-e2e-packs-");
  const endpoints = join(home, "endpoints.json");
  const fake = await startLineProgram("zarvo-fake-catalogs", [endpoints]);
  assert.equal(fake.first, "ready");
  const ca = await fake.query("ca");
  const pick = { path: null };
  const { server, page } = await startPage(t, {
    home,
    env: { ...env, ZARVO_ENDPOINTS_FILE: endpoints, ZARVO_EXTRA_CA_FILE: ca },
    lang,
    scripted: { "plugin:dialog|open": () => pick.path },
    close: fake.close,
  });
  await openReady(page, server.url);
  return { home, env, server, page, fake, pick };
}

/** The entry `id` of a download list. */
const entryNamed = (list, id) => (list ?? []).find((d) => d.id === id);

/** The entry `id` once a "downloads" event shows it ended. */
const ended = (server, id) => server.waitEvent("downloads", (list) => (list ?? []).some((d) => d.id === id && !["running", "paused"].includes(d.status)));

/** Imports the file through New instance → Import → Choose a file…; the import's entry id. */
async function importThroughDialog(page, server, pick, file) {
  pick.path = file;
  const before = server.calls.filter((c) => c.name === "import_pack_bg").length;
  await page.getByRole("button", { name: /New instance/ }).first().click();
  const dlg = dialog(page, "New instance");
  await dlg.getByRole("tab", { name: "Import" }).click();
  await dlg.getByRole("button", { name: "Choose a file…" }).click();
  await toast(page, "Importing the modpack, you'll see the progress in downloads");
  await dlg.waitFor({ state: "detached" });
  let call;
  await until("the import's command", () => !!(call = server.calls.filter((c) => c.name === "import_pack_bg")[before]));
  return call;
}

describe("modpack import from the page", () => {
  it("a new user imports a .mrpack: the entry counts its bytes, the toast, the instance listed with its mods tracked", async (t) => {
    const { home, server, page, fake, pick } = await packSession(t);
    const file = join(home, "Real Pack.mrpack");
    await fake.command(`mrpack 12 ${file}`);
    await nav(page, "Instances");
    await page.getByText("No instance yet").waitFor();

    const call = await importThroughDialog(page, server, pick, file);
    const id = call.value;
    assert.equal(call.ok, true, JSON.stringify(call.value));
    assert.equal(entryNamed(await server.waitEvent("downloads", (list) => !!entryNamed(list, id)), id).name, "Real Pack");
    const last = await ended(server, id);
    const entry = last.find((d) => d.id === id);
    assert.equal(entry.status, "done", JSON.stringify(entry));
    assert.ok(entry.total > 12 * 40000, JSON.stringify(entry));
    assert.equal(entry.done, entry.total);
    // The counters only grew while the files came in.
    const seen = server.events.filter((e) => e.name === "downloads").map((e) => (e.payload ?? []).find((d) => d.id === id)).filter(Boolean);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].done >= seen[i - 1].done, JSON.stringify(seen));
    assert.ok(seen.every((d) => d.done <= d.total), JSON.stringify(seen));

    await toast(page, "Modpack Real Pack is ready");
    await page.locator(".insts").getByText("Real Pack").first().waitFor();
    await shot(page, "packs-imported-en");
    const listed = await server.call("list_instances");
    assert.equal(listed.ok, true);
    const inst = listed.value.find((i) => i.name === "Real Pack");
    assert.ok(inst, JSON.stringify(listed.value));
    assert.equal(inst.loader, "fabric");
    const content = await server.call("list_content", { instance: inst.id });
    assert.equal(content.ok, true, JSON.stringify(content.value));
    const mods = content.value.filter((c) => c.file?.startsWith("mod-"));
    assert.equal(mods.length, 12, JSON.stringify(content.value));
    for (const m of mods) assert.ok(m.projectId?.startsWith("PROJ"), JSON.stringify(m));
    const cdn = await fake.query("requests /data/");
    assert.equal(cdn.length, 12);
  });

  it("a plain zip ends its entry with the message, and no instance is made", async (t) => {
    const { home, server, page, fake, pick } = await packSession(t);
    const file = join(home, "photos.zip");
    await fake.command(`zip ${file}`);
    await nav(page, "Instances");
    await importThroughDialog(page, server, pick, file);
    const last = await server.waitEvent("downloads", (list) => (list ?? []).some((d) => d.name === "photos" && d.status === "error"));
    const entry = last.find((d) => d.name === "photos");
    assert.match(entry.error, /^Unknown format — supported are \.mrpack, CurseForge \.zip, Dawn \.dawnpack and Zarvo exports/);
    const listed = await server.call("list_instances");
    assert.deepEqual(listed.value, []);
    assert.equal(server.events.filter((e) => e.name === "toast").length, 0);
    assert.ok(existsSync(file));
  });

  it("a catalogue modpack installs as a download-list entry, held by a pause and finished by resume", async (t) => {
    const { server, page, fake } = await packSession(t);
    await fake.command("modpack PACKCAT1 6 Catalogue Pack");
    // Slow enough that the pause finds the files still coming.
    await fake.command("rate 20000");
    const started = await server.call("download_modpack", { source: "modrinth", project: "PACKCAT1", name: "Catalogue Pack", version: null });
    assert.equal(started.ok, true, JSON.stringify(started.value));
    const id = started.value;
    await server.waitEvent("downloads", (list) => (list ?? []).some((d) => d.id === id && d.done > 0));
    assert.equal((await server.call("download_pause", { id })).ok, true);
    const done = async () => {
      const list = await server.call("download_list");
      const d = list.value.find((e) => e.id === id);
      assert.equal(d.status, "paused");
      return d.done;
    };
    // The server goes on sending into the sockets; the paused entry takes none of it.
    const sentMore = async () => {
      const from = await fake.query("sent");
      await until("the server to send more", async () => (await fake.query("sent")) >= from + 20000);
    };
    await sentMore();
    const held = await done();
    await sentMore();
    assert.equal(await done(), held);
    await fake.command("rate 0");
    assert.equal((await server.call("download_resume", { id })).ok, true);
    const last = await ended(server, id);
    const entry = last.find((d) => d.id === id);
    assert.equal(entry.status, "done", JSON.stringify(entry));
    assert.equal(entry.done, entry.total);
    assert.ok(held < entry.total, JSON.stringify({ held, entry }));
    await toast(page, "Modpack Catalogue Pack is ready");
    const listed = await server.call("list_instances");
    assert.ok(listed.value.some((i) => i.name === "Catalogue Pack"), JSON.stringify(listed.value));
  });
});
