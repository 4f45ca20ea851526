// Seeded game options and Sodium settings, and the options.txt format.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "loaders/game_files.hpp"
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
