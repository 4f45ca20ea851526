// What the accounts and skins end-to-end tests share: the browser, the fake
// Microsoft, Xbox and game services (zarvo-fake-ms, next to zarvo-ipc-stdio),
// a session of the page against the real dispatcher in a fresh home, and the
// page's common steps.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const dist = join(here, "..", "dist");
export const shots = process.env.ZARVO_SCREENSHOTS || join(here, "screenshots");
const ipcBin = process.env.ZARVO_IPC_STDIO;
const fakeBin = ipcBin ? join(dirname(ipcBin), "zarvo-fake-ms") : "";
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"];

let browser;
/** Starts one browser for the test file and closes it at its end. */
export function useBrowser() {
  before(async () => {
    if (!ipcBin) throw new Error("ZARVO_IPC_STDIO is not set: it must name the zarvo-ipc-stdio program");
    for (const bin of [ipcBin, fakeBin]) accessSync(bin, constants.X_OK);
    if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page in ${dist}: run "npm run build" first`);
    mkdirSync(shots, { recursive: true });
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: FLAGS });
  });
  after(async () => {
    await browser?.close();
  });
}

/** The fake Microsoft, Xbox and game services: writes the endpoints file, takes scripts. */
export async function startFake(dir) {
  const file = join(dir, "endpoints.json");
  const child = spawn(fakeBin, [file], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((ok) => waiting.push(ok)));
  assert.equal(await next(), "ready");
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
  const command = async (line) => assert.equal(await ask(line), "ok", line);
  const query = async (line) => JSON.parse(await ask(line));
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
    async close() {
      child.stdin.end();
      await new Promise((ok) => (child.exitCode !== null ? ok() : child.once("exit", ok)));
    },
  };
}

/**
 * The page in a fresh home against the real dispatcher and the fake services.
 * `scripted` answers shell operations the desktop would (a file chooser).
 */
export async function session(t, { lang = "cs", onboarded = true, scripted } = {}) {
  const home = mkdtempSync(join(tmpdir(), "zarvo-e2e-acc-"));
  const fake = await startFake(home);
  const env = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    ZARVO_NO_MIGRATE: "1",
    ZARVO_ENDPOINTS_FILE: fake.file,
  };
  const server = await startServer({ dist, ipcBin, env, assetRoot: home, scripted });
  if (onboarded || lang !== "cs") {
    const cur = await server.call("get_settings");
    const r = await server.call("save_settings", { settings: { ...cur.value, onboarded, language: lang, ui: { ...(cur.value.ui ?? {}), designPicked: true } } });
    assert.equal(r.ok, true, JSON.stringify(r.value));
  }
  const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, locale: lang === "en" ? "en-GB" : "cs-CZ" });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  t.after(async () => {
    await context.close();
    await server.close();
    await fake.close();
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(pageErrors, [], "the page threw");
  });
  await page.goto(server.url);
  await waitReady(page);
  return { home, server, page, fake };
}

export async function waitReady(page) {
  await page.locator(".app[data-ready='1']").waitFor({ timeout: 10_000 });
  await page.locator(".splash").waitFor({ state: "detached", timeout: 5_000 });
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

export const openAccounts = async (page) => {
  await page.locator(".account-card").click();
  await page.locator(".acc-page").waitFor();
};
export const accounts = async (server) => (await server.call("list_accounts")).value;
export const toast = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor();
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
