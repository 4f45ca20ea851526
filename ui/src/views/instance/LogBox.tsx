// One log list for every view that shows a game's output: it draws only the
// lines in sight, so a log of thousands of lines scrolls and follows cheaply.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "../../api";
import { listen } from "../../event";
import type { GameLogLine } from "../../types";
import { filterLog, joinLog, pushLines } from "./logic";

export const LINE_H = 18;
const OVERSCAN = 20;
type Scrolled = { top: number; total: number };
const AT_END: Scrolled = { top: -1, total: -1 };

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
  // The box's height, and where the user scrolled to with the length of the
  // list then. Following, a list that has changed since shows its end, worked
  // out without asking the layout, so a batch of lines costs one render and
  // one scroll write, not a forced layout and a second render each frame;
  // between changes the user's own scrolling is shown.
  const [height, setHeight] = useState(400);
  const [scrolled, setScrolled] = useState<Scrolled>(AT_END);
  const total = shown.length * LINE_H;
  const end = Math.max(0, total - height);
  const top = follow && (scrolled === AT_END || scrolled.total !== total) ? end : Math.min(scrolled === AT_END ? end : scrolled.top, end);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && follow && top === end) el.scrollTop = top;
  }, [top, end, follow]);
  // Following ends where the box stands: the view stays there.
  useLayoutEffect(() => {
    if (!follow && box.current) setScrolled({ top: box.current.scrollTop, total });
  }, [follow]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || 400);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 400));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const first = Math.max(0, Math.floor(top / LINE_H) - OVERSCAN);
  const last = Math.min(shown.length, Math.ceil((top + height) / LINE_H) + OVERSCAN);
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
      // The box's own scroll to the end while following changes nothing.
      onScroll={(e) => {
        const t = e.currentTarget.scrollTop;
        // At the end while following (the box's own scroll there included):
        // one state that does not change frame to frame.
        setScrolled(follow && Math.abs(t - end) < 1 ? AT_END : { top: t, total });
      }}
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
      // Drawn in this very frame: rendered now, inside its animation frame,
      // so the frame lays the new lines out once (a render scheduled for
      // later would land a frame late and lay the page out twice).
      if (alive && batch.length) flushSync(() => setLines((cur) => pushLines(cur, batch)));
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
