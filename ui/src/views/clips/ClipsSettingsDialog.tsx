// The recorder's settings: what is kept, its quality, devices and the hotkey.
import { useEffect, useRef, useState } from "react";
import { clips as clipsApi } from "../../api";
import { Dialog, Select } from "../../app/Dialog";
import { listen } from "../../event";
import { tr } from "../../i18n";
import { openDialog } from "../../shell";
import { errText, useActions } from "../../store";
import type { ClipsPage } from "./ClipsView";
import { captureKey, fmtBuffer, fmtOffset, fmtPercent, memEstimate, strs, type ClipsSettings } from "./logic";
import { useAction } from "../../app/useAction";

interface Monitor {
  index: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
}
function readDevices(raw: unknown): { outputs: string[]; inputs: string[] } {
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    const r = raw as Record<string, unknown>;
    return { outputs: strs(r.outputs), inputs: strs(r.inputs) };
  }
  return { outputs: [], inputs: [] };
}

function Toggle({ label, checked, onChange, disabled, hint }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; hint?: string }) {
  return (
    <label className="cs-toggle">
      <span>
        {label}
        {hint && <small>{hint}</small>}
      </span>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

/** A slider that shows its value while dragged and saves when released. */
function Slider({ label, value, min, max, step, fmt, onSave, hint }: { label: string; value: number; min: number; max: number; step: number; fmt: (v: number) => string; onSave: (v: number) => void; hint?: (v: number) => string }) {
  const [v, setV] = useState(value);
  const dirty = useRef(false);
  useEffect(() => {
    if (!dirty.current) setV(value);
  }, [value]);
  const commit = () => {
    if (!dirty.current) return;
    dirty.current = false;
    onSave(v);
  };
  return (
    <label className="cs-slider">
      <span className="cs-slider-head">
        {label} <b>{fmt(v)}</b>
      </span>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={v}
        onChange={(e) => {
          dirty.current = true;
          setV(Number(e.target.value));
        }}
        onPointerUp={commit}
        onKeyUp={commit}
        onBlur={commit}
      />
      {hint && <small>{hint(v)}</small>}
    </label>
  );
}

function HotkeyField({ value, onSave }: { value: string; onSave: (k: string) => void }) {
  const [listening, setListening] = useState(false);
  return (
    <button
      className={`btn cs-hotkey${listening ? " on" : ""}`}
      onClick={() => setListening(true)}
      onBlur={() => setListening(false)}
      onKeyDown={(e) => {
        if (!listening) return;
        const r = captureKey(e);
        if (r.kind === "leave") {
          setListening(false); // Tab goes on to the next control
          return;
        }
        e.preventDefault();
        e.stopPropagation();
        if (r.kind === "cancel") setListening(false);
        else if (r.kind === "key") {
          setListening(false);
          if (r.hotkey !== value) onSave(r.hotkey);
        }
      }}
      aria-label={tr("Klávesa pro uložení klipu", "Save clip hotkey")}
    >
      {listening ? tr("Stiskni klávesu…", "Press a key…") : <kbd className="clips-kbd">{value}</kbd>}
    </button>
  );
}

export function ClipsSettingsDialog({ page, onClose }: { page: ClipsPage; onClose: () => void }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const s = page.settings;
  const st = page.status;
  const [monitors, setMonitors] = useState<Monitor[]>([]);
  const [devices, setDevices] = useState<{ outputs: string[]; inputs: string[] }>({ outputs: [], inputs: [] });
  const [voicePct, setVoicePct] = useState<number | null>(null);
  const [level, setLevel] = useState(0);
  const [heard, setHeard] = useState<string | null>(null);
  const [log, setLog] = useState<string[] | null>(null);
  useEffect(() => {
    clipsApi
      .monitors()
      .then((m) => setMonitors(Array.isArray(m) ? (m as Monitor[]) : []))
      .catch(() => undefined);
    clipsApi
      .devices()
      .then((d) => setDevices(readDevices(d)))
      .catch(() => undefined);
    const subs = [
      listen<unknown>("voice-level", (e) => setLevel(Math.max(0, Math.min(1, Number(e.payload) || 0)))),
      listen<unknown>("voice-heard", (e) => setHeard(typeof e.payload === "string" ? e.payload : String((e.payload as { text?: unknown })?.text ?? ""))),
      listen<{ done?: number; total?: number }>("voice-progress", (e) => {
        const p = e.payload;
        if (p && Number(p.total) > 0) setVoicePct(Math.min(100, (Number(p.done) / Number(p.total)) * 100));
      }),
    ];
    return () => subs.forEach((u) => u.then((f) => f()));
  }, []);
  const set = (patch: Partial<ClipsSettings>) => void page.saver.change(patch);
  const installVoice = async () => {
    setVoicePct(0);
    try {
      await clipsApi.installVoice(String(s?.voiceLang ?? "en"));
      toast(tr("Hlasové klipy jsou připravené", "Voice clips are ready"), "success");
      await page.refreshStatus();
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setVoicePct(null);
    }
  };
  const pickDir = async () => {
    await attempt(async () => {
      const p = await openDialog({ directory: true, defaultPath: String(s?.clipsDir ?? "") });
      if (typeof p === "string" && p) set({ clipsDir: p });
    });
  };
  if (!s) return null;
  const n = (k: string, d: number) => (typeof s[k] === "number" ? (s[k] as number) : d);
  const b = (k: string) => s[k] === true;
  const voiceLang = s.voiceLang === "cs" ? "cs" : "en";
  return (
    <Dialog wide title={tr("Nastavení Clips", "Clips settings")} onClose={onClose} className="clips-settings clips-modal">
      <Toggle label={tr("Nahrávat při hraní Minecraftu", "Record while playing Minecraft")} checked={b("enabled")} onChange={(v) => set({ enabled: v })} />
      <div className="cs-row">
        <span>
          {tr("Klávesa pro uložení klipu", "Save clip hotkey")}
          <small className={st?.hotkeyError ? "cs-bad" : ""}>
            {st?.hotkeyError ??
              tr(
                "Globálně funguje na X11. Na Waylandu si ji nastav jako zkratku systému: zarvo-client --save-clip.",
                "Works globally on X11. On Wayland bind it as a system shortcut: zarvo-client --save-clip.",
              )}
          </small>
        </span>
        <HotkeyField value={String(s.hotkey || "F8")} onSave={(k) => set({ hotkey: k })} />
      </div>

      <h3 className="cs-h">{tr("Uložit klip hlasem", "Save clips by voice")}</h3>
      <p className="cs-note">
        {voiceLang === "cs"
          ? tr(
              "Řekni „Natoč to“, „uložit to“ nebo „zachytit“ a klip se uloží; „udělej fotku“ udělá screenshot. Název launcheru na začátku je volitelný. Rozpoznávání běží offline a jen při hraní.",
              "Say “Natoč to”, “uložit to” or “zachytit” to save a clip; “udělej fotku” takes a screenshot. The launcher's name in front is optional. Recognition runs offline, only while you play.",
            )
          : tr(
              "Řekni „Clip that“, „save that“ nebo „grab that“ a klip se uloží; „screenshot“ nebo „take a picture“ udělá screenshot. Název launcheru na začátku je volitelný. Rozpoznávání běží offline a jen při hraní.",
              "Say “Clip that”, “save that” or “grab that” to save a clip; “screenshot” or “take a picture” takes a screenshot. The launcher's name in front is optional. Recognition runs offline, only while you play.",
            )}
      </p>
      {b("voice") && st && !st.voiceInstalled ? (
        <div className="cs-row">
          <span>{tr("Uložit klip hlasem", "Save clips by voice")}</span>
          <button className="btn" onClick={installVoice} disabled={voicePct !== null}>
            {voicePct !== null ? `${Math.round(voicePct)} %` : tr("Stáhnout (≈55 MB)", "Download (≈55 MB)")}
          </button>
        </div>
      ) : (
        <Toggle label={tr("Uložit klip hlasem", "Save clips by voice")} checked={b("voice")} onChange={(v) => set({ voice: v })} />
      )}
      <div className="cs-row">
        <span>{tr("Jazyk hlasového příkazu", "Voice command language")}</span>
        <select className="field cs-select" disabled={!b("voice")} value={voiceLang} onChange={(e) => set({ voiceLang: e.target.value })} aria-label={tr("Jazyk hlasového příkazu", "Voice command language")}>
          <option value="en">English – „clip that“</option>
          <option value="cs">Čeština – „natoč to“ (řekni to samostatně)</option>
        </select>
      </div>
      {st?.voiceError && <p className="cs-bad">{tr(`Hlasové klipy nejdou spustit: ${st.voiceError}`, `Voice clips can't start: ${st.voiceError}`)}</p>}
      {b("voice") && st?.voiceInstalled && (
        <div className="cs-voice">
          <div className="cs-meter" role="meter" aria-label={tr("Hlasitost", "Level")} aria-valuemin={0} aria-valuemax={1} aria-valuenow={level}>
            <span style={{ width: `${level * 100}%` }} />
          </div>
          <small>{heard !== null ? tr(`Slyšel jsem: „${heard}“`, `I heard: „${heard}“`) : tr("Mluv do mikrofonu, launcher musí být v popředí nebo musí běžet hra.", "Speak into the microphone; the launcher must be in front or a game must run.")}</small>
        </div>
      )}

      <h3 className="cs-h">{tr("Automatické klipy", "Automatic clips")}</h3>
      <p className="cs-note">{tr("Zarvo Mod sám uloží klip, když se něco stane.", "Zarvo Mod saves a clip by itself when something happens.")}</p>
      <Toggle label={tr("Zabití hráče", "Player kill")} checked={b("autoKill")} onChange={(v) => set({ autoKill: v })} />
      <Toggle label={tr("Smrt", "Death")} checked={b("autoDeath")} onChange={(v) => set({ autoDeath: v })} />
      <Toggle label={tr("Achievement", "Advancement")} checked={b("autoAdvancement")} onChange={(v) => set({ autoAdvancement: v })} />

      <h3 className="cs-h">{tr("Nahrávání", "Recording")}</h3>
      <Slider
        label={tr("Délka klipu", "Clip length")}
        value={n("bufferSecs", 30)}
        min={15}
        max={300}
        step={5}
        fmt={fmtBuffer}
        onSave={(v) => set({ bufferSecs: v })}
        hint={(v) => tr(`Kolik sekund zpátky se uloží · ≈ ${memEstimate(v, n("postSecs", 0), String(s.quality))} MB RAM`, `How many seconds back are saved · ≈ ${memEstimate(v, n("postSecs", 0), String(s.quality))} MB RAM`)}
      />
      <div className="cs-row">
        <span>{tr("Kvalita", "Quality")}</span>
        <div className="seg" role="group" aria-label={tr("Kvalita", "Quality")}>
          {(
            [
              ["small", tr("Menší", "Smaller")],
              ["balanced", tr("Vyvážená", "Balanced")],
              ["high", tr("Nejvyšší", "Highest")],
            ] as const
          ).map(([k, l]) => (
            <button key={k} className={s.quality === k ? "on" : ""} aria-pressed={s.quality === k} onClick={() => set({ quality: k })}>
              {l}
            </button>
          ))}
        </div>
      </div>
      <div className="cs-row">
        <span>{tr("Snímky za sekundu", "Frame rate")}</span>
        <div className="seg" role="group" aria-label={tr("Snímky za sekundu", "Frame rate")}>
          {[30, 60, 120].map((f) => (
            <button key={f} className={s.fps === f ? "on" : ""} aria-pressed={s.fps === f} onClick={() => set({ fps: f })}>
              {f}
            </button>
          ))}
        </div>
      </div>
      {monitors.length > 0 && (
        <div className="cs-row">
          <span>{tr("Monitor", "Monitor")}</span>
          <Select
            label={tr("Monitor", "Monitor")}
            value={String(n("monitor", 0))}
            onChange={(v) => set({ monitor: Number(v) })}
            options={monitors.map((m) => ({ value: String(m.index), label: `${m.name} ${m.width}×${m.height}${m.primary ? tr(" (hlavní)", " (primary)") : ""}` }))}
          />
        </div>
      )}
      <Toggle label={tr("Nahrávat kurzor myši", "Record mouse cursor")} checked={b("drawMouse")} onChange={(v) => set({ drawMouse: v })} />
      <Slider label={tr("Dotočit po stisku", "Keep recording after the press")} value={n("postSecs", 0)} min={0} max={5} step={0.5} fmt={(v) => `${v} s`} onSave={(v) => set({ postSecs: v })} />

      <h3 className="cs-h">{tr("Zvuk", "Audio")}</h3>
      <Toggle label={tr("Zvuk počítače", "PC audio")} checked={b("gameAudio")} onChange={(v) => set({ gameAudio: v })} />
      <DeviceChoice value={String(s.gameDevice ?? "")} options={devices.outputs} label={tr("Výstupní zařízení", "Output device")} onChange={(v) => set({ gameDevice: v })} />
      <Toggle label={tr("Mikrofon", "Microphone")} checked={b("mic")} onChange={(v) => set({ mic: v })} />
      <DeviceChoice value={String(s.micDevice ?? "")} options={devices.inputs} label={tr("Mikrofon", "Microphone")} onChange={(v) => set({ micDevice: v })} />
      <Slider label={tr("Hlasitost mikrofonu v mixu", "Microphone volume in the mix")} value={n("micVolume", 1)} min={0} max={2} step={0.05} fmt={fmtPercent} onSave={(v) => set({ micVolume: v })} />
      <Slider
        label={tr("Posun zvuku", "Audio offset")}
        value={n("audioOffsetMs", 0)}
        min={-300}
        max={300}
        step={10}
        fmt={fmtOffset}
        onSave={(v) => set({ audioOffsetMs: v })}
        hint={() => tr("Kladné = zvuk později.", "Positive = sound later.")}
      />

      <h3 className="cs-h">{tr("Klipy a notifikace", "Clips & notifications")}</h3>
      <div className="cs-row">
        <span className="cs-dir">{String(s.clipsDir ?? "")}</span>
        <button className="btn" onClick={pickDir}>
          {tr("Změnit", "Change")}
        </button>
      </div>
      <Toggle label={tr("Třídit do složek podle instance", "Sort into folders by instance")} checked={b("gameFolders")} onChange={(v) => set({ gameFolders: v })} />
      <div className="cs-row">
        <Toggle label={tr("Notifikace ve hře", "In-game notification")} checked={b("overlay")} onChange={(v) => set({ overlay: v })} />
        <button className="btn" onClick={() => clipsApi.testNotification().catch((e) => toast(errText(e), "error"))}>
          {tr("Vyzkoušet", "Try it")}
        </button>
      </div>
      <Toggle label={tr("Zvuk po uložení", "Sound when saved")} checked={b("sound")} onChange={(v) => set({ sound: v })} />

      <h3 className="cs-h">{tr("Diagnostika", "Diagnostics")}</h3>
      <button
        className="btn"
        onClick={async () => {
          if (log) return setLog(null);
          await attempt(async () => {
            const l = await clipsApi.log();
            setLog(strs(l));
          });
        }}
      >
        {log ? tr("Skrýt log", "Hide log") : tr("Zobrazit log", "Show log")}
      </button>
      {log && <pre className="cs-log">{log.length ? log.join("\n") : tr("(prázdný)", "(empty)")}</pre>}
    </Dialog>
  );
}

function DeviceChoice({ value, options, label, onChange }: { value: string; options: string[]; label: string; onChange: (v: string) => void }) {
  return (
    <div className="cs-row">
      <span>{label}</span>
      <Select
        label={label}
        value={value}
        onChange={onChange}
        options={[{ value: "", label: tr("Výchozí", "Default") }, ...options.filter((o) => o !== "").map((o) => ({ value: o, label: o }))]}
      />
    </div>
  );
}
