// Shared dialog pieces: the frame, the prompt dialog and the select list.
import { createContext, useCallback, useContext, useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";
import { tr } from "../i18n";
import { Icon } from "./icons";

/** Open modals in the order they opened; the last one has the keys. */
const openDialogs: HTMLElement[] = [];

// The control that last had the focus: a modal that opens after it lost the
// focus (a play button disabled by its own click) still gives it back there.
let lastFocus: HTMLElement | null = null;
if (typeof document !== "undefined")
  document.addEventListener("focusin", (e) => {
    if (e.target instanceof HTMLElement && !e.target.closest("[aria-modal='true']")) lastFocus = e.target;
  });

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex]:not([tabindex="-1"])';
export const focusables = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[hidden], [inert]"));

/**
 * A modal takes the focus while it is open: the first control of its body
 * (else its first control) gets it unless something inside already has it,
 * Tab and Shift+Tab go round inside the topmost modal only, and closing gives
 * the focus back to where it was.
 */
export function useModalFocus(ref: React.RefObject<HTMLElement | null>) {
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const self = box;
    openDialogs.push(self);
    const active = document.activeElement as HTMLElement | null;
    // A control of the dialog itself may have the focus already (a
    // confirmation's autofocused button mounts first): the opener is then the
    // last control outside that had it.
    const before = active && active !== document.body && !box.contains(active) ? active : lastFocus;
    if (!box.contains(document.activeElement)) {
      const body = box.querySelector<HTMLElement>(".modal-body");
      const first = (body && focusables(body)[0]) ?? focusables(box)[0];
      (first ?? box).focus({ preventScroll: true });
    }
    const top = () => openDialogs[openDialogs.length - 1] === self;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || !top()) return;
      const all = focusables(box);
      if (all.length === 0) {
        e.preventDefault();
        return;
      }
      const i = all.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (i <= 0 ? all[all.length - 1] : all[i - 1]) : i === -1 || i === all.length - 1 ? all[0] : all[i + 1];
      e.preventDefault();
      next.focus();
    };
    // Focus that lands outside (a click on the page behind, a script) comes back.
    const onFocusIn = (e: FocusEvent) => {
      if (!top() || box.contains(e.target as Node)) return;
      if ((e.target as Element | null)?.closest?.("[role='dialog'], .notif-pop, .toasts, .menu-pop")) return;
      (focusables(box)[0] ?? box).focus({ preventScroll: true });
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(self), 1);
      giveFocusBack(before);
    };
  }, [ref]);
}

/**
 * Back to the control that had the focus. One that was disabled meanwhile (a
 * play button while its game starts) cannot take it, so the nearest control
 * around it does rather than the page body.
 */
function giveFocusBack(before: HTMLElement | null) {
  if (!before || !before.isConnected || before === document.body) return;
  before.focus({ preventScroll: true });
  for (let at = before.parentElement; document.activeElement !== before && at && at !== document.body; at = at.parentElement) {
    const near = focusables(at)[0];
    if (near) {
      near.focus({ preventScroll: true });
      return;
    }
  }
}
const isTopDialog = (el: HTMLElement | null) => !!el && openDialogs[openDialogs.length - 1] === el;

export function Dialog({
  title,
  onClose,
  children,
  footer,
  wide,
  className,
}: {
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  className?: string;
}) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useModalFocus(box);
  useEffect(() => {
    // Escape closes the topmost dialog only: a question asked over a dialog
    // must not take the dialog beneath it along.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !isTopDialog(box.current)) return;
      e.stopPropagation();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        className={`modal${wide ? " modal-wide" : ""}${className ? ` ${className}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div className="modal-head">
          <div className="modal-title" id={titleId}>
            {title}
          </div>
          <button className="icon-btn" onClick={onClose} title={tr("Zavřít", "Close")} aria-label={tr("Zavřít", "Close")}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer && <div className="modal-foot">{footer}</div>}
      </div>
    </div>
  );
}

export interface PromptOptions {
  title: string;
  label?: string;
  placeholder?: string;
  initial?: string;
  multiline?: boolean;
  /** A confirmation: no field, accepting answers "ok". */
  confirm?: boolean;
  danger?: boolean;
  okLabel?: string;
}
type Ask = (o: PromptOptions) => Promise<string | null>;
const PromptContext = createContext<Ask | null>(null);

export function usePrompt(): Ask {
  const ask = useContext(PromptContext);
  if (!ask) throw new Error("usePrompt outside PromptProvider");
  return ask;
}
/** Asks for a confirmation; true when accepted. */
export function useConfirm() {
  const ask = usePrompt();
  return useCallback(
    async (title: string, label?: string, okLabel?: string, danger?: boolean) =>
      (await ask({ title, label, okLabel, danger, confirm: true, initial: "ok" })) !== null,
    [ask],
  );
}

export function PromptProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState<{ o: PromptOptions; resolve: (v: string | null) => void } | null>(null);
  const ask = useCallback<Ask>(
    (o) =>
      new Promise((resolve) => {
        setOpen((prev) => {
          prev?.resolve(null); // a newer question replaces an open one
          return { o, resolve };
        });
      }),
    [],
  );
  const finish = useCallback(
    (v: string | null) => {
      setOpen((cur) => {
        cur?.resolve(v);
        return null;
      });
    },
    [],
  );
  return (
    <PromptContext.Provider value={ask}>
      {children}
      {open && <PromptDialog o={open.o} onDone={finish} />}
    </PromptContext.Provider>
  );
}

function PromptDialog({ o, onDone }: { o: PromptOptions; onDone: (v: string | null) => void }) {
  const [text, setText] = useState(o.initial ?? "");
  const field = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const blank = text.trim() === "";
  const accept = () => {
    if (!blank) onDone(text.trim());
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key !== "Enter") return;
    if (o.multiline && !e.ctrlKey) return;
    e.preventDefault();
    accept();
  };
  const cancel = useCallback(() => onDone(null), [onDone]);
  return (
    <Dialog
      title={o.title}
      onClose={cancel}
      footer={
        <>
          <button className="btn btn-ghost" onClick={cancel}>
            {tr("Zrušit", "Cancel")}
          </button>
          <button className={`btn ${o.danger ? "btn-danger" : "btn-primary"}`} disabled={blank} onClick={accept} autoFocus={o.confirm}>
            {o.okLabel ?? "OK"}
          </button>
        </>
      }
    >
      {o.label && <p className="prompt-label">{o.label}</p>}
      {!o.confirm &&
        (o.multiline ? (
          <textarea ref={field} className="field" rows={5} placeholder={o.placeholder} value={text} onChange={(e) => setText(e.target.value)} onKeyDown={onKey} />
        ) : (
          <input ref={field} className="field" placeholder={o.placeholder} value={text} onChange={(e) => setText(e.target.value)} onKeyDown={onKey} />
        ))}
    </Dialog>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}
/** Keeps options whose text contains the filter, ignoring case. */
export const filterOptions = (opts: SelectOption[], filter: string) => {
  const f = filter.trim().toLowerCase();
  return f ? opts.filter((o) => o.label.toLowerCase().includes(f)) : opts;
};

export function Select({
  value,
  options,
  onChange,
  className,
  label,
}: {
  value: string;
  options: SelectOption[];
  onChange: (v: string) => void;
  className?: string;
  /** The accessible name of the control, when no visible label names it. */
  label?: string;
}) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [sel, setSel] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();
  const shown = useMemo(() => filterOptions(options, filter), [options, filter]);
  const current = options.find((o) => o.value === value);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  // The highlight starts on the current value (else the first option) whenever
  // the list opens or the filter changes what it shows.
  useEffect(() => {
    if (!open) return;
    const i = shown.findIndex((o) => o.value === value);
    setSel(i >= 0 ? i : 0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filter, open]);
  useEffect(() => {
    if (!open) return;
    const el = list.current?.children[sel + (shown.length === 0 ? 1 : 0)] as HTMLElement | undefined;
    el?.scrollIntoView?.({ block: "nearest" });
  }, [sel, open, shown.length]);
  const choose = (v: string) => {
    onChange(v);
    setOpen(false);
    setFilter("");
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (!open) return; // a closed list leaves the keys to the button and the dialog around it
    if (e.key === "ArrowDown") setSel((i) => Math.min(shown.length - 1, i + 1));
    else if (e.key === "ArrowUp") setSel((i) => Math.max(0, i - 1));
    else if (e.key === "Home") setSel(0);
    else if (e.key === "End") setSel(Math.max(0, shown.length - 1));
    else if (e.key === "Enter" && shown[sel]) choose(shown[sel].value);
    else if (e.key === "Escape") setOpen(false);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  const optId = (i: number) => `${listId}-o${i}`;
  return (
    <div className={`select${open ? " open" : ""}${className ? ` ${className}` : ""}`} ref={box} onKeyDown={onKey}>
      <button
        className="select-btn"
        onClick={() => setOpen(!open)}
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && shown[sel] ? optId(sel) : undefined}
        aria-label={label}
      >
        <span className="select-value" title={current?.label}>
          {current?.label ?? ""}
        </span>
        <Icon name="chevron" size={14} />
      </button>
      {open && (
        <div className="select-pop">
          {options.length > 10 && (
            <input
              className="field select-filter"
              autoFocus
              placeholder={tr("Hledat…", "Search…")}
              aria-label={tr("Hledat…", "Search…")}
              aria-controls={listId}
              aria-activedescendant={shown[sel] ? optId(sel) : undefined}
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
          )}
          <div className="select-list" tabIndex={-1} role="listbox" id={listId} ref={list} aria-label={label}>
            {shown.length === 0 && <div className="select-empty">{tr("Nic nenalezeno", "Nothing found")}</div>}
            {shown.map((o, i) => (
              <div
                key={o.value}
                id={optId(i)}
                role="option"
                aria-selected={o.value === value}
                className={`select-opt${i === sel ? " sel" : ""}${o.value === value ? " cur" : ""}`}
                onMouseDown={() => choose(o.value)}
                onMouseMove={() => i !== sel && setSel(i)}
              >
                {o.label}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
