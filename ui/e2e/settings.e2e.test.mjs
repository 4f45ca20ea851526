// End-to-end tests of the settings page, the search palette, do-not-disturb
// and the launcher's links in headless Chromium against the real dispatcher
// (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO). The test answers only what the
// desktop shell would: its file and folder choosers, path joining, the opener,
// a game's launch, and a second start of the program handing over a link.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/settings.e2e.test.mjs
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { contrastViolations, cutText, dialog, freshHome, makeInstance, openReady, reloadPage, settled, shot, skinPng, socialSignIn, startLineProgram, startPage, toast, until, useBrowser, waitReady } from "./session.mjs";

useBrowser();

const T = {
  cs: {
    addFriend: "Přidat do přátel",
    ask: (n) => `Poslat žádost o přátelství hráči ${n}?`,
    cancel: "Zrušit",
    next: "Pokračovat",
    skip: "Přeskočit",
    search: "Hledat",
    perf: "Výkon",
    hexHint: "Neplatný hex kód — použij formát #rrggbb.",
    tooBig: "Zvuk je moc velký (max 300 kB)",
    inside: "Nová složka nemůže být uvnitř té staré.",
    move: "Přesunout data",
    custom: "Vlastní",
    mods: (t) => `Hledat mody: „${t}“`,
    packs: (t) => `Hledat modpacky: „${t}“`,
    bgTitle: "Obrázek na pozadí",
    bgPick: "Vybrat obrázek",
    bgRemove: "Odebrat",
    dim: "Ztmavení",
    blur: "Rozmazání",
    glass: "Průhledné panely",
  },
  en: {
    addFriend: "Add friend",
    ask: (n) => `Send a friend request to ${n}?`,
    cancel: "Cancel",
    next: "Continue",
    skip: "Skip",
    search: "Search",
    perf: "Performance",
    hexHint: "Invalid hex code — use the #rrggbb format.",
    tooBig: "The sound is too big (max 300 kB)",
    inside: "The new folder can't be inside the old one.",
    move: "Move data",
    custom: "Custom",
    mods: (t) => `Search mods: “${t}”`,
    packs: (t) => `Search modpacks: “${t}”`,
    bgTitle: "Background picture",
    bgPick: "Choose picture",
    bgRemove: "Remove",
    dim: "Dimming",
    blur: "Blur",
    glass: "See-through panels",
  },
};

const settingsNow = async (server) => (await server.call("get_settings")).value;
const count = (server, name) => server.calls.filter((c) => c.name === name).length;
const openSettings = async (page) => {
  await page.locator(".sidebar").getByRole("button", { name: /^(Nastavení|Settings)$/ }).first().click();
  await page.locator(".settings").waitFor();
};

async function pageIn(t, { lang = "cs", onboarded = true, scripted, args, instances = 0 } = {}) {
  const { home, env } = freshHome("zarvo-e2e-set-");
  const { server, page } = await startPage(t, { home, env, lang, onboarded, design: "life", scripted, args });
  for (let i = 0; i < instances; i++) await makeInstance(server, { name: `Svět ${i + 1}`, mcVersion: "1.21.1", loader: "vanilla" });
  await openReady(page, server.url);
  return { home, server, page };
}

describe("launcher links", () => {
  for (const c of [
    { name: "given at start", lang: "cs", args: ["zarvo://friend/Kuba"], handOver: null },
    { name: "handed over while the guide shows", lang: "en", args: [], handOver: "zarvo://friend/Kuba" },
  ]) {
    it(`a link ${c.name} is shown once, after the guide`, async (t) => {
      const L = T[c.lang];
      const { server, page } = await pageIn(t, { lang: c.lang, onboarded: false, args: c.args });
      const guide = page.getByRole("button", { name: L.next });
      await guide.waitFor();
      if (c.handOver) {
        server.handOver(c.handOver);
        await server.waitEvent("deep-link", (p) => p === c.handOver);
      }
      // Behind the guide nothing is taken yet.
      assert.equal(count(server, "take_deep_link"), 0);
      await guide.click();
      await page.getByRole("button", { name: L.skip }).click();
      const d = dialog(page, L.addFriend);
      await d.waitFor();
      await d.getByText(L.ask("Kuba")).waitFor();
      await d.getByRole("button", { name: L.cancel }).click();
      await d.waitFor({ state: "detached" });
      // Taken once: a reload of the page finds the slot empty.
      const before = count(server, "take_deep_link");
      await reloadPage(page);
      await until("the reloaded page's take", () => server.calls.filter((x) => x.name === "take_deep_link").length > before);
      const last = server.calls.filter((x) => x.name === "take_deep_link").at(-1);
      assert.deepEqual([last.ok, last.value], [true, null]);
      assert.equal(await dialog(page, L.addFriend).count(), 0);
    });
  }

  it("only the two forms are acted on, after the user's click; the join link plays the chosen instance with its address", async (t) => {
    const launched = [];
    const { server, page } = await pageIn(t, { instances: 1, scripted: { launch_instance: (a) => void launched.push(a) } });
    await until("the link check at start", () => count(server, "take_deep_link") >= 1);
    const ignored = [
      "zarvo://join/localhost", // no dot
      "zarvo://join/play.example.net:255655", // six-digit port
      "zarvo://friend/Ku-ba", // hyphen
      "zarvo://friend/abcdefghijklmnopq", // 17 characters
      "zarvo://open/settings",
    ];
    for (const link of ignored) {
      const before = count(server, "take_deep_link");
      server.handOver(link);
      await until(`the take after ${link}`, () => server.calls.filter((x) => x.name === "take_deep_link").length > before);
      assert.equal(server.calls.filter((x) => x.name === "take_deep_link").at(-1).value, link);
    }
    server.handOver("zarvo://JOIN/Play.Example.net:25565/anything?x#y");
    const d = page.locator(".join-dialog");
    await d.waitFor();
    // Only the valid link opened anything: one dialog, its address as plain text.
    assert.equal(await page.locator("[role='dialog']").count(), 1);
    assert.equal(await d.locator("[data-join-address]").textContent(), "Play.Example.net:25565");
    assert.equal(launched.length, 0, "nothing happens before the click");
    await d.locator("[data-join-instance]").first().click();
    await until("the launch", () => launched.length === 1);
    assert.equal(launched[0].server, "Play.Example.net:25565");
    const s = await settingsNow(server);
    assert.equal(s.quickServers["link:play.example.net:25565"], launched[0].id);
  });
  it("the join dialog without instances creates one and joins with it", async (t) => {
    const launched = [];
    const { home, env } = freshHome("zarvo-e2e-set-");
    // The game's version list as the back end caches it: the new-instance dialog offers these.
    const cache = join(env.XDG_DATA_HOME, "ZarvoClient", "cache");
    mkdirSync(cache, { recursive: true });
    writeFileSync(join(cache, "version_manifest_v2.json"), JSON.stringify({ latest: { release: "1.21.4", snapshot: "1.21.4" }, versions: [{ id: "1.21.4", type: "release", releaseTime: "2025-01-01T00:00:00+00:00" }] }));
    const { server, page } = await startPage(t, { home, env, scripted: { launch_instance: (a) => void launched.push(a) } });
    await openReady(page, server.url);
    await until("the link check at start", () => count(server, "take_deep_link") >= 1);
    server.handOver("zarvo://join/mc.example.net");
    const d = page.locator(".join-dialog");
    await d.getByText("Zatím nemáš žádnou instanci.").waitFor();
    await d.getByRole("button", { name: "Vytvořit novou instanci" }).click();
    const ni = dialog(page, "Nová instance");
    await ni.waitFor();
    await page.waitForFunction(() => document.querySelector(".new-inst select")?.value === "1.21.4");
    await ni.getByRole("switch").uncheck();
    await ni.getByRole("radio", { name: "Vanilla" }).click();
    await ni.getByPlaceholder("Moje instance").fill("Na server");
    await ni.getByRole("button", { name: "Vytvořit" }).click();
    await ni.waitFor({ state: "detached" });
    // Back on the join dialog, which now lists the new instance.
    const made = (await server.call("list_instances")).value;
    assert.equal(made.length, 1);
    await d.locator(`[data-join-instance='${made[0].id}']`).click();
    await until("the launch", () => launched.length === 1);
    assert.deepEqual([launched[0].id, launched[0].server], [made[0].id, "mc.example.net"]);
    assert.equal((await settingsNow(server)).quickServers["link:mc.example.net"], made[0].id);
  });
});

describe("search palette", () => {
  it("lists, finds without diacritics, opens sections, plays with Shift+Enter and closes with Escape; do-not-disturb until morning", async (t) => {
    const launched = [];
    const { server, page } = await pageIn(t, { instances: 6, scripted: { launch_instance: (a) => void launched.push(a) } });
    for (const lang of ["cs", "en"]) {
      const L = T[lang];
      if (lang === "en") {
        await openSettings(page);
        await page.getByRole("group", { name: "Jazyk" }).getByRole("button", { name: "English" }).click();
        await page.getByRole("heading", { name: "General" }).waitFor();
      }
      await page.keyboard.press("Control+K");
      const pal = dialog(page, L.search);
      await pal.waitFor();
      assert.equal(await pal.locator("[data-group='instances']").count(), 5);
      assert.equal(await pal.locator("[data-group='pages']").count(), 12);
      assert.equal(await pal.locator("[data-group='search']").count(), 0);
      await page.keyboard.type("pamet");
      await pal.locator("[data-group='pages']", { hasText: lang === "cs" ? "Výkon a Java" : "Performance and Java" }).waitFor();
      await page.keyboard.press("Enter");
      await pal.waitFor({ state: "detached" });
      await page.locator(".set-nav-item.on[data-nav='performance']").waitFor();
      await until("the performance section in view", () =>
        page.evaluate(() => {
          const r = document.getElementById("set-performance").getBoundingClientRect();
          return r.top >= -2 && r.top < innerHeight / 2;
        }),
      );
      // Text: the two catalogue searches with it.
      await page.keyboard.press("Control+K");
      await pal.waitFor();
      await page.keyboard.type("shaderz");
      await pal.getByText(L.mods("shaderz")).waitFor();
      await pal.getByText(L.packs("shaderz")).waitFor();
      await page.keyboard.press("Escape");
      await pal.waitFor({ state: "detached" });
    }
    // Do-not-disturb until morning: the next 07:00 by the page's clock, told to the back end.
    for (const [clock, end] of [
      ["2026-03-10T06:30:00", "2026-03-10T07:00:00"],
      ["2026-03-10T07:30:00", "2026-03-11T07:00:00"],
    ]) {
      await page.clock.setFixedTime(new Date(clock));
      const expected = await page.evaluate((e) => new Date(e).getTime(), end);
      await page.locator(".bell").click();
      await page.getByRole("button", { name: "Until morning" }).click();
      await until("the end time told to the back end", () => server.calls.some((c) => c.name === "social_set_dnd" && c.args.until === expected));
      await page.keyboard.press("Escape");
    }
    await page.keyboard.press("Control+K");
    await dialog(page, T.en.search).locator("input").waitFor();
    await page.keyboard.type("svet 3");
    await page.keyboard.press("Shift+Enter");
    await until("the launch", () => launched.length === 1);
    const insts = (await server.call("list_instances")).value;
    assert.equal(launched[0].id, insts.find((i) => i.name === "Svět 3").id);
  });
});

describe("settings page", () => {
  it("accent by hex, custom click sounds by size, every design with its home backgrounds, and the sidebar down to one page", async (t) => {
    const { home, server, page } = await pageIn(t, { scripted: { "plugin:dialog|open": () => null } });
    await openSettings(page);
    for (const lang of ["cs", "en"]) {
      const L = T[lang];
      if (lang === "en") {
        await page.getByRole("group", { name: "Jazyk" }).getByRole("button", { name: "English" }).click();
        await page.getByRole("heading", { name: "General" }).waitFor();
      }
      // Hex: #abc saves #aabbcc; #12 shows the hint and saves nothing.
      const hex = page.locator(".set-hex");
      await hex.fill(lang === "cs" ? "#abc" : "#1d4");
      await until("the accent saved", async () => (await settingsNow(server)).accentColor === (lang === "cs" ? "#aabbcc" : "#11dd44"));
      const saves = count(server, "save_settings");
      await hex.fill("#12");
      await page.getByText(L.hexHint).waitFor();
      assert.equal(count(server, "save_settings"), saves);
      assert.equal((await settingsNow(server)).accentColor, lang === "cs" ? "#aabbcc" : "#11dd44");
      await hex.fill("");
    }
    await page.getByRole("group", { name: "Language" }).getByRole("button", { name: "Čeština" }).click();
    await page.getByRole("heading", { name: "Obecné" }).waitFor();
    // Sounds: 300,000 bytes accepted, 300,001 refused with nothing changed.
    await page.getByRole("switch", { name: "Zvuky kliknutí" }).check();
    await page.getByRole("group", { name: "Zvuk tlačítek" }).getByRole("button", { name: "Vlastní" }).click();
    await until("the custom pack saved", async () => (await settingsNow(server)).ui.clickPack === "custom");
    const dir = join(home, "sounds");
    mkdirSync(dir, { recursive: true });
    const ok = join(dir, "ok.ogg");
    const big = join(dir, "big.ogg");
    writeFileSync(ok, Buffer.alloc(300_000, 1));
    writeFileSync(big, Buffer.alloc(300_001, 1));
    const click = page.locator(".set-file", { hasText: "Klik" }).locator("input");
    await click.setInputFiles(ok);
    await until("the click sound saved", async () => String((await settingsNow(server)).ui.customClick).startsWith("data:audio/ogg;base64,"));
    const kept = (await settingsNow(server)).ui.customClick;
    await page.locator(".set-file", { hasText: "Najetí" }).locator("input").setInputFiles(big);
    await toast(page, T.cs.tooBig);
    assert.equal((await settingsNow(server)).ui.customHover, "");
    assert.equal((await settingsNow(server)).ui.customClick, kept);

    // Each design from its card; the three non-classic ones offer home backgrounds.
    for (const d of ["classic", "forge", "arcade", "life"]) {
      await page.locator(`.set-design[data-design-card='${d}']`).click();
      await until(`design ${d} saved`, async () => (await settingsNow(server)).ui.design === d);
      assert.equal(await page.locator("[data-hero='sunset']").count(), d === "classic" ? 0 : 1);
    }
    await page.locator("[data-hero='panorama']").click();
    await until("panorama saved", async () => (await settingsNow(server)).ui.heroBg === "panorama");
    // "Vlastní" without a picture asks for one; cancelling keeps the old background.
    const asked = count(server, "plugin:dialog|open");
    await page.locator("[data-hero='custom']").click();
    await until("the picture dialog", () => count(server, "plugin:dialog|open") === asked + 1);
    assert.equal((await settingsNow(server)).ui.heroBg, "panorama");

    // Hide every main page but Friends: the sidebar keeps only it, the palette still reaches the rest.
    for (const p of ["home", "instances", "browse", "recording", "servers", "clips"]) {
      await page.locator(`[data-nav-row='${p}']`).getByRole("button", { name: /^Schovat/ }).click();
      await until(`${p} hidden`, async () => (await settingsNow(server)).ui.navHidden.includes(p));
    }
    await until("one main page left", async () => (await page.locator(".sidebar .nav-item[aria-label='Domů'], .sidebar .nav-item[aria-label='Klipy']").count()) === 0);
    await page.locator(".sidebar .nav-item[aria-label='Přátelé']").waitFor();
    await page.keyboard.press("Control+K");
    await dialog(page, T.cs.search).locator("input").waitFor();
    await page.keyboard.type("klipy");
    await page.keyboard.press("Enter");
    await page.locator("section.page-clips").waitFor();
  });

  for (const lang of ["cs", "en"]) {
    it(`${lang}: the background picture through its chooser, in the preview as dimmed, blurred and under glass as set, and removed`, async (t) => {
      const L = T[lang];
      const asked = [];
      let answer = null;
      const { home, server, page } = await pageIn(t, { lang, scripted: { "plugin:dialog|open": (a) => (asked.push(a.options), answer) } });
      // The back end's copy of the chosen picture, in the test's own folder the page may show files from.
      const pic = join(home, "tapeta.png");
      writeFileSync(pic, skinPng());
      await openSettings(page);
      const preview = page.locator(".set-bgpreview");
      const layer = preview.locator(".set-bgpreview-pic");
      const look = () =>
        page.evaluate(() => {
          const el = document.querySelector(".set-bgpreview-pic");
          if (!el) return null;
          const cs = getComputedStyle(el);
          return { image: cs.backgroundImage, filter: cs.filter, dim: getComputedStyle(el, "::after").backgroundColor, glass: document.querySelector(".set-bgpreview").classList.contains("glass") };
        });
      // Without a picture the preview shows the palette's background, and nothing to dim or blur.
      await preview.waitFor();
      assert.equal(await layer.count(), 0);
      assert.equal(await page.getByRole("slider", { name: L.dim }).count(), 0);

      // A cancelled chooser changes nothing.
      await page.getByRole("button", { name: L.bgPick, exact: true }).click();
      await until("the picture chooser", () => asked.length === 1);
      assert.deepEqual(asked[0], { title: L.bgTitle, filters: [{ name: "Obrázky", extensions: ["png", "jpg", "jpeg", "webp", "gif"] }], copyToDataFolder: true });
      assert.equal((await settingsNow(server)).ui?.bgImage ?? "", "");
      assert.equal(await layer.count(), 0);

      answer = pic;
      await page.getByRole("button", { name: L.bgPick, exact: true }).click();
      await until("the picture saved", async () => (await settingsNow(server)).ui.bgImage === pic);
      await layer.waitFor();
      // The preview draws the very file, through the page's address for local files.
      const url = (await look()).image.match(/^url\("(.*)"\)$/)?.[1];
      assert.ok(url?.includes(encodeURIComponent(pic)), `the preview's picture: ${url}`);
      const width = await page.evaluate(async (u) => {
        const img = new Image();
        img.src = u;
        await img.decode();
        return img.naturalWidth;
      }, url);
      assert.equal(width, 64);
      assert.deepEqual(await look(), { image: `url("${url}")`, filter: "blur(6px)", dim: "rgba(0, 0, 0, 0.55)", glass: true });
      await preview.scrollIntoViewIfNeeded();
      await shot(page, `settings-wallpaper-${lang}`);

      // Dimming and blur at their ends, glass off: the preview follows each, as saved.
      for (const [name, key, want] of [
        [L.dim, "bgDim", 0.9],
        [L.blur, "bgBlur", 30],
      ]) {
        await page.getByRole("slider", { name }).focus();
        await page.keyboard.press("End");
        await until(`${key} saved`, async () => (await settingsNow(server)).ui[key] === want);
      }
      await page.getByRole("switch", { name: L.glass }).click();
      await until("glass off saved", async () => (await settingsNow(server)).ui.glass === false);
      await until("the preview as set", async () => {
        const l = await look();
        return l.filter === "blur(30px)" && l.dim === "rgba(0, 0, 0, 0.9)" && l.glass === false;
      });

      await page.getByRole("button", { name: L.bgRemove, exact: true }).click();
      await until("the picture removed", async () => ((await settingsNow(server)).ui?.bgImage ?? "") === "");
      await layer.waitFor({ state: "detached" });
      await preview.waitFor();
      assert.equal(await page.getByRole("slider", { name: L.dim }).count(), 0);
    });
  }

  it("own quick-join servers: three at most, names cut at 24 characters, removal forgets the instance chosen for it", async (t) => {
    const { server, page } = await pageIn(t, { instances: 1 });
    const inst = (await server.call("list_instances")).value[0];
    await openSettings(page);
    const form = page.locator("[data-quick-add]");
    const own = async () => (await settingsNow(server)).ui?.quickCustom ?? [];
    await form.getByRole("textbox", { name: "Název" }).fill("Jméno");
    assert.equal(await form.getByRole("button", { name: "Přidat" }).isDisabled(), true, "no address, nothing to add");
    const added = [
      { name: "Příliš dlouhé jméno serveru XY", address: " mc.one.net ", saved: { name: "Příliš dlouhé jméno serv", address: "mc.one.net" } },
      { name: "", address: "two.example:25566", saved: { name: "", address: "two.example:25566" } },
      { name: "Třetí", address: "three.example", saved: { name: "Třetí", address: "three.example" } },
    ];
    for (const [i, c] of added.entries()) {
      await form.getByRole("textbox", { name: "Název" }).fill(c.name);
      await form.getByRole("textbox", { name: "Adresa" }).fill(c.address);
      await form.getByRole("button", { name: "Přidat" }).click();
      await until(`server ${i + 1} saved`, async () => (await own()).length === i + 1);
      const s = (await own())[i];
      assert.match(s.id, /^custom-[0-9a-z]+$/);
      assert.deepEqual({ name: s.name, address: s.address }, c.saved);
    }
    // Full: no form for a fourth.
    await form.waitFor({ state: "detached" });
    const [first, second, third] = await own();
    const row = page.locator(`[data-quick='${second.id}']`);
    await row.getByText("two.example:25566").first().waitFor();
    await row.getByRole("combobox").click();
    await row.getByRole("option", { name: `${inst.name} — ${inst.mcVersion}` }).click();
    await until("the instance chosen", async () => (await settingsNow(server)).quickServers[second.id] === inst.id);
    await page.locator(`[data-quick='${first.id}']`).getByRole("combobox").click();
    await page.locator(`[data-quick='${first.id}']`).getByRole("option", { name: `${inst.name} — ${inst.mcVersion}` }).click();
    await until("the other instance chosen", async () => (await settingsNow(server)).quickServers[first.id] === inst.id);

    // In English: removing one takes its instance choice along in the same save and offers the form again.
    await page.getByRole("group", { name: "Jazyk" }).getByRole("button", { name: "English" }).click();
    await until("English saved", async () => (await settingsNow(server)).language === "en");
    const saves = count(server, "save_settings");
    await row.getByRole("button", { name: "Remove from the top bar" }).click();
    await until("the server removed", async () => (await own()).length === 2);
    const s = await settingsNow(server);
    assert.deepEqual(s.ui.quickCustom.map((x) => x.id), [first.id, third.id]);
    assert.equal(s.quickServers[second.id], undefined);
    assert.equal(s.quickServers[first.id], inst.id);
    assert.equal(count(server, "save_settings"), saves + 1);
    await page.locator("[data-quick-add]").getByRole("textbox", { name: "Address" }).waitFor();
  });

  it("moves the data folder with its progress and a reload; a move into the folder itself is refused and nothing changes", async (t) => {
    let pick = null;
    const { home, server, page } = await pageIn(t, {
      instances: 1,
      scripted: {
        "plugin:dialog|open": () => pick,
        "plugin:path|join": (a) => a.paths.join("/"),
      },
    });
    const old = (await settingsNow(server)).dataDir;
    for (const lang of ["en", "cs"]) {
      await server.call("save_settings", { settings: { ...(await settingsNow(server)), language: lang } });
      await reloadPage(page);
      await openSettings(page);
      pick = old;
      await page.getByRole("button", { name: T[lang].move }).first().click();
      await toast(page, T[lang].inside);
      assert.equal((await settingsNow(server)).dataDir, old);
    }
    pick = join(home, "bigdisk");
    mkdirSync(pick, { recursive: true });
    const loads = count(server, "list_instances");
    const reloaded = page.waitForEvent("load", { timeout: 90_000 });
    // The progress shows only until the reload, which a small move reaches
    // soon: it is noted as it appears, not looked for afterwards.
    let progressShown = false;
    await page.exposeFunction("__moveProgressShown", () => (progressShown = true));
    await page.evaluate(() =>
      new MutationObserver((_, mo) => {
        if (!document.querySelector("[data-move-progress]")) return;
        mo.disconnect();
        window.__moveProgressShown();
      }).observe(document.body, { childList: true, subtree: true }),
    );
    await page.getByRole("button", { name: T.cs.move }).first().click();
    await until("the move's progress on the page", () => progressShown);
    await server.waitEvent("progress", (p) => p?.task === "move-data" && p.done === 1);
    await reloaded;
    // Instances and accounts were read again before the page reloaded, and again after.
    await until("the lists read again", () => count(server, "list_instances") >= loads + 2 && count(server, "list_accounts") >= 3);
    await waitReady(page);
    const s = await settingsNow(server);
    assert.equal(s.dataDir, join(pick, "ZarvoClient"));
    // The moved instance is where the page now reads it.
    assert.equal((await server.call("list_instances")).value.length, 1);
    await openSettings(page);
    await page.getByText(join(pick, "ZarvoClient")).waitFor();
  });

});

/**
 * Tabs on from where the focus is: each control under `root` that takes it,
 * with whether the point in its middle shows that very control and whether
 * it shows a focus ring.
 */
async function tabWalk(page, root, limit) {
  const seen = [];
  for (let n = 0; n < limit; n++) {
    await page.keyboard.press("Tab");
    // Two frames after the key (the focus moved and scrolled), read in the same call.
    const f = await page.evaluate(async (sel) => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      const inView = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
      const cs = getComputedStyle(el);
      const parent = el.parentElement ? getComputedStyle(el.parentElement) : null;
      const sib = el.nextElementSibling ? getComputedStyle(el.nextElementSibling) : null;
      return {
        inRoot: !!el.closest(sel),
        name: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.tagName,
        visible: inView && !!hit && (hit === el || el.contains(hit) || !!hit.closest("label")?.contains(el)),
        // A switch's ring is drawn by the track beside its hidden box; a file picker's by its label.
        ring: cs.outlineStyle !== "none" || cs.boxShadow !== "none" || (sib && sib.outlineStyle !== "none") || (el.type === "file" && parent && parent.outlineStyle !== "none"),
        id: el.dataset.walk || (el.dataset.walk = String(Math.random())),
      };
    }, root);
    if (!f) continue;
    if (seen.length && seen[0].id === f.id) break;
    seen.push(f);
  }
  return seen.filter((f) => f.inRoot);
}

describe("keyboard only, contrast and cut text", () => {
  it("every design at 1180×720 and 480×520 in both languages: settings controls and the palette take the focus in sight", async (t) => {
    const { server, page } = await pageIn(t, { instances: 2 });
    const combos = [
      ["classic", "cs", { width: 1180, height: 720 }, true],
      ["life", "en", { width: 1180, height: 720 }, false],
      ["forge", "cs", { width: 480, height: 520 }, false],
      ["arcade", "en", { width: 480, height: 520 }, true],
      ["classic", "en", { width: 480, height: 520 }, false],
      ["life", "cs", { width: 480, height: 520 }, false],
      ["forge", "en", { width: 1180, height: 720 }, false],
      ["arcade", "cs", { width: 1180, height: 720 }, false],
    ];
    const problems = [];
    for (const [design, lang, viewport, fullWalk] of combos) {
      const cur = await settingsNow(server);
      await server.call("save_settings", { settings: { ...cur, language: lang, ui: { ...cur.ui, design, designPicked: true, startPage: "home" } } });
      await page.setViewportSize(viewport);
      await reloadPage(page);
      // By the keyboard: the palette reaches the page in every layout.
      await page.keyboard.press("Control+K");
      await dialog(page, lang === "cs" ? "Hledat" : "Search").locator("input").waitFor();
      await page.keyboard.type(lang === "cs" ? "nastaveni" : "settings");
      await page.keyboard.press("Enter");
      await page.locator("#set-about").waitFor();
      await settled(page, ".settings");
      const at = `${design} ${lang} ${viewport.width}×${viewport.height}`;
      for (const v of await contrastViolations(page)) problems.push(`${at} contrast: ${v}`);
      for (const v of await cutText(page, ".settings")) problems.push(`${at} cut: ${v}`);
      // From the section list through the page's controls.
      await page.locator(".set-nav-item").first().focus();
      const walked = await tabWalk(page, ".settings", fullWalk ? 400 : 40);
      assert.ok(walked.length >= (fullWalk ? 60 : 20), `${at}: only ${walked.length} controls reached`);
      for (const f of walked) if (!f.visible || !f.ring) problems.push(`${at} focus: ${f.name} ${f.visible ? "" : "not in sight"} ${f.ring ? "" : "no ring"}`);
      // The palette keeps the keys while open.
      await page.keyboard.press("Control+K");
      const pal = dialog(page, lang === "cs" ? "Hledat" : "Search");
      await pal.locator("input").waitFor();
      for (const v of await cutText(page, ".palette")) problems.push(`${at} palette cut: ${v}`);
      for (const f of await tabWalk(page, ".palette", 6)) if (!f.visible) problems.push(`${at} palette focus: ${f.name}`);
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".palette")), true, `${at}: focus left the palette`);
      await page.keyboard.press("Escape");
      await pal.waitFor({ state: "detached" });
    }
    if (problems.length) console.log(problems.join("\n"));
    assert.deepEqual(problems, []);
  });
});

// Figures, not checks: ZARVO_BENCH=1 node --test --test-name-pattern="figures" e2e/settings.e2e.test.mjs
describe("figures", { skip: !process.env.ZARVO_BENCH }, () => {
  it("opening Settings against Home, palette keystrokes with 200 instances and 100 friends, a 40-step RAM drag", async (t) => {
    const { home: dir, env } = freshHome("zarvo-e2e-set-");
    const file = join(dir, "endpoints.json");
    const social = await startLineProgram("zarvo-fake-social", [file]);
    assert.equal(social.first, "ready");
    const { server, page, context } = await startPage(t, { home: dir, env: { ...env, ZARVO_ENDPOINTS_FILE: file, ZARVO_EXTRA_CA_FILE: await social.query("ca") }, design: "life", close: () => social.close() });
    for (let i = 0; i < 100; i++) await social.command(`friend u-${i} ${i % 3} Kamarad${i}`);
    assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
    await socialSignIn(server);
    for (let i = 0; i < 200; i++) await makeInstance(server, { name: `Bench ${i} ${i % 7 === 0 ? "Survival" : "Creative"}`, mcVersion: "1.21.1", loader: "fabric" });
    await openReady(page, server.url);
    const open = async (label, sel) => {
      const ms = [];
      for (let r = 0; r < 7; r++) {
        await page.locator(".sidebar").getByRole("button", { name: r % 2 ? "Instance" : "Klipy", exact: true }).first().click();
        const t0 = await page.evaluate(() => performance.now());
        await page.locator(".sidebar").getByRole("button", { name: label, exact: true }).first().click();
        await page.locator(sel).waitFor();
        ms.push((await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok(performance.now()))))) - t0);
      }
      ms.sort((a, b) => a - b);
      return ms[3];
    };
    const home = await open("Domů", "section.page-home");
    const settings = await open("Nastavení", "#set-appearance");
    console.log(`open: Home ${home.toFixed(1)} ms, Settings ${settings.toFixed(1)} ms, ratio ${(settings / home).toFixed(2)}`);

    await page.keyboard.press("Control+K");
    const input = dialog(page, "Hledat").locator("input");
    await input.waitFor();
    await until("the friends listed", () => server.calls.some((c) => c.name === "social_get" && c.args.path === "/friends"));
    // One key at a time, each until the list shows its text and a frame drew
    // it. From the trace, each keystroke's main-thread work (thread time, so
    // a loaded machine's waiting does not count) from the task of its keydown
    // to the end of the first frame after its list was drawn.
    await page.evaluate(() => {
      const list = document.querySelector(".palette-list");
      new MutationObserver(() => performance.mark(`palette-list ${list.dataset.query}`)).observe(list, { attributes: true, attributeFilter: ["data-query"] });
    });
    const browser = context.browser();
    await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing"] });
    const queries = [];
    for (const ch of "survival 1") {
      queries.push((queries.at(-1) ?? "") + ch);
      await page.keyboard.press(ch === " " ? "Space" : ch);
      await page.waitForFunction((q) => document.querySelector(".palette-list")?.dataset.query === q, queries.at(-1), { polling: 50 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    const trace = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
    const keydowns = trace.filter((e) => e.name === "EventDispatch" && e.args?.data?.type === "keydown").sort((a, b) => a.ts - b.ts);
    assert.equal(keydowns.length, 10);
    const onMain = (e) => e.pid === keydowns[0].pid && e.tid === keydowns[0].tid && e.ph === "X";
    const tasks = trace.filter((e) => onMain(e) && e.name === "RunTask").sort((a, b) => a.ts - b.ts);
    const frames = trace.filter((e) => onMain(e) && e.name === "Commit");
    const keys = keydowns.map((k, i) => {
      const drawn = trace.find((e) => e.name === `palette-list ${queries[i]}`);
      const start = tasks.find((x) => x.ts <= k.ts && k.ts <= x.ts + x.dur) ?? k;
      const frame = frames.filter((f) => f.ts > drawn.ts).sort((a, b) => a.ts - b.ts)[0];
      const frameTask = tasks.find((x) => x.ts <= frame.ts && frame.ts <= x.ts + x.dur) ?? frame;
      const end = frameTask.ts + frameTask.dur;
      const work = tasks.filter((x) => x.ts >= start.ts && x.ts < end).reduce((sum, x) => sum + (x.tdur ?? x.dur), 0) / 1000;
      return { work, wall: (end - start.ts) / 1000 };
    });
    const stat = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return `median ${((s[4] + s[5]) / 2).toFixed(1)} ms, max ${s[9].toFixed(1)} ms`;
    };
    console.log(`palette keystroke to the frame that draws its list, 200 instances and 100 friends: main-thread work (thread time) ${stat(keys.map((k) => k.work))}, the first key ${keys[0].work.toFixed(1)} ms; wall ${stat(keys.map((k) => k.wall))}`);
    await page.keyboard.press("Escape");

    await openSettings(page);
    const before = count(server, "save_settings");
    const slider = page.getByRole("slider", { name: "Výchozí paměť (RAM)" });
    await slider.scrollIntoViewIfNeeded();
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    // A drag across the whole range: the pointer's moves come as fast as a hand's.
    await page.mouse.move(box.x + 2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 2, y, { steps: 40 });
    await page.mouse.up();
    const last = Number(await slider.inputValue());
    await until("the last value written", async () => (await settingsNow(server)).ramMb === last);
    console.log(`RAM slider dragged across 40 steps: ${count(server, "save_settings") - before} saves, file holds ${last} MB (slider shows ${last})`);
    console.log(`load average: ${(await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  });
});
