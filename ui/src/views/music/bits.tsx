// The music spot on the home page and the sidebar's music button; they read
// the shared music state, so they load apart from the first screen.
import { useEffect, useRef } from "react";
import { tr } from "../../i18n";
import { setDock, setDocked, setHidden, useMusic } from "../../store/media";
import { cardPlaced, floatShown } from "./logic";
import "./music.css";

/** The home page's music spot: where the card docks. */
export function MusicSpot() {
  const ref = useRef<HTMLDivElement>(null);
  const music = useMusic(false);
  useEffect(() => {
    setDock(ref.current);
    return () => setDock(null);
  }, []);
  return (
    <div ref={ref} className="mp-spot-host">
      {!music.docked && (
        <div className="mp-spot">
          <b>{tr("Místo pro hudbu", "A spot for music")}</b>
          <small>{tr("Přetáhni sem přehrávač, nebo ho sem rovnou připni.", "Drag the player here, or pin it here right away.")}</small>
          <button className="btn" onClick={() => setDocked(true)}>
            {tr("Připnout", "Pin here")}
          </button>
        </div>
      )}
    </div>
  );
}

/**
 * The sidebar's music button: bars while playing; toggles the card. It sits
 * beside the bell, as small as the bell, so the navigation keeps its height;
 * the title while playing is its name and tooltip.
 */
export function MusicButton({ wide }: { wide: boolean }) {
  const music = useMusic(false);
  const st = music.state;
  const playing = !!st?.playing;
  const label = playing && st?.title ? st.title : tr("Hudba", "Music");
  const on = floatShown({ hidden: music.hidden, wanted: music.wanted, placed: cardPlaced(), playing });
  return (
    <button
      className={`mp-nav${playing ? " playing" : ""}`}
      onClick={() => setHidden(on)}
      aria-pressed={on}
      aria-label={label}
      title={st?.title ? `${st.title} · ${st.source}` : label}
      data-tip={wide ? undefined : label}
    >
      <span className="mp-bars" aria-hidden="true">
        {playing ? "▮▮▮" : "♪"}
      </span>
    </button>
  );
}
