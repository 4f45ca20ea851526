import type { MouseEvent } from "react";
import { tr } from "../i18n";
import { windowOp, type WindowOp } from "../shell";
import { errText, useActions, useCanBack, useCanForward, useSettingsPick } from "../store";
import { DownloadsPanel } from "./DownloadsPanel";
import { Icon } from "./icons";
import { UpdatePills } from "./UpdatePills";

export const openPalette = () => window.dispatchEvent(new CustomEvent("vq-open-palette"));

export function TitleBar() {
  const { back, forward, toast } = useActions();
  const canBack = useCanBack();
  const canForward = useCanForward();
  const streamer = useSettingsPick((s) => s?.streamerMode === true);
  const hint = tr("Hledat instance, mody, kamarády…", "Search instances, mods, friends…");
  const op = (o: WindowOp) => windowOp(o).catch((e) => toast(errText(e), "error"));
  // The window has no system frame: pressing the bar's free space moves it.
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, input, a, [data-no-drag]")) return;
    if (e.detail === 2) {
      op("toggle_maximize");
      return;
    }
    windowOp("start_dragging").catch(() => undefined);
  };
  return (
    <header className="titlebar" data-drag-region onMouseDown={onDown}>
      <div className="tb-nav">
        <button className="icon-btn" disabled={!canBack} onClick={back} title={tr("Zpět", "Back")} aria-label={tr("Zpět", "Back")}>
          <Icon name="back" size={17} />
        </button>
        <button className="icon-btn" disabled={!canForward} onClick={forward} title={tr("Vpřed", "Forward")} aria-label={tr("Vpřed", "Forward")}>
          <Icon name="forward" size={17} />
        </button>
      </div>
      {/* A narrow window cuts the hint; its tooltip says it whole. */}
      <button className="tb-search" onClick={openPalette} title={hint}>
        <Icon name="search" size={15} />
        <span>{hint}</span>
        <kbd>Ctrl K</kbd>
      </button>
      <div className="tb-drag" data-drag-region />
      <UpdatePills />
      {streamer && (
        <span className="tb-streamer" title={tr("Streamer mód je zapnutý", "Streamer mode is on")}>
          <span className="dot" /> STREAMER
        </span>
      )}
      <DownloadsPanel />
      <div className="tb-win">
        <button className="win-btn" onClick={() => op("minimize")} title={tr("Minimalizovat", "Minimise")} aria-label={tr("Minimalizovat", "Minimise")}>
          <Icon name="minimize" size={15} />
        </button>
        <button className="win-btn" onClick={() => op("toggle_maximize")} title={tr("Maximalizovat", "Maximise")} aria-label={tr("Maximalizovat", "Maximise")}>
          <Icon name="maximize" size={13} />
        </button>
        <button className="win-btn win-close" onClick={() => op("close")} title={tr("Zavřít", "Close")} aria-label={tr("Zavřít", "Close")}>
          <Icon name="close" size={15} />
        </button>
      </div>
    </header>
  );
}
