// Cost of building a game's command line from a merged version document with
// about 100 libraries on its class path, rule-bearing arguments and a logging
// section: the placeholder table, rule evaluation and substitution.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "instances/instance.hpp"
#include "launch/arguments.hpp"
#include "settings/settings.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
namespace launch = zarvo::launch;

// Made by the first benchmark run that needs it and kept until the process ends, because the
// library calls the function several times.
zarvo::test::TempHome* g_home = nullptr;

// Builds the document in memory, so no file or network is involved. The plain pairs exercise
// substitution, the ruled entries the evaluation of rules.
json version_document() {
  json game = json::array();
  for (const char* pair : {"username:auth_player_name", "version:version_name", "gameDir:game_directory",
                           "assetsDir:assets_root", "assetIndex:assets_index_name", "uuid:auth_uuid",
                           "accessToken:auth_access_token", "clientId:clientid", "xuid:auth_xuid",
                           "userType:user_type", "versionType:version_type"}) {
    std::string s(pair);
    // Splits at the first colon: "gameDir:game_directory" gives the two words --gameDir and
    // ${game_directory}.
    const auto colon = s.find(':');
    game.push_back("--" + s.substr(0, colon));
    game.push_back("${" + s.substr(colon + 1) + "}");
  }
  // Wraps a value so that it applies only when the named feature is on. The value may be one
  // string or a list of words, and the document holds both forms.
  auto ruled = [](const char* feature, json value) {
    return json{{"rules", json::array({{{"action", "allow"}, {"features", {{feature, true}}}}})}, {"value", value}};
  };
  game.push_back(ruled("is_demo_user", "--demo"));
  game.push_back(ruled("has_custom_resolution", {"--width", "${resolution_width}", "--height", "${resolution_height}"}));
  // Two bare strings in braces become a JSON array here; an object would need every element to be
  // a pair itself.
  game.push_back(ruled("is_quick_play_singleplayer", {"--quickPlaySingleplayer", "${quickPlaySingleplayer}"}));
  game.push_back(ruled("is_quick_play_multiplayer", {"--quickPlayMultiplayer", "${quickPlayMultiplayer}"}));
  // The osx rule gives the evaluation an entry that does not apply on other systems. Several
  // entries name ${natives_directory}, so one value is substituted repeatedly.
  json jvm = json::array({
      {{"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})}, {"value", "-XstartOnFirstThread"}},
      "-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}",
      "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
      "-Dio.netty.native.workdir=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
      "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"});
  return {{"id", "1.21.4"},
          {"mainClass", "net.minecraft.client.main.Main"},
          {"assetIndex", {{"id", "19"}}},
          {"logging", {{"client", {{"argument", "-Dlog4j.configurationFile=${path}"}, {"file", {{"id", "client-1.12.xml"}}}}}}},
          {"arguments", {{"game", game}, {"jvm", jvm}}}};
}

void BM_BuildLaunchArguments(benchmark::State& state) {
  // Must come before load_settings and data_dir below, so that they work on the temporary home and
  // not the user's own.
  if (!g_home) g_home = new zarvo::test::TempHome;
  const json doc = version_document();
  const zarvo::Settings settings = *zarvo::load_settings();
  zarvo::accounts::Account account;
  account.kind = "msa";
  account.username = "Steve";
  account.uuid = "0123456789abcdef0123456789abcdef";
  // A long token, so that substituting it copies a sizeable value.
  account.accessToken = std::string(1200, 't');
  zarvo::instances::Instance instance;
  // Carries a placeholder of its own beside a plain flag.
  instance.jvmArgs = "-Dsome.flag=1 -Danother=${version_name}";
  const std::filesystem::path data = zarvo::data_dir();
  std::vector<std::string> classpath;
  // Arg(100) gives 100 library paths, the first ending in lib0/1.0.0/lib0-1.0.0.jar; the version's
  // own jar follows as entry 101.
  for (int64_t i = 0; i < state.range(0); ++i)
    classpath.push_back((data / "meta/libraries/org/example" / ("lib" + std::to_string(i)) / "1.0.0" /
                         ("lib" + std::to_string(i) + "-1.0.0.jar"))
                            .string());
  classpath.push_back((data / "meta/versions/1.21.4/1.21.4.jar").string());
  const launch::LaunchFolders folders{data / "instances/demo/minecraft", data / "meta/assets", data / "meta/assets",
                                      data / "meta/natives/1.21.4", data};
  size_t words = 0;
  for (auto _ : state) {
    // Filled inside the loop, so its construction is part of the measured time, while the
    // document, settings and class path are prepared once outside.
    launch::ArgumentInputs in{doc, "1.21.4", account, settings, instance, "mc.example.net:25565", folders,
                              classpath, 21u};
    auto out = launch::build_launch_arguments(in);
    words = out.args.size();
    benchmark::DoNotOptimize(out);
  }
  // The word count of the last pass; the inputs do not change between passes.
  state.counters["words"] = static_cast<double>(words);
}
// Four times the libraries with all else equal shows how the cost grows with the class path.
BENCHMARK(BM_BuildLaunchArguments)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

// Substitution alone, without rules or settings, so it needs no temporary home. The 12 characters
// of ${classpath} grow to 6090: ten entries of 60 and ninety of 61.
void BM_SubstituteLongClassPath(benchmark::State& state) {
  launch::ArgumentValues values;
  std::string classpath;
  for (int i = 0; i < 100; ++i) classpath += "/home/user/.local/share/ZarvoClient/meta/libraries/lib" + std::to_string(i) + ".jar:";
  values["classpath"] = classpath;
  // The template does not name this one; it only gives the table a second key.
  values["natives_directory"] = "/home/user/.local/share/ZarvoClient/meta/natives/1.21.4";
  for (auto _ : state) benchmark::DoNotOptimize(launch::substitute_placeholders("${classpath}", values));
}
BENCHMARK(BM_SubstituteLongClassPath);

}  // namespace

BENCHMARK_MAIN();
