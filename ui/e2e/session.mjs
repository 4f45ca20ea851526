// What the page's end-to-end tests share: the browser, the test programs
// beside zarvo-ipc-stdio (the fake Microsoft, Xbox and game services
// zarvo-fake-ms; the game files of a launch zarvo-game-world), a page against
// the real dispatcher in a fresh home, and the page's common steps and checks.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// A build other than ui/dist (another revision for a before/after run) may be named by ZARVO_E2E_DIST.
export const dist = process.env.ZARVO_E2E_DIST ?? join(here, "..", "dist");
/**
 * Where pictures of the page go. No test reads them, and each costs the browser
 * about a third of a CPU second (some 200 in a run), so `shot` takes them only
 * when ZARVO_SCREENSHOTS names the folder; a test that failed a check may
 * still leave its picture here (default e2e/screenshots).
 */
export const shots = process.env.ZARVO_SCREENSHOTS || join(here, "screenshots");
const takeShots = !!process.env.ZARVO_SCREENSHOTS;
const ipcBin = process.env.ZARVO_IPC_STDIO;
const testBin = (name) => (ipcBin ? join(dirname(ipcBin), name) : "");
const axeScript = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
/**
 * The tests run in Chromium's headless shell when it is here (scripts/setup.sh
 * installs it): the same engine without the full browser's windowing, profile
 * and UI layers, about a sixth less CPU time over the whole suite than the
 * full browser in headless mode (docs/performance.md). The page benchmarks
 * (ZARVO_BENCH) keep the full browser, in which the README's frame figures
 * were taken. CHROMIUM names another.
 */
const chromiumPath =
  process.env.CHROMIUM ||
  (!process.env.ZARVO_BENCH && existsSync("/usr/bin/chromium-headless-shell")
    ? "/usr/bin/chromium-headless-shell"
    : "/usr/bin/chromium");
// What Playwright disables in Chromium by default (its chromiumSwitches).
const PLAYWRIGHT_DISABLED_FEATURES = [
  "AvoidUnnecessaryBeforeUnloadCheckSync", "DestroyProfileOnBrowserClose", "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable", "LensOverlay", "MediaRouter", "PaintHolding",
  "SuppressFullscreenFromUnfocusedView", "ThirdPartyStoragePartitioning", "AvoidCorsURLLoaderRestartOnRedirect",
  "TcpPortRandomizationWin", "OptimizationHints", "NetworkTimeServiceQuerying", "AimEnabled", "PreconnectToSearch",
  "msForceBrowserSignIn", "msEdgeUpdateLaunchServicesPreferredVersion",
];

/**
 * The browser of every page test. Its resolver answers "not found" for every
 * name and address but the test server's 127.0.0.1, so nothing the page asks
 * for leaves the machine (a picture on a catalogue's CDN, a mistyped
 * endpoint), without intercepting requests: interception routes each request
 * through the driver, which the desktop window's command scheme never pays.
 */
export const BROWSER_FLAGS = [
  "--headless",
  // Chromium will not start its sandbox as root, and the tests may run as root in a container.
  "--no-sandbox",
  // The same rendering with or without a GPU: software compositing, the 3D player's WebGL on SwiftShader.
  "--disable-gpu",
  // No requests of Chromium's own (updates, sync, first-run pages): work no test
  // looks at, and nothing leaves the machine.
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  // The test server speaks HTTP/1.1 over TCP only.
  "--disable-quic",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  // The full browser in headless mode (where the headless shell is missing)
  // still builds its own address-bar pop-up for every new window (Chromium
  // 156): two pages of Chromium's (about 400 scripts) in a
  // renderer of their own, some 3 CPU seconds per browser context, which no
  // test looks at. Without them a test's context and page load take about
  // half the CPU time, the page stage's largest share. Chromium keeps only
  // the last --disable-features it is given, and Playwright passes its own
  // before these flags, so this one carries Playwright's list as well
  // (launchBrowser checks that it still does).
  "--disable-features=" + [...PLAYWRIGHT_DISABLED_FEATURES, "WebUIOmniboxPopup", "WebUIOmniboxAimPopup"].join(","),
];

/**
 * The browser of a page test file, with BROWSER_FLAGS. Fails when a
 * --disable-features that Chromium reads first (Playwright's own) names a
 * feature the last one, the only one Chromium keeps, leaves out: after an
 * upgrade of Playwright, PLAYWRIGHT_DISABLED_FEATURES is to be brought up to
 * its list.
 */
export async function launchBrowser() {
  const launched = await chromium.launch({ executablePath: chromiumPath, headless: true, args: BROWSER_FLAGS });
  for (const args of browserCommandLines()) {
    const lists = args.filter((a) => a.startsWith("--disable-features=")).map((a) => a.slice(19).split(",").filter(Boolean));
    const kept = new Set(lists.at(-1) ?? []);
    const dropped = [...new Set(lists.slice(0, -1).flat())].filter((f) => !kept.has(f));
    if (dropped.length) {
      await launched.close();
      throw new Error(`Chromium would drop Playwright's disabled features ${dropped.join(", ")}: add them to PLAYWRIGHT_DISABLED_FEATURES in e2e/session.mjs`);
    }
  }
  return launched;
}

/** The command lines of the browsers this process started (Playwright's pipe). */
function browserCommandLines() {
  const lines = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) !== process.pid) continue;
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (args.includes("--remote-debugging-pipe")) lines.push(args);
    } catch {
      // gone meanwhile
    }
  }
  return lines;
}

/**
 * How long a wait on the page may take before it fails, for every locator and
 * page wait without its own limit. Generous: CI runs three files at once
 * beside a sanitizer build, where a step that takes 0.2 s on a quiet machine
 * took over 30 s.
 */
export const WAIT_MS = 60_000;

let browser;
/** Starts one browser for the test file and closes it at its end. */
export function useBrowser() {
  before(async () => {
    if (!ipcBin) throw new Error("ZARVO_IPC_STDIO is not set: it must name the zarvo-ipc-stdio program");
    accessSync(ipcBin, constants.X_OK);
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page in ${dist}: run "npm run build" first`);
    mkdirSync(shots, { recursive: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
}

/**
 * A test program beside zarvo-ipc-stdio that takes one command a line and
 * answers one line each: `first` is the line it printed when it came up,
 * `command` sends a line that must be answered "ok", `query` one answered
 * with JSON, `line` one whose answer is taken as it is. `env` adds to the
 * test's environment for the program.
 */
export async function startLineProgram(name, args, env = undefined) {
  const bin = testBin(name);
  accessSync(bin, constants.X_OK);
  const child = spawn(bin, args, { stdio: ["pipe", "pipe", "inherit"], env: env && { ...process.env, ...env } });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  lines.on("close", () => waiting.splice(0).forEach((w) => w(`error: ${name} ended`)));
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((ok) => waiting.push(ok)));
  const first = await next();
  // One command at a time: each answer belongs to the command before it.
  let turn = Promise.resolve();
  const ask = (line) => {
    const answer = turn.then(() => {
      child.stdin.write(`${line}\n`);
      return next();
    });
    turn = answer.catch(() => undefined);
    return answer;
  };
  return {
    first,
    command: async (line) => assert.equal(await ask(line), "ok", line),
    query: async (line) => JSON.parse(await ask(line)),
    line: ask,
    async close() {
      child.stdin.end();
      await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once("exit", ok)));
    },
  };
}

/** The fake Microsoft, Xbox and game services: writes the endpoints file, takes scripts. */
export async function startFake(dir) {
  const file = join(dir, "endpoints.json");
  const { first, command, query, close } = await startLineProgram("zarvo-fake-ms", [file]);
  assert.equal(first, "ready");
  return {
    file,
    /** Answers of the device-code polls in turn, the last repeating. */
    polls: (...answers) => command(`polls ${answers.join(" ")}`),
    /** The signed-in profile owns this cape. */
    cape: (id, alias, active = false) => command(`cape ${id} ${alias} ${active ? 1 : 0}`),
    /** A player the public lookups find by name, wearing the picture in pngFile. */
    player: (name, id, model, pngFile) => command(`player ${name} ${id} ${model} ${pngFile}`),
    /** Skin and cape changes answer this HTTP status from now on (0: they work). */
    failChanges: (status) => command(`fail ${status}`),
    /** Requests that reached paths starting with prefix: {method, path, contentType, body: Buffer}. */
    requests: async (prefix) => (await query(`requests ${prefix}`)).map((r) => ({ ...r, body: Buffer.from(r.body, "base64") })),
    /** The last skin upload as the fake read it: {variant, png: Buffer}. */
    uploaded: async () => {
      const u = await query("uploaded");
      return { variant: u.variant, png: Buffer.from(u.png, "base64") };
    },
    /** The game profile as it stands. */
    profile: () => query("profile"),
    close,
  };
}

/** A fresh home and the dispatcher's environment in it. */
export function freshHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const env = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    ZARVO_NO_MIGRATE: "1",
  };
  return { home, env };
}

/**
 * The test server with the real dispatcher in `home` and a page of its own
 * (not yet loaded). The settings are saved for the language, the design and
 * onboarding; at the end the page, the server and `close` go, then the home.
 * `scripted` answers commands in the back end's place (see startServer).
 */
export async function startPage(t, { home, env, lang = "cs", design, onboarded = true, scripted, viewport = { width: 1180, height: 720 }, close, args, musicCard = false }) {
  const server = await startServer({ dist, ipcBin, env, assetRoot: home, scripted, args });
  if (onboarded || lang !== "cs" || design) {
    const cur = await server.call("get_settings");
    assert.equal(cur.ok, true, JSON.stringify(cur.value));
    const ui = { ...(cur.value.ui ?? {}), designPicked: true, ...(design ? { design } : {}) };
    const r = await server.call("save_settings", { settings: { ...cur.value, onboarded, language: lang, ui } });
    assert.equal(r.ok, true, JSON.stringify(r.value));
  }
  const context = await browser.newContext({ viewport, locale: lang === "en" ? "en-GB" : "cs-CZ" });
  context.setDefaultTimeout(WAIT_MS);
  await watchToasts(context);
  const page = await context.newPage();
  // The floating music card comes over a corner of every page once music
  // plays on the desktop; a test that looks at it asks for it.
  if (!musicCard) await page.addInitScript(() => localStorage.setItem("vq.player.hidden", "1"));
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  t.after(async () => {
    await context.close();
    await server.close();
    await close?.();
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page threw");
  });
  return { server, page, context };
}

/**
 * The page in a fresh home against the real dispatcher and the fake services.
 * `scripted` answers shell operations the desktop would (a file chooser).
 * `load: false` leaves the page unloaded, for a test that first prepares the
 * back end (an account, a signed-in profile) and then opens the page once:
 * a page load costs some 3-4 CPU seconds, and a load followed at once by a
 * reload shows nothing the single load does not.
 */
export async function session(t, { lang = "cs", onboarded = true, scripted, load = true } = {}) {
  const { home, env } = freshHome("zarvo-e2e-acc-");
  const fake = await startFake(home);
  const { server, page } = await startPage(t, { home, env: { ...env, ZARVO_ENDPOINTS_FILE: fake.file }, lang, onboarded, scripted, close: fake.close });
  if (load) await openReady(page, server.url);
  return { home, server, page, fake };
}

/** Loads the page and waits until it is ready. */
export async function openReady(page, url) {
  await page.goto(url);
  await waitReady(page);
}

// Generous: a cold start under a full parallel test load can take many
// seconds before the first paint.
export async function waitReady(page) {
  await page.locator(".app[data-ready='1']").waitFor({ timeout: WAIT_MS });
  await page.locator(".splash").waitFor({ state: "detached", timeout: WAIT_MS });
}

/** Loads the page again, for accounts the test made through the back end. */
export async function reloadPage(page) {
  await page.reload();
  await waitReady(page);
}

/** Signs the fake's player in through the back end, as the page's sign-in would. */
export async function signIn(server) {
  const start = await server.call("ms_login_start");
  assert.equal(start.ok, true, JSON.stringify(start.value));
  const { deviceCode, interval } = start.value;
  const done = await server.call("ms_login_poll", { deviceCode, interval });
  assert.equal(done.ok, true, JSON.stringify(done.value));
  const acct = (await accounts(server)).find((a) => a.kind === "msa");
  assert.ok(acct, "no Microsoft account after signing in");
  return acct;
}

export const nav = (page, label) => page.locator(".sidebar").getByRole("button", { name: label, exact: true }).first().click();
export const dialog = (page, title) => page.getByRole("dialog", { name: title });
/** A picture of the page as `name`.png in ZARVO_SCREENSHOTS, when that is set. */
export const shot = async (page, name) => {
  if (takeShots) await page.screenshot({ path: join(shots, `${name}.png`) });
};
/**
 * How often a wait for a condition in the page asks again. Playwright's
 * default asks on every animation frame, which keeps the renderer and the
 * compositor making frames for as long as the wait lasts; a timer does not.
 */
export const POLL_MS = 50;

/**
 * Waits until every animation under `root` that ends has ended (fades, slides
 * in), so pictures and contrast checks see the final state.
 */
export const settled = (page, root) =>
  page.waitForFunction(
    (sel) =>
      document
        .getAnimations()
        .filter((a) => a.effect?.target?.closest?.(sel))
        .every((a) => a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity),
    root,
    { polling: POLL_MS },
  );

/**
 * Asks pred (which may be async) again until it holds; fails after limitMs.
 * It asks again after 25 ms, then every 50 ms: most conditions hold within a
 * few tries, and a pred that asks the page costs the browser and the driver
 * some milliseconds of CPU each time.
 */
export async function until(what, pred, limitMs = WAIT_MS) {
  const end = Date.now() + limitMs;
  for (let pause = 25; !(await pred()); pause = POLL_MS) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, pause));
  }
}

/** Makes an instance through the real dispatcher, as the dialog would. */
export async function makeInstance(server, o) {
  const r = await server.call("create_instance", { instance: { loaderVersion: "", ...o }, packs: [], optimize: false });
  assert.equal(r.ok, true, `create_instance failed: ${JSON.stringify(r.value)}`);
  return r.value;
}

/** Colour-contrast findings of axe on the page as it stands. */
export async function contrastViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axeScript });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: "rule", values: ["color-contrast"] } });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${n.target.join(" ")}: ${n.any.map((a) => a.message).join("; ")}`));
  });
}

/** Every axe finding (or only those of `rules`) on the page as it stands, or under `root`. */
export async function axeViolations(page, { rules, root } = {}) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axeScript });
  return page.evaluate(
    async ({ rules, root }) => {
      const r = await window.axe.run(root ? document.querySelector(root) : document, rules ? { runOnly: { type: "rule", values: rules } } : {});
      return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(" ")}: ${n.failureSummary ?? ""}`));
    },
    { rules, root },
  );
}

/** Elements whose text is cut by their own box (overflowing without an ellipsis) or sticks out of the window. */
export async function cutText(page, root) {
  return page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(`${sel} *`)) {
      if (!(el instanceof HTMLElement) || !el.offsetParent) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own) continue;
      const cs = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      // Text kept for screen readers only, not drawn.
      if (r.width <= 1 && r.height <= 1) continue;
      // In a row made to scroll sideways (tabs), the rest of the row is a scroll away; a page
      // or a dialog body that scrolls sideways is what this looks for, so the walk stops there.
      let scroller = el.parentElement;
      while (scroller && !scroller.matches(".content, .modal-body, body") && !["auto", "scroll"].includes(getComputedStyle(scroller).overflowX)) scroller = scroller.parentElement;
      if (scroller?.matches(".content, .modal-body, body")) scroller = null;
      if (r.right > innerWidth + 1 && !scroller) out.push(`${el.className || el.tagName}: past the window edge`);
      if (cs.textOverflow !== "ellipsis" && cs.overflow !== "visible" && el.scrollWidth > el.clientWidth + 1) out.push(`${el.className || el.tagName}: "${el.textContent.slice(0, 40)}" cut`);
    }
    return out;
  }, root);
}

/**
 * What a user would find wrong with the layout under `root` (default the whole
 * page), beyond `cutText`: text cut with an ellipsis where nothing (a title)
 * gives it whole; boxes laid out side by side or one under another that
 * overlap; anything past the window's left or right edge; a control
 * outside the window that no scrolling brings in; a control covered at its
 * centre by another element. Each finding names the element and what is wrong.
 */
export async function layoutProblems(page, root = "body") {
  const found = await page.evaluate((sel) => {
    const out = [];
    const scope = document.querySelector(sel);
    if (!scope) return [`${sel}: not on the page`];
    const name = (el) => {
      const label = el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent?.trim().slice(0, 30) || "";
      const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
      return `${el.tagName.toLowerCase()}${cls}${label ? ` "${label}"` : ""}`;
    };
    const shown = (el) => {
      if (el.getClientRects().length === 0 || el.closest("[aria-hidden='true'], [inert]")) return false;
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.visibility === "hidden" || cs.opacity === "0" || cs.display === "none") return false;
      }
      return true;
    };
    // The boxes that clip `el` (scrolling or hidden overflow), innermost first.
    const clippers = (el) => {
      const list = [];
      for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.overflowX !== "visible" || cs.overflowY !== "visible") list.push(e);
        if (cs.position === "fixed") break;
      }
      return list;
    };
    const scrolls = (e, axis) => {
      const cs = getComputedStyle(e);
      const o = axis === "y" ? cs.overflowY : cs.overflowX;
      return (o === "auto" || o === "scroll") && (axis === "y" ? e.scrollHeight > e.clientHeight + 1 : e.scrollWidth > e.clientWidth + 1);
    };
    const W = innerWidth;
    const H = innerHeight;
    // Boxes laid out one after another (rows of a grid, items of a flex line,
    // blocks) never overlap: where two do, a track or a line was made smaller
    // than what it holds, and one draws over the other. A box that sticks to
    // its scrolling box's edge is over the others by design.
    const inFlow = (e) => {
      const cs = getComputedStyle(e);
      return !["absolute", "fixed", "sticky"].includes(cs.position) && cs.float === "none" && cs.display !== "contents" && cs.transform === "none";
    };
    const overlaps = (parent) => {
      const kids = [...parent.children].filter((k) => k instanceof HTMLElement && shown(k) && inFlow(k)).slice(0, 120);
      const boxes = kids.map((k) => k.getBoundingClientRect()).map((b) => (b.width > 0 && b.height > 0 ? b : null));
      for (let i = 0; i < kids.length; i++)
        for (let j = i + 1; j < kids.length; j++) {
          const a = boxes[i];
          const b = boxes[j];
          if (!a || !b) continue;
          const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (x > 2 && y > 2) out.push(`${name(kids[j])}: drawn over ${name(kids[i])} (${Math.round(x)}×${Math.round(y)} px)`);
        }
    };
    if (scope.children.length > 1) overlaps(scope);
    for (const el of scope.querySelectorAll("*")) {
      if (!(el instanceof HTMLElement) || !shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const cs = getComputedStyle(el);
      if (el.children.length > 1 && !["svg", "table", "tr", "tbody", "thead"].includes(el.tagName.toLowerCase())) overlaps(el);
      const clip = clippers(el);
      const inScroller = (axis) => clip.some((c) => scrolls(c, axis));
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (own && cs.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth + 1 && !el.closest("[title]"))
        out.push(`${name(el)}: cut with an ellipsis and no tooltip`);
      const clipped = (x, y) => clip.some((c) => {
        const b = c.getBoundingClientRect();
        return x < b.left || x > b.right || y < b.top || y > b.bottom;
      });
      // Only what is drawn counts: the part of a box inside every box that clips it (a bar's moving
      // stripe); a box as wide as the window (the body, the frame) clips at the very edge this looks past.
      const inner = clip.map((c) => c.getBoundingClientRect()).filter((b) => b.left > 0 || b.right < W);
      const drawnLeft = inner.reduce((left, b) => Math.max(left, b.left), r.left);
      const drawnRight = inner.reduce((right, b) => Math.min(right, b.right), r.right);
      if (drawnLeft < -1 && drawnRight > drawnLeft && !inScroller("x")) out.push(`${name(el)}: past the window's left edge`);
      const control = el.matches("button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [role=switch], [role=slider]");
      if (!control || el.closest(".sr-only")) continue;
      if (r.right > W + 1 && !inScroller("x")) out.push(`${name(el)}: past the window's right edge`);
      const cx = r.left + r.width / 2;
      const cy = r.top + r.height / 2;
      const outside = cx < 0 || cx > W || cy < 0 || cy > H;
      if (outside) {
        const canScroll = inScroller(cy < 0 || cy > H ? "y" : "x") || document.scrollingElement.scrollHeight > H + 1;
        if (!canScroll) out.push(`${name(el)}: outside the window with nothing to scroll`);
        continue;
      }
      // Scrolled out of its box: a scroll brings it back.
      if (clipped(cx, cy)) continue;
      const hit = document.elementFromPoint(cx, cy);
      if (!hit || hit === el || el.contains(hit)) continue;
      // A toast goes by itself in seconds.
      if (hit.closest(".toasts")) continue;
      // Under a footer that sticks to the bottom of its scrolling box: a scroll brings it out.
      const box = clip.find((c) => scrolls(c, "y"));
      let sticky = hit;
      while (sticky && sticky !== box && getComputedStyle(sticky).position !== "sticky") sticky = sticky.parentElement;
      if (box && sticky && sticky !== box && box.contains(sticky)) continue;
      if (cs.pointerEvents === "none" && hit.contains(el)) continue;
      // A label that wraps its own control.
      if (hit.closest("label") && hit.closest("label").contains(el)) continue;
      out.push(`${name(el)}: covered at its centre by ${name(hit)}`);
    }
    return out;
  }, root);
  return [...(await cutText(page, root)), ...new Set(found)];
}

export const openAccounts = async (page) => {
  await page.locator(".account-card").click();
  await page.locator(".acc-page").waitFor();
};
export const accounts = async (server) => (await server.call("list_accounts")).value;
/**
 * Every toast the page shows is noted as it appears, so a test that waits for
 * one does not race its few seconds on screen: under a full CI load the wait
 * can start after a 4-second toast is already gone.
 */
export async function watchToasts(context) {
  await context.addInitScript(() => {
    const seen = (window.__toastsSeen = []);
    const note = (el) => seen.push({ text: el.textContent ?? "", kind: el.getAttribute("data-kind") ?? "" });
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) {
          if (!(n instanceof Element)) continue;
          if (n.matches(".toast")) note(n);
          for (const el of n.querySelectorAll(".toast")) note(el);
        }
    }).observe(document, { childList: true, subtree: true });
  });
}

/**
 * Waits until a toast whose text holds `text` (and of `kind`, if given) has
 * appeared since the last wait that took one, and takes it: two waits for the
 * same text need two toasts.
 */
export async function toast(page, text = "", { kind, timeout = WAIT_MS } = {}) {
  try {
    await page.waitForFunction(
      ([text, kind]) => {
        const seen = window.__toastsSeen ?? [];
        const i = seen.findIndex((t) => t.text.includes(text) && (!kind || t.kind === kind));
        if (i < 0) return false;
        seen.splice(i, 1);
        return true;
      },
      [text, kind],
      { timeout, polling: POLL_MS },
    );
  } catch (e) {
    const seen = await page.evaluate(() => (window.__toastsSeen ?? []).map((t) => `${t.kind}: ${t.text}`)).catch(() => []);
    throw new Error(`waiting for a toast "${text}"${kind ? ` (${kind})` : ""}; toasts not taken yet: ${JSON.stringify(seen)}\n${e.message}`);
  }
}
export const addBlock = (page) => page.locator(".add-account");

export async function addOffline(page, name) {
  await addBlock(page).getByRole("button", { name: "Nemáš koupený Minecraft? Přidat offline účet" }).click();
  await addBlock(page).locator("input").fill(name);
  await addBlock(page).getByRole("button", { name: "Přidat", exact: true }).click();
  await toast(page, `Offline účet ${name} přidán`);
}

/**
 * A 64 × 64 (or 64 × 32) RGBA PNG: the inner layer of every part in `skin`,
 * the front of the face (the 8 × 8 square at (8, 8)) in `face`, the outer
 * layer transparent. Colours as "#rrggbb".
 */
export function skinPng({ skin = "#8b5a2b", face = "#16a34a", height = 64 } = {}) {
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const w = 64;
  const raw = Buffer.alloc((w * 4 + 1) * height);
  const put = (x, y, c) => raw.set([...rgb(c), 255], y * (w * 4 + 1) + 1 + x * 4);
  const fill = (x0, y0, x1, y1) => {
    for (let y = y0; y < Math.min(y1, height); y++) for (let x = x0; x < x1; x++) put(x, y, skin);
  };
  fill(0, 0, 32, 16); // head
  fill(0, 16, 56, 32); // right leg, body, right arm
  fill(16, 48, 48, 64); // left leg, left arm
  for (let y = 8; y < 16; y++) for (let x = 8; x < 16; x++) put(x, y, face);
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

/** A stored zip holding `files` ({name: text}): a jar as a mod loader reads it, or a replay's archive. */
export function zipBytes(files) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const n = Buffer.from(name);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt32LE(crc32(data), 14);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(n.length, 26);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0);
    dir.writeUInt16LE(20, 4);
    dir.writeUInt16LE(20, 6);
    dir.writeUInt32LE(crc32(data), 16);
    dir.writeUInt32LE(data.length, 20);
    dir.writeUInt32LE(data.length, 24);
    dir.writeUInt16LE(n.length, 28);
    dir.writeUInt32LE(offset, 42);
    locals.push(head, n, data);
    central.push(dir, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(files).length, 8);
  end.writeUInt16LE(Object.keys(files).length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

/**
 * The game files of a real launch (Minecraft `version` on Java 17), served on
 * loopback by zarvo-game-world for the tests of the file or block that calls
 * this: `state.world` ({file, command, query, close}) once its `before` ran, or
 * `state.skipWhy` where this machine cannot run the stand-in game.
 */
export function useGameWorld(version, label) {
  const state = { world: null, skipWhy: null };
  let dir = null;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), `zarvo-e2e-${label}-world-`));
    const file = join(dir, "endpoints.json");
    const program = await startLineProgram("zarvo-game-world", [file]);
    if (program.first.startsWith("skip: ")) {
      state.skipWhy = program.first.slice("skip: ".length);
      await program.close();
      return;
    }
    assert.equal(program.first, "ready");
    await program.command(`version ${version} 17`);
    await program.command("java 17");
    state.world = { file, ...program };
  });
  after(async () => {
    await state.world?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  return state;
}

/** Processes whose command line mentions `text`: [{pid, args}]. */
export function processesWith(text) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
    } catch {
      continue; // gone meanwhile
    }
    if (args.some((a) => a.includes(text))) out.push({ pid: Number(name), args });
  }
  return out;
}

/** Ends the games a session's home started: the launcher leaves games running when it ends. */
export function killGamesOf(home) {
  for (const { pid } of processesWith(home)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
}

/**
 * Frames as Chromium's performance trace records them while `work` runs, as
 * one line of figures. A small box moved by the main thread on every frame
 * keeps frames coming when nothing else changes, so the same trace with
 * nothing else going on shows what the machine manages at all.
 */
export async function traceFrames(page, work) {
  if (!(await page.locator(".zb-tick").count())) {
    await page.addStyleTag({ content: "@keyframes zb-tick { from { margin-left: 0 } to { margin-left: 40px } } .zb-tick { position: fixed; left: 0; bottom: 0; width: 4px; height: 4px; background: #333; animation: zb-tick 1s linear infinite; }" });
    await page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<div class="zb-tick"></div>'));
  }
  const browser = page.context().browser();
  await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline.frame", "toplevel"] });
  await work();
  const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
  const events = trace.traceEvents ?? trace;
  const names = new Map(events.filter((e) => e.name === "thread_name").map((e) => [`${e.pid}:${e.tid}`, e.args?.name]));
  const tasks = events.filter((e) => e.ph === "X" && names.get(`${e.pid}:${e.tid}`) === "CrRendererMain" && e.name === "ThreadControllerImpl::RunTask");
  const pid = tasks.length ? tasks[0].pid : null;
  const frames = events
    .filter((e) => e.name === "DrawFrame" && e.pid === pid)
    .map((e) => e.ts / 1000)
    .sort((a, b) => a - b);
  const gaps = frames.slice(1).map((ts, i) => ts - frames[i]);
  const span = frames.length > 1 ? frames[frames.length - 1] - frames[0] : 0;
  const longest = (xs) => (xs.length ? Math.max(...xs) : 0);
  const over = (ms) => gaps.filter((x) => x > ms).length;
  return `${frames.length} frames in ${(span / 1000).toFixed(2)} s (${(((frames.length - 1) * 1000) / (span || 1)).toFixed(1)} fps), longest frame ${longest(gaps).toFixed(1)} ms, over 20 ms ${over(20)}, over 50 ms ${over(50)}, longest main-thread task ${(longest(tasks.map((e) => e.dur)) / 1000).toFixed(1)} ms`;
}

/**
 * What has the focus: its walk id (set on first sight), name, and whether it
 * sits under `within`. After a key, `afterKey` reads it two frames later (the
 * focus moved and scrolled) in the same call to the page: a walk presses
 * hundreds of keys, and a call to the page costs the browser and the driver
 * some milliseconds of CPU each.
 */
const focusedInfo = (page, within, afterKey = false) =>
  page.evaluate(async ([sel, afterKey]) => {
    if (afterKey) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    const inView = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
    const cs = getComputedStyle(el);
    return {
      inRoot: !!(sel && el.closest(sel)),
      name: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.tagName,
      visible: inView && !!hit && (hit === el || el.contains(hit) || (el.tagName === "INPUT" && !!hit.closest("label")?.contains(el))),
      ring: el.matches(":focus-visible") && (cs.outlineStyle !== "none" || cs.boxShadow !== "none"),
      id: el.dataset.walk || (el.dataset.walk = String(Math.random())),
    };
  }, [within ?? null, afterKey]);

/**
 * Presses Tab until the control named `name` (its aria-label or text; under
 * the selector `within`, when given) has the focus, as a keyboard user reaches
 * a button; fails after `limit` presses.
 * Answers the control's walk id, to tell later whether the focus came back.
 */
export async function tabTo(page, name, { within, limit = 200 } = {}) {
  for (let n = 0; n < limit; n++) {
    await page.keyboard.press("Tab");
    const f = await focusedInfo(page, within, true);
    if (f && f.name === name && (!within || f.inRoot)) return f.id;
  }
  throw new Error(`Tab never reached "${name}"`);
}

/** The walk id of the focused control, null when nothing has the focus. */
export const focusedId = async (page) => (await focusedInfo(page))?.id ?? null;

/**
 * Walks a modal with Tab from where the focus is until it comes round, and
 * once back with Shift+Tab: every stop with its name, whether it is inside
 * `root`, in sight and ringed. A focus that leaves the modal shows as a stop
 * with inRoot false. `back: false` leaves out the Shift+Tab step.
 */
export async function walkModal(page, root, { limit = 120, back: goBack = true } = {}) {
  const stops = [];
  for (let n = 0; n < limit; n++) {
    await page.keyboard.press("Tab");
    const f = await focusedInfo(page, root, true);
    if (!f) {
      stops.push({ name: "(nothing)", inRoot: false, visible: false, ring: false, id: "" });
      break;
    }
    if (stops.length && stops[0].id === f.id) break;
    stops.push(f);
  }
  if (!goBack) return { stops, back: null };
  await page.keyboard.press("Shift+Tab");
  const back = await focusedInfo(page, root, true);
  return { stops, back };
}

/**
 * Signs the active account in to the social service with a password and
 * answers the sign-in's reply. A new account's own sign-in at its start may
 * overtake a first try ("A newer sign-in took over"), whether or not that try
 * reached the service first, so the next tries alternate between a plain
 * sign-in and a registration until one holds.
 */
export async function socialSignIn(server, password = "heslo-123") {
  let register = true;
  let signed = await server.call("social_login_password", { password, register });
  await until("signed in to the social service", async () => {
    if (signed.ok) return true;
    register = !register;
    signed = await server.call("social_login_password", { password, register });
    return signed.ok;
  });
  return signed;
}
