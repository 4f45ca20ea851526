// The log window's page (opened with ?window=logs): the output of the
// running games, one tab per instance.
import { useEffect, useRef, useState } from "react";
import { api } from "./api";
import { listen } from "./event";
import { tr } from "./i18n";
import { openPath, windowOp } from "./shell";
import { errText } from "./store/format";
import type { GameExit, GameLogLine } from "./types";
import { LogBox } from "./views/instance/LogBox";
import "./views/instance/instance.css";
import "./views/logs/logs.css";
import { emptyLogs, joinBuffered, logLineClass, onGameExit, onGameStart, onLines, type LogsState } from "./views/logs/logic";

export default function LogsWindow() {
  const [s, setS] = useState<LogsState>(emptyLogs);
  const [filter, setFilter] = useState("");
  const [follow, setFollow] = useState(true);
  const [note, setNote] = useState("");
  const tabsRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    // Events of an instance whose buffer is being asked for wait here for it.
    const held = new Map<string, string[]>();
    let pending = new Map<string, string[]>();
    let frame = 0;
    const flush = () => {
      frame = 0;
      const batch = pending;
      pending = new Map();
      if (!alive || batch.size === 0) return;
      setS((cur) => {
        let next = cur;
        for (const [id, ls] of batch) next = onLines(next, id, ls);
        return next;
      });
    };
    const unlisten = [
      listen<GameLogLine>("game-log", (e) => {
        const p = e.payload;
        if (!p || typeof p.instance !== "string") return;
        const h = held.get(p.instance);
        if (h) {
          h.push(String(p.line));
          return;
        }
        const q = pending.get(p.instance);
        if (q) q.push(String(p.line));
        else pending.set(p.instance, [String(p.line)]);
        if (!frame) frame = requestAnimationFrame(flush);
      }),
      listen<string>("game-start", (e) => {
        const id = String(e.payload ?? "");
        if (!id) return;
        held.delete(id); // a new run: its earlier buffer is no longer wanted
        pending.delete(id);
        setS((cur) => onGameStart(cur, id));
        api
          .listInstances()
          .then((list) => alive && setS((cur) => ({ ...cur, names: Object.fromEntries(list.map((i) => [i.id, i.name])) })))
          .catch(() => undefined);
      }),
      listen<GameExit>("game-exit", (e) => {
        const id = e.payload?.instance;
        if (typeof id === "string") setS((cur) => onGameExit(cur, id));
      }),
    ];
    (async () => {
      await Promise.all(unlisten);
      const [names, running] = await Promise.all([
        api.listInstances().catch(() => []),
        api.running().catch(() => [] as string[]),
      ]);
      if (!alive) return;
      setS((cur) => {
        let next: LogsState = { ...cur, names: Object.fromEntries(names.map((i) => [i.id, i.name])) };
        for (const id of running)
          next = {
            ...next,
            tabs: next.tabs.includes(id) ? next.tabs : [...next.tabs, id],
            running: next.running.includes(id) ? next.running : [...next.running, id],
          };
        return { ...next, selected: next.selected ?? running[0] ?? null };
      });
      for (const id of running) {
        const mine: string[] = [];
        held.set(id, mine);
        api
          .logs(id)
          .catch(() => [] as string[])
          .then((buffered) => {
            if (!alive || held.get(id) !== mine) return;
            held.delete(id);
            const joined = joinBuffered(Array.isArray(buffered) ? buffered.map(String) : [], mine);
            // Lines that came after the hold ended are already in the tab: they follow the buffer.
            setS((cur) => onLines({ ...cur, lines: { ...cur.lines, [id]: [] } }, id, [...joined, ...(cur.lines[id] ?? [])]));
          });
      }
    })();
    return () => {
      alive = false;
      if (frame) cancelAnimationFrame(frame);
      unlisten.forEach((u) => u.then((f) => f()));
    };
  }, []);

  const sel = s.selected;
  const lines = (sel && s.lines[sel]) || [];
  const running = !!sel && s.running.includes(sel);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(lines.join("\n"));
      setNote(tr("Zkopírováno", "Copied"));
    } catch (e) {
      setNote(errText(e));
    }
  };
  const openFolder = async () => {
    if (!sel) return;
    try {
      await openPath(await api.instancePath(sel, "logs"));
    } catch (e) {
      setNote(errText(e));
      api.log("error", `logs folder: ${errText(e)}`);
    }
  };
  const onTabKey = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const i = s.tabs.indexOf(sel ?? "");
    const n = s.tabs[(i + (e.key === "ArrowRight" ? 1 : s.tabs.length - 1)) % s.tabs.length];
    if (!n) return;
    e.preventDefault();
    setS((cur) => ({ ...cur, selected: n }));
    tabsRef.current?.querySelector<HTMLElement>(`[data-tab="${CSS.escape(n)}"]`)?.focus();
  };

  return (
    <div className="logswin">
      <header
        className="logswin-head lw-bar"
        data-drag-region
        onMouseDown={(e) => {
          if (e.button === 0 && e.target === e.currentTarget) windowOp("start_dragging").catch(() => undefined);
        }}
      >
        <h1 className="lw-brand">
          <b>Zarvo</b> · {tr("Logy", "Logs")}
        </h1>
        <div className="lw-win">
          <button className="lw-btn" onClick={() => windowOp("minimize").catch(() => undefined)} title={tr("Minimalizovat", "Minimize")} aria-label={tr("Minimalizovat", "Minimize")}>
            –
          </button>
          <button className="lw-btn" onClick={() => windowOp("close").catch(() => undefined)} title={tr("Zavřít", "Close")} aria-label={tr("Zavřít", "Close")}>
            ×
          </button>
        </div>
      </header>
      {s.tabs.length === 0 ? (
        <div className="lw-none">{tr("Log se objeví, až spustíš hru.", "Logs show up once a game starts.")}</div>
      ) : (
        <>
          <div className="lw-tabs" role="tablist" ref={tabsRef} onKeyDown={onTabKey}>
            {s.tabs.map((id) => (
              <button
                key={id}
                role="tab"
                data-tab={id}
                aria-selected={id === sel}
                tabIndex={id === sel ? 0 : -1}
                className={`lw-tab${id === sel ? " on" : ""}`}
                onClick={() => setS((cur) => ({ ...cur, selected: id }))}
              >
                <span className={`lw-dot${s.running.includes(id) ? " live" : ""}`} aria-hidden="true" />
                {s.names[id] || id}
              </button>
            ))}
          </div>
          <div className="lw-tools">
            <input
              className="input lw-filter"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
              placeholder={tr("Filtrovat…", "Filter…")}
              aria-label={tr("Filtrovat…", "Filter…")}
            />
            <label className="lw-follow" title={tr("Rolovat za novými řádky", "Scroll with new lines")}>
              <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} /> {tr("Sledovat", "Follow")}
            </label>
            <button className="btn btn-ghost" disabled={lines.length === 0} onClick={copy}>
              {tr("Kopírovat", "Copy")}
            </button>
            <button className="btn btn-ghost" onClick={openFolder}>
              {tr("Složka s logy", "Logs folder")}
            </button>
            <span className="lw-note" role="status">
              {note}
            </span>
          </div>
          <div className="lw-box">
            <LogBox
              key={sel ?? ""}
              lines={lines}
              filter={filter}
              follow={follow}
              lineClass={logLineClass}
              empty={running ? tr("Čekám na výstup hry…", "Waiting for game output…") : tr("Zatím nic.", "Nothing yet.")}
              label={tr("Logy", "Logs")}
            />
          </div>
        </>
      )}
    </div>
  );
}
