// The optimiser and the repair dialogs: a plan, a chosen subset applied with
// a backup, and undo. Loaded the first time one opens.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Dialog } from "../../app/Dialog";
import { tr } from "../../i18n";
import { play as playSound } from "../../sounds";
import { errText, useActions, useTaskProgress } from "../../store";
import type { Instance } from "../../types";
import { ProgressBar } from "../instances/parts";
import { groupLabel, groupOptimizePlan, groupRepairPlan, OPT_GROUPS, REPAIR_GROUPS, TIERS } from "./logic";
import { useAction } from "../../app/useAction";

interface OptChange {
  id: string;
  group: string;
  title: string;
  detail: string;
  from?: string | null;
  to?: string | null;
}
interface OptPlan {
  tier: string;
  hardware: string;
  changes: OptChange[];
  undoAvailable: boolean;
}
interface OptResult {
  applied: string[];
  installed: string[];
  unavailable: string[];
}
interface RepairAction {
  id: string;
  group: string;
  title: string;
  detail: string;
  sevuzoza: string;
  checked: boolean;
}
interface RepairPlan {
  actions: RepairAction[];
  crash?: { title: string; detail: string; suspect?: string | null } | null;
  undoAvailable: boolean;
  supported: boolean;
}
interface RepairResult {
  fixed: string[];
  remaining: { text?: string }[];
}

const list = (v: unknown): string[] => (Array.isArray(v) ? v.map(String) : []);

/** The plan's load, apply and undo, with the dialog held open while a step runs. */
function usePlan<P>(load: () => Promise<P>, onFail: () => void) {
  const { toast } = useActions();
  const [plan, setPlan] = useState<P | null>(null);
  const failRef = useRef(onFail);
  failRef.current = onFail;
  const fetchPlan = useCallback(async () => {
    setPlan(null);
    try {
      setPlan(await load());
    } catch (e) {
      toast(errText(e), "error");
      failRef.current();
    }
  }, [load, toast]);
  useEffect(() => {
    void fetchPlan();
  }, [fetchPlan]);
  return { plan, fetchPlan };
}

function Checks<T extends { id: string; title: string; detail: string }>({
  groups,
  labels,
  picked,
  setPicked,
  disabled,
  extra,
}: {
  groups: { key: string; items: T[] }[];
  labels: { key: string; cs: string; en: string }[];
  picked: Set<string>;
  setPicked: (s: Set<string>) => void;
  disabled: boolean;
  extra: (t: T) => React.ReactNode;
}) {
  return (
    <>
      {groups.map((g) => (
        <fieldset key={g.key} className="pd-group">
          <legend>{groupLabel(labels, g.key)}</legend>
          {g.items.map((c) => (
            <label key={c.id} className="pd-item">
              <input
                type="checkbox"
                disabled={disabled}
                checked={picked.has(c.id)}
                onChange={(e) => {
                  const next = new Set(picked);
                  if (e.target.checked) next.add(c.id);
                  else next.delete(c.id);
                  setPicked(next);
                }}
              />
              <span className="pd-text">
                <span className="pd-title">
                  {extra(c)}
                  {c.title}
                </span>
                {c.detail && <span className="pd-detail">{c.detail}</span>}
              </span>
            </label>
          ))}
        </fieldset>
      ))}
    </>
  );
}

export function OptimizeDialog({ inst, onClose, onChanged }: { inst: Instance; onClose: () => void; onChanged: () => void }) {
  const { toast } = useActions();
  const task = useTaskProgress(inst.id);
  const load = useCallback(async () => (await api.optimizePlan(inst.id)) as OptPlan, [inst.id]);
  const { plan, fetchPlan } = usePlan(load, onClose);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [running, runJob] = useAction();
  const [done, setDone] = useState<OptResult | null>(null);
  useEffect(() => setPicked(new Set((plan?.changes ?? []).map((c) => c.id))), [plan]);

  const apply = async () => {
    await runJob(async () => {
      const r = (await api.optimizeApply(inst.id, [...picked])) as OptResult;
      setDone({ applied: list(r?.applied), installed: list(r?.installed), unavailable: list(r?.unavailable) });
      playSound("done");
      onChanged();
    });
  };
  const undo = async () => {
    await runJob(async () => {
      await api.optimizeUndo(inst.id);
      toast(tr("Změny z poslední optimalizace jsou vrácené", "The changes of the last optimisation are undone"), "success");
      setDone(null);
      onChanged();
      await fetchPlan();
    });
  };
  const close = () => !running && onClose();
  const tier = plan ? TIERS[plan.tier] : undefined;

  return (
    <Dialog
      title={tr("Optimalizace instance", "Optimise the instance")}
      onClose={close}
      wide
      footer={
        done ? (
          <>
            <button className="btn" disabled={running} onClick={undo}>
              {tr("Vrátit zpět", "Undo")}
            </button>
            <button className="btn btn-primary" disabled={running} onClick={onClose}>
              {tr("Zavřít", "Close")}
            </button>
          </>
        ) : plan ? (
          <>
            {plan.undoAvailable && (
              <button className="btn btn-ghost" disabled={running} onClick={undo}>
                {tr("Vrátit minulou optimalizaci", "Undo the last optimisation")}
              </button>
            )}
            {plan.changes.length > 0 ? (
              <button className="btn btn-primary" disabled={running || picked.size === 0} aria-busy={running} onClick={apply}>
                {tr(`Použít (${picked.size})`, `Apply (${picked.size})`)}
              </button>
            ) : (
              <button className="btn btn-primary" onClick={onClose}>
                {tr("Zavřít", "Close")}
              </button>
            )}
          </>
        ) : null
      }
    >
      {running && task && <ProgressBar p={task} />}
      {!plan ? (
        <p className="pd-wait" role="status">
          <span className="spinner" aria-hidden="true" /> {tr("Zkoumám instanci a tvoje PC…", "Looking at the instance and your PC…")}
        </p>
      ) : done ? (
        <div className="pd-done" role="status">
          <h3>{tr("Hotovo", "Done")}</h3>
          <p>{tr(`Použito změn: ${done.applied.length}`, `Changes applied: ${done.applied.length}`)}</p>
          {done.installed.length > 0 && <p>{`${tr("Nainstalováno", "Installed")}: ${done.installed.join(", ")}`}</p>}
          {done.unavailable.length > 0 && <p>{`${tr("Pro tuhle verzi neexistuje", "Not available for this version")}: ${done.unavailable.join(", ")}`}</p>}
          <p className="ic-muted">{tr("Před změnami se uložila záloha, takže všechno jde vrátit.", "A backup was saved before the changes, so everything can be undone.")}</p>
        </div>
      ) : (
        <>
          <p className="pd-tier">
            <strong>{tier ? tr(tier[0], tier[1]) : plan.tier}</strong> · {plan.hardware}
          </p>
          {plan.changes.length === 0 ? (
            <p>{tr("Tahle instance je už optimalizovaná. Není co zlepšit.", "This instance is already optimised. Nothing to improve.")}</p>
          ) : (
            <Checks
              groups={groupOptimizePlan(plan.changes)}
              labels={OPT_GROUPS}
              picked={picked}
              setPicked={setPicked}
              disabled={running}
              extra={(c) => (c.from && c.to ? <span className="pd-fromto">{`${c.from} → ${c.to}`}</span> : null)}
            />
          )}
        </>
      )}
    </Dialog>
  );
}

export function RepairDialog({ inst, onClose, onChanged }: { inst: Instance; onClose: () => void; onChanged: () => void }) {
  const { toast } = useActions();
  const task = useTaskProgress(inst.id);
  const load = useCallback(async () => (await api.repairPlan(inst.id)) as RepairPlan, [inst.id]);
  const { plan, fetchPlan } = usePlan(load, onClose);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [running, runJob] = useAction();
  const [done, setDone] = useState<RepairResult | null>(null);
  useEffect(() => setPicked(new Set((plan?.actions ?? []).filter((a) => a.checked !== false).map((a) => a.id))), [plan]);

  const apply = async () => {
    await runJob(async () => {
      const r = (await api.repairApply(inst.id, [...picked])) as unknown as RepairResult;
      const result = { fixed: list(r?.fixed), remaining: Array.isArray(r?.remaining) ? r.remaining : [] };
      setDone(result);
      playSound(result.remaining.length ? "error" : "done");
      onChanged();
    });
  };
  const undo = async () => {
    await runJob(async () => {
      await api.repairUndo(inst.id);
      toast(tr("Poslední oprava je vrácená", "The last repair is undone"), "success");
      setDone(null);
      onChanged();
      await fetchPlan();
    });
  };
  const close = () => !running && onClose();

  return (
    <Dialog
      title={tr("Oprava instance", "Repair the instance")}
      onClose={close}
      wide
      footer={
        done ? (
          <>
            <button className="btn" disabled={running} onClick={undo}>
              {tr("Vrátit zpět", "Undo")}
            </button>
            <button className="btn btn-primary" disabled={running} onClick={onClose}>
              {tr("Zavřít", "Close")}
            </button>
          </>
        ) : plan ? (
          <>
            {plan.undoAvailable && (
              <button className="btn btn-ghost" disabled={running} onClick={undo}>
                {tr("Vrátit minulou opravu", "Undo the last repair")}
              </button>
            )}
            {plan.actions.length > 0 ? (
              <button className="btn btn-primary" disabled={running || picked.size === 0} aria-busy={running} onClick={apply}>
                {tr(`Opravit (${picked.size})`, `Repair (${picked.size})`)}
              </button>
            ) : (
              // Nothing to repair: the footer still holds the way out, never stands empty.
              <button className="btn btn-primary" onClick={onClose}>
                {tr("Zavřít", "Close")}
              </button>
            )}
          </>
        ) : null
      }
    >
      {running && task && <ProgressBar p={task} />}
      {!plan ? (
        <p className="pd-wait" role="status">
          <span className="spinner" aria-hidden="true" /> {tr("Procházím mody a poslední log…", "Going through the mods and the last log…")}
        </p>
      ) : done ? (
        <div className="pd-done" role="status">
          <h3>{done.remaining.length ? tr("Z větší části opraveno", "Mostly repaired") : tr("Opraveno", "Repaired")}</h3>
          <p>{tr(`Provedeno kroků: ${done.fixed.length}`, `Steps done: ${done.fixed.length}`)}</p>
          {done.fixed.length > 0 && (
            <ul className="pd-lines">
              {done.fixed.map((f, i) => (
                <li key={i}>{f}</li>
              ))}
            </ul>
          )}
          {done.remaining.length > 0 && (
            <>
              <p>{tr("Zůstalo nevyřešené:", "Left unsolved:")}</p>
              <ul className="pd-lines">
                {done.remaining.map((r, i) => (
                  <li key={i}>{String(r?.text ?? "")}</li>
                ))}
              </ul>
            </>
          )}
          <p className="ic-muted">{tr("Před opravou se uložila záloha modů, takže všechno jde vrátit.", "A backup of the mods was saved before the repair, so everything can be undone.")}</p>
        </div>
      ) : (
        <>
          {!plan.supported && <p className="pd-note">{tr("Automatická oprava umí jen Fabric a Quilt. U téhle instance ukážu jen rozbor pádu.", "Automatic repair works only for Fabric and Quilt. For this instance I'll only show the crash analysis.")}</p>}
          {plan.crash && (
            <div className="pd-crash">
              <strong>{plan.crash.title}</strong>
              <p>{plan.crash.detail}</p>
              {plan.crash.suspect && <p>{`${tr("Podezřelý mod:", "Suspected mod:")} ${plan.crash.suspect}`}</p>}
            </div>
          )}
          {plan.actions.length === 0 ? (
            plan.supported && <p>{tr("Nic k opravě – mody vypadají v pořádku.", "Nothing to repair – the mods look fine.")}</p>
          ) : (
            <Checks
              groups={groupRepairPlan(plan.actions)}
              labels={REPAIR_GROUPS}
              picked={picked}
              setPicked={setPicked}
              disabled={running}
              extra={(a) => <span className={`pd-dot ${a.sevuzoza === "error" ? "error" : "warn"}`} aria-label={a.sevuzoza === "error" ? tr("chyba", "error") : tr("varování", "warning")} />}
            />
          )}
        </>
      )}
    </Dialog>
  );
}

export default function PlanDialog({ which, inst, onClose, onChanged }: { which: "optimize" | "repair"; inst: Instance; onClose: () => void; onChanged: () => void }) {
  return which === "optimize" ? <OptimizeDialog inst={inst} onClose={onClose} onChanged={onChanged} /> : <RepairDialog inst={inst} onClose={onClose} onChanged={onChanged} />;
}
