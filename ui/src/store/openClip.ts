// The hand-over of a clip the in-game companion asks to open: a feed clip by
// its id, a local clip by its path. Older senders give the path as a bare
// string, so both forms are taken.
export type OpenClip = { id: string } | { path: string };

export function readOpenClip(p: unknown): OpenClip | null {
  if (typeof p === "string") return p ? { path: p } : null;
  if (!p || typeof p !== "object") return null;
  const r = p as Record<string, unknown>;
  if (typeof r.id === "string" && r.id) return { id: r.id };
  if (typeof r.path === "string" && r.path) return { path: r.path };
  return null;
}
