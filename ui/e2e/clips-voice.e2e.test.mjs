// End-to-end tests of voice clips in the recorder settings dialog, in
// headless Chromium against the real dispatcher: the voice pack downloaded
// with its progress from the pack's hosts on loopback HTTPS
// (zarvo-voice-pack-host, serving the stand-in speech library), then the
// stand-in sound recorders of tests/support/voice_tools feeding the listener
// a tone it hears as the language's phrase, or failing to start.
//
//   ZARVO_IPC_STDIO=<build>/tests/support/zarvo-ipc-stdio node --test e2e/clips-voice.e2e.test.mjs
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { clipsSession, useClipFixture } from "./clips-kit.mjs";
import { dialog, nav, openReady, shot, startLineProgram, toast, until, useBrowser } from "./session.mjs";

const SLOW = { timeout: 180_000 };
const VOICE_TOOLS = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "support", "voice_tools");

useBrowser();
useClipFixture();

/** Raw 16 kHz mono s16le: quiet, a second of tone, quiet; what the stand-in recorder streams. */
const sound = { file: "" };
let soundDir;
before(() => {
  soundDir = mkdtempSync(join(tmpdir(), "zarvo-e2e-voice-"));
  const rate = 16000;
  const samples = new Int16Array(rate * 3);
  for (let i = rate / 2; i < rate * 1.5; i++) samples[i] = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 12000);
  sound.file = join(soundDir, "tone.raw");
  writeFileSync(sound.file, Buffer.from(samples.buffer));
});
after(() => soundDir && rmSync(soundDir, { recursive: true, force: true }));

const T = {
  cs: {
    nav: "Klipy",
    settings: "Nastavení",
    title: "Nastavení Clips",
    voice: "Uložit klip hlasem",
    lang: "Jazyk hlasového příkazu",
    download: "Stáhnout (≈55 MB)",
    ready: "Hlasové klipy jsou připravené",
    waiting: "Mluv do mikrofonu, launcher musí být v popředí nebo musí běžet hra.",
    heard: (t) => `Slyšel jsem: „${t}“`,
    failed: "Hlasové klipy nejdou spustit: ",
    meter: "Hlasitost",
  },
  en: {
    nav: "Clips",
    settings: "Settings",
    title: "Clips settings",
    voice: "Save clips by voice",
    lang: "Voice command language",
    download: "Download (≈55 MB)",
    ready: "Voice clips are ready",
    waiting: "Speak into the microphone; the launcher must be in front or a game must run.",
    heard: (t) => `I heard: „${t}“`,
    failed: "Voice clips can't start: ",
    meter: "Level",
  },
};

describe("voice clips in the settings dialog", () => {
  for (const c of [
    // The Czech pack; the recorder streams the tone, heard as the Czech phrase.
    { lang: "cs", voiceLang: "cs", phrase: "natoč to", recorder: "hold" },
    // The English pack; neither sound recorder starts: the listener's error.
    { lang: "en", voiceLang: "en", phrase: null, recorder: "exit" },
  ]) {
    const x = T[c.lang];
    it(`${c.lang}: the pack downloads with its percentage, then ${c.phrase ? "the level meter and the phrase heard" : "the recorder's failure"}`, SLOW, async (t) => {
      const dir = mkdtempSync(join(tmpdir(), "zarvo-e2e-voice-host-"));
      const file = join(dir, "endpoints.json");
      const host = await startLineProgram("zarvo-voice-pack-host", [file]);
      assert.equal(host.first, "ready");
      const ca = await host.query("ca");
      const { server, page } = await clipsSession(t, {
        lang: c.lang,
        endpoints: file,
        paths: [VOICE_TOOLS],
        env: { ZARVO_EXTRA_CA_FILE: ca, FAKE_VOICE_FILE: sound.file, FAKE_VOICE_MODE_parec: c.recorder, FAKE_VOICE_MODE_pw_record: "exit" },
        close: async () => {
          await host.close();
          rmSync(dir, { recursive: true, force: true });
        },
      });
      await openReady(page, server.url);
      await nav(page, x.nav);
      await page.locator(".clips-page").getByRole("button", { name: x.settings, exact: true }).click();
      const d = dialog(page, x.title);
      await d.waitFor();
      await d.getByRole("switch", { name: x.voice, exact: true }).click();
      await d.getByLabel(x.lang).selectOption(c.voiceLang);
      const download = d.getByRole("button", { name: x.download, exact: true });
      await download.waitFor();

      // The model's download is held once the library is in: the share of the whole shows.
      await host.command("hold");
      await download.click();
      const pct = d.locator(".cs-row button", { hasText: /^[1-9]\d? %$/ });
      await pct.waitFor({ timeout: 60_000 });
      const shown = Number((await pct.textContent()).split(" ")[0]);
      assert.ok(shown > 0 && shown < 100, `${shown} %`);
      await host.command("release");
      await toast(page, x.ready, { timeout: 60_000 });
      const wanted = (await host.query("requests")).filter((p) => p.endsWith(".zip"));
      assert.equal(wanted.length, 2, wanted.join(", "));
      assert.match(wanted[1], c.voiceLang === "cs" ? /small-cs/ : /small-en/);
      await d.getByText(x.waiting).waitFor({ timeout: 30_000 });

      // The window comes to the front: the listener starts on the pack.
      const meter = d.getByRole("meter", { name: x.meter });
      await meter.evaluate((m) => {
        window.__maxLevel = 0;
        new MutationObserver(() => (window.__maxLevel = Math.max(window.__maxLevel, Number(m.getAttribute("aria-valuenow"))))).observe(m, { attributes: true });
      });
      server.focus(true);
      if (c.phrase) {
        await d.getByText(x.heard(c.phrase)).waitFor({ timeout: 60_000 });
        assert.ok(await page.evaluate(() => window.__maxLevel > 0.05), "the meter never moved");
        await server.waitEvent("voice-heard", (p) => p === c.phrase);
      } else {
        let status;
        await until("the voice error", async () => !!(status = (await server.call("clips_status")).value).voiceError, 60_000);
        await d.getByText(x.failed + status.voiceError).waitFor();
      }
      await shot(page, `clips-voice-${c.lang}`);
    });
  }
});
