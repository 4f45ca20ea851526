// The one menu of the page: a button that opens a list of actions where it
// fits inside the window, with the keys a menu has.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface MenuItem {
  key: string;
  label: string;
  /** A choice among several (an account): shown and announced as chosen or not. */
  checked?: boolean;
  onSelect: () => void;
}

const GAP = 6;
const EDGE = 8;

/**
 * Where a popup of size w × h goes next to a trigger at r inside a window of
 * width vw and height vh: below it when it fits there, else above when that
 * fits, else on the roomier side; its left edge at the trigger's, moved in so
 * that it stays whole inside the window.
 */
export function placeMenu(r: { left: number; top: number; bottom: number }, w: number, h: number, vw: number, vh: number) {
  const below = vh - r.bottom - GAP - EDGE;
  const above = r.top - GAP - EDGE;
  const down = h <= below || (h > above && below >= above);
  const top = down ? r.bottom + GAP : r.top - GAP - h;
  const left = Math.max(EDGE, Math.min(r.left, vw - EDGE - w));
  return { left, top: Math.max(EDGE, Math.min(top, vh - EDGE - h)) };
}

export function Menu({ label, items, className, buttonClass = "btn", children, onOpenChange }: {
  /** The button's text (and the menu's name). */
  label: string;
  items: MenuItem[];
  className?: string;
  buttonClass?: string;
  children?: ReactNode;
  /** Told when it opens and when it closes (also when it goes away open). */
  onOpenChange?: (open: boolean) => void;
}) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  // Where the trigger was when the menu was placed next to it.
  const placedBy = useRef<{ left: number; top: number } | null>(null);
  const id = useId();
  const told = useRef(onOpenChange);
  told.current = onOpenChange;
  useEffect(() => {
    if (!open) return;
    told.current?.(true);
    return () => told.current?.(false);
  }, [open]);

  const entries = () => [...(pop.current?.querySelectorAll<HTMLElement>("[role^='menuitem']") ?? [])];
  const close = (refocus: boolean) => {
    setOpen(false);
    setPos(null);
    if (refocus) trigger.current?.focus({ preventScroll: true });
  };

  // Measured before it is painted, so it never shows outside the window first.
  useLayoutEffect(() => {
    if (!open || !trigger.current || !pop.current) return;
    const r = trigger.current.getBoundingClientRect();
    const p = pop.current.getBoundingClientRect();
    placedBy.current = { left: r.left, top: r.top };
    setPos(placeMenu(r, p.width, p.height, window.innerWidth, window.innerHeight));
  }, [open]);

  // Placed: the chosen entry (else the first) takes the focus.
  useEffect(() => {
    if (!open || !pos) return;
    const all = entries();
    (all.find((e) => e.getAttribute("aria-checked") === "true") ?? all[0])?.focus({ preventScroll: true });
  }, [open, pos]);

  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!pop.current?.contains(t) && !trigger.current?.contains(t)) close(false);
    };
    // Its place was measured next to its trigger as it was: a scroll that moves
    // the trigger closes it. Any other (a log, a grid, a page bringing one of
    // its sections into view, even through a box that holds the bar) does not.
    const moved = () => {
      const was = placedBy.current;
      const now = trigger.current?.getBoundingClientRect();
      if (!was || !now || Math.abs(now.left - was.left) > 0.5 || Math.abs(now.top - was.top) > 0.5) close(false);
    };
    const resized = () => close(false);
    document.addEventListener("mousedown", away);
    window.addEventListener("scroll", moved, true);
    window.addEventListener("resize", resized);
    return () => {
      document.removeEventListener("mousedown", away);
      window.removeEventListener("scroll", moved, true);
      window.removeEventListener("resize", resized);
    };
  }, [open]);

  const onKey = (e: React.KeyboardEvent) => {
    const all = entries();
    const i = all.indexOf(document.activeElement as HTMLElement);
    const to = (n: number) => all[(n + all.length) % all.length]?.focus({ preventScroll: true });
    if (e.key === "ArrowDown") to(i + 1);
    else if (e.key === "ArrowUp") to(i < 0 ? all.length - 1 : i - 1);
    else if (e.key === "Home") to(0);
    else if (e.key === "End") to(all.length - 1);
    else if (e.key === "Escape") close(true);
    else if (e.key === "Tab") {
      // Tab leaves the menu for the control after its button.
      close(true);
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const choose = (item: MenuItem) => {
    close(true);
    item.onSelect();
  };

  return (
    <div className={`menu-host${className ? ` ${className}` : ""}`}>
      <button
        ref={trigger}
        className={buttonClass}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => (open ? close(false) : setOpen(true))}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {children}
        {label}
      </button>
      {open &&
        createPortal(
          <div
            ref={pop}
            id={id}
            className="menu-pop"
            role="menu"
            aria-label={label}
            style={pos ? { left: pos.left, top: pos.top } : { left: 0, top: 0, visibility: "hidden" }}
            onKeyDown={onKey}
          >
            {items.map((item) => (
              <button
                key={item.key}
                role={item.checked === undefined ? "menuitem" : "menuitemradio"}
                aria-checked={item.checked}
                tabIndex={-1}
                className={item.checked ? "on" : undefined}
                onClick={() => choose(item)}
              >
                {item.label}
              </button>
            ))}
          </div>,
          // Out of every box that could clip or move it, but inside the page's main landmark.
          document.querySelector("main") ?? document.body,
        )}
    </div>
  );
}
