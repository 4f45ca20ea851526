// End-to-end layout check of every page and the dialogs opened from them, in
// Czech and English, at the usual window and the smallest one: no text cut
// (with or without an ellipsis, unless a tooltip gives it whole), nothing past
// the window's edges, no control outside the window with nothing to scroll,
// none covered at its centre. Each dialog's picture goes to the screenshots
// folder (ZARVO_SCREENSHOTS, else e2e/screenshots).
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/layout.e2e.test.mjs
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { SOCIAL_TEXT, socialSession, useClipFixture } from "./clips-kit.mjs";
import { dialog, layoutProblems, makeInstance, nav, openReady, reloadPage, session, settled, shot, shots, until, useBrowser } from "./session.mjs";

useBrowser();
useClipFixture();

// Long, as a user may name one: the stages and cards must cope.
const NAME = "Rozložení s dlouhým jménem pro úzké okno";
// The instance the settings are copied from: its name, long and with no space to break at, is in the
// question and the copy row's choice too.
const SOURCE = "Zdroj_nastavení_se_jménem_stejně_dlouhým_bez_mezer";
const T = {
  cs: {
    pages: ["Domů", "Instance", "Mody", "Servery", "Natáčení", "Klipy", "Přátelé", "Nastavení"],
    profile: "Můj profil",
    newInstance: "Nová instance",
    optimise: ["Optimalizovat", "Optimalizace instance"],
    repair: ["Opravit", "Oprava instance"],
    drawSkin: "Nakreslit nový",
    skinEditor: "Editor skinu",
    settingsTab: "Nastavení",
    backupsTab: "Zálohy",
    copySource: "Zdrojová instance",
    icon: ["Změnit ikonu", "Ikona instance"],
    copy: ["Zkopírovat", "Zkopírovat nastavení?"],
    restore: [/^Obnovit: Snapshot: /, "Obnovit zálohu?"],
    remove: ["Smazat instanci", `Smazat ${NAME}?`],
    update: ["Aktualizace 1.4.0", "Zarvo Client 1.4.0"],
    search: "Hledat",
    clipSettings: ["Nastavení", "Nastavení Clips"],
    board: "Žebříček přátel",
  },
  en: {
    pages: ["Home", "Instances", "Mods", "Servers", "Recording", "Clips", "Friends", "Settings"],
    profile: "My profile",
    newInstance: "New instance",
    optimise: ["Optimise", "Optimise the instance"],
    repair: ["Repair", "Repair the instance"],
    drawSkin: "Draw a new one",
    skinEditor: "Skin editor",
    settingsTab: "Settings",
    backupsTab: "Backups",
    copySource: "Source instance",
    icon: ["Change the icon", "Instance icon"],
    copy: ["Copy", "Copy the settings?"],
    restore: [/^Restore: Snapshot: /, "Restore the backup?"],
    remove: ["Delete the instance", `Delete ${NAME}?`],
    update: ["Update 1.4.0", "Zarvo Client 1.4.0"],
    search: "Search",
    clipSettings: ["Settings", "Clips settings"],
    board: "Friends leaderboard",
  },
};

/** A picture of the page as it stands, always written: the dialogs' pictures are part of this test's output. */
async function picture(page, name) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

/** Waits for what a move or a click started (fades, slides in) to end. */
const calm = (page, root = ".app") => settled(page, root);

/** An update as the download site's check would offer it: a deb the launcher installs itself. */
const OFFER = { version: "1.4.0", notes: "Rychlejší start\nMéně paměti", url: "https://zarvo.example/download", kind: "deb" };

/**
 * Opens each dialog of `dialogs` in turn, checks the layout under it (into
 * `problems`), pictures it and closes it with Escape.
 */
async function checkDialogs(page, dialogs, problems, lang, width) {
  for (const d of dialogs) {
    const dlg = await d.open();
    await dlg.waitFor();
    await calm(page, d.calm ?? ".modal-back");
    await dlg.evaluate((el, key) => el.setAttribute("data-checked", key), d.key);
    for (const p of await layoutProblems(page, `[data-checked='${d.key}']`)) problems.push(`dialog ${d.key}: ${p}`);
    await picture(page, `layout-dialog-${d.key}-${lang}-${width}`);
    await page.keyboard.press("Escape");
    await until(`${d.key} closed`, async () => (await page.locator(`[data-checked='${d.key}']`).count()) === 0);
  }
}

describe("every page and dialog fits the window", { concurrency: 2 }, () => {
  for (const lang of ["cs", "en"]) {
    for (const [width, height] of [
      [1180, 720],
      [480, 520],
    ]) {
      it(`${lang}, ${width}×${height}`, async (t) => {
        const x = T[lang];
        // An update on offer: its pill is in the title bar on every page, as a user would meet it.
        const { server, page } = await session(t, { lang, load: false, scripted: { check_update_manual: () => OFFER } });
        const inst = await makeInstance(server, { name: NAME, mcVersion: "1.21.11", loader: "fabric" });
        // A second instance to copy settings from, and a snapshot to restore.
        await makeInstance(server, { name: SOURCE, mcVersion: "1.21.11", loader: "fabric" });
        const snap = await server.call("snapshot_instance", { instance: inst.id });
        assert.equal(snap.ok, true, JSON.stringify(snap.value));
        // An account: the accounts page shows its player model beside the list.
        assert.equal((await server.call("add_offline_account", { name: "Rozmer" })).ok, true);
        await page.setViewportSize({ width, height });
        await openReady(page, server.url);
        const problems = [];
        const check = async (what, root = ".app") => {
          for (const p of await layoutProblems(page, root)) problems.push(`${what}: ${p}`);
        };

        for (const label of x.pages) {
          await nav(page, label);
          await page.locator(`.content section.page`).first().waitFor();
          await calm(page);
          await check(label);
          await shot(page, `layout-page-${x.pages.indexOf(label)}-${lang}-${width}`);
        }
        // The accounts page opens from the account card.
        await page.locator(".account-card").click();
        await page.locator(".acc-page").waitFor();
        await calm(page);
        await check("accounts");
        await shot(page, `layout-page-accounts-${lang}-${width}`);
        // The instance page: a tab row wider than the window fades on the side its hidden tabs are.
        await nav(page, x.pages[1]);
        await page.getByRole("button", { name: NAME, exact: true }).click();
        await page.locator(".ip-banner").waitFor();
        await calm(page);
        await check("instance");
        const tabs = page.locator(".ip-tabs");
        const row = await tabs.evaluate((el) => ({ scrolls: el.scrollWidth > el.clientWidth + 1, more: el.dataset.more ?? "" }));
        assert.equal(row.more, row.scrolls ? "end" : "", `the tab row's cue: ${JSON.stringify(row)}`);
        if (row.scrolls) {
          await tabs.evaluate((el) => (el.scrollLeft = el.scrollWidth));
          await until("the cue on the start side", async () => (await tabs.getAttribute("data-more")) === "start");
        }
        await shot(page, `layout-page-instance-${lang}-${width}`);
        // Its settings tab: the source instance's long name in the copy row's choice.
        await page.getByRole("tab", { name: x.settingsTab, exact: true }).click();
        await page.getByRole("combobox", { name: x.copySource }).waitFor();
        await calm(page);
        await check("instance settings");

        // The home page in every design (the last one the profile dialog opens from): its stage keeps
        // the name short enough that Play stays in view.
        for (const design of ["forge", "arcade", "classic", "life"]) {
          const cur = (await server.call("get_settings")).value;
          assert.equal((await server.call("save_settings", { settings: { ...cur, ui: { ...cur.ui, design } } })).ok, true);
          await reloadPage(page);
          await calm(page);
          await check(`home (${design})`);
          await shot(page, `layout-home-${design}-${lang}-${width}`);
          const play = page.locator(".big-play, .life-stage-actions .btn-primary").first();
          if (design !== "life" && (await play.count()) > 0) {
            const box = await play.boundingBox();
            assert.ok(box && box.y + box.height <= height, `${design}: Play below the fold at ${width}×${height}: ${JSON.stringify(box)}`);
          }
          const tag = page.locator(".life-tag");
          if ((await tag.count()) > 0) {
            const box = await tag.boundingBox();
            assert.ok(box.height < 60, `the stage's name bubble runs to ${box.height}px`);
          }
        }

        // The dialogs: each checked on its own, and pictured.
        const dialogs = [
          {
            key: "profile",
            open: async () => {
              await nav(page, x.pages[0]);
              await page.getByRole("button", { name: x.profile, exact: true }).click();
              return dialog(page, x.profile);
            },
          },
          {
            key: "new-instance",
            open: async () => {
              await nav(page, x.pages[1]);
              await page.getByRole("button", { name: x.newInstance }).first().click();
              return page.getByRole("dialog").first();
            },
          },
          ...[x.optimise, x.repair].map(([opener, title], i) => ({
            key: i ? "repair" : "optimise",
            open: async () => {
              await nav(page, x.pages[1]);
              await page.getByRole("button", { name: NAME, exact: true }).click();
              await page.locator(".ip-banner").waitFor();
              await page.getByRole("button", { name: opener, exact: true }).first().click();
              const dlg = dialog(page, title);
              // The plan is read from the back end: the dialog is done when its footer is.
              await dlg.locator(".modal-foot, .modal-body button").first().waitFor();
              return dlg;
            },
          })),
        ];
        const instanceTab = async (opener, tab = x.settingsTab) => {
          await nav(page, x.pages[1]);
          await page.getByRole("button", { name: NAME, exact: true }).click();
          await page.locator(".ip-banner").waitFor();
          await page.getByRole("tab", { name: tab, exact: true }).click();
          await page.getByRole("button", { name: opener, exact: true }).first().click();
        };
        dialogs.push(
          {
            key: "skin-editor",
            open: async () => {
              await page.locator(".account-card").click();
              await page.locator(".acc-page").waitFor();
              await page.getByRole("button", { name: x.drawSkin, exact: true }).click();
              return dialog(page, x.skinEditor);
            },
          },
          ...[x.icon, x.remove].map(([opener, title], i) => ({
            key: i ? "delete-instance" : "instance-icon",
            open: async () => {
              await instanceTab(opener);
              return dialog(page, title);
            },
          })),
          {
            key: "copy-settings",
            open: async () => {
              await instanceTab(x.copy[0]);
              const dlg = dialog(page, x.copy[1]);
              await dlg.getByText(SOURCE, { exact: false }).waitFor();
              return dlg;
            },
          },
          {
            key: "restore-backup",
            open: async () => {
              await instanceTab(x.restore[0], x.backupsTab);
              return dialog(page, x.restore[1]);
            },
          },
          {
            key: "update",
            open: async () => {
              await page.getByRole("button", { name: x.update[0], exact: true }).click();
              return dialog(page, x.update[1]);
            },
          },
          {
            key: "palette",
            calm: ".palette",
            open: async () => {
              await page.keyboard.press("Control+K");
              const dlg = dialog(page, x.search);
              await dlg.locator("input").waitFor();
              return dlg;
            },
          },
        );
        await checkDialogs(page, dialogs, problems, lang, width);
        assert.ok(inst.id);
        assert.deepEqual(problems, [], `${problems.length} layout problems:\n${problems.join("\n")}`);
      });
    }
  }
});

describe("the clips' and friends' dialogs fit the window", { concurrency: 2 }, () => {
  for (const lang of ["cs", "en"]) {
    for (const [width, height] of [
      [1180, 720],
      [480, 520],
    ]) {
      it(`${lang}, ${width}×${height}`, { timeout: 240_000 }, async (t) => {
        const x = T[lang];
        const sx = SOCIAL_TEXT[lang];
        // Signed in to the social service with friends, one clip in the library.
        const { page, clip } = await socialSession(t, lang);
        await page.setViewportSize({ width, height });
        const problems = [];
        const card = page.locator(`.clip-card[data-path="${clip.path}"]`);
        const clips = async () => {
          await nav(page, sx.nav);
          await card.waitFor();
        };
        await checkDialogs(
          page,
          [
            {
              key: "clip-editor",
              open: async () => {
                await clips();
                await card.locator(".clip-open").click();
                const ed = page.locator(".clip-editor");
                await until("the clip's length", async () => (await ed.locator("video").evaluate((v) => v.duration).catch(() => 0)) > 5);
                return ed;
              },
            },
            {
              key: "share",
              open: async () => {
                await clips();
                await card.getByRole("button", { name: sx.share }).click();
                const dlg = dialog(page, sx.shareTitle);
                await dlg.locator(".share-row").nth(1).waitFor();
                return dlg;
              },
            },
            {
              key: "clip-settings",
              open: async () => {
                await clips();
                await page.locator(".content").getByRole("button", { name: x.clipSettings[0], exact: true }).click();
                return dialog(page, x.clipSettings[1]);
              },
            },
            {
              key: "leaderboard",
              open: async () => {
                await nav(page, x.pages[6]);
                await page.getByRole("button", { name: x.board, exact: true }).click();
                const dlg = dialog(page, x.board);
                await dlg.locator("tbody tr").first().waitFor();
                return dlg;
              },
            },
          ],
          problems,
          lang,
          width,
        );
        assert.deepEqual(problems, [], `${problems.length} layout problems:\n${problems.join("\n")}`);
      });
    }
  }
});
