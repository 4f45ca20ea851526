// Line icons only the clips and recording pages use, kept out of the first screen's chunk.
const P: Record<string, string[]> = {
  folder: ["M3.5 6.5h6l2 2h9v10h-17z"],
  share: ["M6 12.5a2.5 2.5 0 1 0 0-.01", "M18 6.5a2.5 2.5 0 1 0 0-.01", "M18 18.5a2.5 2.5 0 1 0 0-.01", "M8.3 11.3l7.4-3.8", "M8.3 13.7l7.4 3.8"],
  upload: ["M12 16V4.5", "M7.5 9 12 4.5 16.5 9", "M5 19.5h14"],
  trash: ["M4.5 7h15", "M9.5 7V4.5h5V7", "M6.5 7l1 13h9l1-13"],
  heart: ["M12 20s-7.5-4.6-7.5-10A4.2 4.2 0 0 1 12 7.4 4.2 4.2 0 0 1 19.5 10c0 5.4-7.5 10-7.5 10z"],
  flag: ["M5.5 21V4.5", "M5.5 5h11l-2 4 2 4h-11"],
  play: ["M7 4.5v15l12.5-7.5z"],
  pause: ["M8 5v14", "M16 5v14"],
  mute: ["M4 9.5h3.5L12 5.5v13l-4.5-4H4z", "M16 9.5l5 5", "M21 9.5l-5 5"],
  sound: ["M4 9.5h3.5L12 5.5v13l-4.5-4H4z", "M15.5 9a4 4 0 0 1 0 6", "M18 6.5a7.5 7.5 0 0 1 0 11"],
  link: ["M10 14a4 4 0 0 0 5.7 0l3-3A4 4 0 0 0 13 5.3l-1 1", "M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"],
  rec: ["M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z"],
};

export function CIcon({ name, size = 16 }: { name: keyof typeof P | string; size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {/* One path of all the strokes: a card's icons are a few nodes, not a dozen. */}
      <path d={(P[name] ?? []).join(" ")} />
    </svg>
  );
}
