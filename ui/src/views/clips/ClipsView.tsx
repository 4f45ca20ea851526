// The clips page: the recorder's status and buttons, the clip library as a
// grid that draws only what is on screen, and the feed. The editor, the
// dialogs, the feed and the settings load as one more chunk when opened.
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { clips as clipsApi } from "../../api";
import { Icon } from "../../app/icons";
import { listen, type Unlisten } from "../../event";
import { locale, tr } from "../../i18n";
import { openPath } from "../../shell";
import { errText, fmtAgo, fmtSize, useActions } from "../../store";
import { forgetSharedClips, sharedClipsAnswer, takeClipsList } from "../../store/clipsPrefetch";
import "./clips.css";
import { whenIdle } from "../idle";
import { cardPlace, cardRange, drawnIndexes, gridHeight, gridShape, OVERSCAN_PX, type GridShape } from "./grid";
import { CIcon } from "./icons";
import {
  filterClips,
  fmtClipDuration,
  gameChips,
  picSrc,
  putFirst,
  readClip,
  readClips,
  readOpenClip,
  readStatus,
  statusText,
  type Clip,
  type ClipsSettings,
  type ClipsStatus,
} from "./logic";
import { createSaver, type Saver } from "./saver";
import { useAction } from "../../app/useAction";

const ClipEditor = lazy(() => import("./extras").then((m) => ({ default: m.ClipEditor })));
const ShareDialog = lazy(() => import("./extras").then((m) => ({ default: m.ShareDialog })));
const PublishDialog = lazy(() => import("./extras").then((m) => ({ default: m.PublishDialog })));
const ClipsFeed = lazy(() => import("./extras").then((m) => ({ default: m.ClipsFeed })));
const ClipsSettingsDialog = lazy(() => import("./extras").then((m) => ({ default: m.ClipsSettingsDialog })));

export const STATUS_POLL_MS = 1500;
/** The longest the settings and the status wait for the list at the page's opening. */
export const OTHER_READS_WAIT_MS = 500;
const DIR_RELOAD_MS = 300;
/** Where the store leaves an open-clip request for this page. */
export const OPEN_CLIP_KEY = "__vqOpenClip";
export const OPEN_CLIP_EVENT = "vq-open-clip";

type Win = Window & { [OPEN_CLIP_KEY]?: unknown };

export const linuxRecorderHint = () =>
  tr(
    "Na Linuxu Clips nahrávají přes gpu-screen-recorder. Nainstaluj ho: „yay -S gpu-screen-recorder“ (AUR) nebo z Flathubu.",
    "On Linux, Clips record through gpu-screen-recorder. Install it: “yay -S gpu-screen-recorder” (AUR) or from Flathub.",
  );

// The list as the page last held it: a page opened again draws it at once
// while the back end reads the folder anew, instead of waiting for the read.
// A list another view read since (the home's count) is newer, and is drawn
// the same way.
let lastList: { at: number; list: Clip[] } | null = null;
/** For tests: the next page starts without a list. */
export function forgetClipsList() {
  lastList = null;
  forgetSharedClips();
}
function listToDraw(now = Date.now()): Clip[] | null {
  const other = sharedClipsAnswer(now);
  if (other && (!lastList || other.at > lastList.at)) return readClips(other.list);
  return lastList?.list ?? null;
}

export interface ClipsPage {
  settings: ClipsSettings | null;
  status: ClipsStatus | null;
  saver: Saver;
  refreshStatus: () => Promise<void>;
  reload: () => Promise<void>;
  /** A clip changed or appeared (trim, rename): into the list, first when new. */
  upsert: (c: Clip, oldPath?: string) => void;
  remove: (path: string) => void;
}

export default function ClipsView() {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const [settings, setSettings] = useState<ClipsSettings | null>(null);
  const [status, setStatus] = useState<ClipsStatus | null>(null);
  const [first] = useState(listToDraw);
  const [list, setList] = useState<Clip[]>(() => first ?? []);
  const [loaded, setLoaded] = useState(first !== null);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [tab, setTab] = useState<"mine" | "feed">("mine");
  const [game, setGame] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<Clip | null>(null);
  const [sharing, setSharing] = useState<Clip | null>(null);
  const [publishing, setPublishing] = useState<Clip | null>(null);
  const [setup, setSetup] = useState(false);
  const [cutting, setCutting] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [wantPath, setWantPath] = useState<string | null>(null);
  const alive = useRef(true);
  const readOthersRef = useRef<() => void>(() => undefined);
  const dirRef = useRef<string | undefined>(undefined);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const refreshStatus = useCallback(async () => {
    try {
      const st = readStatus(await clipsApi.status());
      if (alive.current) setStatus(st);
    } catch {
      // The next poll asks again; a failed read is no news for the user.
    }
  }, []);
  const reload = useCallback(async (read?: Promise<unknown>) => {
    try {
      const l = readClips(await (read ?? clipsApi.list()));
      if (!alive.current) return;
      setList(l);
    } catch (e) {
      if (alive.current) toast(errText(e), "error");
    } finally {
      if (alive.current) setLoaded(true);
    }
  }, [toast]);
  const loadSettings = useCallback(async () => {
    try {
      const s = (await clipsApi.settings()) as ClipsSettings;
      if (alive.current) saverRef.current.load(s);
    } catch (e) {
      if (alive.current) toast(errText(e), "error");
    }
  }, [toast]);

  const saverRef = useRef<Saver>(null as unknown as Saver);
  if (!saverRef.current)
    saverRef.current = createSaver({
      send: (s) => clipsApi.saveSettings(s),
      show: (s) => {
        if (!alive.current) return;
        setSettings(s);
        if (dirRef.current !== undefined && s.clipsDir !== dirRef.current) {
          const id = setTimeout(() => {
            timers.current.delete(id);
            void reload();
          }, DIR_RELOAD_MS);
          timers.current.add(id);
        }
        dirRef.current = s.clipsDir;
      },
      saved: () => void refreshStatus(),
      failed: (e) => {
        toast(errText(e), "error");
        void loadSettings();
        void refreshStatus();
      },
    });

  // Loads, the status poll and the events live exactly as long as the page.
  useEffect(() => {
    alive.current = true;
    const pending = timers.current;
    // The read the click on the page started, when there is one: the list comes sooner and is read once.
    // It goes alone: every other answer draws the page again, and coming beside the list
    // that work holds the list's answer and the first cards back. The settings and the
    // status follow once the list is painted (see below), or a moment later at most when
    // the folder reads slowly.
    let othersRead = false;
    const readOthers = () => {
      if (othersRead) return;
      othersRead = true;
      clearTimeout(othersLate);
      void loadSettings();
      void refreshStatus();
    };
    readOthersRef.current = readOthers;
    const othersLate = setTimeout(readOthers, OTHER_READS_WAIT_MS);
    void reload(takeClipsList() ?? undefined);
    const poll = setInterval(() => void refreshStatus(), STATUS_POLL_MS);
    const subs: Promise<Unlisten>[] = [
      listen("clips-status", () => void refreshStatus()),
      listen<unknown>("clips-saved", (e) => {
        const c = readClip(e.payload);
        if (!c) return;
        setList((l) => putFirst(l, c));
        setSelected(c.path);
        toast(tr(`Klip uložen · ${fmtSize(c.size)}`, `Clip saved · ${fmtSize(c.size)}`), "success");
      }),
      listen<{ path?: unknown; thumb?: unknown }>("clips-thumb", (e) => {
        const p = e.payload;
        if (p && typeof p.path === "string" && typeof p.thumb === "string") setThumbs((t) => ({ ...t, [p.path as string]: p.thumb as string }));
      }),
      listen<{ text?: unknown; kind?: unknown }>("clips-toast", (e) => {
        const p = e.payload;
        if (p && typeof p.text === "string") toast(p.text, p.kind === "error" ? "error" : "info");
      }),
    ];
    return () => {
      alive.current = false;
      clearInterval(poll);
      // A page closed before the list came reads nothing more.
      othersRead = true;
      clearTimeout(othersLate);
      for (const id of pending) clearTimeout(id);
      pending.clear();
      subs.forEach((u) => u.then((f) => f()));
    };
  }, [loadSettings, reload, refreshStatus, toast]);

  // The list on screen (the held one or the read's answer): the other reads go in the first
  // idle moment after the frame that paints it, not into that frame's work or the next's.
  useEffect(() => {
    if (!loaded) return;
    let cancelIdle = () => {};
    const frame = requestAnimationFrame(() => (cancelIdle = whenIdle(() => readOthersRef.current())));
    return () => {
      cancelAnimationFrame(frame);
      cancelIdle();
    };
  }, [loaded]);

  // The open-clip hand-over: taken when the page opens and on every request.
  useEffect(() => {
    const take = () => {
      const w = window as Win;
      const req = readOpenClip(w[OPEN_CLIP_KEY]);
      delete w[OPEN_CLIP_KEY];
      if (!req) return;
      if ("id" in req) {
        setEditing(null);
        setTab("feed");
      } else {
        setTab("mine");
        setWantPath(req.path);
      }
    };
    take();
    window.addEventListener(OPEN_CLIP_EVENT, take);
    return () => window.removeEventListener(OPEN_CLIP_EVENT, take);
  }, []);
  useEffect(() => {
    if (!wantPath) return;
    const c = list.find((x) => x.path === wantPath);
    if (!c) return;
    setWantPath(null);
    setEditing(c);
  }, [wantPath, list]);

  useEffect(() => {
    if (loaded) lastList = { at: Date.now(), list };
  }, [list, loaded]);

  const upsert = useCallback((c: Clip, oldPath?: string) => {
    setList((l) => {
      const at = l.findIndex((x) => x.path === (oldPath ?? c.path));
      if (at < 0) return putFirst(l, c);
      const next = l.filter((x, i) => i === at || x.path !== c.path);
      next[next.indexOf(l[at])] = c;
      return next;
    });
  }, []);
  const remove = useCallback((path: string) => setList((l) => l.filter((x) => x.path !== path)), []);
  const page: ClipsPage = { settings, status, saver: saverRef.current, refreshStatus, reload, upsert, remove };

  const hotkey = settings?.hotkey || "F8";
  const recording = status?.state === "recording";
  const active = recording || status?.state === "starting";
  const chips = useMemo(() => gameChips(list), [list]);
  const shown = useMemo(() => filterClips(list, game, query), [list, game, query]);
  const total = useMemo(() => shown.reduce((s, c) => s + c.size, 0), [shown]);

  const act = async (f: () => Promise<unknown>) => {
    await attempt(async () => {
      await f();
    });
  };
  const highlights = async () => {
    setCutting(true);
    try {
      const c = readClip(await clipsApi.highlights(7));
      toast(tr("Sestřih týdne je hotový", "Your week's highlights are ready"), "success");
      await reload();
      if (c) await openPath(c.path);
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      if (alive.current) setCutting(false);
    }
  };
  const del = (c: Clip) =>
    act(async () => {
      await clipsApi.remove(c.path);
      remove(c.path);
      toast(tr("Klip přesunut do koše", "Clip moved to the recycle bin"), "success");
    });
  const st = status && statusText(status, hotkey);
  // One stable set of card actions, so scrolling re-renders only the cards that come into sight.
  const actsRef = useRef<CardActs | null>(null);
  actsRef.current = {
    open: setEditing,
    share: setSharing,
    publish: setPublishing,
    reveal: (c) => void act(() => clipsApi.reveal(c.path)),
    remove: (c) => void del(c),
  };
  const acts = useMemo<CardActs>(
    () => ({
      open: (c) => actsRef.current!.open(c),
      share: (c) => actsRef.current!.share(c),
      publish: (c) => actsRef.current!.publish(c),
      reveal: (c) => actsRef.current!.reveal(c),
      remove: (c) => actsRef.current!.remove(c),
    }),
    [],
  );

  return (
    <div className="clips-page">
      <p className="clips-sub">
        {tr("Jedním stiskem klávesy uložíš posledních pár vteřin hry.", "One key press saves the last few seconds of your game.")}
      </p>
      <div className="clips-bar">
        <div className="seg clips-tabs" role="tablist">
          <button role="tab" aria-selected={tab === "mine"} className={tab === "mine" ? "on" : ""} onClick={() => setTab("mine")}>
            {tr("Moje klipy", "My clips")}
          </button>
          <button role="tab" aria-selected={tab === "feed"} className={tab === "feed" ? "on" : ""} onClick={() => setTab("feed")}>
            Feed
          </button>
        </div>
        <div className="clips-tools">
          <button className="btn" onClick={highlights} disabled={cutting} title={tr("Slepí konce klipů z posledních 7 dní do jednoho videa", "Joins the ends of the last 7 days' clips into one video")}>
            <Icon name="sparkle" size={15} />
            {cutting ? tr("Stříhám…", "Cutting…") : tr("Sestřih týdne", "Week's highlights")}
          </button>
          <button className="btn" onClick={() => act(() => clipsApi.openDir())}>
            <CIcon name="folder" size={15} />
            {tr("Složka", "Folder")}
          </button>
          <button className="btn" onClick={() => setSetup(true)}>
            <Icon name="settings" size={15} />
            {tr("Nastavení", "Settings")}
          </button>
        </div>
      </div>

      {status?.recorderMissing && status.platform === "linux" && <div className="clips-warn" role="note">{linuxRecorderHint()}</div>}
      {status && !status.ffmpeg && (
        <div className="clips-warn" role="note">
          {tr(
            "Chybí ffmpeg (náhledy a střih klipů). Nainstaluj ho: „sudo pacman -S ffmpeg“.",
            "ffmpeg is missing (clip thumbnails and trimming). Install it: “sudo pacman -S ffmpeg”.",
          )}
        </div>
      )}
      {status?.hotkeyError && (
        <div className="clips-warn" role="note">
          {status.hotkeyError}
        </div>
      )}

      {tab === "mine" ? (
        <>
          <div className="clips-status-row">
            <div className={`clips-status st-${status?.state ?? "none"}`} aria-live="polite">
              <span className="clips-dot" aria-hidden="true" />
              <div>
                <div className="clips-st-title">{st?.title ?? "…"}</div>
                <div className="clips-st-sub">{st?.sub ?? ""}</div>
              </div>
            </div>
            {settings && settings.enabled === false && <div className="clips-note">{tr("Automatické nahrávání je vypnuté", "Automatic recording is off")}</div>}
            <button
              className="btn"
              onClick={() =>
                act(async () => {
                  await clipsApi.setRecording(!active);
                  await refreshStatus();
                })
              }
            >
              {active ? tr("Zastavit", "Stop") : tr("Nahrávat teď", "Record now")}
            </button>
            <button className="btn btn-primary" disabled={!recording} onClick={() => act(() => clipsApi.save())}>
              {tr("Uložit klip", "Save clip")} <kbd className="clips-kbd">{hotkey}</kbd>
            </button>
          </div>

          <div className="clips-filter">
            <div className="clips-chips" role="group" aria-label={tr("Hry", "Games")}>
              <button className={`clips-chip${game === null ? " on" : ""}`} aria-pressed={game === null} onClick={() => setGame(null)}>
                {tr("Vše", "All")}
              </button>
              {chips.map((c) => (
                <button key={c.game} className={`clips-chip${game === c.game ? " on" : ""}`} aria-pressed={game === c.game} onClick={() => setGame(c.game)}>
                  {c.game} <span className="clips-chip-n">{c.n}</span>
                </button>
              ))}
            </div>
            <span className="clips-count">
              {shown.length} · {fmtSize(total)}
            </span>
            <input
              className="field clips-search"
              type="search"
              placeholder={tr("Hledat klip…", "Search clips…")}
              aria-label={tr("Hledat klip…", "Search clips…")}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </div>

          {loaded && shown.length === 0 ? (
            <div className="clips-empty">{list.length === 0 ? tr("Zatím žádné klipy", "No clips yet") : tr("Nic nenalezeno", "Nothing found")}</div>
          ) : (
            <ClipGrid
              items={shown}
              render={(c, at) => <ClipCard key={c.path} clip={c} thumb={thumbs[c.path] ?? c.thumb} selected={selected === c.path} acts={acts} {...at} />}
            />
          )}
        </>
      ) : (
        <Suspense fallback={<div className="clips-empty">{tr("Načítám feed…", "Loading the feed…")}</div>}>
          <ClipsFeed />
        </Suspense>
      )}

      <Suspense fallback={null}>
        {editing && <ClipEditor key={editing.path} clip={editing} page={page} onClose={() => setEditing(null)} />}
        {sharing && <ShareDialog clip={sharing} onClose={() => setSharing(null)} />}
        {publishing && <PublishDialog clip={publishing} onClose={() => setPublishing(null)} />}
        {setup && <ClipsSettingsDialog page={page} onClose={() => setSetup(false)} />}
      </Suspense>
    </div>
  );
}

interface CardActs {
  open: (c: Clip) => void;
  share: (c: Clip) => void;
  publish: (c: Clip) => void;
  reveal: (c: Clip) => void;
  remove: (c: Clip) => void;
}

// The size text of a card: the first number in the page's language costs a
// locale's data, each one after it a formatter; scrolling meets the same sizes again.
const sizeTexts = new Map<string, string>();
function sizeText(bytes: number): string {
  const key = `${locale()} ${bytes}`;
  let t = sizeTexts.get(key);
  if (t === undefined) {
    if (sizeTexts.size > 4096) sizeTexts.clear();
    t = fmtSize(bytes);
    sizeTexts.set(key, t);
  }
  return t;
}

type CardProps = { clip: Clip; thumb: string | null; selected: boolean; acts: CardActs } & CardBox;
const ClipCard = memo(function ClipCard({ clip, thumb, selected, acts, x, y, w, h }: CardProps) {
  const src = picSrc(thumb);
  return (
    <div className={`clip-card${selected ? " sel" : ""}`} data-path={clip.path} style={{ width: w, height: h, transform: `translate(${x}px, ${y}px)` }}>
      <button className="clip-open" onClick={() => acts.open(clip)} aria-label={`${tr("Upravit", "Edit")}: ${clip.name}`}>
        <span className="clip-thumb">
          {src ? <img src={src} alt="" loading="lazy" decoding="async" /> : <Icon name="clips" size={28} />}
          <span className="clip-dur">{fmtClipDuration(clip.duration)}</span>
        </span>
        <span className="clip-name">{clip.name}</span>
        <span className="clip-meta">
          {clip.game && <span>{clip.game} · </span>}
          {sizeText(clip.size)} · {fmtAgo(clip.modified / 1000)}
        </span>
      </button>
      <div className="clip-acts">
        <button className="icon-btn" onClick={() => acts.share(clip)} title={tr("Poslat kamarádovi / zkopírovat odkaz", "Send to a friend / copy a link")} aria-label={tr("Poslat kamarádovi / zkopírovat odkaz", "Send to a friend / copy a link")}>
          <CIcon name="share" size={15} />
        </button>
        <button className="icon-btn" onClick={() => acts.publish(clip)} title={tr("Publikovat do feedu", "Publish to the feed")} aria-label={tr("Publikovat do feedu", "Publish to the feed")}>
          <CIcon name="upload" size={15} />
        </button>
        <button className="icon-btn" onClick={() => acts.reveal(clip)} title={tr("Ukázat ve složce", "Show in folder")} aria-label={tr("Ukázat ve složce", "Show in folder")}>
          <CIcon name="folder" size={15} />
        </button>
        <button className="icon-btn" onClick={() => acts.remove(clip)} title={tr("Smazat", "Delete")} aria-label={tr("Smazat", "Delete")}>
          <CIcon name="trash" size={15} />
        </button>
      </div>
    </div>
  );
});

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let at = el?.parentElement ?? null; at; at = at.parentElement) {
    const o = getComputedStyle(at).overflowY;
    if (o === "auto" || o === "scroll") return at;
  }
  return null;
}

/** Where a card is drawn, as plain numbers so a card that stays put is not drawn again. */
interface CardBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

/**
 * The cards in sight and an overscan either side, each placed where the grid
 * puts it; the box keeps the height of all of them. The card holding the
 * focus stays drawn, so Tab goes on from it after it scrolled away.
 */
function ClipGrid({ items, render }: { items: Clip[]; render: (c: Clip, at: CardBox) => React.ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const count = useRef(items.length);
  count.current = items.length;
  // Only what decides the drawn cards is state: scrolling inside one row draws nothing new.
  // Null until the box was measured: the first commit lays out no card it would then take back.
  const [geo, setGeo] = useState<{ shape: GridShape; range: [number, number] } | null>(null);
  const [focusPath, setFocusPath] = useState<string | null>(null);
  const measure = useRef<() => void>(() => undefined);
  // The first cards drawn are only those in sight, so they reach the screen sooner;
  // the overscan's follow in the next idle moment.
  const overscan = useRef(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const scroller = scrollParent(el);
    let frame = 0;
    measure.current = () => {
      frame = 0;
      const r = el.getBoundingClientRect();
      const s = scroller?.getBoundingClientRect();
      const shape = gridShape(r.width);
      const range = cardRange(count.current, shape, r.top - (s?.top ?? 0), s?.height ?? window.innerHeight, overscan.current);
      setGeo((g) =>
        g && g.shape.cols === shape.cols && g.shape.cardW === shape.cardW && g.shape.rowH === shape.rowH && g.range[0] === range[0] && g.range[1] === range[1]
          ? g
          : { shape, range },
      );
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(() => measure.current());
    };
    measure.current();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", soon, { passive: true });
    window.addEventListener("resize", soon);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(soon) : null;
    ro?.observe(el);
    return () => {
      target.removeEventListener("scroll", soon);
      window.removeEventListener("resize", soon);
      ro?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);
  // A filter or a new clip changes the count: the range is measured again.
  useLayoutEffect(() => measure.current(), [items.length]);
  const focused = useMemo(() => (focusPath === null ? null : items.findIndex((c) => c.path === focusPath)), [items, focusPath]);
  const shape = geo?.shape ?? gridShape(0);
  const drawn = geo ? drawnIndexes(geo.range, focused, items.length) : [];
  const someDrawn = drawn.length > 0;
  useEffect(() => {
    if (!someDrawn || overscan.current) return;
    return whenIdle(() => {
      overscan.current = OVERSCAN_PX;
      measure.current();
    });
  }, [someDrawn]);
  const cardOf = (t: EventTarget | null) => (t instanceof Element ? t.closest<HTMLElement>(".clip-card") : null);
  return (
    <div
      ref={box}
      className="clip-grid-box"
      style={{ height: gridHeight(items.length, shape) }}
      onFocus={(e) => setFocusPath(cardOf(e.target)?.dataset.path ?? null)}
      onBlur={(e) => {
        if (!cardOf(e.relatedTarget)) setFocusPath(null);
      }}
    >
      {drawn.map((i) => {
        const { x, y } = cardPlace(i, shape);
        return render(items[i], { x, y, w: shape.cardW, h: shape.rowH });
      })}
    </div>
  );
}
