// The first choice of a design, offered once after the first-run guide.
import { useId, useRef, useState } from "react";
import { tr } from "../i18n";
import { DESIGN_CARDS, type Design, useActions, usePrefs } from "../store";
import { useModalFocus } from "./Dialog";
import { Icon } from "./icons";

export function Preview({ design }: { design: Design }) {
  return (
    <div className={`dp-preview dp-${design}`} aria-hidden="true">
      <div className="dp-side">
        {[0, 1, 2, 3, 4].map((i) => (
          <i key={i} className={i === 0 ? "on" : ""} />
        ))}
      </div>
      <div className="dp-main">
        <div className="dp-hero" />
        <div className="dp-tiles">
          <i />
          <i />
          <i />
        </div>
      </div>
    </div>
  );
}

export function DesignPicker() {
  const { savePrefs } = useActions();
  const prefs = usePrefs();
  const [sel, setSel] = useState<Design>(prefs.design);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useModalFocus(box);
  return (
    <div className="modal-back dp-back">
      <div className="modal dp" role="dialog" aria-modal="true" aria-labelledby={titleId} ref={box} tabIndex={-1}>
        <div className="dp-head">
          <Icon name="sparkle" size={22} />
          <div>
            <h2 id={titleId}>{tr("Vyber si vzhled", "Pick your look")}</h2>
            <p>{tr("Kdykoli ho změníš v Nastavení → Vzhled.", "You can change it any time in Settings → Appearance.")}</p>
          </div>
        </div>
        <div className="dp-cards">
          {DESIGN_CARDS.map((c) => (
            <button key={c.key} className={`dp-card${sel === c.key ? " on" : ""}`} onClick={() => setSel(c.key)} data-design-card={c.key} aria-pressed={sel === c.key}>
              <Preview design={c.key} />
              <b>{tr(c.cs, c.en)}</b>
              <span>{tr(c.dcs, c.den)}</span>
            </button>
          ))}
        </div>
        <div className="modal-foot">
          <button className="btn btn-primary" onClick={() => savePrefs({ design: sel, designPicked: true })}>
            {tr("Použít", "Apply")}
          </button>
        </div>
      </div>
    </div>
  );
}
