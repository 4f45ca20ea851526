// Where dialogs opened from a page are drawn.
import type { ReactNode } from "react";
import { createPortal } from "react-dom";

/**
 * Dialogs opened from a page are drawn at the frame's level: inside the page
 * they would sit under the sidebar, which the page's own layer cannot cover.
 */
export function OverFrame({ children }: { children: ReactNode }) {
  return createPortal(children, document.querySelector(".app") ?? document.body);
}

