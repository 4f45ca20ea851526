// End-to-end tests of a real launch from the page in headless Chromium: the
// real dispatcher (zarvo-ipc-stdio) fetches a version's files from
// zarvo-game-world (the manifest, libraries, assets and a Java runtime that
// runs this machine's JDK, all on loopback) and starts the stand-in game,
// whose actions the instance's JVM arguments choose (-Dstandin.actions=...).
// Nothing of the launch is scripted: the page's play, stop and crash dialog
// act on the game process itself. Where the machine has no JDK the tests skip.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/launch.e2e.test.mjs
//   optional: ZARVO_SCREENSHOTS=<folder> (pictures of the page, taken only then), CHROMIUM=<path>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, realpathSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { contrastViolations, cutText, dialog, freshHome, makeInstance, nav, openReady, processesWith, settled, shot, startPage, toast, useBrowser, useGameWorld } from "./session.mjs";

const VERSION = "1.21.4";
const NAME = "Stand-in";
// What waits on the launch itself gets longer than the default: CI runs cold on two cores.
const SLOW = { timeout: 90_000 };

useBrowser();

// One world of game files for the whole file; every session fetches from it
// into its own fresh home.
const game = useGameWorld(VERSION, "launch");
const world = {
  get file() {
    return game.world.file;
  },
  /** How the client jar answers from now on: ok, corrupt, hold or an HTTP status. */
  client: (how) => game.world.command(`client ${VERSION} ${how}`),
  /** Paths of the requests so far that start with prefix. */
  paths: async (prefix) => (await game.world.query(`requests ${prefix}`)).map((r) => r.path),
};

/** Polls pred (which may be async) until it holds; fails after limitMs. */
async function until(what, pred, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/**
 * A fresh home whose dispatcher fetches from the world, with an offline
 * account and one vanilla instance of VERSION whose stand-in runs `actions`.
 * The stand-in writes what it was started with to `standinOut`. Every game
 * this session started is killed at its end (the launcher leaves games
 * running when it ends). Null when the world cannot run here (the test is
 * then skipped).
 */
async function launchSession(t, { lang, design = "life", actions }) {
  if (game.skipWhy) {
    t.skip(game.skipWhy);
    return null;
  }
  const { home, env } = freshHome("zarvo-e2e-launch-");
  // The world's requests from here on are this session's.
  const mark = (await world.paths("/")).length;
  const standinOut = join(home, "standin-out.txt");
  const opened = [];
  const { server, page, context } = await startPage(t, {
    home,
    env: { ...env, ZARVO_ENDPOINTS_FILE: world.file, ZARVO_STANDIN_OUT: standinOut },
    lang,
    design,
    scripted: {
      // The desktop's opener; the test server has none.
      "plugin:opener|open_path": (a) => {
        opened.push(a.path);
        return null;
      },
    },
    close: () => {
      for (const p of processesWith(home)) {
        try {
          process.kill(p.pid, "SIGKILL");
        } catch {
          // ended meanwhile
        }
      }
    },
  });
  const added = await server.call("add_offline_account", { name: "Tester" });
  assert.equal(added.ok, true, JSON.stringify(added.value));
  const inst = await makeInstance(server, { name: NAME, mcVersion: VERSION, loader: "vanilla", ramMb: 512, jvmArgs: `-Dstandin.actions=${actions}` });
  assert.equal(inst.jvmArgs, `-Dstandin.actions=${actions}`);
  const gameDir = join(env.XDG_DATA_HOME, "ZarvoClient", "instances", inst.id, "minecraft");
  await openReady(page, server.url);
  /** Paths this session fetched from the world, in order. */
  const fetched = async () => (await world.paths("/")).slice(mark);
  return { home, server, page, context, inst, gameDir, standinOut, opened, fetched };
}

/** The stand-in's record of how it was started: its game arguments. */
function startedWith(file) {
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.startsWith("ARG "))
    .map((l) => l.replace(/^ARG \d+ /, ""));
}

/** Records every step line the launch overlay shows, from now on. */
async function recordSteps(page) {
  await page.evaluate(() => {
    const steps = (window.__launchSteps = []);
    const look = () => {
      const text = document.querySelector(".launch-step")?.textContent;
      if (text && steps[steps.length - 1] !== text) steps.push(text);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => window.__launchSteps);
}

/** A progress report as the overlay's step line has it: "{label}…" and the count (MiB past 100,000). */
function stepOf(p) {
  if (p.total <= 1) return `${p.label}…`;
  const mib = (n) => Math.round(n / 1048576);
  return `${p.label}… ${p.total > 100_000 ? `${mib(p.done)} / ${mib(p.total)} MB` : `${p.done} / ${p.total}`}`;
}

const TEXT = {
  cs: {
    play: `Hrát: ${NAME}`,
    running: `Běží: ${NAME}`,
    runTag: "Běží",
    start: "Spouštím…",
    preparing: "Připravuji…",
    libraries: "Stahuji knihovny… 4 / 5",
    started: "Hra běží!",
    instances: "Instance",
    home: "Domů",
    stop: "Zastavit",
    playRow: "Hrát",
    crashTitle: "Hra spadla",
    crashDetail: "Nepoznal jsem přesnou příčinu. Zkus vypnout naposledy přidané mody, nebo pošli log (tlačítko Kopírovat log).",
    meta: (s) => `${NAME} · kód ukončení 1 · běželo ${s} s`,
    copy: "Kopírovat log",
    copied: "Log zkopírován",
    report: "Záznam o pádu",
    again: "Zkusit znovu",
    mods: "Upravit mody",
    failed: "Soubory hry se nepodařilo stáhnout: download ",
  },
  en: {
    play: `Play: ${NAME}`,
    running: `Running: ${NAME}`,
    runTag: "Running",
    start: "Starting…",
    preparing: "Preparing…",
    libraries: "Downloading libraries… 4 / 5",
    started: "Game started!",
    instances: "Instances",
    home: "Home",
    stop: "Stop",
    playRow: "Play",
    crashTitle: "The game crashed",
    crashDetail: "I couldn't tell the exact cause. Try disabling the most recently added mods, or share the log (Copy log button).",
    meta: (s) => `${NAME} · exit code 1 · ran ${s} s`,
    copy: "Copy log",
    copied: "Log copied",
    report: "Crash report",
    again: "Try again",
    mods: "Edit mods",
    failed: "Couldn't download the game files: download ",
  },
};

describe("a real launch from the page", () => {
  for (const lang of ["cs", "en"]) {
    it(`${lang}: play shows the launch's own steps and the running game; stop ends its process`, async (t) => {
      const s = await launchSession(t, { lang, actions: "log,hang" });
      if (!s) return;
      const { server, page, inst, gameDir, standinOut } = s;
      const txt = TEXT[lang];
      await nav(page, txt.instances);
      const steps = await recordSteps(page);
      // The client jar waits, so the overlay stands at a step of its own.
      await world.client("hold");
      t.after(() => world.client("ok"));
      await page.getByRole("button", { name: txt.play }).click();
      const ov = page.locator(".launch-ov");
      await ov.locator(".launch-step", { hasText: txt.libraries }).waitFor(SLOW);
      assert.equal(await ov.locator(".launch-title").textContent(), NAME);
      assert.equal(await ov.locator(".launch-sub").textContent(), `Vanilla ${VERSION}`);
      assert.ok((await s.fetched()).includes(`/versions/${VERSION}/client.jar`));
      assert.equal(existsSync(standinOut), false, "the game started before its files were there");
      await settled(page, ".launch-ov");
      await shot(page, `launch-real-overlay-${lang}`);
      assert.deepEqual(await contrastViolations(page), []);
      assert.deepEqual(await cutText(page, ".launch-ov"), []);

      await world.client("ok");
      await ov.locator(".launch-title", { hasText: txt.started }).waitFor(SLOW);
      await ov.waitFor({ state: "detached", ...SLOW });
      const card = page.locator(`.inst-card[data-instance='${inst.id}']`);
      await card.locator(".tag-run", { hasText: txt.runTag }).waitFor(SLOW);
      assert.equal(await page.getByRole("button", { name: txt.running }).isDisabled(), true);

      // Every step shown was one the launch reported for this instance, in its order.
      const reported = server.events.filter((e) => e.name === "progress" && e.payload.task === inst.id && e.payload.label).map((e) => stepOf(e.payload));
      // Progress reaches the page coalesced, so on a slow machine the steps
      // after the held one may merge into one: how many show is its speed's.
      const shown = (await steps()).filter((x) => x !== txt.start && x !== txt.preparing);
      let at = 0;
      for (const step of shown) {
        const found = reported.indexOf(step, at);
        assert.notEqual(found, -1, `"${step}" was not reported (after step ${at}): ${JSON.stringify(reported)}`);
        at = found;
      }
      assert.ok(shown.includes(txt.libraries));

      // The world: the stand-in really runs with this instance's folder and
      // account, and its log flows to the page's event stream.
      await until("the stand-in's record", () => existsSync(standinOut));
      const args = startedWith(standinOut);
      assert.equal(args[args.indexOf("--gameDir") + 1], gameDir);
      assert.equal(args[args.indexOf("--username") + 1], "Tester");
      assert.equal(args[args.indexOf("--version") + 1], VERSION);
      assert.equal(processesWith(gameDir).length, 1);
      await server.waitEvent("game-log", (p) => p.instance === inst.id && p.line.endsWith("[Render thread/INFO] Hello from the stand-in"));
      assert.deepEqual((await server.call("running_games")).value, [inst.id]);
      const fetched = await s.fetched();
      for (const path of ["/mc/game/version_manifest_v2.json", `/v/${VERSION}.json`, `/versions/${VERSION}/client.jar`, "/adoptium/v3/assets/latest/17/hotspot", "/dl/java-17.tar.gz"])
        assert.ok(fetched.includes(path), `${path} was not fetched: ${JSON.stringify(fetched)}`);

      // Stop from the home page: kill_game ends the process; a stop is no crash.
      await nav(page, txt.home);
      const row = page.locator(".life-row", { hasText: NAME });
      await row.getByRole("button", { name: `${txt.stop}: ${NAME}`, exact: true }).click();
      const exit = await server.waitEvent("game-exit", (p) => p.instance === inst.id);
      assert.deepEqual({ ...exit, seconds: 0 }, { instance: inst.id, code: null, seconds: 0, crash: null });
      await row.getByRole("button", { name: `${txt.playRow}: ${NAME}`, exact: true }).waitFor(SLOW);
      assert.deepEqual(processesWith(gameDir), []);
      assert.deepEqual((await server.call("running_games")).value, []);
      assert.deepEqual(
        server.calls.filter((c) => c.name === "kill_game").map((c) => [c.args.id, c.ok]),
        [[inst.id, true]],
      );
      assert.equal(await page.getByRole("dialog").count(), 0);
      assert.equal(await page.locator(".toast-error").count(), 0);
    });
  }

  for (const lang of ["en", "cs"]) {
    it(`${lang}: a crash opens the crash dialog from the real exit; its actions work`, async (t) => {
      const s = await launchSession(t, { lang, actions: "log,waitfile=go,throw" });
      if (!s) return;
      const { server, page, context, inst, gameDir, opened } = s;
      const txt = TEXT[lang];
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
      await nav(page, txt.instances);
      await page.getByRole("button", { name: txt.play }).click();
      await server.waitEvent("game-start", (id) => id === inst.id);
      await page.locator(".launch-ov").waitFor({ state: "detached", ...SLOW });
      await until("the game's first log lines", () => server.events.some((e) => e.name === "game-log" && e.payload.line === "a plain line on stderr"));

      // The game writes its crash report, then dies of an exception.
      const report = join(gameDir, "crash-reports", "crash-2026-12-14_23.00.00-client.txt");
      mkdirSync(join(gameDir, "crash-reports"), { recursive: true });
      writeFileSync(report, "---- Minecraft Crash Report ----\n");
      writeFileSync(join(gameDir, "go"), "");
      const exit = await server.waitEvent("game-exit", (p) => p.instance === inst.id);
      assert.equal(exit.code, 1);
      const logs = (await server.call("game_logs", { id: inst.id })).value;
      // No known cause matches this crash: the explanation is the plain one,
      // and the excerpt holds the log's first lines that name an error.
      const errorLine = /error|exception|caused by|failed|requires|missing|incompatible/i;
      assert.deepEqual(exit.crash.excerpt, logs.filter((l) => errorLine.test(l)).slice(0, 12));

      const crash = dialog(page, txt.crashTitle);
      await crash.waitFor(SLOW);
      assert.equal(await crash.locator(".crash-detail").textContent(), txt.crashDetail);
      assert.equal(await crash.locator(".crash-suspect").count(), 0);
      const box = await crash.locator(".crash-log").textContent();
      assert.equal(box, exit.crash.excerpt.join("\n"));
      assert.match(box, /^\[\d\d:\d\d:\d\d\] \[Worker-Main-2\/ERROR\] Something failed$/m);
      assert.match(box, /^Exception in thread "main" java\.lang\.IllegalStateException: stand-in crash on request$/m);
      assert.equal(await crash.locator(".crash-meta").textContent(), txt.meta(exit.seconds));
      await settled(page, ".modal-back");
      await shot(page, `launch-real-crash-${lang}`);
      assert.deepEqual(await contrastViolations(page), []);
      assert.deepEqual(await cutText(page, ".crash-dlg"), []);

      // The whole buffered log onto the clipboard.
      await crash.getByRole("button", { name: txt.copy }).click();
      await toast(page, txt.copied);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), logs.join("\n"));
      // The report the game wrote, handed to the desktop's opener.
      await crash.getByRole("button", { name: txt.report }).click();
      await until("the opener", () => opened.length === 1);
      assert.equal(realpathSync(opened[0]), realpathSync(report));

      // Again: a second real launch, which crashes the same way (its go file is still there).
      unlinkSync(report);
      await crash.getByRole("button", { name: txt.again }).click();
      await until("a second start", () => server.events.filter((e) => e.name === "game-start" && e.payload === inst.id).length === 2);
      await until("a second exit", () => server.events.filter((e) => e.name === "game-exit" && e.payload.instance === inst.id).length === 2);
      const second = dialog(page, txt.crashTitle);
      await second.waitFor(SLOW);
      assert.equal(await second.getByRole("button", { name: txt.report }).count(), 0);
      assert.deepEqual(
        server.calls.filter((c) => c.name === "launch_instance").map((c) => [c.args.id, c.ok]),
        [
          [inst.id, true],
          [inst.id, true],
        ],
      );
      assert.deepEqual(processesWith(gameDir), []);
      // Edit mods: to the instance's content.
      await second.getByRole("button", { name: txt.mods }).click();
      await second.waitFor({ state: "detached" });
      await page.waitForFunction(() => document.querySelector(".content .page")?.getAttribute("data-page") === "instance");
    });
  }

  for (const [lang, how, cause] of [
    ["cs", "500", /: HTTP 500 Internal Server Error$/],
    ["en", "corrupt", /: sha1 mismatch \([0-9a-f]{40} != [0-9a-f]{40}\)$/],
  ]) {
    it(`${lang}: a client jar the launch cannot use (${how}) ends the overlay with the error in the user's language`, async (t) => {
      const s = await launchSession(t, { lang, actions: "hang" });
      if (!s) return;
      const { server, page, inst, standinOut } = s;
      const txt = TEXT[lang];
      await nav(page, txt.instances);
      await world.client("hold");
      t.after(() => world.client("ok"));
      await page.getByRole("button", { name: txt.play }).click();
      const ov = page.locator(".launch-ov");
      await ov.locator(".launch-step", { hasText: txt.libraries }).waitFor(SLOW);
      await world.client(how);

      const err = page.locator(".toast-error");
      await err.waitFor(SLOW);
      await ov.waitFor({ state: "detached", ...SLOW });
      const answer = server.calls.find((c) => c.name === "launch_instance");
      assert.equal(answer.ok, false);
      const text = String(answer.value);
      assert.ok(text.startsWith(`${txt.failed}http://127.0.0.1:`), text);
      assert.match(text, cause);
      assert.equal(await err.locator(".toast-text").textContent(), text);
      await shot(page, `launch-real-failed-${lang}`);
      assert.deepEqual(await contrastViolations(page), []);
      // Nothing runs; the card can start again.
      await page.getByRole("button", { name: txt.play }).and(page.locator(":enabled")).waitFor(SLOW);
      assert.equal(await page.locator(".tag-run").count(), 0);
      assert.ok((await s.fetched()).includes(`/versions/${VERSION}/client.jar`));
      assert.equal(existsSync(standinOut), false);
      assert.equal(server.events.some((e) => e.name === "game-start"), false);
      assert.deepEqual((await server.call("running_games")).value, []);
    });
  }
});
