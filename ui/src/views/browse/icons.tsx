// Line icons only the browse page and its dialogs draw (24x24, stroked like
// the shared set); kept here so the first screen does not carry them.
import { Icon, StrokeIcon } from "../../app/icons";

const P: Record<string, string[]> = {
  puzzle: ["M9 3.5h6v3a2 2 0 1 0 0 4v3h-3a2 2 0 1 1-4 0H4.5v-6h3a2 2 0 1 0 0-4z", "M15 13.5h5.5v7h-7v-3"],
  box: ["M4 7.5 12 3.5l8 4v9l-8 4-8-4z", "M4 7.5l8 4 8-4", "M12 11.5v9"],
  sparkles: ["M12 3.5l1.8 5.2 5.2 1.8-5.2 1.8L12 17.5l-1.8-5.2L5 10.5l5.2-1.8z", "M19 16l.7 1.8 1.8.7-1.8.7L19 21l-.7-1.8-1.8-.7 1.8-.7z"],
  image: ["M4 5.5h16v13H4z", "M4 15.5l4.5-4.5 4 4 2.5-2.5 5 5", "M15.5 9.5h.01"],
  film: ["M4 4.5h16v15H4z", "M8 4.5v15", "M16 4.5v15", "M4 9.5h4", "M4 14.5h4", "M16 9.5h4", "M16 14.5h4"],
  globe: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M3 12h18", "M12 3c2.5 2.6 3.7 5.6 3.7 9s-1.2 6.4-3.7 9c-2.5-2.6-3.7-5.6-3.7-9S9.5 5.6 12 3z"],
  zap: ["M13 3.5 5 13.5h6l-1 7 8-10h-6z"],
  camera: ["M4 7.5h3.5L9 5h6l1.5 2.5H20v11H4z", "M12 16a3 3 0 1 0 0-6 3 3 0 0 0 0 6z"],
  external: ["M14 4.5h5.5V10", "M19.5 4.5 11 13", "M18 14v5.5H4.5V6H10"],
  send: ["M4 12 20 4l-4 16-4-7z", "M12 13l8-9"],
};

export function BIcon({ name, size = 18, className }: { name: string; size?: number; className?: string }) {
  const paths = P[name];
  return paths ? <StrokeIcon paths={paths} size={size} className={className} /> : <Icon name={name} size={size} className={className} />;
}
