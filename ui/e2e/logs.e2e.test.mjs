// End-to-end tests of the log window's page (index.html?window=logs) in
// headless Chromium against the real dispatcher: real launches of the
// stand-in game from zarvo-game-world, whose output reaches the window as
// the back end's "game-start", "game-log" and "game-exit" events. Only the
// shell's operations (window buttons, the opener) are answered by the test.
// Where the machine has no JDK the tests skip.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/logs.e2e.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { axeViolations, cutText, freshHome, makeInstance, shot, killGamesOf, startPage, traceFrames, until, useBrowser, useGameWorld } from "./session.mjs";

const VERSION = "1.21.4";
const SLOW = { timeout: 90_000 };
const PLAIN = 3100;

useBrowser();

const game = useGameWorld(VERSION, "logs");


const TEXT = {
  cs: { none: "Log se objeví, až spustíš hru.", waiting: "Čekám na výstup hry…", filter: "Filtrovat…", copy: "Kopírovat", folder: "Složka s logy", min: "Minimalizovat", close: "Zavřít", brand: "Zarvo · Logy" },
  en: { none: "Logs show up once a game starts.", waiting: "Waiting for game output…", filter: "Filter…", copy: "Copy", folder: "Logs folder", min: "Minimize", close: "Close", brand: "Zarvo · Logs" },
};

/** The log window of a fresh home with two stand-in instances; copies and shell operations are recorded. */
async function logsSession(t, lang, viewport = { width: 760, height: 520 }) {
  if (game.skipWhy) {
    t.skip(game.skipWhy);
    return null;
  }
  const { home, env } = freshHome("zarvo-e2e-logs-");
  const shell = [];
  const { server, page } = await startPage(t, {
    home,
    env: { ...env, ZARVO_ENDPOINTS_FILE: game.world.file },
    lang,
    viewport,
    scripted: {
      "plugin:opener|open_path": (a) => (shell.push(["open_path", a.path]), null),
      "plugin:window|minimize": (a) => (shell.push(["minimize", a.label]), null),
      "plugin:window|close": (a) => (shell.push(["close", a.label]), null),
      "plugin:window|start_dragging": () => null,
    },
    close: () => killGamesOf(home),
  });
  assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
  const long = await makeInstance(server, { name: "Dlouhý", mcVersion: VERSION, loader: "vanilla", ramMb: 512, jvmArgs: `-Dstandin.actions=plain=${PLAIN},hang` });
  const short = await makeInstance(server, { name: "Krátký", mcVersion: VERSION, loader: "vanilla", ramMb: 512, jvmArgs: "-Dstandin.actions=log,exit=0" });
  await page.addInitScript(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t) => void window.__copied.push(t) }, configurable: true });
  });
  await page.goto(`${server.url}/?window=logs`);
  return { home, server, page, shell, long, short };
}

const launch = async (server, id) => {
  const r = await server.call("launch_instance", { id, server: null });
  assert.equal(r.ok, true, JSON.stringify(r.value));
};
const shownCount = (page) => page.locator(".logbox").getAttribute("data-lines").then(Number);
const copied = (page) => page.evaluate(() => window.__copied);

describe("the log window", () => {
  for (const lang of ["cs", "en"]) {
    const txt = TEXT[lang];
    it(`${lang}: tabs of running games, the 3000-line cap without lost or doubled lines, filter, copy, folder and window buttons`, async (t) => {
      const s = await logsSession(t, lang);
      if (!s) return;
      const { server, page, shell, long, short } = s;
      await page.getByText(txt.none).waitFor();
      assert.equal((await page.locator(".lw-brand").textContent()).replace(/\s+/g, " ").trim(), txt.brand);

      await launch(server, long.id);
      const tab = page.getByRole("tab", { name: "Dlouhý" });
      await tab.waitFor(SLOW);
      assert.equal(await tab.getAttribute("aria-selected"), "true");
      // Everything the game wrote, in order: the cap keeps the last lines once past 3000.
      await page.locator(".logbox").waitFor();
      await until("the last plain line", async () => {
        await page.getByRole("button", { name: txt.copy }).click();
        const all = await copied(page);
        return all.length > 0 && all[all.length - 1].endsWith(`plain line ${PLAIN}`);
      }, 90_000);
      const all = (await copied(page)).at(-1).split("\n");
      assert.equal(all.length, await shownCount(page));
      assert.ok(all.length > 2500 && all.length <= 3000, `a capped tab holds ${all.length} lines`);
      // Past the cap the tab holds the newest lines: a contiguous run of the plain lines up to the last.
      const plain = all.filter((l) => l.startsWith("plain line ")).map((l) => Number(l.slice(11)));
      assert.deepEqual(plain, Array.from({ length: plain.length }, (_, i) => PLAIN - plain.length + 1 + i));

      // The filter matches case-insensitively; copy still takes every line of the tab.
      await page.getByRole("textbox", { name: txt.filter }).fill("PLAIN LINE 30");
      const matching = all.filter((l) => l.toLowerCase().includes("plain line 30")).length;
      assert.ok(matching >= 10);
      await until("the filter", async () => (await shownCount(page)) === matching);
      await page.getByRole("button", { name: txt.copy }).click();
      await until("a copy", async () => (await copied(page)).length >= 2);
      assert.equal((await copied(page)).at(-1).split("\n").length, all.length);
      await page.getByRole("textbox", { name: txt.filter }).fill("");

      // A second game: its start adds a tab and selects it; its exit keeps the tab and its lines.
      await launch(server, short.id);
      const second = page.getByRole("tab", { name: "Krátký" });
      await second.waitFor(SLOW);
      await until("the second tab selected", async () => (await second.getAttribute("aria-selected")) === "true");
      await page.getByText("Hello from the stand-in").first().waitFor(SLOW);
      await until("the second game's end", async () => (await second.locator(".lw-dot.live").count()) === 0, 60_000);
      assert.ok((await shownCount(page)) > 0, "the exited game's lines stay");
      assert.equal(await page.locator(".logbox-line.err").count() > 0, true, "an error line is drawn as one");

      // A new start of the same game clears its tab.
      await launch(server, short.id);
      await until("the cleared tab", async () => (await page.locator(".logbox-line.err").count()) === 0 || (await page.getByText(txt.waiting).count()) === 1, 60_000);

      await page.getByRole("button", { name: txt.folder }).click();
      await until("the opener", () => shell.some((x) => x[0] === "open_path"));
      assert.match(shell.find((x) => x[0] === "open_path")[1], new RegExp(`${short.id}.*logs$`));
      await page.getByRole("button", { name: txt.min }).click();
      await page.getByRole("button", { name: txt.close }).click();
      await until("the window operations", () => shell.some((x) => x[0] === "close"));
      assert.deepEqual(shell.filter((x) => x[0] !== "open_path"), [["minimize", "logs"], ["close", "logs"]]);
      await shot(page, `logs-${lang}`);
    });
  }

  it("keyboard only at the window's minimum size: every control is reached with Tab and shows its focus; axe and cut text clean", async (t) => {
    const s = await logsSession(t, "cs", { width: 440, height: 320 });
    if (!s) return;
    const { server, page, short } = s;
    await page.getByText(TEXT.cs.none).waitFor();
    await launch(server, short.id);
    await page.getByRole("tab", { name: "Krátký" }).waitFor(SLOW);
    await page.getByText("Hello from the stand-in").first().waitFor(SLOW);
    const reached = [];
    await page.locator("body").click({ position: { x: 2, y: 2 } });
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const cs = getComputedStyle(el);
        return { name: el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30), ring: cs.outlineStyle !== "none" && cs.outlineWidth !== "0px" };
      });
      if (f) reached.push(f);
    }
    const names = reached.map((r) => r.name);
    for (const want of ["Minimalizovat", "Zavřít", "Krátký", "Filtrovat…", "Kopírovat", "Složka s logy"])
      assert.ok(names.some((n) => n.includes(want)), `Tab never reached ${want}: ${names.join(" | ")}`);
    assert.deepEqual(reached.filter((r) => !r.ring).map((r) => r.name), [], "controls focused without a visible ring");
    assert.deepEqual(await axeViolations(page, { rules: ["color-contrast", "button-name", "label", "aria-required-children"] }), []);
    assert.deepEqual(await cutText(page, ".logswin .lw-bar, .logswin .lw-tools"), []);
  });
});

// Figures, not a timed test: run with ZARVO_BENCH=1.
describe("figures", { skip: !process.env.ZARVO_BENCH && "set ZARVO_BENCH=1 for the figures" }, () => {
  it("the logs view under 500 game-log lines a second for 10 s: frames in Chromium's performance trace", { timeout: 300_000 }, async (t) => {
    const { home, env } = freshHome("zarvo-e2e-logs-bench-");
    const { server, page } = await startPage(t, { home, env, viewport: { width: 760, height: 520 } });
    const inst = await makeInstance(server, { name: "Proud", mcVersion: VERSION, loader: "vanilla" });
    await page.goto(`${server.url}/?window=logs`);
    await page.getByText("Log se objeví, až spustíš hru.").waitFor();
    // Until the page's event stream is up, an event finds no listener: started again until its tab shows.
    await until("the game's tab", async () => {
      if (await page.getByRole("tab").count()) return true;
      server.emit("game-start", inst.id);
      return false;
    });
    const box = page.locator(".logbox");
    // Full from the start: the view trims and follows during the whole run.
    for (let i = 0; i < 2990; i++) server.emit("game-log", { instance: inst.id, line: `[Render thread/INFO] warm-up ${i}` });
    await until("the warm-up", async () => (await box.getAttribute("data-lines")) === "2990", 60_000);
    const rate = 500;
    const seconds = 10;
    const quiet = await traceFrames(page, () => new Promise((done) => setTimeout(done, seconds * 1000)));
    const kinds = ["INFO", "WARN", "ERROR"];
    let sent = 0;
    const streamed = await traceFrames(page, async () => {
      const t0 = performance.now();
      // The game's output as it comes: every few milliseconds, as many lines as the rate has made due.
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
    console.log(`logs view, ${rate} lines/s for ${seconds} s: ${streamed}; the same page without the stream: ${quiet}; load ${readFileSync("/proc/loadavg", "utf8").trim()}`);
    const kept = Number(await box.getAttribute("data-lines"));
    assert.ok(kept > 2500 && kept <= 3000, `${kept} lines kept`);
  });
});
