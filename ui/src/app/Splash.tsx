import { useEffect } from "react";
import { tr } from "../i18n";

/**
 * The splash is static markup of index.html (the window's first paint); this
 * keeps its label in the user's language and, once the store is ready, fades
 * it out and removes it 450 ms later.
 */
export function Splash({ ready }: { ready: boolean }) {
  const label = tr("Načítám Zarvo Client", "Loading Zarvo Client");
  useEffect(() => {
    const el = document.getElementById("splash");
    if (!el) return;
    el.querySelector(".splash-label")?.replaceChildren(label);
    el.querySelector(".splash-bar")?.setAttribute("aria-label", label);
  }, [label]);
  useEffect(() => {
    if (!ready) return;
    const el = document.getElementById("splash");
    if (!el) return;
    el.classList.add("splash-out");
    el.setAttribute("aria-busy", "false");
    const t = setTimeout(() => el.remove(), 450);
    return () => clearTimeout(t);
  }, [ready]);
  return null;
}
