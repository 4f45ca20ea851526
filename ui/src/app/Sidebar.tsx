import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { api } from "../api";
import { tr } from "../i18n";
import { secretLogoClick } from "./secrets";
import { useNavPending, type NavEntry, type Page, useActions, useActiveAccount, useInstances, useNav, usePrefs } from "../store";
import type { ServerRecord } from "../types";
import { Icon, PlayerHead, ZarvoMark } from "./icons";
import { Menu } from "./Menu";
import { AccountHead } from "../views/accounts/head";
import { NAV, NAV_COLOR, SECTIONS, navLabel } from "./nav";
import { NotificationCenter } from "./NotificationCenter";
import { openPalette } from "./TitleBar";
import { useUnread } from "../store/notices";
import { MusicButton } from "../views/music/hosts";

// Messages and requests that came while the Friends page was closed.
function FriendsBadge() {
  const n = useUnread();
  return n > 0 ? <span className="badge nav-badge" data-unread={n}>{n > 9 ? "9+" : n}</span> : null;
}

/** The page a sidebar button lights up for. */
export function highlightOf(page: Page): Page | null {
  if (page === "instance") return "instances";
  if (page === "accounts") return null;
  return page;
}

function NavButton({ wide, active, pending, color, icon, label, onClick, onDoubleClick, hint, children }: {
  wide: boolean;
  active: boolean;
  pending?: boolean;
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
      aria-busy={pending || undefined}
      title={wide && hint ? hint : undefined}
    >
      <span className="nav-ico">{icon}</span>
      {wide && <span className="nav-label">{label}</span>}
      {children}
    </button>
  );
}

interface NavEntryDef {
  key: string;
  label: string;
  icon: ReactNode;
  color?: string;
  active: boolean;
  /** The page asked for is still loading: this entry lights up when it is there. */
  pending?: boolean;
  hint?: string;
  click: () => void;
  dbl?: () => void;
}

/**
 * How many entries of the top bar fit whole beside its other controls: all of
 * them to begin with, then one fewer for each render in which the bar still
 * overflows, before the frame is painted. It starts again whenever what the
 * entries take (`key`: the window's width, the labels) changes, or a font arrives.
 * A font that arrives while `hold` (the "More" menu is open, or the focus is in the bar) waits until it
 * ends: starting again shows every entry for a moment, which takes the open
 * menu, and the entry the keyboard is on, away. The settings page loads the
 * font previews' faces, so this is the common case, not a rare one.
 */
export function useTopBarFit(top: boolean, key: string, total: number, hold = false) {
  const ref = useRef<HTMLDivElement>(null);
  const [fonts, setFonts] = useState(0);
  const [fontsTaken, setFontsTaken] = useState(0);
  const [fit, setFit] = useState({ key: "", count: total });
  const full = `${key}|${fontsTaken}`;
  const count = !top ? total : fit.key === full ? fit.count : total;
  useEffect(() => {
    if (!top || !document.fonts) return;
    const again = () => setFonts((n) => n + 1);
    document.fonts.addEventListener("loadingdone", again);
    return () => document.fonts.removeEventListener("loadingdone", again);
  }, [top]);
  useEffect(() => {
    if (!hold && fontsTaken !== fonts) setFontsTaken(fonts);
  }, [hold, fonts, fontsTaken]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!top || !el) return;
    if (el.scrollWidth > el.clientWidth + 1 && count > 0) setFit({ key: full, count: count - 1 });
    else if (fit.key !== full) setFit({ key: full, count });
  });
  return { ref, count };
}

export function Sidebar({ wide, top, width }: { wide: boolean; top: boolean; width: number }) {
  const { go, play } = useActions();
  const nav = useNav();
  const prefs = usePrefs();
  const activeAccount = useActiveAccount();
  const instances = useInstances();
  const target = useNavPending();
  const current = highlightOf(nav.page);
  const coming = target && highlightOf(target.page);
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
  const appearance = (n: NavEntry | null) => n?.page === "settings" && n.tab === "appearance";
  const settingsActive = nav.page === "settings";
  const appearanceActive = appearance(nav);

  // Every entry of the navigation in order, each in its section.
  const groups: { key: string; head: string; entries: NavEntryDef[] }[] = [
    ...sections.map((sec, i) => ({
      key: `s${i}`,
      head: sec.cs ? tr(sec.cs, sec.en) : "",
      entries: sec.pages.map((p): NavEntryDef => {
        const n = NAV.find((x) => x.page === p)!;
        return { key: p, label: navLabel(n.label), icon: <Icon name={n.icon} size={19} />, color: NAV_COLOR[p], active: current === p, pending: coming === p, click: () => go({ page: p }) };
      }),
    })),
    {
      key: "personal",
      head: tr("Přizpůsobení", "Personalization"),
      entries: [
        { key: "appearance", label: tr("Vzhled", "Appearance"), icon: <Icon name="appearance" size={19} />, color: "#f0abfc", active: appearanceActive, pending: appearance(target), click: () => go({ page: "settings", tab: "appearance" }) },
        { key: "settings", label: navLabel("Nastavení"), icon: <Icon name="settings" size={19} />, color: "#a1a1aa", active: settingsActive && !appearanceActive, pending: coming === "settings" && !appearance(target), click: () => go({ page: "settings" }) },
      ],
    },
    {
      key: "shortcuts",
      head: tr("Zkratky", "Shortcuts"),
      entries: shortcuts.map((sc) => ({ key: sc.key, label: sc.label, hint: sc.hint, icon: <Icon name={sc.icon} size={17} />, active: false, click: sc.click, dbl: sc.dbl })),
    },
  ].filter((g) => g.entries.length > 0);
  const all = groups.flatMap((g) => g.entries);
  // The top bar shows what fits whole; the rest is in its "More" menu.
  const [moreOpen, setMoreOpen] = useState(false);
  // While the focus is in the bar a font's arrival waits too: fitting anew
  // makes the bar's entries and its "More" button again, and the focused one
  // would be gone, with the key the user presses next.
  const [focusInBar, setFocusInBar] = useState(false);
  const fit = useTopBarFit(top, `${width}|${all.map((e) => e.label).join("|")}|${accountName}`, all.length, moreOpen || focusInBar);
  const shown = new Set(all.slice(0, fit.count).map((e) => e.key));
  const rest = all.slice(fit.count);

  return (
    <nav
      className={`sidebar${wide ? " wide" : " narrow"}${top ? " top" : ""}`}
      onFocus={() => setFocusInBar(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusInBar(false);
      }}
    >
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
      {/* Wide, the text the eye reads is the name; a label only for the bare icon. */}
      <button className="nav-search" onClick={openPalette} data-tip={wide ? undefined : tr("Hledat", "Search")} aria-label={wide ? undefined : tr("Hledat", "Search")} aria-keyshortcuts="Control+K">
        <Icon name="search" size={16} />
        {wide && <span>{tr("Hledat", "Search")}</span>}
        {wide && <kbd>Ctrl K</kbd>}
      </button>
      <div
        className="nav-scroll"
        ref={fit.ref}
        onFocus={(e) => {
          // The webview does not always bring a focused entry of a scrolling bar into view.
          (e.target as HTMLElement).scrollIntoView?.({ block: "nearest", inline: "nearest" });
        }}
      >
        {groups.map((g) => {
          const items = g.entries.filter((e) => shown.has(e.key));
          if (items.length === 0) return null;
          return (
            <div className="nav-sec" key={g.key} role={g.head ? "group" : undefined} aria-label={g.head || undefined}>
              {g.head && (wide ? <div className="nav-head" aria-hidden="true">{g.head}</div> : <div className="nav-sep" />)}
              <div className="nav-items">
                {items.map((e) => (
                  <NavButton key={e.key} wide={wide} active={e.active} pending={e.pending} color={e.color} icon={e.icon} label={e.label} hint={e.hint} onClick={e.click} onDoubleClick={e.dbl}>
                    {e.key === "friends" && <FriendsBadge />}
                  </NavButton>
                ))}
              </div>
            </div>
          );
        })}
      </div>
      {top && rest.length > 0 && (
        <Menu
          className={`nav-more${rest.some((e) => e.active) ? " active" : ""}`}
          buttonClass="nav-item"
          label={tr("Více", "More")}
          items={rest.map((e) => ({ key: e.key, label: e.label, onSelect: e.click }))}
          onOpenChange={setMoreOpen}
        >
          <span className="nav-ico" aria-hidden="true">
            <Icon name="chevron" size={16} />
          </span>
        </Menu>
      )}
      <div className="nav-bottom">
        <button
          className={`account-card${nav.page === "accounts" ? " active" : ""}`}
          onClick={() => go({ page: "accounts" })}
          aria-busy={target?.page === "accounts" || undefined}
          data-tip={wide ? undefined : accountName}
          aria-label={wide ? undefined : `${accountName} · ${accountKind}`}
        >
          {/* Through the back end's image fetch: the page itself may not load the skin's address. */}
          {activeAccount ? <AccountHead account={activeAccount} size={32} /> : <PlayerHead skinUrl={null} size={32} />}
          {wide && (
            <span className="account-text" title={`${accountName} · ${accountKind}`}>
              <b>{accountName}</b>
              <small>{accountKind}</small>
            </span>
          )}
        </button>
        {/* The music button beside the bell: the navigation above keeps its height. */}
        <div className="nav-pair">
          <MusicButton wide={wide} />
          <NotificationCenter compact={!wide} />
        </div>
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
