// The clip module through the real dispatcher: start-up and settings, the
// library and its thumbnails, with the fake desktop tools and real ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clips/rig.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips::test {
namespace {

using nlohmann::json;

TEST(ClipsStartUp, FreshHomeGetsDefaultsAndNoRecorder) {
  Rig rig;
  // With nothing on the search path neither the recorder nor ffmpeg is found, which gives
  // recorderMissing true and ffmpeg null below. It must be set before build.
  rig.deps.search.path_env = "/nonexistent";
  ClipsModule& m = rig.build();
  ASSERT_TRUE(fs::is_directory(rig.clips()));
  auto text = read_file(rig.clips_json());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, encode_clips_settings(*m.settings()));
  EXPECT_EQ(m.settings()->clipsDir, rig.clips().native());
  auto status = rig.call("clips_status");
  ASSERT_TRUE(status.ok) << status.text();
  // The raw text is compared so that key order and number forms are fixed too: 0.0 for bufferSecs,
  // 0 for bufferBytes, and null rather than a missing key.
  EXPECT_EQ(status.raw,
            R"({"state":"paused","error":null,"bufferBytes":0,"bufferSecs":0.0,"ffmpeg":null,"hotkeyError":null,)"
            R"("gameRunning":false,"platform":"linux","recorderMissing":true,"voiceInstalled":false,"voiceError":null})");
  // A game start without the recorder: the install hint, and never "starting".
  m.on_game_start("Survival");
  ASSERT_TRUE(rig.wait_status("error"));
  // The front payload is the first status sent, so the hint that names the recorder has to come at
  // once and not after some other state.
  EXPECT_NE(rig.payloads("clips-status").front().find("gpu-screen-recorder"), std::string::npos);
  for (const auto& p : rig.payloads("clips-status")) EXPECT_EQ(p.find("starting"), std::string::npos);
}

TEST(ClipsStartUp, DamagedFileIsKeptAsideAndLegacyTakenOver) {
  struct Case {
    const char* what;
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    uint32_t buffer;
    std::string hotkey;
    bool kept_aside;
  };
  // A readable clips.json shuts the legacy file out: F9 there is ignored and the key stays F8. A
  // damaged one is set aside and the legacy file gets its turn, hence F9 in the repeated-key row.
  // Values of a wrong type count as damage, but numbers out of range don't: bufferSecs 5 is raised
  // to 10 and nothing is kept aside.
  const std::vector<Case> cases = {
      {"no files", std::nullopt, std::nullopt, 60, "F8", false},
      {"legacy only", std::nullopt, R"({"hotkey": "F9", "bufferSecs": 120})", 120, "F9", false},
      {"clips.json wins", R"({"bufferSecs": 30})", R"({"hotkey": "F9"})", 30, "F8", false},
      {"repeated key", R"({"fps": 30, "fps": 60})", R"({"hotkey": "F9"})", 60, "F9", true},
      {"fraction", R"({"bufferSecs": 60.5})", std::nullopt, 60, "F8", true},
      {"null", R"({"hotkey": null})", std::nullopt, 60, "F8", true},
      {"clamped on load", R"({"bufferSecs": 5, "postSecs": -1})", std::nullopt, 10, "F8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.current) {
      fs::create_directories(rig.clips_json().parent_path());
      // The temporary stream closes at the end of the statement, so the text is in the file before
      // build reads it.
      std::ofstream(rig.clips_json()) << *c.current;
    }
    if (c.legacy) {
      fs::create_directories(rig.home.config() / "ZarvoClips");
      std::ofstream(rig.home.config() / "ZarvoClips" / "settings.json") << *c.legacy;
    }
    ClipsModule& m = rig.build();
    EXPECT_EQ(m.settings()->bufferSecs, c.buffer);
    EXPECT_EQ(m.settings()->hotkey, c.hotkey);
    const fs::path bad = rig.clips_json().parent_path() / "clips.json.bad";
    EXPECT_EQ(fs::exists(bad), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(*read_file(bad), *c.current);
    }
    // Holds for each row: after start-up clips.json contains the settings in force, also when it
    // was missing, damaged or clamped.
    EXPECT_EQ(*read_file(rig.clips_json()), encode_clips_settings(*m.settings()));
  }
}

TEST(ClipsSettingsCommands, SetGetAndRefusals) {
  Rig rig;
  rig.build();
  const std::string before = *read_file(rig.clips_json());
  // A malformed object: the argument error names the key; nothing changes.
  for (const json& s : {json::parse(R"({"bufferSecs": 60.5})"), json::parse(R"({"hotkey": null})"), json(5)}) {
    // The value goes under the argument name "s", which is what the error has to mention. The last
    // value isn't even an object and must be refused in the same way.
    auto bad = rig.call("clips_set_settings", {{"s", s}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.text().find("`s`"), std::string::npos) << bad.text();
    EXPECT_EQ(*read_file(rig.clips_json()), before);
  }
  // Missing keys take their defaults, not their current values.
  auto set = rig.call("clips_set_settings", {{"s", {{"hotkey", "F9"}, {"voice", true}}}});
  ASSERT_TRUE(set.ok) << set.text();
  // This object leaves voice out, so it returns to false although the call before turned it on.
  // bufferSecs 1000 is lowered to 600, and the answer carries the corrected settings instead of
  // echoing the request.
  set = rig.call("clips_set_settings", {{"s", {{"hotkey", "F9"}, {"bufferSecs", 1000}}}});
  ASSERT_TRUE(set.ok) << set.text();
  EXPECT_EQ(set.value["voice"], false);
  EXPECT_EQ(set.value["bufferSecs"], 600);
  EXPECT_EQ(set.value["clipsDir"], rig.clips().native());
  auto got = rig.call("clips_get_settings");
  EXPECT_EQ(got.raw, set.raw);
  EXPECT_TRUE(got.raw.starts_with(R"({"clipsDir":)"));
  EXPECT_EQ(*read_file(rig.clips_json()), encode_clips_settings(*rig.module->settings()));
  {
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.hotkeys, std::vector<std::string>{"F9"});  // registered once: the second set did not change it
  }
}

TEST(ClipsSettingsCommands, RefusedHotkeyLeavesTheWarning) {
  for (const bool english : {false, true}) {
    Rig rig;
    ASSERT_TRUE(rig.home.settings().update([&](Settings& s) { s.language = english ? "en" : "cs"; }));
    rig.hotkey_refusal = "cannot parse F8+";
    rig.build();
    auto set = rig.call("clips_set_settings", {{"s", {{"hotkey", "F8+"}}}});
    // The command reports an error although the key is stored: a refused hotkey leads to a
    // warning, not to a return to the old settings.
    EXPECT_FALSE(set.ok);
    const std::string want = english ? "Cannot register the F8+ key (is the old Zarvo Clips app still running?): cannot parse F8+"
                                     : "Klávesu F8+ nejde zaregistrovat (nemáš zapnutý starý Zarvo Clips?): cannot parse F8+";
    EXPECT_EQ(set.text(), want);
    EXPECT_EQ(rig.module->settings()->hotkey, "F8+");  // stays saved and in force
    auto status = rig.call("clips_status");
    EXPECT_EQ(status.value["hotkeyError"], want);
    // With the refusal gone F10 can be registered, and that success must also clear the stored
    // warning.
    rig.hotkey_refusal.reset();
    ASSERT_TRUE(rig.call("clips_set_settings", {{"s", {{"hotkey", "F10"}}}}).ok);
    EXPECT_TRUE(rig.call("clips_status").value["hotkeyError"].is_null());
  }
}

TEST(ClipsSaveRequests, InGameEventsFollowTheirSwitches) {
  Rig rig;
  ClipsModule& m = rig.build();
  struct Case {
    json settings;
    const char* event;
    bool saves;
  };
  // Each row's object replaces the whole settings, so a switch from the row before doesn't carry
  // over: in the last row autoKill is off again. Event names are matched with case, and enabled
  // false outranks the event's own switch.
  for (const Case& c : std::vector<Case>{
           {{{"autoKill", true}}, "kill", true},
           {{{"autoKill", true}}, "Kill", false},
           {{{"autoKill", true}}, "death", false},
           {{{"autoDeath", true}, {"autoAdvancement", true}}, "advancement", true},
           {{{"autoKill", true}, {"enabled", false}}, "kill", false},
           {json::object(), "kill", false},
       }) {
    ASSERT_TRUE(rig.call("clips_set_settings", {{"s", c.settings}}).ok);
    EXPECT_EQ(m.auto_clip(c.event), c.saves) << c.event << " " << c.settings.dump();
  }
}

TEST(ClipsLibraryCommands, ListsProbesAndPictures) {
  Rig rig;
  rig.build();
  const fs::path dir = rig.clips();
  // Three files belong in the list: the one at the root, the one in a first-level folder, and
  // broken.mkv. A second folder level, folders that start with a dot and the .webm file are left
  // out.
  put_clip(dir / "Minecraft 2024-05-01 18-30-12.mp4");
  put_clip(dir / "Survival" / "Best moment.mp4");
  put_clip(dir / "Survival" / "deeper" / "no.mp4");
  put_clip(dir / ".replay" / "Replay.mp4");
  put_clip(dir / ".old" / "no.mp4");
  std::ofstream(dir / "notes.webm") << "x";
  std::ofstream(dir / "broken.mkv") << "not a movie";
  // Made an hour older so that its place at the end of the list doesn't depend on how fast the
  // files were written.
  fs::last_write_time(dir / "broken.mkv", fs::last_write_time(dir / "broken.mkv") - std::chrono::hours(1));
  auto list = rig.call("clips_list");
  ASSERT_TRUE(list.ok) << list.text();
  ASSERT_EQ(list.value.size(), 3u) << list.raw;
  std::map<std::string, json> by_name;
  for (const auto& c : list.value) by_name[c["name"]] = c;
  const json& mc = by_name["Minecraft 2024-05-01 18-30-12"];
  // At the root the game comes from the part of the file name before the date; "Best moment" has
  // no date and takes the name of its folder.
  EXPECT_EQ(mc["game"], "Minecraft");
  EXPECT_NEAR(mc["duration"].get<double>(), 2.0, 0.2);
  EXPECT_EQ(mc["audioTracks"], 3);
  EXPECT_TRUE(mc["thumb"].is_null());
  EXPECT_EQ(by_name["Best moment"]["game"], "Survival");
  // A file that can't be probed is still listed, with length 0, instead of failing the whole
  // listing.
  EXPECT_EQ(by_name["broken"]["duration"], 0);
  EXPECT_EQ(list.value.back()["name"], "broken");  // oldest last
  // The two real clips get pictures in the clip folder's .thumbs; the broken
  // one fails and is not tried again by the next listing.
  ASSERT_TRUE(rig.wait_event("clips-thumb", 2));
  auto again = rig.call("clips_list");
  size_t with_thumb = 0;
  for (const auto& c : again.value) {
    if (c["thumb"].is_string()) {
      ++with_thumb;
      EXPECT_EQ(fs::path(c["thumb"].get<std::string>()).parent_path(), dir / ".thumbs");
      EXPECT_TRUE(fs::is_regular_file(c["thumb"].get<std::string>()));
    }
  }
  EXPECT_EQ(with_thumb, 2u);
  ASSERT_TRUE(wait_until([&] { return rig.call("clips_list").ok; }));
  rig.module->stop(std::chrono::seconds(10));  // drains the thumbnail worker
  // After stop a late picture would already have been counted, so two events mean that neither the
  // broken file nor a repeated listing added one.
  EXPECT_EQ(rig.payloads("clips-thumb").size(), 2u);
}

TEST(ClipsLibraryCommands, RenameDeleteRevealAndLinks) {
  Rig rig;
  ASSERT_TRUE(rig.home.settings().update([](Settings& s) { s.language = "en"; }));
  rig.build();
  const fs::path dir = rig.clips();
  put_clip(dir / "a.MOV");
  put_clip(dir / "taken.mp4");
  put_clip(dir / "clip.mp4");
  put_clip(rig.home.root() / "outside.mp4");
  fs::create_symlink(dir, rig.home.root() / "link");
  struct Case {
    std::string path, name;
    std::string error;  // empty: renamed to `result`
    std::string result;
  };
  // The rows run in order on the same files, and later ones rely on earlier renames: b.mp4 exists
  // only after the fourth row. The extension is kept as written, so b.MOV and b.mp4 can stand side
  // by side. Characters such as < > : ? and outer spaces and dots are removed, which leaves
  // nothing of "..." and makes it invalid. A path through the link is accepted and answered in the
  // same spelling.
  for (const Case& c : std::vector<Case>{
           {(dir / "a.MOV").native(), "b", "", (dir / "b.MOV").native()},
           {(dir / "clip.mp4").native(), " My<best>: clip?. ", "", (dir / "Mybest clip.mp4").native()},
           {(dir / "taken.mp4").native(), "taken", "", (dir / "taken.mp4").native()},
           {(dir / "taken.mp4").native(), "b", "", (dir / "b.mp4").native()},
           {(dir / "b.mp4").native(), "Mybest clip", "a file with this name already exists", ""},
           {(dir / "b.mp4").native(), "...", "invalid name", ""},
           {(rig.home.root() / "outside.mp4").native(), "x", "the file is not in the clips folder", ""},
           {(dir / ".." / ".." / "outside.mp4").native(), "x", "the file is not in the clips folder", ""},
           {(dir / "missing.mp4").native(), "x", "clip not found", ""},
           {(rig.home.root() / "link" / "b.MOV").native(), "c", "", (rig.home.root() / "link" / "c.MOV").native()},
       }) {
    auto r = rig.call("clips_rename", {{"path", c.path}, {"name", c.name}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << c.path << ": " << r.text();
      EXPECT_EQ(r.value["path"], c.result);
      EXPECT_TRUE(fs::exists(c.result));
    } else {
      EXPECT_FALSE(r.ok) << c.path;
      EXPECT_EQ(r.text(), c.error) << c.path;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "Mybest clip.mp4"));
  EXPECT_TRUE(fs::exists(rig.home.root() / "outside.mp4"));
  // Delete: to the trash through gio, or for good when gio fails.
  ASSERT_TRUE(rig.call("clips_delete", {{"path", (dir / "b.mp4").native()}}).ok);
  EXPECT_FALSE(fs::exists(dir / "b.mp4"));
  EXPECT_TRUE(fs::exists(rig.home.data() / "Trash" / "files" / "b.mp4"));
  EXPECT_EQ(rig.runs("gio").back(), (std::vector<std::string>{"trash", (dir / "b.mp4").native()}));
  ::setenv("FAKE_GIO_FAIL", "1", 1);
  // c.MOV is the file renamed through the link above. With gio failing, the command must still
  // succeed and the clip must be gone.
  ASSERT_TRUE(rig.call("clips_delete", {{"path", (dir / "c.MOV").native()}}).ok);
  EXPECT_FALSE(fs::exists(dir / "c.MOV"));
  EXPECT_EQ(rig.call("clips_delete", {{"path", (rig.home.root() / "outside.mp4").native()}}).text(),
            "the file is not in the clips folder");
  EXPECT_TRUE(fs::exists(rig.home.root() / "outside.mp4"));
  // Reveal and the folder: xdg-open gets file:// URIs.
  put_clip(dir / "-x y.mp4");
  ASSERT_TRUE(rig.call("clips_reveal", {{"path", (dir / "-x y.mp4").native()}}).ok);
  ASSERT_TRUE(rig.call("clips_open_dir").ok);
  // The tools may still be starting when the calls return, so the test waits for both runs before
  // it indexes them.
  ASSERT_TRUE(wait_until([&] { return rig.runs("xdg-open").size() == 2; }));
  EXPECT_TRUE(rig.runs("xdg-open")[1].at(0).ends_with("/Zarvo%20Clips"));
  for (const auto& run : rig.runs("xdg-open")) {
    ASSERT_EQ(run.size(), 1u);
    EXPECT_TRUE(run[0].starts_with("file:///")) << run[0];
    EXPECT_NE(run[0].find("Zarvo%20Clips"), std::string::npos) << run[0];
  }
  // The bridge's video link.
  EXPECT_EQ(rig.call("clips_video_url", {{"path", (dir / "-x y.mp4").native()}}).text(), "bridge not running");
  rig.bridge = BridgeInfo{4321, "s3cret"};
  auto url = rig.call("clips_video_url", {{"path", (dir / "-x y.mp4").native()}});
  // The link takes port and key from the bridge as it is at the call, and the path is
  // percent-encoded so that its space can't break the query.
  EXPECT_EQ(url.text(), "http://127.0.0.1:4321/video?k=s3cret&p=" + percent_encode((dir / "-x y.mp4").native()));
}

// The clip folder as an upload key: every folder an attacker named to reach
// the user's tokens and keys is refused where it is set, and a folder stored
// before (an old clips.json) lets no action or upload through either.
TEST(ClipsFolderRule, SetActionsAndUploadsFollowOneRule) {
  Rig rig;
  ASSERT_TRUE(rig.home.settings().update([](Settings& s) { s.language = "en"; }));
  // Set before build, so the module knows them from the start: these folders are refused although
  // the user could write there.
  rig.deps.protected_dirs = {rig.home.data() / "ZarvoClient", rig.home.product_config()};
  const fs::path h = rig.home.home();
  fs::create_directories(h / ".ssh");
  std::ofstream(h / ".ssh" / "id_rsa") << "key";
  fs::create_directories(rig.home.data() / "ZarvoClient");
  std::ofstream(rig.home.data() / "ZarvoClient" / "accounts.json") << "{}";
  fs::create_symlink("/etc", h / "etc-link");
  ClipsModule& m = rig.build();
  const std::string before = *read_file(rig.clips_json());
  const std::string refusal = "The clip folder must be a folder of its own inside your home folder";
  // Covers the home itself, also with a trailing slash, the protected folders, .ssh, places
  // outside the home, and a link inside the home that leads to /etc. The link shows that a folder
  // is judged by where it leads and not by its spelling.
  for (const fs::path& dir : {h, h / "", rig.home.data() / "ZarvoClient", rig.home.product_config(), rig.home.config(),
                              h / ".ssh", fs::path("/"), fs::path("/etc"), h / "etc-link", h.parent_path()}) {
    auto r = rig.call("clips_set_settings", {{"s", {{"clipsDir", dir.native()}}}});
    EXPECT_FALSE(r.ok) << dir;
    EXPECT_TRUE(r.text().starts_with(refusal)) << dir << ": " << r.text();
    EXPECT_EQ(*read_file(rig.clips_json()), before) << dir;
  }
  auto fine = rig.call("clips_set_settings", {{"s", {{"clipsDir", (h / "Videos" / "Mine").native()}}}});
  ASSERT_TRUE(fine.ok) << fine.text();
  EXPECT_TRUE(fs::is_directory(h / "Videos" / "Mine"));
  put_clip(h / "Videos" / "Mine" / "a.mp4");
  std::ofstream(h / "Videos" / "Mine" / "notes.json") << "{}";

  // Uploads: only clip files beneath the folder, judged where they lead.
  fs::create_symlink(h / ".ssh" / "id_rsa", h / "Videos" / "Mine" / "key.mp4");
  struct Upload {
    fs::path file;
    bool ok;
  };
  // canonical resolves key.mp4 to the key file itself, so the link's .mp4 name doesn't help it.
  // notes.json lies in the folder but isn't a clip by its type, and the folder is no file at all.
  for (const Upload& u : std::vector<Upload>{{h / "Videos" / "Mine" / "a.mp4", true},
                                             {h / "Videos" / "Mine" / "notes.json", false},
                                             {fs::canonical(h / "Videos" / "Mine" / "key.mp4"), false},
                                             {h / "Videos" / "Mine", false},
                                             {rig.home.data() / "ZarvoClient" / "accounts.json", false},
                                             {h / ".ssh" / "id_rsa", false},
                                             {"/etc/passwd", false}})
    EXPECT_EQ(m.may_upload(u.file), u.ok) << u.file;

  // The folder itself is no clip: renaming or deleting it is refused.
  for (const std::string cmd : {"clips_rename", "clips_delete"}) {
    auto r = rig.call(cmd, {{"path", (h / "Videos" / "Mine").native()}, {"name", "Renamed"}});
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.text(), "the file is not in the clips folder") << cmd;
  }
  EXPECT_TRUE(fs::exists(h / "Videos" / "Mine" / "a.mp4"));
  EXPECT_FALSE(fs::exists(h / "Videos" / "Renamed.mp4"));

  // A home stored as the folder by an older copy: every action refuses.
  rig.module->stop(std::chrono::seconds(10));
  {
    // Written straight to the file, since the command would refuse this folder. The block closes
    // the stream before build reads it.
    std::ofstream(rig.clips_json()) << json{{"clipsDir", h.native()}}.dump();
  }
  ClipsModule& old = rig.build();
  // Loading keeps the stored folder instead of replacing it, so the protection has to come from
  // each action applying the rule again.
  EXPECT_EQ(old.settings()->clipsDir, h.native());
  const std::string key = (h / ".ssh" / "id_rsa").native();
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"clips_delete", {{"path", key}}},
           {"clips_rename", {{"path", key}, {"name", "x"}}},
           {"clips_reveal", {{"path", key}}},
           {"clips_video_url", {{"path", key}}},
           {"clips_open_dir", json::object()},
       }) {
    auto r = rig.call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_TRUE(r.text().starts_with(refusal)) << cmd << ": " << r.text();
  }
  EXPECT_EQ(*read_file(h / ".ssh" / "id_rsa"), "key");
  EXPECT_FALSE(old.may_upload(h / ".ssh" / "id_rsa"));
  // This clip could be uploaded while Videos/Mine was the folder. It still lies beneath the folder
  // now set, but a folder that breaks the rule lets no file through.
  EXPECT_FALSE(old.may_upload(h / "Videos" / "Mine" / "a.mp4"));
  EXPECT_TRUE(old.served_roots().empty());
  EXPECT_TRUE(rig.runs("xdg-open").empty());
}

TEST(ClipsFfmpegCommands, DetectAndInstall) {
  Rig rig;
  rig.build();
  // A path that leads nowhere gives null, not an error and not the system's ffmpeg. Surrounding
  // spaces are cut from a path, and without a path the system's own copy is found.
  EXPECT_EQ(rig.call("clips_detect_ffmpeg", {{"path", "/nonexistent/ffmpeg"}}).raw, "null");
  EXPECT_EQ(rig.call("clips_detect_ffmpeg", {{"path", "  /usr/bin/ffmpeg "}}).text(), "/usr/bin/ffmpeg");
  EXPECT_EQ(rig.call("clips_detect_ffmpeg", {{"path", ""}}).text(), "/usr/bin/ffmpeg");
  auto install = rig.call("clips_install_ffmpeg");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text(), "Install ffmpeg with your package manager");
  auto devices = rig.call("clips_devices");
  EXPECT_EQ(devices.raw,
            R"({"outputs":["alsa_output.pci.monitor"],"inputs":["alsa_input.usb"],"defaultOutput":null,"defaultInput":null})");
  auto monitors = rig.call("clips_monitors");
  ASSERT_EQ(monitors.value.size(), 2u) << monitors.raw;
  EXPECT_EQ(monitors.value[0]["name"], "DP-1");
}

}  // namespace
}  // namespace zarvo::clips::test
