import { useEffect, useState, type ReactNode } from "react";
import { api } from "../api";
import { tr } from "../i18n";
import { secretLogoClick } from "./secrets";
import { useStore, type Page } from "../store";
import type { ServerRecord } from "../types";
import { Icon, ZarvoMark } from "./icons";
import { NAV, NAV_COLOR, SECTIONS, navLabel } from "./nav";
import { NotificationCenter } from "./NotificationCenter";
import { openPalette } from "./TitleBar";

/** The page a sidebar button lights up for. */
export function highlightOf(page: Page): Page | null {
  if (page === "instance") return "instances";
  if (page === "accounts") return null;
  return page;
}

function NavButton({ wide, active, color, icon, label, onClick, onDoubleClick, hint, children }: {
  wide: boolean;
  active: boolean;
  color?: string;
  icon: ReactNode;
  label: string;
  onClick: () => void;
  onDoubleClick?: () => void;
  hint?: string;
  children?: ReactNode;
}) {
  return (
    <button
      className={`nav-item${active ? " active" : ""}`}
      style={color ? ({ "--nav-c": color } as React.CSSProperties) : undefined}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      data-tip={wide ? undefined : hint ? `${label} · ${hint}` : label}
      aria-label={label}
      aria-current={active ? "page" : undefined}
      title={wide && hint ? hint : undefined}
    >
      <span className="nav-ico">{icon}</span>
      {wide && <span className="nav-label">{label}</span>}
      {children}
    </button>
  );
}

export function Sidebar({ wide, top }: { wide: boolean; top: boolean }) {
  const { nav, go, prefs, activeAccount, instances, play } = useStore();
  const current = highlightOf(nav.page);
  const [servers, setServers] = useState<ServerRecord[]>([]);
  const needServers = prefs.shortcuts.some((s) => s.kind === "server");
  useEffect(() => {
    if (!needServers) return;
    let alive = true;
    api
      .listServers()
      .then((l) => alive && setServers(l))
      .catch(() => alive && setServers([]));
    return () => {
      alive = false;
    };
  }, [needServers]);

  const sections = SECTIONS.map((sec) => ({
    ...sec,
    pages: prefs.navOrder.filter((p) => sec.pages.includes(p) && !prefs.navHidden.includes(p)),
  })).filter((sec) => sec.pages.length > 0);

  const shortcuts = prefs.shortcuts
    .map((s) => {
      if (s.kind === "instance") {
        const inst = instances.find((i) => i.id === s.id);
        return inst && { key: `i-${s.id}`, label: inst.name, hint: tr("dvojklik = hrát", "double-click = play"), icon: "play", click: () => go({ page: "instance", id: inst.id }), dbl: () => play(inst.id) };
      }
      const srv = servers.find((x) => x.id === s.id);
      return srv && srv.instance && { key: `s-${s.id}`, label: srv.name, hint: tr("připojit", "join"), icon: "servers", click: () => play(srv.instance as string, srv.address), dbl: undefined };
    })
    .filter(Boolean) as { key: string; label: string; hint: string; icon: string; click: () => void; dbl?: () => void }[];

  const settingsActive = nav.page === "settings";
  const appearanceActive = settingsActive && nav.tab === "appearance";

  return (
    <nav className={`sidebar${wide ? " wide" : " narrow"}${top ? " top" : ""}`}>
      <div className="brand" data-tip={wide ? undefined : "Zarvo Client"}>
        <button className="brand-logo" onClick={(e) => secretLogoClick(e.currentTarget)} aria-label="Zarvo Client">
          <ZarvoMark size={wide ? 30 : 32} />
          <span className="logo-ring" />
        </button>
        {wide && (
          <div className="brand-text">
            <b>Zarvo</b> Client
          </div>
        )}
      </div>
      <button className="nav-search" onClick={openPalette} data-tip={wide ? undefined : tr("Hledat", "Search")}>
        <Icon name="search" size={16} />
        {wide && <span>{tr("Hledat", "Search")}</span>}
        {wide && <kbd>Ctrl K</kbd>}
      </button>
      <div className="nav-scroll">
        {sections.map((sec, i) => (
          <div className="nav-sec" key={i}>
            {sec.cs && (wide ? <div className="nav-head">{tr(sec.cs, sec.en)}</div> : <div className="nav-sep" />)}
            {sec.pages.map((p) => {
              const n = NAV.find((x) => x.page === p)!;
              return (
                <NavButton key={p} wide={wide} active={current === p} color={NAV_COLOR[p]} icon={<Icon name={n.icon} size={19} />} label={navLabel(n.label)} onClick={() => go({ page: p })} />
              );
            })}
          </div>
        ))}
        <div className="nav-sec nav-personal">
          {wide ? <div className="nav-head">{tr("Přizpůsobení", "Personalization")}</div> : <div className="nav-sep" />}
          <NavButton wide={wide} active={appearanceActive} color="#f0abfc" icon={<Icon name="appearance" size={19} />} label={tr("Vzhled", "Appearance")} onClick={() => go({ page: "settings", tab: "appearance" })} />
          <NavButton wide={wide} active={settingsActive && !appearanceActive} color="#a1a1aa" icon={<Icon name="settings" size={19} />} label={navLabel("Nastavení")} onClick={() => go({ page: "settings" })} />
        </div>
        {shortcuts.length > 0 && (
          <div className="nav-sec">
            {wide ? <div className="nav-head">{tr("Zkratky", "Shortcuts")}</div> : <div className="nav-sep" />}
            {shortcuts.map((s) => (
              <NavButton key={s.key} wide={wide} active={false} icon={<Icon name={s.icon} size={17} />} label={s.label} hint={s.hint} onClick={s.click} onDoubleClick={s.dbl} />
            ))}
          </div>
        )}
      </div>
      <div className="nav-bottom">
        <button className={`account-card${nav.page === "accounts" ? " active" : ""}`} onClick={() => go({ page: "accounts" })} data-tip={wide ? undefined : activeAccount?.username ?? tr("Přidat účet", "Add account")}>
          <span className="avatar">{activeAccount ? activeAccount.username.slice(0, 1).toUpperCase() : <Icon name="user" size={16} />}</span>
          {wide && (
            <span className="account-text">
              <b>{activeAccount ? activeAccount.username : tr("Přidat účet", "Add account")}</b>
              <small>{activeAccount ? (activeAccount.kind === "msa" ? "Microsoft" : tr("Offline účet", "Offline account")) : tr("Nepřihlášen", "Signed out")}</small>
            </span>
          )}
        </button>
        <NotificationCenter compact={!wide} />
      </div>
    </nav>
  );
}

/** Labels of the narrow sidebar, 10 px to the right of the pointed element. */
export function NarrowTips({ enabled }: { enabled: boolean }) {
  const [tip, setTip] = useState<{ text: string; x: number; y: number } | null>(null);
  useEffect(() => {
    if (!enabled) {
      setTip(null);
      return;
    }
    const over = (e: PointerEvent) => {
      const el = (e.target as Element | null)?.closest?.(".sidebar [data-tip]") as HTMLElement | null;
      if (!el) return setTip(null);
      const r = el.getBoundingClientRect();
      setTip({ text: el.dataset.tip ?? "", x: r.right + 10, y: r.top + r.height / 2 });
    };
    const hide = () => setTip(null);
    document.addEventListener("pointerover", over);
    window.addEventListener("scroll", hide, true);
    document.documentElement.addEventListener("mouseleave", hide);
    return () => {
      document.removeEventListener("pointerover", over);
      window.removeEventListener("scroll", hide, true);
      document.documentElement.removeEventListener("mouseleave", hide);
    };
  }, [enabled]);
  if (!tip) return null;
  return (
    <div className="nav-tip" style={{ left: tip.x, top: tip.y }}>
      {tip.text}
    </div>
  );
}
