// The settings page: nine sections on one scrolling page with a side list
// that follows the reading position. Every control saves at once.
import { startTransition, useEffect, useRef, useState } from "react";
import { tr } from "../../i18n";
import { useMoving } from "../../store";
import { SECTIONS, isSection, type SectionId } from "./logic";
import { SIcon } from "./parts";
import { AboutSection, GeneralSection, IntegrationsSection, PerformanceSection, QuickSection, SecretsSection } from "./sections";
import { AppearanceSection, LayoutSection } from "./look";
import { MusicSection } from "./music";
import "./settings.css";

// Only the page's own scroller moves. scrollIntoView would also scroll every
// box around it that can, the window's frame with the top bar included.
function bringToTop(el: HTMLElement | null, smooth: boolean) {
  const scroller = el?.closest<HTMLElement>(".content");
  if (!el || !scroller) return;
  const margin = parseFloat(getComputedStyle(el).scrollMarginTop) || 0;
  const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop - margin;
  scroller.scrollTo?.({ top, behavior: smooth ? "smooth" : "auto" });
}

export default function SettingsView({ section }: { section?: string }) {
  const moving = useMoving();
  const [marked, setMarked] = useState<SectionId>(isSection(section) ? section : "appearance");
  const root = useRef<HTMLDivElement>(null);
  // A click marks its entry at once; the observer takes over once the scroll ends.
  const pinned = useRef(false);
  // The first two sections draw with the page; the rest in the frame after,
  // unless a section below them was asked for.
  const [all, setAll] = useState(isSection(section) && section !== "appearance" && section !== "customize");
  useEffect(() => {
    if (all) return;
    const id = requestAnimationFrame(() => startTransition(() => setAll(true)));
    return () => cancelAnimationFrame(id);
  }, [all]);

  useEffect(() => {
    const box = root.current;
    const scroller = box?.closest<HTMLElement>(".content") ?? null;
    if (!box || typeof IntersectionObserver === "undefined") return;
    const inBand = new Set<string>();
    const io = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          const id = (e.target as HTMLElement).dataset.section ?? "";
          if (e.isIntersecting) inBand.add(id);
          else inBand.delete(id);
        }
        if (pinned.current) return;
        const top = SECTIONS.find((s) => inBand.has(s.id));
        if (top) setMarked(top.id);
      },
      // The band from 10 % below the top to 70 % above the bottom of the view.
      { root: scroller, rootMargin: "-10% 0px -70% 0px" },
    );
    box.querySelectorAll("[data-section]").forEach((el) => io.observe(el));
    const unpin = () => (pinned.current = false);
    scroller?.addEventListener("scrollend", unpin);
    return () => {
      io.disconnect();
      scroller?.removeEventListener("scrollend", unpin);
    };
  }, [all]);

  useEffect(() => {
    if (!isSection(section)) return;
    const id = setTimeout(() => {
      pinned.current = true;
      setMarked(section);
      bringToTop(document.getElementById(`set-${section}`), false);
      setTimeout(() => (pinned.current = false), 400);
    }, 30);
    return () => clearTimeout(id);
  }, [section]);

  const jump = (id: SectionId) => {
    pinned.current = true;
    setMarked(id);
    const el = document.getElementById(`set-${id}`);
    bringToTop(el, true);
    el?.querySelector<HTMLElement>("h2")?.focus({ preventScroll: true });
  };

  return (
    <div className="settings" ref={root} data-moving={moving ? "1" : "0"}>
      <p className="set-subtitle">{tr("Vzhled, hra, hudba a účty", "Appearance, game, music and accounts")}</p>
      <div className="set-layout">
        <nav className="set-nav" aria-label={tr("Sekce nastavení", "Settings sections")}>
          {SECTIONS.map((s) => (
            <button key={s.id} className={`set-nav-item${marked === s.id ? " on" : ""}`} aria-current={marked === s.id ? "true" : undefined} onClick={() => jump(s.id)} data-nav={s.id}>
              <SIcon name={s.icon} size={16} />
              <span>{tr(s.cs, s.en)}</span>
            </button>
          ))}
        </nav>
        <fieldset className="set-sections" disabled={moving}>
          <AppearanceSection />
          <LayoutSection />
          {all && (
            <>
              <QuickSection />
              <GeneralSection />
              <PerformanceSection />
              <IntegrationsSection />
              <MusicSection />
              <SecretsSection />
              <AboutSection />
            </>
          )}
        </fieldset>
      </div>
    </div>
  );
}
