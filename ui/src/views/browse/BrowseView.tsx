// The browse page: search the catalogues, open a project's details, install
// content or make an instance from a modpack, and open Brimkit.
import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { Select } from "../../app/Dialog";
import { Icon } from "../../app/icons";
import { tr } from "../../i18n";
import { errText, fmtAgo, fmtNum, LOADER_LABEL, useActions, useInstances, useNav, useSettings, useSystem } from "../../store";
import { contentKeep } from "../../store/contentKeep";
import type { Instance } from "../../types";
import "./browse.css";
import { BIcon } from "./icons";
import {
  appendHits,
  CATEGORIES,
  chooseInstance,
  hitInstalled,
  InstallGuard,
  installToast,
  isKind,
  KINDS,
  readHits,
  readReport,
  RECOMMENDED,
  recommendedInstalled,
  recommendedShown,
  SearchTurns,
  SORTS,
  tagLabel,
  type Hit,
  type Kind,
  type Sort,
  type Source,
} from "./logic";

const DetailsDialog = lazy(() => import("./dialogs").then((m) => ({ default: m.DetailsDialog })));
const ManualDialog = lazy(() => import("./dialogs").then((m) => ({ default: m.ManualDialog })));
const Assistant = lazy(() => import("./dialogs").then((m) => ({ default: m.Assistant })));
const NewInstanceDialog = lazy(() => import("../instances/NewInstanceDialog"));

export const DEBOUNCE_MS = 300;
const KIND_ICON: Record<Kind, string> = { mod: "puzzle", modpack: "box", shader: "sparkles", resourcepack: "image" };

const loaderName = (l?: string) => LOADER_LABEL[l ?? ""] ?? l ?? "";
const updatedAgo = (updated: string) => {
  const t = Date.parse(updated);
  return Number.isFinite(t) ? fmtAgo(t / 1000) : "";
};

export default function BrowseView() {
  const { toast, go, reloadInstances } = useActions();
  const nav = useNav();
  const instances = useInstances();
  const settings = useSettings();
  const system = useSystem();
  const passedKind = isKind(nav.tab) ? nav.tab : "mod";
  const [instId, setInstId] = useState(() => chooseInstance(instances, nav.id));
  const [source, setSource] = useState<Source>("modrinth");
  const [kind, setKind] = useState<Kind>(passedKind);
  const [typed, setTyped] = useState(nav.q ?? "");
  const [query, setQuery] = useState(nav.q ?? "");
  const [sort, setSort] = useState<Sort>("relevance");
  const [category, setCategory] = useState("");
  const [hits, setHits] = useState<Hit[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const [moreLoading, setMoreLoading] = useState(false);
  const [error, setError] = useState("");
  const [installedIds, setInstalledIds] = useState<Set<string>>(new Set());
  const [installedTitles, setInstalledTitles] = useState<string[]>([]);
  const [installing, setInstalling] = useState<Set<string>>(new Set());
  const [details, setDetails] = useState<Hit | null>(null);
  const [manual, setManual] = useState<[string, string][] | null>(null);
  const [botOpen, setBotOpen] = useState(false);
  const [newOpen, setNewOpen] = useState(false);
  // The frame keeps this page across visits that differ only in the kind or query asked for.
  useEffect(() => {
    if (isKind(nav.tab)) {
      setKind(nav.tab);
      setCategory("");
    }
  }, [nav.tab]);
  useEffect(() => {
    if (nav.q !== undefined) setTyped(nav.q);
  }, [nav.q]);
  const turns = useRef(new SearchTurns());
  const guard = useRef(new InstallGuard());

  // The instances arrive after the page may have opened: choose once they do.
  useEffect(() => {
    if (!instances.some((i) => i.id === instId)) setInstId(chooseInstance(instances, nav.id));
  }, [instances, instId, nav.id]);
  const inst: Instance | null = instances.find((i) => i.id === instId) ?? null;
  const cfBlocked = source === "curseforge" && !settings?.curseforgeKey?.trim() && !system?.hasCfKey;
  const vanillaBlocked = kind === "mod" && inst?.loader === "vanilla";

  useEffect(() => {
    const t = setTimeout(() => setQuery(typed), DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [typed]);

  const reloadInstalled = useCallback(async () => {
    if (!instId) return;
    try {
      // Read through the keep: the instance's content tab then opens on this list.
      const items = await contentKeep.read(instId);
      setInstalledIds(new Set(items.map((i) => i.projectId).filter(Boolean)));
      setInstalledTitles(items.map((i) => (i.title ?? "").toLowerCase()));
    } catch {
      setInstalledIds(new Set());
      setInstalledTitles([]);
    }
  }, [instId]);
  useEffect(() => {
    void reloadInstalled();
  }, [reloadInstalled]);

  const searchArgs = useCallback(
    (offset: number) => ({
      source,
      query,
      kind,
      gameVersion: kind === "modpack" ? "" : (inst?.mcVersion ?? ""),
      loader: kind === "modpack" ? "" : (inst?.loader ?? ""),
      sort,
      offset,
      category: source === "modrinth" ? category : "",
    }),
    [source, query, kind, inst?.mcVersion, inst?.loader, sort, category],
  );

  // A refined search (another query, sort or category) leaves the listed hits
  // in place until its answer: blanking them and drawing the loading cards
  // while the request is out kept the page's thread from taking the answer
  // for longer than the answer took to come. Hits of another list (instance,
  // catalogue, kind) go at once.
  const listedFor = useRef("");
  useEffect(() => {
    const gen = turns.current.begin();
    const list = `${instId}\n${source}\n${kind}`;
    const sameList = listedFor.current === list;
    listedFor.current = list;
    if (!instId || cfBlocked || vanillaBlocked) {
      setHits([]);
      setTotal(0);
      setLoading(false);
      setError("");
      return;
    }
    setLoading(true);
    setMoreLoading(false);
    setError("");
    if (!sameList) setHits([]);
    api
      .search(searchArgs(0))
      .then((a) => {
        if (!turns.current.live(gen)) return;
        const r = readHits(a);
        setHits(r.hits);
        setTotal(r.total);
      })
      .catch((e) => {
        if (!turns.current.live(gen)) return;
        setError(errText(e));
        setHits([]);
        setTotal(0);
      })
      .finally(() => turns.current.live(gen) && setLoading(false));
  }, [searchArgs, instId, source, kind, cfBlocked, vanillaBlocked]);

  const loadMore = () => {
    const gen = turns.current.current();
    setMoreLoading(true);
    api
      .search(searchArgs(hits.length))
      .then((a) => {
        if (!turns.current.live(gen)) return;
        const r = readHits(a);
        setHits((cur) => appendHits(cur, r.hits));
        setTotal(r.total);
      })
      .catch((e) => turns.current.live(gen) && setError(errText(e)))
      .finally(() => turns.current.live(gen) && setMoreLoading(false));
  };

  const mark = (id: string, on: boolean) =>
    setInstalling((cur) => {
      const next = new Set(cur);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  /** One install (or modpack download) per project at a time, from any of its buttons. */
  const install = async (project: string, title: string, hitSource: string, k: Kind, version?: string | null) => {
    if (!guard.current.claim(project)) return;
    mark(project, true);
    try {
      if (k === "modpack") {
        try {
          await api.downloadModpack(hitSource, project, title, version ?? null);
          toast(tr(`Stahuju ${title} – průběh nahoře v liště`, `Downloading ${title} – progress is in the top bar`), "info");
          setDetails(null);
        } catch (e) {
          toast(`${title}: ${errText(e)}`, "error");
        }
        return;
      }
      if (!instId) return;
      try {
        const report = readReport(await api.installContent(instId, hitSource, project, k, version ?? null));
        if (report.manual.length) setManual(report.manual);
        toast(installToast(title, report), report.installed.length ? "success" : "info");
      } catch (e) {
        toast(`${title}: ${errText(e)}`, "error");
      }
      await reloadInstalled();
    } finally {
      guard.current.release(project);
      mark(project, false);
    }
  };
  const installHit = (hit: Hit, version?: string | null) => install(hit.id, hit.title, hit.source || source, kind, version);
  // The cards keep one handler across renders, so a key typed into the search
  // box redraws none of the cards already listed.
  const latestInstall = useRef(installHit);
  latestInstall.current = installHit;
  const installFromCard = useCallback((hit: Hit) => void latestInstall.current(hit), []);

  const placeholder = source === "curseforge" ? tr("Hledat na CurseForge…", "Search CurseForge…") : tr("Hledat na Modrinthu…", "Search Modrinth…");
  const showRecommended = !!inst && recommendedShown({ kind, query, source, loader: inst.loader });
  const instOptions = useMemo(
    () => instances.map((i) => ({ value: i.id, label: `${i.name} — ${loaderName(i.loader)} ${i.mcVersion}` })),
    [instances],
  );

  if (instances.length === 0)
    return (
      <div className="br-page">
        <div className="empty-state br-empty">
          <BIcon name="puzzle" size={34} />
          <h2>{tr("Nejdřív si vytvoř instanci", "Create an instance first")}</h2>
          <p>{tr("Mody se instalují do konkrétní instance, aby seděla verze a loader.", "Mods are installed into a specific instance so the version and loader match.")}</p>
          <button className="btn btn-primary" onClick={() => setNewOpen(true)}>
            {tr("Nová instance", "New instance")}
          </button>
        </div>
        {newOpen && (
          <Suspense fallback={null}>
            <NewInstanceDialog
              onClose={() => {
                setNewOpen(false);
                reloadInstances().catch(() => undefined);
              }}
            />
          </Suspense>
        )}
      </div>
    );

  const noHitsLine =
    kind === "modpack"
      ? tr("Zkus jiné hledání.", "Try another search.")
      : tr(`Pro ${loaderName(inst?.loader)} ${inst?.mcVersion ?? ""} se nic nenašlo.`, `Nothing found for ${loaderName(inst?.loader)} ${inst?.mcVersion ?? ""}.`);

  return (
    <div className="br-page">
      <div className="br-head">
        {nav.id && (
          <button className="icon-btn" onClick={() => go({ page: "instance", id: nav.id, tab: "content" })} title={tr("Zpět na instanci", "Back to the instance")} aria-label={tr("Zpět na instanci", "Back to the instance")}>
            <Icon name="back" size={17} />
          </button>
        )}
        <p className="br-sub">
          {kind === "modpack"
            ? tr("Modpack si vytvoří vlastní instanci", "A modpack creates its own instance")
            : inst
              ? tr(`Pro ${loaderName(inst.loader)} ${inst.mcVersion}`, `For ${loaderName(inst.loader)} ${inst.mcVersion}`)
              : ""}
        </p>
        <div className="br-head-tools">
          {kind === "modpack" ? (
            <button className="btn br-bot-btn" onClick={() => setBotOpen(true)} title={tr("Nech si poradit a sestavit modpack od Brimkitu", "Let Brimkit suggest and build a modpack")}>
              <BIcon name="sparkles" size={15} />
              {tr("Sestavit s Brimkitem", "Build with Brimkit")}
            </button>
          ) : (
            <>
            {inst && inst.loader !== "vanilla" && kind === "mod" && (
              <button className="btn br-bot-btn" onClick={() => setBotOpen(true)} title={tr("Nech si poradit mody od Brimkitu", "Let Brimkit suggest mods")}>
                <BIcon name="sparkles" size={15} />
                Brimkit
              </button>
            )}
            <label className="br-inst">
              <span>{tr("Instalovat do", "Install into")}</span>
              <Select className="br-inst-select" value={instId} options={instOptions} onChange={setInstId} label={tr("Instalovat do", "Install into")} />
            </label>
            </>
          )}
          <div className="seg br-source" role="group" aria-label={tr("Katalog", "Catalogue")}>
            {(["modrinth", "curseforge"] as Source[]).map((s) => (
              <button key={s} className={source === s ? "on" : ""} aria-pressed={source === s} onClick={() => setSource(s)}>
                {s === "modrinth" ? "Modrinth" : "CurseForge"}
              </button>
            ))}
          </div>
        </div>
      </div>

      <div className="br-kinds" role="group" aria-label={tr("Druh obsahu", "Content kind")}>
        {KINDS.map((k) => (
          <button
            key={k.kind}
            className={`br-kind${kind === k.kind ? " on" : ""}`}
            aria-pressed={kind === k.kind}
            onClick={() => {
              setKind(k.kind);
              setCategory("");
            }}
          >
            <BIcon name={k.icon} size={16} />
            {tr(k.cs, k.en)}
          </button>
        ))}
      </div>

      <div className="br-tools">
        <label className="br-search">
          <Icon name="search" size={15} />
          <input className="field" value={typed} placeholder={placeholder} aria-label={placeholder} onChange={(e) => setTyped(e.target.value)} />
        </label>
        <Select
          className="br-sort"
          value={sort}
          options={SORTS.map((s) => ({ value: s.value, label: tr(s.cs, s.en) }))}
          onChange={(v) => setSort(v as Sort)}
          label={tr("Řazení", "Sort")}
        />
      </div>
      {source === "modrinth" && (
        <div className="br-cats" role="group" aria-label={tr("Kategorie", "Categories")}>
          {CATEGORIES[kind].map(([value, cs, en]) => (
            <button key={value || "all"} className={`chip${category === value ? " on" : ""}`} aria-pressed={category === value} onClick={() => setCategory(value)}>
              {tr(cs, en)}
            </button>
          ))}
        </div>
      )}

      {cfBlocked ? (
        <div className="empty-state br-cf">
          <h2>{tr("CurseForge potřebuje API klíč", "CurseForge needs an API key")}</h2>
          <p>{tr("Klíč je zdarma. Vlož ho v Nastavení → Integrace.", "The key is free. Add it in Settings → Integrations.")}</p>
          <button className="btn btn-primary" onClick={() => go({ page: "settings", tab: "integrations" })}>
            {tr("Otevřít nastavení", "Open settings")}
          </button>
        </div>
      ) : vanillaBlocked ? (
        <div className="br-callout" role="alert">
          {tr(
            `Instance ${inst?.name ?? ""} je Vanilla — mody v ní nepoběží. Vyber jinou instanci nebo změň loader v nastavení instance.`,
            `Instance ${inst?.name ?? ""} is Vanilla — mods won't run in it. Pick another instance or change the loader in the instance settings.`,
          )}
        </div>
      ) : (
        <>
          {error && (
            <div className="br-callout" role="alert">
              {error}
            </div>
          )}
          {showRecommended && (
            <section className="br-rec" aria-labelledby="br-rec-h">
              <h2 id="br-rec-h" className="br-h">
                {tr("Doporučené pro natáčení", "Recommended for recording")}
              </h2>
              <div className="br-rec-row">
                {RECOMMENDED.map((r) => {
                  const done = recommendedInstalled(r.title, installedTitles);
                  const busy = installing.has(r.slug);
                  return (
                    <div key={r.slug} className="br-rec-card" data-slug={r.slug}>
                      <span className="br-rec-ico">
                        <BIcon name={r.icon} size={18} />
                      </span>
                      <div className="br-rec-text" title={`${r.title}: ${tr(r.cs, r.en)}`}>
                        <b>{r.title}</b>
                        <small>{tr(r.cs, r.en)}</small>
                      </div>
                      <button className="btn br-rec-btn" disabled={busy || done} aria-busy={busy} onClick={() => void install(r.slug, r.title, "modrinth", "mod")}>
                        {busy ? <span className="spinner" aria-hidden="true" /> : done ? <Icon name="check" size={14} /> : null}
                        {done ? tr("Nainstalováno", "Installed") : tr("Nainstalovat", "Install")}
                      </button>
                    </div>
                  );
                })}
              </div>
              <h2 className="br-h">{tr("Populární", "Popular")}</h2>
            </section>
          )}
          <div className="br-hits" aria-busy={loading}>
            {loading && hits.length === 0
              ? Array.from({ length: 6 }, (_, i) => <div key={i} className="br-hit br-ghost" aria-hidden="true" />)
              : hits.map((h) => (
                  <HitCard
                    key={h.id}
                    hit={h}
                    kind={kind}
                    installed={hitInstalled(kind, h.id, installedIds)}
                    busy={installing.has(h.id)}
                    onOpen={setDetails}
                    onInstall={installFromCard}
                  />
                ))}
          </div>
          {!loading && !error && hits.length === 0 && (
            <div className="empty-state br-none">
              <h2>{tr("Žádné výsledky", "No results")}</h2>
              <p>{noHitsLine}</p>
            </div>
          )}
          {!loading && hits.length > 0 && hits.length < total && (
            <div className="br-more">
              <button className="btn" disabled={moreLoading} aria-busy={moreLoading} onClick={loadMore}>
                {moreLoading && <span className="spinner" aria-hidden="true" />}
                {tr("Načíst další", "Load more")}
              </button>
            </div>
          )}
        </>
      )}

      <Suspense fallback={null}>
        {details && (
          <DetailsDialog
            hit={details}
            kind={kind}
            source={details.source || source}
            instance={kind === "modpack" ? null : inst}
            installed={hitInstalled(kind, details.id, installedIds)}
            busy={installing.has(details.id)}
            onInstall={(version) => void installHit(details, version)}
            onClose={() => setDetails(null)}
          />
        )}
        {manual && <ManualDialog items={manual} onClose={() => setManual(null)} />}
        {botOpen && (
          <Assistant
            instance={kind === "modpack" ? null : inst}
            onClose={() => {
              setBotOpen(false);
              void reloadInstalled();
            }}
          />
        )}
      </Suspense>
    </div>
  );
}

const HitCard = memo(function HitCard({
  hit,
  kind,
  installed,
  busy,
  onOpen,
  onInstall,
}: {
  hit: Hit;
  kind: Kind;
  installed: boolean;
  busy: boolean;
  onOpen: (hit: Hit) => void;
  onInstall: (hit: Hit) => void;
}) {
  const ago = updatedAgo(hit.updated);
  return (
    <article className="br-hit" data-id={hit.id}>
      <button className="br-hit-main" onClick={() => onOpen(hit)} aria-label={hit.title}>
        {hit.iconUrl ? (
          <img className="br-hit-ico" src={hit.iconUrl} alt="" width={56} height={56} loading="lazy" />
        ) : (
          <span className="br-hit-ico br-hit-ico-none">
            <BIcon name={KIND_ICON[kind]} size={26} />
          </span>
        )}
        <span className="br-hit-text">
          <span className="br-hit-title">
            <b>{hit.title}</b> {hit.author && <small>{tr("od", "by")} {hit.author}</small>}
          </span>
          <span className="br-hit-desc">{hit.description}</span>
          <span className="br-hit-meta">
            <span>
              <Icon name="download" size={12} /> {fmtNum(hit.downloads ?? 0)}
            </span>
            {ago && <span>{ago}</span>}
            {(hit.categories ?? []).slice(0, 3).map((c) => (
              <span key={c} className="br-tag">
                {tagLabel(c)}
              </span>
            ))}
          </span>
        </span>
      </button>
      <button className={`btn br-hit-btn${installed ? "" : " btn-primary"}`} disabled={busy || installed} aria-busy={busy} onClick={() => onInstall(hit)}>
        {busy ? <span className="spinner" aria-hidden="true" /> : installed ? <Icon name="check" size={14} /> : null}
        {installed ? tr("Nainstalováno", "Installed") : kind === "modpack" ? tr("Vytvořit instanci", "Create instance") : tr("Nainstalovat", "Install")}
      </button>
    </article>
  );
});
