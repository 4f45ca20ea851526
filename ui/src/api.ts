// Wrappers of the back end's commands. Each method passes its positional
// parameters under the command's argument keys; absent optional values are
// sent as null, never left out.
import { invoke } from "./core";
import type {
  AccountInfo,
  DownloadInfo,
  Instance,
  SearchQuery,
  ServerRecord,
  Settings,
  SystemInfo,
} from "./types";

const opt = <T>(v: T | undefined | null): T | null => (v === undefined ? null : v);

export const api = {
  // start-up, settings, logging and self-update
  getSettings: () => invoke<Settings>("get_settings"),
  saveSettings: (settings: Settings) => invoke<null>("save_settings", { settings }),
  systemInfo: () => invoke<SystemInfo>("system_info"),
  /** Never fails: logging must not raise a further error. */
  log: (level: "error" | "warn" | "info", message: string) =>
    invoke<null>("log_frontend", { level, message }).catch(() => null),
  logPath: () => invoke<string>("log_path"),
  moveDataDir: (dest: string) => invoke<unknown>("move_data_dir", { dest }),
  openLogsWindow: () => invoke<null>("open_logs_window"),
  checkUpdateManual: () => invoke<unknown>("check_update_manual"),
  installUpdateLinux: () => invoke<unknown>("install_update_linux"),
  channelCheck: (channel: string) => invoke<unknown>("channel_check", { channel }),
  channelInstall: (channel: string) => invoke<unknown>("channel_install", { channel }),
  takeDeepLink: () => invoke<string | null>("take_deep_link"),
  // command interface
  savePng: (path: string, data: number[]) => invoke<null>("save_png", { path, data }),
  // downloads and game files
  downloadCancel: (id: string) => invoke<null>("download_cancel", { id }),
  downloadClear: () => invoke<null>("download_clear"),
  downloadList: () => invoke<DownloadInfo[]>("download_list"),
  downloadModpack: (source: string, project: string, name: string, version?: string | null) =>
    invoke<unknown>("download_modpack", { source, project, name, version: opt(version) }),
  downloadPause: (id: string) => invoke<null>("download_pause", { id }),
  downloadResume: (id: string) => invoke<null>("download_resume", { id }),
  fetchImage: (url: string) => invoke<string>("fetch_image", { url }),
  gameVersions: () => invoke<{ id: string; kind: string; releaseTime: string }[]>("game_versions"),
  titlePanorama: (version: string) => invoke<string[]>("title_panorama", { version }),
  versionArt: () => invoke<Record<string, { image: string; hd?: string; wide?: string; name: string }>>("version_art"),
  // instances, history and backups
  applyModProfile: (instance: string, name: string) => invoke<null>("apply_mod_profile", { instance, name }),
  backupWorld: (instance: string, world: string) => invoke<null>("backup_world", { instance, world }),
  copyInstanceSettings: (from: string, to: string, parts: string[]) =>
    invoke<number>("copy_instance_settings", { from, to, parts }),
  createInstance: (instance: Partial<Instance>, packs: string[], optimize: boolean) =>
    invoke<Instance>("create_instance", { instance, packs, optimize }),
  deleteBackup: (instance: string, file: string) => invoke<null>("delete_backup", { instance, file }),
  deleteInstance: (id: string) => invoke<null>("delete_instance", { id }),
  deleteMedia: (path: string) => invoke<null>("delete_media", { path }),
  deleteModProfile: (instance: string, name: string) => invoke<null>("delete_mod_profile", { instance, name }),
  duplicateInstance: (id: string) => invoke<Instance>("duplicate_instance", { id }),
  getInstance: (id: string) => invoke<Instance>("get_instance", { id }),
  lastPlace: (id: string) => invoke<{ kind: string; name: string; image?: string } | null>("instance_last_place", { id }),
  instancePath: (id: string, sub?: string | null) => invoke<string>("instance_path", { id, sub: opt(sub) }),
  listBackups: (instance: string) => invoke<unknown[]>("list_backups", { instance }),
  listInstances: () => invoke<Instance[]>("list_instances"),
  listMedia: (kind: string) => invoke<unknown[]>("list_media", { kind }),
  listWorlds: (instance: string) => invoke<unknown[]>("list_worlds", { instance }),
  playHistory: () => invoke<unknown[]>("play_history"),
  restoreBackup: (instance: string, file: string) => invoke<null>("restore_backup", { instance, file }),
  saveModProfile: (instance: string, name: string) => invoke<null>("save_mod_profile", { instance, name }),
  setInstanceIcon: (id: string, path: string) => invoke<Instance>("set_instance_icon", { id, path }),
  snapshot: (instance: string) => invoke<null>("snapshot_instance", { instance }),
  updateInstance: (instance: Instance) => invoke<Instance>("update_instance", { instance }),
  // accounts and skins
  addOffline: (name: string) => invoke<null>("add_offline_account", { name }),
  getCapes: (id: string) => invoke<{ id: string; alias: string; url: string; active: boolean }[]>("get_capes", { id }),
  listAccounts: () => invoke<AccountInfo[]>("list_accounts"),
  msLoginCancel: () => invoke<null>("ms_login_cancel"),
  msLoginPoll: (deviceCode: string, interval: number) => invoke<AccountInfo>("ms_login_poll", { deviceCode, interval }),
  msLoginStart: () =>
    invoke<{ userCode: string; verificationUri: string; deviceCode: string; interval: number }>("ms_login_start"),
  removeAccount: (id: string) => invoke<null>("remove_account", { id }),
  resetSkin: (id: string) => invoke<null>("reset_skin", { id }),
  setActiveAccount: (id: string) => invoke<null>("set_active_account", { id }),
  setCape: (id: string, cape: string | null) => invoke<null>("set_cape", { id, cape }),
  skinFromPlayer: (id: string, name: string) => invoke<null>("skin_from_player", { id, name }),
  skinlibAddCurrent: (account: string, name: string) => invoke<unknown>("skinlib_add_current", { account, name }),
  skinlibAddFile: (path: string, name: string, variant: string) => invoke<unknown>("skinlib_add_file", { path, name, variant }),
  skinlibAddPlayer: (player: string, name: string) => invoke<unknown>("skinlib_add_player", { player, name }),
  skinlibApply: (account: string, id: string) => invoke<null>("skinlib_apply", { account, id }),
  skinlibList: () => invoke<unknown[]>("skinlib_list"),
  skinlibRead: (id: string) => invoke<string>("skinlib_read", { id }),
  skinlibRemove: (id: string) => invoke<null>("skinlib_remove", { id }),
  skinlibRename: (id: string, name: string) => invoke<null>("skinlib_rename", { id, name }),
  skinlibSave: (png: string, name: string, variant: string, account?: string | null) =>
    invoke<unknown>("skinlib_save", { png, name, variant, account: opt(account) }),
  uploadSkin: (id: string, path: string, variant: string) => invoke<null>("upload_skin", { id, path, variant }),
  // game launch
  freeSpace: (path: string) => invoke<number>("free_space", { path }),
  logs: (id: string) => invoke<string[]>("game_logs", { id }),
  kill: (id: string) => invoke<null>("kill_game", { id }),
  launch: (id: string, server?: string | null) => invoke<null>("launch_instance", { id, server: opt(server) }),
  loaderVersions: (loader: string, game: string) => invoke<{ version: string; stable: boolean }[]>("loader_versions", { loader, game }),
  running: () => invoke<string[]>("running_games"),
  // content catalogues and mod assistant
  addLocalFiles: (instance: string, paths: string[]) => invoke<unknown>("add_local_files", { instance, paths }),
  applyUpdates: (instance: string, updates: unknown[]) => invoke<unknown>("apply_updates", { instance, updates }),
  checkUpdates: (instance: string) => invoke<unknown[]>("check_updates", { instance }),
  installContent: (instance: string, source: string, project: string, kind: string, version?: string | null) =>
    invoke<unknown>("install_content", { instance, source, project, kind, version: opt(version) }),
  listContent: (instance: string) => invoke<unknown[]>("list_content", { instance }),
  modbotAdd: (instance: string, slugs: string[]) => invoke<unknown>("modbot_add", { instance, slugs }),
  modbotBuild: (mc: string, loader: string, name: string, slugs: string[]) =>
    invoke<unknown>("modbot_build", { mc, loader, name, slugs }),
  modbotChat: (mc: string, loader: string, messages: unknown[]) => invoke<unknown>("modbot_chat", { mc, loader, messages }),
  projectDetails: (source: string, id: string, kind: string, instance: string | null) =>
    invoke<unknown>("project_details", { source, id, kind, instance }),
  removeContent: (instance: string, kind: string, file: string) => invoke<null>("remove_content", { instance, kind, file }),
  /** The query object is the arguments object itself. */
  search: (q: SearchQuery) =>
    invoke<unknown>("search_content", {
      source: q.source,
      query: q.query,
      kind: q.kind,
      gameVersion: opt(q.gameVersion),
      loader: opt(q.loader),
      sort: opt(q.sort),
      offset: q.offset,
      category: opt(q.category),
    }),
  setPinned: (instance: string, kind: string, file: string, pinned: boolean) =>
    invoke<null>("set_pinned", { instance, kind, file, pinned }),
  toggleContent: (instance: string, kind: string, file: string, enabled: boolean) =>
    invoke<null>("toggle_content", { instance, kind, file, enabled }),
  // modpack import and export
  exportPack: (instance: string, dest: string) => invoke<unknown>("export_pack", { instance, dest }),
  importCode: (code: string) => invoke<unknown>("import_code", { code }),
  importLunar: (path: string, mcVersion: string, name: string) => invoke<unknown>("import_lunar", { path, mcVersion, name }),
  importPackBg: (path: string) => invoke<unknown>("import_pack_bg", { path }),
  lunarProfiles: () => invoke<unknown[]>("lunar_profiles"),
  shareCode: (instance: string) => invoke<string>("share_code", { instance }),
  importPack: (path: string) => invoke<unknown>("import_pack", { path }),
  installModpack: (source: string, project: string, version: string | null) =>
    invoke<unknown>("install_modpack", { source, project, version }),
  // compatibility, crash repair and optimisation
  hardwareInfo: () => invoke<unknown>("hardware_info"),
  optimizeApply: (instance: string, ids: string[]) => invoke<unknown>("optimize_apply", { instance, ids }),
  optimizePlan: (instance: string) => invoke<unknown>("optimize_plan", { instance }),
  optimizeUndo: (instance: string) => invoke<unknown>("optimize_undo", { instance }),
  repairApply: (instance: string, ids: string[]) => invoke<unknown>("repair_apply", { instance, ids }),
  repairCrash: (instance: string) => invoke<unknown>("repair_crash", { instance }),
  repairPlan: (instance: string) => invoke<unknown>("repair_plan", { instance }),
  repairUndo: (instance: string) => invoke<unknown>("repair_undo", { instance }),
  analyzeCrash: (id: string) => invoke<unknown>("analyze_crash", { id }),
  checkCompat: (instance: string) => invoke<unknown>("check_compat", { instance }),
  fixCompat: (instance: string) => invoke<unknown>("fix_compat", { instance }),
  optimize: (instance: string) => invoke<unknown>("optimize_instance", { instance }),
  // servers
  discoverServers: () => invoke<unknown[]>("discover_servers"),
  listServers: () => invoke<ServerRecord[]>("list_servers"),
  pingServer: (address: string) => invoke<unknown>("ping_server", { address }),
  removeServer: (id: string) => invoke<null>("remove_server", { id }),
  saveServer: (server: ServerRecord) => invoke<unknown>("save_server", { server }),
  // desktop integrations
  obsTest: () => invoke<unknown>("obs_test"),
  veltramaCall: (method: string, params?: unknown) => invoke<unknown>("veltrama_call", { method, params: opt(params) }),
  veltramaConnect: () => invoke<unknown>("veltrama_connect"),
  veltramaDisconnect: () => invoke<unknown>("veltrama_disconnect"),
  veltramaStatus: () => invoke<unknown>("veltrama_status"),
};

export const clips = {
  remove: (path: string) => invoke<null>("clips_delete", { path }),
  devices: () => invoke<unknown[]>("clips_devices"),
  settings: () => invoke<unknown>("clips_get_settings"),
  highlights: (days: number) => invoke<unknown>("clips_highlights", { days }),
  installFfmpeg: () => invoke<unknown>("clips_install_ffmpeg"),
  installVoice: (lang: string) => invoke<unknown>("clips_install_voice", { lang }),
  list: () => invoke<unknown[]>("clips_list"),
  log: () => invoke<string[]>("clips_log"),
  monitors: () => invoke<unknown[]>("clips_monitors"),
  openDir: () => invoke<null>("clips_open_dir"),
  overlayHide: () => invoke<null>("clips_overlay_hide"),
  rename: (path: string, name: string) => invoke<unknown>("clips_rename", { path, name }),
  reveal: (path: string) => invoke<null>("clips_reveal", { path }),
  save: () => invoke<unknown>("clips_save"),
  setRecording: (on: boolean) => invoke<unknown>("clips_set_recording", { on }),
  saveSettings: (s: unknown) => invoke<unknown>("clips_set_settings", { s }),
  status: () => invoke<unknown>("clips_status"),
  strip: (path: string) => invoke<unknown>("clips_strip", { path }),
  testNotification: () => invoke<null>("clips_test_notification"),
  trim: (req: unknown) => invoke<unknown>("clips_trim", { req }),
  videoUrl: (path: string) => invoke<string>("clips_video_url", { path }),
  detectFfmpeg: (path: string) => invoke<unknown>("clips_detect_ffmpeg", { path }),
  // shared clips (social service)
  feed: (offset: number, hashtag: string | null, player: string | null, mine: boolean) =>
    invoke<unknown>("clips_feed", { offset, hashtag, player, mine }),
  feedDelete: (id: string) => invoke<null>("clips_feed_delete", { id }),
  like: (id: string) => invoke<{ likes: number; liked: boolean }>("clips_like", { id }),
  publish: (p: {
    path: string;
    title: string;
    description: string;
    tags: string[];
    hashtags: string[];
    durationMs: number;
    captured: number | null;
    unlisted: boolean;
  }) => invoke<{ url: string; shareUrl: string }>("clips_publish", { ...p, captured: opt(p.captured) }),
  report: (id: string, reason: string) => invoke<null>("clips_report", { id, reason }),
};

export const media = {
  command: (command: string, value?: unknown, prefer?: string | null) =>
    invoke<unknown>("media_command", { command, value: opt(value), prefer: opt(prefer) }),
  state: (prefer?: string | null, knownThumb?: string | null) =>
    invoke<unknown>("media_state", { prefer: opt(prefer), knownThumb: opt(knownThumb) }),
  openMusicApp: () => invoke<null>("open_music_app"),
};

export const social = {
  status: () => invoke<{ signedIn: boolean; uuid?: string | null; [k: string]: unknown }>("social_status"),
  login: () => invoke<unknown>("social_login"),
  loginPassword: (password: string, register: boolean) => invoke<unknown>("social_login_password", { password, register }),
  logout: () => invoke<null>("social_logout"),
  get: (path: string) => invoke<unknown>("social_get", { path }),
  post: (path: string, body: unknown) => invoke<unknown>("social_post", { path, body: opt(body) }),
  put: (path: string, body: unknown) => invoke<unknown>("social_put", { path, body: opt(body) }),
  delete: (path: string) => invoke<unknown>("social_delete", { path }),
  me: () => invoke<unknown>("social_get", { path: "/me" }),
  friends: () => invoke<{ friends: unknown[] }>("social_get", { path: "/friends" }),
  party: () => invoke<unknown>("social_get", { path: "/party" }),
  history: (uuid: string, before?: string | number | null) =>
    invoke<unknown>("social_get", {
      path: `/messages/${encodeURIComponent(uuid)}${before != null ? `?before=${encodeURIComponent(String(before))}` : ""}`,
    }),
  partyInvite: (uuid: string) => invoke<unknown>("social_post", { path: "/party/invite", body: { uuid } }),
  partyAccept: (id: string) => invoke<unknown>("social_post", { path: "/party/accept", body: { id } }),
  partyDecline: (id: string) => invoke<unknown>("social_post", { path: "/party/decline", body: { id } }),
  partyLeave: () => invoke<unknown>("social_post", { path: "/party/leave", body: {} }),
  partyKick: (uuid: string) => invoke<unknown>("social_post", { path: "/party/kick", body: { uuid } }),
  request: (name: string) => invoke<{ status: string }>("social_post", { path: "/friends/request", body: { name } }),
  respond: (uuid: string, accept: boolean) => invoke<unknown>("social_post", { path: "/friends/respond", body: { uuid, accept } }),
  remove: (uuid: string) => invoke<unknown>("social_post", { path: "/friends/remove", body: { uuid } }),
  send: (to: string, kind: string, body: string, meta?: unknown) =>
    invoke<unknown>("social_post", { path: "/messages", body: { to, kind, body, meta: opt(meta) } }),
  saveProfile: (profile: unknown) => invoke<unknown>("social_put", { path: "/me", body: profile }),
  setDnd: (until: number) => invoke<null>("social_set_dnd", { until }),
  typing: (to: string) => invoke<null>("social_typing", { to }),
  upload: (path: string) => invoke<{ url: string; size: number }>("social_upload", { path }),
  uploadBytes: (name: string, data: number[]) => invoke<{ url: string }>("social_upload_bytes", { name, data }),
  openClip: (url: string) => invoke<null>("social_open_clip", { url }),
  partyWarpHere: () => invoke<unknown>("party_warp_here"),
  pvpStats: () => invoke<{ kills: number; deaths: number; bestCombo: number; hits: number }>("pvp_stats"),
  joinWorld: (world: unknown) => invoke<unknown>("world_join", { world }),
};
