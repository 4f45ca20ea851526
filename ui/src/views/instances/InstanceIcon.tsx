// Draws an instance's icon text: a picture, a built-in pixel icon or a line
// icon, standing on its tint when it has one.
import { memo, useState, type CSSProperties } from "react";
import { convertFileSrc } from "../../core";
import { parseIcon, resolveLineIcon, tintGradient } from "./iconText";
import { PIXEL_ICONS, pixelRuns } from "./pixelIcons";

// Line icons of instances, 24 x 24, stroked with currentColor.
const LINE: Record<string, string[]> = {
  box: ["M4 7.5 12 3.5l8 4v9l-8 4-8-4z", "M4 7.5l8 4 8-4", "M12 11.5v9"],
  sword: ["M14.5 4.5H19.5v5L10 19l-5-5z", "M7.5 12.5l4 4", "M4 20l2.5-2.5", "M5 14l5 5"],
  trees: ["M8 3.5 3.5 11h3L3 16h10L9.5 11h3z", "M8 16v4.5", "M17 7.5l-3 5h2l-2.5 3.5h7L18 12.5h2z", "M17 16v4.5"],
  film: ["M4 5h16v14H4z", "M8 5v14", "M16 5v14", "M4 9.5h4", "M4 14.5h4", "M16 9.5h4", "M16 14.5h4"],
  zap: ["M13 2.5 4.5 13.5H12l-1 8 8.5-11H12z"],
  gamepad: ["M6.5 7.5h11a4 4 0 0 1 4 4.5l-.6 4a2.5 2.5 0 0 1-4.4 1.2L15 15H9l-1.5 2.2a2.5 2.5 0 0 1-4.4-1.2l-.6-4a4 4 0 0 1 4-4.5z", "M8 10.5v3", "M6.5 12h3", "M15.5 11h.01", "M17.5 13h.01"],
  sparkles: ["M10 3.5l1.8 5.2L17 10.5l-5.2 1.8L10 17.5l-1.8-5.2L3 10.5l5.2-1.8z", "M18 14.5l.8 2 2 .8-2 .8-.8 2-.8-2-2-.8 2-.8z", "M18 3.5l.6 1.4 1.4.6-1.4.6-.6 1.4-.6-1.4-1.4-.6 1.4-.6z"],
  globe: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M3 12h18", "M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9c-2.5-2.5-3.5-5.5-3.5-9s1-6.5 3.5-9z"],
  shield: ["M12 3 19.5 6v5.5c0 4.6-3.2 8-7.5 9.5-4.3-1.5-7.5-4.9-7.5-9.5V6z", "M9 12l2 2 4-4"],
  heart: ["M12 20s-7.5-4.6-7.5-10.2A4.3 4.3 0 0 1 12 7.3a4.3 4.3 0 0 1 7.5 2.5C19.5 15.4 12 20 12 20z"],
  camera: ["M4 7.5h3.5L9 5h6l1.5 2.5H20v11H4z", "M12 16a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4z"],
  cpu: ["M7 7h10v10H7z", "M10 10h4v4h-4z", "M9.5 3.5V7", "M14.5 3.5V7", "M9.5 17v3.5", "M14.5 17v3.5", "M3.5 9.5H7", "M3.5 14.5H7", "M17 9.5h3.5", "M17 14.5h3.5"],
  burger: ["M4 10.5a8 6 0 0 1 16 0z", "M3.5 13.5h17", "M4.5 16.5h15l-1 3h-13z"],
  crown: ["M3.5 8l4 3.5L12 5l4.5 6.5 4-3.5-1.5 10.5H5z", "M5 18.5h14"],
  flame: ["M12 21c-3.9 0-6.5-2.6-6.5-6 0-3.7 3-5.6 3.5-9.5 2.5 1.5 3.5 3.5 3.5 5.5 1-1 1.5-2.3 1.5-3.5 2.5 2 4.5 4.7 4.5 7.5 0 3.4-2.6 6-6.5 6z"],
  star: ["M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.8z"],
  skull: ["M12 3.5c-4.4 0-7.5 3-7.5 7 0 2.4 1.1 4.1 3 5.1V19h9v-3.4c1.9-1 3-2.7 3-5.1 0-4-3.1-7-7.5-7z", "M9 11.5h.01", "M15 11.5h.01", "M10.5 19v-2", "M13.5 19v-2"],
  layers: ["M12 3.5 20.5 8 12 12.5 3.5 8z", "M3.5 12 12 16.5l8.5-4.5", "M3.5 16 12 20.5l8.5-4.5"],
};

export function LineIcon({ name, size = 18 }: { name: string; size?: number }) {
  const paths = LINE[name] ?? LINE.box;
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {paths.map((d, i) => (
        <path key={i} d={d} />
      ))}
    </svg>
  );
}

export function PixelArtIcon({ name, size = 18 }: { name: string; size?: number }) {
  const art = PIXEL_ICONS[name] ?? PIXEL_ICONS.diamond;
  return (
    <svg className="pix-ico" width={size} height={size} viewBox="0 0 16 16" shapeRendering="crispEdges" aria-hidden="true">
      {pixelRuns(art).map((r) => (
        <rect key={`${r.x}-${r.y}`} x={r.x} y={r.y} width={r.w} height={1} fill={r.fill} />
      ))}
    </svg>
  );
}

/**
 * An instance icon in a square box of `box` pixels. Pixel icons are drawn 15 %
 * larger than line icons, which carry more empty space in their drawing.
 */
export const InstanceIcon = memo(function InstanceIcon({ icon, template, box = 40, className }: { icon?: string | null; template?: string | null; box?: number; className?: string }) {
  const p = parseIcon(icon);
  const [broken, setBroken] = useState<string | null>(null);
  const glyph = Math.round(box * 0.55);
  const style: CSSProperties = { width: box, height: box };
  // A picture that cannot be shown (moved, deleted) gives way to the template's line icon.
  if (p.kind === "img" && broken === p.path) {
    return (
      <span className={`inst-ico${className ? ` ${className}` : ""}`} style={style} data-icon={resolveLineIcon("", template)}>
        <LineIcon name={resolveLineIcon("", template)} size={glyph} />
      </span>
    );
  }
  if (p.kind === "img") {
    return (
      <span className={`inst-ico inst-ico-img${className ? ` ${className}` : ""}`} style={style}>
        <img src={convertFileSrc(p.path)} alt="" draggable={false} onError={() => setBroken(p.path)} />
      </span>
    );
  }
  if (p.tint) {
    style.background = tintGradient(p.tint);
    style.color = "#fff";
  }
  return (
    <span className={`inst-ico${p.tint ? " tinted" : ""}${className ? ` ${className}` : ""}`} style={style} data-icon={p.kind === "mc" ? `mc:${p.name}` : resolveLineIcon(p.name, template)} data-tint={p.tint ?? undefined}>
      {p.kind === "mc" ? <PixelArtIcon name={p.name} size={Math.round(glyph * 1.15)} /> : <LineIcon name={resolveLineIcon(p.name, template)} size={glyph} />}
    </span>
  );
});
