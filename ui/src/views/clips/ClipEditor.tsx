// The clip editor: playback, in and out points, the audio to keep, and saving the cut.
import { useCallback, useEffect, useRef, useState } from "react";
import { clips as clipsApi } from "../../api";
import { Dialog, Select } from "../../app/Dialog";
import { convertFileSrc } from "../../core";
import { listen } from "../../event";
import { tr } from "../../i18n";
import { openPath } from "../../shell";
import { errText, fmtSize, useActions } from "../../store";
import type { ClipsPage } from "./ClipsView";
import { CIcon } from "./icons";
import { editorAction, fmtClipDuration, FRAME, picSrc, readClip, setIn, setOut, trimIsNoop, type Clip } from "./logic";

const PLAY_DELAY_MS = 250;
const SEEK_BACK_MS = 100;
type Audio = "mix" | "game" | "all";

export function ClipEditor({ clip: first, page, onClose }: { clip: Clip; page: ClipsPage; onClose: () => void }) {
  const { toast } = useActions();
  const [clip, setClip] = useState(first);
  const [src, setSrc] = useState<string | null>(null);
  const [strip, setStrip] = useState<string | null>(null);
  const [duration, setDuration] = useState(first.duration || 0);
  const [inP, setInP] = useState(0);
  const [outP, setOutP] = useState(first.duration || 0);
  const [now, setNow] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [text, setText] = useState("");
  const [audio, setAudio] = useState<Audio>("mix");
  const [precise, setPrecise] = useState(false);
  const [replace, setReplace] = useState(false);
  const [busy, setBusy] = useState(false);
  const [pct, setPct] = useState(0);
  const [name, setName] = useState(first.name);
  const [playError, setPlayError] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const range = useRef({ inP: 0, outP: first.duration || 0 });
  range.current = { inP, outP };
  const busyRef = useRef(false);
  busyRef.current = busy;
  const pathRef = useRef(first.path);
  pathRef.current = clip.path;

  const sourceOf = useCallback(async (path: string) => {
    try {
      const url = await clipsApi.videoUrl(path);
      if (typeof url === "string" && url) return url;
    } catch {
      // The bridge's video route is not there: the file itself, through the asset route.
    }
    return convertFileSrc(path);
  }, []);

  useEffect(() => {
    let alive = true;
    void sourceOf(first.path).then((u) => alive && setSrc(u));
    clipsApi
      .strip(first.path)
      .then((p) => alive && typeof p === "string" && setStrip(picSrc(p)))
      .catch(() => undefined);
    const start = setTimeout(() => void video.current?.play().catch(() => undefined), PLAY_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(start);
    };
  }, [first.path, sourceOf]);

  const close = useCallback(() => {
    if (!busyRef.current) onClose();
  }, [onClose]);

  const seek = (t: number) => {
    const v = video.current;
    if (!v) return;
    v.currentTime = Math.max(0, Math.min(t, duration || t));
    setNow(v.currentTime);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = editorAction(e);
      if (!a || a === "close") return; // Escape belongs to the dialog's frame
      const v = video.current;
      e.preventDefault();
      const t = v?.currentTime ?? 0;
      const step = e.shiftKey ? FRAME : 2;
      if (a === "toggle") {
        if (v?.paused) void v.play().catch(() => undefined);
        else v?.pause();
      } else if (a === "in") setInP(setIn(t, range.current.outP));
      else if (a === "out") setOutP(setOut(t, range.current.inP, duration));
      else if (a === "mute") setMuted((m) => !m);
      else if (a === "back" && v) v.currentTime = Math.max(0, t - step);
      else if (a === "fwd" && v) v.currentTime = Math.min(duration || Infinity, t + step);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [duration]);

  useEffect(() => {
    if (video.current) video.current.muted = muted;
  }, [muted]);
  useEffect(() => {
    if (video.current) video.current.playbackRate = speed;
  }, [speed, src]);

  const onTime = () => {
    const v = video.current;
    if (!v) return;
    const { inP: a, outP: b } = range.current;
    if (v.currentTime >= b || v.currentTime < a - 0.05) v.currentTime = a;
    setNow(v.currentTime);
  };

  const save = async () => {
    if (trimIsNoop({ start: inP, end: outP, duration, audio, precise, speed, text, audioTracks: clip.audioTracks })) {
      toast(tr("Označ úsek na časové ose, nebo přidej efekt (rychlost / text)", "Select a range on the timeline, or add an effect (speed / text)"), "error");
      return;
    }
    setBusy(true);
    setPct(0);
    const path = clip.path;
    const un = await listen<{ path?: string; pct?: number }>("clips-trim-progress", (e) => {
      if (!e.payload?.path || e.payload.path === path) setPct(Number(e.payload?.pct) || 0);
    });
    const v = video.current;
    v?.pause();
    if (replace && v) {
      // The file is replaced under the player: let go of it first.
      v.removeAttribute("src");
      v.load();
      setSrc(null);
    }
    try {
      const made = readClip(await clipsApi.trim({ path, start: inP, end: outP, audio, precise, replace, speed, text }));
      if (made) page.upsert(made, replace ? path : undefined);
      toast(replace ? tr("Klip oříznut", "Clip trimmed") : tr(`Střih uložen · ${fmtSize(made?.size ?? 0)}`, `Trim saved · ${fmtSize(made?.size ?? 0)}`), "success");
      if (replace && made) setClip(made);
    } catch (e) {
      toast(tr(`Střih selhal: ${errText(e)}`, `Trim failed: ${errText(e)}`), "error");
    } finally {
      un();
      setBusy(false);
      if (replace) setSrc(await sourceOf(pathRef.current));
    }
  };

  const rename = async () => {
    const wanted = name.trim();
    if (!wanted || wanted === clip.name) {
      setName(clip.name);
      return;
    }
    const t = video.current?.currentTime ?? 0;
    try {
      const c = readClip(await clipsApi.rename(clip.path, wanted));
      if (!c) throw new Error(tr("neplatná odpověď", "invalid answer"));
      page.upsert(c, clip.path);
      setClip(c);
      setName(c.name);
      setSrc(await sourceOf(c.path));
      setTimeout(() => {
        if (video.current) video.current.currentTime = t;
      }, SEEK_BACK_MS);
      toast(tr("Přejmenováno", "Renamed"), "success");
    } catch (e) {
      setName(clip.name);
      toast(errText(e), "error");
    }
  };

  const d = duration || 1;
  const pctOf = (t: number) => `${(Math.max(0, Math.min(t, d)) / d) * 100}%`;
  return (
    <Dialog
      wide
      className="clip-editor clips-modal"
      title={
        <span className="ce-title">
          <input
            className="field ce-name"
            value={name}
            aria-label={tr("Název klipu", "Clip name")}
            onChange={(e) => setName(e.target.value)}
            onBlur={rename}
            onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
          />
          <button className="icon-btn" onClick={() => void openPath(clip.path).catch(() => undefined)} title={tr("Otevřít v přehrávači", "Open in your player")} aria-label={tr("Otevřít v přehrávači", "Open in your player")}>
            <CIcon name="play" />
          </button>
        </span>
      }
      onClose={close}
      footer={
        <>
          {busy && (
            <div className="ce-progress" role="progressbar" aria-valuenow={Math.round(pct)} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${Math.min(100, pct)}%` }} />
              <em>{Math.round(pct)} %</em>
            </div>
          )}
          <button className="btn btn-ghost" onClick={close} disabled={busy}>
            {tr("Zavřít", "Close")}
          </button>
          <button className="btn btn-primary" onClick={save} disabled={busy}>
            {tr("Uložit střih", "Save trim")}
          </button>
        </>
      }
    >
      <div className="ce-stage">
        {playError ? (
          <div className="ce-error" role="alert">
            {tr(
              "Launcher tohle video nedokázal přehrát. Otevři ho tlačítkem ▶ nahoře ve svém přehrávači — klip samotný je v pořádku.",
              "The launcher couldn't play this video. Open it with the ▶ button at the top in your own player — the clip itself is fine.",
            )}
          </div>
        ) : (
          <video
            ref={video}
            src={src ?? undefined}
            playsInline
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              if (Number.isFinite(v.duration) && v.duration > 0) {
                setDuration(v.duration);
                setOutP((o) => (o > 0 && o <= v.duration ? o : v.duration));
              }
              v.playbackRate = speed;
            }}
            onTimeUpdate={onTime}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
            onError={() => src && setPlayError(true)}
          />
        )}
      </div>
      <div className="ce-timeline" style={strip ? { backgroundImage: `url("${strip.replace(/["\\\n\r]/g, "")}")` } : undefined}>
        <div className="ce-range" style={{ left: pctOf(inP), width: `calc(${pctOf(outP)} - ${pctOf(inP)})` }} />
        <div className="ce-head" style={{ left: pctOf(now) }} />
        <input
          type="range"
          className="ce-seek"
          min={0}
          max={d}
          step={0.01}
          value={now}
          aria-label={tr("Pozice", "Position")}
          onChange={(e) => seek(Number(e.target.value))}
        />
      </div>
      <div className="ce-controls">
        <button className="icon-btn" onClick={() => (video.current?.paused ? void video.current.play().catch(() => undefined) : video.current?.pause())} aria-label={playing ? tr("Pozastavit", "Pause") : tr("Přehrát", "Play")} title="Space">
          <CIcon name={playing ? "pause" : "play"} />
        </button>
        <button className="icon-btn" onClick={() => setMuted((m) => !m)} aria-label={muted ? tr("Zapnout zvuk", "Unmute") : tr("Ztlumit", "Mute")} title="M">
          <CIcon name={muted ? "mute" : "sound"} />
        </button>
        <button className="btn" onClick={() => setInP(setIn(video.current?.currentTime ?? 0, outP))} title="I">
          {tr("Začátek", "In")} {fmtClipDuration(inP)}
        </button>
        <button className="btn" onClick={() => setOutP(setOut(video.current?.currentTime ?? 0, inP, duration))} title="O">
          {tr("Konec", "Out")} {fmtClipDuration(outP)}
        </button>
        <span className="ce-len" data-testid="ce-len">
          {(outP - inP).toFixed(1)} s
        </span>
      </div>
      <div className="ce-opts">
        <div className="seg ce-speed" role="group" aria-label={tr("Rychlost", "Speed")}>
          {[0.5, 1, 1.5, 2].map((s) => (
            <button key={s} className={speed === s ? "on" : ""} aria-pressed={speed === s} onClick={() => setSpeed(s)}>
              {s}×
            </button>
          ))}
        </div>
        <label className="ce-field">
          <input className="field" value={text} onChange={(e) => setText(e.target.value)} placeholder={tr("Text přes klip (volitelné)", "Caption over the clip (optional)")} aria-label={tr("Text přes klip (volitelné)", "Caption over the clip (optional)")} />
          <small>{tr("Efekty překódují klip", "Effects re-encode the clip")}</small>
        </label>
        <Select
          value={audio}
          label={tr("Zvuk", "Audio")}
          onChange={(v) => setAudio(v as Audio)}
          options={[
            { value: "mix", label: tr("Hra + mikrofon", "Game + mic") },
            { value: "game", label: tr("Jen hra", "Game only") },
            { value: "all", label: tr("Všechny stopy", "All tracks") },
          ]}
        />
        <label className="ce-check" title={tr("Přesný střih na snímek (překóduje, pomalejší)", "Frame-exact cut (re-encodes, slower)")}>
          <input type="checkbox" checked={precise} onChange={(e) => setPrecise(e.target.checked)} />
          {tr("Přesný střih", "Precise cut")}
        </label>
        <label className="ce-check">
          <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} />
          {tr("Nahradit originál", "Replace original")}
        </label>
      </div>
    </Dialog>
  );
}
