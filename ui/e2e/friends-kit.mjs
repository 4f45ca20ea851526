// What the friends page's end-to-end files share: a fresh home whose
// dispatcher reaches only the fake social service (zarvo-fake-social), with
// an offline account, and the fake's record of requests.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { freshHome, openReady, startLineProgram, startPage, toast } from "./session.mjs";

/**
 * A fresh home whose dispatcher reaches only the fake social service, with an
 * offline account. `prepare({server, fake})` runs before the page's first
 * load, for what the page is to find at its start (friends, instances)
 * without a second load.
 */
export async function friendsSession(t, lang, viewport, extraEnv = () => ({}), prepare = async () => {}) {
  const { home, env } = freshHome("zarvo-e2e-friends-");
  const file = join(home, "endpoints.json");
  const fake = await startLineProgram("zarvo-fake-social", [file]);
  assert.equal(fake.first, "ready");
  const ca = await fake.query("ca");
  const { server, page } = await startPage(t, {
    home,
    env: { ...env, ZARVO_ENDPOINTS_FILE: file, ZARVO_EXTRA_CA_FILE: ca, ...extraEnv(home, env) },
    lang,
    viewport,
    scripted: { "plugin:opener|open_url": () => null },
    close: () => fake.close(),
  });
  assert.equal((await server.call("add_offline_account", { name: "Tester" })).ok, true);
  // The floating music card put away, as a user who hid it before (it would cover the chat's corner).
  await page.addInitScript(() => localStorage.setItem("vq.player.hidden", "1"));
  await prepare({ server, fake });
  await openReady(page, server.url);
  return { server, page, fake, home, endpoints: JSON.parse(readFileSync(file, "utf8")) };
}

export { toast };
export const requests = (fake, prefix) => fake.query(`requests ${prefix}`);

