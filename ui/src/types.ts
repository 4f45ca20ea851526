// Records the page reads from the back end (camelCase as the commands send them).

export interface Settings {
  dataDir: string;
  ramMb: number;
  jvmArgs: string;
  wrapperCommand: string;
  onLaunch: string;
  language: string;
  curseforgeKey: string;
  msClientId: string;
  discordRpc: boolean;
  discordAppId: string;
  streamerMode: boolean;
  backupOnExit: boolean;
  width: number;
  height: number;
  highPriority: boolean;
  gc: string;
  obsEnabled: boolean;
  obsUrl: string;
  obsPassword: string;
  obsAutoRecord: boolean;
  obsScene: string;
  onboarded: boolean;
  accentColor: string;
  bgStyle: string;
  quickServers: Record<string, string>;
  zarvoMod: boolean;
  logWindowOnLaunch: boolean;
  ui: unknown;
}

export interface SystemInfo {
  totalRamMb: number;
  recommendedRamMb: number;
  version: string;
  hasCfKey: boolean;
}

export interface AccountInfo {
  id: string;
  kind: "msa" | "offline";
  username: string;
  uuid: string;
  active: boolean;
  skinUrl?: string | null;
  skinVariant?: "CLASSIC" | "SLIM";
}

export interface Instance {
  id: string;
  name: string;
  icon?: string;
  group?: string;
  mcVersion: string;
  loader: string;
  loaderVersion?: string;
  installedId?: string;
  ramMb?: number;
  javaPath?: string;
  jvmArgs?: string;
  wrapperCommand?: string;
  width?: number;
  height?: number;
  created?: number;
  lastPlayed?: number;
  playtimeSecs?: number;
  template?: string;
  modProfile?: string;
  modProfiles?: Record<string, string[]>;
  recordingMode?: string;
  lightMode?: boolean;
  noZarvoMod?: boolean;
  [k: string]: unknown;
}

export interface DownloadInfo {
  id: string;
  name: string;
  kind: string;
  status: "running" | "paused" | "done" | "canceled" | "error";
  done: number;
  total: number;
  speed: number;
  etaSecs: number;
  error?: string | null;
}

export interface ProgressEvent {
  task: string;
  label: string;
  done: number;
  total: number;
}

export interface CrashInfo {
  title: string;
  detail: string;
  suspect?: string | null;
  crashFile?: string | null;
  excerpt: string[];
}

export interface GameExit {
  instance: string;
  code: number | null;
  seconds: number;
  crash: CrashInfo | null;
}

export interface ServerRecord {
  id: string;
  name: string;
  address: string;
  instance?: string | null;
  [k: string]: unknown;
}

export interface SearchQuery {
  source: string;
  query: string;
  kind: string;
  gameVersion: string | null;
  loader: string | null;
  sort: string | null;
  offset: number;
  category: string | null;
}
