import { useEffect, useState } from "react";

export function useWindowWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const f = () => setW(window.innerWidth);
    window.addEventListener("resize", f);
    return () => window.removeEventListener("resize", f);
  }, []);
  return w;
}

/** When the sidebar shows labels and headings. */
export function sidebarWide(design: string, sidebar: string, width: number): boolean {
  switch (design) {
    case "life":
      return false;
    case "classic":
      return sidebar === "full" && width >= 900;
    case "forge":
      return width >= 900;
    case "arcade":
      return true;
    default:
      return false;
  }
}
