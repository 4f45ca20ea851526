// End-to-end tests of the friends page in headless Chromium against the real
// dispatcher, the fake social service (zarvo-fake-social) and, for the
// Microsoft sign-in, the fake Microsoft, Xbox and game services
// (zarvo-fake-ms): the sign-in through the session join, the party box's
// actions, and the chat's clip, modpack, invitation and world cards (a world
// card's join is in world-join.e2e.test.mjs). Only the desktop's opener
// (xdg-open) is stood in for by the test.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/friends-more.e2e.test.mjs
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { deflateRawSync } from "node:zlib";
import { fx, useClipFixture } from "./clips-kit.mjs";
import { friendsSession, requests, toast } from "./friends-kit.mjs";
import { freshHome, makeInstance, nav, openReady, shot, signIn, startFake, startLineProgram, startPage, until, useBrowser } from "./session.mjs";

useBrowser();
useClipFixture();

const oneOfOneOnline = "Přátelé · 1/1 online";

describe("the friends page, signed in with Microsoft, with a party and the chat's cards", () => {
  it("Microsoft sign-in through the session join, then the party box: accept and decline an invitation, kick, cancel an invite, leave, and bringing the party without a game", async (t) => {
    const { home, env } = freshHome("zarvo-e2e-friends-ms-");
    const ms = await startFake(home);
    const socialFile = join(home, "social-endpoints.json");
    const fake = await startLineProgram("zarvo-fake-social", [socialFile]);
    assert.equal(fake.first, "ready");
    const ca = await fake.query("ca");
    // Microsoft, Xbox and the game's services from one fake; the social service and the session join from the other.
    const social = JSON.parse(readFileSync(socialFile, "utf8"));
    const merged = { ...JSON.parse(readFileSync(ms.file, "utf8")) };
    for (const role of ["social.base", "social.ws", "mojang.sessionserver", "zarvo.player_pages", "torvane.player_pages"]) merged[role] = social[role];
    const file = join(home, "endpoints-both.json");
    writeFileSync(file, JSON.stringify(merged));
    const { server, page } = await startPage(t, {
      home,
      env: { ...env, ZARVO_ENDPOINTS_FILE: file, ZARVO_EXTRA_CA_FILE: ca },
      close: async () => {
        await fake.close();
        await ms.close();
      },
    });
    const account = await signIn(server);
    await openReady(page, server.url);
    await fake.command("friend u-kuba 1 Kuba");
    await fake.command(
      `party ${JSON.stringify({
        party: { id: "p1", leader: "off-1", members: [{ uuid: "off-1", name: account.username }, { uuid: "u-kuba", name: "Kuba" }], invited: [{ uuid: "u-eva", name: "Eva" }] },
        invites: [
          { id: "p8", leader: { uuid: "u-zed", name: "Zed" } },
          { id: "p9", leader: { uuid: "u-ola", name: "Ola" } },
        ],
      })}`,
    );

    // A Microsoft account signs in without a password form (at once, or with the one click of the signed-out page); the service saw the join's proof.
    await nav(page, "Přátelé");
    const signInButton = page.getByRole("button", { name: "Přihlásit se", exact: true });
    const signedIn = page.getByText(oneOfOneOnline);
    await signInButton.or(signedIn).first().waitFor();
    await shot(page, "friends-ms-first");
    if (await signInButton.count()) await signInButton.click();
    await signedIn.waitFor();
    assert.equal(await page.locator("input[type='password']").count(), 0);
    const login = (await requests(fake, "/login")).filter((r) => r.path === "/login");
    assert.equal(login.length, 1);
    assert.equal(login[0].body.name, account.username);
    assert.match(login[0].body.serverId, /^srv-/);

    // The party box: the members' states, the leader's actions.
    const box = page.locator(".fr-party");
    await box.getByText("Party · 2").waitFor();
    await box.locator(".fr-party-invite", { hasText: "Zed tě zve do party" }).getByRole("button", { name: "Přijmout" }).click();
    await until("the accept", async () => (await requests(fake, "/party/accept")).length === 1);
    await box.locator(".fr-party-invite", { hasText: "Ola tě zve do party" }).getByRole("button", { name: "Odmítnout" }).click();
    await until("the decline", async () => (await requests(fake, "/party/decline")).length === 1);
    await box.getByRole("button", { name: "Vyhodit z party: Kuba" }).click();
    await box.getByRole("button", { name: "Zrušit pozvánku: Eva" }).click();
    await until("both kicks", async () => (await requests(fake, "/party/kick")).length === 2);
    // Without a game on a server or a world open to friends there is nothing to bring the party to: the back end's text, nothing sent.
    await box.getByRole("button", { name: "Přivést partu ke mně" }).click();
    await toast(page, "Nejdřív se připoj na server nebo otevři svět přátelům");
    assert.deepEqual(await requests(fake, "/party/warp"), []);
    await box.getByRole("button", { name: "Opustit" }).click();
    await until("the leave", async () => (await requests(fake, "/party/leave")).length === 1);
    const posted = (await requests(fake, "/party/")).filter((r) => r.method === "POST").map((r) => [r.path, r.body]);
    assert.deepEqual(posted, [
      ["/party/accept", { id: "p8" }],
      ["/party/decline", { id: "p9" }],
      ["/party/kick", { uuid: "u-kuba" }],
      ["/party/kick", { uuid: "u-eva" }],
      ["/party/leave", {}],
    ]);
  });

  it("the chat's cards: a clip uploaded once and a received one played; a modpack and an invitation sent with the instance's share code; received pack, invitation and world cards by the matching rule", async (t) => {
    // The desktop's opener: records what it was asked to open.
    const { server, page, fake, home, endpoints } = await friendsSession(t, "cs", undefined, (home, env) => {
      const bin = join(home, "bin");
      mkdirSync(bin);
      writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(home, "opened.txt")}"\n`);
      chmodSync(join(bin, "xdg-open"), 0o755);
      return { PATH: `${bin}:${env.PATH}` };
    }, async ({ server, fake }) => {
      await fake.command("friend u-kuba 1 Kuba");
      // The page's instance list as the user's would be: with the instance made before.
      await makeInstance(server, { name: "SMP", mcVersion: "1.21.4", loader: "vanilla" });
    });
    const clipsDir = (await server.call("clips_get_settings")).value.clipsDir;
    mkdirSync(join(clipsDir, "Survival"), { recursive: true });
    writeFileSync(join(clipsDir, "Survival", "Replay 2026-03-14 18-00-00.mp4"), readFileSync(fx.clipFile));
    await fake.command(`sharedclip kuba/clip1.mp4 ${fx.clipFile}`);
    const link = `${endpoints["zarvo.player_pages"]}kuba/clip1.mp4`;
    await fake.command(`card u-kuba c1 clip ${JSON.stringify({ url: link, size: readFileSync(fx.clipFile).length, duration: 6 })} Klip od Kuby`);
    await fake.command(`card u-kuba w1 world ${JSON.stringify({ mc: "1.20.1", loader: "fabric", world: { id: "wx" } })} Kubův svět`);
    await fake.command(`card u-kuba i1 invite ${JSON.stringify({ server: "mc.example", instance: "Jiná", mc: "1.20.1", loader: "fabric", code: "" })} Pojď hrát`);
    await fake.command(`card u-kuba p1 pack ${JSON.stringify({ name: "Balík", loader: "fabric", mc: "1.20.1", code: "tohle-neni-kod" })}`);

    await nav(page, "Přátelé");
    await page.getByRole("button", { name: "Přihlásit se", exact: true }).click();
    const fields = page.locator("input[type='password']");
    await fields.nth(0).fill("heslo-123");
    await fields.nth(1).fill("heslo-123");
    await page.getByRole("button", { name: "Vytvořit a přihlásit" }).click();
    await page.locator(".fr-list .fr-row", { hasText: "Kuba" }).click();
    const card = (id) => page.locator(`[data-msg='${id}']`);

    // Received: the world and the invitation find no matching instance and say so; the pack's code is refused by the back end.
    await card("w1").getByRole("button", { name: "Připojit do světa" }).click();
    await toast(page, "Nemáš instanci pro Minecraft 1.20.1 — vytvoř ji a zkus to znovu");
    await card("i1").getByRole("button", { name: "Připojit se" }).click();
    await toast(page, "Nemáš instanci pro 1.20.1 — vytvoř ji a zkus to znovu");
    // The pack card names its loader as people write it, not as it is sent.
    await card("p1").getByText("Fabric 1.20.1 · modpack", { exact: true }).waitFor();
    await card("p1").getByRole("button", { name: "Nainstalovat" }).click();
    await page.locator(".toast.error, .toast-error, .toast[data-kind='error']").first().waitFor();
    assert.deepEqual((await server.call("list_instances")).value.map((i) => i.name), ["SMP"]);
    // A received clip is downloaded from the player pages and handed to the desktop's player.
    await card("c1").getByRole("button", { name: "Přehrát" }).click();
    const opened = join(home, "opened.txt");
    // The stand-in opener's shell makes the file before it writes the line: wait for the whole line.
    await until("the opened clip", async () => existsSync(opened) && readFileSync(opened, "utf8").endsWith("\n"));
    const file = readFileSync(opened, "utf8").trim().replace(/^file:\/\//, "");
    assert.ok(readFileSync(decodeURIComponent(file)).equals(readFileSync(fx.clipFile)), `${file} holds the shared clip`);

    // Sent: a clip uploaded once, its message naming the service's address for it.
    await page.getByRole("button", { name: "Poslat klip" }).click();
    await page.getByRole("dialog", { name: "Poslat klip" }).getByRole("button", { name: /Replay 2026-03-14 18-00-00/ }).click();
    await page.getByRole("dialog", { name: "Poslat klip" }).waitFor({ state: "detached", timeout: 60_000 });
    const uploads = (await requests(fake, "/upload")).filter((r) => r.method === "POST");
    assert.equal(uploads.length, 1);
    const sent = () => requests(fake, "/messages").then((l) => l.filter((r) => r.method === "POST").map((r) => r.body));
    const clip = (await sent()).find((b) => b.kind === "clip");
    assert.match(clip.meta.url, /\/files\/1-/);
    assert.equal(clip.meta.size, readFileSync(fx.clipFile).length);

    // A modpack and an invitation carry the instance's share code.
    await page.getByRole("button", { name: "Poslat modpack" }).click();
    await page.getByRole("dialog", { name: "Poslat modpack" }).getByRole("button", { name: /SMP/ }).click();
    await until("the pack message", async () => (await sent()).some((b) => b.kind === "pack"));
    await page.getByRole("button", { name: "Pozvat do hry" }).click();
    const invite = page.getByRole("dialog", { name: "Pozvat do hry" });
    await invite.getByRole("textbox", { name: "Server" }).fill(" mc.example ");
    await invite.getByRole("button", { name: "Poslat pozvánku" }).click();
    await until("the invite message", async () => (await sent()).some((b) => b.kind === "invite"));
    const share = (await server.call("share_code", { instance: (await server.call("list_instances")).value[0].id })).value;
    const pack = (await sent()).find((b) => b.kind === "pack");
    assert.deepEqual(pack.meta, { code: share, name: "SMP", mc: "1.21.4", loader: "vanilla" });
    const inv = (await sent()).find((b) => b.kind === "invite");
    assert.deepEqual(inv.meta, { server: "mc.example", instance: "SMP", mc: "1.21.4", loader: "vanilla", code: share });
  });

  // A share code as the back end writes one: "ZARVO1:" and the raw-deflated
  // pack text in unpadded base64url. This one names two catalogue entries the
  // back end refuses before any request, so the instance is made without them.
  const partlyCode = `ZARVO1:${deflateRawSync(
    JSON.stringify({ c: [[0, "proj", "bad id!", 0], [1, "abc", null, 0]], l: "vanilla", n: "Balík", v: "1.21.4" }),
  ).toString("base64url")}`;
  const CARDS = {
    cs: {
      install: "Nainstalovat",
      partly: "Instance „Balík“ nainstalována, ale něco se nepodařilo:",
      problems: ['Modrinth "bad id!": neplatné id verze', 'CurseForge "abc": neplatné id projektu'],
    },
    en: {
      install: "Install",
      partly: "Instance “Balík” installed, but some things failed:",
      problems: ['Modrinth "bad id!": invalid version id', 'CurseForge "abc": invalid project id'],
    },
  };
  for (const [lang, x] of Object.entries(CARDS)) {
    it(`${lang}: a received pack whose import leaves entries out names each of them`, async (t) => {
      const { server, page, fake } = await friendsSession(t, lang, undefined, undefined, async ({ server, fake }) => {
        await fake.command("friend u-kuba 1 Kuba");
        await makeInstance(server, { name: "SMP", mcVersion: "1.21.4", loader: "vanilla" });
      });
      await fake.command(`card u-kuba p1 pack ${JSON.stringify({ name: "Balík", loader: "vanilla", mc: "1.21.4", code: partlyCode })}`);
      await nav(page, lang === "cs" ? "Přátelé" : "Friends");
      await page.getByRole("button", { name: lang === "cs" ? "Přihlásit se" : "Sign in", exact: true }).click();
      const fields = page.locator("input[type='password']");
      await fields.nth(0).fill("heslo-123");
      await fields.nth(1).fill("heslo-123");
      await page.getByRole("button", { name: lang === "cs" ? "Vytvořit a přihlásit" : "Create and sign in" }).click();
      await page.locator(".fr-list .fr-row", { hasText: "Kuba" }).click();
      const card = (id) => page.locator(`[data-msg='${id}']`);

      // The pack: made without the refused entries, and the user told which, in one text with the instance's name.
      await card("p1").getByRole("button", { name: x.install }).click();
      const imported = await server.waitCall("import_code");
      assert.equal(imported.ok, true, JSON.stringify(imported.value));
      assert.deepEqual(imported.value.problems, x.problems);
      const shown = page.locator(".toast", { hasText: x.partly });
      await shown.waitFor();
      const text = await shown.locator(".toast-text").innerText();
      for (const p of x.problems) assert.ok(text.includes(p), `"${p}" in the toast: ${text}`);
      assert.equal(await page.locator(".toast", { hasText: x.problems[0] }).count(), 1, "the problems told once");
      assert.deepEqual((await server.call("list_instances")).value.map((i) => i.name).sort(), ["Balík", "SMP"]);
      await shot(page, `friends-cards-partly-${lang}`);
    });
  }

});
