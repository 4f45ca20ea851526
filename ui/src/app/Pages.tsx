// The routes of the navigation. Each page's own content is built in its own
// module; here every route gets its frame and title.
import { tr } from "../i18n";
import { useStore, type NavEntry, type Page } from "../store";
import { Icon } from "./icons";
import { NAV_COLOR, pageTitle } from "./nav";
import { PageBody } from "../views/PageBody";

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

export function PageView({ entry }: { entry: NavEntry }) {
  const { activeAccount } = useStore();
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
      <PageBody entry={entry} />
    </section>
  );
}
