// The new-instance dialog: a new instance from presets, or an import from a
// pack file, a Lunar profile or a share code.
import { useEffect, useMemo, useState } from "react";
import { api } from "../../api";
import { Dialog } from "../../app/Dialog";
import { tr } from "../../i18n";
import { openDialog } from "../../shell";
import { errText, useActions } from "../../store";
import type { NewInstance } from "../../api";
import type { GameVersion, Instance, LoaderVersion } from "../../types";
import { IconPicker } from "./IconPicker";
import { InstanceIcon, LineIcon } from "./InstanceIcon";
import {
  createArgs,
  firstRelease,
  keepVersion,
  LOADERS,
  loaderLabel,
  lunarFolderProfile,
  lunarImportable,
  offeredVersions,
  OPTIMIZE_MODS,
  PRESETS,
  setOptimize,
  showLoaderHint,
  togglePreset,
  vanillaBlocked,
  versionLabel,
  type Choice,
} from "./newInstance";

interface LunarProfile {
  path: string;
  name: string;
  mcVersion: string;
  mods?: number;
}

export default function NewInstanceDialog({ onClose }: { onClose: () => void }) {
  const [tab, setTab] = useState<"create" | "import">("create");
  const [busy, setBusy] = useState(false);
  // An instance made with something left undone: the dialog names it before
  // it lets the user go on, rather than a plain "ready".
  const [partly, setPartly] = useState<NewInstance | null>(null);
  const finish = useFinish(onClose);
  if (partly)
    return (
      <Dialog title={tr("Nová instance", "New instance")} onClose={() => void finish(partly, null)} wide className="new-inst">
        <div className="ni-problems" role="alert">
          <p>
            <b>{tr(`Instance ${partly.name} je vytvořená, ale něco se nepodařilo:`, `Instance ${partly.name} was created, but some things failed:`)}</b>
          </p>
          <ul>
            {partly.problems.map((p, i) => (
              <li key={i}>{p}</li>
            ))}
          </ul>
        </div>
        <div className="ni-foot">
          <button className="btn btn-primary" onClick={() => void finish(partly, null)}>
            {tr("Otevřít instanci", "Open the instance")}
          </button>
        </div>
      </Dialog>
    );
  return (
    <Dialog title={tr("Nová instance", "New instance")} onClose={() => !busy && onClose()} wide className="new-inst">
      <div className="seg ni-tabs" role="tablist">
        <button role="tab" aria-selected={tab === "create"} className={tab === "create" ? "on" : ""} disabled={busy} onClick={() => setTab("create")}>
          {tr("Vytvořit novou", "Create new")}
        </button>
        <button role="tab" aria-selected={tab === "import"} className={tab === "import" ? "on" : ""} disabled={busy} onClick={() => setTab("import")}>
          {tr("Importovat", "Import")}
        </button>
      </div>
      {tab === "create" ? (
        <CreateTab busy={busy} setBusy={setBusy} onClose={onClose} onPartly={setPartly} />
      ) : (
        <ImportTab busy={busy} setBusy={setBusy} onClose={onClose} onPartly={setPartly} />
      )}
    </Dialog>
  );
}

type TabProps = { busy: boolean; setBusy: (b: boolean) => void; onClose: () => void; onPartly: (inst: NewInstance) => void };

function useFinish(onClose: () => void) {
  const { reloadInstances, toast, go } = useActions();
  return async (inst: Instance, text: string | null) => {
    await reloadInstances().catch(() => undefined);
    if (text !== null) toast(text, "success");
    onClose();
    go({ page: "instance", id: inst.id });
  };
}

function CreateTab({ busy, setBusy, onClose, onPartly }: TabProps) {
  const { toast } = useActions();
  const finish = useFinish(onClose);
  const [versions, setVersions] = useState<GameVersion[]>([]);
  const [c, setC] = useState<Choice>({ presets: [], loader: "vanilla", version: "", optimize: true });
  const [snapshots, setSnapshots] = useState(false);
  const [name, setName] = useState("");
  const [icon, setIcon] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const [loaderVersions, setLoaderVersions] = useState<LoaderVersion[] | null>(null);
  const [loaderMsg, setLoaderMsg] = useState<string | null>(null);
  const [loaderVersion, setLoaderVersion] = useState("");

  useEffect(() => {
    let alive = true;
    api
      .gameVersions()
      .then((v) => {
        if (!alive) return;
        setVersions(v);
        setC((cur) => ({ ...setOptimize(cur, cur.optimize), version: cur.version || firstRelease(v) }));
      })
      .catch((e) => alive && toast(errText(e), "error"));
    return () => {
      alive = false;
    };
  }, [toast]);

  // A changed offer moves the version onto an offered one.
  useEffect(() => {
    const v = keepVersion(c, versions, snapshots);
    if (v !== c.version) setC((cur) => ({ ...cur, version: v }));
  }, [c, versions, snapshots]);

  useEffect(() => {
    setLoaderVersion("");
    setLoaderVersions(null);
    setLoaderMsg(null);
    if (c.loader === "vanilla" || !c.version) return;
    let alive = true;
    api
      .loaderVersions(c.loader, c.version)
      .then((list) => {
        if (!alive) return;
        setLoaderVersions(list);
        setLoaderMsg(list.length ? null : tr(`${loaderLabel(c.loader)} pro ${c.version} zatím neexistuje`, `${loaderLabel(c.loader)} for ${c.version} doesn't exist yet`));
      })
      .catch(() => alive && setLoaderMsg(tr("Nepodařilo se načíst verze loaderu", "Couldn't load the loader versions")));
    return () => {
      alive = false;
    };
  }, [c.loader, c.version]);

  const { list: offered, modOnly } = useMemo(() => offeredVersions(c, versions, snapshots), [c, versions, snapshots]);
  const canCreate = !busy && !!c.version && !vanillaBlocked(c) && (c.loader === "vanilla" || !loaderMsg);

  const create = async () => {
    if (!canCreate) return;
    const a = createArgs(c, name, icon, loaderVersion);
    setBusy(true);
    try {
      const inst = await api.createInstance(a.instance, a.packs, a.optimize);
      setBusy(false);
      if (inst.problems?.length) return onPartly(inst);
      await finish(inst, tr(`Instance ${inst.name} je připravená`, `Instance ${inst.name} is ready`));
    } catch (e) {
      setBusy(false);
      toast(errText(e), "error");
    }
  };

  return (
    <>
      <form
        className="ni-create"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <fieldset disabled={busy} className="ni-fields">
          <div className="ni-presets" role="group" aria-label={tr("Balíčky", "Packs")}>
            {PRESETS.map((p) => {
              const on = c.presets.includes(p.id);
              return (
                <button type="button" key={p.id} className={`ni-preset${on ? " on" : ""}`} aria-pressed={on} onClick={() => setC(togglePreset(c, p.id, versions))}>
                  <span className="ni-preset-ico">
                    <LineIcon name={p.icon} size={20} />
                  </span>
                  <span className="ni-preset-title">{p.title}</span>
                  <span className="ni-preset-text">{tr(p.cs, p.en)}</span>
                </button>
              );
            })}
          </div>

          <label className="ni-switch">
            <input type="checkbox" role="switch" checked={c.optimize} onChange={(e) => setC(setOptimize(c, e.target.checked))} />
            <span>
              <b>{tr("Optimalizace (Max FPS)", "Optimisation (Max FPS)")}</b>
              <small>{OPTIMIZE_MODS}</small>
            </span>
          </label>

          <div className="ni-row">
            <button type="button" className="ni-icon-btn" onClick={() => setPicking(true)} aria-label={tr("Ikona instance", "Instance icon")} title={tr("Ikona instance", "Instance icon")}>
              <InstanceIcon icon={icon ?? "mc:diamond"} box={44} />
            </button>
            <label className="ni-name">
              <span>{tr("Název", "Name")}</span>
              <input className="field" value={name} placeholder={tr("Moje instance", "My instance")} onChange={(e) => setName(e.target.value)} maxLength={80} />
            </label>
          </div>

          <div className="ni-label">Loader</div>
          <div className="ni-chips" role="radiogroup" aria-label="Loader">
            {LOADERS.map((l) => (
              <button
                type="button"
                key={l}
                role="radio"
                aria-checked={c.loader === l}
                className={`chip${c.loader === l ? " on" : ""}`}
                disabled={l === "vanilla" && (c.presets.length > 0 || c.optimize)}
                onClick={() => setC({ ...c, loader: l })}
              >
                {loaderLabel(l)}
              </button>
            ))}
          </div>
          {showLoaderHint(c) && (
            <p className="ni-hint">
              {tr(
                `Flashback, Iris a většina cinematic modů jsou pro Fabric — na ${loaderLabel(c.loader)} se nainstaluje jen to, co existuje.`,
                `Flashback, Iris and most cinematic mods are made for Fabric — on ${loaderLabel(c.loader)} only what exists gets installed.`,
              )}
            </p>
          )}

          <div className="ni-grid2">
            <label>
              <span className="ni-label">{tr("Verze hry", "Game version")}</span>
              <select className="field" value={c.version} onChange={(e) => setC({ ...c, version: e.target.value })}>
                {offered.map((v) => (
                  <option key={v.id} value={v.id}>
                    {versionLabel(v)}
                  </option>
                ))}
              </select>
            </label>
            {c.loader !== "vanilla" && (
              <label>
                <span className="ni-label">{tr("Verze loaderu", "Loader version")}</span>
                <select className="field" value={loaderVersion} onChange={(e) => setLoaderVersion(e.target.value)} disabled={!!loaderMsg}>
                  <option value="">{tr("Doporučená (automaticky)", "Recommended (automatic)")}</option>
                  {(loaderVersions ?? []).slice(0, 80).map((v) => (
                    <option key={v.version} value={v.version}>
                      {v.stable ? v.version : `${v.version} (beta)`}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </div>
          {modOnly ? (
            <p className="ni-hint">{tr("Balíčky jsou jen pro verze, které podporuje Zarvo Client.", "Packs exist only for versions Zarvo Client supports.")}</p>
          ) : (
            <label className="ni-check">
              <input type="checkbox" checked={snapshots} onChange={(e) => setSnapshots(e.target.checked)} />
              {tr("snapshoty", "snapshots")}
            </label>
          )}
        </fieldset>
        <div className="ni-foot">
          {/* Beside Create, which it keeps disabled: in the body it could sit scrolled under this footer. */}
          {c.loader !== "vanilla" && loaderMsg && (
            <p className="ni-error ni-why" role="alert">
              {loaderMsg}
            </p>
          )}
          {busy && (
            <span className="ni-busy">
              <span className="spinner" aria-hidden="true" />
              {tr("Stahuji mody — může to chvíli trvat…", "Downloading mods — this may take a while…")}
            </span>
          )}
          <button type="submit" className="btn btn-primary" disabled={!canCreate}>
            {tr("Vytvořit", "Create")}
          </button>
        </div>
      </form>
        {picking && (
          <IconPicker
            value={icon ?? ""}
            onClose={() => setPicking(false)}
            onApply={(v) => {
              setIcon(v);
              setPicking(false);
            }}
          />
        )}
    </>
  );
}

/** The versions offered for a Lunar profile: releases Fabric mods exist for, and the profile's own. */
function lunarVersions(all: GameVersion[], own: string): string[] {
  const ok = all.filter((v) => v.kind === "release" && lunarImportable(v.id)).map((v) => v.id);
  return ok.includes(own) ? ok : [own, ...ok];
}

function ImportTab({ busy, setBusy, onClose, onPartly }: TabProps) {
  const { toast } = useActions();
  const finish = useFinish(onClose);
  const [code, setCode] = useState("");
  const [profiles, setProfiles] = useState<LunarProfile[] | null>(null);
  const [versions, setVersions] = useState<GameVersion[]>([]);
  const [chosen, setChosen] = useState<Record<string, string>>({});

  useEffect(() => {
    let alive = true;
    api
      .lunarProfiles()
      .then((l) => alive && setProfiles((l as LunarProfile[]).filter((p) => p && typeof p.path === "string")))
      .catch(() => alive && setProfiles([]));
    api
      .gameVersions()
      .then((v) => alive && setVersions(v))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  const run = async (work: () => Promise<Instance | NewInstance>) => {
    setBusy(true);
    try {
      const inst = await work();
      setBusy(false);
      if ("problems" in inst && Array.isArray(inst.problems) && inst.problems.length) return onPartly(inst as NewInstance);
      await finish(inst, tr(`Importováno: ${inst.name}`, `Imported: ${inst.name}`));
    } catch (e) {
      setBusy(false);
      toast(errText(e), "error");
    }
  };

  const fromFile = async () => {
    try {
      const path = await openDialog({ filters: [{ name: "Modpack", extensions: ["mrpack", "zip", "dawnpack"] }] });
      if (typeof path !== "string") return;
      await api.importPackBg(path);
      toast(tr("Importuji modpack, průběh uvidíš ve stahování", "Importing the modpack, you'll see the progress in downloads"), "info");
      onClose();
    } catch (e) {
      toast(errText(e), "error");
    }
  };
  const addFolder = async () => {
    try {
      const path = await openDialog({ directory: true });
      if (typeof path !== "string") return;
      const { name, mcVersion } = lunarFolderProfile(path);
      setProfiles((l) => [...(l ?? []), { path, name, mcVersion: mcVersion ?? "" }]);
    } catch (e) {
      toast(errText(e), "error");
    }
  };

  return (
    <div className="ni-import">
      <section className="ni-sec">
        <h3>{tr("Ze souboru", "From a file")}</h3>
        <p>{tr("Modrinth .mrpack, CurseForge .zip, Dawn Client .dawnpack nebo export z Zarvo Clientu.", "Modrinth .mrpack, CurseForge .zip, Dawn Client .dawnpack or an export from Zarvo Client.")}</p>
        <button className="btn" onClick={fromFile} disabled={busy}>
          {tr("Vybrat soubor…", "Choose a file…")}
        </button>
      </section>
      <section className="ni-sec">
        <h3>{tr("Z Lunar Clientu", "From Lunar Client")}</h3>
        {profiles === null ? (
          <p>{tr("Hledám profily…", "Looking for profiles…")}</p>
        ) : profiles.length === 0 ? (
          <p>{tr("V ~/.lunarclient jsme nenašli žádné profily s mody. Vyber složku s mody ručně.", "We found no profiles with mods in ~/.lunarclient. Choose a mods folder yourself.")}</p>
        ) : (
          <ul className="ni-lunar">
            {profiles.map((p) => {
              const v = chosen[p.path] ?? p.mcVersion;
              const ok = !!v && lunarImportable(v);
              return (
                <li key={p.path}>
                  <span className="ni-lunar-name">{p.name}</span>
                  <select className="field" aria-label={tr("Verze hry", "Game version")} value={v} onChange={(e) => setChosen({ ...chosen, [p.path]: e.target.value })}>
                    {lunarVersions(versions, p.mcVersion).map((id) => (
                      <option key={id} value={id}>
                        {id || "?"}
                      </option>
                    ))}
                  </select>
                  {!ok && <span className="ni-error">{tr("Fabric mody jdou až od 1.16.5", "Fabric mods start at 1.16.5")}</span>}
                  <button className="btn" disabled={busy || !ok} onClick={() => run(() => api.importLunar(p.path, v, `Lunar ${v}`))}>
                    {tr("Importovat", "Import")}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <button className="btn btn-ghost" onClick={addFolder} disabled={busy}>
          {tr("Vybrat složku s mody…", "Choose a mods folder…")}
        </button>
      </section>
      <section className="ni-sec">
        <h3>{tr("Ze sdíleného kódu", "From a share code")}</h3>
        <p>{tr("Kamarád ti poslal kód začínající ZARVO1: — vlož ho sem a dostaneš stejné mody.", "A friend sent you a code starting with ZARVO1: — paste it here and you get the same mods.")}</p>
        <textarea className="field" rows={3} placeholder="ZARVO1:..." value={code} onChange={(e) => setCode(e.target.value)} aria-label={tr("Sdílený kód", "Share code")} />
        <button className="btn" disabled={busy || !code.trim()} onClick={() => run(() => api.importCode(code.trim()))}>
          {tr("Importovat", "Import")}
        </button>
      </section>
    </div>
  );
}
