// Keyboard-only walks of the clips page in both frames and two window sizes:
// the page, the editor, the recorder settings, sharing and publishing, each
// focused control in sight with its ring, contrast and cut text clean, in
// Czech at the large size and English at the small one. Against the real
// dispatcher; the clip is a file put in the clip folder.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/clips-keys.e2e.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { linkSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { badFocus, clipsSession, fx, TEXT, useClipFixture, walkFocus } from "./clips-kit.mjs";
import { axeViolations, contrastViolations, cutText, dialog, openReady, settled, shot, until, useBrowser } from "./session.mjs";

const SLOW = { timeout: 120_000 };
useBrowser();
useClipFixture();

describe("keyboard only, contrast and cut text", () => {
  for (const design of ["classic", "arcade"]) {
    for (const viewport of [
      { width: 1180, height: 720 },
      { width: 480, height: 520 },
    ]) {
      const lang = viewport.width > 1000 ? "cs" : "en";
      it(`${design} at ${viewport.width}×${viewport.height} (${lang}): the page, the editor, the settings, sharing and publishing`, SLOW, async (t) => {
        const T = TEXT[lang];
        const { server, page, clipsDir } = await clipsSession(t, { lang, viewport, design, recorder: false });
        mkdirSync(join(clipsDir, "Survival"), { recursive: true });
        execFileSync("cp", [fx.clipFile, join(clipsDir, "Survival", "Replay 2026-03-14 18-22-05.mp4")]);
        const cur = (await server.call("get_settings")).value;
        assert.equal((await server.call("save_settings", { settings: { ...cur, ui: { ...(cur.ui ?? {}), startPage: "clips" } } })).ok, true);
        await openReady(page, server.url);
        await page.locator(".clip-card").first().waitFor();
        await settled(page, ".clips-page");
        const problems = [];
        const check = async (what, root) => {
          await settled(page, root);
          const walked = await walkFocus(page, root);
          if (walked.length < 2) problems.push(`${what}: only ${walked.length} controls took the focus`);
          for (const b of badFocus(walked)) problems.push(`${what}: ${b}`);
          for (const c of await contrastViolations(page)) problems.push(`${what} contrast: ${c}`);
          for (const c of await cutText(page, root)) problems.push(`${what} cut: ${c}`);
        };
        await check("page", ".clips-page");
        await page.locator(".clip-open").first().focus();
        await page.keyboard.press("Enter");
        await page.locator(".clip-editor").waitFor();
        await check("editor", ".clip-editor");
        await page.keyboard.press("Escape");
        await page.locator(".clip-editor").waitFor({ state: "detached" });
        for (const [what, name, title] of [
          ["settings", T.settings, T.settingsTitle],
          ["share", lang === "cs" ? "Poslat kamarádovi / zkopírovat odkaz" : "Send to a friend / copy a link", lang === "cs" ? "Sdílet klip" : "Share clip"],
          ["publish", lang === "cs" ? "Publikovat do feedu" : "Publish to the feed", lang === "cs" ? "Publikovat do feedu" : "Publish to the feed"],
        ]) {
          await page.locator(".content").getByRole("button", { name, exact: true }).first().focus();
          await page.keyboard.press("Enter");
          const d = dialog(page, title);
          await d.waitFor();
          await check(what, ".modal");
          await page.keyboard.press("Escape");
          await d.waitFor({ state: "detached" });
        }
        assert.deepEqual(problems, []);
        const axe = await axeViolations(page, { root: ".clips-page", rules: ["button-name", "label", "aria-allowed-attr", "aria-required-children"] });
        assert.deepEqual(axe, []);
        await shot(page, `clips-kb-${design}-${viewport.width}`);
      });
    }
  }
});

describe("keyboard through a long library", () => {
  it("Tab walks card after card past the cards first drawn, each in sight; the focused card stays drawn when scrolled away", SLOW, async (t) => {
    const { server, page, clipsDir } = await clipsSession(t, { recorder: false });
    mkdirSync(join(clipsDir, "Survival"), { recursive: true });
    for (let i = 0; i < 60; i++) linkSync(fx.clipFile, join(clipsDir, "Survival", `Replay 2026-03-14 18-22-${String(i).padStart(2, "0")}.mp4`));
    const cur = (await server.call("get_settings")).value;
    assert.equal((await server.call("save_settings", { settings: { ...cur, ui: { ...(cur.ui ?? {}), startPage: "clips" } } })).ok, true);
    await openReady(page, server.url);
    await page.locator(".clip-card").first().waitFor();
    await settled(page, ".clips-page");
    const firstDrawn = await page.locator(".clip-card").count();
    assert.ok(firstDrawn < 60, `all ${firstDrawn} cards drawn at once`);
    await page.locator(".clip-open").first().focus();
    const visited = [];
    for (let n = 0; n < 400 && visited.length < 45; n++) {
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        const card = el?.closest(".clip-card");
        const r = el.getBoundingClientRect();
        const sc = document.querySelector(".content").getBoundingClientRect();
        return { path: card?.dataset.path ?? null, name: el.getAttribute("aria-label") || el.textContent.trim(), inSight: r.top >= sc.top - 0.5 && r.bottom <= sc.bottom + 0.5 };
      });
      assert.ok(f.path, `the focus left the cards after ${visited.length} of them, on "${f.name}"`);
      assert.ok(f.inSight, `"${f.name}" of card ${visited.length + 1} is out of sight`);
      if (visited.at(-1) !== f.path) {
        assert.ok(!visited.includes(f.path), `card ${f.path} came twice`);
        visited.push(f.path);
      }
      await page.keyboard.press("Tab");
    }
    assert.equal(visited.length, 45);
    // Scrolled back to the top, far from the focused card: it is still drawn and holds the focus.
    const held = visited.at(-1);
    await page.evaluate(() => (document.querySelector(".content").scrollTop = 0));
    await until("the first cards drawn again", () => page.locator(".clip-card").first().evaluate((c, p) => c.dataset.path === p, visited[0]));
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".clip-card")?.dataset.path ?? null), held);
  });
});
