// End-to-end tests of the page's frame in headless Chromium against the real
// dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO). Each test gives the
// dispatcher a fresh temporary HOME / XDG_CONFIG_HOME / XDG_DATA_HOME.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
//   optional: ZARVO_SCREENSHOTS=<folder> (default e2e/screenshots), CHROMIUM=<path>
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "..", "dist");
const shots = process.env.ZARVO_SCREENSHOTS || join(here, "screenshots");
const ipcBin = process.env.ZARVO_IPC_STDIO;
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

function checkSetup() {
  if (!ipcBin) throw new Error("ZARVO_IPC_STDIO is not set: it must name the zarvo-ipc-stdio program (<build>/tests/support/zarvo-ipc-stdio)");
  try {
    accessSync(ipcBin, constants.X_OK);
  } catch {
    throw new Error(`ZARVO_IPC_STDIO=${ipcBin} is not an executable file`);
  }
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page in ${dist}: run "npm run build" first`);
}

let browser;
before(async () => {
  checkSetup();
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: FLAGS });
});
after(async () => {
  await browser?.close();
});

/** A fresh home for the dispatcher, the test server and a page at the main window's size. */
async function session(t, { configHome } = {}) {
  const home = mkdtempSync(join(tmpdir(), "zarvo-e2e-"));
  const env = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: home,
    XDG_CONFIG_HOME: configHome?.(home) ?? join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    ZARVO_NO_MIGRATE: "1",
  };
  const server = await startServer({ dist, ipcBin, env, assetRoot: home });
  const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: "cs-CZ" });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  t.after(async () => {
    await context.close();
    await server.close();
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page threw");
  });
  return { home, env, server, page };
}

/** Saves settings through the real dispatcher, over its current record. */
async function seedSettings(server, patch) {
  const cur = await server.call("get_settings");
  assert.equal(cur.ok, true, `get_settings failed: ${JSON.stringify(cur.value)}`);
  const r = await server.call("save_settings", { settings: { ...cur.value, ...patch } });
  assert.equal(r.ok, true, `save_settings failed: ${JSON.stringify(r.value)}`);
}

async function openReady(page, url) {
  await page.goto(url);
  await page.locator(".app[data-ready='1']").waitFor({ timeout: 10_000 });
  await page.locator(".splash").waitFor({ state: "detached", timeout: 5_000 });
}

const currentPage = (page) => page.locator(".content .page").getAttribute("data-page");

describe("page frame", () => {
  it("shows the splash, which gives way to the home page", async (t) => {
    const { server, page } = await session(t);
    const started = Date.now();
    await page.goto(server.url);
    await page.locator(".splash").waitFor({ state: "visible" });
    assert.equal(await page.locator(".splash-label").textContent(), "Načítám Zarvo Client");
    await page.locator(".splash").waitFor({ state: "detached", timeout: 10_000 });
    // The splash stays at least for the start-up timer even when loads fail fast.
    assert.ok(Date.now() - started >= 1200, "splash left before the start-up timer");
    assert.equal(await currentPage(page), "home");
    assert.equal(await page.locator(".page-title").textContent(), "Domů");
    // Start-up loads the back end cannot answer yet are not shown as toasts.
    assert.ok(server.calls.some((c) => c.name === "get_settings" && c.ok));
    assert.equal(await page.locator(".toast").count(), 0);
    await page.screenshot({ path: join(shots, "splash-gone-home.png") });
  });

  it("navigates with a history of at most 30 entries and drops forward entries", async (t) => {
    const { server, page } = await session(t);
    await openReady(page, server.url);
    const back = page.getByRole("button", { name: "Zpět" });
    const forward = page.getByRole("button", { name: "Vpřed" });
    assert.equal(await back.isDisabled(), true);

    const order = ["Instance", "Mody", "Servery", "Natáčení", "Klipy", "Přátelé", "Domů"];
    const pages = ["instances", "browse", "servers", "recording", "clips", "friends", "home"];
    for (let n = 0; n < 35; n++) await page.locator(".sidebar").getByRole("button", { name: order[n % 7], exact: true }).click();
    assert.equal(await currentPage(page), pages[34 % 7]);
    assert.equal(await page.locator(".nav-item.active").getAttribute("aria-label"), order[34 % 7]);

    let steps = 0;
    while (!(await back.isDisabled())) {
      await back.click();
      steps++;
      assert.ok(steps <= 40, "back never stops");
    }
    assert.equal(steps, 29, "30 entries in the history");
    // The oldest kept entry is the 6th navigation (index 5).
    assert.equal(await currentPage(page), pages[5]);

    await forward.click();
    await forward.click();
    assert.equal(await currentPage(page), pages[7 % 7]);
    assert.equal(await forward.isDisabled(), false);
    await page.locator(".sidebar").getByRole("button", { name: "Servery", exact: true }).click();
    assert.equal(await currentPage(page), "servers");
    assert.equal(await forward.isDisabled(), true, "forward entries are dropped");
    await back.click();
    assert.equal(await currentPage(page), pages[7 % 7]);
  });

  it("shows toasts, keeps them in the notification list, and do-not-disturb keeps info toasts out", async (t) => {
    const { server, page } = await session(t);
    await openReady(page, server.url);
    const toast = (text) => page.locator(".toast", { hasText: text });

    server.emit("toast", { text: "Modpack je připravený", kind: "success" });
    await toast("Modpack je připravený").waitFor();
    assert.equal(await toast("Modpack je připravený").getAttribute("data-kind"), "success");
    assert.equal(await page.locator(".bell .badge").textContent(), "1");

    const bell = page.getByRole("button", { name: "Oznámení" });
    await bell.click();
    await page.locator(".notif", { hasText: "Modpack je připravený" }).waitFor();
    assert.equal(await page.locator(".bell .badge").count(), 0, "opening marks all read");
    await page.screenshot({ path: join(shots, "notifications.png") });

    await page.locator(".seg-dnd").getByRole("button", { name: "Pořád" }).click();
    await page.locator(".notif-dnd", { hasText: "Nerušit" }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".notif-pop").waitFor({ state: "detached" });
    assert.equal(await page.locator(".bell.bell-dnd").count(), 1);
    // The companion in the game is told too.
    assert.ok(server.calls.some((c) => c.name === "social_set_dnd" && c.args.until === -1));

    server.emit("toast", { text: "Tichá zpráva", kind: "info" });
    server.emit("toast", { text: "Hlasitá chyba", kind: "error" });
    await toast("Hlasitá chyba").waitFor();
    assert.equal(await toast("Tichá zpráva").count(), 0, "info toast kept out during do-not-disturb");
    await bell.click();
    await page.locator(".notif", { hasText: "Tichá zpráva" }).waitFor();
    await page.locator(".notif", { hasText: "Hlasitá chyba" }).waitFor();
    const texts = await page.locator(".notif .notif-text").allTextContents();
    assert.deepEqual(texts.slice(0, 3), ["Hlasitá chyba", "Tichá zpráva", "Modpack je připravený"], "newest first");

    // Do-not-disturb outlives a reload.
    await page.reload();
    await page.locator(".app[data-ready='1']").waitFor();
    assert.equal(await page.locator(".bell.bell-dnd").count(), 1);
  });

  it("applies a saved appearance again after a reload", async (t) => {
    const { server, page, env } = await session(t);
    await seedSettings(server, { onboarded: true, accentColor: "#3b82f6", bgStyle: "midnight" });
    await openReady(page, server.url);
    const picker = page.locator(".dp");
    await picker.waitFor();
    await page.screenshot({ path: join(shots, "design-picker.png") });
    await picker.locator("[data-design-card='arcade']").click();
    await picker.getByRole("button", { name: "Použít" }).click();
    await picker.waitFor({ state: "detached" });
    const look = () =>
      page.evaluate(() => {
        const el = document.documentElement;
        const css = getComputedStyle(el);
        return { design: el.dataset.design, red: css.getPropertyValue("--red").trim(), radius: css.getPropertyValue("--radius").trim() };
      });
    assert.deepEqual(await look(), { design: "arcade", red: "#3b82f6", radius: "6px" });
    // The save went through the dispatcher into the settings file.
    await page.waitForFunction(() => true);
    const saved = JSON.parse(readFileSync(join(env.XDG_CONFIG_HOME, "ZarvoClient", "settings.json"), "utf8"));
    assert.equal(saved.ui.design, "arcade");
    assert.equal(saved.ui.designPicked, true);

    await page.reload();
    await page.locator(".app[data-ready='1']").waitFor();
    assert.deepEqual(await look(), { design: "arcade", red: "#3b82f6", radius: "6px" });
    assert.equal(await picker.count(), 0, "the picker does not come back");
    assert.equal(await page.locator(".sidebar.top").count(), 1, "arcade puts the navigation on top");
  });

  it("shows a failed command as an error toast with its text", async (t) => {
    const { server, page } = await session(t);
    await openReady(page, server.url);
    await page.getByRole("button", { name: "Minimalizovat" }).click();
    const err = page.locator(".toast[data-kind='error']");
    await err.waitFor();
    const failed = server.calls.find((c) => c.name === "plugin:window|minimize");
    assert.ok(failed && !failed.ok, "the dispatcher refused the call");
    assert.equal(await err.locator(".toast-text").textContent(), failed.value);
    // The failure also reached the log.
    assert.ok(server.calls.some((c) => c.name === "log_frontend" && c.args.level === "error" && c.args.message === failed.value));
    await page.screenshot({ path: join(shots, "error-toast.png") });
  });

  it("shows a failed settings save as an error toast with the system's text", async (t) => {
    const { server, page, env } = await session(t);
    await seedSettings(server, { onboarded: true });
    // A folder where the settings file should be: the next save cannot write it.
    const file = join(env.XDG_CONFIG_HOME, "ZarvoClient", "settings.json");
    rmSync(file);
    mkdirSync(file);
    await openReady(page, server.url);
    await page.locator(".dp [data-design-card='forge']").click();
    await page.locator(".dp").getByRole("button", { name: "Použít" }).click();
    const err = page.locator(".toast[data-kind='error']");
    await err.waitFor();
    const failed = server.calls.find((c) => c.name === "save_settings" && c.args.settings?.ui?.design === "forge");
    assert.ok(failed && !failed.ok, "the dispatcher refused the save");
    assert.ok(String(failed.value).length > 0);
    assert.equal(await err.locator(".toast-text").textContent(), failed.value);
  });

  it("loads the log window's page and the clip overlay", async (t) => {
    const { server, page } = await session(t);
    await page.goto(`${server.url}/index.html?window=logs`);
    await page.locator(".logswin h1", { hasText: "Logy" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("logswin-root")), true);
    await page.goto(`${server.url}/overlay`);
    assert.equal(await page.title(), "Torvane Clips overlay");
    assert.equal(await page.locator("#card").isHidden(), true);
    // The stream must be open before the event is pushed.
    await page.waitForFunction(() => !!window.__ZARVO__);
    await page.waitForTimeout(300);
    server.emit("overlay", { title: "Klip uložen", sub: "2025-06-01 21-14-03.mp4", kind: "saved" });
    await page.locator("#card.saved.show").waitFor();
    assert.equal(await page.locator("#title").textContent(), "Klip uložen");
    await page.locator("#card").waitFor({ state: "hidden", timeout: 6000 });
    await page.waitForTimeout(200);
    assert.ok(server.calls.some((c) => c.name === "clips_overlay_hide"), "the card's end hides the window");
  });
});

describe("screenshots of the designs", () => {
  for (const design of ["life", "forge", "arcade", "classic"]) {
    it(`main window in the ${design} design`, async (t) => {
      const { server, page } = await session(t);
      await seedSettings(server, {
        onboarded: true,
        ui: { design, designPicked: true, shortcuts: [] },
        language: design === "forge" ? "en" : "cs",
      });
      await openReady(page, server.url);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.design), design);
      server.emit("toast", { text: design === "forge" ? "Instance is ready to play" : "Instance je připravená ke hraní", kind: "success" });
      await page.locator(".toast").first().waitFor();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(shots, `main-${design}.png`) });
      if (design === "classic") {
        await page.locator(".sidebar").getByRole("button", { name: "Servery", exact: true }).click();
        await page.screenshot({ path: join(shots, `main-${design}-servers.png`) });
      }
    });
  }
});
