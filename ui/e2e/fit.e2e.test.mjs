// End-to-end tests of the frame and the dialogs at the smallest window and the
// usual one: a dialog taller than the window scrolls its body between a head
// and a footer that stay in view, the title bar keeps its window buttons with
// an update offered, and the text fields share one look with readable
// placeholders.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/fit.e2e.test.mjs
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { session, settled, shot, until, useBrowser } from "./session.mjs";

useBrowser();

const T = {
  cs: { profile: "Můj profil", update: "Aktualizace 9.9.9", close: "Zavřít", maximise: "Maximalizovat", minimise: "Minimalizovat" },
  en: { profile: "My profile", update: "Update 9.9.9", close: "Close", maximise: "Maximise", minimise: "Minimise" },
};

// On screen and the topmost element at its centre: something a user can click.
const reachable = (loc) =>
  loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && !!hit && (hit === el || el.contains(hit));
  });

describe("the frame and the dialogs fit the window", () => {
  for (const [lang, width, height] of [
    ["cs", 480, 520],
    ["en", 480, 520],
    ["cs", 1180, 720],
    ["en", 1180, 720],
  ]) {
    const x = T[lang];
    it(`${lang}, ${width}×${height}: window buttons beside an update pill; the profile dialog's footer in view, its body scrolling when the window is short`, async (t) => {
      // An update on offer, as the back end's check answers for a newer stable release.
      const { page } = await session(t, {
        lang,
        scripted: { check_update_manual: () => ({ version: "9.9.9", notes: "", url: "https://example.invalid/z.deb", kind: "deb" }) },
      });
      await page.setViewportSize({ width, height });
      const pill = page.locator("[data-update-pill]");
      await pill.waitFor();
      assert.equal(await pill.getAttribute("aria-label"), x.update);
      for (const name of [x.minimise, x.maximise, x.close])
        assert.equal(await reachable(page.locator(".titlebar").getByRole("button", { name, exact: true })), true, `${name} off the window`);
      assert.equal(await reachable(pill), true, "the update pill covered or off the window");
      await shot(page, `fit-titlebar-${lang}-${width}`);

      await page.getByRole("button", { name: x.profile, exact: true }).click();
      const dlg = page.getByRole("dialog", { name: x.profile });
      await dlg.waitFor();
      await settled(page, ".modal-back");
      const box = await dlg.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= height, `the dialog runs past the window: ${JSON.stringify(box)}`);
      const foot = dlg.locator(".modal-foot button");
      assert.ok((await foot.count()) > 0);
      for (const b of await foot.all()) assert.equal(await reachable(b), true, `${await b.textContent()} not reachable`);
      assert.equal(await reachable(dlg.getByRole("button", { name: x.close, exact: true })), true, "the dialog's Close not reachable");
      if (height < 600) {
        const body = dlg.locator(".modal-body");
        assert.equal(await body.evaluate((b) => b.scrollHeight > b.clientHeight), true, "the short window's dialog has nothing to scroll");
        await body.evaluate((b) => (b.scrollTop = b.scrollHeight));
        await until("the body scrolled", () => body.evaluate((b) => b.scrollTop > 0));
        for (const b of await foot.all()) assert.equal(await reachable(b), true, "the footer moved with the body");
      }
      await shot(page, `fit-profile-${lang}-${width}`);
    });
  }

  it("every text field shares the field look, and its placeholder reads at 4.5:1 or more", async (t) => {
    const { page } = await session(t);
    // One field of each kind the views draw, placed on a panel as the views do.
    const measured = await page.evaluate(() => {
      const panel = document.createElement("div");
      panel.className = "modal";
      panel.style.cssText = "position:fixed;left:0;top:0;z-index:99";
      panel.innerHTML = '<input class="input" placeholder="x"><textarea class="input" placeholder="x"></textarea><input class="field" placeholder="x">';
      document.body.append(panel);
      const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = ([r, g, b]) => {
        const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const out = [...panel.children].map((el) => {
        const cs = getComputedStyle(el);
        const ph = getComputedStyle(el, "::placeholder");
        const [a, b] = [lum(rgb(ph.color)), lum(rgb(cs.backgroundColor))].sort((p, q) => q - p);
        return { tag: el.tagName, cls: el.className, radius: cs.borderTopLeftRadius, bg: cs.backgroundColor, ratio: (a + 0.05) / (b + 0.05), opacity: ph.opacity };
      });
      panel.remove();
      return out;
    });
    const field = measured.find((m) => m.cls === "field");
    for (const m of measured) {
      assert.equal(m.radius, field.radius, `${m.tag}.${m.cls} unstyled`);
      assert.equal(m.bg, field.bg, `${m.tag}.${m.cls} unstyled`);
      assert.equal(m.opacity, "1");
      assert.ok(m.ratio >= 4.5, `${m.tag}.${m.cls} placeholder contrast ${m.ratio.toFixed(2)}:1`);
    }
  });
});
