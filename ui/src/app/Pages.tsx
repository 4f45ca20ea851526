// The routes of the navigation. Each page's own content is built in its own
// module; here every route gets its frame and title.
import { Component, startTransition, Suspense, useEffect, type ReactNode } from "react";
import { api } from "../api";
import { tr } from "../i18n";
import { errText, type NavEntry, type Page, useActiveAccount, useNav } from "../store";
import { Icon } from "./icons";
import { NAV_COLOR, pageTitle } from "./nav";
import { PageBody, preloadPages, retryPage } from "../views/PageBody";

const PAGE_ICON: Record<Page, string> = {
  home: "home",
  instances: "instances",
  instance: "instances",
  browse: "browse",
  recording: "recording",
  clips: "clips",
  friends: "friends",
  servers: "servers",
  settings: "settings",
  accounts: "accounts",
};

function pageColor(page: Page): string {
  if (page === "instance") return NAV_COLOR.instances;
  if (page === "settings") return "#a1a1aa";
  if (page === "accounts") return "#facc15";
  return NAV_COLOR[page];
}

/**
 * The page on screen. A move to another page is a transition (see the store):
 * the page before stays until the next one's code is here, so the empty
 * fallback shows only before the very first page.
 */
export function PageHost() {
  const nav = useNav();
  // The other pages' code loads in the moments the launcher is idle, from
  // its start on (the splash stands a while): opened later, a page draws at once.
  useEffect(() => preloadPages(), []);
  return (
    <Suspense fallback={null}>
      <PageView key={`${nav.page}:${nav.id ?? ""}`} entry={nav} />
    </Suspense>
  );
}

export function PageView({ entry }: { entry: NavEntry }) {
  const activeAccount = useActiveAccount();
  const title = entry.page === "settings" && entry.tab === "appearance" ? tr("Vzhled", "Appearance") : pageTitle(entry.page);
  return (
    <section className={`page page-${entry.page}`} data-page={entry.page} style={{ "--page-c": pageColor(entry.page) } as React.CSSProperties}>
      <header className="page-head">
        <span className="page-ico">
          <Icon name={entry.page === "settings" && entry.tab === "appearance" ? "appearance" : PAGE_ICON[entry.page]} size={22} />
        </span>
        <div>
          {entry.page === "home" && (
            <div className="page-kicker">
              {activeAccount
                ? tr(`Vítej zpátky, ${activeAccount.username}`, `Welcome back, ${activeAccount.username}`)
                : tr("Vítej zpátky, hráči", "Welcome back, player")}
            </div>
          )}
          <h1 className="page-title">{title}</h1>
        </div>
      </header>
      <PageFailure page={entry.page}>
        <PageBody entry={entry} />
      </PageFailure>
    </section>
  );
}

/**
 * A page whose code did not load (or that broke while drawing) says so in its
 * frame; the rest of the launcher stays. "Try again" keeps the message on
 * screen until the page can replace it.
 */
export class PageFailure extends Component<{ page: Page; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(e: unknown) {
    api.log("error", `page ${this.props.page} failed: ${errText(e)}`);
    // Opened again later, the page loads its code anew.
    retryPage(this.props.page);
  }
  retry = () => {
    retryPage(this.props.page);
    startTransition(() => this.setState({ failed: false }));
  };
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="page-failed" role="alert">
        <p>{tr("Stránku se nepodařilo načíst.", "The page could not be loaded.")}</p>
        <button className="btn btn-ghost" onClick={this.retry}>
          {tr("Zkusit znovu", "Try again")}
        </button>
      </div>
    );
  }
}
