// Shown while an instance starts: its picture, the current step and a tip.
import { useEffect, useId, useRef, useState } from "react";
import { useModalFocus } from "../app/Dialog";
import { Icon } from "../app/icons";
import { tr } from "../i18n";
import { LOADER_LABEL, useActions, useInstances, useLaunching, useIsRunning, useTaskProgress } from "../store";
import { useLastPlace } from "../views/home/caches";
import { InstanceIcon } from "../views/instances/InstanceIcon";
import { indeterminate, stepLine, TIP_MS, TIPS } from "./launchText";

export default function LaunchOverlay() {
  const { dismissLaunch } = useActions();
  const launching = useLaunching();
  const instances = useInstances();
  const p = useTaskProgress(launching?.id);
  const isRunning = useIsRunning(launching?.id);
  const id = launching?.id ?? "";
  const inst = instances.find((i) => i.id === id);
  const started = !!launching?.started;
  const place = useLastPlace(inst?.id, isRunning);
  const [tip, setTip] = useState(() => Math.floor(Math.random() * TIPS.length));
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // Modal while it stands: the page behind must not take the keys meanwhile.
  useModalFocus(box);
  useEffect(() => {
    // "Hide" goes once the game runs; the focus stays in the overlay, not on the page body.
    const el = box.current;
    if (started && el && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
  }, [started]);

  useEffect(() => {
    const t = setInterval(() => setTip((n) => (n + 1) % TIPS.length), TIP_MS);
    return () => clearInterval(t);
  }, []);

  const pct = p && p.total > 0 ? Math.min(100, Math.round((p.done / p.total) * 100)) : 0;
  return (
    <div className="launch-ov" data-started={started ? "1" : "0"}>
      <div className="launch-box" ref={box} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <div className={`launch-ring${started ? " done" : ""}`}>
          {started ? (
            <Icon name="check" size={44} />
          ) : place?.image ? (
            <img src={place.image} alt="" />
          ) : (
            <InstanceIcon icon={inst?.icon} template={inst?.template} box={72} />
          )}
        </div>
        <h2 className="launch-title" id={titleId} aria-live="polite">{started ? tr("Hra běží!", "Game started!") : (inst?.name ?? tr("Spouštím", "Starting"))}</h2>
        {inst && <div className="launch-sub">{`${LOADER_LABEL[inst.loader] ?? inst.loader} ${inst.mcVersion}`}</div>}
        {!started && (
          <>
            <div className="launch-step" role="status">{stepLine(p)}</div>
            <div className={`bar launch-bar${indeterminate(p) ? " bar-indeterminate" : ""}`}>
              <span style={indeterminate(p) ? undefined : { width: `${pct}%` }} />
            </div>
            <p className="launch-tip">{tr(...TIPS[tip])}</p>
            <button className="btn btn-ghost" onClick={dismissLaunch}>
              {tr("Skrýt", "Hide")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
