// Formatting shared by every page.
import { locale, tr } from "../i18n";

export function fmtDuration(s: number): string {
  const secs = Math.max(0, Math.floor(Number(s) || 0));
  if (secs < 60) return `${secs} s`;
  const mins = Math.floor(secs / 60);
  if (mins < 60) return `${mins} min`;
  return `${Math.floor(mins / 60)} h ${mins % 60} min`;
}

export function fmtAgo(unixSecs: number | null | undefined, nowMs: number = Date.now()): string {
  if (!unixSecs) return tr("nikdy", "never");
  const diff = nowMs / 1000 - unixSecs;
  if (diff < 60) return tr("právě teď", "just now");
  if (diff < 3600) {
    const m = Math.floor(diff / 60);
    return tr(`před ${m} min`, `${m} min ago`);
  }
  if (diff < 86400) {
    const h = Math.floor(diff / 3600);
    return tr(`před ${h} h`, `${h} h ago`);
  }
  const days = Math.floor(diff / 86400);
  if (days === 1) return tr("včera", "yesterday");
  if (days < 30) return tr(`před ${days} dny`, `${days} days ago`);
  return new Date(unixSecs * 1000).toLocaleDateString(locale());
}

/** A number with a fixed count of decimals in the page's language ("1,4" in Czech). */
export const fmtFixed = (n: number, digits: number) =>
  n.toLocaleString(locale(), { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });

export function fmtSize(bytes: number): string {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return `${Math.floor(n)} B`;
  if (n < 1024 ** 2) return `${fmtFixed(n / 1024, 0)} KB`;
  if (n < 1024 ** 3) return `${fmtFixed(n / 1024 ** 2, 1)} MB`;
  return `${fmtFixed(n / 1024 ** 3, 2)} GB`;
}

export function fmtNum(n: number): string {
  if (n >= 1_000_000) return `${fmtFixed(n / 1_000_000, 1)}M`;
  if (n >= 1000) return n < 10_000 ? `${fmtFixed(n / 1000, 1)}k` : `${Math.round(n / 1000)}k`;
  return String(n);
}

export function errText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    return (e as { message: string }).message;
  const json = JSON.stringify(e);
  return json === undefined ? String(e) : json;
}

/** Game versions for which the companion mod exists. */
export const ZARVO_MOD_VERSIONS = /^(?:1\.21\.(?:9|10|11)|26\.[123](?:\.\d+)?)$/;

export const LOADER_LABEL: Record<string, string> = {
  vanilla: "Vanilla",
  fabric: "Fabric",
  quilt: "Quilt",
  forge: "Forge",
  neoforge: "NeoForge",
};
