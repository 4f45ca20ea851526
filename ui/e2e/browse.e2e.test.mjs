// End-to-end tests of the browse page, the downloads pill and Brimkit in
// headless Chromium against the real dispatcher (zarvo-ipc-stdio, named by
// ZARVO_IPC_STDIO). Modrinth, CurseForge, the CDN and the social service are
// zarvo-fake-catalogs; the Microsoft sign-in is zarvo-fake-ms. The test
// answers only the desktop's opener. The browser reaches nothing but the
// test server: every other address fails in its resolver and is counted.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/browse.e2e.test.mjs
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  accounts,
  axeViolations,
  contrastViolations,
  cutText,
  dialog,
  freshHome,
  layoutProblems,
  makeInstance,
  openReady,
  reloadPage,
  settled,
  shot,
  signIn,
  startFake,
  startLineProgram,
  startPage,
  toast,
  until,
  useBrowser,
  walkModal,
} from "./session.mjs";

useBrowser();

const GAME = "1.21.11";
const HOSTILE =
  "# Sodium\n\nRychlý renderer.\n\n" +
  '<script>window.__pwned = 1</script>\n\n<img src="x" onerror="window.__pwned = 2">\n\n' +
  '<iframe src="https://evil.example/"></iframe>\n\n<a href="javascript:window.__pwned = 3">klik</a>\n\n' +
  "<style>body { display: none }</style>\n\n<form action=\"https://evil.example/\"><input name=\"p\"></form>\n\n[Wiki](https://modrinth.com/mod/sodium)";

const T = {
  cs: {
    nav: "Mody",
    sub: `Pro Fabric ${GAME}`,
    rec: "Doporučené pro natáčení",
    popular: "Populární",
    install: "Nainstalovat",
    installed: "Nainstalováno",
    installedToast: "Nainstalováno: Sodium",
    search: "Hledat na Modrinthu…",
    mods: "Mody",
    packs: "Modpacky",
    shaders: "Shadery",
    optimization: "Optimalizace",
    more: "Načíst další",
    noHits: "Žádné výsledky",
    noHitsLine: `Pro Fabric ${GAME} se nic nenašlo.`,
    thisVersion: "Nainstalovat tuhle verzi",
    noVersion: "Pro tuhle verzi/loader neexistuje žádná verze.",
    sort: "Řazení",
    most: "Nejstahovanější",
    createInst: "Vytvořit instanci",
    downloading: "Stahuju Cesta Pack – průběh nahoře v liště",
    pill: "Stahování",
    pause: "Pozastavit",
    resume: "Pokračovat",
    cancel: "Zrušit",
    paused: /^Pozastaveno · \d+%$/,
    canceled: "Zrušeno",
    clear: "Uklidit hotové",
    manual: "Ruční stažení",
    open: "Otevřít",
    close: "Zavřít",
    vanilla: "Instance Čistá je Vanilla — mody v ní nepoběží.",
    first: "Nejdřív si vytvoř instanci",
    bot: "Sestavit s Brimkitem",
    greeting: "Ahoj, já jsem Brimkit.",
    typing: "Brimkit píše…",
    chip: "Výkonový balíček pro slabší PC",
    limited: "Základní režim bez AI – pořád použitelné.",
    selected2: "Vybráno: 2 mody",
    build: (n) => `Sestavit modpack (${n})`,
    built: `Modpack sestaven: Brimkit ${GAME}`,
    add: (n) => `Přidat (${n})`,
    added2: "Přidáno do instance: 2 mody",
    offline: "Nepovedlo se se spojit: Brimkit je jen pro účty s koupeným Minecraftem (Microsoft). Přepni si účet nahoře vpravo.",
    message: "Zpráva pro Brimkit",
    into: "Instalovat do",
  },
  en: {
    nav: "Mods",
    sub: `For Fabric ${GAME}`,
    rec: "Recommended for recording",
    popular: "Popular",
    install: "Install",
    installed: "Installed",
    installedToast: "Installed: Sodium",
    search: "Search Modrinth…",
    mods: "Mods",
    packs: "Modpacks",
    shaders: "Shaders",
    optimization: "Optimization",
    more: "Load more",
    noHits: "No results",
    noHitsLine: `Nothing found for Fabric ${GAME}.`,
    thisVersion: "Install this version",
    noVersion: "There is no version for this game version / loader.",
    sort: "Sort",
    most: "Most downloaded",
    createInst: "Create instance",
    downloading: "Downloading Cesta Pack – progress is in the top bar",
    pill: "Downloads",
    pause: "Pause",
    resume: "Resume",
    cancel: "Cancel",
    paused: /^Paused · \d+%$/,
    canceled: "Canceled",
    clear: "Clear finished",
    manual: "Manual download",
    open: "Open",
    close: "Close",
    vanilla: "Instance Čistá is Vanilla — mods won't run in it.",
    first: "Create an instance first",
    bot: "Build with Brimkit",
    greeting: "Hey, I'm Brimkit.",
    typing: "Brimkit is typing…",
    chip: "Performance pack for a weak PC",
    limited: "Basic mode without AI – still usable.",
    selected2: "Selected: 2 mods",
    build: (n) => `Build modpack (${n})`,
    built: `Modpack built: Brimkit ${GAME}`,
    add: (n) => `Add (${n})`,
    added2: "Added 2 mods to the instance",
    offline: "Couldn't reach Brimkit: Brimkit is only for accounts that own Minecraft (Microsoft). Switch accounts in the top right.",
    message: "Message to Brimkit",
    into: "Install into",
  },
};

/** The catalogues every test here searches: Modrinth mods for Fabric, one modpack, one CurseForge mod kept on CurseForge. */
async function fillCatalogues(cat) {
  const mod = async (id, slug, patch) => {
    await cat.command(`mod ${id} ${slug} ${GAME} fabric`);
    await cat.command(`mrpatch ${id} ${JSON.stringify({ icon_url: null, game_versions: [GAME], loaders: ["fabric"], ...patch })}`);
  };
  await mod("SODIUM01", "sodium", { title: "Sodium", description: "Rychlejší vykreslování", downloads: 9000000, categories: ["optimization"], body: HOSTILE });
  await cat.command(`mrversion SODIUM01 SODB 0.7.0-beta beta ${GAME} fabric`);
  await cat.command(`mrversion SODIUM01 SODA 0.8.0-alpha alpha ${GAME} fabric`);
  await mod("LITHIUM1", "lithium", { title: "Lithium", description: "Server tick optimisation", downloads: 5000000, categories: ["optimization"] });
  await mod("IRIS0001", "iris", { title: "Iris Shaders", description: "Shaders for Sodium", downloads: 7000000, categories: ["decoration"] });
  // Listed for this game version, but its only file is for another.
  await cat.command("mod OLDMOD01 oldmod 1.16.5 fabric");
  await cat.command(`mrpatch OLDMOD01 ${JSON.stringify({ icon_url: null, title: "Old Mod", game_versions: [GAME, "1.16.5"], loaders: ["fabric"] })}`);
  // More than one page of a search.
  for (let i = 0; i < 22; i++) await mod(`FILL${String(i).padStart(4, "0")}`, `filler${i}`, { title: `Filler ${i}`, downloads: 100 + i });
  await cat.command("modpack CESTA001 2 Cesta Pack");
  await cat.command(`mrpatch CESTA001 ${JSON.stringify({ icon_url: null })}`);
  await cat.command(`cfmod 900 ${GAME} Fabric keptmod Kept Mod`);
  await cat.command("cfdesc 900 <p>Only on CurseForge.</p><script>window.__pwned = 4</script>");
}

/** An address the browser asked for that is not the test server's (nor the page's own data). */
const isOutside = (url) => !/^(https?:\/\/127\.0\.0\.1[:/]|data:|blob:)/.test(url);

/**
 * A fresh home whose dispatcher reaches the fake catalogues and social
 * service (and, with `ms`, the fake Microsoft sign-in); the opener is the
 * test's. Other addresses the browser asks for are refused and counted.
 */
async function session(t, { lang = "cs", ms = false, viewport, design, cfProxy = true, fill = true } = {}) {
  const { home, env } = freshHome("zarvo-e2e-browse-");
  const catFile = join(home, "catalogs.json");
  const cat = await startLineProgram("zarvo-fake-catalogs", [catFile]);
  assert.equal(cat.first, "ready");
  // A build without the maker's CurseForge proxy reaches CurseForge only with the user's own key.
  if (!cfProxy) writeFileSync(catFile, JSON.stringify({ ...JSON.parse(readFileSync(catFile, "utf8")), "curseforge.proxy": "" }));
  const ca = await cat.query("ca");
  if (fill) await fillCatalogues(cat);
  let endpoints = catFile;
  let fake = null;
  if (ms) {
    // One endpoints file: the Microsoft roles of the fake-ms, the catalogue
    // and social roles of the other fake.
    fake = await startFake(home);
    const merged = JSON.parse(readFileSync(fake.file, "utf8"));
    const theirs = JSON.parse(readFileSync(catFile, "utf8"));
    for (const [role, url] of Object.entries(theirs)) if (role !== "connectTo" && !String(url).includes("/off/")) merged[role] = url;
    merged.connectTo = { ...(merged.connectTo ?? {}), ...(theirs.connectTo ?? {}) };
    endpoints = join(home, "endpoints-all.json");
    writeFileSync(endpoints, JSON.stringify(merged));
  }
  const opened = [];
  const { server, page, context } = await startPage(t, {
    home,
    env: { ...env, ZARVO_ENDPOINTS_FILE: endpoints, ZARVO_EXTRA_CA_FILE: ca },
    lang,
    viewport,
    design,
    scripted: {
      "plugin:opener|open_url": (a) => {
        opened.push(a.url);
        return null;
      },
    },
    close: async () => {
      await cat.close();
      await fake?.close();
    },
  });
  // Seen, not intercepted: the browser's resolver already refuses them (see
  // BROWSER_FLAGS), and interception would put the driver into every request.
  const outside = [];
  context.on("request", (r) => {
    if (isOutside(r.url())) outside.push(r.url());
  });
  return { home, server, page, cat, fake, opened, outside };
}

const searches = async (cat) =>
  (await cat.query("requests /modrinth/v2/search")).map((r) => Object.fromEntries(new URLSearchParams(r.query)));
const card = (page, title) => page.locator(".br-hit", { has: page.locator(".br-hit-title b", { hasText: new RegExp(`^${title}$`) }) });
const hitTitles = (page) => page.locator(".br-hit[data-id] .br-hit-title b").allTextContents();
const kindTab = (page, name) => page.locator(".br-kinds").getByRole("button", { name, exact: true });
const openBrowse = async (page, L) => {
  const entry = page.locator(".sidebar").getByRole("button", { name: L.nav, exact: true }).first();
  // A narrow top bar keeps some pages under "More".
  if (await entry.count()) await entry.click();
  else {
    await page.locator(".sidebar").getByRole("button", { name: L.nav === "Mody" ? "Více" : "More" }).click();
    await page.getByRole("menuitem", { name: L.nav, exact: true }).click();
  }
  await page.locator(".br-page").waitFor();
};

describe("browse page", { concurrency: 2 }, () => {
  it("nothing leaves the machine: outside names and addresses fail in the browser and are counted", async (t) => {
    // A server the browser could reach if its resolver let it: on another
    // loopback address, and the test server itself under a name that resolves
    // to it.
    const reached = [];
    const near = createServer((req, res) => {
      reached.push(req.url);
      res.end("reached");
    });
    await new Promise((ok) => near.listen(0, "127.0.0.2", ok));
    t.after(() => new Promise((ok) => near.close(ok)));
    const { server, page, outside } = await session(t, { fill: false });
    await openReady(page, server.url);
    const targets = [
      `http://localhost:${new URL(server.url).port}/index.html`,
      `http://127.0.0.2:${near.address().port}/picture.png`,
      "https://cdn.modrinth.com/data/AAAA/icon.png",
    ];
    const tries = (urls) => page.evaluate((us) => Promise.all(us.map((u) => fetch(u, { mode: "no-cors" }).then(() => "reached", () => "failed"))), urls);
    assert.deepEqual(await tries([`${server.url}/index.html`]), ["reached"]);
    assert.deepEqual(await tries(targets), targets.map(() => "failed"));
    assert.deepEqual(reached, []);
    assert.deepEqual(targets.filter((u) => !outside.includes(u)), [], "every outside request is counted");
  });

  for (const lang of ["cs", "en"]) {
    it(`${lang}: recommended row, typing, install, details with a hostile description, chips, sort, load more, no hits`, async (t) => {
      const L = T[lang];
      const { server, page, cat, opened, outside } = await session(t, { lang });
      await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
      await openReady(page, server.url);
      await openBrowse(page, L);
      await page.getByText(L.sub, { exact: true }).waitFor();
      await page.getByRole("heading", { name: L.rec }).waitFor();
      await page.getByRole("heading", { name: L.popular }).waitFor();
      assert.equal(await page.locator(".br-rec-card").count(), 6);
      await until("the first page", async () => (await hitTitles(page)).length === 20, 60_000);

      // Fast typing: one search, for the whole word, after the last key.
      const before = (await searches(cat)).length;
      // The burst is typed inside the page, one input event a letter in one
      // go: a driver's round trip per key can exceed the debounce on a loaded
      // machine and split the burst.
      await page.getByRole("textbox", { name: L.search }).evaluate((input, word) => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        for (let i = 1; i <= word.length; i++) {
          set.call(input, word.slice(0, i));
          input.dispatchEvent(new Event("input", { bubbles: true }));
        }
      }, "sodium");
      await until("Sodium alone", async () => (await hitTitles(page)).join() === "Sodium");
      const typed = (await searches(cat)).slice(before);
      assert.deepEqual(typed.map((q) => q.query), ["sodium"]);
      assert.equal(await page.locator(".br-rec").count(), 0, "no recommended row for a query");

      // Install from the card: the toast, then the installed mark.
      await card(page, "Sodium").getByRole("button", { name: L.install, exact: true }).click();
      await toast(page, L.installedToast);
      await card(page, "Sodium").getByRole("button", { name: L.installed }).waitFor();
      assert.ok(await card(page, "Sodium").getByRole("button", { name: L.installed }).isDisabled());

      // Details: versions with badges; the hostile description leaves nothing behind.
      await card(page, "Sodium").locator(".br-hit-main").click();
      const dlg = dialog(page, "Sodium");
      await dlg.locator(".br-ver").first().waitFor();
      assert.deepEqual(await dlg.locator(".br-badge").allTextContents(), ["alpha", "beta"]);
      assert.deepEqual(await dlg.locator(".br-badge.beta").count(), 1);
      await dlg.getByText("Rychlý renderer.").waitFor();
      const md = dlg.locator(".br-md");
      assert.equal(await md.locator("script, iframe, style, form, input, [onerror], [style]").count(), 0);
      assert.equal(await md.locator('a[href^="javascript"]').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await md.getByRole("link", { name: "Wiki" }).click();
      await until("the opener", () => opened.includes("https://modrinth.com/mod/sodium"));
      await dlg.getByRole("button", { name: L.thisVersion }).nth(1).click();
      await until("the beta's install", () => server.calls.some((c) => c.name === "install_content" && c.args.version === "SODB" && c.ok));
      await page.keyboard.press("Escape");
      await dlg.waitFor({ state: "detached" });

      // A project with no version for this game version.
      await page.getByRole("textbox", { name: L.search }).fill("old mod");
      await card(page, "Old Mod").locator(".br-hit-main").click();
      const old = dialog(page, "Old Mod");
      await old.getByText(L.noVersion).waitFor();
      assert.ok(await old.getByRole("button", { name: L.install, exact: true }).isDisabled());
      await page.keyboard.press("Escape");

      // Nothing found.
      await page.getByRole("textbox", { name: L.search }).fill("zzzz nic");
      await page.getByRole("heading", { name: L.noHits }).waitFor();
      await page.getByText(L.noHitsLine).waitFor();

      // A long query with quotes and an ampersand: a clear answer, the text kept.
      const long = `"sodium" & ${"x".repeat(289)}`;
      assert.equal(long.length, 300);
      await page.getByRole("textbox", { name: L.search }).fill(long);
      await until("the long query's search", async () => (await searches(cat)).at(-1).query === long);
      await until("its answer", () => server.calls.some((c) => c.name === "search_content" && c.args.query === long));
      await page.getByRole("heading", { name: L.noHits }).or(page.locator(".br-callout")).first().waitFor();
      assert.equal(await page.getByRole("textbox", { name: L.search }).inputValue(), long);

      // Chips, then a kind change: no category, offset 0.
      await page.getByRole("textbox", { name: L.search }).fill("");
      await page.getByRole("button", { name: L.optimization, exact: true }).click();
      await until("two optimisation mods", async () => (await hitTitles(page)).sort().join() === "Lithium,Sodium");
      assert.match((await searches(cat)).at(-1).facets, /categories:optimization/);
      await kindTab(page, L.shaders).click();
      await until("the shader search", async () => /project_type:shader/.test((await searches(cat)).at(-1).facets ?? ""));
      const shaderQ = (await searches(cat)).at(-1);
      assert.doesNotMatch(shaderQ.facets, /optimization/);
      assert.equal(shaderQ.offset ?? "0", "0");
      assert.equal(await page.locator(".br-cats .chip.on").textContent(), lang === "cs" ? "Vše" : "All");

      // Sort and load more.
      await kindTab(page, L.mods).click();
      await page.getByRole("combobox", { name: L.sort }).click();
      await page.getByRole("option", { name: L.most }).click();
      await until("the sorted search", async () => (await searches(cat)).at(-1).index === "downloads");
      await until("sorted hits", async () => (await hitTitles(page))[0] === "Sodium");
      assert.equal((await hitTitles(page)).length, 20);
      await page.getByRole("button", { name: L.more }).click();
      await until("the second page", async () => (await hitTitles(page)).length === 26);
      assert.equal(new Set(await hitTitles(page)).size, 26);
      assert.equal((await searches(cat)).at(-1).offset, "20");
      await page.getByRole("button", { name: L.more }).waitFor({ state: "detached" });

      assert.deepEqual(await contrastViolations(page), []);
      assert.deepEqual(await cutText(page, ".br-page"), []);
      await shot(page, `browse-${lang}`);
      assert.deepEqual(outside.filter((u) => !u.startsWith("https://cdn.modrinth.com")), []);
    });
  }

  for (const lang of ["cs", "en"]) {
    it(`${lang}: a modpack download in the pill: percentage and speed, pause, resume, cancel, clear`, async (t) => {
      const L = T[lang];
      const { server, page, cat } = await session(t, { lang });
      await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
      await openReady(page, server.url);
      await openBrowse(page, L);
      // Slow enough to see it running, pause it and go on.
      await cat.command("rate 3000");
      await kindTab(page, L.packs).click();
      await card(page, "Cesta Pack").getByRole("button", { name: L.createInst }).click();
      await toast(page, L.downloading);
      const pill = page.locator(".dl-pill");
      await until("a percentage and a speed", async () => /\d+%.*\/s/.test((await pill.textContent()) ?? ""));
      await pill.click();
      const pop = page.getByRole("region", { name: L.pill });
      await pop.getByRole("button", { name: L.pause }).click();
      await pop.locator(".dl-status", { hasText: L.paused }).waitFor();
      await pop.getByRole("button", { name: L.resume }).click();
      await pop.getByRole("button", { name: L.pause }).waitFor();
      await pop.getByRole("button", { name: L.cancel }).click();
      await pop.locator(".dl-status", { hasText: L.canceled }).waitFor();
      assert.deepEqual(await contrastViolations(page), []);
      await shot(page, `browse-pill-${lang}`);
      await pop.getByRole("button", { name: L.clear }).click();
      await pill.waitFor({ state: "detached" });
    });
  }

  for (const lang of ["cs", "en"]) {
    it(`${lang}: CurseForge without a proxy asks for a key until one is saved in the settings, then searches with it`, async (t) => {
      const cs = lang === "cs";
      const { server, page, cat } = await session(t, { lang, cfProxy: false, fill: false });
      await cat.command(`cfmod 900 ${GAME} Fabric keptmod Kept Mod`);
      await cat.command("cfkey user-key-1");
      await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
      assert.equal((await server.call("system_info")).value.hasCfKey, false);
      await openReady(page, server.url);
      await openBrowse(page, T[lang]);
      await page.getByRole("button", { name: "CurseForge", exact: true }).click();
      await page.getByRole("heading", { name: cs ? "CurseForge potřebuje API klíč" : "CurseForge needs an API key" }).waitFor();
      await page.getByText(cs ? "Klíč je zdarma. Vlož ho v Nastavení → Integrace." : "The key is free. Add it in Settings → Integrations.").waitFor();
      assert.equal(await page.locator(".br-hit[data-id]").count(), 0);
      assert.deepEqual([...(await cat.query("requests /curseforge/")), ...(await cat.query("requests /social/cf"))], [], "nothing asked of CurseForge without a key");

      await page.getByRole("button", { name: cs ? "Otevřít nastavení" : "Open settings" }).click();
      const field = page.getByLabel(cs ? "CurseForge API klíč" : "CurseForge API key", { exact: true });
      await field.fill("  user-key-1 ");
      await page.locator(".set-key").getByRole("button", { name: cs ? "Uložit" : "Save", exact: true }).click();
      await until("the key saved", async () => (await server.call("get_settings")).value.curseforgeKey === "user-key-1");

      await openBrowse(page, T[lang]);
      const cf = page.getByRole("button", { name: "CurseForge", exact: true });
      if ((await cf.getAttribute("aria-pressed")) !== "true") await cf.click();
      await page.getByRole("textbox", { name: cs ? "Hledat na CurseForge…" : "Search CurseForge…" }).fill("kept");
      await card(page, "Kept Mod").waitFor();
      assert.equal(await page.getByRole("heading", { name: cs ? "CurseForge potřebuje API klíč" : "CurseForge needs an API key" }).count(), 0);
      // The key went to CurseForge itself (which refuses any other), never to a proxy.
      assert.ok((await cat.query("requests /curseforge/v1/mods/search")).length >= 1);
    });
  }

  it("CurseForge: a mod its author keeps on CurseForge opens the manual download; the link goes only to the opener", async (t) => {
    const L = T.cs;
    const { server, page, opened } = await session(t, { lang: "cs" });
    await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
    await openReady(page, server.url);
    await openBrowse(page, L);
    await page.getByRole("button", { name: "CurseForge", exact: true }).click();
    await page.getByRole("textbox", { name: "Hledat na CurseForge…" }).fill("kept");
    await card(page, "Kept Mod").locator(".br-hit-main").click();
    const dlg = dialog(page, "Kept Mod");
    await dlg.getByText("Only on CurseForge.").waitFor();
    assert.equal(await dlg.locator(".br-md script").count(), 0);
    await page.keyboard.press("Escape");
    await card(page, "Kept Mod").getByRole("button", { name: L.install, exact: true }).click();
    const manual = dialog(page, L.manual);
    await manual.getByText("Autoři těchto modů zakázali stahování mimo CurseForge.", { exact: false }).waitFor();
    await manual.getByRole("button", { name: L.open }).click();
    await until("the opener", () => opened.some((u) => /^https:\/\/www\.curseforge\.com\/minecraft\/mc-mods\/keptmod\/files\/9000$/.test(u)));
    await manual.getByRole("button", { name: L.close }).last().click();
    await manual.waitFor({ state: "detached" });
  });

  for (const lang of ["cs", "en"]) {
    it(`${lang}: a vanilla instance gets the callout; no instance at all asks for one first`, async (t) => {
      const L = T[lang];
      const { server, page } = await session(t, { lang });
      await openReady(page, server.url);
      await openBrowse(page, L);
      await page.getByRole("heading", { name: L.first }).waitFor();
      await makeInstance(server, { name: "Čistá", mcVersion: GAME, loader: "vanilla" });
      await reloadPage(page);
      await openBrowse(page, L);
      await page.getByRole("alert").filter({ hasText: L.vanilla }).waitFor();
      assert.deepEqual(await contrastViolations(page), []);
    });
  }
});

describe("Brimkit", { concurrency: 2 }, () => {
  for (const lang of ["cs", "en"]) {
    it(`${lang}: signed in with Microsoft it builds a new instance, adds to one, and an offline account is told why`, async (t) => {
      const L = T[lang];
      const { server, page, cat, fake } = await session(t, { lang, ms: true });
      await fake.polls("success");
      await signIn(server);
      await cat.command(
        `modbot 200 ${JSON.stringify({ reply: "<b>Tady</b> je lehký balíček.", limited: true, picks: [{ query: "sodium", reason: "Víc FPS" }, { query: "lithium" }, { query: 7 }] })}`,
      );
      const fab = await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
      await openReady(page, server.url);
      await openBrowse(page, L);

      // From the modpacks: a new instance.
      await kindTab(page, L.packs).click();
      await page.getByRole("button", { name: L.bot }).click();
      const bot = dialog(page, "Brimkit");
      await bot.getByText(L.greeting, { exact: false }).waitFor();
      // The answer trickles in: the typing bubble shows until it is read, then goes.
      await cat.command("modbotrate 60");
      await bot.getByRole("button", { name: L.chip }).click();
      await bot.getByLabel(L.typing, { exact: true }).waitFor();
      await bot.locator(".br-mod.on").nth(1).waitFor({ timeout: 60_000 });
      assert.equal(await bot.locator(".br-typing").count(), 0);
      await cat.command("modbotrate 0");
      await bot.getByText("<b>Tady</b> je lehký balíček.").waitFor();
      await bot.getByText(L.limited).waitFor();
      await bot.getByText(L.selected2).waitFor();
      const sent = (await cat.query("social /modbot")).map((r) => r.body);
      assert.equal(sent.length, 1);
      assert.equal(sent[0], JSON.stringify({ lang, loader: "fabric", mc: GAME, messages: [{ content: L.chip, role: "user" }] }));

      // An empty message is not sent.
      await bot.getByRole("textbox", { name: L.message }).fill("   ");
      await page.keyboard.press("Enter");
      assert.equal((await cat.query("social /modbot")).length, 1);
      assert.deepEqual(await axeViolations(page, { rules: ["color-contrast", "button-name", "label"], root: ".br-bot" }), []);
      await shot(page, `brimkit-${lang}`);

      await bot.getByRole("button", { name: L.build(2) }).click();
      await toast(page, L.built);
      await bot.waitFor({ state: "detached" });
      await page.locator(".ip-banner").waitFor();
      const built = (await server.call("list_instances")).value.find((i) => i.name === `Brimkit ${GAME}`);
      assert.ok(built, "the new instance");
      const items = (await server.call("list_content", { instance: built.id })).value.map((c) => c.projectId).sort();
      assert.deepEqual(items, ["LITHIUM1", "SODIUM01"]);

      // Opened for an instance: version and loader fixed, "Add".
      await openBrowse(page, L);
      await page.getByRole("combobox", { name: L.into }).click();
      await page.getByRole("option", { name: `Fabrika — Fabric ${GAME}` }).click();
      await page.getByRole("button", { name: "Brimkit", exact: true }).click();
      const forInst = dialog(page, "Brimkit");
      // The assistant's module may still be loading when the click returns.
      await forInst.locator(".br-fixed").nth(1).waitFor();
      assert.deepEqual(await forInst.locator(".br-fixed").allTextContents(), [GAME, "Fabric"]);
      await forInst.getByRole("textbox", { name: L.message }).fill("rychlost");
      await page.keyboard.press("Enter");
      await forInst.getByRole("button", { name: L.add(2) }).click();
      await toast(page, L.added2);
      const inFab = (await server.call("list_content", { instance: fab.id })).value.map((c) => c.projectId).sort();
      assert.deepEqual(inFab, ["LITHIUM1", "SODIUM01"]);

      // An offline account: the Brimkit text, nothing sent.
      const asked = (await cat.query("social /modbot")).length;
      assert.equal((await server.call("add_offline_account", { name: "Offlajn" })).ok, true);
      const off = (await accounts(server)).find((a) => a.kind === "offline");
      assert.equal((await server.call("set_active_account", { id: off.id })).ok, true);
      await reloadPage(page);
      await openBrowse(page, L);
      await kindTab(page, L.packs).click();
      await page.getByRole("button", { name: L.bot }).click();
      const offBot = dialog(page, "Brimkit");
      await offBot.getByRole("button", { name: L.chip }).click();
      await offBot.getByText(L.offline).waitFor();
      assert.equal((await cat.query("social /modbot")).length, asked);
      await settled(page, ".br-bot");
    });
  }
});

/**
 * Tabs from where the focus is until it comes round: the controls under
 * `root` that took the focus, each with its name, whether it is in sight and
 * whether it is ringed.
 */
const walkFocus = async (page, root, limit = 120) => (await walkModal(page, root, { limit, back: false })).stops.filter((s) => s.inRoot);
const badStops = (stops) => stops.filter((s) => !s.visible || !s.ring).map((s) => `${s.name}: ${s.visible ? "" : "hidden "}${s.ring ? "" : "no ring"}`);

describe("keyboard only", { concurrency: 2 }, () => {
  for (const design of ["classic", "arcade"]) {
    for (const viewport of [
      { width: 1180, height: 720 },
      { width: 480, height: 520 },
    ]) {
      it(`${design} at ${viewport.width}×${viewport.height}: cards, chips, dialogs and the pill's pop-up take the focus in sight`, async (t) => {
        const lang = viewport.width === 480 ? "en" : "cs";
        const L = T[lang];
        const { server, page, cat } = await session(t, { lang, viewport, design });
        await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
        await openReady(page, server.url);
        await openBrowse(page, L);
        await until("the first page", async () => (await hitTitles(page)).length === 20, 60_000);

        await page.getByRole("textbox", { name: L.search }).focus();
        const stops = await walkFocus(page, ".br-page", 200);
        assert.ok(stops.length > 30, `only ${stops.length} stops on the page`);
        assert.ok(stops.some((s) => s.name === "Sodium"), "a card takes the focus");
        assert.ok(stops.some((s) => s.name === L.optimization), "a chip takes the focus");
        assert.deepEqual(badStops(stops), []);

        // A card opens with Enter; its dialog keeps the focus inside.
        await card(page, "Sodium").locator(".br-hit-main").focus();
        await page.keyboard.press("Enter");
        const details = dialog(page, "Sodium");
        await details.locator(".br-ver").first().waitFor();
        await settled(page, ".modal");
        const inDetails = await walkFocus(page, ".br-details");
        assert.ok(inDetails.some((s) => s.name === L.thisVersion));
        assert.deepEqual(badStops(inDetails), []);
        await page.keyboard.press("Escape");
        await details.waitFor({ state: "detached" });

        // Brimkit's chips.
        await kindTab(page, L.packs).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("button", { name: L.bot }).focus();
        await page.keyboard.press("Enter");
        const bot = dialog(page, "Brimkit");
        await bot.getByRole("button", { name: L.chip }).waitFor();
        await settled(page, ".modal");
        const inBot = await walkFocus(page, ".br-bot");
        assert.ok(inBot.some((s) => s.name === L.chip));
        assert.deepEqual(badStops(inBot), []);
        assert.deepEqual(await contrastViolations(page), []);
        assert.deepEqual(await cutText(page, ".br-bot"), []);
        await page.keyboard.press("Escape");
        await bot.waitFor({ state: "detached" });

        // The pill's pop-up, for a download held slow enough to walk.
        await cat.command("rate 2000");
        assert.equal((await server.call("download_modpack", { source: "modrinth", project: "CESTA001", name: "Cesta Pack", version: null })).ok, true);
        const pill = page.locator(".dl-pill");
        await pill.focus();
        await page.keyboard.press("Enter");
        await page.getByRole("region", { name: L.pill }).waitFor();
        const inPop = await walkFocus(page, ".dl-pop", 6);
        assert.deepEqual(inPop.map((s) => s.name), [L.pause, L.cancel]);
        assert.deepEqual(badStops(inPop), []);
        // The whole pop-up within the window, wherever the pill sits in the bar.
        await settled(page, ".dl-pop");
        assert.deepEqual(await layoutProblems(page, ".dl-pop"), []);
        const popBox = await page.locator(".dl-pop").boundingBox();
        assert.ok(popBox.x >= 0 && popBox.x + popBox.width <= viewport.width, `the pop-up at ${JSON.stringify(popBox)}`);
        assert.deepEqual(await contrastViolations(page), []);
        assert.deepEqual(await cutText(page, ".titlebar"), []);
        // The bar with the pill still fits: nothing scrolls the window sideways.
        const wide = await page.evaluate(() =>
          [...document.querySelectorAll("body *")]
            .filter((el) => el.getBoundingClientRect().right > innerWidth + 1 && el.getBoundingClientRect().width > 0)
            .slice(0, 6)
            .map((el) => `${el.tagName}.${el.className?.baseVal ?? el.className} ${Math.round(el.getBoundingClientRect().right)}`),
        );
        assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth <= innerWidth, scrollX]), [true, 0], wide.join("; "));
        await shot(page, `browse-keys-${design}-${viewport.width}`);
        await page.keyboard.press("Escape");
        await page.getByRole("region", { name: L.pill }).waitFor({ state: "detached" });
        await cat.command("rate 0");
      });
    }
  }
});

// Figures, not checks: ZARVO_BENCH=1 prints them (see the README's Performance section).
describe("bench", { skip: !process.env.ZARVO_BENCH }, () => {
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  // The reference is the page's own request, sent alone by the page's
  // transport: through the test server the browser's fetch (its network
  // service, loopback TCP and the driver's network inspection) costs several
  // times what the dispatcher does, where the desktop window's command scheme
  // does not. Both are printed.
  it("typing to results drawn, against the same search sent alone by the page's transport", async (t) => {
    const { server, page } = await session(t, { lang: "cs" });
    await makeInstance(server, { name: "Fabrika", mcVersion: GAME, loader: "fabric" });
    await openReady(page, server.url);
    await openBrowse(page, T.cs);
    await until("the first page", async () => (await hitTitles(page)).length === 20);
    const box = page.getByRole("textbox", { name: T.cs.search });
    const drawn = [], alone = [], fromPage = [], parts = [];
    for (let i = 0; i < 12; i++) {
      const word = `filler ${i + 10}`;
      // Timed inside the page: from the input event to the mutation that shows the hit.
      await page.evaluate((want) => {
        const b = (window.__bench = {});
        const input = document.querySelector(".br-search input");
        input.addEventListener("input", () => (b.t0 = performance.now()), { once: true });
        const mo = new MutationObserver(() => {
          const shown = [...document.querySelectorAll(".br-hit[data-id] .br-hit-title b")].map((x) => x.textContent).join();
          if (b.t0 && shown === want) {
            b.t1 = performance.now();
            mo.disconnect();
          }
        });
        mo.observe(document.querySelector(".br-page"), { childList: true, subtree: true, characterData: true });
      }, `Filler ${i + 10}`);
      await box.fill(word);
      await page.waitForFunction(() => window.__bench.t1, null, { polling: 50 });
      const m = await page.evaluate(() => {
        const b = window.__bench;
        const f = performance.getEntriesByType("resource").filter((e) => e.name.endsWith("/ipc/search_content")).at(-1);
        return { total: b.t1 - b.t0, start: f ? f.startTime - b.t0 : -1, fetch: f ? f.responseEnd - f.startTime : -1, after: f ? b.t1 - f.responseEnd : -1 };
      });
      drawn.push(m.total);
      parts.push(m);
      const args = { source: "modrinth", query: word, kind: "mod", gameVersion: GAME, loader: "fabric", sort: "relevance", offset: 0, category: "" };
      const a0 = performance.now();
      const r = await server.call("search_content", args);
      alone.push(performance.now() - a0);
      assert.equal(r.ok, true);
      fromPage.push(
        await page.evaluate(async (a) => {
          const t = performance.now();
          const res = await fetch("/ipc/search_content", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(a) });
          if ((await res.json()).hits.length !== 1) throw new Error("not one hit");
          return performance.now() - t;
        }, args),
      );
    }
    const med = (k) => median(parts.map((p) => p[k])).toFixed(0);
    const load = (await import("node:os")).loadavg()[0].toFixed(1);
    console.log(
      `BENCH typing-to-drawn median ${median(drawn).toFixed(0)} ms (debounce 300 ms; request sent after ${med("start")} ms, answered in ${med("fetch")} ms, drawn ${med("after")} ms later); the same search from the page by its transport median ${median(fromPage).toFixed(1)} ms, through the dispatcher alone ${median(alone).toFixed(1)} ms; over the debounce ${(median(drawn) - 300).toFixed(0)} ms = ${((median(drawn) - 300) / median(fromPage)).toFixed(2)}x the page's transport; load ${load}`,
    );
  });

  it("modbot_chat with 10 picks, against one /modbot POST and 10 searches", async (t) => {
    const { server, cat, fake } = await session(t, { lang: "cs", ms: true });
    await fake.polls("success");
    await signIn(server);
    const picks = Array.from({ length: 10 }, (_, i) => ({ query: `filler${i}`, reason: "r" }));
    await cat.command(`modbot 200 ${JSON.stringify({ reply: "ok", picks })}`);
    const messages = [{ role: "user", content: "lehký výkonový balíček" }];
    assert.equal((await server.call("modbot_chat", { mc: GAME, loader: "fabric", messages })).ok, true);
    const chat = [], parts = [];
    for (let i = 0; i < 8; i++) {
      const c0 = performance.now();
      const r = await server.call("modbot_chat", { mc: GAME, loader: "fabric", messages });
      chat.push(performance.now() - c0);
      assert.equal(r.value.mods.length, 10);
      const p0 = performance.now();
      assert.equal((await server.call("social_post", { path: "/modbot", body: { lang: "cs", loader: "fabric", mc: GAME, messages } })).ok, true);
      for (const p of picks)
        await server.call("search_content", { source: "modrinth", query: p.query, kind: "mod", gameVersion: GAME, loader: "fabric", sort: "relevance", offset: 0, category: "" });
      parts.push(performance.now() - p0);
    }
    console.log(`BENCH modbot_chat median ${median(chat).toFixed(0)} ms; one POST + 10 search_content median ${median(parts).toFixed(0)} ms; ratio ${(median(chat) / median(parts)).toFixed(2)}`);
  });
});
