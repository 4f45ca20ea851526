// The log window's bookkeeping: tabs per instance, lines per tab with their
// cap, the classes lines are drawn with, and joining a buffered log with the
// events that arrived while it was being read.

export const TAB_MAX = 3000;
export const TAB_KEEP = 2500;

/** A tab past 3000 lines keeps its last 2500 before the new line goes on. */
export function pushLogLines(lines: string[], batch: string[]): string[] {
  if (batch.length === 0) return lines;
  let out = [...lines];
  for (const l of batch) {
    if (out.length >= TAB_MAX) out = out.slice(-TAB_KEEP);
    out.push(l);
  }
  return out;
}

const ERROR = /error|exception|fatal|crash/i;
const WARN = /(?:^|[^a-z0-9_])warn/i;
export function logLineClass(line: string): string {
  if (ERROR.test(line)) return "err";
  if (WARN.test(line)) return "warn";
  return "";
}

/**
 * The buffered lines with the events held while they were asked for: the
 * buffer already holds the events sent before it was read, so the longest
 * tail of the buffer that is a head of the held events is counted once.
 */
export function joinBuffered(buffered: string[], held: string[]): string[] {
  const max = Math.min(buffered.length, held.length);
  for (let k = max; k > 0; k--) {
    let same = true;
    for (let i = 0; i < k && same; i++) same = buffered[buffered.length - k + i] === held[i];
    if (same) return pushLogLines(buffered, held.slice(k));
  }
  return pushLogLines(buffered, held);
}

export interface LogsState {
  names: Record<string, string>;
  tabs: string[];
  running: string[];
  lines: Record<string, string[]>;
  selected: string | null;
}
export const emptyLogs: LogsState = { names: {}, tabs: [], running: [], lines: {}, selected: null };

const addTab = (s: LogsState, id: string): LogsState => (s.tabs.includes(id) ? s : { ...s, tabs: [...s.tabs, id] });

export function onGameStart(s: LogsState, id: string): LogsState {
  const t = addTab(s, id);
  return { ...t, running: t.running.includes(id) ? t.running : [...t.running, id], lines: { ...t.lines, [id]: [] }, selected: id };
}
export function onGameExit(s: LogsState, id: string): LogsState {
  return { ...s, running: s.running.filter((r) => r !== id) };
}
export function onLines(s: LogsState, id: string, batch: string[]): LogsState {
  const t = addTab(s, id);
  return { ...t, lines: { ...t.lines, [id]: pushLogLines(t.lines[id] ?? [], batch) }, selected: t.selected ?? id };
}
