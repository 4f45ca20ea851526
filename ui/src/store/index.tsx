// The one store every page reads: settings, accounts, instances, running
// games, progress, downloads, navigation, toasts and notifications.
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

export interface Store extends StoreState {
  prefs: UiPrefs;
  activeAccount: AccountInfo | null;
  nav: NavEntry;
  canBack: boolean;
  canForward: boolean;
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

const StoreContext = createContext<Store | null>(null);
const NavPendingContext = createContext<NavEntry | null>(null);

const initial: StoreState = {
  settings: null,
  system: null,
  accounts: [],
  instances: [],
  running: [],
  progress: {},
  downloads: [],
  history: { items: [{ page: "home" }], i: 0 },
  toasts: [],
  notifications: [],
  crash: null,
  ready: false,
  launching: null,
  update: null,
  updateProgress: null,
  moving: false,
};

const READY_MIN_MS = 1200;
// Between two writes of the whole settings file: the steps of a slider drag meanwhile collapse into one.
const SAVE_GAP_MS = 150;
const LAUNCH_CLEAR_MS = 1600;

/**
 * `pageReady`: whether a page's code is here, so a move to it can draw at
 * once; without it every move waits in a transition for its page.
 */
export function StoreProvider({ children, pageReady = () => false }: { children: ReactNode; pageReady?: (page: Page) => boolean }) {
  const [state, setState] = useState<StoreState>(initial);
  const settingsRef = useRef<Settings | null>(null);
  const toastSeq = useRef(0);
  const launchingRef = useRef<StoreState["launching"]>(null);
  const downloadsRef = useRef<DownloadInfo[]>([]);
  launchingRef.current = state.launching;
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

  const stateRef = useRef(state);
  stateRef.current = state;
  const patch = useCallback((f: (s: StoreState) => Partial<StoreState>) => setState((s) => ({ ...s, ...f(s) })), []);

  const dismissToast = useCallback((id: number) => patch((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })), [patch]);

  const toast = useCallback(
    (text: string, kind: ToastKind = "info", icon?: string, img?: string) => {
      const t: Toast = { id: ++toastSeq.current, text, kind, icon, img };
      const shown = toastShown(kind, dndActive());
      patch((s) => ({
        notifications: addNotice(s.notifications, t, Date.now()),
        toasts: shown ? [...s.toasts, t] : s.toasts,
      }));
      if (kind === "error") api.log("error", text);
      if (shown) later(() => dismissToast(t.id), toastLifetime(kind));
    },
    [patch, dismissToast, later],
  );

  const reloadAccounts = useCallback(async () => {
    const accounts = await api.listAccounts();
    patch(() => ({ accounts }));
  }, [patch]);
  const reloadInstances = useCallback(async () => {
    const instances = await api.listInstances();
    patch(() => ({ instances }));
  }, [patch]);

  // One save in flight; a newer whole object replaces the one waiting.
  const toastRef = useRef(toast);
  toastRef.current = toast;
  const [saves] = useState(() =>
    saveQueue<Settings>(
      (s) =>
        api.saveSettings(s).catch((e) => {
          toastRef.current(errText(e), "error");
          throw e;
        }),
      SAVE_GAP_MS,
    ),
  );
  const saveSettings = useCallback(
    async (p: Partial<Settings>) => {
      const cur = settingsRef.current;
      if (!cur) return;
      const next = { ...cur, ...p } as Settings;
      settingsRef.current = next;
      patch(() => ({ settings: next }));
      setLang(next.language);
      applyAppearance(next);
      await saves.submit(next).catch(() => undefined);
    },
    [patch, saves],
  );
  const savePrefs = useCallback(
    (p: Partial<UiPrefs>) => saveSettings({ ui: { ...normalisePrefs(settingsRef.current?.ui), ...p } }),
    [saveSettings],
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
  const navigate = useCallback(
    (move: (h: History) => History) => {
      const next = move(wanted.current ?? stateRef.current.history);
      const to = next.items[next.i];
      if (!wanted.current && canDraw.current(to.page)) {
        setNavTarget(null);
        patch((s) => ({ history: move(s.history) }));
        return;
      }
      wanted.current = next;
      setNavTarget(to);
      startNav(() => patch(() => ({ history: next })));
    },
    [patch],
  );
  const go = useCallback(
    (entry: NavEntry) => {
      if (entry.page === "clips") prefetchClipsList();
      navigate((h) => navGo(h, entry));
    },
    [navigate],
  );
  const back = useCallback(() => navigate(navBack), [navigate]);
  const forward = useCallback(() => navigate(navForward), [navigate]);
  const markNotificationsRead = useCallback(() => patch((s) => ({ notifications: markAllRead(s.notifications) })), [patch]);
  const clearCrash = useCallback(() => patch(() => ({ crash: null })), [patch]);
  const dismissLaunch = useCallback(() => patch(() => ({ launching: null })), [patch]);

  const play = useCallback(
    async (id: string, server?: string | null) => {
      patch((s) => ({
        launching: { id, started: false },
        progress: { ...s.progress, [id]: { task: id, label: tr("Spouštím", "Starting"), done: 0, total: 1 } },
      }));
      playSound("launch");
      try {
        await api.launch(id, server ?? null);
      } catch (e) {
        patch((s) => {
          const progress = { ...s.progress };
          delete progress[id];
          return { launching: null, progress };
        });
        toast(errText(e), "error");
      }
    },
    [patch, toast],
  );

  // While the data folder moves no save may go out: one holding the old
  // folder would point the settings back at it. After the move the settings
  // are read again before anything else is written, then the page reloads.
  const moveDataDir = useCallback(
    async (dest: string) => {
      if (!settingsRef.current) return;
      patch(() => ({ moving: true }));
      saves.hold();
      await saves.idle();
      let moved = false;
      try {
        await api.moveDataDir(dest);
        moved = true;
        const fresh = await api.getSettings();
        settingsRef.current = fresh;
        patch(() => ({ settings: fresh }));
        saves.release(true);
      } catch (e) {
        saves.release(moved);
        toast(errText(e), "error");
      }
      await Promise.allSettled([reloadInstances(), reloadAccounts()]);
      patch(() => ({ moving: false }));
      if (moved) window.location.reload();
    },
    [patch, saves, toast, reloadInstances, reloadAccounts],
  );

  // The updater's code loads once the page is ready; calls before that wait for it.
  const [updater] = useState(() => {
    let loaded: Promise<Updater> | null = null;
    const load = () =>
      (loaded ??= import("../app/updater").then((m) =>
        m.makeUpdater({
          setUpdate: (u) => patch(() => ({ update: u })),
          getUpdate: () => stateRef.current.update as KnownUpdate | null,
          setProgress: (p: UpdateProgress | null) => patch(() => ({ updateProgress: p })),
          getProgress: () => stateRef.current.updateProgress,
          toast: (text, kind) => toastRef.current(text, kind),
        }),
      ));
    return {
      checkUpdate: (explicit: boolean) => load().then((u) => u.checkUpdate(explicit)),
      installUpdate: () => load().then((u) => u.installUpdate()),
      installChannel: (c: "dev" | "stable") => load().then((u) => u.installChannel(c)),
    };
  });
  useEffect(() => {
    if (!state.ready) return;
    void updater.checkUpdate(false);
    const id = setInterval(() => void updater.checkUpdate(false), UPDATE_INTERVAL_MS);
    return () => clearInterval(id);
  }, [state.ready, updater]);
  useSocialNotices(state.ready, state.history.items[state.history.i]?.page === "friends", toast);

  // Start-up: loads and subscriptions for the life of the page.
  useEffect(() => {
    let alive = true;
    const unlisten: Promise<Unlisten>[] = [];
    restoreDnd();

    const settingsLoad = api.getSettings().then((settings) => {
      if (!alive) return;
      setLang(settings.language);
      const prefs = applyAppearance(settings);
      settingsRef.current = settings;
      patch(() => ({
        settings,
        ...(prefs.startPage && prefs.startPage !== "home" ? { history: { items: [{ page: prefs.startPage }], i: 0 } } : {}),
      }));
    });
    api
      .systemInfo()
      .then((system) => alive && patch(() => ({ system })))
      .catch(() => undefined);
    const accountsLoad = reloadAccounts();
    const instancesLoad = reloadInstances();
    const minWait = new Promise((r) => setTimeout(r, READY_MIN_MS));
    Promise.allSettled([settingsLoad, accountsLoad, instancesLoad, minWait]).then(() => {
      if (alive) patch(() => ({ ready: true }));
    });
    api
      .running()
      .then((running) => alive && patch((s) => ({ running: [...new Set([...s.running, ...running])] })))
      .catch(() => undefined);
    api
      .downloadList()
      .then((downloads) => {
        if (!alive) return;
        downloadsRef.current = downloads;
        patch(() => ({ downloads }));
      })
      .catch(() => undefined);

    const on = <T,>(name: string, f: (p: T) => void) =>
      unlisten.push(listen<T>(name, (e) => alive && f(e.payload)));
    on<DownloadInfo[]>("downloads", (list) => {
      const prev = downloadsRef.current;
      downloadsRef.current = list;
      patch(() => ({ downloads: list }));
      if (downloadsSettled(prev, list)) reloadInstances().catch(() => undefined);
    });
    // An instance's task (an install, an update, a plan) reports under the
    // instance's id: its files are changing.
    on<ProgressEvent>("progress", (ev) => {
      if (typeof ev?.task === "string") contentKeep.changed(ev.task);
      patch((s) => ({ progress: applyProgress(s.progress, ev) }));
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
      patch((s) => ({
        running: addRunning(s.running, id),
        launching: s.launching && s.launching.id === id ? { id, started: true } : s.launching,
      }));
      later(() => {
        if (launchingRef.current?.id === id) patch((s) => (s.launching?.id === id ? { launching: null } : {}));
      }, LAUNCH_CLEAR_MS);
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
      patch((s) => ({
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
  }, [patch, toast, reloadAccounts, reloadInstances, go, later]);

  const store = useMemo<Store>(
    () => ({
      ...state,
      prefs: normalisePrefs(state.settings?.ui),
      activeAccount: state.accounts.find((a) => a.active) ?? null,
      nav: state.history.items[state.history.i],
      canBack: histCanBack(state.history),
      canForward: histCanForward(state.history),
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
    }),
    [moveDataDir, updater, state, saveSettings, savePrefs, saves, reloadAccounts, reloadInstances, go, back, forward, toast, dismissToast, markNotificationsRead, clearCrash, dismissLaunch, play],
  );

  return (
    <StoreContext.Provider value={store}>
      <NavPendingContext.Provider value={navBusy ? navTarget : null}>{children}</NavPendingContext.Provider>
    </StoreContext.Provider>
  );
}

/** The entry a move to another page is on its way to while that page cannot draw yet; else null. */
export const useNavPending = (): NavEntry | null => useContext(NavPendingContext);

export function useStore(): Store {
  const s = useContext(StoreContext);
  if (!s) throw new Error("useStore outside StoreProvider");
  return s;
}
