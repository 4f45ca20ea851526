// The content tab: mods, resource packs and shaders with their updates.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { tr } from "../../i18n";
import { openUrl } from "../../shell";
import { errText, fmtSize, useActions, useTaskProgress } from "../../store";
import { contentKeep } from "../../store/contentKeep";
import type { ContentItem, Instance } from "../../types";
import { ProgressBar } from "../instances/parts";
import {
  countKinds,
  filterItems,
  HOTWIRE_HIDE_KEY,
  HOTWIRE_ID,
  HOTWIRE_SLUG,
  hotwireOffered,
  kindLabel,
  KINDS,
  offerFor,
  offersLeft,
  OPTIFINE_URL,
  optifineHinted,
  updateProblems,
  windowRange,
  type Kind,
  type UpdateOffer,
} from "./logic";
import { useAction } from "../../app/useAction";

const hotwireHidden = () => {
  try {
    return localStorage.getItem(HOTWIRE_HIDE_KEY) === "1";
  } catch {
    return false;
  }
};

export function ContentTab({ inst, reloadKey, onPlan }: { inst: Instance; reloadKey: number; onPlan: (which: "optimize" | "repair") => void }) {
  const { toast, go } = useActions();
  const [, attempt] = useAction();
  const task = useTaskProgress(inst.id);
  // The list as last read for this instance draws at once; the read below
  // replaces it. Held with its instance's id, so one never shows for another.
  const [held, setHeld] = useState<{ id: string; list: ContentItem[] } | null>(() => {
    const list = contentKeep.kept(inst.id);
    return list ? { id: inst.id, list } : null;
  });
  const items = held?.id === inst.id ? held.list : contentKeep.kept(inst.id);
  const [kind, setKind] = useState<Kind>("mod");
  const [q, setQ] = useState("");
  const [offers, setOffers] = useState<UpdateOffer[]>([]);
  const [checking, runChecking] = useAction();
  const [updating, setUpdating] = useState(false);
  const [hwHidden, setHwHidden] = useState(hotwireHidden);
  const [hwBusy, setHwBusy] = useState(false);
  const seq = useRef(0);

  const load = useCallback(async () => {
    const n = ++seq.current;
    try {
      const list = await contentKeep.read(inst.id);
      if (n === seq.current) setHeld({ id: inst.id, list });
    } catch (e) {
      if (n === seq.current) setHeld((cur) => (cur?.id === inst.id ? cur : { id: inst.id, list: contentKeep.kept(inst.id) ?? [] }));
      toast(errText(e), "error");
    }
  }, [inst.id, toast]);

  useEffect(() => {
    void load();
  }, [load, reloadKey]);
  // The instance's task (an install, an update, a plan being applied) changes
  // the files: read them again once it ends.
  const hadTask = useRef(!!task);
  useEffect(() => {
    if (hadTask.current && !task) void load();
    hadTask.current = !!task;
  }, [task, load]);

  const act = async (what: () => Promise<unknown>) => {
    await attempt(async () => {
      await what();
    });
    await load();
  };

  const check = async () => {
    await runChecking(async () => {
      const list = ((await api.checkUpdates(inst.id)) ?? []) as UpdateOffer[];
      setOffers(list);
      if (list.length === 0) toast(tr("Všechno je aktuální", "Everything is up to date"), "success");
    });
  };
  const update = async (chosen: UpdateOffer[]) => {
    if (chosen.length === 0) return;
    setUpdating(true);
    try {
      const problems = updateProblems(await api.applyUpdates(inst.id, chosen));
      if (problems.length === 0) {
        toast(tr(`Aktualizováno: ${chosen.length} (záloha vytvořena)`, `Updated: ${chosen.length} (backup made)`), "success");
        setOffers((cur) => offersLeft(cur, chosen));
      } else {
        toast(`${tr("Některé se nepovedly:", "Some failed:")}\n${problems.join("\n")}`, "error");
        // Those named in a problem may still be offered; the rest went through.
        const failed = chosen.filter((o) => problems.some((p) => p.startsWith(`${String(o.projectId ?? "")}:`)));
        setOffers((cur) => offersLeft(cur, chosen.filter((o) => !failed.includes(o))));
      }
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setUpdating(false);
      await load();
    }
  };
  const installHotwire = async () => {
    setHwBusy(true);
    try {
      await api.installContent(inst.id, "modrinth", HOTWIRE_SLUG, "mod", null);
      toast(tr("Hotwire nainstalován. Ve hře ho otevřeš klávesou H.", "Hotwire installed. Open it in game with the H key."), "success");
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setHwBusy(false);
      await load();
    }
  };
  const hideHotwire = () => {
    try {
      localStorage.setItem(HOTWIRE_HIDE_KEY, "1");
    } catch {
      /* private storage: hidden for this view only */
    }
    setHwHidden(true);
  };

  const vanilla = inst.loader === "vanilla";
  const counts = countKinds(items ?? []);
  const shown = filterItems(items ?? [], kind, q);
  const planDisabled = updating || !!task;

  return (
    <div className="ic-tab">
      <div className="ic-bar">
        <div className="ic-chips" role="radiogroup" aria-label={tr("Druh obsahu", "Kind of content")}>
          {KINDS.map((k) => (
            <button key={k.key} role="radio" aria-checked={kind === k.key} className={`chip${kind === k.key ? " on" : ""}`} onClick={() => setKind(k.key)}>
              {`${kindLabel(k.key)} ${counts[k.key]}`}
            </button>
          ))}
        </div>
        <label className="ic-search">
          <Icon name="search" size={14} />
          <input className="field" type="search" placeholder={tr("Hledat", "Search")} aria-label={tr("Hledat", "Search")} value={q} onChange={(e) => setQ(e.target.value)} />
        </label>
      </div>
      <div className="ic-actions">
        {!vanilla && (
          <>
            <button className="btn" disabled={planDisabled} onClick={() => onPlan("optimize")}>
              <Icon name="sparkle" size={14} />
              {tr("Optimalizovat", "Optimise")}
            </button>
            <button className="btn" disabled={planDisabled} onClick={() => onPlan("repair")}>
              <Icon name="check" size={14} />
              {tr("Opravit", "Repair")}
            </button>
          </>
        )}
        <button className="btn" disabled={checking || updating} aria-busy={checking} onClick={check}>
          {checking && <span className="spinner" aria-hidden="true" />}
          {tr("Zkontrolovat aktualizace", "Check for updates")}
        </button>
        <button className="btn btn-primary" onClick={() => go({ page: "browse", id: inst.id, tab: kind })}>
          + {tr("Přidat obsah", "Add content")}
        </button>
      </div>
      {task && <ProgressBar p={task} />}

      {optifineHinted(inst, items ?? []) && (
        <div className="ic-note">
          <p>{tr("Pro nejvíc FPS na 1.8.9 přidej OptiFine 1.8.9 HD U M5.", "For the most FPS on 1.8.9 add OptiFine 1.8.9 HD U M5.")}</p>
          <p className="ic-muted">{tr("OptiFine nejde stáhnout automaticky.", "OptiFine cannot be downloaded automatically.")}</p>
          {OPTIFINE_URL && (
            <button className="btn" onClick={() => openUrl(OPTIFINE_URL).catch((e) => toast(errText(e), "error"))}>
              {tr("Otevřít stránku OptiFine", "Open the OptiFine page")}
            </button>
          )}
        </div>
      )}
      {items && hotwireOffered(inst, items, HOTWIRE_SLUG, HOTWIRE_ID, hwHidden) && (
        <div className="ic-note ic-hotwire">
          <p>
            {tr(
              "Hotwire – zapínej, vypínej, přidávej a aktualizuj mody za běhu hry, bez restartu (klávesa H). Je to beta od jiného autora.",
              "Hotwire – turn mods on and off, add and update them while the game runs, without a restart (H key). It is a beta by another author.",
            )}
          </p>
          <div className="ic-note-btns">
            <button className="btn btn-primary" disabled={hwBusy} onClick={installHotwire}>
              {tr("Nainstalovat", "Install")}
            </button>
            <button className="btn btn-ghost" onClick={hideHotwire}>
              {tr("Skrýt", "Hide")}
            </button>
          </div>
        </div>
      )}
      {offers.length > 0 && (
        <div className="ic-updates" role="status">
          <span>
            {tr(
              `Dostupné aktualizace: ${offers.length}. Před aktualizací se automaticky udělá záloha.`,
              `Updates available: ${offers.length}. A backup is made automatically before updating.`,
            )}
          </span>
          <button className="btn btn-primary" disabled={updating} onClick={() => update(offers)}>
            {tr("Aktualizovat vše", "Update all")}
          </button>
        </div>
      )}

      {items === null ? (
        <div className="ic-list" aria-busy="true">
          {[0, 1, 2, 3].map((i) => (
            <div key={i} className="ic-row ic-skel" />
          ))}
        </div>
      ) : shown.length === 0 && !q ? (
        vanilla && kind === "mod" ? (
          <div className="empty-state">
            <h2>{tr("Vanilla nepodporuje mody", "Vanilla doesn't support mods")}</h2>
            <p>{tr("V nastavení instance přepni loader na Fabric (doporučeno) nebo jiný.", "Switch the loader to Fabric (recommended) or another in the instance settings.")}</p>
          </div>
        ) : (
          <div className="empty-state">
            <h2>{tr(`Žádné ${kindLabel(kind).toLowerCase()}`, `No ${kindLabel(kind).toLowerCase()}`)}</h2>
            <p>{tr("Přidej je z Modrinthu / CurseForge, nebo sem přetáhni soubory.", "Add them from Modrinth / CurseForge, or drag files here.")}</p>
            <button className="btn btn-primary" onClick={() => go({ page: "browse", id: inst.id, tab: kind })}>
              {tr("Procházet", "Browse")}
            </button>
          </div>
        )
      ) : (
        <ContentList items={shown} render={(it) => <ContentRow key={`${it.kind}/${it.file}`} it={it} offer={offerFor(offers, it)} busy={updating} inst={inst} act={act} update={update} />} />
      )}
      <p className="ic-tip">{tr("Tip: soubory .jar / .zip můžeš do tohohle okna rovnou přetáhnout myší.", "Tip: you can drag .jar / .zip files straight into this window.")}</p>
    </div>
  );
}

// The nearest ancestor that scrolls, or null when the document does.
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p && p !== document.body && p !== document.documentElement; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll" || y === "overlay") return p;
  }
  return null;
}

const ROW_GAP = 6;
// A row's height and the gap after it, as the style sheet draws them; taken
// again from the first row drawn.
const ROW_PITCH = 58 + ROW_GAP;

/**
 * The items' rows, drawing only those in sight of the page's scroll (and a
 * few around them): an instance with hundreds of mods opens as fast as one
 * with ten. Rows have one height, measured from the first one drawn; the rows
 * out of sight are stood in for by the list's padding, so the page keeps its
 * length and the keyboard walks the drawn rows in order.
 */
function ContentList({ items, render }: { items: ContentItem[]; render: (it: ContentItem) => React.ReactNode }) {
  const list = useRef<HTMLUListElement>(null);
  const [pitch, setPitch] = useState(ROW_PITCH);
  // Until measured: enough rows to fill the window from the list's top, so
  // the first frame already shows them without a layout of its own.
  const [range, setRange] = useState(() => windowRange(0, window.innerHeight || 720, pitch, items.length));

  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const scroller = scrollerOf(el);
    const top = el.getBoundingClientRect().top - (scroller ? scroller.getBoundingClientRect().top : 0);
    const height = (scroller ? scroller.clientHeight : window.innerHeight) || window.innerHeight;
    const row = el.firstElementChild as HTMLElement | null;
    const p = row && row.offsetHeight > 0 ? row.offsetHeight + ROW_GAP : pitch;
    if (p !== pitch) setPitch(p);
    const next = windowRange(-top, height, p, items.length);
    setRange((cur) => (cur.first === next.first && cur.last === next.last ? cur : next));
  }, [items.length, pitch]);

  // Measured in the frame that draws the rows, whose layout it then shares.
  useEffect(() => {
    const frame = requestAnimationFrame(measure);
    return () => cancelAnimationFrame(frame);
  }, [measure]);
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const target: HTMLElement | Window = scrollerOf(el) ?? window;
    let frame = 0;
    const later = () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), measure()));
    };
    target.addEventListener("scroll", later, { passive: true });
    window.addEventListener("resize", later);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      target.removeEventListener("scroll", later);
      window.removeEventListener("resize", later);
    };
  }, [measure]);

  const first = Math.min(range.first, items.length);
  const last = Math.min(range.last, items.length);
  return (
    <ul className="ic-list" ref={list} data-items={items.length} style={{ paddingTop: first * pitch, paddingBottom: (items.length - last) * pitch }}>
      {items.slice(first, last).map(render)}
    </ul>
  );
}

function ContentRow({
  it,
  offer,
  busy,
  inst,
  act,
  update,
}: {
  it: ContentItem;
  offer?: UpdateOffer;
  busy: boolean;
  inst: Instance;
  act: (f: () => Promise<unknown>) => Promise<void>;
  update: (o: UpdateOffer[]) => Promise<void>;
}) {
  const [broken, setBroken] = useState(false);
  const title = it.title || it.file;
  return (
    <li className={`ic-row${it.enabled ? "" : " off"}`} data-file={it.file}>
      {it.iconUrl && !broken ? <img className="ic-icon" src={it.iconUrl} alt="" onError={() => setBroken(true)} /> : <span className="ic-icon ic-icon-none" aria-hidden="true" />}
      <div className="ic-main">
        <div className="ic-title">
          <span className="ic-name">{title}</span>
          {it.source === "curseforge" && <span className="tag">CurseForge</span>}
          {it.source === "modrinth" && <span className="tag">Modrinth</span>}
          {offer && <span className="tag ic-tag-up">{`→ ${offer.newVersion}`}</span>}
          {it.pinned && (
            <button
              className="tag ic-pin"
              title={tr("Verzi zamkla oprava kompatibility — aktualizace ji přeskočí. Klikni pro odemčení.", "The compatibility repair locked this version — updates skip it. Click to unlock.")}
              onClick={() => act(() => api.setPinned(inst.id, it.kind, it.file, false))}
            >
              {tr("zamčeno", "locked")}
            </button>
          )}
        </div>
        <div className="ic-sub">{`${it.version} · ${it.file} · ${fmtSize(it.size)}`}</div>
      </div>
      {offer && (
        <button className="btn ic-up" disabled={busy} onClick={() => update([offer])} aria-label={`${tr("Aktualizovat", "Update")}: ${title}`}>
          {tr("Aktualizovat", "Update")}
        </button>
      )}
      <label className="ic-switch">
        <input type="checkbox" role="switch" checked={it.enabled} aria-label={`${tr("Zapnuto", "On")}: ${title}`} onChange={(e) => act(() => api.toggleContent(inst.id, it.kind, it.file, e.target.checked))} />
        <span aria-hidden="true" />
      </label>
      <button className="icon-btn ic-del" title={tr("Smazat", "Delete")} aria-label={`${tr("Smazat", "Delete")}: ${title}`} onClick={() => act(() => api.removeContent(inst.id, it.kind, it.file))}>
        <Icon name="close" size={14} />
      </button>
    </li>
  );
}
