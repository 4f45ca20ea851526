// One instance: its banner with the play button and six tabs.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { listen } from "../../event";
import { tr } from "../../i18n";
import { errText, fmtAgo, fmtDuration, LOADER_LABEL, useActions, useInstances, useNav, useRunning, useSettings } from "../../store";
import type { Instance } from "../../types";
import { useLastPlace } from "../home/caches";
import "../instances/instances.css";
import { InstanceIcon } from "../instances/InstanceIcon";
import { OverFrame } from "../instances/overFrame";
import { MASK, PlayStopButton } from "../instances/parts";
import { ContentTab } from "./ContentTab";
import "./instance.css";
import { droppedPaths, tabKeyMove, tabOf, TABS, type TabKey } from "./logic";
import { SettingsTab } from "./SettingsTab";
import { BackupsTab, LogTab, ProfilesTab, useOpenFolder, WorldsTab } from "./SideTabs";

const PlanDialog = lazy(() => import("./PlanDialogs"));

/**
 * Marks a box that scrolls sideways with `data-more="start"`, `"end"` or
 * `"both"` while part of its row is out of sight on that side, so its edge
 * can fade: a narrow window shows the tabs that do not fit are there.
 */
function useScrollCue<T extends HTMLElement>() {
  const stop = useRef<(() => void) | null>(null);
  // A callback ref: the row comes with the instance, after the first render.
  return useCallback((el: T | null) => {
    stop.current?.();
    stop.current = null;
    if (!el) return;
    const mark = () => {
      const start = el.scrollLeft > 1;
      const end = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
      const more = start && end ? "both" : start ? "start" : end ? "end" : "";
      if (more) el.dataset.more = more;
      else delete el.dataset.more;
    };
    mark();
    el.addEventListener("scroll", mark, { passive: true });
    const seen = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(mark);
    seen?.observe(el);
    stop.current = () => {
      el.removeEventListener("scroll", mark);
      seen?.disconnect();
    };
  }, []);
}

/** The shell's event for files dropped on the main window: their file:// addresses. */
export const DROP_EVENT = "file-drop";

export default function InstanceView() {
  const { go, toast } = useActions();
  const nav = useNav();
  const running = useRunning();
  const instances = useInstances();
  const settings = useSettings();
  const id = nav.id ?? "";
  const tab = tabOf(nav.tab);
  const [inst, setInst] = useState<Instance | null>(null);
  const [contentKey, setContentKey] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [plan, setPlan] = useState<"optimize" | "repair" | null>(null);
  const isRunning = running.includes(id);
  const place = useLastPlace(id, isRunning);
  const openFolder = useOpenFolder(id);
  const tabsBox = useScrollCue<HTMLDivElement>();
  const tabRefs = useRef<Partial<Record<TabKey, HTMLButtonElement | null>>>({});

  // Read again when a game starts or ends, and when the instances change
  // (a save elsewhere, a picture stored by the icon picker).
  const seq = useRef(0);
  const reload = useCallback(async () => {
    if (!id) return;
    const n = ++seq.current;
    try {
      const fresh = await api.getInstance(id);
      if (n === seq.current) setInst(fresh);
    } catch (e) {
      if (n === seq.current) toast(errText(e), "error");
    }
  }, [id, toast]);
  useEffect(() => {
    setInst((cur) => (cur?.id === id ? cur : null));
    void reload();
  }, [reload, running.length, instances]);

  // Files dropped on the window come from the shell with their paths; the
  // page's own drag events only say that something is being dragged.
  const dragDepth = useRef(0);
  useEffect(() => {
    // WebKitGTK gives a drag from the desktop no "Files", only its address
    // list; the shell's own event says which of them are local files.
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].some((t) => t === "Files" || t === "text/uri-list");
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      dragDepth.current++;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      if (hasFiles(e)) e.preventDefault();
    };
    const leave = () => {
      dragDepth.current = Math.max(0, dragDepth.current - 1);
      if (dragDepth.current === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      dragDepth.current = 0;
      setDragging(false);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, []);
  useEffect(() => {
    if (!id) return;
    const un = listen<unknown>(DROP_EVENT, async (e) => {
      dragDepth.current = 0;
      setDragging(false);
      const paths = droppedPaths(e.payload);
      if (paths.length === 0) return;
      try {
        const n = Number(await api.addLocalFiles(id, paths));
        toast(tr(`Přidáno souborů: ${n}`, `Files added: ${n}`), "success");
      } catch (err) {
        toast(errText(err), "error");
      }
      setContentKey((k) => k + 1);
    });
    return () => {
      un.then((f) => f());
    };
  }, [id, toast]);

  const setTab = (t: TabKey, focus = false) => {
    go({ page: "instance", id, tab: t });
    if (focus) requestAnimationFrame(() => tabRefs.current[t]?.focus());
  };

  if (!inst || inst.id !== id) {
    return (
      <div className="ip" aria-busy="true">
        <p className="ip-loading">{tr("Načítám…", "Loading…")}</p>
      </div>
    );
  }

  const streamer = settings?.streamerMode === true;
  const placeText = place ? (place.kind === "server" && streamer ? MASK : place.name) : null;
  const loader = LOADER_LABEL[inst.loader] ?? inst.loader;

  return (
    <div
      className="ip"
      data-instance={inst.id}
      // The browser leaves a control that is only partly in sight where it is;
      // the one that takes the focus is brought whole into view, ring included.
      onFocusCapture={(e) => (e.target as HTMLElement).scrollIntoView?.({ block: "nearest", inline: "nearest" })}
    >
      <header className="ip-banner">
        {place?.image && <img className="ip-banner-bg" src={place.image} alt="" draggable={false} />}
        <div className="ip-banner-in">
          <button className="icon-btn ip-back" onClick={() => go({ page: "instances" })} aria-label={tr("Zpět na instance", "Back to instances")} title={tr("Zpět na instance", "Back to instances")}>
            <Icon name="back" size={18} />
          </button>
          <InstanceIcon icon={inst.icon} template={inst.template} box={56} />
          <div className="ip-facts">
            <h2 className="ip-name" title={inst.name}>
              {inst.name}
            </h2>
            <div className="ip-chips">
              <span className="tag">{`${loader} ${inst.mcVersion}`}</span>
              {(inst.playtimeSecs ?? 0) > 0 && <span className="tag">{fmtDuration(inst.playtimeSecs ?? 0)}</span>}
              <span className="tag">{`${tr("Naposledy", "Last played")}: ${fmtAgo(inst.lastPlayed)}`}</span>
              {placeText && <span className="tag">{placeText}</span>}
              {!!inst.recordingMode && <span className="tag tag-rec">{tr("● Natáčení", "● Recording")}</span>}
            </div>
          </div>
          <div className="ip-banner-btns">
            <button className="btn" onClick={() => openFolder(null)}>
              {tr("Složka", "Folder")}
            </button>
            <PlayStopButton inst={inst} big />
          </div>
        </div>
      </header>

      <div className="ip-tabs" role="tablist" aria-label={tr("Části instance", "Parts of the instance")} ref={tabsBox}>
        {TABS.map((t) => (
          <button
            key={t.key}
            ref={(el) => {
              tabRefs.current[t.key] = el;
            }}
            role="tab"
            id={`ip-tab-${t.key}`}
            aria-selected={tab === t.key}
            aria-controls="ip-panel"
            tabIndex={tab === t.key ? 0 : -1}
            className={`ip-tab${tab === t.key ? " on" : ""}`}
            onClick={() => setTab(t.key)}
            onKeyDown={(e) => {
              const next = tabKeyMove(tab, e.key);
              if (!next) return;
              e.preventDefault();
              setTab(next, true);
            }}
          >
            {tr(t.cs, t.en)}
          </button>
        ))}
      </div>

      <div className="ip-panel" id="ip-panel" role="tabpanel" aria-labelledby={`ip-tab-${tab}`}>
        {tab === "content" && <ContentTab inst={inst} reloadKey={contentKey} onPlan={setPlan} />}
        {tab === "profiles" && <ProfilesTab inst={inst} reload={reload} />}
        {tab === "worlds" && <WorldsTab inst={inst} />}
        {tab === "backups" && <BackupsTab inst={inst} />}
        {tab === "log" && <LogTab inst={inst} />}
        {tab === "settings" && <SettingsTab inst={inst} onSaved={setInst} />}
      </div>

      {dragging && (
        <div className="ip-drop" aria-live="polite">
          <div className="ip-drop-box">
            <strong>{tr("Pusť soubory sem", "Drop the files here")}</strong>
            <span>{tr(".jar → mody, .zip → resource packy / shadery", ".jar → mods, .zip → resource packs / shaders")}</span>
          </div>
        </div>
      )}
      {plan && (
        <OverFrame>
          <Suspense fallback={null}>
            <PlanDialog which={plan} inst={inst} onClose={() => setPlan(null)} onChanged={() => setContentKey((k) => k + 1)} />
          </Suspense>
        </OverFrame>
      )}
    </div>
  );
}
