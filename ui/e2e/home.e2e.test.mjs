// End-to-end tests of the home page's friends, profile and recaps in headless
// Chromium against the real dispatcher (zarvo-ipc-stdio, named by
// ZARVO_IPC_STDIO). The social service's commands are answered by the test,
// which also sends its events; the play history is the real file the launch
// appends to.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), CHROMIUM=<path>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { startServer } from "./server.mjs";
import { launchBrowser, shot, shots, toast, waitReady, WAIT_MS, watchToasts } from "./session.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const axeScript = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const dist = join(here, "..", "dist");
const ipcBin = process.env.ZARVO_IPC_STDIO;

let browser;
before(async () => {
  if (!ipcBin) throw new Error("ZARVO_IPC_STDIO is not set: it must name the zarvo-ipc-stdio program");
  mkdirSync(shots, { recursive: true });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const utc = (y, m, d, h = 12) => Math.floor(Date.UTC(y, m, d, h) / 1000);

/** A fresh home, the test server and a page whose clock stands at `now`. */
async function session(t, { lang = "cs", design = "life", now, history = [], scripted = {} }) {
  const home = mkdtempSync(join(tmpdir(), "zarvo-e2e-home-"));
  const data = join(home, ".local", "share");
  mkdirSync(join(data, "ZarvoClient"), { recursive: true });
  // The history file as the launch appends it: one compact record a line.
  writeFileSync(join(data, "ZarvoClient", "history.jsonl"), history.map((s) => JSON.stringify(s) + "\n").join(""));
  const env = { PATH: process.env.PATH, LANG: "C.UTF-8", HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_DATA_HOME: data, ZARVO_NO_MIGRATE: "1" };
  const launched = [];
  const server = await startServer({
    dist,
    ipcBin,
    env,
    assetRoot: home,
    scripted: {
      launch_instance: (a) => {
        launched.push(a);
        return null;
      },
      ...scripted,
    },
  });
  const cur = await server.call("get_settings");
  assert.equal((await server.call("save_settings", { settings: { ...cur.value, onboarded: true, language: lang, ui: { design, designPicked: true } } })).ok, true);
  const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: lang === "en" ? "en-GB" : "cs-CZ", timezoneId: "Europe/Prague" });
  context.setDefaultTimeout(WAIT_MS);
  await watchToasts(context);
  const page = await context.newPage();
  await page.clock.setFixedTime(now);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  t.after(async () => {
    await context.close();
    await server.close();
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page threw");
  });
  return { server, page, context, home, launched };
}

async function openReady(page, url) {
  await page.goto(url);
  await waitReady(page);
}

async function makeInstance(server, home, o, playtimeSecs = 0) {
  const r = await server.call("create_instance", { instance: { loaderVersion: "", ...o }, packs: [], optimize: false });
  assert.equal(r.ok, true, `create_instance failed: ${JSON.stringify(r.value)}`);
  if (playtimeSecs) {
    // What finished games leave in the record.
    const file = join(home, ".local", "share", "ZarvoClient", "instances", r.value.id, "instance.json");
    writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, "utf8")), playtimeSecs }));
  }
  return r.value;
}


async function contrastViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axeScript });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "rule", values: ["color-contrast"] } });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${n.target.join(" ")}: ${n.any.map((a) => a.message).join("; ")}`));
  });
}

/** Width and height from a PNG's header. */
function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString("latin1"), "PNG");
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

const S = (o) => ({ instance: "x", name: "Survival", mc: "1.21.11", loader: "fabric", placeKind: "world", place: "Svět", start: utc(2026, 1, 10), secs: 600, ...o });

describe("profile and recaps", () => {
  const history = [
    S({ start: utc(2025, 5, 2), secs: 900, placeKind: "server", place: "old.example" }),
    S({ name: "SMP", start: utc(2026, 1, 3), secs: 5400, placeKind: "server", place: "smp.example", mc: "26.2" }),
    S({ name: "Survival", start: utc(2026, 1, 12), secs: 1800, placeKind: "server", place: "hub.example" }),
    S({ name: "Survival", start: utc(2026, 1, 20), secs: 3700 }),
  ];

  it("the month's recap is announced once; its slides and picture; the profile counts every instance's time", async (t) => {
    const out = mkdtempSync(join(tmpdir(), "zarvo-e2e-png-"));
    t.after(() => rmSync(out, { recursive: true, force: true }));
    const picked = join(out, "recap.png");
    const { server, page, home } = await session(t, {
      now: new Date("2026-03-03T09:00:00Z"),
      history,
      scripted: { "plugin:dialog|save": () => picked },
    });
    assert.equal((await server.call("add_offline_account", { name: "Steve" })).ok, true);
    await makeInstance(server, home, { name: "Survival", mcVersion: "1.21.11", loader: "fabric" }, 40_000);
    await makeInstance(server, home, { name: "SMP", mcVersion: "26.2", loader: "fabric" }, 6_000);
    await openReady(page, server.url);
    await toast(page, "Tvůj únor 2026 v Zarvou je připravený, najdeš ho na Domů");
    // The life stage shows the account's player (or says the 3D view could not start).
    await page.locator(".life-player canvas[data-ready='1'], .life-player .player-model-fail").first().waitFor();
    await shot(page, "home-life-player-cs");

    // A second visit in the same month does not announce it again.
    await page.reload();
    await page.getByRole("button", { name: "Můj profil" }).waitFor();
    assert.equal(await page.locator(".toast", { hasText: "je připravený" }).count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("zarvo.monthly.2026-1")), "1");
    // Outside December and January's first week there is no yearly recap on offer.
    assert.equal(await page.getByRole("button", { name: /^Zarvo Wrapped/ }).count(), 0);

    await page.getByRole("button", { name: "Tvůj únor 2026" }).click();
    const recap = page.getByRole("dialog", { name: "Tvůj únor 2026 v Zarvou" });
    await recap.waitFor();
    const seen = [];
    for (;;) {
      const slide = recap.locator(".recap-slide");
      seen.push([await slide.getAttribute("data-slide"), await slide.locator(".recap-value").textContent()]);
      if (seen.length === 1) await shot(page, "recap-month-cs");
      const next = recap.getByRole("button", { name: "Dál" });
      if (!(await next.count())) break;
      await next.click();
      await recap.locator(".recap-count", { hasText: `${seen.length + 1} / ` }).waitFor();
    }
    // February only (10 900 s), ranked by its sessions; no clips, no PvP.
    assert.deepEqual(seen, [
      ["hours", "3,0 h"],
      ["instance", "Survival"],
      ["server", "smp.example"],
      ["version", "1.21.11"],
      ["longest", "1 h 30 min"],
    ]);
    assert.deepEqual(await contrastViolations(page), []);
    await recap.getByRole("button", { name: "Uložit obrázek" }).click();
    await toast(page, "Obrázek uložen");
    const saved = server.calls.find((c) => c.name === "plugin:dialog|save");
    assert.equal(saved.args.options.defaultPath, "zarvo-wrapped-2026-2.png");
    assert.deepEqual(pngSize(readFileSync(picked)), [1200, 630]);
    writeFileSync(join(shots, "share-picture-month-cs.png"), readFileSync(picked));
    await page.keyboard.press("Escape");
    await recap.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Můj profil" }).click();
    const profile = page.getByRole("dialog", { name: "Můj profil" });
    await profile.waitFor();
    // The figures come from several reads; the grid is drawn once they are in.
    await profile.locator(".profile-grid > div").first().waitFor();
    const grid = Object.fromEntries(
      await profile.locator(".profile-grid > div").evaluateAll((rows) => rows.map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent])),
    );
    // The instances' 46 000 s outweigh the history's 11 800 s; the top instance is the one with most time.
    assert.deepEqual(grid, { Odehráno: "12 h 46 min", "Nejhranější instance": "Survival", "Oblíbený server": "smp.example", Klipy: "0", Tajemství: "0 / 10" });
    await shot(page, "profile-cs");
    assert.deepEqual(await contrastViolations(page), []);
    await profile.getByRole("button", { name: "Zarvo Wrapped 2026" }).click();
    const wrapped = page.getByRole("dialog", { name: "Zarvo Wrapped 2026" });
    await wrapped.waitFor();
    await wrapped.getByText("Započítaný je i všechen čas odehraný před touhle verzí.", { exact: false }).waitFor();
  });

  it("in English, with no history: the profile explains; the copy puts a PNG on the clipboard", async (t) => {
    const { server, page, context } = await session(t, { lang: "en", design: "forge", now: new Date("2026-12-20T09:00:00Z") });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    await openReady(page, server.url);
    // December offers the year; the month's recap only in a month's first week.
    await page.getByRole("button", { name: "Zarvo Wrapped 2026" }).waitFor();
    assert.equal(await page.getByRole("button", { name: /^Your / }).count(), 0);
    await page.getByRole("button", { name: "My profile" }).click();
    const profile = page.getByRole("dialog", { name: "My profile" });
    await profile.getByText("Your favourite server and other details are counted from this version on, as you play.").waitFor();
    await shot(page, "profile-en");
    await profile.getByRole("button", { name: "Copy for sharing" }).click();
    await toast(page, "The picture is on the clipboard");
    const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((i) => i.types));
    assert.deepEqual(types, ["image/png"]);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Zarvo Wrapped 2026" }).click();
    const wrapped = page.getByRole("dialog", { name: "Zarvo Wrapped 2026" });
    await wrapped.getByText("Nothing recorded for this period yet.").waitFor();
  });
});

describe("friends on the home page", () => {
  const friends = [
    { uuid: "u-kuba", name: "Kuba", online: true, presence: { state: "playing", server: "mc.example", instance: "SMP", mc: "1.21.11" } },
    { uuid: "u-ema", name: "Ema", online: true, presence: { state: "playing", server: "old.example", mc: "1.8.9" } },
    { uuid: "u-petr", name: "Petr", online: true, presence: { state: "online" } },
    { uuid: "u-off", name: "Offline", online: false, presence: null },
  ];
  const social = (list) => ({
    social_status: () => ({ signedIn: true, uuid: "me" }),
    social_get: (a) => {
      if (a.path !== "/friends") throw new Error(`unexpected path ${a.path}`);
      return { friends: list() };
    },
  });

  for (const lang of ["cs", "en"]) {
    it(`classic, ${lang}: the pill, the card, joining, and live presence`, async (t) => {
      let list = friends;
      const { server, page, home, launched } = await session(t, { lang, design: "classic", now: new Date("2026-05-20T09:00:00Z"), scripted: social(() => list) });
      const inst = await makeInstance(server, home, { name: "Moje SMP", mcVersion: "1.21.11", loader: "fabric" });
      await openReady(page, server.url);
      const cs = lang === "cs";
      await page.locator(".friends-pill", { hasText: cs ? "2 kamarádi hrají" : "2 friends playing" }).waitFor();
      const card = page.locator(".friends-card");
      // On a server first, then the rest; offline friends are not shown.
      assert.deepEqual(await card.locator(".friend-text b").allTextContents(), ["Kuba", "Ema", "Petr"]);
      assert.equal(await card.locator("[data-friend='u-petr'] .friend-text span").textContent(), cs ? "V launcheru" : "In the launcher");
      assert.equal(await card.getByRole("button", { name: "3 online" }).count(), 1);
      await shot(page, `home-classic-friends-${lang}`);
      assert.deepEqual(await contrastViolations(page), []);

      // Ema plays a version this launcher has no instance of.
      await card.locator("[data-friend='u-ema']").getByRole("button").click();
      await toast(page, cs ? "Nemáš instanci pro Minecraft 1.8.9 — vytvoř ji a zkus to znovu" : "You have no instance for Minecraft 1.8.9", { kind: "error" });
      assert.deepEqual(launched, []);
      await card.locator("[data-friend='u-kuba']").getByRole("button").click();
      await toast(page, cs ? "Připojuješ se k Kuba na mc.example" : "Joining Kuba on mc.example", { kind: "info" });
      await page.waitForFunction(() => document.querySelector(".launch-ov") !== null);
      assert.deepEqual(launched, [{ id: inst.id, server: "mc.example" }]);
      await page.locator(".launch-ov").getByRole("button", { name: cs ? "Skrýt" : "Hide" }).click();

      // A presence event moves Kuba off his server.
      server.emit("social-event", { type: "presence", uuid: "u-kuba", online: true, presence: { state: "online" } });
      await page.locator(".friends-pill", { hasText: cs ? "1 kamarád hraje" : "1 friend playing" }).waitFor();
      assert.deepEqual(await card.locator(".friend-text b").allTextContents(), ["Ema", "Kuba", "Petr"]);

      // Streamer mode masks the server.
      const cur = await server.call("get_settings");
      await server.call("save_settings", { settings: { ...cur.value, streamerMode: true } });
      list = friends.slice(1);
      await page.reload();
      await card.locator("[data-friend='u-ema'] .friend-text span", { hasText: cs ? "Hraje na ••••••" : "Playing on ••••••" }).waitFor();
      list = [];
      server.emit("social-event", { type: "friend-removed" });
      await card.getByText(cs ? "Přidej si kamarády a hrajte spolu." : "Add friends and play together.").waitFor();
      await card.getByRole("button", { name: cs ? "Všichni" : "All" }).waitFor();
    });
  }
});
