// The recording page: recording mode per instance, the OBS link, streamer mode
// and the instances' replays, videos and screenshots.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../api";
import { plural, tr } from "../../i18n";
import { openPath } from "../../shell";
import { errText, fmtAgo, fmtDuration, fmtSize, LOADER_LABEL, useActions, useInstances, useSettings } from "../../store";
import type { Instance } from "../../types";
import { picSrc } from "../clips/logic";
import "./recording.css";
import { useAction } from "../../app/useAction";

export interface MediaItem {
  path: string;
  name: string;
  instance: string;
  instanceName: string;
  world: string;
  durationSecs: number | null;
  size: number;
  modified: number;
}
export type MediaKind = "replay" | "video" | "screenshot";

export function readMedia(raw: unknown): MediaItem[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((m): m is Record<string, unknown> => !!m && typeof m === "object" && typeof m.path === "string" && m.path !== "")
    .map((m) => ({
      path: m.path as string,
      name: typeof m.name === "string" ? m.name : "",
      instance: typeof m.instance === "string" ? m.instance : "",
      instanceName: typeof m.instanceName === "string" ? m.instanceName : "",
      world: typeof m.world === "string" ? m.world : "",
      durationSecs: typeof m.durationSecs === "number" ? m.durationSecs : null,
      size: typeof m.size === "number" ? m.size : 0,
      modified: typeof m.modified === "number" ? m.modified : 0,
    }));
}

/** Scene choices: none, the saved one, then the tested ones, each once. */
export function sceneOptions(saved: string, tested: string[]): { value: string; label: string }[] {
  const names = [...new Set([saved, ...tested].filter((s) => s !== ""))];
  return [{ value: "", label: tr("— nepřepínat —", "— don't switch —") }, ...names.map((n) => ({ value: n, label: n }))];
}

export default function RecordingView() {
  const { saveSettings, reloadInstances, go, play, toast } = useActions();
  const [, attempt] = useAction();
  const settings = useSettings();
  const instances = useInstances();
  const [kind, setKind] = useState<MediaKind>("replay");
  const [items, setItems] = useState<MediaItem[] | null>(null);
  const [scenes, setScenes] = useState<string[]>([]);
  const [url, setUrl] = useState(settings?.obsUrl ?? "");
  const [pass, setPass] = useState(settings?.obsPassword ?? "");
  const [testing, setTesting] = useState(false);
  useEffect(() => {
    setUrl(settings?.obsUrl ?? "");
    setPass(settings?.obsPassword ?? "");
  }, [settings?.obsUrl, settings?.obsPassword]);

  const load = useCallback(async () => {
    try {
      setItems(readMedia(await api.listMedia(kind)));
    } catch (e) {
      setItems([]);
      toast(errText(e), "error");
    }
  }, [kind, toast]);
  useEffect(() => {
    setItems(null);
    void load();
  }, [load]);

  const setMode = async (inst: Instance, on: boolean) => {
    await attempt(async () => {
      await api.updateInstance({ ...inst, recordingMode: on as unknown as string });
      await reloadInstances();
    });
  };
  const test = async () => {
    setTesting(true);
    try {
      await saveSettings({ obsUrl: url, obsPassword: pass });
      const got = await api.obsTest();
      const names = Array.isArray(got) ? got.filter((s): s is string => typeof s === "string") : [];
      setScenes(names);
      toast(tr("OBS připojeno", "OBS connected") + ` (${names.length} ${plural(names.length, ["scéna", "scény", "scén"], ["scene", "scenes"])})`, "success");
    } catch (e) {
      // The error text is the back end's; the password never goes into it.
      toast(errText(e), "error");
    } finally {
      setTesting(false);
    }
  };
  const del = async (m: MediaItem) => {
    await attempt(async () => {
      await api.deleteMedia(m.path);
      await load();
    });
  };
  const streamer = !!settings?.streamerMode;

  return (
    <div className="rec-page">
      <section className="rec-card">
        <h2>{tr("Režim natáčení", "Recording mode")}</h2>
        <p className="rec-note">
          {tr(
            "Vypne houpání kamery, změnu FOV při běhu a zkreslení obrazu. Po vypnutí se vrátí tvoje původní nastavení hry.",
            "Turns off view bobbing, FOV change when sprinting and screen distortion. Your original game settings come back when you turn it off.",
          )}
        </p>
        <ul className="rec-insts">
          {instances.map((i) => {
            const on = (i.recordingMode as unknown) === true;
            return (
              <li key={i.id} className="rec-inst">
                <button className="rec-inst-open" onClick={() => go({ page: "instance", id: i.id })}>
                  <span className="rec-inst-name" title={i.name}>
                    {i.name}
                  </span>
                  <span className="rec-inst-meta">
                    {LOADER_LABEL[i.loader] ?? i.loader} {i.mcVersion}
                  </span>
                  {on && <span className="rec-badge">● REC</span>}
                </button>
                <input type="checkbox" role="switch" checked={on} aria-label={`${tr("Režim natáčení", "Recording mode")}: ${i.name}`} onChange={(e) => void setMode(i, e.target.checked)} />
              </li>
            );
          })}
        </ul>
      </section>

      <section className="rec-card">
        <div className="rec-row">
          <div>
            <h2>{tr("Propojení s OBS", "OBS integration")}</h2>
            <p className="rec-note">
              {tr(
                "V OBS: Nástroje → Nastavení WebSocket serveru → Povolit. Zkopíruj heslo sem.",
                "In OBS: Tools → WebSocket Server Settings → Enable. Copy the password here.",
              )}
            </p>
          </div>
          <input type="checkbox" role="switch" checked={!!settings?.obsEnabled} aria-label={tr("Propojení s OBS", "OBS integration")} onChange={(e) => void saveSettings({ obsEnabled: e.target.checked })} />
        </div>
        {settings?.obsEnabled && (
          <div className="rec-obs">
            <label>
              {tr("Adresa", "Address")}
              <input className="field" value={url} onChange={(e) => setUrl(e.target.value)} onBlur={() => url !== settings.obsUrl && void saveSettings({ obsUrl: url })} />
            </label>
            <label>
              {tr("Heslo", "Password")}
              <input className="field" type="password" autoComplete="off" value={pass} onChange={(e) => setPass(e.target.value)} onBlur={() => pass !== settings.obsPassword && void saveSettings({ obsPassword: pass })} />
            </label>
            <button className="btn" onClick={test} disabled={testing}>
              {tr("Otestovat spojení", "Test connection")}
            </button>
            <label className="rec-row">
              <span>{tr("Automaticky nahrávat", "Record automatically")}</span>
              <input type="checkbox" role="switch" checked={!!settings.obsAutoRecord} onChange={(e) => void saveSettings({ obsAutoRecord: e.target.checked })} />
            </label>
            <label>
              {tr("Přepnout na scénu", "Switch to scene")}
              <select className="field" value={settings.obsScene ?? ""} onChange={(e) => void saveSettings({ obsScene: e.target.value })}>
                {sceneOptions(settings.obsScene ?? "", scenes).map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            </label>
          </div>
        )}
      </section>

      <section className="rec-card">
        <label className="rec-row">
          <span>
            <h2>{tr("Streamer mód", "Streamer mode")}</h2>
            <span className="rec-note">
              {tr(
                "Skryje adresy serverů, UUID a názvy světů v launcheru, když ho ukazuješ na streamu.",
                "Hides server addresses, UUIDs and world names in the launcher while you show it on stream.",
              )}
            </span>
          </span>
          <input type="checkbox" role="switch" checked={streamer} onChange={(e) => void saveSettings({ streamerMode: e.target.checked })} />
        </label>
      </section>

      <div className="seg rec-tabs" role="tablist">
        {(
          [
            ["replay", tr("Replaye", "Replays") + " (Flashback)"],
            ["video", tr("Videa", "Videos")],
            ["screenshot", tr("Screenshoty", "Screenshots")],
          ] as const
        ).map(([k, label]) => (
          <button key={k} role="tab" aria-selected={kind === k} className={kind === k ? "on" : ""} title={label} onClick={() => setKind(k)}>
            {label}
          </button>
        ))}
      </div>
      {kind === "replay" && <p className="rec-note">{tr("Replaye otevřeš ve hře v menu Flashback", "Open replays in-game from the Flashback menu")}</p>}
      {items === null ? null : items.length === 0 ? (
        <div className="rec-empty">{tr("Nic tu není", "Nothing here")}</div>
      ) : kind === "screenshot" ? (
        <div className="rec-gallery">
          {items.map((m) => (
            <figure key={m.path} className="rec-shot">
              <button onClick={() => void openPath(m.path).catch((e) => toast(errText(e), "error"))} aria-label={m.name}>
                <img src={picSrc(m.path) ?? undefined} alt="" loading="lazy" />
              </button>
              <figcaption>
                <span>{m.instanceName}</span> · <span>{fmtAgo(m.modified)}</span>
                <button className="btn btn-ghost" onClick={() => void del(m)}>
                  {tr("Smazat", "Delete")}
                </button>
              </figcaption>
            </figure>
          ))}
        </div>
      ) : (
        <ul className="rec-list">
          {items.map((m) => (
            <li key={m.path} className="rec-item">
              <span className="rec-item-name">{m.name}</span>
              <span className="rec-item-meta">
                {m.instanceName}
                {!streamer && m.world && <span className="rec-world"> · {m.world}</span>}
                {m.durationSecs != null && ` · ${fmtDuration(m.durationSecs)}`} · {fmtSize(m.size)} · {fmtAgo(m.modified)}
              </span>
              {kind === "video" ? (
                <button className="btn" onClick={() => void openPath(m.path).catch((e) => toast(errText(e), "error"))}>
                  {tr("Přehrát", "Play")}
                </button>
              ) : (
                <button className="btn" disabled={!m.instance} onClick={() => void play(m.instance)}>
                  {tr("Otevřít hru", "Open game")}
                </button>
              )}
              <button className="btn btn-ghost" onClick={() => void del(m)}>
                {tr("Smazat", "Delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
