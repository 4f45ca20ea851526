// The settings tab: an edited copy of the instance, saved with "Uložit".
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Select, useConfirm } from "../../app/Dialog";
import { plural, tr } from "../../i18n";
import { saveDialog } from "../../shell";
import { errText, LOADER_LABEL, useActions, useInstances, useSettings, useSystem } from "../../store";
import type { GameVersion, Instance, LoaderVersion } from "../../types";
import { IconPicker } from "../instances/IconPicker";
import { InstanceIcon } from "../instances/InstanceIcon";
import { OverFrame } from "../instances/overFrame";
import { companionSwitch, COPY_DEFAULT, COPY_PARTS, isDirty, lightSwitch, RAM_MIN, RAM_STEP, ramGb, ramMax, rebase, versionWarned } from "./logic";
import { useAction } from "../../app/useAction";

const LOADERS = Object.keys(LOADER_LABEL);
const numOrNull = (s: string) => {
  const n = parseInt(s, 10);
  return Number.isFinite(n) && n > 0 ? n : undefined;
};

export function SettingsTab({ inst, onSaved }: { inst: Instance; onSaved: (i: Instance) => void }) {
  const { toast, reloadInstances, go } = useActions();
  const instances = useInstances();
  const settings = useSettings();
  const system = useSystem();
  const confirm = useConfirm();
  const [base, setBase] = useState(inst);
  const [draft, setDraft] = useState(inst);
  const [saving, runSaving] = useAction();
  const [picker, setPicker] = useState(false);
  const [versions, setVersions] = useState<GameVersion[]>([]);
  const [loaderVersions, setLoaderVersions] = useState<LoaderVersion[]>([]);
  const [code, setCode] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const others = instances.filter((i) => i.id !== inst.id);
  const [from, setFrom] = useState("");
  const [parts, setParts] = useState<string[]>(COPY_DEFAULT);

  // A fresh read (a game started or ended, another view changed the
  // instance) refreshes what the user has not edited; the edits stay.
  const lastInst = useRef(inst);
  useEffect(() => {
    if (lastInst.current === inst) return;
    const oldBase = base;
    lastInst.current = inst;
    setBase(inst);
    setDraft((d) => rebase(oldBase, d, inst));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [inst]);

  useEffect(() => {
    api
      .gameVersions()
      .then(setVersions)
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    if (draft.loader === "vanilla") return setLoaderVersions([]);
    let alive = true;
    api
      .loaderVersions(draft.loader, draft.mcVersion)
      .then((l) => alive && setLoaderVersions(l))
      .catch(() => alive && setLoaderVersions([]));
    return () => {
      alive = false;
    };
  }, [draft.loader, draft.mcVersion]);

  const set = (p: Partial<Instance>) => setDraft((d) => ({ ...d, ...p }));
  const dirty = isDirty(base, draft);
  const ram = draft.ramMb ?? settings?.ramMb ?? 4096;
  const max = ramMax(system?.totalRamMb);

  const save = async () => {
    await runSaving(async () => {
      const saved = await api.updateInstance(draft);
      lastInst.current = saved;
      setBase(saved);
      setDraft(saved);
      onSaved(saved);
      await reloadInstances().catch(() => undefined);
      toast(tr("Uloženo", "Saved"), "success");
    });
  };

  const versionOptions = [...new Set([draft.mcVersion, ...versions.filter((v) => v.kind === "release").map((v) => v.id)])].map((v) => ({ value: v, label: v }));
  const loaderOptions = LOADERS.map((l) => ({ value: l, label: LOADER_LABEL[l] }));
  const lvOptions = [{ value: "", label: tr("Doporučená (automaticky)", "Recommended (automatic)") }, ...loaderVersions.slice(0, 80).map((v) => ({ value: v.version, label: v.version }))];
  if (draft.loaderVersion && !lvOptions.some((o) => o.value === draft.loaderVersion)) lvOptions.push({ value: draft.loaderVersion, label: draft.loaderVersion });

  const source = others.find((o) => o.id === from) ?? others[0];
  const copySettings = async () => {
    if (!source || parts.length === 0) return;
    const ok = await confirm(
      tr("Zkopírovat nastavení?", "Copy the settings?"),
      tr(
        `Nastavení z „${source.name}“ přepíše to v „${inst.name}“. Přepsané soubory se nejdřív zazálohují do minecraft/settings-backup.`,
        `The settings of “${source.name}” replace those of “${inst.name}”. Replaced files are first backed up to minecraft/settings-backup.`,
      ),
      tr("Zkopírovat", "Copy"),
    );
    if (!ok) return;
    setBusy("copy");
    try {
      const n = await api.copyInstanceSettings(source.id, inst.id, parts);
      toast(
        tr(
          `Zkopírováno (${n} ${plural(n, ["soubor", "soubory", "souborů"], ["file", "files"])}). Původní soubory jsou zálohované ve složce settings-backup.`,
          `Copied (${n} ${plural(n, ["soubor", "soubory", "souborů"], ["file", "files"])}). The original files are backed up in the settings-backup folder.`,
        ),
        "success",
      );
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const shareCode = async () => {
    setBusy("share");
    try {
      const c = await api.shareCode(inst.id);
      setCode(c);
      try {
        await navigator.clipboard.writeText(c);
        toast(tr("Kód zkopírován do schránky", "Code copied to the clipboard"), "success");
      } catch {
        /* the code stays in the field to copy by hand */
      }
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const exportPack = async () => {
    try {
      const dest = await saveDialog({ defaultPath: `${inst.name}.zarvo.zip`, filters: [{ name: "Zarvo pack", extensions: ["zip"] }] });
      if (!dest) return;
      setBusy("export");
      await api.exportPack(inst.id, dest);
      toast(tr("Exportováno (včetně configů)", "Exported (configs included)"), "success");
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const duplicate = async () => {
    setBusy("dup");
    try {
      const copy = await api.duplicateInstance(inst.id);
      await reloadInstances().catch(() => undefined);
      go({ page: "instance", id: copy.id });
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const remove = async () => {
    const ok = await confirm(
      tr(`Smazat ${inst.name}?`, `Delete ${inst.name}?`),
      tr("Smaže se instance včetně světů, modů a screenshotů. Zálohy ve složce backups zůstanou.", "The instance is deleted with its worlds, mods and screenshots. Backups in the backups folder stay."),
      tr("Smazat navždy", "Delete forever"),
      true,
    );
    if (!ok) return;
    setBusy("del");
    try {
      await api.deleteInstance(inst.id);
      await reloadInstances().catch(() => undefined);
      go({ page: "instances" });
    } catch (e) {
      toast(errText(e), "error");
      setBusy(null);
    }
  };

  return (
    <div className="ic-tab is-form">
      {dirty && (
        <div className="is-savebar" role="region" aria-label={tr("Neuložené změny", "Unsaved changes")}>
          <span>{tr("Máš neuložené změny", "You have unsaved changes")}</span>
          <button className="btn btn-ghost" onClick={() => setDraft(base)} disabled={saving}>
            {tr("Zrušit", "Cancel")}
          </button>
          <button className="btn btn-primary" onClick={save} disabled={saving}>
            {tr("Uložit", "Save")}
          </button>
        </div>
      )}
      <section className="card is-sec">
        <label className="is-field">
          <span>{tr("Název", "Name")}</span>
          <input className="field" value={draft.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label className="is-field">
          <span>{tr("Složka (skupina)", "Folder (group)")}</span>
          <input className="field" placeholder={tr("např. Natáčení", "e.g. Recording")} value={draft.group ?? ""} onChange={(e) => set({ group: e.target.value })} />
        </label>
        <div className="is-row">
          <InstanceIcon icon={draft.icon} template={draft.template} box={40} />
          <button className="btn" onClick={() => setPicker(true)}>
            {tr("Změnit ikonu", "Change the icon")}
          </button>
        </div>
      </section>

      {others.length > 0 && source && (
        <section className="card is-sec">
          <h3>{tr("Převzít nastavení z jiné instance", "Take the settings of another instance")}</h3>
          <Select
            value={source.id}
            label={tr("Zdrojová instance", "Source instance")}
            options={others.map((o) => ({ value: o.id, label: `${o.name} · ${o.mcVersion}` }))}
            onChange={setFrom}
          />
          <div className="ic-chips">
            {COPY_PARTS.map((p) => {
              const on = parts.includes(p.key);
              return (
                <button
                  key={p.key}
                  className={`chip${on ? " on" : ""}`}
                  aria-pressed={on}
                  title={tr(p.tipCs, p.tipEn)}
                  onClick={() => setParts((cur) => (on ? cur.filter((k) => k !== p.key) : COPY_PARTS.map((x) => x.key).filter((k) => k === p.key || cur.includes(k))))}
                >
                  {tr(p.cs, p.en)}
                </button>
              );
            })}
          </div>
          <button className="btn" disabled={parts.length === 0 || busy === "copy"} onClick={copySettings}>
            {tr("Zkopírovat", "Copy")}
          </button>
        </section>
      )}

      <section className="card is-sec">
        <label className="ic-check">
          <input type="checkbox" checked={!!draft.recordingMode} onChange={(e) => set({ recordingMode: e.target.checked as unknown as string })} />
          {tr("Režim natáčení", "Recording mode")}
        </label>
        {companionSwitch(draft) && (
          <label className="ic-check">
            <input type="checkbox" role="switch" checked={!draft.noZarvoMod} onChange={(e) => set({ noZarvoMod: !e.target.checked })} />
            {tr("Zarvo Mod (menu ve hře)", "Zarvo Mod (in-game menu)")}
          </label>
        )}
        {lightSwitch(draft) && (
          <label className="ic-check">
            <input type="checkbox" role="switch" checked={!!draft.lightMode} onChange={(e) => set({ lightMode: e.target.checked })} />
            {tr("Lehký režim (víc FPS)", "Light mode (more FPS)")}
          </label>
        )}
      </section>

      <section className="card is-sec">
        <label className="is-field">
          <span>{tr(`Paměť (RAM): ${ramGb(ram)} GB`, `Memory (RAM): ${ramGb(ram)} GB`)}</span>
          <input type="range" min={RAM_MIN} max={max} step={RAM_STEP} value={Math.min(max, ram)} onChange={(e) => set({ ramMb: Number(e.target.value) })} />
        </label>
        <div className="is-row">
          <span className="ic-muted">
            {draft.ramMb != null ? tr("Vlastní hodnota pro tuhle instanci.", "A value of this instance's own.") : tr("Používá výchozí hodnotu z nastavení.", "Uses the default from the settings.")}
          </span>
          {draft.ramMb != null && (
            <button className="btn btn-ghost" onClick={() => set({ ramMb: undefined })}>
              {tr("Výchozí", "Default")}
            </button>
          )}
        </div>
        <p className="ic-muted">{tr("Víc než 8 GB většinou nepomáhá.", "More than 8 GB rarely helps.")}</p>
        <div className="is-field">
          <span>{tr("Rozlišení okna", "Window size")}</span>
          <div className="is-row">
            <input
              className="field is-num"
              inputMode="numeric"
              aria-label={tr("Šířka", "Width")}
              placeholder={String(settings?.width || 1280)}
              value={draft.width ?? ""}
              onChange={(e) => set({ width: numOrNull(e.target.value) })}
            />
            <span aria-hidden="true">×</span>
            <input
              className="field is-num"
              inputMode="numeric"
              aria-label={tr("Výška", "Height")}
              placeholder={String(settings?.height || 720)}
              value={draft.height ?? ""}
              onChange={(e) => set({ height: numOrNull(e.target.value) })}
            />
          </div>
          <span className="ic-muted">{tr("Pro natáčení se hodí 1920×1080.", "1920×1080 suits recording.")}</span>
        </div>
      </section>

      <section className="card is-sec">
        <h3>{tr("Verze", "Version")}</h3>
        <div className="is-row is-wrap">
          <Select value={draft.mcVersion} label={tr("Verze hry", "Game version")} options={versionOptions} onChange={(v) => set({ mcVersion: v, loaderVersion: "" })} />
          <Select value={draft.loader} label="Loader" options={loaderOptions} onChange={(v) => set({ loader: v, loaderVersion: "" })} />
          {draft.loader !== "vanilla" && <Select value={draft.loaderVersion ?? ""} label={tr("Verze loaderu", "Loader version")} options={lvOptions} onChange={(v) => set({ loaderVersion: v })} />}
        </div>
        {versionWarned(base, draft) && (
          <p className="is-warn" role="alert">
            {tr(
              "Po změně verze nemusí mody fungovat. Pak je aktualizuj v záložce Obsah (Zkontrolovat aktualizace).",
              "After a version change mods may not work. Then update them in the Content tab (Check for updates).",
            )}
          </p>
        )}
      </section>

      <section className="card is-sec">
        <h3>Java</h3>
        <label className="is-field">
          <span>{tr("Vlastní cesta k Javě (nech prázdné = launcher stáhne správnou Javu sám)", "Own Java path (leave empty = the launcher downloads the right Java itself)")}</span>
          <input className="field" value={draft.javaPath ?? ""} onChange={(e) => set({ javaPath: e.target.value })} />
        </label>
        <label className="is-field">
          <span>{tr("Extra JVM argumenty", "Extra JVM arguments")}</span>
          <input className="field" placeholder="-Dnecojineho=true" value={draft.jvmArgs ?? ""} onChange={(e) => set({ jvmArgs: e.target.value })} />
        </label>
        <label className="is-field">
          <span>{tr("Wrapper příkaz (prázdné = podle Nastavení)", "Wrapper command (empty = as in Settings)")}</span>
          <input className="field" placeholder="prime-run" value={draft.wrapperCommand ?? ""} onChange={(e) => set({ wrapperCommand: e.target.value })} />
        </label>
      </section>

      <section className="card is-sec">
        <h3>{tr("Sdílení", "Sharing")}</h3>
        <div className="is-row is-wrap">
          <button className="btn" disabled={busy === "share"} onClick={shareCode}>
            {tr("Vytvořit sdílecí kód", "Make a share code")}
          </button>
          <button className="btn" disabled={busy === "export"} onClick={exportPack}>
            {tr("Exportovat se configy", "Export with configs")}
          </button>
        </div>
        {code !== null && <textarea className="field is-code" readOnly rows={3} aria-label={tr("Sdílecí kód", "Share code")} value={code} onFocus={(e) => e.currentTarget.select()} />}
      </section>

      <section className="card is-sec is-row is-wrap">
        <button className="btn" disabled={busy === "dup"} aria-busy={busy === "dup"} onClick={duplicate}>
          {tr("Duplikovat", "Duplicate")}
        </button>
        <button className="btn btn-danger" disabled={busy === "del"} onClick={remove}>
          {tr("Smazat instanci", "Delete the instance")}
        </button>
      </section>

      {picker && (
        <OverFrame>
          <IconPicker
            value={draft.icon ?? ""}
            instanceId={inst.id}
            template={inst.template}
            onApply={(icon) => {
              set({ icon });
              setPicker(false);
              void reloadInstances().catch(() => undefined);
            }}
            onClose={() => setPicker(false)}
          />
        </OverFrame>
      )}
    </div>
  );
}
