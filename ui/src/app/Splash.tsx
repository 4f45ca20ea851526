import { useEffect, useState } from "react";
import { tr } from "../i18n";
import { ZarvoMark } from "./icons";

/** Covers the window until the store is ready, then fades and goes away. */
export function Splash({ ready }: { ready: boolean }) {
  const [gone, setGone] = useState(false);
  useEffect(() => {
    if (!ready) return;
    const t = setTimeout(() => setGone(true), 450);
    return () => clearTimeout(t);
  }, [ready]);
  if (gone) return null;
  return (
    <div className={`splash${ready ? " splash-out" : ""}`} aria-busy={!ready}>
      <div className="splash-glow" />
      <ZarvoMark size={84} className="splash-mark" />
      <div className="splash-name">Zarvo Client</div>
      <div className="splash-bar" role="progressbar" aria-label={tr("Načítám Zarvo Client", "Loading Zarvo Client")}>
        <span />
      </div>
      <div className="splash-label">{tr("Načítám Zarvo Client", "Loading Zarvo Client")}</div>
    </div>
  );
}
