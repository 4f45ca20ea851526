// The bell: every toast since the page started, and do-not-disturb.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { locale, plural, tr } from "../i18n";
import { chooseDndMode, dndActive, dndMode, dndUntil, subscribeDnd, type DndMode } from "../sounds";
import { fmtAgo, useActions, useNotifications } from "../store";
import { Icon } from "./icons";
import { ToastIcon } from "./Toasts";

export function useDnd(): { active: boolean; until: number } {
  const until = useSyncExternalStore(subscribeDnd, dndUntil);
  return { active: dndActive(), until };
}

/** The segment shown for the current state. */
export function dndSegment(until: number, remembered: DndMode, now = Date.now()): DndMode {
  const active = until === -1 || until > now;
  if (!active) return "off";
  if (until === -1) return "always";
  return remembered === "off" || remembered === "always" ? "hour" : remembered;
}

export function NotificationCenter({ compact }: { compact?: boolean }) {
  const { markNotificationsRead } = useActions();
  const notifications = useNotifications();
  const [open, setOpen] = useState(false);
  const [below, setBelow] = useState(true);
  const btn = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const { active, until } = useDnd();
  const unread = notifications.filter((n) => !n.read).length;
  // The name says the count as the badge shows it.
  const badge = unread > 9 ? "9+" : String(unread);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!pop.current?.contains(e.target as Node) && !btn.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  useEffect(() => {
    if (open) markNotificationsRead();
  }, [open, notifications, markNotificationsRead]);

  const toggle = () => {
    const r = btn.current?.getBoundingClientRect();
    setBelow(!r || r.top < window.innerHeight / 2);
    setOpen(!open);
  };
  const seg = dndSegment(until, dndMode());
  const hhmm = until > 0 ? new Date(until).toLocaleTimeString(locale(), { hour: "2-digit", minute: "2-digit" }) : "";
  const btnRect = btn.current?.getBoundingClientRect();
  // Beside the bell means clear of the sidebar it sits in.
  const sideRight = btn.current?.closest(".sidebar")?.getBoundingClientRect().right ?? btnRect?.right ?? 0;
  const popStyle = btnRect
    ? below
      ? { top: btnRect.bottom + 8, left: Math.min(btnRect.left, window.innerWidth - 372) }
      : { bottom: Math.max(8, window.innerHeight - btnRect.bottom), left: Math.max(btnRect.right, sideRight) + 10 }
    : {};
  const modes: [DndMode, string, string][] = [
    ["off", "Vypnuto", "Off"],
    ["hour", "1 hodina", "1 hour"],
    ["morning", "Do rána", "Until morning"],
    ["always", "Pořád", "Until I turn it off"],
  ];

  return (
    <>
      <button
        ref={btn}
        className={`bell${active ? " bell-dnd" : ""}${compact ? " bell-compact" : ""}`}
        onClick={toggle}
        data-tip={tr("Oznámení", "Notifications")}
        aria-label={unread > 0 ? `${tr("Oznámení", "Notifications")}, ${badge} ${plural(unread, ["nepřečtené", "nepřečtená", "nepřečtených"], ["unread", "unread"])}` : tr("Oznámení", "Notifications")}
        aria-expanded={open}
      >
        <Icon name={active ? "moon" : "bell"} size={18} />
        {unread > 0 && <span className="badge">{badge}</span>}
      </button>
      {open && (
        <div className="notif-pop" ref={pop} style={popStyle} role="dialog" aria-label={tr("Oznámení", "Notifications")}>
          <div className="notif-head">
            <span className="notif-title">{tr("Oznámení", "Notifications")}</span>
            {active && (
              <span className="notif-dnd">
                <Icon name="moon" size={13} />
                {until === -1 ? tr("Nerušit", "Do not disturb") : tr(`Nerušit do ${hhmm}`, `Quiet until ${hhmm}`)}
              </span>
            )}
          </div>
          <div className="notif-dnd-row">
            <div className="notif-dnd-text">
              {tr(
                "Žádná vyskakovací okna ani zvuky, ve hře ani v launcheru. Všechno se uloží sem.",
                "No pop-ups or sounds, in the game or in the launcher. Everything is kept here.",
              )}
            </div>
            <div className="seg seg-dnd">
              {modes.map(([m, cs, en]) => (
                <button key={m} className={seg === m ? "on" : ""} onClick={() => chooseDndMode(m)} aria-pressed={seg === m} title={tr(cs, en)}>
                  {tr(cs, en)}
                </button>
              ))}
            </div>
          </div>
          <div className="notif-list">
            {notifications.length === 0 && <div className="notif-empty">{tr("Zatím nic nového", "Nothing new yet")}</div>}
            {notifications.map((n) => (
              <div key={n.id} className={`notif notif-${n.kind}`} data-kind={n.kind}>
                <div className="notif-icon">
                  <ToastIcon t={n} />
                </div>
                <div className="notif-body">
                  <div className="notif-text">{n.text}</div>
                  <div className="notif-at">{fmtAgo(Math.floor(n.at / 1000))}</div>
                </div>
              </div>
            ))}
          </div>
        </div>
      )}
    </>
  );
}
