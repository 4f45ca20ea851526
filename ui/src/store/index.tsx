// The one store every page reads: settings, accounts, instances, running
// games, progress, downloads, navigation, toasts and notifications, kept in
// parts a component subscribes to on its own.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useTransition, type ReactNode } from "react";
import { api } from "../api";
import { listen, type Unlisten } from "../event";
import { setLang, tr } from "../i18n";
import { dndActive, play as playSound, restoreDnd } from "../sounds";
import type { AccountInfo, DownloadInfo, GameExit, Instance, ProgressEvent, Settings, SystemInfo } from "../types";
import { applyAppearance } from "./appearance";
import { prefetchClipsList } from "./clipsPrefetch";
import { contentKeep } from "./contentKeep";
import { errText, fmtFixed } from "./format";
import {
  addNotice,
  addRunning,
  applyProgress,
  canBack as histCanBack,
  canForward as histCanForward,
  downloadsSettled,
  markAllRead,
  navBack,
  navForward,
  navGo,
  toastLifetime,
  toastShown,
  type History,
  type NavEntry,
  type Page,
  type Notice,
  type Toast,
  type ToastKind,
} from "./logic";
import { normalisePrefs, type UiPrefs } from "./prefs";
import { readOpenClip, type OpenClip } from "./openClip";
import { saveQueue } from "./saves";
import { UPDATE_INTERVAL_MS, type KnownUpdate, type UpdateProgress } from "./update";
import type { Updater } from "../app/updater";
import { useSocialNotices } from "./notices";
import { Slice, useSlice } from "./slice";

export * from "./format";
export * from "./logic";
export * from "./prefs";
export { applyAccent, applyColours, applyUiPrefs, applyAppearance } from "./appearance";

export interface StoreState {
  settings: Settings | null;
  system: SystemInfo | null;
  accounts: AccountInfo[];
  instances: Instance[];
  running: string[];
  progress: Record<string, ProgressEvent>;
  downloads: DownloadInfo[];
  history: History;
  toasts: Toast[];
  notifications: Notice[];
  crash: GameExit | null;
  ready: boolean;
  launching: { id: string; started: boolean } | null;
  update: unknown;
  updateProgress: { done: number; total: number } | null;
  moving: boolean;
}

/** What the store does: stable for the life of the provider, so reading them redraws nothing. */
export interface StoreActions {
  saveSettings: (patch: Partial<Settings>) => Promise<void>;
  savePrefs: (patch: Partial<UiPrefs>) => Promise<void>;
  /** Keeps settings writes back while a control is dragged; the returned function lets the newest go. */
  deferSaves: () => () => void;
  reloadAccounts: () => Promise<void>;
  reloadInstances: () => Promise<void>;
  go: (entry: NavEntry) => void;
  back: () => void;
  forward: () => void;
  toast: (text: string, kind?: ToastKind, icon?: string, img?: string) => void;
  dismissToast: (id: number) => void;
  markNotificationsRead: () => void;
  clearCrash: () => void;
  dismissLaunch: () => void;
  play: (id: string, server?: string | null) => Promise<void>;
  moveDataDir: (dest: string) => Promise<void>;
  checkUpdate: (explicit: boolean) => Promise<void>;
  installUpdate: () => Promise<void>;
  installChannel: (channel: "dev" | "stable") => Promise<void>;
}

export interface Store extends StoreState, StoreActions {
  prefs: UiPrefs;
  activeAccount: AccountInfo | null;
  nav: NavEntry;
  canBack: boolean;
  canForward: boolean;
}

// The store in parts that change apart: a progress event or a downloads tick
// redraws the components that read that part, not every page.
interface SettingsPart {
  settings: Settings | null;
  prefs: UiPrefs;
  system: SystemInfo | null;
  moving: boolean;
}
interface RunPart {
  running: string[];
  progress: Record<string, ProgressEvent>;
  launching: { id: string; started: boolean } | null;
  crash: GameExit | null;
}
interface ToastsPart {
  toasts: Toast[];
  notifications: Notice[];
}
interface AppPart {
  ready: boolean;
  update: unknown;
  updateProgress: { done: number; total: number } | null;
}
interface Slices {
  settings: Slice<SettingsPart>;
  accounts: Slice<AccountInfo[]>;
  instances: Slice<Instance[]>;
  run: Slice<RunPart>;
  downloads: Slice<DownloadInfo[]>;
  toasts: Slice<ToastsPart>;
  app: Slice<AppPart>;
}
interface NavPart {
  history: History;
  nav: NavEntry;
  canBack: boolean;
  canForward: boolean;
}
interface StoreCore {
  slices: Slices;
  actions: StoreActions;
  /** The navigation now, for callbacks that run outside a render. */
  history: () => History;
}

const StoreContext = createContext<StoreCore | null>(null);
const NavContext = createContext<NavPart | null>(null);
const NavPendingContext = createContext<NavEntry | null>(null);

const START_HISTORY: History = { items: [{ page: "home" }], i: 0 };

function makeSlices(): Slices {
  return {
    settings: new Slice<SettingsPart>({ settings: null, prefs: normalisePrefs(undefined), system: null, moving: false }),
    accounts: new Slice<AccountInfo[]>([]),
    instances: new Slice<Instance[]>([]),
    run: new Slice<RunPart>({ running: [], progress: {}, launching: null, crash: null }),
    downloads: new Slice<DownloadInfo[]>([]),
    toasts: new Slice<ToastsPart>({ toasts: [], notifications: [] }),
    app: new Slice<AppPart>({ ready: false, update: null, updateProgress: null }),
  };
}

const READY_MIN_MS = 1200;
// Between two writes of the whole settings file: the steps of a slider drag meanwhile collapse into one.
const SAVE_GAP_MS = 150;
const LAUNCH_CLEAR_MS = 1600;

/**
 * `pageReady`: whether a page's code is here, so a move to it can draw at
 * once; without it every move waits in a transition for its page.
 */
export function StoreProvider({ children, pageReady = () => false }: { children: ReactNode; pageReady?: (page: Page) => boolean }) {
  const [slices] = useState(makeSlices);
  // Navigation stays React state: a move to a page still loading is a
  // transition, which only React's own state can be part of.
  const [history, setHistory] = useState<History>(START_HISTORY);
  const historyRef = useRef(history);
  historyRef.current = history;
  const toastSeq = useRef(0);
  // Timers die with the provider: one that fires after it is gone would touch
  // a page (or a test's window) that no longer exists.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const later = useCallback((fn: () => void, ms: number) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
  }, []);
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const id of pending) clearTimeout(id);
      pending.clear();
    };
  }, []);

  const setSettings = useCallback(
    (settings: Settings) => slices.settings.patch({ settings, prefs: normalisePrefs(settings.ui) }),
    [slices],
  );

  const dismissToast = useCallback(
    (id: number) => slices.toasts.patch((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
    [slices],
  );

  const toast = useCallback(
    (text: string, kind: ToastKind = "info", icon?: string, img?: string) => {
      const t: Toast = { id: ++toastSeq.current, text, kind, icon, img };
      const shown = toastShown(kind, dndActive());
      slices.toasts.patch((s) => ({
        notifications: addNotice(s.notifications, t, Date.now()),
        toasts: shown ? [...s.toasts, t] : s.toasts,
      }));
      if (kind === "error") api.log("error", text);
      if (shown) later(() => dismissToast(t.id), toastLifetime(kind));
    },
    [slices, dismissToast, later],
  );

  const reloadAccounts = useCallback(async () => {
    slices.accounts.set(await api.listAccounts());
  }, [slices]);
  const reloadInstances = useCallback(async () => {
    slices.instances.set(await api.listInstances());
  }, [slices]);

  // One save in flight; a newer whole object replaces the one waiting.
  const [saves] = useState(() =>
    saveQueue<Settings>(
      (s) =>
        api.saveSettings(s).catch((e) => {
          toast(errText(e), "error");
          throw e;
        }),
      SAVE_GAP_MS,
    ),
  );
  const saveSettings = useCallback(
    async (p: Partial<Settings>) => {
      const cur = slices.settings.get().settings;
      if (!cur) return;
      const next = { ...cur, ...p } as Settings;
      setSettings(next);
      setLang(next.language);
      applyAppearance(next);
      await saves.submit(next).catch(() => undefined);
    },
    [slices, setSettings, saves],
  );
  const savePrefs = useCallback(
    (p: Partial<UiPrefs>) => saveSettings({ ui: { ...normalisePrefs(slices.settings.get().settings?.ui), ...p } }),
    [slices, saveSettings],
  );

  // A move to a page whose code is here draws at once, in the click's own
  // render. A move to one whose code is still loading is a transition: the
  // page on screen stays until the next one can draw, so no empty frame comes
  // between them (nor React's hold on a page revealed after one). While one
  // is pending (`wanted`), every move is a transition starting from where the
  // pending one leads: a later click wins, back steps back from the page
  // asked for. Each sets the whole history it worked out, since React may
  // render a later transition before an earlier one. The entry asked for is
  // marked meanwhile (`useNavPending`), in a context of its own: the mark
  // redraws the navigation, not every page reading the store.
  const [navBusy, startNav] = useTransition();
  const [navTarget, setNavTarget] = useState<NavEntry | null>(null);
  const wanted = useRef<History | null>(null);
  useEffect(() => {
    if (!navBusy) wanted.current = null;
  }, [navBusy]);
  const canDraw = useRef(pageReady);
  canDraw.current = pageReady;
  const navigate = useCallback((move: (h: History) => History) => {
    const next = move(wanted.current ?? historyRef.current);
    const to = next.items[next.i];
    if (!wanted.current && canDraw.current(to.page)) {
      setNavTarget(null);
      setHistory(move);
      return;
    }
    wanted.current = next;
    setNavTarget(to);
    startNav(() => setHistory(next));
  }, []);
  const go = useCallback(
    (entry: NavEntry) => {
      if (entry.page === "clips") prefetchClipsList();
      navigate((h) => navGo(h, entry));
    },
    [navigate],
  );
  const back = useCallback(() => navigate(navBack), [navigate]);
  const forward = useCallback(() => navigate(navForward), [navigate]);
  const markNotificationsRead = useCallback(
    () => slices.toasts.patch((s) => ({ notifications: markAllRead(s.notifications) })),
    [slices],
  );
  const clearCrash = useCallback(() => slices.run.patch({ crash: null }), [slices]);
  const dismissLaunch = useCallback(() => slices.run.patch({ launching: null }), [slices]);

  const play = useCallback(
    async (id: string, server?: string | null) => {
      slices.run.patch((s) => ({
        launching: { id, started: false },
        progress: { ...s.progress, [id]: { task: id, label: tr("Spouštím", "Starting"), done: 0, total: 1 } },
      }));
      playSound("launch");
      try {
        await api.launch(id, server ?? null);
      } catch (e) {
        slices.run.patch((s) => {
          const progress = { ...s.progress };
          delete progress[id];
          return { launching: null, progress };
        });
        toast(errText(e), "error");
      }
    },
    [slices, toast],
  );

  // While the data folder moves no save may go out: one holding the old
  // folder would point the settings back at it. After the move the settings
  // are read again before anything else is written, then the page reloads.
  const moveDataDir = useCallback(
    async (dest: string) => {
      if (!slices.settings.get().settings) return;
      slices.settings.patch({ moving: true });
      saves.hold();
      await saves.idle();
      let moved = false;
      try {
        await api.moveDataDir(dest);
        moved = true;
        setSettings(await api.getSettings());
        saves.release(true);
      } catch (e) {
        saves.release(moved);
        toast(errText(e), "error");
      }
      await Promise.allSettled([reloadInstances(), reloadAccounts()]);
      slices.settings.patch({ moving: false });
      if (moved) window.location.reload();
    },
    [slices, setSettings, saves, toast, reloadInstances, reloadAccounts],
  );

  // The updater's code loads once the page is ready; calls before that wait for it.
  const [updater] = useState(() => {
    let loaded: Promise<Updater> | null = null;
    const load = () =>
      (loaded ??= import("../app/updater").then((m) =>
        m.makeUpdater({
          setUpdate: (u) => slices.app.patch({ update: u }),
          getUpdate: () => slices.app.get().update as KnownUpdate | null,
          setProgress: (p: UpdateProgress | null) => slices.app.patch({ updateProgress: p }),
          getProgress: () => slices.app.get().updateProgress,
          toast: (text, kind) => toast(text, kind),
        }),
      ));
    return {
      checkUpdate: (explicit: boolean) => load().then((u) => u.checkUpdate(explicit)),
      installUpdate: () => load().then((u) => u.installUpdate()),
      installChannel: (c: "dev" | "stable") => load().then((u) => u.installChannel(c)),
    };
  });
  const ready = useSlice(slices.app, (a) => a.ready);
  useEffect(() => {
    if (!ready) return;
    void updater.checkUpdate(false);
    const id = setInterval(() => void updater.checkUpdate(false), UPDATE_INTERVAL_MS);
    return () => clearInterval(id);
  }, [ready, updater]);
  useSocialNotices(ready, history.items[history.i]?.page === "friends", toast);

  // Start-up: loads and subscriptions for the life of the page.
  useEffect(() => {
    let alive = true;
    const unlisten: Promise<Unlisten>[] = [];
    restoreDnd();

    const settingsLoad = api.getSettings().then((settings) => {
      if (!alive) return;
      setLang(settings.language);
      const prefs = applyAppearance(settings);
      setSettings(settings);
      if (prefs.startPage && prefs.startPage !== "home") setHistory({ items: [{ page: prefs.startPage }], i: 0 });
    });
    api
      .systemInfo()
      .then((system) => alive && slices.settings.patch({ system }))
      .catch(() => undefined);
    const accountsLoad = reloadAccounts();
    const instancesLoad = reloadInstances();
    const minWait = new Promise((r) => setTimeout(r, READY_MIN_MS));
    Promise.allSettled([settingsLoad, accountsLoad, instancesLoad, minWait]).then(() => {
      if (alive) slices.app.patch({ ready: true });
    });
    api
      .running()
      .then((running) => alive && slices.run.patch((s) => ({ running: [...new Set([...s.running, ...running])] })))
      .catch(() => undefined);
    api
      .downloadList()
      .then((downloads) => alive && slices.downloads.set(downloads))
      .catch(() => undefined);

    const on = <T,>(name: string, f: (p: T) => void) =>
      unlisten.push(listen<T>(name, (e) => alive && f(e.payload)));
    on<DownloadInfo[]>("downloads", (list) => {
      const prev = slices.downloads.get();
      slices.downloads.set(list);
      if (downloadsSettled(prev, list)) reloadInstances().catch(() => undefined);
    });
    // An instance's task (an install, an update, a plan) reports under the
    // instance's id: its files are changing.
    on<ProgressEvent>("progress", (ev) => {
      if (typeof ev?.task === "string") contentKeep.changed(ev.task);
      slices.run.patch((s) => ({ progress: applyProgress(s.progress, ev) }));
    });
    on<{ fixed: string[]; instance?: string }>("compat-fixed", (p) => {
      if (typeof p?.instance === "string") contentKeep.changed(p.instance);
      toast(`${tr("Opraveny nekompatibilní mody", "Fixed incompatible mods")}:\n${(p?.fixed ?? []).join("\n")}`, "success");
    });
    on<number>("low-disk", (free) => {
      const gb = fmtFixed(Number(free) / 1024 ** 3, 1);
      toast(
        tr(
          `Na disku dochází místo (zbývá ${gb} GB). Přesuň data v Nastavení → Přesunout data.`,
          `Your disk is running out of space (${gb} GB left). Move your data in Settings → Move data.`,
        ),
        "error",
      );
    });
    on<string>("game-start", (id) => {
      slices.run.patch((s) => ({
        running: addRunning(s.running, id),
        launching: s.launching && s.launching.id === id ? { id, started: true } : s.launching,
      }));
      later(() => slices.run.patch((s) => (s.launching?.id === id ? { launching: null } : {})), LAUNCH_CLEAR_MS);
    });
    on<unknown>("open-clip", (payload) => {
      const req = readOpenClip(payload);
      if (!req) return;
      (window as unknown as { __vqOpenClip?: OpenClip }).__vqOpenClip = req;
      go({ page: "clips" });
      window.dispatchEvent(new CustomEvent("vq-open-clip", { detail: req }));
    });
    // An instance made anew may carry the id of one deleted before it.
    on<null>("instances-changed", () => {
      contentKeep.forgetAll();
      reloadInstances().catch(() => undefined);
    });
    on<{ text: string; kind?: ToastKind }>("toast", (p) => p && toast(String(p.text ?? ""), p.kind ?? "info"));
    on<GameExit>("game-exit", (p) => {
      // A running game may turn its mods on and off, and add some.
      if (typeof p?.instance === "string") contentKeep.changed(p.instance);
      slices.run.patch((s) => ({
        running: s.running.filter((r) => r !== p.instance),
        // A game that ends while still starting takes its overlay along.
        launching: s.launching?.id === p.instance ? null : s.launching,
        ...(p.crash ? { crash: p } : {}),
      }));
      reloadInstances().catch(() => undefined);
      if (p.crash) playSound("error");
    });

    return () => {
      alive = false;
      unlisten.forEach((u) => u.then((f) => f()));
    };
  }, [slices, setSettings, toast, reloadAccounts, reloadInstances, go, later]);

  const core = useMemo<StoreCore>(
    () => ({
      slices,
      history: () => historyRef.current,
      actions: {
        saveSettings,
        savePrefs,
        deferSaves: saves.defer,
        reloadAccounts,
        reloadInstances,
        go,
        back,
        forward,
        toast,
        dismissToast,
        markNotificationsRead,
        clearCrash,
        dismissLaunch,
        play,
        moveDataDir,
        checkUpdate: updater.checkUpdate,
        installUpdate: updater.installUpdate,
        installChannel: updater.installChannel,
      },
    }),
    [slices, updater, saveSettings, savePrefs, saves, reloadAccounts, reloadInstances, go, back, forward, toast, dismissToast, markNotificationsRead, clearCrash, dismissLaunch, play, moveDataDir],
  );
  const nav = useMemo<NavPart>(
    () => ({ history, nav: history.items[history.i], canBack: histCanBack(history), canForward: histCanForward(history) }),
    [history],
  );

  return (
    <StoreContext.Provider value={core}>
      <NavContext.Provider value={nav}>
        <NavPendingContext.Provider value={navBusy ? navTarget : null}>{children}</NavPendingContext.Provider>
      </NavContext.Provider>
    </StoreContext.Provider>
  );
}

/** The entry a move to another page is on its way to while that page cannot draw yet; else null. */
export const useNavPending = (): NavEntry | null => useContext(NavPendingContext);

function useCore(): StoreCore {
  const c = useContext(StoreContext);
  if (!c) throw new Error("store read outside StoreProvider");
  return c;
}
function useNavPart(): NavPart {
  const n = useContext(NavContext);
  if (!n) throw new Error("store read outside StoreProvider");
  return n;
}

/** The store's actions; they never change, so reading them redraws nothing. */
export const useActions = (): StoreActions => useCore().actions;

// One hook per thing a component shows: each redraws only when its own value
// changes. The selectors live here, once, so a slice's cache keeps its answer.
type Part<K extends keyof Slices> = Slices[K] extends Slice<infer V> ? V : never;
const hook =
  <K extends keyof Slices, R>(k: K, pick: (v: Part<K>) => R) =>
  (): R =>
    useSlice(useCore().slices[k] as unknown as Slice<Part<K>>, pick);
export const useSettings = hook("settings", (s) => s.settings);
/** One value picked from the settings: redraws when that value changes, not on every save. */
export const useSettingsPick = <R,>(pick: (s: Settings | null) => R): R => useSlice(useCore().slices.settings, (s) => pick(s.settings));
export const usePrefs = hook("settings", (s) => s.prefs);
export const useSystem = hook("settings", (s) => s.system);
export const useMoving = hook("settings", (s) => s.moving);
export const useAccounts = hook("accounts", (a) => a);
export const useActiveAccount = hook("accounts", (a) => a.find((x) => x.active) ?? null);
export const useInstances = hook("instances", (a) => a);
export const useRunning = hook("run", (r) => r.running);
/** One task's progress: a progress event for another task redraws nothing here. */
export const useTaskProgress = (task: string | undefined): ProgressEvent | undefined =>
  useSlice(useCore().slices.run, (r) => (task === undefined ? undefined : r.progress[task]));
export const useIsRunning = (id: string | undefined): boolean => useSlice(useCore().slices.run, (r) => id !== undefined && r.running.includes(id));
export const useLaunching = hook("run", (r) => r.launching);
export const useCrash = hook("run", (r) => r.crash);
export const useDownloads = hook("downloads", (d) => d);
export const useToasts = hook("toasts", (t) => t.toasts);
export const useNotifications = hook("toasts", (t) => t.notifications);
export const useReady = hook("app", (a) => a.ready);
export const useUpdate = hook("app", (a) => a.update);
export const useUpdateProgress = hook("app", (a) => a.updateProgress);
export const useNav = (): NavEntry => useNavPart().nav;
export const useCanBack = (): boolean => useNavPart().canBack;
export const useCanForward = (): boolean => useNavPart().canForward;

function wholeStore(core: StoreCore, history: History): Store {
  const { slices } = core;
  const st = slices.settings.get();
  const run = slices.run.get();
  const toasts = slices.toasts.get();
  const app = slices.app.get();
  const accounts = slices.accounts.get();
  return {
    ...core.actions,
    settings: st.settings,
    prefs: st.prefs,
    system: st.system,
    moving: st.moving,
    accounts,
    activeAccount: accounts.find((a) => a.active) ?? null,
    instances: slices.instances.get(),
    ...run,
    downloads: slices.downloads.get(),
    ...toasts,
    ...app,
    history,
    nav: history.items[history.i],
    canBack: histCanBack(history),
    canForward: histCanForward(history),
  };
}

/**
 * The whole store as it is when called, for code that runs on a click and
 * hands the store on (joining a friend, playing a world): reading it
 * subscribes to nothing.
 */
export function useStoreNow(): () => Store {
  const core = useCore();
  return useCallback(() => wholeStore(core, core.history()), [core]);
}

/**
 * The whole store, redrawn on every change of any part. For tests and probes
 * that watch everything; components read their parts through the hooks above.
 */
export function useStore(): Store {
  const core = useCore();
  const { history } = useNavPart();
  const parts = [
    useSlice(core.slices.settings, (x) => x),
    useSlice(core.slices.accounts, (x) => x),
    useSlice(core.slices.instances, (x) => x),
    useSlice(core.slices.run, (x) => x),
    useSlice(core.slices.downloads, (x) => x),
    useSlice(core.slices.toasts, (x) => x),
    useSlice(core.slices.app, (x) => x),
  ];
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => wholeStore(core, history), [core, history, ...parts]);
}
