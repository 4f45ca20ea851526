// End-to-end tests of the page's frame in headless Chromium against the real
// dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO). Each test gives the
// dispatcher a fresh temporary HOME / XDG_CONFIG_HOME / XDG_DATA_HOME.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio npm run e2e
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), CHROMIUM=<path>
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { startServer } from "./server.mjs";
import { launchBrowser, settled, shot, shots, toast as toastSeen, waitReady, WAIT_MS, watchToasts } from "./session.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const axeScript = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const dist = join(here, "..", "dist");
const ipcBin = process.env.ZARVO_IPC_STDIO;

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
  browser = await launchBrowser();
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
  context.setDefaultTimeout(WAIT_MS);
  await watchToasts(context);
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && consoleErrors.push({ text: m.text(), url: m.location()?.url ?? "" }));
  t.after(async () => {
    await context.close();
    await server.close();
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page threw");
  });
  return { home, env, server, page, context, consoleErrors };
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
  await waitReady(page);
}

const currentPage = (page) => page.locator(".content .page").getAttribute("data-page");

/** A new window size, once the page has laid itself out for it (two frames after the resize). */
async function resize(page, width, height) {
  await page.setViewportSize({ width, height });
  await page.waitForFunction((w) => innerWidth === w, width);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** Polls pred until it holds; fails after limitMs. */
async function until(what, pred, limitMs = WAIT_MS) {
  const end = Date.now() + limitMs;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe("page frame", () => {
  it("shows the splash, which gives way to the home page", async (t) => {
    const { server, page } = await session(t);
    const started = Date.now();
    await page.goto(server.url);
    await page.locator(".splash").waitFor({ state: "visible" });
    assert.equal(await page.locator(".splash-label").textContent(), "Načítám Zarvo Client");
    await page.locator(".splash").waitFor({ state: "detached" });
    // The splash stays at least for the start-up timer even when loads fail fast.
    assert.ok(Date.now() - started >= 1200, "splash left before the start-up timer");
    assert.equal(await currentPage(page), "home");
    assert.equal(await page.locator(".page-title").textContent(), "Domů");
    // Start-up loads the back end cannot answer yet are not shown as toasts.
    assert.ok(server.calls.some((c) => c.name === "get_settings" && c.ok));
    assert.equal(await page.locator(".toast").count(), 0);
    await shot(page, "splash-gone-home");
  });

  it("an English user's splash is English from its first paint, a Czech one's Czech again", async (t) => {
    const { server, page } = await session(t);
    await seedSettings(server, { onboarded: true, language: "en", ui: { designPicked: true } });
    await page.addInitScript(() => {
      document.addEventListener("DOMContentLoaded", () => {
        window.__splashAtStart = [document.querySelector(".splash-label")?.textContent, document.querySelector(".splash-bar")?.getAttribute("aria-label"), document.documentElement.lang];
      });
    });
    // The first start cannot know; from then on the page remembers.
    await openReady(page, server.url);
    await page.reload();
    await page.locator(".app[data-ready='1']").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__splashAtStart), ["Loading Zarvo Client", "Loading Zarvo Client", "en"]);
    await seedSettings(server, { language: "cs" });
    await page.reload();
    await page.locator(".app[data-ready='1']").waitFor();
    await page.reload();
    await page.locator(".app[data-ready='1']").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__splashAtStart), ["Načítám Zarvo Client", "Načítám Zarvo Client", "cs"]);
  });

  it("navigates with a history of at most 30 entries and drops forward entries", async (t) => {
    const { server, page } = await session(t);
    // Past the first-run guide, which a fresh home shows over the frame.
    await seedSettings(server, { onboarded: true, ui: { designPicked: true } });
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
    // Past the first-run guide, which a fresh home shows over the frame.
    await seedSettings(server, { onboarded: true, ui: { designPicked: true } });
    await openReady(page, server.url);
    const toast = (text) => page.locator(".toast", { hasText: text });

    server.emit("toast", { text: "Modpack je připravený", kind: "success" });
    await toastSeen(page, "Modpack je připravený", { kind: "success" });
    await until("the toast in the notification count", async () => JSON.stringify(await page.locator(".bell .badge").allTextContents()) === '["1"]');
    // A screen reader hears the count the badge shows, in the name that holds the badge's text.
    await page.getByRole("button", { name: "Oznámení, 1 nepřečtené", exact: true }).waitFor();

    const bell = page.getByRole("button", { name: "Oznámení" });
    await bell.click();
    await page.locator(".notif", { hasText: "Modpack je připravený" }).waitFor();
    // Opening marks all read, from the list's effect a frame after it shows.
    await until("opening to mark all read", async () => (await page.locator(".bell .badge").count()) === 0);
    await shot(page, "notifications");

    await page.locator(".seg-dnd").getByRole("button", { name: "Pořád" }).click();
    await page.locator(".notif-dnd", { hasText: "Nerušit" }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".notif-pop").waitFor({ state: "detached" });
    assert.equal(await page.locator(".bell.bell-dnd").count(), 1);
    // The companion in the game is told too.
    assert.ok(server.calls.some((c) => c.name === "social_set_dnd" && c.args.until === -1));

    server.emit("toast", { text: "Tichá zpráva", kind: "info" });
    server.emit("toast", { text: "Hlasitá chyba", kind: "error" });
    await toastSeen(page, "Hlasitá chyba", { kind: "error" });
    assert.equal(await toast("Tichá zpráva").count(), 0, "info toast kept out during do-not-disturb");
    assert.deepEqual(await page.evaluate(() => window.__toastsSeen.map((t) => t.text)), [], "nor was it shown for a moment");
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
    await shot(page, "design-picker");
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
    // Past the first-run guide, which a fresh home shows over the frame.
    await seedSettings(server, { onboarded: true, ui: { designPicked: true } });
    await openReady(page, server.url);
    await page.getByRole("button", { name: "Minimalizovat" }).click();
    const err = page.locator(".toast[data-kind='error']");
    await err.waitFor();
    const failed = server.calls.find((c) => c.name === "plugin:window|minimize");
    assert.ok(failed && !failed.ok, "the dispatcher refused the call");
    assert.equal(await err.locator(".toast-text").textContent(), failed.value);
    // The failure also reached the log.
    assert.ok(server.calls.some((c) => c.name === "log_frontend" && c.args.level === "error" && c.args.message === failed.value));
    await shot(page, "error-toast");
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
    // The page's event streams, so the test can tell when one is open.
    await page.addInitScript(() => {
      const Real = window.EventSource;
      window.__streams = [];
      window.EventSource = class extends Real {
        constructor(...a) {
          super(...a);
          window.__streams.push(this);
        }
      };
    });
    await page.goto(`${server.url}/overlay`);
    assert.equal(await page.title(), "Torvane Clips overlay");
    assert.equal(await page.locator("#card").isHidden(), true);
    // The stream must be open before the event is pushed: open means the server holds it.
    await page.waitForFunction(() => window.__streams?.some((s) => s.readyState === EventSource.OPEN));
    server.emit("overlay", { title: "Klip uložen", sub: "2025-06-01 21-14-03.mp4", kind: "saved" });
    await page.locator("#card.saved.show").waitFor();
    assert.equal(await page.locator("#title").textContent(), "Klip uložen");
    // How long it stays is the clips page's test, on the page's own clock.
    await page.locator("#card").waitFor({ state: "hidden" });
    await until("the card's end hides the window", () => server.calls.some((c) => c.name === "clips_overlay_hide"));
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
      await settled(page, ".toasts");
      await shot(page, `main-${design}`);
      if (design === "classic") {
        await page.locator(".sidebar").getByRole("button", { name: "Servery", exact: true }).click();
        await shot(page, `main-${design}-servers`);
      }
    });
  }
});

// ---- the frame as a new user meets it: every size, keyboard, contrast ----

const DESIGNS = ["life", "forge", "arcade", "classic"];
const SIZES = [
  { name: "min", width: 480, height: 520 },
  { name: "default", width: 1180, height: 720 },
  { name: "common", width: 1280, height: 800 },
];
const MORE = { cs: "Více", en: "More" };
const LARGE = { name: "large", width: 1920, height: 1080 };
const ENTRIES = {
  cs: ["Domů", "Instance", "Mody", "Servery", "Natáčení", "Klipy", "Přátelé", "Vzhled", "Nastavení", "Hledat", "Oznámení"],
  en: ["Home", "Instances", "Mods", "Servers", "Recording", "Clips", "Friends", "Appearance", "Settings", "Search", "Notifications"],
};
const ACCOUNT = { cs: "Přidat účet", en: "Add account" };
const MUSIC = { cs: "Hudba", en: "Music" };
/** The page each navigation entry opens. */
const OPENS = {
  cs: { Domů: "home", Instance: "instances", Mody: "browse", Servery: "servers", Natáčení: "recording", Klipy: "clips", Přátelé: "friends", Vzhled: "settings", Nastavení: "settings" },
  en: { Home: "home", Instances: "instances", Mods: "browse", Servers: "servers", Recording: "recording", Clips: "clips", Friends: "friends", Appearance: "settings", Settings: "settings" },
};

/**
 * Tabs through the whole page from the top. For every control of the
 * navigation that takes the focus: its accessible name, and whether the
 * point in its middle shows that very control (on screen, not cut off by a
 * scrolling box, not covered).
 */
async function walkNavigation(page) {
  // Names as the browser's accessibility tree gives them to a screen reader.
  const cdp = await page.context().newCDPSession(page);
  const axName = async () => {
    const { result } = await cdp.send("Runtime.evaluate", { expression: "document.activeElement" });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { objectId: result.objectId, fetchRelatives: false });
    return nodes.find((n) => !n.ignored)?.name?.value ?? "";
  };
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    window.scrollTo(0, 0);
  });
  const seen = [];
  for (let n = 0; n < 80; n++) {
    await page.keyboard.press("Tab");
    // What the user sees: the frame after the focus moved (and scrolled), read in the same call.
    const f = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      const inView = r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
      return {
        inNav: !!el.closest(".sidebar"),
        visible: inView && !!hit && (hit === el || el.contains(hit)),
        why: `rect ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)} hit ${hit?.className?.baseVal ?? hit?.className} ns ${(() => { const n = document.querySelector(".nav-scroll"); const q = n.getBoundingClientRect(); return `${n.scrollLeft}/${n.scrollWidth}/${n.clientWidth} at ${Math.round(q.left)}-${Math.round(q.right)}`; })()}`,
        id: el.dataset.walk || (el.dataset.walk = String(Math.random())),
      };
    });
    if (!f) continue;
    if (seen.length && seen[0].id === f.id) break; // round the page once
    if (f.inNav) f.name = await axName();
    seen.push(f);
  }
  await cdp.detach();
  return seen.filter((f) => f.inNav);
}

async function contrastViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axeScript });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "rule", values: ["color-contrast"] } });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${n.target.join(" ")}: ${n.any.map((a) => a.message).join("; ")}`));
  });
}

describe("the frame at every size, by keyboard, in both languages", () => {
  for (const design of DESIGNS) {
    for (const lang of ["cs", "en"]) {
      it(`${design}, ${lang}: every navigation entry is visible and focusable, text contrast passes AA`, async (t) => {
        const { server, page } = await session(t);
        await seedSettings(server, { onboarded: true, language: lang, ui: { design, designPicked: true } });
        await openReady(page, server.url);
        const want = [...ENTRIES[lang], MUSIC[lang], ACCOUNT[lang]];
        for (const size of SIZES) {
          await resize(page, size.width, size.height);
          const walked = await walkNavigation(page);
          // Every label and heading of the navigation whole, not cut by its box.
          const cut = await page.evaluate(() =>
            [...document.querySelectorAll(".sidebar .nav-label, .sidebar .nav-head")].filter((e) => e.offsetParent && e.scrollWidth > e.clientWidth).map((e) => `${e.textContent} ${e.scrollWidth}/${e.clientWidth}`),
          );
          if (cut.length) await page.screenshot({ path: join(shots, `failed-${design}-${lang}-${size.name}-cut.png`) });
          assert.deepEqual(cut, [], `${size.name}: labels cut`);
          // The label first, then what goes with it ("Search Ctrl K", "Notifications, 2 unread").
          // Names of text in capitals (the arcade bar) come in capitals.
          const named = (f, name) => {
            const got = f.name.toLocaleLowerCase(lang), want = name.toLocaleLowerCase(lang);
            return got === want || (got.startsWith(want) && /^\W/u.test(got.slice(want.length)));
          };
          // The top bar keeps what does not fit in its "More" menu: reached by keyboard, each entry whole.
          const missing = want.filter((name) => !walked.some((f) => named(f, name)));
          const inMenu = new Set();
          if (missing.length && design === "arcade") {
            const more = walked.find((f) => named(f, MORE[lang]));
            assert.ok(more?.visible, `${size.name}: ${missing.join(", ")} not in the bar and no visible "${MORE[lang]}" (walked: ${walked.map((f) => f.name).join(", ")})`);
            await page.locator(".nav-more .nav-item").focus();
            await page.keyboard.press("Enter");
            const menu = page.getByRole("menu", { name: MORE[lang] });
            await menu.waitFor();
            const items = await menu.getByRole("menuitem").evaluateAll((els) =>
              els.map((e) => {
                const r = e.getBoundingClientRect();
                return { name: e.textContent, whole: e.scrollWidth <= e.clientWidth && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight };
              }),
            );
            assert.ok(await page.evaluate(() => document.activeElement?.getAttribute("role") === "menuitem"), "the menu takes the focus");
            for (const name of missing) assert.ok(items.some((i) => i.name === name && i.whole), `${size.name}: "${name}" not whole in the menu: ${JSON.stringify(items)}`);
            await shot(page, `frame-${design}-${lang}-${size.name}-more`);
            await page.keyboard.press("Escape");
            await menu.waitFor({ state: "detached" });
            assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".nav-more")), true, "Escape gives the focus back");
            // Each of its entries works by keyboard: Home, arrows down to it, Enter opens its page.
            const order = items.map((i) => i.name);
            for (const name of missing) {
              await page.locator(".nav-more .nav-item").focus();
              await page.keyboard.press("Enter");
              await menu.waitFor();
              await page.keyboard.press("Home");
              for (let k = 0; k < order.indexOf(name); k++) await page.keyboard.press("ArrowDown");
              assert.equal(await page.evaluate(() => document.activeElement?.textContent), name, `${size.name}: arrows to "${name}"`);
              await page.keyboard.press("Enter");
              await menu.waitFor({ state: "detached" });
              await page.locator(`.content .page[data-page='${OPENS[lang][name]}']`).waitFor();
              inMenu.add(name);
            }
            await page.locator(".sidebar .nav-item").first().focus();
            await page.keyboard.press("Enter");
            await page.locator(".content .page[data-page='home']").waitFor();
          }
          for (const name of want) {
            if (inMenu.has(name)) continue;
            const hits = walked.filter((f) => named(f, name));
            assert.ok(hits.length > 0, `${size.name}: "${name}" never took the focus (walked: ${walked.map((f) => f.name).join(", ")})`);
            if (!hits.every((f) => f.visible)) await page.screenshot({ path: join(shots, `failed-${design}-${lang}-${size.name}.png`) });
            assert.ok(hits.every((f) => f.visible), `${size.name}: "${name}" took the focus out of sight: ${hits.map((f) => f.why).join(" | ")}`);
          }
          if (size.name === "default" && design !== "arcade") {
            // At the window's default size the side navigation fits whole, no scrolling needed.
            const over = await page.evaluate(() => {
              const n = document.querySelector(".nav-scroll");
              return n.scrollHeight - n.clientHeight;
            });
            assert.ok(over <= 1, `the sidebar overflows by ${over} px at the default size`);
          }
          if (size.name === "min") {
            // The smallest window too: every entry, the account, the music button
            // and the bell in the bar as it stands, none below a scrolling fold.
            const heights = await page.evaluate(() =>
              [".sidebar", ".nav-scroll"].map((sel) => {
                const n = document.querySelector(sel);
                return `${sel} ${n.scrollHeight}/${n.clientHeight}`;
              }),
            );
            for (const h of heights) {
              const [scroll, client] = h.split(" ")[1].split("/");
              if (scroll !== client) await page.screenshot({ path: join(shots, `failed-${design}-${lang}-min-scrolls.png`) });
              assert.equal(scroll, client, `${size.name}: the navigation scrolls (scrollHeight/clientHeight): ${heights.join(", ")}`);
            }
          }
          await shot(page, `frame-${design}-${lang}-${size.name}`);
        }
        await resize(page, LARGE.width, LARGE.height);
        await shot(page, `frame-${design}-${lang}-${LARGE.name}`);

        await page.setViewportSize({ width: 1180, height: 720 });
        server.emit("toast", { text: lang === "en" ? "Instance is ready to play" : "Instance je připravená ke hraní", kind: "success" });
        await page.locator(".toast").first().waitFor();
        await settled(page, ".toasts");
        assert.deepEqual(await contrastViolations(page), [], "text contrast on the frame");
        await page.locator(".sidebar .bell").click();
        await page.locator(".notif-pop").waitFor();
        await settled(page, ".notif-pop");
        assert.deepEqual(await contrastViolations(page), [], "text contrast in the notification centre");
        // The do-not-disturb choices are whole, not cut.
        const cut = await page.locator(".seg-dnd button").evaluateAll((bs) => bs.filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.textContent));
        assert.deepEqual(cut, [], "do-not-disturb labels cut");
      });
    }
  }

  it("walks the pages by keyboard: Enter opens each page once, the current one adds no history", async (t) => {
    const { server, page } = await session(t);
    await seedSettings(server, { onboarded: true, ui: { design: "classic", designPicked: true } });
    await openReady(page, server.url);
    await page.setViewportSize({ width: 480, height: 520 });
    const pages = { Domů: "home", Instance: "instances", Mody: "browse", Servery: "servers", Natáčení: "recording", Klipy: "clips", Přátelé: "friends", Nastavení: "settings" };
    await page.evaluate(() => document.activeElement?.blur?.());
    const opened = new Set();
    for (let n = 0; n < 60 && opened.size < Object.keys(pages).length; n++) {
      await page.keyboard.press("Tab");
      const name = await page.evaluate(() => (document.activeElement?.closest(".nav-item") ? document.activeElement.getAttribute("aria-label") : null));
      if (!name || !(name in pages)) continue;
      await page.keyboard.press("Enter");
      assert.equal(await currentPage(page), pages[name], `Enter on ${name}`);
      opened.add(name);
    }
    assert.equal(opened.size, Object.keys(pages).length, `opened ${[...opened].join(", ")}`);
    // Choosing the page already shown leaves the history as it is.
    const back = page.getByRole("button", { name: "Zpět" });
    await page.keyboard.press("Enter");
    await back.click();
    assert.notEqual(await currentPage(page), "settings");
  });

  it("the design picker keeps the focus inside and the Tab order reaches Apply", async (t) => {
    const { server, page } = await session(t);
    await seedSettings(server, { onboarded: true, language: "en" });
    await page.setViewportSize({ width: 480, height: 520 });
    await openReady(page, server.url);
    const picker = page.locator(".dp");
    await picker.waitFor();
    // Fits the smallest window: nothing wider than it, cards not squeezed.
    const fit = await page.evaluate(() => {
      const dp = document.querySelector(".dp").getBoundingClientRect();
      const cards = [...document.querySelectorAll(".dp-card")].map((c) => c.getBoundingClientRect().width);
      return { left: dp.left, right: dp.right, width: innerWidth, narrowest: Math.min(...cards), scroll: document.documentElement.scrollWidth };
    });
    assert.ok(fit.left >= 0 && fit.right <= fit.width && fit.scroll <= fit.width, `picker fits: ${JSON.stringify(fit)}`);
    assert.ok(fit.narrowest >= 150, `cards at least 150 px: ${fit.narrowest}`);
    await shot(page, "design-picker-min");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".dp")), true, "the picker takes the focus");
    const outside = [];
    for (let n = 0; n < 12; n++) {
      await page.keyboard.press("Tab");
      if (!(await page.evaluate(() => !!document.activeElement?.closest(".dp")))) outside.push(n);
    }
    assert.deepEqual(outside, [], "Tab left the picker");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".dp")), true);
    // Choose forge and apply, keyboard only.
    for (let n = 0; n < 8; n++) {
      if ((await page.evaluate(() => document.activeElement?.dataset.designCard)) === "forge") break;
      await page.keyboard.press("Tab");
    }
    await page.keyboard.press("Enter");
    for (let n = 0; n < 8; n++) {
      if ((await page.evaluate(() => document.activeElement?.textContent)) === "Apply") break;
      await page.keyboard.press("Tab");
    }
    await page.keyboard.press("Enter");
    await picker.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.design), "forge");
  });

  for (const [lang, width, height] of [
    ["cs", 480, 520],
    ["en", 480, 520],
    ["cs", 1180, 720],
  ]) {
    it(`${lang}, ${width}×${height}: the design picker's Apply stays in view and toasts keep clear of its controls`, async (t) => {
      const { server, page } = await session(t);
      await seedSettings(server, { onboarded: true, language: lang });
      await page.setViewportSize({ width, height });
      await openReady(page, server.url);
      const picker = page.locator(".dp");
      await picker.waitFor();
      await settled(page, ".dp-back");
      const apply = picker.getByRole("button", { name: lang === "cs" ? "Použít" : "Apply", exact: true });
      const inView = () =>
        apply.evaluate((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.top >= 0 && r.bottom <= innerHeight && !!hit && (hit === b || b.contains(hit));
        });
      assert.equal(await inView(), true, "Apply needs scrolling");
      for (let n = 1; n <= 3; n++) server.emit("toast", { text: `Zpráva ${n}\ndruhý řádek`, kind: n === 3 ? "error" : "info" });
      await page.locator(".toast", { hasText: "Zpráva 3" }).waitFor();
      await settled(page, ".toasts");
      await settled(page, ".dp-back");
      const overlaps = await page.evaluate(() => {
        const boxes = [...document.querySelectorAll(".toast")].map((t) => t.getBoundingClientRect());
        const cut = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        // A card scrolled out of its list is not shown: only what is visible of each control counts.
        const list = document.querySelector(".dp-cards").getBoundingClientRect();
        const visible = (c) => {
          const r = c.getBoundingClientRect();
          if (!c.closest(".dp-cards")) return r;
          const top = Math.max(r.top, list.top), bottom = Math.min(r.bottom, list.bottom);
          return top < bottom ? { left: r.left, right: r.right, top, bottom } : null;
        };
        return [...document.querySelectorAll(".dp button")].filter((c) => {
          const r = visible(c);
          return r && boxes.some((t) => cut(t, r));
        }).map((c) => c.textContent.slice(0, 30));
      });
      await shot(page, `design-picker-toasts-${lang}-${width}`);
      assert.deepEqual(overlaps, [], "toasts over the picker's controls");
      assert.equal(await inView(), true, "Apply in view with the toasts up");
      await apply.click();
      await picker.waitFor({ state: "detached" });
    });
  }

  it("starts with the splash as its first paint, reports it once, and calls nothing that fails", async (t) => {
    const { server, page, consoleErrors } = await session(t);
    // What the splash looks like when the document is first laid out, read in the page
    // itself: under load the test may only look after the splash has given way.
    await page.addInitScript(() => {
      document.addEventListener("DOMContentLoaded", () => {
        const el = document.getElementById("splash");
        window.__splashAtStart = el && getComputedStyle(el).display !== "none" && getComputedStyle(el).backgroundColor;
      });
    });
    await page.goto(server.url);
    const painted = () => server.calls.filter((c) => c.name === "log_frontend" && c.args.message === "first paint");
    await until("the first paint's report", () => painted().length > 0);
    assert.equal(painted().length, 1, "first paint reported");
    assert.equal(painted()[0].args.level, "info");
    // The first screenshot after the report shows the splash, not an empty window.
    await shot(page, "first-paint");
    const splash = await page.evaluate(() => window.__splashAtStart);
    assert.equal(splash, "rgb(8, 8, 10)", "the splash in the window's own colour");
    await waitReady(page);
    // Two frames on, and a command of the page's own answered: a second report would be in by now.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => fetch("/ipc/get_settings", { method: "POST", body: "{}" }).then((r) => r.ok));
    assert.equal(painted().length, 1, "reported once");
    // The browser's own note on a command of a subsystem not built yet is the transport's;
    // anything else, and anything the page writes itself, counts.
    // So is a failed ask of what this machine lacks (the download site over https, a desktop session
    // bus with media players, the featured game servers the home pings): the page shows nothing for
    // it, or the server as offline, as a user offline or without one sees.
    const ABSENT_HERE = new Set(["check_update_manual", "media_state", "ping_server"]);
    const unbuilt = (c) => !c.ok && (c.value === "Tahle funkce zatím není k dispozici" || ABSENT_HERE.has(c.name));
    const notFound = new Set(server.calls.filter(unbuilt).map((c) => `/ipc/${c.name}`));
    const own = consoleErrors.filter((e) => !(/^Failed to load resource: .* 400/.test(e.text) && notFound.has(new URL(e.url, server.url).pathname)));
    assert.deepEqual(own, [], "console errors at start");
    // Subsystems not built yet answer that the feature is not there; nothing else may fail.
    const failed = server.calls.filter((c) => !c.ok && !unbuilt(c)).map((c) => `${c.name}: ${c.value}`);
    assert.deepEqual(failed, [], "commands that failed at start");
    // The home's friends ask for the session's state; signed out, nothing reaches the service.
    assert.deepEqual(
      server.calls.filter((c) => c.name.startsWith("social_") && c.name !== "social_status").map((c) => c.name),
      [],
      "the social service is not called at start",
    );
    assert.equal(await page.locator(".toast").count(), 0);
  });

  it("shows at most four toasts, never over the title bar, each with a close button", async (t) => {
    const { server, page } = await session(t);
    await page.setViewportSize({ width: 480, height: 520 });
    await openReady(page, server.url);
    for (let n = 1; n <= 8; n++) server.emit("toast", { text: `Zpráva ${n}\ndruhý řádek`, kind: n === 8 ? "error" : "info" });
    await page.locator(".toast", { hasText: "Zpráva 8" }).waitFor();
    assert.equal(await page.locator(".toast").count(), 4);
    const { top, bar } = await page.evaluate(() => ({
      top: Math.min(...[...document.querySelectorAll(".toast")].map((e) => e.getBoundingClientRect().top)),
      bar: document.querySelector(".titlebar").getBoundingClientRect().bottom,
    }));
    await shot(page, "toasts-min");
    assert.ok(top >= bar, `toasts start at ${top}, the title bar ends at ${bar}`);
    await page.locator(".toast", { hasText: "Zpráva 8" }).getByRole("button", { name: "Zavřít" }).click();
    await page.locator(".toast", { hasText: "Zpráva 8" }).waitFor({ state: "detached" });
    assert.equal(await page.locator(".bell .badge").textContent(), "8", "every toast is in the list");
  });
});
