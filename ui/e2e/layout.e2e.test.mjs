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
import { dialog, layoutProblems, makeInstance, nav, openReady, reloadPage, session, settled, shot, shots, until, useBrowser } from "./session.mjs";

useBrowser();

// Long, as a user may name one: the stages and cards must cope.
const NAME = "Rozložení s dlouhým jménem pro úzké okno";
const T = {
  cs: {
    pages: ["Domů", "Instance", "Mody", "Servery", "Natáčení", "Klipy", "Přátelé", "Nastavení"],
    profile: "Můj profil",
    newInstance: "Nová instance",
    optimise: ["Optimalizovat", "Optimalizace instance"],
    repair: ["Opravit", "Oprava instance"],
  },
  en: {
    pages: ["Home", "Instances", "Mods", "Servers", "Recording", "Clips", "Friends", "Settings"],
    profile: "My profile",
    newInstance: "New instance",
    optimise: ["Optimise", "Optimise the instance"],
    repair: ["Repair", "Repair the instance"],
  },
};

/** A picture of the page as it stands, always written: the dialogs' pictures are part of this test's output. */
async function picture(page, name) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

/** Waits for what a move or a click started (fades, slides in) to end. */
const calm = (page, root = ".app") => settled(page, root);

describe("every page and dialog fits the window", { concurrency: 2 }, () => {
  for (const lang of ["cs", "en"]) {
    for (const [width, height] of [
      [1180, 720],
      [480, 520],
    ]) {
      it(`${lang}, ${width}×${height}`, async (t) => {
        const x = T[lang];
        const { server, page } = await session(t, { lang, load: false });
        const inst = await makeInstance(server, { name: NAME, mcVersion: "1.21.11", loader: "fabric" });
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
        for (const d of dialogs) {
          const dlg = await d.open();
          await dlg.waitFor();
          await calm(page, ".modal-back");
          await dlg.evaluate((el, key) => el.setAttribute("data-checked", key), d.key);
          await check(`dialog ${d.key}`, `[data-checked='${d.key}']`);
          await picture(page, `layout-dialog-${d.key}-${lang}-${width}`);
          await page.keyboard.press("Escape");
          await until(`${d.key} closed`, async () => (await page.getByRole("dialog").count()) === 0);
        }
        assert.ok(inst.id);
        assert.deepEqual(problems, [], `${problems.length} layout problems:\n${problems.join("\n")}`);
      });
    }
  }
});
