// Small controls the settings sections share, and the page's own icons.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { tr } from "../../i18n";
import { useActions } from "../../store";
import { SECTIONS, type SectionId } from "./logic";

const P: Record<string, string[]> = {
  image: ["M4 5h16v14H4z", "M4 15l4.5-4.5 4 4 2.5-2.5L20 17", "M15.5 9.5h.01"],
  layers: ["M12 3.5 3.5 8 12 12.5 20.5 8z", "M3.5 12 12 16.5 20.5 12", "M3.5 16 12 20.5 20.5 16"],
  server: ["M4 4.5h16v6H4z", "M4 13.5h16v6H4z", "M7.5 7.5h.01", "M7.5 16.5h.01"],
  settings: ["M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M19 12a7 7 0 0 0-.1-1.2l2-1.6-2-3.4-2.4 1a7 7 0 0 0-2-1.2L14 3h-4l-.5 2.6a7 7 0 0 0-2 1.2l-2.4-1-2 3.4 2 1.6a7 7 0 0 0 0 2.4l-2 1.6 2 3.4 2.4-1a7 7 0 0 0 2 1.2L10 21h4l.5-2.6a7 7 0 0 0 2-1.2l2.4 1 2-3.4-2-1.6c.07-.4.1-.8.1-1.2z"],
  zap: ["M13 3 5 13.5h6L10 21l8-10.5h-6z"],
  share: ["M18 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M6 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M18 22a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M8.6 13.5l6.8 4", "M15.4 6.5l-6.8 4"],
  music: ["M9 18V5l11-2v13", "M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0z", "M20 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z"],
  trophy: ["M7 4h10v5a5 5 0 0 1-10 0z", "M7 6H4v1a3 3 0 0 0 3 3", "M17 6h3v1a3 3 0 0 1-3 3", "M12 14v4", "M8 21h8"],
  info: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M12 11v5", "M12 8h.01"],
  up: ["M6 15l6-6 6 6"],
  down: ["M6 9l6 6 6-6"],
  eye: ["M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z", "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z"],
  eyeoff: ["M3 3l18 18", "M10.6 6A9.6 9.6 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a16 16 0 0 1-2.9 3.6", "M6.6 6.6C4 8.3 2.5 12 2.5 12S6 18.5 12 18.5c1.6 0 3-.4 4.3-1.1"],
  trash: ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13"],
  folder: ["M3.5 6.5h6l2 2h9v10h-17z"],
  file: ["M6 3.5h8l4 4v13H6z", "M14 3.5v4h4"],
  play: ["M7 4.5v15l12-7.5z"],
  plus: ["M12 5v14", "M5 12h14"],
};

export function SIcon({ name, size = 16 }: { name: string; size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {(P[name] ?? P.info).map((d, i) => (
        <path key={i} d={d} />
      ))}
    </svg>
  );
}

export function Row({ label, hint, children, id }: { label: ReactNode; hint?: ReactNode; children?: ReactNode; id?: string }) {
  return (
    <div className="set-row" id={id}>
      <div className="set-row-text">
        <div className="set-label">{label}</div>
        {hint && <div className="set-hint">{hint}</div>}
      </div>
      {children && <div className="set-row-ctl">{children}</div>}
    </div>
  );
}

export function Switch({ checked, onChange, label, disabled }: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <label className="set-switch">
      <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} aria-label={label} disabled={disabled} />
      <span aria-hidden="true" />
    </label>
  );
}

export function Seg<T extends string>({ value, options, onChange, label, disabled }: { value: T; options: [T, string][]; onChange: (v: T) => void; label: string; disabled?: boolean }) {
  return (
    <div className="seg set-seg" role="group" aria-label={label}>
      {options.map(([v, text]) => (
        <button key={v} className={value === v ? "on" : ""} aria-pressed={value === v} onClick={() => onChange(v)} disabled={disabled}>
          {text}
        </button>
      ))}
    </div>
  );
}

/** A slider that shows its value while dragged and saves on release (or on every step with `live`). */
export function Slider({
  value,
  min,
  max,
  step,
  onCommit,
  label,
  format,
  live,
  disabled,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  onCommit: (v: number) => void;
  label: string;
  format: (v: number) => string;
  live?: boolean;
  disabled?: boolean;
}) {
  const [draft, setDraft] = useState<number | null>(null);
  const shown = draft ?? value;
  const { deferSaves } = useActions();
  // A live slider applies every step at once, but while the pointer drags it
  // the file is written only when the drag ends: each write is the whole
  // settings file. The drag ends however the pointer lets go, or the window
  // loses it, or the slider goes away.
  const endDrag = useRef<(() => void) | null>(null);
  const stopDrag = () => endDrag.current?.();
  useEffect(() => stopDrag, []);
  const startDrag = () => {
    if (!live || endDrag.current) return;
    const release = deferSaves();
    const end = () => {
      window.removeEventListener("pointerup", end, true);
      window.removeEventListener("pointercancel", end, true);
      window.removeEventListener("blur", end);
      if (endDrag.current === end) endDrag.current = null;
      release();
    };
    window.addEventListener("pointerup", end, true);
    window.addEventListener("pointercancel", end, true);
    window.addEventListener("blur", end);
    endDrag.current = end;
  };
  const commit = (v: number) => {
    setDraft(null);
    if (v !== value) onCommit(v);
  };
  return (
    <span className="set-slider">
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={shown}
        aria-label={label}
        aria-valuetext={format(shown)}
        disabled={disabled}
        onChange={(e) => {
          const v = Number(e.target.value);
          if (live) onCommit(v);
          else setDraft(v);
        }}
        onPointerDown={startDrag}
        onPointerUp={() => (live ? stopDrag() : draft !== null && commit(draft))}
        onKeyUp={() => !live && draft !== null && commit(draft)}
        onBlur={() => !live && draft !== null && commit(draft)}
      />
      <output>{format(shown)}</output>
    </span>
  );
}

export function Section({ id, children }: { id: SectionId; children: ReactNode }) {
  const s = SECTIONS.find((x) => x.id === id)!;
  return (
    <section className="set-sec card" id={`set-${id}`} data-section={id} aria-labelledby={`set-h-${id}`}>
      <h2 id={`set-h-${id}`} tabIndex={-1}>
        <SIcon name={s.icon} size={18} />
        {tr(s.cs, s.en)}
      </h2>
      {children}
    </section>
  );
}
