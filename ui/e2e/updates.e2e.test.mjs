// End-to-end tests of the program's own updates and the developer channel in
// headless Chromium against the real dispatcher and the download site on
// loopback HTTPS (zarvo-update-site, releases signed with a key made for the
// test), with the Microsoft sign-in of zarvo-fake-ms for the developer pill.
// The test sets up only the machine: how this copy was installed (a package
// database under a folder standing for "/", or an AppImage), pkexec, and the
// shell's restart and opener, which it answers.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/updates.e2e.test.mjs
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { dialog, freshHome, openReady, signIn, startLineProgram, startPage, toast, until, useBrowser } from "./session.mjs";

useBrowser();

// The developer allow-list of the page's build (ui/.env).
const DEV_ID = "7e3a1c9d5b2f4a6e8c0d2b4f6a8e0c1d";
const NOTES = "Rychlejší start\\n<b>tučně</b>";

const T = {
  cs: {
    pill: (v) => `Aktualizace ${v}`,
    check: "Zkontrolovat aktualizace",
    latest: "Máš nejnovější verzi",
    have: (a, b) => `Teď máš ${a} → ${b}`,
    deb: "Launcher stáhne nový balíček a nainstaluje ho. Systém se tě zeptá na heslo.",
    aur: "Máš launcher z AUR, aktualizuj ho svým AUR pomocníkem:",
    appimage: "Launcher stáhne nový AppImage a nahradí jím ten starý. Instance a nastavení zůstanou.",
    install: "Aktualizovat a restartovat",
    page: "Otevřít stránku ke stažení",
    later: "Později",
    failed: "Aktualizace selhala: ",
    downloading: "Stahuji aktualizaci…",
    restarting: "Instaluji a restartuji…",
    settings: "Nastavení",
  },
  en: {
    pill: (v) => `Update ${v}`,
    check: "Check for updates",
    latest: "You're on the latest version",
    have: (a, b) => `You have ${a} → ${b}`,
    deb: "The launcher downloads the new package and installs it. The system will ask for your password.",
    aur: "You have the launcher from the AUR, update it with your AUR helper:",
    appimage: "The launcher downloads the new AppImage and replaces the old one with it. Instances and settings stay.",
    install: "Update and restart",
    page: "Open download page",
    later: "Later",
    failed: "Update failed: ",
    downloading: "Downloading update…",
    restarting: "Installing and restarting…",
    settings: "Settings",
  },
};

const count = (server, name) => server.calls.filter((c) => c.name === name).length;

/**
 * The page against a dispatcher whose update site is the fake's: `install`
 * says how this copy was installed ("deb", "aur", "appimage" or nothing),
 * `pkexecExit` what the package manager under pkexec ends with. `ms` adds the
 * Microsoft sign-in of a player with that profile id.
 */
async function updateSession(t, { lang, install, pkexecExit = 1, ms }) {
  const { home, env } = freshHome("zarvo-e2e-upd-");
  const siteFile = join(home, "site-endpoints.json");
  const site = await startLineProgram("zarvo-update-site", [siteFile]);
  if (site.first.startsWith("skip: ")) {
    await site.close();
    rmSync(home, { recursive: true, force: true });
    t.skip(site.first.slice(6));
    return null;
  }
  assert.equal(site.first, "ready");
  const endpoints = JSON.parse(readFileSync(siteFile, "utf8"));
  let fake = null;
  if (ms) {
    const msFile = join(home, "ms-endpoints.json");
    fake = await startLineProgram("zarvo-fake-ms", [msFile, ms.id, ms.name]);
    assert.equal(fake.first, "ready");
    // The Microsoft roles are the sign-in fake's, the update site stays the site's.
    for (const [role, url] of Object.entries(JSON.parse(readFileSync(msFile, "utf8")))) if (!String(url).includes("/off/")) endpoints[role] = url;
  }
  const file = join(home, "endpoints.json");
  writeFileSync(file, JSON.stringify(endpoints));
  const keyFile = join(home, "release.pub");
  writeFileSync(keyFile, await site.query("key"));
  const root = join(home, "root");
  const machine = {
    deb: () => {
      rmSync(join(root, "var/lib/pacman"), { recursive: true, force: true });
      mkdirSync(join(root, "var/lib/dpkg/info"), { recursive: true });
      writeFileSync(join(root, "var/lib/dpkg/info/zarvo-client.list"), "/usr/bin/zarvo-client\n");
    },
    aur: () => {
      rmSync(join(root, "var/lib/dpkg"), { recursive: true, force: true });
      mkdirSync(join(root, "var/lib/pacman/local/zarvo-bin-1.3.0-1"), { recursive: true });
    },
  };
  mkdirSync(root, { recursive: true });
  if (install === "deb" || install === "aur") machine[install]();
  // pkexec as the desktop's would run the package manager: here it notes what it was asked.
  const pkexec = join(home, "pkexec");
  writeFileSync(pkexec, `#!/bin/sh\nprintf '%s\\n' "$@" > '${join(home, "pkexec-args.txt")}'\nexit ${pkexecExit}\n`);
  chmodSync(pkexec, 0o755);
  const appimage = join(home, "Apps", "ZarvoClient.AppImage");
  if (install === "appimage") {
    mkdirSync(join(home, "Apps"), { recursive: true });
    writeFileSync(appimage, "the running build");
    chmodSync(appimage, 0o755);
  }
  const shell = { restarts: 0, opened: [] };
  const { server, page } = await startPage(t, {
    home,
    env: {
      ...env,
      ZARVO_ENDPOINTS_FILE: file,
      ZARVO_EXTRA_CA_FILE: await site.query("ca"),
      ZARVO_TEST_RELEASE_KEY_FILE: keyFile,
      ZARVO_TEST_INSTALL_ROOT: root,
      ZARVO_TEST_PKEXEC: pkexec,
      ...(install === "appimage" ? { APPIMAGE: appimage } : {}),
    },
    lang,
    scripted: {
      "plugin:process|restart": () => void shell.restarts++,
      "plugin:opener|open_url": (a) => void shell.opened.push(a.url),
    },
    close: async () => {
      await fake?.close();
      await site.close();
    },
  });
  return { home, server, page, site, fake, machine, shell, appimage, base: endpoints["zarvo.updates"] };
}

const explicitCheck = async (page, L) => {
  await page.locator(".sidebar").getByRole("button", { name: L.settings, exact: true }).first().click();
  await page.getByRole("button", { name: L.check }).click();
};

describe("update offers", () => {
  it("cs: the explicit check says the latest; the 3-hourly one is silent; deb and aur offers with the notes as text; a failed install toasts", async (t) => {
    const s = await updateSession(t, { lang: "cs", install: "deb" });
    if (!s) return;
    const { server, page, site, machine, shell, home } = s;
    const L = T.cs;
    await site.command("publish stable 1.3.0 appimage,deb,arch");
    await page.clock.install();
    await openReady(page, server.url);
    await until("the check at start", () => server.calls.some((c) => c.name === "check_update_manual"));
    await explicitCheck(page, L);
    await toast(page, L.latest);

    // A release comes out; the next 3-hourly check finds it and says nothing.
    await site.command(`publish stable 1.4.0 appimage,deb,arch ${NOTES}`);
    const checks = count(server, "check_update_manual");
    await page.clock.fastForward("03:00:01");
    await until("the 3-hourly check", () => count(server, "check_update_manual") > checks);
    const pill = page.getByRole("button", { name: L.pill("1.4.0") });
    await pill.waitFor();
    assert.equal(await page.locator(".toast").count(), 0, "the periodic check toasts nothing");

    await pill.click();
    const d = dialog(page, "Zarvo Client 1.4.0");
    await d.getByText(L.have("1.3.0", "1.4.0")).waitFor();
    await d.getByText(L.deb).waitFor();
    // Notes are text: the markup shows as written and makes no element.
    assert.equal(await d.locator(".update-notes").textContent(), "Rychlejší start\n<b>tučně</b>");
    assert.equal(await d.locator(".update-notes b").count(), 0);
    await d.getByRole("button", { name: L.install }).click();
    await toast(page, L.failed);
    await until("the install's end", () => server.calls.some((c) => c.name === "install_update_linux"));
    const last = server.calls.filter((c) => c.name === "install_update_linux").at(-1);
    assert.equal(last.ok, false);
    // The package manager was asked for the verified package; no restart after a failure.
    const asked = readFileSync(join(home, "pkexec-args.txt"), "utf8").split("\n");
    assert.ok(asked.some((a) => a.endsWith("zarvo-client.deb")), asked.join(" "));
    assert.equal(shell.restarts, 0);
    assert.equal(await d.getByRole("button", { name: L.install }).isDisabled(), false);
    await d.getByRole("button", { name: L.later }).click();
    await d.waitFor({ state: "detached" });

    // Installed from the AUR: the helper's command and the download page instead of an install.
    machine.aur();
    const before = count(server, "check_update_manual");
    await explicitCheck(page, L);
    await until("the explicit check", () => count(server, "check_update_manual") > before);
    await until("the aur offer", async () => {
      await pill.click();
      const kind = await d.locator(".update-note").getAttribute("data-kind");
      if (kind !== "aur") await d.getByRole("button", { name: L.later }).click();
      return kind === "aur";
    });
    await d.getByText(L.aur).waitFor();
    assert.equal(await d.locator(".update-cmd").textContent(), "yay -Syu zarvo-bin");
    assert.equal(await d.getByRole("button", { name: L.install }).count(), 0);
    await d.getByRole("button", { name: L.page }).click();
    await until("the download page opened", () => shell.opened.length === 1);
    assert.equal(shell.opened[0], s.base);
  });

  it("en: an AppImage downloads with its progress, is replaced by the new build, then the program restarts", async (t) => {
    const s = await updateSession(t, { lang: "en", install: "appimage" });
    if (!s) return;
    const { server, page, site, shell, appimage } = s;
    const L = T.en;
    await site.command(`publish stable 1.4.0 appimage,deb ${NOTES}`);
    // About four seconds for the package, so the progress shows on its way.
    await site.command("rate 100000");
    await openReady(page, server.url);
    await page.getByRole("button", { name: L.pill("1.4.0") }).click();
    const d = dialog(page, "Zarvo Client 1.4.0");
    await d.getByText(L.appimage).waitFor();
    await d.getByRole("button", { name: L.install }).click();
    await d.getByText(L.downloading).waitFor();
    // A share of the package from the back end's progress, neither none nor all of it.
    await until("a part downloaded", async () => {
      const pct = Number.parseInt((await d.locator(".update-progress b").textContent()) ?? "", 10);
      return pct > 0 && pct < 100;
    });
    // Nothing closes the dialog while it installs.
    assert.equal(await d.getByRole("button", { name: L.later }).isDisabled(), true);
    await page.keyboard.press("Escape");
    assert.equal(await d.isVisible(), true);
    await until("the restart", () => shell.restarts === 1, 60_000);
    await d.getByText(L.restarting).waitFor();
    assert.equal(await d.locator(".update-progress b").textContent(), "100 %");
    const ticks = server.events.filter((e) => e.name === "update-progress").map((e) => e.payload);
    assert.ok(ticks.some((p) => p.done > 0 && p.done < p.total), JSON.stringify(ticks));
    // The running file is now the published build, byte for byte.
    const published = readFileSync(await site.query("package stable appimage"));
    assert.ok(readFileSync(appimage).equals(published), "the AppImage was not replaced by the release");
  });
});

describe("developer channel", () => {
  it("the pill shows for an allow-listed Microsoft account only; its dialog offers the dev build with notes as text", async (t) => {
    const s = await updateSession(t, { lang: "cs", install: null, ms: { id: DEV_ID, name: "Vyvojar" } });
    if (!s) return;
    const { server, page, site } = s;
    await site.command(`publish dev 1.4.0-dev.3 appimage,deb Nový <i>editor</i>`);
    // An offline account never sees it.
    assert.equal((await server.call("add_offline_account", { name: "Vyvojar" })).ok, true);
    await openReady(page, server.url);
    await page.locator(".app[data-ready='1']").waitFor();
    await until("the accounts read", () => server.calls.some((c) => c.name === "list_accounts"));
    assert.equal(await page.locator("[data-dev-pill]").count(), 0);
    const acct = await signIn(server);
    assert.equal(acct.uuid.replace(/-/g, ""), DEV_ID);
    await page.reload();
    const pill = page.locator("[data-dev-pill]");
    await pill.click();
    const d = dialog(page, "Dev build");
    await d.getByText("Teď máš 1.3.0 (stable)").waitFor();
    await d.getByText("Tohle tlačítko vidí jen tvůj Microsoft účet.").waitFor();
    const card = d.locator("[data-channel='dev']");
    await card.getByText("1.4.0-dev.3").waitFor();
    assert.equal(await card.locator(".update-notes").textContent(), "Nový <i>editor</i>");
    assert.equal(await card.locator(".update-notes i").count(), 0);
    // A stable build has no way back to stable to offer.
    assert.equal(await d.locator("[data-channel='stable']").count(), 0);
    // This copy was installed in no way the program can update: the install says so.
    await card.getByRole("button", { name: "Nainstalovat a restartovat" }).click();
    await toast(page, "Instalace selhala: ");
    assert.deepEqual(
      server.calls.filter((c) => c.name === "channel_check").map((c) => c.args.channel).sort(),
      ["dev", "stable"],
    );
  });
});
