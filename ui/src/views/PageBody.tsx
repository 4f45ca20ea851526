// The content of the pages built so far. Each page's code loads when the page
// is first shown, or earlier while the launcher is idle, whichever comes first.
import type { NavEntry, Page } from "../store";
import { whenIdle, type Idle } from "./idle";
import { pageChunk } from "./pageChunk";

const PAGES = {
  home: pageChunk(() => import("./home/HomeView")),
  instances: pageChunk(() => import("./instances/InstancesView")),
  browse: pageChunk(() => import("./browse/BrowseView")),
  recording: pageChunk(() => import("./recording/RecordingView")),
  clips: pageChunk(() => import("./clips/ClipsView")),
  friends: pageChunk(() => import("./friends/FriendsView")),
  servers: pageChunk(() => import("./servers/ServersView")),
  settings: pageChunk(() => import("./settings/SettingsView")),
  accounts: pageChunk(() => import("./accounts/AccountsView")),
  instance: pageChunk(() => import("./instance/InstanceView")),
};

/** The page's code is here: it draws at once. A page with no code of its own always can. */
export function pageCodeHere(page: Page): boolean {
  return !(page in PAGES) || PAGES[page as keyof typeof PAGES].loaded();
}

/** After a failed load of the page's code: the next render loads it anew. */
export function retryPage(page: Page): void {
  if (page in PAGES) PAGES[page as keyof typeof PAGES].retry();
}

/**
 * Loads the code of every page, one at a time, each in an idle moment, so a
 * page opened later draws at once. The returned function stops the rest.
 */
export function preloadPages(idle: Idle = whenIdle): () => void {
  const waiting = Object.values(PAGES);
  let cancel = () => {};
  let stopped = false;
  const next = () => {
    // A page shown meanwhile has its code: no idle moment spent on it.
    while (waiting.length > 0 && waiting[0].loaded()) waiting.shift();
    const chunk = waiting.shift();
    if (stopped || !chunk) return;
    // A load that failed here is forgotten: opening the page tries again, and says so if it fails.
    cancel = idle(() =>
      void chunk.load().then(() => {
        chunk.retry();
        next();
      }),
    );
  };
  next();
  return () => {
    stopped = true;
    cancel();
  };
}

export function PageBody({ entry }: { entry: NavEntry }) {
  if (entry.page === "settings") return <PAGES.settings.View section={entry.tab} />;
  if (!(entry.page in PAGES)) return null;
  const { View } = PAGES[entry.page as Exclude<keyof typeof PAGES, "settings">];
  return <View />;
}
