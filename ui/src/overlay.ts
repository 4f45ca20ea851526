// The clip overlay window: one card for a clip being saved, saved or failed.
import { invoke } from "./core";
import { listen } from "./event";

type Kind = "saving" | "saved" | "error";
const LIFE: Record<Kind, number> = { saving: 0, saved: 2800, error: 3800 };
const FADE_MS = 320;

const card = document.getElementById("card")!;
const title = document.getElementById("title")!;
const sub = document.getElementById("sub")!;
const bar = document.getElementById("bar") as HTMLElement;
let lifeTimer: number | undefined;
let fadeTimer: number | undefined;

function show(p: { title?: string; sub?: string; kind?: string }) {
  const kind: Kind = p.kind === "saved" || p.kind === "error" ? p.kind : "saving";
  clearTimeout(lifeTimer);
  clearTimeout(fadeTimer);
  title.textContent = p.title ?? "";
  sub.textContent = p.sub ?? "";
  card.classList.remove("saving", "saved", "error", "fade", "run");
  card.classList.add(kind);
  if (card.hidden) {
    card.hidden = false;
    requestAnimationFrame(() => requestAnimationFrame(() => card.classList.add("show")));
  } else card.classList.add("show");
  if (!LIFE[kind]) return;
  void bar.offsetWidth; // restart the bar's run
  bar.style.animationDuration = `${LIFE[kind]}ms`;
  card.classList.add("run");
  lifeTimer = window.setTimeout(() => {
    card.classList.add("fade");
    fadeTimer = window.setTimeout(() => {
      card.classList.remove("show", "fade", "run");
      card.hidden = true;
      invoke("clips_overlay_hide").catch(() => undefined);
    }, FADE_MS);
  }, LIFE[kind]);
}

type Notice = { title?: string; sub?: string; kind?: string };
listen<Notice>("overlay", (e) => show(e.payload ?? {}));
// The recorder gives its notices as social events of type "clip" (the game's
// companion shows the same ones); the card follows them as well.
listen<Notice & { type?: string }>("social-event", (e) => {
  if (e.payload?.type === "clip") show(e.payload);
});
