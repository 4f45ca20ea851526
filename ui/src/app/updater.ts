// The program's own updates, loaded once the page is ready: the check (on Linux the back end compares the
// stable release with this build; elsewhere the shell's updater), the install
// with its progress, and the restart.
import { api } from "../api";
import { invoke } from "../core";
import { listen } from "../event";
import { tr } from "../i18n";
import { restartApp } from "../shell";
import { errText } from "../store/format";
import type { ToastKind } from "../store/logic";
import type { KnownUpdate, UpdateProgress } from "../store/update";

/** The check's answer as the store keeps it: none when nothing is new. */
export function readManualUpdate(v: unknown): KnownUpdate | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.version !== "string" || o.version === "") return null;
  return {
    version: o.version,
    body: typeof o.notes === "string" ? o.notes : "",
    manual: { url: typeof o.url === "string" ? o.url : "", kind: typeof o.kind === "string" ? o.kind : "other" },
  };
}

import { INSTALLABLE_KINDS } from "../store/update";

export interface UpdaterDeps {
  setUpdate: (u: KnownUpdate | null) => void;
  getUpdate: () => KnownUpdate | null;
  setProgress: (p: UpdateProgress | null) => void;
  getProgress: () => UpdateProgress | null;
  toast: (text: string, kind?: ToastKind) => void;
  linux?: () => boolean;
}

export interface Updater {
  checkUpdate: (explicit: boolean) => Promise<void>;
  installUpdate: () => Promise<void>;
  /** A developer or stable build through the shell's updater (the developer dialog). */
  installChannel: (channel: "dev" | "stable") => Promise<void>;
}

export function makeUpdater(d: UpdaterDeps): Updater {
  const linux = d.linux ?? (() => navigator.userAgent.includes("Linux"));
  // One request at a time: an explicit check while the periodic one runs
  // waits for the same answer instead of asking again.
  let running: Promise<KnownUpdate | null> | null = null;
  const ask = async (): Promise<KnownUpdate | null> => {
    if (linux()) return readManualUpdate(await api.checkUpdateManual());
    const r = (await invoke<{ version?: string; body?: string } | null>("plugin:updater|check")) ?? null;
    return r && typeof r.version === "string" ? { version: r.version, body: String(r.body ?? ""), raw: r } : null;
  };

  const checkUpdate = async (explicit: boolean) => {
    const first = !running;
    if (!running) running = ask().finally(() => (running = null));
    const mine = running;
    try {
      const found = await mine;
      if (first) {
        api.log("info", found ? `update check: new version ${found.version}` : "update check: up to date").catch(() => undefined);
        d.setUpdate(found);
      }
      if (explicit && !found) d.toast(tr("Máš nejnovější verzi", "You're on the latest version"), "success");
    } catch (e) {
      if (first) api.log("warn", `update check failed: ${errText(e)}`).catch(() => undefined);
      if (explicit) d.toast(tr(`Kontrola aktualizací selhala: ${errText(e)}`, `Update check failed: ${errText(e)}`), "error");
    }
  };

  // Any install (the pill's or a channel's) keeps every other one out until it ends.
  let installing = false;
  const installUpdate = async () => {
    const u = d.getUpdate();
    if (!u || installing || d.getProgress()) return;
    installing = true;
    d.setProgress({ done: 0, total: 0 });
    try {
      if (u.manual && INSTALLABLE_KINDS.includes(u.manual.kind)) {
        const off = await listen<UpdateProgress>("update-progress", (e) => {
          const p = e.payload;
          if (p && typeof p.done === "number") d.setProgress({ done: p.done, total: Number(p.total) || 0 });
        });
        try {
          await api.installUpdateLinux();
        } finally {
          off();
        }
        d.setProgress({ done: 1, total: 1 });
      } else if (u.raw) {
        await invoke("plugin:updater|download_and_install", {});
        d.setProgress({ done: 1, total: 1 });
      } else {
        throw new Error(tr("Tuhle aktualizaci launcher nenainstaluje", "The launcher can't install this update"));
      }
      await restartApp();
    } catch (e) {
      d.setProgress(null);
      d.toast(tr(`Aktualizace selhala: ${errText(e)}`, `Update failed: ${errText(e)}`), "error");
    } finally {
      installing = false;
    }
  };

  const installChannel = async (channel: "dev" | "stable") => {
    if (installing || d.getProgress()) return;
    installing = true;
    d.setProgress({ done: 0, total: 0 });
    const off = await listen<[number, number | null]>("channel-progress", (e) => {
      const p = e.payload;
      if (Array.isArray(p)) d.setProgress({ done: Number(p[0]) || 0, total: Number(p[1]) || 0 });
    });
    try {
      await api.channelInstall(channel);
    } catch (e) {
      d.setProgress(null);
      d.toast(tr(`Instalace selhala: ${errText(e)}`, `Install failed: ${errText(e)}`), "error");
    } finally {
      off();
      installing = false;
    }
  };

  return { checkUpdate, installUpdate, installChannel };
}
