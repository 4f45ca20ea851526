import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api, clips, media, social } from "./api";

// Every wrapper: the command it runs and the exact argument keys it sends.
const WRAPPERS: [string, string, string[]][] = [
  ["api.checkUpdateManual", "check_update_manual", []],
  ["api.getSettings", "get_settings", []],
  ["api.installUpdateLinux", "install_update_linux", []],
  ["api.log", "log_frontend", ["level", "message"]],
  ["api.logPath", "log_path", []],
  ["api.moveDataDir", "move_data_dir", ["dest"]],
  ["api.openLogsWindow", "open_logs_window", []],
  ["api.saveSettings", "save_settings", ["settings"]],
  ["api.systemInfo", "system_info", []],
  ["api.downloadCancel", "download_cancel", ["id"]],
  ["api.downloadClear", "download_clear", []],
  ["api.downloadList", "download_list", []],
  ["api.downloadModpack", "download_modpack", ["source", "project", "name", "version"]],
  ["api.downloadPause", "download_pause", ["id"]],
  ["api.downloadResume", "download_resume", ["id"]],
  ["api.fetchImage", "fetch_image", ["url"]],
  ["api.gameVersions", "game_versions", []],
  ["api.titlePanorama", "title_panorama", ["version"]],
  ["api.versionArt", "version_art", []],
  ["api.applyModProfile", "apply_mod_profile", ["instance", "name"]],
  ["api.backupWorld", "backup_world", ["instance", "world"]],
  ["api.copyInstanceSettings", "copy_instance_settings", ["from", "to", "parts"]],
  ["api.createInstance", "create_instance", ["instance", "packs", "optimize"]],
  ["api.deleteBackup", "delete_backup", ["instance", "file"]],
  ["api.deleteInstance", "delete_instance", ["id"]],
  ["api.deleteMedia", "delete_media", ["path"]],
  ["api.deleteModProfile", "delete_mod_profile", ["instance", "name"]],
  ["api.duplicateInstance", "duplicate_instance", ["id"]],
  ["api.getInstance", "get_instance", ["id"]],
  ["api.lastPlace", "instance_last_place", ["id"]],
  ["api.instancePath", "instance_path", ["id", "sub"]],
  ["api.listBackups", "list_backups", ["instance"]],
  ["api.listInstances", "list_instances", []],
  ["api.listMedia", "list_media", ["kind"]],
  ["api.listWorlds", "list_worlds", ["instance"]],
  ["api.playHistory", "play_history", []],
  ["api.restoreBackup", "restore_backup", ["instance", "file"]],
  ["api.saveModProfile", "save_mod_profile", ["instance", "name"]],
  ["api.setInstanceIcon", "set_instance_icon", ["id", "path"]],
  ["api.snapshot", "snapshot_instance", ["instance"]],
  ["api.updateInstance", "update_instance", ["instance"]],
  ["api.addOffline", "add_offline_account", ["name"]],
  ["api.getCapes", "get_capes", ["id"]],
  ["api.listAccounts", "list_accounts", []],
  ["api.msLoginCancel", "ms_login_cancel", []],
  ["api.msLoginPoll", "ms_login_poll", ["deviceCode", "interval"]],
  ["api.msLoginStart", "ms_login_start", []],
  ["api.removeAccount", "remove_account", ["id"]],
  ["api.resetSkin", "reset_skin", ["id"]],
  ["api.setActiveAccount", "set_active_account", ["id"]],
  ["api.setCape", "set_cape", ["id", "cape"]],
  ["api.skinFromPlayer", "skin_from_player", ["id", "name"]],
  ["api.skinlibAddCurrent", "skinlib_add_current", ["account", "name"]],
  ["api.skinlibAddFile", "skinlib_add_file", ["path", "name", "variant"]],
  ["api.skinlibAddPlayer", "skinlib_add_player", ["player", "name"]],
  ["api.skinlibApply", "skinlib_apply", ["account", "id"]],
  ["api.skinlibList", "skinlib_list", []],
  ["api.skinlibRemove", "skinlib_remove", ["id"]],
  ["api.skinlibRename", "skinlib_rename", ["id", "name"]],
  ["api.uploadSkin", "upload_skin", ["id", "path", "variant"]],
  ["api.freeSpace", "free_space", ["path"]],
  ["api.logs", "game_logs", ["id"]],
  ["api.kill", "kill_game", ["id"]],
  ["api.launch", "launch_instance", ["id", "server"]],
  ["api.loaderVersions", "loader_versions", ["loader", "game"]],
  ["api.running", "running_games", []],
  ["api.addLocalFiles", "add_local_files", ["instance", "paths"]],
  ["api.applyUpdates", "apply_updates", ["instance", "updates"]],
  ["api.checkUpdates", "check_updates", ["instance"]],
  ["api.installContent", "install_content", ["instance", "source", "project", "kind", "version"]],
  ["api.listContent", "list_content", ["instance"]],
  ["api.modbotAdd", "modbot_add", ["instance", "slugs"]],
  ["api.modbotBuild", "modbot_build", ["mc", "loader", "name", "slugs"]],
  ["api.modbotChat", "modbot_chat", ["mc", "loader", "messages"]],
  ["api.projectDetails", "project_details", ["source", "id", "kind", "instance"]],
  ["api.removeContent", "remove_content", ["instance", "kind", "file"]],
  ["api.search", "search_content", ["source", "query", "kind", "gameVersion", "loader", "sort", "offset", "category"]],
  ["api.setPinned", "set_pinned", ["instance", "kind", "file", "pinned"]],
  ["api.toggleContent", "toggle_content", ["instance", "kind", "file", "enabled"]],
  ["api.exportPack", "export_pack", ["instance", "dest"]],
  ["api.importCode", "import_code", ["code"]],
  ["api.importLunar", "import_lunar", ["path", "mcVersion", "name"]],
  ["api.importPackBg", "import_pack_bg", ["path"]],
  ["api.lunarProfiles", "lunar_profiles", []],
  ["api.shareCode", "share_code", ["instance"]],
  ["api.hardwareInfo", "hardware_info", []],
  ["api.optimizeApply", "optimize_apply", ["instance", "ids"]],
  ["api.optimizePlan", "optimize_plan", ["instance"]],
  ["api.optimizeUndo", "optimize_undo", ["instance"]],
  ["api.repairApply", "repair_apply", ["instance", "ids"]],
  ["api.repairCrash", "repair_crash", ["instance"]],
  ["api.repairPlan", "repair_plan", ["instance"]],
  ["api.repairUndo", "repair_undo", ["instance"]],
  ["clips.remove", "clips_delete", ["path"]],
  ["clips.devices", "clips_devices", []],
  ["clips.settings", "clips_get_settings", []],
  ["clips.highlights", "clips_highlights", ["days"]],
  ["clips.installFfmpeg", "clips_install_ffmpeg", []],
  ["clips.installVoice", "clips_install_voice", ["lang"]],
  ["clips.list", "clips_list", []],
  ["clips.log", "clips_log", []],
  ["clips.monitors", "clips_monitors", []],
  ["clips.openDir", "clips_open_dir", []],
  ["clips.rename", "clips_rename", ["path", "name"]],
  ["clips.reveal", "clips_reveal", ["path"]],
  ["clips.save", "clips_save", []],
  ["clips.setRecording", "clips_set_recording", ["on"]],
  ["clips.saveSettings", "clips_set_settings", ["s"]],
  ["clips.status", "clips_status", []],
  ["clips.strip", "clips_strip", ["path"]],
  ["clips.testNotification", "clips_test_notification", []],
  ["clips.trim", "clips_trim", ["req"]],
  ["clips.videoUrl", "clips_video_url", ["path"]],
  ["clips.feed", "clips_feed", ["offset", "hashtag", "player", "mine"]],
  ["clips.feedDelete", "clips_feed_delete", ["id"]],
  ["clips.like", "clips_like", ["id"]],
  ["clips.publish", "clips_publish", ["path", "title", "description", "tags", "hashtags", "durationMs", "captured", "unlisted"]],
  ["clips.report", "clips_report", ["id", "reason"]],
  ["social.partyWarpHere", "party_warp_here", []],
  ["social.pvpStats", "pvp_stats", []],
  ["social.party", "social_get", ["path"]],
  ["social.me", "social_get", ["path"]],
  ["social.friends", "social_get", ["path"]],
  ["social.history", "social_get", ["path"]],
  ["social.login", "social_login", []],
  ["social.loginPassword", "social_login_password", ["password", "register"]],
  ["social.openClip", "social_open_clip", ["url"]],
  ["social.partyInvite", "social_post", ["path", "body"]],
  ["social.partyAccept", "social_post", ["path", "body"]],
  ["social.partyDecline", "social_post", ["path", "body"]],
  ["social.partyLeave", "social_post", ["path", "body"]],
  ["social.partyKick", "social_post", ["path", "body"]],
  ["social.request", "social_post", ["path", "body"]],
  ["social.respond", "social_post", ["path", "body"]],
  ["social.remove", "social_post", ["path", "body"]],
  ["social.send", "social_post", ["path", "body"]],
  ["social.saveProfile", "social_put", ["path", "body"]],
  ["social.status", "social_status", []],
  ["social.typing", "social_typing", ["to"]],
  ["social.upload", "social_upload", ["path"]],
  ["api.discoverServers", "discover_servers", []],
  ["api.listServers", "list_servers", []],
  ["api.pingServer", "ping_server", ["address"]],
  ["api.removeServer", "remove_server", ["id"]],
  ["api.saveServer", "save_server", ["server"]],
  ["social.joinWorld", "world_join", ["world"]],
  ["media.command", "media_command", ["command", "value", "prefer"]],
  ["media.state", "media_state", ["prefer", "knownThumb"]],
  ["api.obsTest", "obs_test", []],
  ["media.openMusicApp", "open_music_app", []],
  ["api.analyzeCrash", "analyze_crash", ["id"]],
  ["api.checkCompat", "check_compat", ["instance"]],
  ["api.fixCompat", "fix_compat", ["instance"]],
  ["api.optimize", "optimize_instance", ["instance"]],
  ["api.importPack", "import_pack", ["path"]],
  ["api.installModpack", "install_modpack", ["source", "project", "version"]],
  ["clips.detectFfmpeg", "clips_detect_ffmpeg", ["path"]],
  ["social.logout", "social_logout", []],
  // called directly by views, through these helpers
  ["api.channelCheck", "channel_check", ["channel"]],
  ["api.channelInstall", "channel_install", ["channel"]],
  ["api.takeDeepLink", "take_deep_link", []],
  ["api.savePng", "save_png", ["path", "data"]],
  ["api.skinlibRead", "skinlib_read", ["id"]],
  ["api.skinlibSave", "skinlib_save", ["png", "name", "variant", "account"]],
  ["clips.overlayHide", "clips_overlay_hide", []],
  ["social.get", "social_get", ["path"]],
  ["social.post", "social_post", ["path", "body"]],
  ["social.put", "social_put", ["path", "body"]],
  ["social.delete", "social_delete", ["path"]],
  ["social.setDnd", "social_set_dnd", ["until"]],
  ["social.uploadBytes", "social_upload_bytes", ["name", "data"]],
  ["api.veltramaCall", "veltrama_call", ["method", "params"]],
  ["api.veltramaConnect", "veltrama_connect", []],
  ["api.veltramaDisconnect", "veltrama_disconnect", []],
  ["api.veltramaStatus", "veltrama_status", []],
];

const groups = { api, clips, media, social } as unknown as Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>;
let sent: { name: string; body: Record<string, unknown> }[] = [];
beforeEach(() => {
  sent = [];
  vi.stubGlobal("location", { protocol: "http:", search: "", pathname: "/" });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      sent.push({ name: decodeURIComponent(url.replace(/^\/ipc\//, "")), body: JSON.parse(String(init.body)) });
      return new Response("null", { status: 200 });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

// Positional values the wrappers take; the structured ones are the argument's own object.
const POSITIONAL = ["p1", "p2", "p3", "p4", "p5"];
const STRUCTURED: Record<string, unknown[]> = {
  search_content: [{ source: "modrinth", query: "q", kind: "mod", gameVersion: null, loader: null, sort: null, offset: 0, category: null }],
  clips_publish: [{ path: "/c.mp4", title: "t", description: "", tags: [], hashtags: [], durationMs: 1000, captured: null, unlisted: false }],
};
// Wrappers that share one command with a fixed path carry the path and body keys only.
const PATH_COMMANDS = new Set(["social_get", "social_post", "social_put"]);

describe("every command wrapper", () => {
  it.each(WRAPPERS)("%s runs %s with its argument keys", async (path, command, keys) => {
    const [group, name] = path.split(".");
    const f = groups[group]?.[name];
    expect(f, `${path} exists`).toBeTypeOf("function");
    await f(...(STRUCTURED[command] ?? POSITIONAL));
    expect(sent).toHaveLength(1);
    expect(sent[0].name).toBe(command);
    const got = Object.keys(sent[0].body).sort();
    if (PATH_COMMANDS.has(command)) expect(keys.every((k) => got.includes(k)) && got.every((k) => keys.includes(k) || k === "body")).toBe(true);
    else expect(got).toEqual([...keys].sort());
  });

  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ["download_modpack", () => api.downloadModpack("modrinth", "p", "Pack"), { version: null }],
    ["instance_path", () => api.instancePath("i"), { sub: null }],
    ["install_content", () => api.installContent("i", "modrinth", "p", "mod"), { version: null }],
    ["launch_instance", () => api.launch("i"), { server: null }],
    ["skinlib_save", () => api.skinlibSave("png", "n", "classic"), { account: null }],
    ["media_command", () => media.command("next"), { value: null, prefer: null }],
    ["media_state", () => media.state(), { prefer: null, knownThumb: null }],
    ["veltrama_call", () => api.veltramaCall("status"), { params: null }],
  ])("%s sends its absent optional values as null", async (_c, call, nulls) => {
    await call();
    expect(sent[0].body).toMatchObject(nulls);
    for (const k of Object.keys(nulls)) expect(k in sent[0].body).toBe(true);
  });
});
