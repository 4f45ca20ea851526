// Pieces several views show: an instance's progress bar, the play and stop
// button, and the instance card.
import { useRef, type CSSProperties } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { tr } from "../../i18n";
import { errText, fmtAgo, LOADER_LABEL, useActions, useSettings, useIsRunning, useTaskProgress } from "../../store";
import type { Instance, ProgressEvent } from "../../types";
import { artPicture, useLastPlace, useVersionArt } from "../home/caches";
import { InstanceIcon } from "./InstanceIcon";

export const MASK = "••••••";

/** A progress task as a bar: indeterminate while nothing is counted yet. */
export function ProgressBar({ p, label = true }: { p: ProgressEvent; label?: boolean }) {
  const indeterminate = p.total <= 1 && p.done === 0;
  const pct = p.total > 0 ? Math.min(100, Math.round((p.done / p.total) * 100)) : 0;
  return (
    <div className="inst-progress">
      {label && <div className="inst-progress-label">{p.label}</div>}
      <div
        className={`bar${indeterminate ? " bar-indeterminate" : ""}`}
        role="progressbar"
        aria-label={p.label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={indeterminate ? undefined : pct}
      >
        <span style={indeterminate ? undefined : { width: `${pct}%` }} />
      </div>
    </div>
  );
}

/** Stop while the instance runs, else play (disabled with a spinner while a task runs for it). */
export function PlayStopButton({ inst, server, big, className, named }: { inst: Instance; server?: string | null; big?: boolean; className?: string; named?: boolean }) {
  const { play, toast } = useActions();
  const isRunning = useIsRunning(inst.id);
  const busy = !!useTaskProgress(inst.id);
  // In a list the bare verb does not say which instance it acts on.
  const name = (verb: string) => (named ? `${verb}: ${inst.name}` : undefined);
  const extra = className ? ` ${className}` : "";
  if (isRunning) {
    return (
      <button
        className={`btn btn-danger play-btn${big ? " play-big" : ""}${extra}`}
        aria-label={name(tr("Zastavit", "Stop"))}
        onClick={(e) => {
          e.stopPropagation();
          api.kill(inst.id).catch((err) => toast(errText(err), "error"));
        }}
      >
        <span className="stop-square" aria-hidden="true" />
        {tr("Zastavit", "Stop")}
      </button>
    );
  }
  return (
    <button
      className={`btn btn-primary play-btn${big ? " play-big" : ""}${extra}`}
      aria-label={name(tr("Hrát", "Play"))}
      disabled={busy}
      aria-busy={busy}
      onClick={(e) => {
        e.stopPropagation();
        void play(inst.id, server ?? null);
      }}
    >
      {busy ? <span className="spinner" aria-hidden="true" /> : <Icon name="play" size={14} />}
      {tr("Hrát", "Play")}
    </button>
  );
}

const lowfx = () => typeof document !== "undefined" && document.documentElement.classList.contains("lowfx");

/** One instance as a card: picture, last place, quick play, name and state. */
export function InstanceCard({ inst }: { inst: Instance }) {
  const { go, play } = useActions();
  const isRunning = useIsRunning(inst.id);
  const task = useTaskProgress(inst.id);
  const settings = useSettings();
  const art = useVersionArt()[inst.mcVersion];
  const place = useLastPlace(inst.id, isRunning);
  const streamer = settings?.streamerMode === true;
  const picture = artPicture(art, false) ?? place?.image ?? null;
  const ref = useRef<HTMLDivElement>(null);
  const placeText = place
    ? place.kind === "server" && streamer
      ? MASK
      : place.name
    : tr("Ještě nehráno", "Not played yet");
  const loader = LOADER_LABEL[inst.loader] ?? inst.loader;
  const ago = inst.lastPlayed ? fmtAgo(inst.lastPlayed) : tr("nehráno", "not played");

  const tilt = (e: React.PointerEvent) => {
    const el = ref.current;
    if (!el || lowfx()) return;
    const r = el.getBoundingClientRect();
    const x = (e.clientX - r.left) / r.width;
    const y = (e.clientY - r.top) / r.height;
    el.style.transform = `perspective(700px) rotateX(${(0.5 - y) * 8}deg) rotateY(${(x - 0.5) * 10}deg) translateY(-4px)`;
    el.style.setProperty("--gx", `${x * 100}%`);
    el.style.setProperty("--gy", `${y * 100}%`);
  };
  const untilt = () => {
    if (ref.current) ref.current.style.transform = "";
  };
  const open = () => go({ page: "instance", id: inst.id });

  return (
    <div ref={ref} className="inst-card" data-instance={inst.id} onPointerMove={tilt} onPointerLeave={untilt}>
      {/* The whole card opens the instance; the quick play button sits above it. */}
      <button className="inst-card-open" onClick={open} aria-label={inst.name} />
      <div className="inst-card-pic">
        {picture ? <img src={picture} alt="" draggable={false} /> : <InstanceIcon icon={inst.icon} template={inst.template} box={56} />}
        <div className="inst-card-glare" aria-hidden="true" />
        <div className="inst-card-place">{placeText}</div>
        <button
          className="inst-card-play"
          disabled={isRunning || !!task}
          title={isRunning ? tr("Běží", "Running") : tr("Hrát", "Play")}
          aria-label={`${isRunning ? tr("Běží", "Running") : tr("Hrát", "Play")}: ${inst.name}`}
          onClick={(e) => {
            e.stopPropagation();
            void play(inst.id);
          }}
        >
          <Icon name="play" size={16} />
        </button>
      </div>
      <div className="inst-card-body">
        <div className="inst-card-name">
          {picture && <InstanceIcon icon={inst.icon} template={inst.template} box={22} />}
          <span title={inst.name}>{inst.name}</span>
        </div>
        {art?.name && <div className="inst-card-art">{art.name}</div>}
        <div className="inst-card-meta">
          {isRunning ? (
            <>
              <span className="tag tag-run">{tr("Běží", "Running")}</span>
              <PlayStopButton inst={inst} className="inst-card-stop" named />
            </>
          ) : task ? (
            <ProgressBar p={task} label={false} />
          ) : (
            <>
              <span>{`${loader} ${inst.mcVersion} · ${ago}`}</span>
              {!!inst.recordingMode && <span className="tag tag-rec">REC</span>}
            </>
          )}
        </div>
      </div>
    </div>
  );
}

/** The card that opens the new-instance dialog. */
export function NewInstanceCard({ onOpen, style }: { onOpen: () => void; style?: CSSProperties }) {
  return (
    <button className="inst-card inst-card-new" onClick={onOpen} style={style}>
      <span className="inst-card-plus" aria-hidden="true">
        +
      </span>
      <span>{tr("Nová instance", "New instance")}</span>
    </button>
  );
}
