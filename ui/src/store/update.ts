// What the store keeps of the program's own updates; the check and the install
// themselves (app/updater.ts) load after the page is ready.
export interface KnownUpdate {
  version: string;
  body: string;
  manual?: { url: string; kind: string };
  raw?: unknown;
}
export interface UpdateProgress {
  done: number;
  total: number;
}

/** Kinds the back end installs itself; any other manual kind is a download page. */
export const INSTALLABLE_KINDS = ["arch", "deb", "appimage"];
export const isInstallable = (u: KnownUpdate) => !u.manual || INSTALLABLE_KINDS.includes(u.manual.kind);

/** Every 3 hours, silently. */
export const UPDATE_INTERVAL_MS = 3 * 60 * 60 * 1000;
