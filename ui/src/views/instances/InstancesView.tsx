// The instances page: search, loader filter and folders of instance cards.
import { lazy, Suspense, useMemo, useState } from "react";
import { Icon } from "../../app/icons";
import { plural, tr } from "../../i18n";
import { useInstances } from "../../store";
import "./instances.css";
import { groupInstances, searchInstances, usedLoaders } from "./listing";
import { loaderLabel } from "./newInstance";
import { OverFrame } from "./overFrame";
import { InstanceCard, NewInstanceCard } from "./parts";

const NewInstanceDialog = lazy(() => import("./NewInstanceDialog"));

/** The dialog, loaded the first time it opens. */
export function NewInstanceHost({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  return (
    <OverFrame>
      <Suspense fallback={null}>
        <NewInstanceDialog onClose={onClose} />
      </Suspense>
    </OverFrame>
  );
}

/** Arrow keys move between the cards of a grid, as Tab does. */
export function gridKeys(e: React.KeyboardEvent<HTMLElement>) {
  if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key)) return;
  const grid = e.currentTarget;
  const cards = [...grid.querySelectorAll<HTMLElement>(".inst-card-open, .inst-card-new")];
  const i = cards.indexOf(document.activeElement as HTMLElement);
  if (i < 0) return;
  const first = cards[0].getBoundingClientRect();
  const perRow = Math.max(1, cards.filter((c) => Math.abs(c.getBoundingClientRect().top - first.top) < 4).length);
  const step = e.key === "ArrowLeft" ? -1 : e.key === "ArrowRight" ? 1 : e.key === "ArrowUp" ? -perRow : perRow;
  const next = cards[i + step];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

export default function InstancesView() {
  const instances = useInstances();
  const [q, setQ] = useState("");
  const [loader, setLoader] = useState<string | null>(null);
  const [dialog, setDialog] = useState(false);
  const loaders = usedLoaders(instances);
  const shown = useMemo(() => searchInstances(instances, q).filter((i) => !loader || i.loader === loader), [instances, q, loader]);
  const folders = groupInstances(shown);
  const open = () => setDialog(true);

  if (instances.length === 0) {
    return (
      <div className="insts">
        <div className="empty-state">
          <Icon name="instances" size={34} />
          <h2>{tr("Zatím žádná instance", "No instance yet")}</h2>
          <p>{tr("Instance = samostatná verze Minecraftu s vlastními mody, světy a nastavením.", "An instance = a separate copy of Minecraft with its own mods, worlds and settings.")}</p>
          <button className="btn btn-primary" onClick={open}>
            {tr("Nová instance", "New instance")}
          </button>
        </div>
        <NewInstanceHost open={dialog} onClose={() => setDialog(false)} />
      </div>
    );
  }

  return (
    <div className="insts">
      <div className="insts-bar">
        <p className="insts-sub">
          {`${instances.length} ${plural(instances.length, ["instance", "instance", "instancí"], ["instance", "instances"])} · ${tr("klikni pro detail, ▶ pro spuštění", "click for details, ▶ to play")}`}
        </p>
        <label className="insts-search">
          <Icon name="search" size={15} />
          <input className="field" type="search" placeholder={tr("Hledat", "Search")} aria-label={tr("Hledat", "Search")} value={q} onChange={(e) => setQ(e.target.value)} />
        </label>
        <button className="btn btn-primary" onClick={open}>
          + {tr("Nová instance", "New instance")}
        </button>
      </div>
      <div className="ni-chips insts-filter" role="radiogroup" aria-label="Loader">
        {[null, ...loaders].map((l) => (
          <button key={l ?? "all"} role="radio" aria-checked={loader === l} className={`chip${loader === l ? " on" : ""}`} onClick={() => setLoader(l)}>
            {l ? loaderLabel(l) : tr("Vše", "All")}
          </button>
        ))}
      </div>
      {folders.map((f, n) => (
        <section key={f.name ?? ""} className="insts-folder" aria-label={f.name ?? tr("Bez složky", "No folder")}>
          {folders.length > 1 && <h2 className="insts-folder-name">{f.name ?? tr("Bez složky", "No folder")}</h2>}
          <div className="inst-grid" onKeyDown={gridKeys}>
            {f.items.map((i) => (
              <InstanceCard key={i.id} inst={i} />
            ))}
            {n === folders.length - 1 && <NewInstanceCard onOpen={open} />}
          </div>
        </section>
      ))}
      {folders.length === 0 && (
        <div className="inst-grid">
          <NewInstanceCard onOpen={open} />
        </div>
      )}
      <NewInstanceHost open={dialog} onClose={() => setDialog(false)} />
    </div>
  );
}
