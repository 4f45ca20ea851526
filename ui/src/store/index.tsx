// The one store every page reads: settings, accounts, instances, running
// games, progress, downloads, navigation, toasts and notifications.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../api";
import { listen, type Unlisten } from "../event";
import { setLang, tr } from "../i18n";
import { dndActive, play as playSound, restoreDnd } from "../sounds";
import type { AccountInfo, DownloadInfo, GameExit, Instance, ProgressEvent, Settings, SystemInfo } from "../types";
import { applyAppearance } from "./appearance";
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
  type Notice,
  type Toast,
  type ToastKind,
} from "./logic";
import { normalisePrefs, type UiPrefs } from "./prefs";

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
}

export interface Store extends StoreState {
  prefs: UiPrefs;
  activeAccount: AccountInfo | null;
  nav: NavEntry;
  canBack: boolean;
  canForward: boolean;
  saveSettings: (patch: Partial<Settings>) => Promise<void>;
  savePrefs: (patch: Partial<UiPrefs>) => Promise<void>;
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
}

const StoreContext = createContext<Store | null>(null);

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
};

const READY_MIN_MS = 1200;
const LAUNCH_CLEAR_MS = 1600;

export function StoreProvider({ children }: { children: ReactNode }) {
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

  const saveSettings = useCallback(
    async (p: Partial<Settings>) => {
      const cur = settingsRef.current;
      if (!cur) return;
      const next = { ...cur, ...p } as Settings;
      settingsRef.current = next;
      patch(() => ({ settings: next }));
      setLang(next.language);
      applyAppearance(next);
      try {
        await api.saveSettings(next);
      } catch (e) {
        toast(errText(e), "error");
      }
    },
    [patch, toast],
  );
  const savePrefs = useCallback(
    (p: Partial<UiPrefs>) => saveSettings({ ui: { ...normalisePrefs(settingsRef.current?.ui), ...p } }),
    [saveSettings],
  );

  const go = useCallback((entry: NavEntry) => patch((s) => ({ history: navGo(s.history, entry) })), [patch]);
  const back = useCallback(() => patch((s) => ({ history: navBack(s.history) })), [patch]);
  const forward = useCallback(() => patch((s) => ({ history: navForward(s.history) })), [patch]);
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
    on<ProgressEvent>("progress", (ev) => patch((s) => ({ progress: applyProgress(s.progress, ev) })));
    on<{ fixed: string[] }>("compat-fixed", (p) =>
      toast(`${tr("Opraveny nekompatibilní mody", "Fixed incompatible mods")}:\n${(p?.fixed ?? []).join("\n")}`, "success"),
    );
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
    on<string>("open-clip", (path) => {
      (window as unknown as { __vqOpenClip?: string }).__vqOpenClip = path;
      go({ page: "clips" });
      window.dispatchEvent(new CustomEvent("vq-open-clip", { detail: path }));
    });
    on<null>("instances-changed", () => reloadInstances().catch(() => undefined));
    on<{ text: string; kind?: ToastKind }>("toast", (p) => p && toast(String(p.text ?? ""), p.kind ?? "info"));
    on<GameExit>("game-exit", (p) => {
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
    }),
    [state, saveSettings, savePrefs, reloadAccounts, reloadInstances, go, back, forward, toast, dismissToast, markNotificationsRead, clearCrash, dismissLaunch, play],
  );

  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

export function useStore(): Store {
  const s = useContext(StoreContext);
  if (!s) throw new Error("useStore outside StoreProvider");
  return s;
}
