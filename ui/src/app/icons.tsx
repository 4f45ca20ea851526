// Line icons drawn for the launcher (24x24, stroked with currentColor).
import { DEFAULT_COLOURS, DEFAULT_FACE } from "./defaultHead";
import { memo, type CSSProperties } from "react";

const P: Record<string, string[]> = {
  home: ["M3 11.5 12 4l9 7.5", "M5.5 10v9.5h13V10", "M10 19.5v-5h4v5"],
  instances: ["M4 7.5 12 3.5l8 4-8 4z", "M4 12l8 4 8-4", "M4 16.5l8 4 8-4"],
  browse: ["M9 3.5h6v3a2 2 0 1 0 0 4v3h-3a2 2 0 1 1-4 0H4.5v-6h3a2 2 0 1 0 0-4z", "M15 13.5h5.5v7h-7v-3"],
  recording: ["M3.5 7.5h12v9h-12z", "M15.5 10.5l5-3v9l-5-3"],
  servers: ["M4 4.5h16v6H4z", "M4 13.5h16v6H4z", "M7.5 7.5h.01", "M7.5 16.5h.01", "M11 7.5h5", "M11 16.5h5"],
  friends: ["M9 11a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z", "M2.5 20c.6-3.6 3.2-5.5 6.5-5.5s5.9 1.9 6.5 5.5", "M16 4.3a3.5 3.5 0 0 1 0 6.4", "M18 14.8c1.9.8 3.1 2.5 3.5 5.2"],
  clips: ["M4 5.5h16v13H4z", "M4 9h16", "M8 5.5 9.5 9", "M12.5 5.5 14 9", "M17 5.5 18.5 9", "M10.5 12v4.5l4-2.25z"],
  settings: ["M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M19.4 13.5l1.6 1.2-2 3.4-1.9-.7a7.5 7.5 0 0 1-2 1.2l-.3 2h-3.9l-.3-2a7.5 7.5 0 0 1-2-1.2l-1.9.7-2-3.4 1.6-1.2a7.5 7.5 0 0 1 0-3L2.7 9.3l2-3.4 1.9.7a7.5 7.5 0 0 1 2-1.2l.3-2h3.9l.3 2a7.5 7.5 0 0 1 2 1.2l1.9-.7 2 3.4-1.6 1.2a7.5 7.5 0 0 1 0 3z"],
  appearance: ["M12 3.5a8.5 8.5 0 1 0 0 17c1.2 0 1.8-.8 1.8-1.7 0-1.3-1-1.6-1-2.8 0-1 .8-1.8 1.8-1.8h2a3.9 3.9 0 0 0 3.9-3.9c0-3.8-3.8-6.8-8.5-6.8z", "M7.5 12h.01", "M9.5 7.5h.01", "M14.5 7.5h.01"],
  bell: ["M6 16.5V11a6 6 0 1 1 12 0v5.5l1.5 2h-15z", "M10 20.5a2 2 0 0 0 4 0"],
  moon: ["M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z"],
  search: ["M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z", "M20.5 20.5 16 16"],
  back: ["M15 5l-7 7 7 7"],
  forward: ["M9 5l7 7-7 7"],
  minimize: ["M6 12.5h12"],
  maximize: ["M6.5 6.5h11v11h-11z"],
  close: ["M6.5 6.5l11 11", "M17.5 6.5l-11 11"],
  check: ["M5 12.5l4.5 4.5L19 7.5"],
  alert: ["M12 3.5 21.5 20h-19z", "M12 10v4.5", "M12 17.5h.01"],
  info: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M12 11v5.5", "M12 7.5h.01"],
  user: ["M12 11.5a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M4.5 20.5c.8-4 3.7-6 7.5-6s6.7 2 7.5 6"],
  music: ["M9 18V5.5l11-2V16", "M9 18a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z", "M20 16a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z"],
  play: ["M7 4.5v15l12.5-7.5z"],
  pin: ["M9 3.5h6l-1 5 3.5 3.5h-11L10 8.5z", "M12 12v8.5"],
  trophy: ["M7.5 4.5h9v4a4.5 4.5 0 0 1-9 0z", "M7.5 6.5h-3a3 3 0 0 0 3 3.5", "M16.5 6.5h3a3 3 0 0 1-3 3.5", "M12 13v4", "M8.5 20.5h7l-.8-3.5h-5.4z"],
  lock: ["M6 10.5h12v10H6z", "M8.5 10.5V7.5a3.5 3.5 0 0 1 7 0v3"],
  download: ["M12 4v11", "M7.5 10.5 12 15l4.5-4.5", "M5 19.5h14"],
  chevron: ["M6 9l6 6 6-6"],
  sparkle: ["M12 3.5l1.8 5.2 5.2 1.8-5.2 1.8L12 17.5l-1.8-5.2L5 10.5l5.2-1.8z", "M19 16l.7 1.8 1.8.7-1.8.7L19 21l-.7-1.8-1.8-.7 1.8-.7z"],
  accounts: ["M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M5 20.5c.7-3.8 3.5-5.8 7-5.8s6.3 2 7 5.8", "M3.5 3.5h17v17h-17z"],
};

export type IconName = keyof typeof P;
// Drawn in many rows at once: a row that redraws for its own reasons leaves its icons be.
export const Icon = memo(function Icon({ name, size = 18, style, className }: { name: string; size?: number; style?: CSSProperties; className?: string }) {
  return <StrokeIcon paths={P[name] ?? P.info} size={size} style={style} className={className} />;
});

/** A 24×24 line icon of the shared stroke, from its paths (views with icons of their own draw them so). */
export function StrokeIcon({ paths, size = 18, style, className }: { paths: string[]; size?: number; style?: CSSProperties; className?: string }) {
  return (
    <svg
      className={className ? `icon ${className}` : "icon"}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      style={style}
    >
      {paths.map((d, i) => (
        <path key={i} d={d} />
      ))}
    </svg>
  );
}

// Small pixel icons that toasts and cards may carry by name.
const PIX: Record<string, { pal: Record<string, string>; rows: string[] }> = {
  trophy: {
    pal: { y: "#facc15", o: "#ca8a04", w: "#fef9c3" },
    rows: ["yyyyyyyy", "ywyyyyoy", "yyyyyyoy", ".yyyyoo.", "..yyoo..", "...yo...", "..yyoo..", ".oooooo."],
  },
  diamond: {
    pal: { c: "#67e8f9", d: "#0891b2", w: "#ecfeff" },
    rows: ["..cccc..", ".cwwccc.", "cwccccdc", "ccccccdc", ".cccddd.", "..cddd..", "...dd...", "........"],
  },
  heart: {
    pal: { r: "#e11d48", p: "#fda4af" },
    rows: [".rr..rr.", "rpprrrrr", "rprrrrrr", "rrrrrrrr", ".rrrrrr.", "..rrrr..", "...rr...", "........"],
  },
  creeper: {
    pal: { g: "#4ade80", d: "#166534", k: "#052e16" },
    rows: ["gggggggg", "gkkggkkg", "gkkggkkg", "gggkkggg", "ggkkkkgg", "ggkkkkgg", "ggkggkgg", "gggggggg"],
  },
};
export function PixelIcon({ name, size = 20 }: { name: string; size?: number }) {
  const d = PIX[name];
  if (!d) return null;
  return (
    <svg width={size} height={size} viewBox="0 0 8 8" shapeRendering="crispEdges" aria-hidden="true">
      {d.rows.flatMap((row, y) =>
        [...row].map((ch, x) => (ch !== "." && d.pal[ch] ? <rect key={`${x}-${y}`} x={x} y={y} width={1} height={1} fill={d.pal[ch]} /> : null)),
      )}
    </svg>
  );
}
export const hasPixelIcon = (name?: string) => !!name && name in PIX;

/** The product's mark: a hexagon badge with a cut "Z". */
export function ZarvoMark({ size = 28, className }: { size?: number; className?: string }) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="zm-g" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="var(--accent-2, #f59a6a)" />
          <stop offset="1" stopColor="var(--red-2, #d35a1b)" />
        </linearGradient>
      </defs>
      <path d="M32 2.5 58 17.5v29L32 61.5 6 46.5v-29z" fill="url(#zm-g)" />
      <path d="M19 17h27v7.5L30 40h16v7.5H18V40l16-15.5H19z" fill="var(--on-red, #fff)" />
    </svg>
  );
}

// The head drawn while an account has no skin of its own: 8x8 pixels, rows top to bottom.

/** An account's head: the face (and hat layer) of its skin, else the default head. */
export function PlayerHead({ skinUrl, size = 32 }: { skinUrl?: string | null; size?: number }) {
  if (skinUrl) {
    // A skin is 64 px wide: the face is at (8, 8), the hat layer at (40, 8), each 8x8.
    const k = size / 8;
    const url = `url("${skinUrl.replace(/["\\\n\r]/g, "")}")`;
    const style: CSSProperties = {
      width: size,
      height: size,
      backgroundImage: `${url}, ${url}`,
      backgroundSize: `${64 * k}px auto`,
      backgroundPosition: `${-40 * k}px ${-8 * k}px, ${-8 * k}px ${-8 * k}px`,
      backgroundRepeat: "no-repeat",
    };
    return <span className="avatar player-head" style={style} aria-hidden="true" />;
  }
  return (
    <svg className="avatar player-head" width={size} height={size} viewBox="0 0 8 8" shapeRendering="crispEdges" aria-hidden="true">
      {DEFAULT_FACE.flatMap((row, y) => [...row].map((c, x) => <rect key={`${x}-${y}`} x={x} y={y} width={1} height={1} fill={DEFAULT_COLOURS[c]} />))}
    </svg>
  );
}
