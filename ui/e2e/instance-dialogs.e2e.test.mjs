// The instance page's dialogs by keyboard alone, in headless Chromium against
// the real dispatcher (zarvo-ipc-stdio, named by ZARVO_IPC_STDIO): each is
// reached with Tab from the page, opened with Enter, walked round with Tab
// and Shift+Tab without the focus leaving it, checked with axe, used with
// keys, and closed with Escape, after which the focus is back on the button
// that opened it.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/instance-dialogs.e2e.test.mjs
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { axeViolations, cutText, dialog, focusedId, freshHome, makeInstance, nav, openReady, settled, startPage, tabTo, toast, until, useBrowser, walkModal, zipBytes } from "./session.mjs";

const MANIFEST = {
  latest: { release: "1.21.11", snapshot: "1.21.11" },
  versions: [{ id: "1.21.11", type: "release", releaseTime: "2026-01-01T00:00:00+00:00" }],
};
const TABS = { cs: ["Obsah", "Profily modů", "Světy", "Zálohy", "Log", "Nastavení"], en: ["Content", "Mod profiles", "Worlds", "Backups", "Log", "Settings"] };
const NAME = "Klávesnice";

useBrowser();

/**
 * One row per dialog of the page: the tab it is opened from, its opener's
 * name, its title, what shows it is filled, and what a keyboard user does in
 * it. `use` runs on a second opening and ends with the dialog closed.
 */
const DIALOGS = [
  {
    tab: 0,
    opener: { cs: "Optimalizovat", en: "Optimise" },
    title: { cs: "Optimalizace instance", en: "Optimise the instance" },
    ready: (dlg, cs) => dlg.getByRole("group", { name: cs ? "Nastavení grafiky" : "Video settings" }),
    // Space unticks a change; the apply button counts one fewer.
    async use(page, dlg, cs) {
      const boxes = dlg.getByRole("checkbox");
      const n = await boxes.count();
      assert.ok(n >= 2, `${n} changes offered`);
      await dlg.getByRole("button", { name: cs ? `Použít (${n})` : `Apply (${n})` }).waitFor();
      await tabToIn(page, "input[type=checkbox]");
      await page.keyboard.press("Space");
      await dlg.getByRole("button", { name: cs ? `Použít (${n - 1})` : `Apply (${n - 1})` }).waitFor();
      await page.keyboard.press("Escape");
    },
  },
  {
    tab: 0,
    opener: { cs: "Opravit", en: "Repair" },
    title: { cs: "Oprava instance", en: "Repair the instance" },
    ready: (dlg, cs) => dlg.getByText(cs ? "Nic k opravě – mody vypadají v pořádku." : "Nothing to repair – the mods look fine.", { exact: false }),
  },
  {
    tab: 5,
    opener: { cs: "Změnit ikonu", en: "Change the icon" },
    title: { cs: "Ikona instance", en: "Instance icon" },
    ready: (dlg) => dlg.getByRole("listbox").first(),
    // An icon chosen with Enter and applied with Enter: the form has a change to save.
    async use(page, dlg, cs) {
      await tabToIn(page, "[role=option]:not([aria-selected=true])");
      await page.keyboard.press("Enter");
      await tabToIn(page, "button", cs ? "Použít" : "Apply");
      await page.keyboard.press("Enter");
      await dlg.waitFor({ state: "detached" });
      await page.getByRole("button", { name: cs ? "Uložit" : "Save", exact: true }).waitFor();
      await page.getByRole("button", { name: cs ? "Zrušit" : "Cancel", exact: true }).click();
    },
  },
  {
    tab: 5,
    opener: { cs: "Zkopírovat", en: "Copy" },
    title: { cs: "Zkopírovat nastavení?", en: "Copy the settings?" },
    ready: (dlg, cs) => dlg.getByText(cs ? "Nastavení z „Druhá“" : "The settings of “Druhá”", { exact: false }),
    // The confirmation takes the focus on its own button: Enter copies.
    async use(page, dlg, cs) {
      await page.keyboard.press("Enter");
      await dlg.waitFor({ state: "detached" });
      await toast(page, cs ? "Zkopírováno (1 soubor)" : "Copied (1 file)");
    },
  },
  {
    tab: 5,
    opener: { cs: "Smazat instanci", en: "Delete the instance" },
    title: { cs: `Smazat ${NAME}?`, en: `Delete ${NAME}?` },
    ready: (dlg, cs) => dlg.getByRole("button", { name: cs ? "Smazat navždy" : "Delete forever" }),
  },
  {
    tab: 3,
    opener: { cs: "Obnovit: Snapshot: ", en: "Restore: Snapshot: " },
    title: { cs: "Obnovit zálohu?", en: "Restore the backup?" },
    ready: (dlg, cs) => dlg.getByText(cs ? "Mody a configy se nahradí snapshotem." : "Mods and configs are replaced by the snapshot.", { exact: false }),
    async use(page, dlg, cs) {
      await page.keyboard.press("Enter");
      await dlg.waitFor({ state: "detached" });
      await toast(page, cs ? "Obnoveno" : "Restored");
    },
  },
];

/** Tab inside a dialog until the focused element matches `selector` (and has the text `text`, when given). */
async function tabToIn(page, selector, text) {
  for (let n = 0; n < 120; n++) {
    await page.keyboard.press("Tab");
    const hit = await page.evaluate(
      ({ selector, text }) => {
        const el = document.activeElement;
        return !!el?.closest("[role='dialog']") && el.matches(selector) && (text == null || el.textContent?.trim() === text);
      },
      { selector, text },
    );
    if (hit) return;
  }
  throw new Error(`Tab never reached ${selector} ${text ?? ""} in the dialog`);
}

/**
 * Selects the page's tab by keys: from the selected tab (where a walk of the
 * page, checked in instance.e2e, reaches it), arrows.
 */
async function chooseTab(page, lang, index) {
  const tabs = page.getByRole("tab");
  const on = await tabs.evaluateAll((els) => els.findIndex((e) => e.getAttribute("aria-selected") === "true"));
  await tabs.nth(on).focus();
  for (let i = on; i < index; i++) await page.keyboard.press("ArrowRight");
  for (let i = on; i > index; i--) await page.keyboard.press("ArrowLeft");
  await until(`the ${TABS[lang][index]} tab`, async () => (await tabs.nth(index).getAttribute("aria-selected")) === "true");
}

/** The opener's accessible name: a prefix ends with a blank (the backup's label follows). */
async function openerName(page, prefix) {
  if (!prefix.endsWith(" ")) return prefix;
  const btn = page.getByRole("button", { name: new RegExp(`^${prefix.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`) }).first();
  return btn.getAttribute("aria-label");
}

describe("dialogs by keyboard alone", { concurrency: 2 }, () => {
  for (const lang of ["cs", "en"]) {
    it(`${lang}: each dialog opens from its button, keeps the focus inside, passes axe, closes with Escape and gives the focus back`, async (t) => {
      const cs = lang === "cs";
      const { home, env } = freshHome("zarvo-e2e-instance-dlg-");
      const cache = join(env.XDG_DATA_HOME, "ZarvoClient", "cache");
      mkdirSync(cache, { recursive: true });
      writeFileSync(join(cache, "version_manifest_v2.json"), JSON.stringify(MANIFEST));
      const { server, page } = await startPage(t, { home, env, lang, scripted: { loader_versions: () => [] } });
      const inst = await makeInstance(server, { name: NAME, mcVersion: "1.21.11", loader: "fabric" });
      const other = await makeInstance(server, { name: "Druhá", mcVersion: "1.21.11", loader: "fabric" });
      const gameDir = (id) => join(home, ".local", "share", "ZarvoClient", "instances", id, "minecraft");
      writeFileSync(join(gameDir(inst.id), "options.txt"), "enableVsync:true\nmaxFps:60\n");
      writeFileSync(join(gameDir(other.id), "options.txt"), "fov:0.5\n");
      mkdirSync(join(home, "jars"));
      writeFileSync(join(home, "jars", "k.jar"), zipBytes({ "fabric.mod.json": JSON.stringify({ schemaVersion: 1, id: "k", name: "Keyboard Mod", version: "1.0.0" }) }));
      assert.equal((await server.call("add_local_files", { instance: inst.id, paths: [join(home, "jars", "k.jar")] })).ok, true);
      const snap = await server.call("snapshot_instance", { instance: inst.id });
      assert.equal(snap.ok, true, JSON.stringify(snap.value));

      await openReady(page, server.url);
      await nav(page, cs ? "Instance" : "Instances");
      await page.getByRole("button", { name: NAME, exact: true }).click();
      await page.locator(".ip-banner").waitFor();
      await page.locator(`.ic-row[data-file="k.jar"]`).waitFor();

      for (const d of DIALOGS) {
        const title = d.title[lang];
        const opener = await (async () => {
          await chooseTab(page, lang, d.tab);
          await settled(page, ".ip");
          return openerName(page, d.opener[lang]);
        })();
        const open = async () => {
          await chooseTab(page, lang, d.tab);
          const id = await tabTo(page, opener, { within: ".ip-panel" });
          await page.keyboard.press("Enter");
          const dlg = dialog(page, title);
          await d.ready(dlg, cs).waitFor({ timeout: 60_000 });
          await settled(page, ".modal");
          return { id, dlg };
        };

        const { id, dlg } = await open();
        assert.equal(await dlg.evaluate((el) => el.contains(document.activeElement)), true, `${title}: the focus is not in the dialog when it opens`);
        await dlg.evaluate((el) => el.setAttribute("data-walked", "1"));
        const { stops, back } = await walkModal(page, "[data-walked='1']");
        assert.ok(stops.length >= 1, `${title}: nothing in it takes the focus`);
        const bad = stops.filter((s) => !s.inRoot || !s.visible || !s.ring).map((s) => `${s.name}${s.inRoot ? "" : " (outside the dialog)"}${s.visible ? "" : " (out of sight)"}${s.ring ? "" : " (no ring)"}`);
        assert.deepEqual(bad, [], `${title}: ${bad.join(", ")}`);
        assert.equal(back?.id, stops.at(-1).id, `${title}: Shift+Tab from the first control does not go round to the last`);
        assert.deepEqual(await axeViolations(page, { root: "[data-walked='1']" }), [], `${title}: axe`);
        assert.deepEqual(await cutText(page, "[data-walked='1']"), [], `${title}: cut text`);

        await page.keyboard.press("Escape");
        await dlg.waitFor({ state: "detached" });
        await until(`${title}: the focus back on "${opener}"`, async () => (await focusedId(page)) === id);

        if (d.use) {
          const again = await open();
          await d.use(page, again.dlg, cs);
          await again.dlg.waitFor({ state: "detached" });
        }
      }
      // Nothing the walk did deleted the instance or lost its mod.
      assert.ok((await server.call("list_instances")).value.some((i) => i.id === inst.id));
      assert.deepEqual(readdirSync(join(gameDir(inst.id), "mods")), ["k.jar"]);
    });
  }
});
