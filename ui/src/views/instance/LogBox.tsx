// One log list for every view that shows a game's output: it draws only the
// lines in sight, so a log of thousands of lines scrolls and follows cheaply.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { listen } from "../../event";
import type { GameLogLine } from "../../types";
import { filterLog, joinLog, pushLines } from "./logic";

export const LINE_H = 18;
const OVERSCAN = 20;

export function LogBox({
  lines,
  filter = "",
  follow,
  lineClass,
  empty,
  label,
}: {
  lines: string[];
  filter?: string;
  follow: boolean;
  lineClass: (line: string) => string;
  empty: string;
  label: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterLog(lines, filter), [lines, filter]);
  const [view, setView] = useState({ top: 0, height: 400 });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (follow) el.scrollTop = el.scrollHeight;
    setView({ top: el.scrollTop, height: el.clientHeight || 400 });
  }, [shown, follow]);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setView({ top: el.scrollTop, height: el.clientHeight || 400 }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const first = Math.max(0, Math.floor(view.top / LINE_H) - OVERSCAN);
  const last = Math.min(shown.length, Math.ceil((view.top + view.height) / LINE_H) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const cls = lineClass(shown[i]);
    rows.push(
      <div key={i} className={`logbox-line${cls ? ` ${cls}` : ""}`} style={{ top: i * LINE_H }}>
        {shown[i]}
      </div>,
    );
  }
  return (
    <div
      ref={box}
      className="logbox"
      role="log"
      aria-label={label}
      tabIndex={0}
      data-lines={shown.length}
      onScroll={(e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight || 400 })}
    >
      {shown.length === 0 ? (
        <div className="logbox-empty">{empty}</div>
      ) : (
        <div className="logbox-inner" style={{ height: shown.length * LINE_H }}>
          {rows}
        </div>
      )}
    </div>
  );
}

/**
 * The game's output for one instance: the buffered lines of `game_logs` joined
 * with the "game-log" events, those added once per animation frame.
 */
export function useGameLog(id: string | null): string[] {
  const [lines, setLines] = useState<string[]>([]);
  useEffect(() => {
    if (!id) return;
    let alive = true;
    let loaded = false;
    let early: string[] = [];
    let pending: string[] = [];
    let frame = 0;
    setLines([]);
    const flush = () => {
      frame = 0;
      const batch = pending;
      pending = [];
      if (alive && batch.length) setLines((cur) => pushLines(cur, batch));
    };
    const un = listen<GameLogLine>("game-log", (e) => {
      const p = e.payload;
      if (!p || p.instance !== id) return;
      if (!loaded) {
        early.push(String(p.line));
        return;
      }
      pending.push(String(p.line));
      if (!frame) frame = requestAnimationFrame(flush);
    });
    api
      .logs(id)
      .catch(() => [] as string[])
      .then((buffered) => {
        if (!alive) return;
        loaded = true;
        const joined = joinLog(Array.isArray(buffered) ? buffered.map(String) : [], early);
        early = [];
        setLines((cur) => (cur.length ? pushLines(joined, cur) : joined));
      });
    return () => {
      alive = false;
      if (frame) cancelAnimationFrame(frame);
      un.then((f) => f());
    };
  }, [id]);
  return lines;
}
