// The chat's world card joins a friend's hosted world, end to end in headless
// Chromium against the real dispatcher: the friend is a second player of the
// fake social service (zarvo-fake-social) hosting through its relay from a
// process of its own (zarvo-world-peer, its game an echo server), and the
// candidate addresses come from a STUN fake on loopback (zarvo-fake-stun).
// The card's join reaches world_join, which answers a loopback port through
// which the friend's game answers; the instance is played with that address.
// The game's start itself is stood in for by the test.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/world-join.e2e.test.mjs
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import { describe, it } from "node:test";
import { freshHome, makeInstance, nav, openReady, shot, startLineProgram, startPage, toast, until, useBrowser } from "./session.mjs";

useBrowser();

/** Bytes through 127.0.0.1:port and back from the friend's game (an echo). */
function echoed(port, bytes) {
  return new Promise((ok, fail) => {
    const sock = net.connect(port, "127.0.0.1");
    const chunks = [];
    let got = 0;
    sock.on("connect", () => sock.write(bytes));
    sock.on("data", (d) => {
      chunks.push(d);
      got += d.length;
      if (got >= bytes.length) {
        sock.end();
        ok(Buffer.concat(chunks));
      }
    });
    sock.on("error", fail);
    sock.on("close", () => got < bytes.length && fail(new Error(`the connection closed after ${got} bytes`)));
  });
}

const TEXTS = {
  cs: { friends: "Přátelé", signIn: "Přihlásit se", create: "Vytvořit a přihlásit", join: "Připojit do světa", hide: "Skrýt" },
  en: { friends: "Friends", signIn: "Sign in", create: "Create and sign in", join: "Join the world", hide: "Hide" },
};

describe("the chat's world card", () => {
  for (const [lang, x] of Object.entries(TEXTS)) {
    it(`${lang}: joins the friend's hosted world and plays the instance at the joined address; a world no longer open is told`, async (t) => {
      const { home, env } = freshHome("zarvo-e2e-world-join-");
      const file = join(home, "endpoints.json");
      const stun = await startLineProgram("zarvo-fake-stun", ["127.0.0.1", "0"]);
      assert.match(stun.first, /^ready \d+$/);
      const fake = await startLineProgram("zarvo-fake-social", [file]);
      assert.equal(fake.first, "ready");
      const ca = await fake.query("ca");
      // Both players find their addresses through the STUN fake; the LAN probe names loopback, so no router is asked.
      const roles = JSON.parse(readFileSync(file, "utf8"));
      roles["p2p.stun_servers"] = `127.0.0.1:${stun.first.split(" ")[1]}`;
      roles["p2p.local_ip_probe"] = "127.0.0.1:9";
      writeFileSync(file, JSON.stringify(roles));

      // Kuba hosts from his own process: the world is online once his control channel is up.
      await fake.command("player tok-kuba u-kuba Kuba");
      await fake.command("friend u-kuba 1 Kuba");
      const kuba = await startLineProgram("zarvo-world-peer", [file, "tok-kuba"], { ...env, ZARVO_EXTRA_CA_FILE: ca });
      assert.equal(kuba.first, "ready");
      const hosted = await kuba.line("host");
      assert.match(hosted, /^hosted /);
      const world = JSON.parse(hosted.slice("hosted ".length)).id;
      await until("the hosted world online", async () => (await fake.query("worlds")).some((w) => w.id === world && w.online));

      const { server, page } = await startPage(t, {
        home,
        lang,
        env: { ...env, ZARVO_ENDPOINTS_FILE: file, ZARVO_EXTRA_CA_FILE: ca },
        // This machine has no game to start: the launch answers as a started game would.
        scripted: { launch_instance: () => null },
        close: async () => {
          await kuba.close();
          await fake.close();
          await stun.close();
        },
      });
      assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
      await page.addInitScript(() => localStorage.setItem("vq.player.hidden", "1"));
      const inst = await makeInstance(server, { name: "SMP", mcVersion: "1.21.4", loader: "vanilla" });
      await fake.command(`card u-kuba w1 world ${JSON.stringify({ mc: "1.21.4", loader: "vanilla", world })} Kubův svět`);
      await openReady(page, server.url);
      await nav(page, x.friends);
      await page.getByRole("button", { name: x.signIn, exact: true }).click();
      const fields = page.locator("input[type='password']");
      await fields.nth(0).fill("heslo-123");
      await fields.nth(1).fill("heslo-123");
      await page.getByRole("button", { name: x.create }).click();
      await page.locator(".fr-list .fr-row", { hasText: "Kuba" }).click();
      const card = page.locator("[data-msg='w1']");

      await card.getByRole("button", { name: x.join }).click();
      const joined = await server.waitCall("world_join");
      assert.deepEqual(joined.args, { world });
      assert.equal(joined.ok, true, JSON.stringify(joined.value));
      const port = joined.value;
      assert.ok(Number.isInteger(port) && port > 0 && port < 65536, String(port));
      const launched = await server.waitCall("launch_instance");
      assert.deepEqual(launched.args, { id: inst.id, server: `127.0.0.1:${port}` });
      // The address the game is given reaches Kuba's game.
      const bytes = Buffer.from(Array.from({ length: 300_000 }, (_, i) => i % 251));
      assert.ok((await echoed(port, bytes)).equals(bytes));
      await shot(page, `world-join-${lang}`);

      // No game starts on this machine, so the launch's overlay stays until the player hides it.
      const overlay = page.locator(".launch-ov");
      // It is drawn from a chunk of its own: give it the time to appear.
      await overlay.waitFor({ state: "attached", timeout: 15_000 }).catch(() => {});
      if (await overlay.count()) await overlay.getByRole("button", { name: x.hide }).click().catch(() => {});
      await overlay.waitFor({ state: "detached" });

      // Kuba stops hosting: the card's join now tells why nothing starts.
      assert.equal(await kuba.line("stop"), "stopped");
      await until("the world withdrawn", async () => !(await fake.query("worlds")).some((w) => w.id === world));
      await card.getByRole("button", { name: x.join }).click();
      await until("a second world_join", async () => server.calls.filter((c) => c.name === "world_join").length === 2);
      const second = server.calls.filter((c) => c.name === "world_join")[1];
      assert.equal(second.ok, false);
      await toast(page, second.value);
      assert.equal(server.calls.filter((c) => c.name === "launch_instance").length, 1);
    });
  }
});
