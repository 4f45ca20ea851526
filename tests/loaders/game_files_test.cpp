// Seeded game options and Sodium settings, and the options.txt format.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "loaders/game_files.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::loaders;

TEST(GameFiles, SeededOptionsFollowTheProcessorAndNeverOverwrite) {
  test::TempHome home;
  struct Case {
    std::optional<unsigned> threads;
    int render, simulation;
    unsigned chunk;
  };
  const Case cases[] = {{std::nullopt, 8, 5, 1}, {1, 8, 5, 1}, {4, 8, 5, 1}, {5, 10, 6, 2}, {6, 10, 6, 2},
                        {8, 10, 6, 2},           {9, 12, 8, 3}, {12, 12, 8, 3}, {13, 16, 10, 0}, {16, 16, 10, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads ? std::to_string(*c.threads) : "unknown");
    const fs::path game = home.root() / ("game" + std::to_string(n++));
    fs::create_directories(game / "mods");
    ASSERT_TRUE(write_file_atomic(game / "mods" / "Sodium-Fabric-0.6.jar.disabled", "jar"));
    GameFiles files([&] { return c.threads; });
    ASSERT_TRUE(files.write_default_options(game));
    ASSERT_TRUE(files.write_sodium_options(game));
    EXPECT_EQ(*read_file(game / "options.txt"),
              "renderDistance:" + std::to_string(c.render) + "\nsimulationDistance:" + std::to_string(c.simulation) +
                  "\nbiomeBlendRadius:1\nentityShadows:false\nparticles:1\nenableVsync:false\nmaxFps:260\n"
                  "entityDistanceScaling:0.75\n");
    EXPECT_EQ(*read_file(game / "config/sodium-options.json"),
              "{\n  \"advanced\": {\n    \"use_advanced_staging_buffers\": false\n  },\n  \"performance\": {\n"
              "    \"chunk_builder_threads\": " +
                  std::to_string(c.chunk) + "\n  }\n}");
  }

  // Existing files, even empty ones, stay; without Sodium for Fabric no file.
  const fs::path game = home.root() / "own";
  fs::create_directories(game / "mods");
  ASSERT_TRUE(write_file_atomic(game / "options.txt", ""));
  ASSERT_TRUE(write_file_atomic(game / "mods" / "sodium-neoforge-0.6.jar", "jar"));
  GameFiles files([] { return 16u; });
  ASSERT_TRUE(files.write_default_options(game));
  ASSERT_TRUE(files.write_sodium_options(game));
  EXPECT_EQ(*read_file(game / "options.txt"), "");
  EXPECT_FALSE(exists_quiet(game / "config"));
  EXPECT_FALSE(has_sodium({"sodium-fabri", "lithium.jar"}));
  EXPECT_TRUE(has_sodium({"x", "SODIUM-FABRIC"}));
}

TEST(GameFiles, OptionsFormatKeepsBytesAndOrder) {
  test::TempHome home;
  const fs::path file = home.root() / "options.txt";
  // Not UTF-8, a "\r" before a line end, a value with colons, a line without one.
  const std::string text = std::string("lang:cs_cz\r\nkey_\xff:v\xfe\nno colon\n\nserver:a:b:c\nlang:second\n");
  ASSERT_TRUE(write_file_atomic(file, text));
  auto opts = read_options_file(file);
  ASSERT_TRUE(opts);
  set_option_value(*opts, "lang", "en_us");
  set_option_value(*opts, "new", "1");
  ASSERT_TRUE(write_options_file(file, *opts));
  EXPECT_EQ(*read_file(file), std::string("lang:en_us\nkey_\xff:v\xfe\nserver:a:b:c\nlang:second\nnew:1\n"));
  auto missing = read_options_file(home.root() / "none.txt");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(GameFiles, RecordingModeAppliedAndUndone) {
  test::TempHome home;
  const fs::path game = home.root() / "game";
  const fs::path options = game / "options.txt";
  const fs::path backup = game / ".zarvo/options.before-recording.txt";
  fs::create_directories(game);
  GameFiles files([] { return 4u; });
  // Off without a backup: nothing written, even with recording values present.
  ASSERT_TRUE(write_file_atomic(options, "bobView:false\n"));
  ASSERT_TRUE(files.apply_recording_mode(false, game));
  EXPECT_EQ(*read_file(options), "bobView:false\n");

  const std::string before = "fov:0.5\nbobView:true\nlang:cs_cz\xff\nnarrator:2\n";
  ASSERT_TRUE(write_file_atomic(options, before));
  ASSERT_TRUE(files.apply_recording_mode(true, game));
  const std::string recording =
      "fov:0.5\nbobView:false\nlang:cs_cz\xff\nnarrator:0\nfovEffectScale:0.0\nscreenEffectScale:0.0\n"
      "darknessEffectScale:0.0\ndamageTiltStrength:0.0\nshowAutosaveIndicator:false\ntutorialStep:none\n"
      "onboardAccessibility:false\n";
  EXPECT_EQ(*read_file(options), recording);
  EXPECT_EQ(*read_file(backup), "bobView:true\nnarrator:2\n");
  // Again (after an in-game change): the first backup stays, the values are set again.
  std::string changed = recording;
  changed.replace(changed.find("bobView:false"), 13, "bobView:true");
  ASSERT_TRUE(write_file_atomic(options, changed));
  ASSERT_TRUE(files.apply_recording_mode(true, game));
  EXPECT_EQ(*read_file(backup), "bobView:true\nnarrator:2\n");
  EXPECT_EQ(*read_file(options), recording);
  ASSERT_TRUE(files.apply_recording_mode(false, game));
  EXPECT_EQ(*read_file(options), "fov:0.5\nbobView:true\nlang:cs_cz\xff\nnarrator:2\n");
  EXPECT_FALSE(exists_quiet(backup));

  // An options.txt that cannot be read is never replaced by the recording keys alone.
  fs::remove(options);
  fs::create_directories(options);
  ASSERT_TRUE(files.apply_recording_mode(true, game));
  EXPECT_TRUE(fs::is_directory(options));
  EXPECT_FALSE(exists_quiet(backup));
}

// --- light mode

namespace {

std::string fabric_jar(const std::string& id, const std::string& provides = "") {
  nlohmann::json doc = {{"schemaVersion", 1}, {"id", id}, {"version", "1.0"}};
  if (!provides.empty()) doc["provides"] = {provides};
  return fixtures::zip_bytes({{"fabric.mod.json", doc.dump()}});
}
std::string quilt_jar(const std::string& id) {
  nlohmann::json doc = {{"schema_version", 1}, {"quilt_loader", {{"id", id}, {"version", "1.0"}}}};
  return fixtures::zip_bytes({{"quilt.mod.json", doc.dump()}});
}

// The names in mods, sorted.
std::vector<std::string> mods_of(const fs::path& game) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(game / "mods")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> state_of(const fs::path& game) {
  auto text = read_file(game / ".zarvo/light-mode.json");
  if (!text) return {"<none>"};
  return nlohmann::json::parse(*text).get<std::vector<std::string>>();
}

}  // namespace

TEST(LightMode, ReadsTheJarsOwnId) {
  test::TempHome home;
  struct Case {
    std::string bytes;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {fabric_jar("distanthorizons"), "distanthorizons"},
      {fabric_jar("ctm-port", "continuity"), "ctm-port"},  // what it provides is not its id
      {quilt_jar("lambdynlights"), "lambdynlights"},
      {fixtures::zip_bytes({{"fabric.mod.json", "{not json"}}), std::nullopt},
      {fixtures::zip_bytes({{"fabric.mod.json", R"({"id": 5})"}}), std::nullopt},
      {fixtures::zip_bytes({{"META-INF/mods.toml", "modId=\"x\""}}), std::nullopt},
      {"not a zip", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path jar = home.root() / ("m" + std::to_string(n++) + ".jar");
    ASSERT_TRUE(write_file_atomic(jar, c.bytes));
    EXPECT_EQ(jar_mod_id(jar), c.id) << jar;
  }
  EXPECT_EQ(jar_mod_id(home.root() / "missing.jar"), std::nullopt);
}

// Heavy mods by their own id, in the table's order; the rest untouched; off
// puts back exactly what was recorded.
TEST(LightMode, DisablesHeavyModsAndRestoresThem) {
  test::TempHome home;
  const fs::path game = zarvo::test::settings().data_dir() / "instances" / "Light" / "minecraft";
  fs::create_directories(game / "mods");
  const std::string dh = fabric_jar("distanthorizons");
  const std::pair<const char*, std::string> jars[] = {
      {"lambdynlights-2.4.jar", quilt_jar("lambdynlights")},
      {"DistantHorizons-2.3.jar", dh},
      {"ctm-port.jar", fabric_jar("ctm-port", "continuity")},
      {"sodium-fabric-0.6.jar", fabric_jar("sodium")},
      {"physicsmod-3.0.jar.disabled", fabric_jar("physicsmod")},  // the player's own choice
      {"broken.jar", "not a zip"},
      {"notes.txt", "text"},
  };
  for (const auto& [name, bytes] : jars) ASSERT_TRUE(write_file_atomic(game / "mods" / name, bytes));
  const auto before = mods_of(game);

  CompanionDeps companion;
  companion.settings = &zarvo::test::settings();
  GameFiles files({}, {}, companion);
  ASSERT_TRUE(files.apply_light_mode("Light", true));
  EXPECT_EQ(mods_of(game), (std::vector<std::string>{"DistantHorizons-2.3.jar.disabled", "broken.jar", "ctm-port.jar",
                                                     "lambdynlights-2.4.jar.disabled", "notes.txt",
                                                     "physicsmod-3.0.jar.disabled", "sodium-fabric-0.6.jar"}));
  EXPECT_EQ(*read_file(game / ".zarvo/light-mode.json"),
            "[\n  \"DistantHorizons-2.3.jar\",\n  \"lambdynlights-2.4.jar\"\n]");
  EXPECT_EQ(*read_file(game / "mods/DistantHorizons-2.3.jar.disabled"), dh);

  // Again (a run whose undo never came): nothing more, nothing recorded twice.
  ASSERT_TRUE(files.apply_light_mode("Light", true));
  EXPECT_EQ(state_of(game), (std::vector<std::string>{"DistantHorizons-2.3.jar", "lambdynlights-2.4.jar"}));

  ASSERT_TRUE(files.apply_light_mode("Light", false));
  EXPECT_EQ(mods_of(game), before);
  EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));
  ASSERT_TRUE(files.apply_light_mode("Light", false));
  EXPECT_EQ(mods_of(game), before);

  // None of the heavy mods: the state is still written, empty, and the undo removes it.
  fs::remove(game / "mods/DistantHorizons-2.3.jar");
  fs::remove(game / "mods/lambdynlights-2.4.jar");
  ASSERT_TRUE(files.apply_light_mode("Light", true));
  EXPECT_EQ(*read_file(game / ".zarvo/light-mode.json"), "[]");
  ASSERT_TRUE(files.undo_after_game("Light", game));
  EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));

  // No mods folder at all; an id that is no folder name.
  EXPECT_TRUE(files.apply_light_mode("Empty", true));
  EXPECT_EQ(*read_file(zarvo::test::settings().data_dir() / "instances/Empty/minecraft/.zarvo/light-mode.json"), "[]");
  EXPECT_FALSE(files.apply_light_mode("../Light", true));
}

// A file already carrying the other name is never replaced, either way.
TEST(LightMode, NeverReplacesAFileInTheWay) {
  test::TempHome home;
  const fs::path game = home.root() / "game";
  fs::create_directories(game / "mods");
  ASSERT_TRUE(write_file_atomic(game / "mods/dh.jar", fabric_jar("distanthorizons")));
  ASSERT_TRUE(write_file_atomic(game / "mods/dh.jar.disabled", "the player's older copy"));
  const std::string cont = fabric_jar("continuity");
  ASSERT_TRUE(write_file_atomic(game / "mods/cont.jar", cont));
  GameFiles files;
  ASSERT_TRUE(files.light_mode(game, true));
  EXPECT_EQ(mods_of(game), (std::vector<std::string>{"cont.jar.disabled", "dh.jar", "dh.jar.disabled"}));
  EXPECT_EQ(*read_file(game / "mods/dh.jar.disabled"), "the player's older copy");
  EXPECT_EQ(state_of(game), std::vector<std::string>{"cont.jar"});

  // The player put a new cont.jar in while ours was off: theirs stays, ours too.
  ASSERT_TRUE(write_file_atomic(game / "mods/cont.jar", "new copy"));
  ASSERT_TRUE(files.light_mode(game, false));
  EXPECT_EQ(*read_file(game / "mods/cont.jar"), "new copy");
  EXPECT_EQ(*read_file(game / "mods/cont.jar.disabled"), cont);
  EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));
}

// The recorded names come from a file anyone can edit: only plain jar names
// in mods are ever renamed; a file that is not a list is kept aside.
TEST(LightMode, RecordedNamesAreChecked) {
  test::TempHome home;
  const fs::path game = home.root() / "game";
  fs::create_directories(game / "mods");
  fs::create_directories(game / ".zarvo");
  ASSERT_TRUE(write_file_atomic(game / "escape.jar.disabled", "outside mods"));
  ASSERT_TRUE(write_file_atomic(game / "mods/ok.jar.disabled", "jar"));
  ASSERT_TRUE(write_file_atomic(game / "mods/notes.disabled", "text"));
  ASSERT_TRUE(write_file_atomic(game / ".zarvo/light-mode.json",
                                R"(["../escape.jar", "ok.jar", "/abs.jar", "notes", "", "gone.jar"])"));
  GameFiles files;
  ASSERT_TRUE(files.light_mode(game, false));
  EXPECT_TRUE(exists_quiet(game / "escape.jar.disabled"));
  EXPECT_FALSE(exists_quiet(game / "escape.jar"));
  EXPECT_TRUE(exists_quiet(game / "mods/ok.jar"));
  EXPECT_TRUE(exists_quiet(game / "mods/notes.disabled"));
  EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));

  // Each broken list is kept beside the ones before it, never over them.
  const std::pair<const char*, const char*> broken[] = {
      {R"({"a": 1})", "light-mode.json.bad"},
      {R"(["ok.jar", 5])", "light-mode.json.bad-2"},
      {"not json", "light-mode.json.bad-3"},
  };
  for (const auto& [bad, kept] : broken) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(write_file_atomic(game / "mods/ok.jar.disabled", "jar"));
    fs::remove(game / "mods/ok.jar");
    ASSERT_TRUE(write_file_atomic(game / ".zarvo/light-mode.json", bad));
    ASSERT_TRUE(files.light_mode(game, false));
    EXPECT_EQ(*read_file(game / ".zarvo" / kept), bad);
    EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));
    EXPECT_FALSE(exists_quiet(game / "mods/ok.jar"));
  }
}

// The state names each jar before it is renamed: a launcher that dies between
// two renames leaves a list the undo (or the next run) completes.
TEST(LightMode, StateSurvivesACrashBetweenRenames) {
  test::TempHome home;
  const fs::path game = home.root() / "game";
  fs::create_directories(game / "mods");
  ASSERT_TRUE(write_file_atomic(game / "mods/a.jar", fabric_jar("distanthorizons")));
  ASSERT_TRUE(write_file_atomic(game / "mods/b.jar", fabric_jar("physicsmod")));
  const auto before = mods_of(game);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GameFiles files;
    files.observe_renames([](const std::string&) { ::_exit(0); });
    (void)files.light_mode(game, true);
    ::_exit(3);  // never reached when the first rename happened
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(mods_of(game), (std::vector<std::string>{"a.jar.disabled", "b.jar"}));
  EXPECT_EQ(state_of(game), std::vector<std::string>{"a.jar"});

  GameFiles files;
  ASSERT_TRUE(files.light_mode(game, false));
  EXPECT_EQ(mods_of(game), before);

  // A rename that fails halfway returns its error; what was done is recorded.
  const std::string long_name = std::string(246, 'l') + ".jar";  // 250 bytes: ".disabled" makes it too long
  // (the atomic writer's temporary name would be too long itself)
  fs::rename(game / "mods/b.jar", game / "mods" / long_name);
  auto failed = files.light_mode(game, true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().render().find(long_name), std::string::npos) << failed.error().render();
  EXPECT_EQ(state_of(game), std::vector<std::string>{"a.jar"});
  EXPECT_TRUE(exists_quiet(game / "mods/a.jar.disabled"));
  ASSERT_TRUE(files.light_mode(game, false));
  EXPECT_TRUE(exists_quiet(game / "mods/a.jar"));
  EXPECT_TRUE(exists_quiet(game / "mods" / long_name));
  EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));
}

// After the game both switches are taken back together, whatever their
// values: the options the player had, the mods they had.
TEST(GameFiles, UndoAfterGameTakesBackBothSwitches) {
  test::TempHome home;
  const fs::path game = home.root() / "game";
  fs::create_directories(game / "mods");
  const std::string options = "bobView:true\nlang:cs_cz\xff\ngamma:0.5\n";
  ASSERT_TRUE(write_file_atomic(game / "options.txt", options));
  ASSERT_TRUE(write_file_atomic(game / "mods/dh.jar", fabric_jar("distanthorizons")));
  GameFiles files;
  ASSERT_TRUE(files.apply_recording_mode(true, game));
  ASSERT_TRUE(files.light_mode(game, true));
  // The game changes an option of its own while it runs; that change stays.
  auto during = read_options_file(game / "options.txt");
  ASSERT_TRUE(during);
  set_option_value(*during, "gamma", "1.0");
  ASSERT_TRUE(write_options_file(game / "options.txt", *during));

  ASSERT_TRUE(files.undo_after_game("any", game));
  EXPECT_EQ(*read_file(game / "options.txt"), "bobView:true\nlang:cs_cz\xff\ngamma:1.0\n");
  EXPECT_EQ(mods_of(game), std::vector<std::string>{"dh.jar"});
  EXPECT_FALSE(exists_quiet(game / ".zarvo/options.before-recording.txt"));
  EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));
  ASSERT_TRUE(files.undo_after_game("any", game));
  EXPECT_EQ(mods_of(game), std::vector<std::string>{"dh.jar"});
}
