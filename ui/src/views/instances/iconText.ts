// The icon text of an instance: "img:<path>" a picture file, "mc:<name>" a
// built-in pixel icon, anything else a line icon name; any non-picture icon
// may end in "@#rrggbb", the colour it stands on.

export const SIMPLE_ICONS = [
  "box",
  "sword",
  "trees",
  "film",
  "zap",
  "gamepad",
  "sparkles",
  "globe",
  "shield",
  "heart",
  "camera",
  "cpu",
  "burger",
  "crown",
  "flame",
  "star",
  "skull",
] as const;

export const TINTS = ["#e11d38", "#f97316", "#eab308", "#22c55e", "#14b8a6", "#3b82f6", "#6366f1", "#a855f7", "#ec4899", "#64748b", "#18181b"];
export const FREE_TINT_START = "#e11d38";

export type ParsedIcon =
  | { kind: "img"; path: string }
  | { kind: "mc"; name: string; tint: string | null }
  | { kind: "line"; name: string; tint: string | null };

const TINT_RE = /^#[0-9a-fA-F]{6}$/;

/** Splits the text at its last "@#": a picture path is never tinted, whatever it ends in. */
export function parseIcon(text: string | null | undefined): ParsedIcon {
  const t = text ?? "";
  if (t.startsWith("img:")) return { kind: "img", path: t.slice(4) };
  const at = t.lastIndexOf("@#");
  const colour = at >= 0 ? t.slice(at + 1) : "";
  const tint = at >= 0 && TINT_RE.test(colour) ? colour.toLowerCase() : null;
  const base = tint ? t.slice(0, at) : t;
  if (base.startsWith("mc:")) return { kind: "mc", name: base.slice(3), tint };
  return { kind: "line", name: base, tint };
}

/** The text without its tint (a picture keeps its whole text). */
export const iconBase = (text: string) => {
  const p = parseIcon(text);
  return p.kind === "img" ? text : p.kind === "mc" ? `mc:${p.name}` : p.name;
};
export const iconTint = (text: string) => {
  const p = parseIcon(text);
  return p.kind === "img" ? null : p.tint;
};
/** Puts a tint on an icon text (null removes it); pictures are left as they are. */
export function withTint(text: string, tint: string | null): string {
  const p = parseIcon(text);
  if (p.kind === "img") return text;
  const base = iconBase(text);
  return tint ? `${base}@${tint.toLowerCase()}` : base;
}

/** A line icon name outside the simple set: sharing and modpacks show layers, else the template decides. */
export function resolveLineIcon(name: string, template?: string | null): string {
  if ((SIMPLE_ICONS as readonly string[]).includes(name)) return name;
  if (name === "share" || name === "modpack") return "layers";
  switch (template) {
    case "cinematic":
      return "film";
    case "pvp":
      return "sword";
    case "smp":
      return "trees";
    case "fps":
      return "zap";
  }
  return "box";
}

/** The gradient a tinted icon stands on: from the colour to 55 % colour and 45 % black. */
export function tintGradient(tint: string): string {
  const n = parseInt(tint.slice(1), 16);
  const dark = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((v) => Math.round(v * 0.55));
  return `linear-gradient(135deg, ${tint}, rgb(${dark.join(", ")}))`;
}
