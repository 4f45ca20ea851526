// The clip library's grid drawn only where the user looks: the columns the
// box's width holds, one row height for all (the 16:9 picture and the text
// under it), the rows in sight widened by an overscan, and the card that has
// the keyboard focus kept drawn wherever it is, so Tab never loses its place.
// Unlike the chat's rows (views/friends/rows.ts), every card is the same
// size, so the range is plain arithmetic and never needs measured heights.

export const CARD_MIN_W = 220;
export const GAP = 14;
/** Below the 16:9 picture: the name, the meta line and the buttons. */
export const CARD_TEXT_H = 96;
/** A row's height before the box was ever measured (a box of no width). */
export const ROW_H = 220;
/** Drawn beyond each edge of the visible part: a fling meets drawn cards, yet few cards wait off screen. */
export const OVERSCAN_PX = 360;

export interface GridShape {
  cols: number;
  /** A card's width and height, without the gap. */
  cardW: number;
  rowH: number;
}

/** The columns and the card size for a box this wide (0: not laid out, one column of the default height). */
export function gridShape(width: number): GridShape {
  if (!(width > 0)) return { cols: 1, cardW: CARD_MIN_W, rowH: ROW_H };
  const cols = Math.max(1, Math.floor((width + GAP) / (CARD_MIN_W + GAP)));
  const cardW = (width - GAP * (cols - 1)) / cols;
  return { cols, cardW, rowH: Math.ceil((cardW * 9) / 16 + CARD_TEXT_H) };
}

/** The box's height for count cards. */
export const gridHeight = (count: number, shape: GridShape) => {
  const rows = Math.ceil(count / shape.cols);
  return rows ? rows * (shape.rowH + GAP) - GAP : 0;
};

/**
 * The cards [start, end) in the rows that meet the visible part widened by
 * the overscan. top: where the box's top sits against the visible part's top
 * (negative once scrolled past it); view: the visible part's height.
 */
export function cardRange(count: number, shape: GridShape, top: number, view: number, overscan = OVERSCAN_PX): [number, number] {
  if (count <= 0) return [0, 0];
  const step = shape.rowH + GAP;
  const rows = Math.ceil(count / shape.cols);
  const first = Math.min(rows, Math.max(0, Math.floor((-top - overscan) / step)));
  const last = Math.min(rows, Math.max(first, Math.ceil((view - top + overscan) / step)));
  return [Math.min(count, first * shape.cols), Math.min(count, last * shape.cols)];
}

/**
 * The indexes to draw, in order: the range and the focused card, when it lies
 * outside it. The range may be the one measured before the list shrank.
 */
export function drawnIndexes(range: [number, number], focused: number | null, count: number): number[] {
  const end = Math.min(range[1], count);
  const start = Math.min(range[0], end);
  const out: number[] = [];
  const keep = focused !== null && focused >= 0 && focused < count && (focused < start || focused >= end) ? focused : null;
  if (keep !== null && keep < start) out.push(keep);
  for (let i = start; i < end; i++) out.push(i);
  if (keep !== null && keep >= end) out.push(keep);
  return out;
}

/** Where card i sits in the box. */
export function cardPlace(i: number, shape: GridShape): { x: number; y: number } {
  const col = i % shape.cols;
  return { x: col * (shape.cardW + GAP), y: Math.floor(i / shape.cols) * (shape.rowH + GAP) };
}
