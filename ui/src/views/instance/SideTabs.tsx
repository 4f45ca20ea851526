// The mod profiles, worlds, backups and log tabs.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../api";
import { useConfirm } from "../../app/Dialog";
import { Icon } from "../../app/icons";
import { convertFileSrc } from "../../core";
import { plural, tr } from "../../i18n";
import { openPath } from "../../shell";
import { errText, fmtAgo, fmtSize, useActions, useRunning } from "../../store";
import type { Instance } from "../../types";
import { LogBox, useGameLog } from "./LogBox";
import { backupStamp, lineClass, snapshotLabel } from "./logic";
import { useAction } from "../../app/useAction";

/** Runs one command of a tab: its failure toasts; true when it went through. */
function useRun() {
  const { toast } = useActions();
  const [, run] = useAction();
  return useCallback(
    (f: () => Promise<unknown>, done?: string): Promise<boolean> =>
      run(async () => {
        await f();
        if (done) toast(done, "success");
      }),
    [run, toast],
  );
}

/** Opens a folder of the instance that `instance_path` names. */
export function useOpenFolder(id: string) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  return useCallback(
    async (sub: string | null) => {
      await attempt(async () => {
        await openPath(await api.instancePath(id, sub));
      });
    },
    [id, toast],
  );
}

export function ProfilesTab({ inst, reload }: { inst: Instance; reload: () => Promise<void> }) {
  const run = useRun();
  const [name, setName] = useState("");
  const profiles = Object.entries(inst.modProfiles ?? {});
  const save = async (n: string, over: boolean) => {
    const ok = await run(
      () => api.saveModProfile(inst.id, n),
      over ? tr(`Profil ${n} přepsán`, `Profile ${n} overwritten`) : tr(`Profil ${n} uložen`, `Profile ${n} saved`),
    );
    if (ok && !over) setName("");
    await reload();
  };
  const trimmed = name.trim();
  return (
    <div className="ic-tab">
      <p className="ic-muted">
        {tr(
          "Profil = uložená sada zapnutých modů. Třeba jeden na natáčení a jeden na PvP – přepneš je jedním klikem.",
          "A profile = a saved set of enabled mods. Say one for recording and one for PvP – switch between them with one click.",
        )}
      </p>
      <form
        className="ip-new"
        onSubmit={(e) => {
          e.preventDefault();
          if (trimmed) void save(trimmed, false);
        }}
      >
        <input
          className="field"
          placeholder={tr("Název profilu (např. Natáčení)", "Profile name (e.g. Recording)")}
          aria-label={tr("Název profilu", "Profile name")}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <button className="btn btn-primary" type="submit" disabled={!trimmed}>
          {tr("Uložit aktuální mody jako profil", "Save the current mods as a profile")}
        </button>
      </form>
      {profiles.length === 0 ? (
        <div className="empty-state">
          <h2>{tr("Žádné profily", "No profiles")}</h2>
        </div>
      ) : (
        <ul className="ic-list">
          {profiles.map(([p, mods]) => {
            const active = inst.modProfile === p;
            return (
              <li key={p} className="ic-row" data-profile={p}>
                <div className="ic-main">
                  <div className="ic-title">
                    <span className="ic-name">{p}</span>
                    {active && <span className="tag tag-run">{tr("Aktivní", "Active")}</span>}
                  </div>
                  <div className="ic-sub">{`${mods.length} ${plural(mods.length, ["zapnutý mod", "zapnuté mody", "zapnutých modů"], ["enabled mod", "enabled mods"])}`}</div>
                </div>
                {!active && (
                  <button
                    className="btn"
                    aria-label={`${tr("Přepnout", "Switch")}: ${p}`}
                    onClick={async () => {
                      await run(() => api.applyModProfile(inst.id, p), tr(`Přepnuto na ${p}`, `Switched to ${p}`));
                      await reload();
                    }}
                  >
                    {tr("Přepnout", "Switch")}
                  </button>
                )}
                <button className="btn" aria-label={`${tr("Přepsat", "Overwrite")}: ${p}`} onClick={() => save(p, true)}>
                  {tr("Přepsat", "Overwrite")}
                </button>
                <button
                  className="icon-btn"
                  title={tr("Smazat", "Delete")}
                  aria-label={`${tr("Smazat", "Delete")}: ${p}`}
                  onClick={async () => {
                    await run(() => api.deleteModProfile(inst.id, p), tr("Smazáno", "Deleted"));
                    await reload();
                  }}
                >
                  <Icon name="close" size={14} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

interface WorldInfo {
  name: string;
  path: string;
  modified: number;
  size: number;
  icon?: string | null;
}

export function WorldsTab({ inst }: { inst: Instance }) {
  const { play, toast } = useActions();
  const running = useRunning();
  const run = useRun();
  const [worlds, setWorlds] = useState<WorldInfo[] | null>(null);
  const isRunning = running.includes(inst.id);
  useEffect(() => {
    let alive = true;
    api
      .listWorlds(inst.id)
      .then((w) => alive && setWorlds(w as WorldInfo[]))
      .catch((e) => {
        if (!alive) return;
        setWorlds([]);
        toast(errText(e), "error");
      });
    return () => {
      alive = false;
    };
  }, [inst.id, isRunning, toast]);
  if (worlds === null) return <div className="ic-tab" aria-busy="true" />;
  if (worlds.length === 0)
    return (
      <div className="ic-tab">
        <div className="empty-state">
          <h2>{tr("Žádné světy", "No worlds")}</h2>
          <p>{tr("Světy se objeví, až si nějaký ve hře vytvoříš.", "Worlds show up once you create one in the game.")}</p>
        </div>
      </div>
    );
  return (
    <div className="ic-tab">
      <ul className="ic-list">
        {worlds.map((w) => (
          <li key={w.name} className="ic-row" data-world={w.name}>
            {w.icon ? <img className="ic-icon pixel" src={convertFileSrc(w.icon)} alt="" /> : <span className="ic-icon ic-icon-none" aria-hidden="true" />}
            <div className="ic-main">
              <div className="ic-title">
                <span className="ic-name">{w.name}</span>
              </div>
              <div className="ic-sub">{`${fmtAgo(w.modified)} · ${fmtSize(w.size)}`}</div>
            </div>
            <button
              className="btn btn-primary"
              disabled={isRunning}
              title={tr("Spustí hru rovnou v tomhle světě", "Starts the game right in this world")}
              aria-label={`${tr("Hrát", "Play")}: ${w.name}`}
              onClick={() => play(inst.id, `world:${w.name}`)}
            >
              <Icon name="play" size={13} />
              {tr("Hrát", "Play")}
            </button>
            <button
              className="btn"
              aria-label={`${tr("Zálohovat", "Back up")}: ${w.name}`}
              onClick={() => run(() => api.backupWorld(inst.id, w.name), tr(`Záloha světa ${w.name} hotová`, `Backup of world ${w.name} done`))}
            >
              {tr("Zálohovat", "Back up")}
            </button>
            <button
              className="icon-btn"
              title={tr("Složka", "Folder")}
              aria-label={`${tr("Složka", "Folder")}: ${w.name}`}
              onClick={() => api.instancePath(inst.id, `saves/${w.name}`).then(openPath).catch((e) => toast(errText(e), "error"))}
            >
              <Icon name="instances" size={14} />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

interface BackupFile {
  file: string;
  kind: string;
  label: string;
  created: string;
  size: number;
}

export function BackupsTab({ inst }: { inst: Instance }) {
  const { toast } = useActions();
  const run = useRun();
  const confirm = useConfirm();
  const [list, setList] = useState<BackupFile[] | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    try {
      setList((await api.listBackups(inst.id)) as BackupFile[]);
    } catch (e) {
      setList((cur) => cur ?? []);
      toast(errText(e), "error");
    }
  }, [inst.id, toast]);
  useEffect(() => {
    void load();
  }, [load]);
  const world = (b: BackupFile) => b.kind === "world";
  return (
    <div className="ic-tab">
      <p className="ic-muted">
        {tr(
          "Snapshot uloží mody, configy a nastavení instance. Před každou aktualizací modů se vytváří automaticky.",
          "A snapshot saves the instance's mods, configs and settings. One is made automatically before every mod update.",
        )}
      </p>
      <div className="ic-actions">
        <button
          className="btn btn-primary"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await run(() => api.snapshot(inst.id), tr("Snapshot vytvořen", "Snapshot made"));
            setBusy(false);
            await load();
          }}
        >
          {tr("Vytvořit snapshot", "Make a snapshot")}
        </button>
      </div>
      {list === null ? null : list.length === 0 ? (
        <div className="empty-state">
          <h2>{tr("Zatím žádné zálohy", "No backups yet")}</h2>
        </div>
      ) : (
        <ul className="ic-list">
          {list.map((b) => {
            const label = world(b) ? tr(`Svět: ${b.label}`, `World: ${b.label}`) : `Snapshot: ${snapshotLabel(b.label)}`;
            return (
              <li key={b.file} className="ic-row" data-backup={b.file}>
                <div className="ic-main">
                  <div className="ic-title">
                    <span className="ic-name">{label}</span>
                  </div>
                  <div className="ic-sub">{`${backupStamp(b.created)} · ${fmtSize(b.size)}`}</div>
                </div>
                <button
                  className="btn"
                  aria-label={`${tr("Obnovit", "Restore")}: ${label}`}
                  onClick={async () => {
                    const ok = await confirm(
                      tr("Obnovit zálohu?", "Restore the backup?"),
                      world(b)
                        ? tr(`Svět ${b.label} se nahradí zálohou. Aktuální stav světa se nejdřív sám zazálohuje.`, `World ${b.label} is replaced by the backup. Its current state is backed up first.`)
                        : tr("Mody a configy se nahradí snapshotem. Aktuální stav se nejdřív sám zazálohuje.", "Mods and configs are replaced by the snapshot. The current state is backed up first."),
                      tr("Obnovit", "Restore"),
                    );
                    if (!ok) return;
                    await run(() => api.restoreBackup(inst.id, b.file), tr("Obnoveno", "Restored"));
                    await load();
                  }}
                >
                  {tr("Obnovit", "Restore")}
                </button>
                <button
                  className="icon-btn"
                  title={tr("Smazat", "Delete")}
                  aria-label={`${tr("Smazat", "Delete")}: ${label}`}
                  onClick={async () => {
                    await run(() => api.deleteBackup(inst.id, b.file), tr("Záloha smazána", "Backup deleted"));
                    await load();
                  }}
                >
                  <Icon name="close" size={14} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function LogTab({ inst }: { inst: Instance }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const running = useRunning();
  const lines = useGameLog(inst.id);
  const [filter, setFilter] = useState("");
  const [follow, setFollow] = useState(true);
  const openFolder = useOpenFolder(inst.id);
  const isRunning = running.includes(inst.id);
  const copy = async () => {
    await attempt(async () => {
      await navigator.clipboard.writeText(lines.join("\n"));
      toast(tr("Zkopírováno", "Copied"), "success");
    });
  };
  return (
    <div className="ic-tab ic-log">
      <div className="ic-actions">
        <input
          className="field ic-log-filter"
          type="search"
          placeholder={tr("Filtrovat log…", "Filter the log…")}
          aria-label={tr("Filtrovat log…", "Filter the log…")}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <label className="ic-check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} />
          {tr("Sledovat", "Follow")}
        </label>
        <button className="btn" onClick={() => api.openLogsWindow().catch((e) => toast(errText(e), "error"))}>
          {tr("Otevřít v okně", "Open in a window")}
        </button>
        <button className="btn" disabled={lines.length === 0} onClick={copy}>
          {tr("Kopírovat log", "Copy the log")}
        </button>
        <button className="btn" onClick={() => openFolder("logs")}>
          {tr("Složka s logy", "Logs folder")}
        </button>
      </div>
      <LogBox
        lines={lines}
        filter={filter}
        follow={follow}
        lineClass={lineClass}
        label={tr("Log hry", "Game log")}
        empty={isRunning ? tr("Čekám na výstup hry…", "Waiting for game output…") : tr("Log se zobrazí po spuštění hry.", "The log shows once the game starts.")}
      />
    </div>
  );
}
