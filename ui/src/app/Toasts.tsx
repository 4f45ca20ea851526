import { useLayoutEffect, useRef } from "react";
import { tr } from "../i18n";
import { useActions, useToasts } from "../store";
import type { Toast, ToastKind } from "../store/logic";
import { toastLifetime } from "../store/logic";
import { Icon, PixelIcon, hasPixelIcon } from "./icons";

export const KIND_ICON: Record<ToastKind, string> = { info: "bell", success: "check", error: "alert" };

/**
 * At most this many toasts show at once (the newest); the others keep their
 * time and stay in the notification list. More would climb over the title bar.
 */
export const MAX_VISIBLE_TOASTS = 4;

export function ToastIcon({ t }: { t: Pick<Toast, "kind" | "icon" | "img"> }) {
  if (t.img) return <img className="toast-img" src={t.img} alt="" />;
  if (hasPixelIcon(t.icon)) return <PixelIcon name={t.icon!} size={22} />;
  return <Icon name={KIND_ICON[t.kind]} size={18} />;
}

/**
 * Tells the page how tall the visible stack is (--toasts-h), so that an open
 * dialog keeps its controls clear of it; follows the toasts and the window.
 */
function useStackHeight(box: React.RefObject<HTMLDivElement | null>, ids: string) {
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const root = document.documentElement.style;
    const measure = () => {
      const items = [...el.children] as HTMLElement[];
      // Layout boxes, not painted ones: the entrance slide must not count.
      const last = items[items.length - 1];
      const h = items.length ? last.offsetTop + last.offsetHeight - items[0].offsetTop : 0;
      root.setProperty("--toasts-h", `${Math.ceil(h)}px`);
    };
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    for (const c of el.children) ro?.observe(c);
    return () => {
      ro?.disconnect();
      root.setProperty("--toasts-h", "0px");
    };
  }, [box, ids]);
}

export function Toasts() {
  const { dismissToast } = useActions();
  const toasts = useToasts();
  const box = useRef<HTMLDivElement>(null);
  const shown = toasts.slice(-MAX_VISIBLE_TOASTS);
  useStackHeight(box, shown.map((t) => t.id).join(","));
  return (
    <div className="toasts" role="status" aria-live="polite" ref={box}>
      {shown.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} data-kind={t.kind} onClick={() => dismissToast(t.id)}>
          <div className="toast-icon">
            <ToastIcon t={t} />
          </div>
          <div className="toast-text">{t.text}</div>
          <button
            className="toast-close"
            aria-label={tr("Zavřít", "Close")}
            onClick={(e) => {
              e.stopPropagation();
              dismissToast(t.id);
            }}
          >
            <Icon name="close" size={13} />
          </button>
          <div className="toast-bar" style={{ animationDuration: `${toastLifetime(t.kind)}ms` }} />
        </div>
      ))}
    </div>
  );
}
