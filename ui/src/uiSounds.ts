// Click and hover sounds captured for the whole page, and the press ripple.
import { playClick } from "./sounds";

const CLICKABLE =
  'button, [role="button"], a[target], .btn, .cape-pick, .pill, .nav-item, .seg button, input[type="checkbox"], input[type="radio"], label.lw-follow';
const RIPPLE = ".btn, .navbtn, .mp-tabs button, .mp-ctrl button, .seg button, .chip";

function isDisabled(el: Element): boolean {
  return (el as HTMLButtonElement).disabled === true || el.getAttribute("aria-disabled") === "true";
}
function togglesState(el: Element): boolean {
  if (el instanceof HTMLInputElement && (el.type === "checkbox" || el.type === "radio")) return true;
  return !!el.querySelector('input[type="checkbox"], input[type="radio"]');
}

let started = false;
export function initUiSounds(): void {
  if (started) return;
  started = true;
  let hovered: Element | null = null;

  document.addEventListener(
    "pointerdown",
    (e) => {
      if (e.button !== 0) return;
      const target = e.target as Element | null;
      const el = target?.closest?.(CLICKABLE);
      if (el && !isDisabled(el)) playClick(togglesState(el) ? "toggle" : "click");
      const rip = target?.closest?.(RIPPLE) as HTMLElement | null;
      if (rip && !isDisabled(rip)) ripple(rip, e.clientX, e.clientY);
    },
    true,
  );
  document.addEventListener(
    "pointerover",
    (e) => {
      const el = (e.target as Element | null)?.closest?.(CLICKABLE) ?? null;
      if (el === hovered) return;
      hovered = el;
      if (el && !isDisabled(el)) playClick("hover");
    },
    true,
  );
}

function ripple(el: HTMLElement, x: number, y: number): void {
  const r = el.getBoundingClientRect();
  const size = Math.max(r.width, r.height) * 2.2;
  const dot = document.createElement("span");
  dot.className = "ripple";
  dot.style.width = dot.style.height = `${size}px`;
  dot.style.left = `${x - r.left - size / 2}px`;
  dot.style.top = `${y - r.top - size / 2}px`;
  el.appendChild(dot);
  setTimeout(() => dot.remove(), 650);
}
