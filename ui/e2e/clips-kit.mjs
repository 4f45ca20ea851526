// What the clips page's end-to-end files share: the clip every stand-in
// recorder copies, the page's texts in both languages, a session whose
// recorder finds the stand-in tools, the keyboard walk, and a session signed
// in to the social service fake with a clip, friends and others' feed clips.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { freshHome, openReady, socialSignIn, startLineProgram, startPage } from "./session.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TOOLS = resolve(here, "..", "..", "tests", "support", "clip_tools");

/** The clip file (made once per test file) and the tools folder without the recorder. */
export const fx = { clipFile: "", noRecorderTools: "" };
/** Makes a 6 s clip (video and one audio track) with ffmpeg for the whole file. */
export function useClipFixture() {
  let dir;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), "zarvo-e2e-clips-fx-"));
    fx.clipFile = join(dir, "fixture.mp4");
    execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=duration=6:size=320x180:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-shortest", "-movflags", "+faststart", fx.clipFile]);
    // The same tools without the recorder: a machine where it is not installed.
    fx.noRecorderTools = join(dir, "tools");
    mkdirSync(fx.noRecorderTools);
    for (const f of readdirSync(TOOLS)) if (f !== "gpu-screen-recorder") symlinkSync(join(TOOLS, f), join(fx.noRecorderTools, f));
  });
  after(() => dir && rmSync(dir, { recursive: true, force: true }));
}

export const TEXT = {
  cs: {
    nav: "Klipy",
    rec: "Natáčení",
    recordNow: "Nahrávat teď",
    stop: "Zastavit",
    recording: "Nahrává",
    waiting: "Čeká na hru",
    save: "Uložit klip",
    saved: (s) => `Klip uložen · ${s}`,
    empty: "Zatím žádné klipy",
    nothing: "Nic nenalezeno",
    search: "Hledat klip…",
    all: "Vše",
    reveal: "Ukázat ve složce",
    del: "Smazat",
    trashed: "Klip přesunut do koše",
    hint: "Na Linuxu Clips nahrávají přes gpu-screen-recorder.",
    settings: "Nastavení",
    settingsTitle: "Nastavení Clips",
    buffer: (n) => `Poslední ${n} s v paměti · F8 uloží klip`,
    highlights: "Sestřih týdne",
    highlightsDone: "Sestřih týdne je hotový",
    saveTrim: "Uložit střih",
    refused: "Označ úsek na časové ose, nebo přidej efekt (rychlost / text)",
    trimSaved: "Střih uložen · ",
    trimFailed: "Střih selhal: ",
    renamed: "Přejmenováno",
    name: "Název klipu",
    caption: "Text přes klip (volitelné)",
    playError: "Launcher tohle video nedokázal přehrát.",
    close: "Zavřít",
    mode: "Režim natáčení",
    obs: "Propojení s OBS",
    test: "Otestovat spojení",
    streamer: "Streamer mód",
    videos: "Videa",
    shots: "Screenshoty",
    replays: "Replaye (Flashback)",
  },
  en: {
    nav: "Clips",
    rec: "Recording",
    recordNow: "Record now",
    stop: "Stop",
    recording: "Recording",
    waiting: "Waiting for a game",
    save: "Save clip",
    saved: (s) => `Clip saved · ${s}`,
    empty: "No clips yet",
    nothing: "Nothing found",
    search: "Search clips…",
    all: "All",
    reveal: "Show in folder",
    del: "Delete",
    trashed: "Clip moved to the recycle bin",
    hint: "Na Linuxu Clips nahrávají přes gpu-screen-recorder.",
    settings: "Settings",
    settingsTitle: "Clips settings",
    buffer: (n) => `Last ${n} s in memory · F8 saves a clip`,
    highlights: "Week's highlights",
    highlightsDone: "Your week's highlights are ready",
    saveTrim: "Save trim",
    refused: "Select a range on the timeline, or add an effect (speed / text)",
    trimSaved: "Trim saved · ",
    trimFailed: "Trim failed: ",
    renamed: "Renamed",
    name: "Clip name",
    caption: "Caption over the clip (optional)",
    playError: "The launcher couldn't play this video.",
    close: "Close",
    mode: "Recording mode",
    obs: "OBS integration",
    test: "Test connection",
    streamer: "Streamer mode",
    videos: "Videos",
    shots: "Screenshots",
    replays: "Replays (Flashback)",
  },
};


/**
 * A page in a fresh home whose recorder finds the stand-in tools (or all but
 * gpu-screen-recorder). The opener and the folder chooser are the test's.
 * `env` adds to the dispatcher's environment, `paths` go in front of PATH,
 * `close` runs after the dispatcher ended (a fake service's end).
 */
export async function clipsSession(t, { lang = "cs", recorder = true, viewport, design, endpoints, env: extraEnv, close, paths = [] } = {}) {
  const { home, env } = freshHome("zarvo-e2e-clips-");
  const toolsLog = join(home, "tools.log");
  const opened = [];
  const { server, page } = await startPage(t, {
    home,
    lang,
    viewport,
    design,
    env: {
      ...env,
      ...(endpoints ? { ZARVO_ENDPOINTS_FILE: endpoints } : {}),
      ...extraEnv,
      PATH: [...paths, recorder ? TOOLS : fx.noRecorderTools, env.PATH].join(":"),
      FAKE_GSR_CLIP: fx.clipFile,
      FAKE_TOOLS_LOG: toolsLog,
    },
    close,
    scripted: {
      "plugin:opener|open_path": (a) => {
        opened.push(a.path);
        return null;
      },
      "plugin:opener|reveal_item_in_dir": (a) => {
        opened.push(a.path);
        return null;
      },
    },
  });
  const clipsDir = (await server.call("clips_get_settings")).value.clipsDir;
  const tools = () => (existsSync(toolsLog) ? readFileSync(toolsLog, "utf8").split("\n").filter(Boolean).map((l) => l.split("\t")) : []);
  return { home, env, server, page, clipsDir, opened, tools };
}


/**
 * Tabs through the page from the top: for each control under `root` that
 * takes the focus, its name and whether the point in its middle shows that
 * very control with a focus ring.
 */
export async function walkFocus(page, root, limit = 120) {
  await page.evaluate(() => document.activeElement?.blur?.());
  const seen = [];
  for (let n = 0; n < limit; n++) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate((sel) => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      const inView = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
      const cs = getComputedStyle(el);
      return {
        inRoot: !!el.closest(sel),
        name: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.tagName,
        visible: inView && !!hit && (hit === el || el.contains(hit) || (el.tagName === "INPUT" && !!hit.closest("label")?.contains(el))),
        ring: cs.outlineStyle !== "none" || cs.boxShadow !== "none",
        why: `at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)} in ${innerWidth}×${innerHeight}`,
        id: el.dataset.walk || (el.dataset.walk = String(Math.random())),
      };
    }, root);
    if (!f) continue;
    if (seen.length && seen[0].id === f.id) break;
    seen.push(f);
  }
  return seen.filter((f) => f.inRoot);
}
export const badFocus = (walked) => walked.filter((f) => !f.visible || !f.ring).map((f) => `${f.name}${f.visible ? "" : ` (out of sight: ${f.why})`}${f.ring ? "" : " (no ring)"}`);


/** The texts of sharing, publishing and the feed. */
export const SOCIAL_TEXT = {
  cs: {
    nav: "Klipy",
    home: "Domů",
    share: "Poslat kamarádovi / zkopírovat odkaz",
    shareTitle: "Sdílet klip",
    send: "Poslat",
    sent: "Posláno",
    copy: "Zkopírovat odkaz",
    copied: "Odkaz zkopírovaný – vlož ho třeba na Discord",
    publishBtn: "Publikovat do feedu",
    publishTitle: "Publikovat do feedu",
    publish: "Publikovat",
    title: "Název",
    desc: "Popis",
    hashtags: "Hashtagy",
    players: "Označení hráči",
    published: "Klip je ve feedu",
    everyone: "Vše",
    mine: "Moje",
    search: "#hashtag nebo @hráč",
    like: (n) => `Líbí se (${n})`,
    report: "Nahlásit",
    reportTitle: "Nahlásit klip",
    reported: "Nahlášeno, díky",
    del: "Smazat",
    delTitle: "Smazat klip?",
    empty: "Zatím tu nic není.",
    mineTab: "Moje klipy",
    name: "Název klipu",
  },
  en: {
    nav: "Clips",
    home: "Home",
    share: "Send to a friend / copy a link",
    shareTitle: "Share clip",
    send: "Send",
    sent: "Sent",
    copy: "Copy link",
    copied: "Link copied – paste it on Discord or anywhere",
    publishBtn: "Publish to the feed",
    publishTitle: "Publish to the feed",
    publish: "Publish",
    title: "Title",
    desc: "Description",
    hashtags: "Hashtags",
    players: "Tagged players",
    published: "Your clip is in the feed",
    everyone: "Everyone",
    mine: "Mine",
    search: "#hashtag or @player",
    like: (n) => `Like (${n})`,
    report: "Report",
    reportTitle: "Report clip",
    reported: "Reported, thanks",
    del: "Delete",
    delTitle: "Delete clip?",
    empty: "Nothing here yet.",
    mineTab: "My clips",
    name: "Clip name",
  },
};

// Two clips of other players as the service holds them; one title is markup.
export const OTHERS = [
  { id: "k1", ownerName: "Kuba", title: "Kubův clutch", description: "1v4", hashtags: ["pvp"], tags: [], durationMs: 42000, likes: 3, thumb: "", url: "https://127.0.0.1:9/files/k1.mp4" },
  { id: "e1", ownerName: "Eva", title: '<img src=x onerror="window.__pwned=1">', description: "<b>stavba</b>", hashtags: ["build"], tags: ["Kuba"], durationMs: 8000, likes: 0, thumb: "", url: "https://127.0.0.1:9/files/e1.mp4" },
];

/**
 * A page whose dispatcher reaches the social service fake, signed in as the
 * offline player Tester, with one clip in the library named with a time stamp.
 */
export async function socialSession(t, lang) {
  const dir = mkdtempSync(join(tmpdir(), "zarvo-e2e-share-"));
  const file = join(dir, "endpoints.json");
  const fake = await startLineProgram("zarvo-fake-social", [file]);
  assert.equal(fake.first, "ready");
  const ca = await fake.query("ca");
  const s = await clipsSession(t, {
    lang,
    endpoints: file,
    env: { ZARVO_EXTRA_CA_FILE: ca },
    close: async () => {
      await fake.close();
      rmSync(dir, { recursive: true, force: true });
    },
  });
  const { server, page, clipsDir } = s;
  mkdirSync(join(clipsDir, "Survival"), { recursive: true });
  const clipPath = join(clipsDir, "Survival", "Boj 2026-03-14 18-30-00.mp4");
  copyFileSync(fx.clipFile, clipPath);
  assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
  await socialSignIn(server);
  await fake.command("friend u-eva 0 Eva");
  await fake.command("friend u-kuba 1 Kuba");
  for (const c of OTHERS) await fake.command(`feedclip ${JSON.stringify(c)}`);
  const clip = (await server.call("clips_list")).value.find((c) => c.path === clipPath);
  assert.ok(clip, "the clip is not listed");
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await openReady(page, server.url);
  const base = JSON.parse(readFileSync(file, "utf8"))["social.base"];
  return { ...s, fake, clip, base, requests: (prefix) => fake.query(`requests ${prefix}`) };
}

