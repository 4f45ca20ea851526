// End-to-end tests of the servers page, the join dialog and the home page's
// featured servers in headless Chromium against the real dispatcher
// (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO), whose status pings reach game
// servers on loopback through a DNS-over-HTTPS fake (servers-kit.mjs). The
// test answers only a game's launch, as the desktop would start it.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/servers.e2e.test.mjs
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { axeViolations, dialog, freshHome, makeInstance, nav, openReady, startPage, tabTo, toast, until, useBrowser } from "./session.mjs";
import { startServersKit } from "./servers-kit.mjs";

useBrowser();

const listed = async (server) => (await server.call("list_servers")).value;

async function pageWith(t, { lang = "cs", servers, discover, viewport, design = "life", streamer = false }) {
  const kit = await startServersKit({ servers, discover });
  const { home, env } = freshHome("zarvo-e2e-srv-");
  const launched = [];
  const { server, page } = await startPage(t, {
    home,
    env: { ...env, ZARVO_ENDPOINTS_FILE: kit.file },
    lang,
    design,
    viewport,
    scripted: { launch_instance: (a) => void launched.push(a) },
    close: kit.close,
  });
  if (streamer) {
    const cur = (await server.call("get_settings")).value;
    assert.equal((await server.call("save_settings", { settings: { ...cur, streamerMode: true } })).ok, true);
  }
  const first = await makeInstance(server, { name: "Hlavní", mcVersion: "1.21.1", loader: "vanilla" });
  const second = await makeInstance(server, { name: "PvP", mcVersion: "1.21.11", loader: "vanilla" });
  await openReady(page, server.url);
  return { kit, server, page, launched, first, second };
}

const DISCOVER_EMPTY = { version: 1, featured: [], servers: [] };

describe("my servers", () => {
  it("adds, edits, pins, joins with the chosen instance and removes, by keyboard, in the smallest window", async (t) => {
    const { kit, server, page, launched, second } = await pageWith(t, {
      servers: { "alpha.test": { online: 7, max: 20, motd: "§aAhoj §lsvěte" } },
      discover: DISCOVER_EMPTY,
      viewport: { width: 480, height: 520 },
    });
    await nav(page, "Servery");
    // Nothing saved: the page opens on discovery.
    await page.locator("[data-discover]").waitFor();
    await tabTo(page, "Přidat server");
    await page.keyboard.press("Enter");
    const editor = dialog(page, "Přidat server");
    await editor.waitFor();
    await page.keyboard.type("Alfa");
    await editor.locator("[data-server-address]").focus();
    await page.keyboard.type("alpha.test");
    await editor.locator("[data-server-instance]").selectOption(second.id);
    await until("pinned with the instance chosen", async () => (await editor.locator("[data-server-pinned]").isChecked()) === true);
    await editor.locator("[data-server-address]").press("Enter");
    await editor.waitFor({ state: "detached" });
    const saved = await listed(server);
    assert.deepEqual(saved.map(({ name, address, instance, pinned }) => ({ name, address, instance, pinned })), [{ name: "Alfa", address: "alpha.test", instance: second.id, pinned: true }]);

    await page.getByRole("tab", { name: "Moje servery" }).click();
    const card = page.locator(`[data-server='${saved[0].id}']`);
    await card.locator("[data-players]", { hasText: "7 / 20 hráčů · 1.21.11" }).waitFor();
    assert.match(await card.locator("[data-ping]").textContent(), /^\d+ ms$/);
    assert.equal(await card.locator("[data-motd]").textContent(), "Ahoj světe");
    assert.equal(await card.locator("[data-motd] span").nth(1).evaluate((e) => getComputedStyle(e).fontWeight), "700");
    assert.ok(card.locator(".srvp-inst", { hasText: "PvP" }));
    // The SRV record led the ping to the game server, whose handshake names it.
    assert.ok(kit.dohAsked.includes("_minecraft._tcp.alpha.test"));
    assert.equal(kit.state.handshakes.at(-1).server, "alpha.test");
    // Nothing sticks out sideways in the smallest window.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    assert.deepEqual(await axeViolations(page), [], "axe on the servers page");

    // Unpinned through the editor.
    await card.locator("[data-edit]").focus();
    await page.keyboard.press("Enter");
    const edit = dialog(page, "Upravit server");
    await edit.locator("[data-server-pinned]").focus();
    await page.keyboard.press("Space");
    await edit.getByRole("button", { name: "Uložit" }).click();
    await edit.waitFor({ state: "detached" });
    assert.equal((await listed(server))[0].pinned, false);

    await card.locator("[data-join]").focus();
    await page.keyboard.press("Enter");
    await until("the launch", () => launched.length === 1);
    assert.deepEqual(launched[0], { id: second.id, server: "alpha.test" });

    await card.locator("[data-remove]").click();
    await page.getByText("Žádné servery").waitFor();
    assert.deepEqual(await listed(server), []);
  });

  it("a server that never answers shows offline after its time limit; streamer mode hides the address", async (t) => {
    const { server, page } = await pageWith(t, { lang: "en", servers: { "quiet.test": null }, discover: DISCOVER_EMPTY, streamer: true });
    assert.equal((await server.call("save_server", { server: { id: "", name: "Quiet", address: "quiet.test", instance: "", pinned: false } })).ok, true);
    await nav(page, "Servers");
    const card = page.locator("[data-server]");
    await card.waitFor();
    assert.equal(await card.locator("[data-address]").textContent(), "••••••");
    assert.equal(await card.locator("[data-ping]").textContent(), "…");
    await card.getByText("The server is offline or not responding").waitFor({ timeout: 20_000 });
    assert.equal(await card.locator("[data-ping]").textContent(), "offline");
    assert.equal((await page.locator(".srvp").textContent()).includes("quiet.test"), false);
  });
});

describe("discovery", () => {
  it("pings forty servers at most six at a time, sorts by players, filters by chip and search, and adds one", async (t) => {
    const servers = {};
    const entries = [];
    for (let i = 0; i < 40; i++) {
      const host = `s${i}.test`;
      servers[host] = i === 5 ? null : { online: (i * 7) % 41, max: 50, delayMs: 120 };
      entries.push({ name: `Server ${i}`, address: host, tags: [i % 2 ? "pvp" : "survival"], lang: "en", description: { cs: `Popis ${i}`, en: `About ${i}` } });
    }
    servers["ours.test"] = { online: 99, max: 200 };
    const discover = { version: 1, featured: [{ name: "Ours", address: "ours.test", tags: ["cz"], lang: "cs", icon: "", web: "https://ours.test/", accent: "#e11d38", description: { cs: "Náš", en: "Ours" } }], servers: entries };
    const { kit, server, page, launched } = await pageWith(t, { lang: "en", servers, discover });
    // The first instance of the launcher's list.
    const first = (await server.call("list_instances")).value[0];
    await nav(page, "Servers");
    const rows = page.locator("[data-discovered]");
    await until("every ping label", async () => (await rows.count()) === 40 && (await page.locator("[data-discovered] [data-ping]", { hasText: "…" }).count()) === 0);
    assert.ok(kit.state.most <= 6, `most in flight: ${kit.state.most}`);
    assert.ok(kit.state.most >= 2, `most in flight: ${kit.state.most}`);
    const order = await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-discovered")));
    const online = (h) => (h === "s5.test" ? -1 : ((Number(h.replace(/\D/g, "")) * 7) % 41));
    const want = [...order].sort((a, b) => online(b) - online(a) || Number(a.replace(/\D/g, "")) - Number(b.replace(/\D/g, "")));
    assert.deepEqual(order, want);
    assert.equal(order.at(-1), "s5.test");
    await page.locator("[data-featured='ours.test'] [data-ping]", { hasText: "99 online" }).waitFor();
    assert.deepEqual(await axeViolations(page), [], "axe on the discovery list");
    assert.equal(await page.locator("[data-featured] .srvp-ours").textContent(), "Ours");

    await page.locator("[data-chip=pvp]").click();
    await until("the pvp servers only", async () => (await rows.count()) === 20);
    await page.locator("[data-search]").fill("server 1");
    assert.deepEqual(
      (await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-discovered")))).sort(),
      ["s1.test", "s11.test", "s13.test", "s15.test", "s17.test", "s19.test"],
    );
    await page.locator("[data-search]").fill("no such thing");
    await page.getByText("Nothing found.").waitFor();
    await page.locator("[data-chip=all]").click();
    await page.locator("[data-search]").fill("s12.test");
    await page.locator("[data-discovered='s12.test'] [data-add]").click();
    await toast(page, "Server 12 added to your servers");
    await page.locator("[data-discovered='s12.test']").getByText("In your servers").waitFor();
    const saved = await listed(server);
    assert.deepEqual(saved.map(({ name, address, instance, pinned }) => ({ name, address, instance, pinned })), [{ name: "Server 12", address: "s12.test", instance: first.id, pinned: false }]);
    await page.locator("[data-discovered='s12.test'] [data-join]").click();
    await until("the launch", () => launched.length === 1);
    assert.deepEqual(launched[0], { id: first.id, server: "s12.test" });
  });
});

describe("home", () => {
  it("the featured servers show the player counts of the game servers, and the join dialog remembers the instance", async (t) => {
    const { server, page, launched, second } = await pageWith(t, {
      servers: { "torvane.zarvo.cz": { online: 42, max: 100 }, "play.pemadel.cz": { online: 9, max: 50 } },
      discover: DISCOVER_EMPTY,
      design: "life",
    });
    const banners = page.locator(".srv-card");
    await banners.filter({ hasText: "Torvane SMP" }).locator(".srv-status", { hasText: "42 hráčů online" }).waitFor();
    await banners.filter({ hasText: "Pemadel" }).locator(".srv-status", { hasText: "9 hráčů online" }).waitFor();
    await banners.filter({ hasText: "Torvane SMP" }).getByRole("button", { name: /Připojit/ }).click();
    const ask = page.locator(".join-dialog");
    await ask.waitFor();
    // The server's version first, marked recommended.
    assert.equal(await ask.locator("[data-join-instance]").first().getAttribute("data-join-instance"), second.id);
    assert.equal(await ask.locator(".join-inst em").count(), 1);
    assert.equal(await ask.locator(".join-inst").first().evaluate((e) => getComputedStyle(e).display), "grid");
    await ask.locator(`[data-join-instance='${second.id}']`).click();
    await until("the launch", () => launched.length === 1);
    assert.deepEqual(launched[0], { id: second.id, server: "torvane.zarvo.cz" });
    await until("remembered", async () => (await server.call("get_settings")).value.quickServers?.torvanesmp === second.id);
  });
});

// Figures, not a timed test: run with ZARVO_BENCH=1.
describe("figures", { skip: !process.env.ZARVO_BENCH && "set ZARVO_BENCH=1 for the figures" }, () => {
  it("20 saved servers: a click on the page until the first cards are drawn, against list_servers alone", { timeout: 600_000 }, async (t) => {
    const servers = {};
    for (let i = 0; i < 20; i++) servers[`g${i}.test`] = { online: i, max: 50 };
    const { server, page } = await pageWith(t, { servers, discover: DISCOVER_EMPTY, design: "classic" });
    for (let i = 0; i < 20; i++)
      assert.equal((await server.call("save_server", { server: { id: "", name: `Server ${i}`, address: `g${i}.test`, instance: "", pinned: i < 3 } })).ok, true);
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const alone = [];
    const drawn = [];
    if (process.env.ZARVO_BENCH_DETAIL)
      await page.evaluate(() =>
        new MutationObserver(() => {
          if (!document.querySelector("[data-servers-page]")) window.__benchPage = window.__benchCard = undefined;
          else window.__benchPage ??= performance.now();
          if (document.querySelector("[data-server]")) window.__benchCard ??= performance.now();
        }).observe(document, { childList: true, subtree: true }),
      );
    for (let round = 0; round < 7; round++) {
      const t0 = performance.now();
      assert.equal((await server.call("list_servers")).value.length, 20);
      alone.push(performance.now() - t0);
      await nav(page, "Domů");
      await page.locator("[data-servers-page]").waitFor({ state: "detached" });
      drawn.push(
        await page.evaluate(
          () =>
            new Promise((done) => {
              const t1 = performance.now();
              window.__benchClick = t1;
              document.querySelector('.sidebar [aria-label="Servery"]').click();
              const check = () => {
                if (document.querySelector("[data-server]")) requestAnimationFrame(() => done(performance.now() - t1));
                else requestAnimationFrame(check);
              };
              check();
            }),
        ),
      );
      await page.locator("[data-server] [data-ping]", { hasText: "ms" }).first().waitFor();
      if (process.env.ZARVO_BENCH_DETAIL)
        console.log(
          await page.evaluate(() =>
            performance
              .getEntriesByType("resource")
              .filter((e) => e.name.includes("/ipc/") && e.startTime >= window.__benchClick)
              .slice(0, 2)
              .map((e) => `${e.name.split("/").pop()} at ${(e.startTime - window.__benchClick).toFixed(0)} for ${e.duration.toFixed(0)}`)
              .concat([`page at ${(window.__benchPage - window.__benchClick).toFixed(0)}, first card in the document at ${(window.__benchCard - window.__benchClick).toFixed(0)}`])
              .join(", "),
          ),
        );
    }
    const load = (await import("node:fs")).readFileSync("/proc/loadavg", "utf8").split(" ")[0];
    console.log(`load ${load}: click to first cards ${median(drawn).toFixed(0)} ms (rounds ${drawn.map((d) => d.toFixed(0)).join(", ")}); list_servers alone ${median(alone).toFixed(1)} ms (${alone.map((d) => d.toFixed(1)).join(", ")})`);
  });
});
