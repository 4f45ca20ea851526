// The downloads pill and its pop-up: each background download with its bar,
// status line and pause / resume / cancel; finished ones can be cleared.
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { tr } from "../i18n";
import { errText, fmtSize, useActions, useDownloads } from "../store";
import type { DownloadInfo } from "../types";
import { downloadFinished, downloadPercent, downloadStatusLine, downloadsSummary } from "./downloads";
import "./downloads.css";
import { Icon } from "./icons";

export default function DownloadsList() {
  const { toast } = useActions();
  const downloads = useDownloads();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const sum = downloadsSummary(downloads);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    const esc = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", esc);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", esc);
    };
  }, [open]);

  const run = (p: Promise<unknown>) => p.catch((e) => toast(errText(e), "error"));
  const label = tr("Stahování", "Downloads");
  const pct = sum.active && sum.percent !== null ? `${sum.percent}%` : "";
  const speed = sum.active && sum.speed > 0 ? `${fmtSize(sum.speed)}/s` : "";
  // A narrow bar hides the label and the speed; the name keeps them.
  const name = [label, pct, speed, sum.count > 1 ? String(sum.count) : ""].filter(Boolean).join(" ");

  return (
    <div className="dl" ref={box} data-no-drag>
      <button className={`dl-pill${sum.active ? " on" : ""}`} aria-label={name} aria-expanded={open} aria-haspopup="true" onClick={() => setOpen((o) => !o)}>
        <Icon name="download" size={15} />
        <span className="dl-label">{label}</span>
        {pct && <b className="dl-pct">{pct}</b>}
        {speed && <span className="dl-speed">{speed}</span>}
        {sum.count > 1 && <span className="dl-count">{sum.count}</span>}
      </button>
      {open && (
        <div className="dl-pop" role="region" aria-label={label}>
          <div className="dl-pop-head">
            <b>{label}</b>
            {downloads.some(downloadFinished) && (
              <button className="btn dl-clear" onClick={() => run(api.downloadClear())}>
                {tr("Uklidit hotové", "Clear finished")}
              </button>
            )}
          </div>
          <ul className="dl-list">
            {downloads.map((d) => (
              <Row key={d.id} d={d} run={run} />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function Row({ d, run }: { d: DownloadInfo; run: (p: Promise<unknown>) => void }) {
  const pct = downloadPercent(d);
  const unknown = d.status === "running" && !(d.total > 0);
  return (
    <li className={`dl-row dl-${d.status}`} data-id={d.id}>
      <div className="dl-row-head">
        <b className="dl-name" title={d.name}>
          {d.name}
        </b>
        {d.status === "running" && (
          <button className="btn dl-act" onClick={() => run(api.downloadPause(d.id))}>
            {tr("Pozastavit", "Pause")}
          </button>
        )}
        {d.status === "paused" && (
          <button className="btn dl-act" onClick={() => run(api.downloadResume(d.id))}>
            {tr("Pokračovat", "Resume")}
          </button>
        )}
        {(d.status === "running" || d.status === "paused") && (
          <button className="btn dl-act" onClick={() => run(api.downloadCancel(d.id))}>
            {tr("Zrušit", "Cancel")}
          </button>
        )}
      </div>
      <div className={`bar dl-bar${unknown ? " dl-indet" : ""}`} role="progressbar" aria-label={d.name} aria-valuemin={0} aria-valuemax={100} aria-valuenow={unknown ? undefined : pct}>
        <span style={unknown ? undefined : { width: `${d.status === "done" ? 100 : pct}%` }} />
      </div>
      <small className="dl-status" title={d.status === "error" ? (d.error ?? "") : undefined}>
        {downloadStatusLine(d)}
      </small>
    </li>
  );
}
