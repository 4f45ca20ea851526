// The downloads pill's figures and status lines, apart from React.
import { tr } from "../i18n";
import { fmtDuration, fmtSize } from "../store/format";
import type { DownloadInfo } from "../types";

/** done / total rounded, at most 100; 0 while the total is unknown. */
export function downloadPercent(d: Pick<DownloadInfo, "done" | "total">): number {
  if (!(d.total > 0)) return 0;
  return Math.min(100, Math.round((Math.max(0, d.done) / d.total) * 100));
}

export const downloadActive = (d: DownloadInfo) => d.status === "running" || d.status === "paused";
export const downloadFinished = (d: DownloadInfo) => d.status === "done" || d.status === "canceled" || d.status === "error";

/** The pill's figures: overall percentage of the active downloads with a known total, summed speed of the running ones. */
export function downloadsSummary(list: DownloadInfo[]): { active: boolean; percent: number | null; speed: number; count: number } {
  const active = list.filter(downloadActive);
  const known = active.filter((d) => d.total > 0);
  const total = known.reduce((s, d) => s + d.total, 0);
  const done = known.reduce((s, d) => s + Math.max(0, d.done), 0);
  const speed = active.filter((d) => d.status === "running").reduce((s, d) => s + Math.max(0, d.speed || 0), 0);
  return {
    active: active.length > 0,
    percent: total > 0 ? Math.min(100, Math.round((done / total) * 100)) : null,
    speed,
    count: list.length,
  };
}

export function downloadStatusLine(d: DownloadInfo): string {
  switch (d.status) {
    case "running": {
      const parts = [d.total > 0 ? `${fmtSize(d.done)} / ${fmtSize(d.total)}` : fmtSize(d.done)];
      if (d.speed > 0) parts.push(`${fmtSize(d.speed)}/s`);
      if (d.etaSecs > 0) parts.push(tr(`zbývá ${fmtDuration(d.etaSecs)}`, `left ${fmtDuration(d.etaSecs)}`));
      return parts.join(" · ");
    }
    case "paused":
      return tr(`Pozastaveno · ${downloadPercent(d)}%`, `Paused · ${downloadPercent(d)}%`);
    case "done":
      return tr("Hotovo", "Done");
    case "canceled":
      return tr("Zrušeno", "Canceled");
    default:
      return tr("Chyba", "Error");
  }
}

