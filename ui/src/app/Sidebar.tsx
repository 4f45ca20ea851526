import { useEffect, useState, type ReactNode } from "react";
import { api } from "../api";
import { tr } from "../i18n";
import { secretLogoClick } from "./secrets";
import { useStore, type Page } from "../store";
import type { ServerRecord } from "../types";
import { Icon, PlayerHead, ZarvoMark } from "./icons";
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

  const accountName = activeAccount ? activeAccount.username : tr("Přidat účet", "Add account");
  const accountKind = activeAccount ? (activeAccount.kind === "msa" ? "Microsoft" : tr("Offline účet", "Offline account")) : tr("Nepřihlášen", "Signed out");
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
      <button className="nav-search" onClick={openPalette} data-tip={wide ? undefined : tr("Hledat", "Search")} aria-label={tr("Hledat", "Search")} aria-keyshortcuts="Control+K">
        <Icon name="search" size={16} />
        {wide && <span aria-hidden="true">{tr("Hledat", "Search")}</span>}
        {wide && <kbd aria-hidden="true">Ctrl K</kbd>}
      </button>
      <div
        className="nav-scroll"
        onFocus={(e) => {
          // The webview does not always bring a focused entry of a sideways-scrolling bar into view.
          (e.target as HTMLElement).scrollIntoView?.({ block: "nearest", inline: "nearest" });
        }}
      >
        {sections.map((sec, i) => (
          <div className="nav-sec" key={i} role={sec.cs ? "group" : undefined} aria-label={sec.cs ? tr(sec.cs, sec.en) : undefined}>
            {sec.cs && (wide ? <div className="nav-head" aria-hidden="true">{tr(sec.cs, sec.en)}</div> : <div className="nav-sep" />)}
            <div className="nav-items">
              {sec.pages.map((p) => {
                const n = NAV.find((x) => x.page === p)!;
                return (
                  <NavButton key={p} wide={wide} active={current === p} color={NAV_COLOR[p]} icon={<Icon name={n.icon} size={19} />} label={navLabel(n.label)} onClick={() => go({ page: p })} />
                );
              })}
            </div>
          </div>
        ))}
        <div className="nav-sec nav-personal" role="group" aria-label={tr("Přizpůsobení", "Personalization")}>
          {wide ? <div className="nav-head" aria-hidden="true">{tr("Přizpůsobení", "Personalization")}</div> : <div className="nav-sep" />}
          <div className="nav-items">
            <NavButton wide={wide} active={appearanceActive} color="#f0abfc" icon={<Icon name="appearance" size={19} />} label={tr("Vzhled", "Appearance")} onClick={() => go({ page: "settings", tab: "appearance" })} />
            <NavButton wide={wide} active={settingsActive && !appearanceActive} color="#a1a1aa" icon={<Icon name="settings" size={19} />} label={navLabel("Nastavení")} onClick={() => go({ page: "settings" })} />
          </div>
        </div>
        {shortcuts.length > 0 && (
          <div className="nav-sec" role="group" aria-label={tr("Zkratky", "Shortcuts")}>
            {wide ? <div className="nav-head" aria-hidden="true">{tr("Zkratky", "Shortcuts")}</div> : <div className="nav-sep" />}
            <div className="nav-items">
              {shortcuts.map((s) => (
                <NavButton key={s.key} wide={wide} active={false} icon={<Icon name={s.icon} size={17} />} label={s.label} hint={s.hint} onClick={s.click} onDoubleClick={s.dbl} />
              ))}
            </div>
          </div>
        )}
      </div>
      <div className="nav-bottom">
        <button
          className={`account-card${nav.page === "accounts" ? " active" : ""}`}
          onClick={() => go({ page: "accounts" })}
          data-tip={wide ? undefined : accountName}
          aria-label={`${accountName} · ${accountKind}`}
        >
          <PlayerHead skinUrl={activeAccount?.skinUrl ?? null} size={32} />
          {wide && (
            <span className="account-text" aria-hidden="true">
              <b>{accountName}</b>
              <small>{accountKind}</small>
            </span>
          )}
        </button>
        <NotificationCenter compact={!wide} />
      </div>
    </nav>
  );
}

/**
 * The page's own tooltips for the sidebar's icon-only buttons: 10 px to the
 * right of the element, vertically centred (below it in the top bar), on
 * pointing and on keyboard focus; scrolling or leaving the window hides them.
 */
export function NarrowTips() {
  const [tip, setTip] = useState<{ text: string; x: number; y: number; below: boolean } | null>(null);
  useEffect(() => {
    const show = (t: EventTarget | null) => {
      const el = (t as Element | null)?.closest?.(".sidebar [data-tip]") as HTMLElement | null;
      if (!el) return setTip(null);
      const r = el.getBoundingClientRect();
      const below = !!el.closest(".sidebar.top");
      setTip(below ? { text: el.dataset.tip ?? "", x: r.left + r.width / 2, y: r.bottom + 8, below } : { text: el.dataset.tip ?? "", x: r.right + 10, y: r.top + r.height / 2, below });
    };
    const over = (e: PointerEvent) => show(e.target);
    const focus = (e: FocusEvent) => show((e.target as Element | null)?.matches?.(":focus-visible") ? e.target : null);
    const hide = () => setTip(null);
    document.addEventListener("pointerover", over);
    document.addEventListener("focusin", focus);
    document.addEventListener("focusout", hide);
    window.addEventListener("scroll", hide, true);
    document.documentElement.addEventListener("mouseleave", hide);
    return () => {
      document.removeEventListener("pointerover", over);
      document.removeEventListener("focusin", focus);
      document.removeEventListener("focusout", hide);
      window.removeEventListener("scroll", hide, true);
      document.documentElement.removeEventListener("mouseleave", hide);
    };
  }, []);
  if (!tip) return null;
  return (
    <div className={`nav-tip${tip.below ? " below" : ""}`} style={{ left: tip.x, top: tip.y }} aria-hidden="true">
      {tip.text}
    </div>
  );
}
