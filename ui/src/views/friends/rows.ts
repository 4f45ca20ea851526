// The chat's rows drawn only near the visible part of the list: their tops
// from the heights measured so far (an estimate for rows never drawn), the
// range to draw for a scroll position, and the anchor that keeps the reading
// position when rows above it change (an older page put in front, a row
// measured taller than its estimate).

export const ROW_ESTIMATE = 64;
/** Drawn beyond each edge of the visible part, so a quick scroll meets drawn rows. */
export const ROW_OVERSCAN = 600;

/** Tops of the rows and the total height: tops[i] for row i, tops[n] the end. */
export function rowTops(ids: readonly string[], heights: ReadonlyMap<string, number>, estimate = ROW_ESTIMATE): number[] {
  const tops = new Array<number>(ids.length + 1);
  let y = 0;
  for (let i = 0; i < ids.length; i++) {
    tops[i] = y;
    y += heights.get(ids[i]) ?? estimate;
  }
  tops[ids.length] = y;
  return tops;
}

/** The first row whose bottom is below y (ids.length when none). */
export function rowAt(tops: readonly number[], y: number): number {
  const n = tops.length - 1;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** Rows [start, end) that meet the visible part [top, top + height) widened by the overscan. */
export function rowRange(tops: readonly number[], top: number, height: number, overscan = ROW_OVERSCAN): [number, number] {
  const n = tops.length - 1;
  if (n <= 0) return [0, 0];
  const start = rowAt(tops, Math.max(0, top - overscan));
  let end = rowAt(tops, top + height + overscan);
  end = Math.min(n, end + 1);
  return [Math.min(start, end), end];
}

export interface RowAnchor {
  id: string;
  /** How far below the visible part's top the row begins (negative: it began above it). */
  delta: number;
}

/** The row at the visible part's top and where it sits. */
export function anchorOf(ids: readonly string[], tops: readonly number[], top: number): RowAnchor | null {
  const i = rowAt(tops, top);
  if (i >= ids.length) return null;
  return { id: ids[i], delta: tops[i] - top };
}

/** The scroll position that puts the anchor's row back where it sat; null when the row is gone. */
export function topFor(anchor: RowAnchor, ids: readonly string[], tops: readonly number[]): number | null {
  const i = ids.indexOf(anchor.id);
  return i < 0 ? null : tops[i] - anchor.delta;
}
