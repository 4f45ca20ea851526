// Shared dialog pieces: the frame, the prompt dialog and the select list.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { tr } from "../i18n";
import { Icon } from "./icons";

const openDialogs: object[] = [];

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
  useEffect(() => {
    // Escape closes the topmost dialog only: a question asked over a dialog
    // must not take the dialog beneath it along.
    const self = {};
    openDialogs.push(self);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || openDialogs[openDialogs.length - 1] !== self) return;
      e.stopPropagation();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(self), 1);
    };
  }, []);
  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={`modal${wide ? " modal-wide" : ""}${className ? ` ${className}` : ""}`} role="dialog" aria-modal="true">
        <div className="modal-head">
          <div className="modal-title">{title}</div>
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
}: {
  value: string;
  options: SelectOption[];
  onChange: (v: string) => void;
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [sel, setSel] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterOptions(options, filter), [options, filter]);
  const current = options.find((o) => o.value === value);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  useEffect(() => setSel(0), [filter, open]);
  const choose = (v: string) => {
    onChange(v);
    setOpen(false);
    setFilter("");
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (!open) return; // a closed list leaves the keys to the button and the dialog around it
    if (e.key === "ArrowDown") setSel((i) => Math.min(shown.length - 1, i + 1));
    else if (e.key === "ArrowUp") setSel((i) => Math.max(0, i - 1));
    else if (e.key === "Enter" && shown[sel]) choose(shown[sel].value);
    else if (e.key === "Escape") setOpen(false);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div className={`select${open ? " open" : ""}${className ? ` ${className}` : ""}`} ref={box} onKeyDown={onKey}>
      <button className="select-btn" onClick={() => setOpen(!open)}>
        <span>{current?.label ?? ""}</span>
        <Icon name="chevron" size={14} />
      </button>
      {open && (
        <div className="select-pop">
          {options.length > 10 && (
            <input className="field select-filter" autoFocus placeholder={tr("Hledat…", "Search…")} value={filter} onChange={(e) => setFilter(e.target.value)} />
          )}
          <div className="select-list" tabIndex={-1}>
            {shown.length === 0 && <div className="select-empty">{tr("Nic nenalezeno", "Nothing found")}</div>}
            {shown.map((o, i) => (
              <div key={o.value} className={`select-opt${i === sel ? " sel" : ""}${o.value === value ? " cur" : ""}`} onMouseDown={() => choose(o.value)}>
                {o.label}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
