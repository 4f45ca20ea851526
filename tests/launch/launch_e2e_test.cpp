// Whole launches through the real App and its launch_instance command, against
// fake game services on loopback, with a small Java program standing in for
// the game.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/history.hpp"
#include "instances/module.hpp"
#include "launch/launch_command.hpp"
#include "launch/launch_world.hpp"
#include "launch/running.hpp"
#include "settings/settings.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;
using zarvo::testing::FakeRequest;
using zarvo::testing::FakeResponse;

namespace {

constexpr uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;

size_t count_lines_with(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<json> closing_progress(const LaunchWorld& w, const std::string& id) {
  std::vector<json> out;
  for (const json& p : w.env.sink.named("progress"))
    if (p["task"] == id && p["label"] == "" && p["done"] == 1 && p["total"] == 0) out.push_back(p);
  return out;
}

void set_free_space(LaunchWorld& w, std::optional<uint64_t> bytes) {
  w.app->launch().deps().free_space = [bytes](const fs::path&) { return bytes; };
}

}  // namespace

class LaunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
    w = std::make_unique<LaunchWorld>();
  }
  std::unique_ptr<LaunchWorld> w;
};

// The disk check comes before anything else and has the launch's only own
// text; a low disk is reported and the launch goes on (here to the missing
// account, the next step).
TEST(LaunchChecks, DiskCheckStopsOrWarnsBeforeAnyOtherStep) {
  auto w = std::make_unique<LaunchWorld>();
  auto inst = w->add_instance("Disk", "1.21.4");
  struct Case {
    std::optional<uint64_t> free;
    std::string language;
    std::string error;
    std::optional<uint64_t> low_disk;
  };
  const std::string full_en =
      "Only 900 MB left on the launcher's data drive. Free up space, or move your data in Settings → Move data.";
  const std::string full_cs =
      "Na disku s daty launcheru zbývá jen 900 MB. Uvolni místo, nebo data přesuň v Nastavení → Přesunout data.";
  const std::string no_account = "Add an account first (top right)";
  const Case cases[] = {
      {900 * MiB + 77, "en", full_en, std::nullopt},
      {900 * MiB + 77, "cs", full_cs, std::nullopt},
      {GiB, "en", no_account, GiB},
      {5 * GiB - 1, "en", no_account, 5 * GiB - 1},
      {5 * GiB, "en", no_account, std::nullopt},
      {std::nullopt, "en", no_account, std::nullopt},  // unknown free space never stops a launch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free ? std::to_string(*c.free) : "unknown");
    w->env.set_language(c.language);
    set_free_space(*w, c.free);
    w->env.sink.clear();
    const std::string log_before = w->env.log_text();

    auto answer = w->launch(inst.id);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text(), c.error);

    auto low = w->env.sink.named("low-disk");
    if (c.low_disk) {
      ASSERT_EQ(low.size(), 1u);
      EXPECT_EQ(low[0], json(*c.low_disk));
    } else {
      EXPECT_TRUE(low.empty());
    }
    // The failure is logged once by the launch and once by the command
    // boundary, and closes the launch's progress exactly once; the starting
    // mark is gone, so the next round is not refused as running.
    const std::string log = w->env.log_text().substr(log_before.size());
    EXPECT_EQ(count_lines_with(log, "launch " + inst.id + " (server: None)"), 1u) << log;
    EXPECT_EQ(count_lines_with(log, "launch " + inst.id + " failed: " + c.error), 1u) << log;
    EXPECT_EQ(closing_progress(*w, inst.id).size(), 1u);
    EXPECT_FALSE(w->app->launch().games().running.is_running(inst.id));
  }
  // Nothing was fetched: every launch stopped before the version step.
  EXPECT_TRUE(w->env.server.requests().empty());
}

namespace {

// What the stand-in game saw, from the file it writes beside the log.
struct SeenCommand {
  std::vector<std::string> jvm;
  std::string main_class, classpath, cwd;
  std::vector<std::string> args;
};

std::optional<SeenCommand> read_seen(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  SeenCommand seen;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    auto after = [&](size_t words) {
      size_t at = 0;
      for (size_t i = 0; i < words; ++i) at = line.find(' ', at) + 1;
      return line.substr(at);
    };
    if (line.rfind("JVM ", 0) == 0) seen.jvm.push_back(after(2));
    else if (line.rfind("MAIN ", 0) == 0) seen.main_class = after(1);
    else if (line.rfind("CLASSPATH ", 0) == 0) seen.classpath = after(1);
    else if (line.rfind("CWD ", 0) == 0) seen.cwd = after(1);
    else if (line.rfind("ARG ", 0) == 0) seen.args.push_back(after(2));
  }
  return seen;
}

std::string local_hms(int64_t millis) {
  time_t secs = static_cast<time_t>(millis / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

const std::vector<std::string> kG1Flags(uint32_t ram) {
  return {"-Xmx" + std::to_string(ram) + "M",
          "-Xms" + std::to_string(std::min<uint32_t>(ram, 2048)) + "M",
          "-XX:+UnlockExperimentalVMOptions",
          "-XX:+UseG1GC",
          "-XX:G1NewSizePercent=20",
          "-XX:G1ReservePercent=20",
          "-XX:MaxGCPauseMillis=50",
          "-XX:G1HeapRegionSize=32M",
          "-XX:+ParallelRefProcEnabled",
          "-XX:+DisableExplicitGC",
          "-XX:ReservedCodeCacheSize=512m",
          "-XX:+PerfDisableSharedMem",
          "-Dfml.ignoreInvalidMinecraftCertificates=true",
          "-Dfml.ignorePatchDiscrepancies=true"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Index of `needle` as a contiguous run inside `hay`, or npos.
size_t find_run(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  return std::string::npos;
}

}  // namespace

class LaunchGames : public LaunchE2E {
 protected:
  void SetUp() override {
    LaunchE2E::SetUp();
    if (!w) return;
    modern = w->serve_version({.id = "1.21.4", .libraries = 3, .assets = 5, .java_major = 17});
    legacy = w->serve_version({.id = "1.8.9", .legacy = true, .libraries = 2, .assets = 4, .java_major = std::nullopt});
    w->publish_manifest();
    w->serve_java(17);
    w->serve_java(8);
    // A name holding placeholder text: a filled-in value is never filled again.
    account = w->add_account("Al${version_name}");
    ASSERT_TRUE(zarvo::test::settings().update([](Settings& s) {
      s.jvmArgs = "-Dzarvo.e2e.settings=1  -Dzarvo.e2e.uuid=${auth_uuid}";
      s.msClientId = "e2e-client-id";
      s.width = 1000;
      s.height = 700;
    }));
  }

  std::string token() const { return account.accessToken; }
  fs::path lib(const std::string& rel) const { return w->meta() / "libraries" / rel; }

  ServedVersion modern, legacy;
  accounts::Account account;
};

// A current version: an arguments document with rules, a logging
// configuration, a server joined through quick play. The game logs, prints
// the token as old games did, then crashes after 45 s of play.
TEST_F(LaunchGames, ModernVersionRunsItsExactCommandLineAndCrashes) {
  auto inst = w->add_instance("Modern", "1.21.4", [](instances::Instance& i) {
    i.ramMb = 1024;
    i.width = 1600;
    i.height = 900;
    i.jvmArgs = "-Dstandin.actions=log,token,waitfile=go,exit=1";
    // An assignment only: the game gets the variable, no wrapper program runs.
    i.wrapperCommand = "  ZARVO_STANDIN_OUT=standin-out.txt  ";
  });
  const fs::path game = w->game_dir(inst.id);
  const fs::path meta = w->meta();

  auto answer = w->launch(inst.id, "play.example.org:25570");
  ASSERT_TRUE(answer.ok) << answer.text();
  EXPECT_EQ(answer.raw, "null");
  EXPECT_EQ(w->env.sink.named("game-start"), std::vector<json>{json(inst.id)});
  auto running = w->call("running_games", json::object());
  EXPECT_EQ(running.value, json::array({inst.id}));

  ASSERT_TRUE(eventually([&] { return exists_quiet(game / "standin-out.txt"); })) << w->env.log_text();
  auto seen = read_seen(game / "standin-out.txt");
  ASSERT_TRUE(seen);
  const std::string natives = (meta / "natives/1.21.4").string();
  EXPECT_EQ(seen->jvm, concat(kG1Flags(1024), {
                                                  "-Dlog4j.configurationFile=" +
                                                      (meta / "assets/log_configs/client-1.12.xml").string(),
                                                  "-Djava.library.path=" + natives,
                                                  "-Djna.tmpdir=" + natives,
                                                  "-Dminecraft.launcher.brand=zarvo-client",
                                                  "-Dminecraft.launcher.version=1.3.0",
                                                  "-Dzarvo.e2e.settings=1",
                                                  "-Dzarvo.e2e.uuid=" + account.uuid,
                                                  "-Dstandin.actions=log,token,waitfile=go,exit=1",
                                              }));
  EXPECT_EQ(seen->main_class, "StandinGame");
  // Libraries in the document's order (the one for another system left
  // out), the version's client jar last.
  EXPECT_EQ(seen->classpath, lib(modern.libraries[0]).string() + ":" + lib(modern.libraries[1]).string() + ":" +
                                 lib(modern.libraries[2]).string() + ":" + (meta / "versions/1.21.4/1.21.4.jar").string());
  EXPECT_EQ(fs::path(seen->cwd), game);
  EXPECT_EQ(seen->args, (std::vector<std::string>{
                            "--username", "Al${version_name}", "--version", "1.21.4", "--gameDir", game.string(),
                            "--assetsDir", (meta / "assets").string(), "--assetIndex", modern.asset_index_id, "--uuid",
                            account.uuid, "--accessToken", token(), "--clientId", "e2e-client-id", "--xuid",
                            "2535400000000001", "--userType", "msa", "--versionType", "Zarvo Client", "--width", "1600",
                            "--height", "900", "--quickPlayMultiplayer", "play.example.org:25570"}));
  // The managed Java 17 ran it.
  EXPECT_NE(w->env.log_text().find("java: " + w->managed_java(17).string() + " | main class: StandinGame"),
            std::string::npos);

  // The game's output: log4j events become one header line each, the stack
  // trace follows its event in one piece; plain lines pass as they are.
  ASSERT_TRUE(w->wait_log(inst.id, "raw "));
  ASSERT_TRUE(w->wait_log(inst.id, "a plain line on stderr"));
  auto lines = w->game_log(inst.id);
  // (The empty lines are the game's own, printed after each event.)
  const std::vector<std::string> events = {
      "[" + local_hms(1700000000000) + "] [Render thread/INFO] Hello from the stand-in",
      "",
      "[" + local_hms(1700000001000) + "] [Worker-Main-2/ERROR] Something failed",
      "  java.lang.RuntimeException: boom",
      "\tat a.b.C.d(C.java:1)",
      "\tat a.b.C.main(C.java:2)",
      "",
      "  a plain line, indented",
      "Setting user: Player",
      "(Session ID is token:***)",
      "raw ***",
  };
  std::vector<std::string> stdout_lines;
  for (const auto& l : lines)
    if (l != "a plain line on stderr") stdout_lines.push_back(l);
  EXPECT_NE(find_run(stdout_lines, events), std::string::npos) << ::testing::PrintToString(lines);
  // The token never reaches the page or the log, not even as an old game's
  // "token:<token>:<uuid>" session text; the game itself got it (above).
  for (const auto& l : lines) EXPECT_EQ(l.find(token()), std::string::npos) << l;
  EXPECT_EQ(w->env.log_text().find(token()), std::string::npos);
  EXPECT_EQ(w->env.log_text().find("SECRET-e2e-sig"), std::string::npos);

  // 45 s of play, then the crash.
  w->env.clock.sleep(std::chrono::seconds(45));
  ASSERT_TRUE(write_file_atomic(game / "go", ""));
  json exit = w->wait_exit(inst.id);
  ASSERT_TRUE(exit.is_object()) << w->env.log_text();
  EXPECT_EQ(exit["instance"], inst.id);
  EXPECT_EQ(exit["code"], 1);
  EXPECT_EQ(exit["seconds"], 45);
  ASSERT_TRUE(exit["crash"].is_object()) << exit.dump();
  EXPECT_EQ(exit["crash"]["title"], "The game crashed");
  EXPECT_EQ(exit["crash"].dump().find(token()), std::string::npos);
  EXPECT_NE(w->env.log_text().find("game " + inst.id + " exited: code Some(1), 45s, killed by launcher: false"),
            std::string::npos);

  // The books: play time, the history line, lastPlayed from the start.
  auto after = w->app->instances().store().load(inst.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->playtimeSecs, 45u);
  EXPECT_EQ(after->installedId, "1.21.4");
  auto history = instances::read_history(w->env.data());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (instances::Session{inst.id, "Modern", "1.21.4", "vanilla", "", "", after->lastPlayed, 45}));
  EXPECT_GT(after->lastPlayed, 0);
  EXPECT_TRUE(w->call("running_games", json::object()).value.empty());
  // The buffered log stays readable after the exit.
  auto logs = w->call("game_logs", {{"id", inst.id}});
  ASSERT_TRUE(logs.ok);
  EXPECT_EQ(logs.value, json(w->game_log(inst.id)));
}

// An old version: "minecraftArguments", natives unpacked from their jar, a
// "virtual" asset index, Java 8 (the version names none), a server joined by
// --server/--port. A second launch is refused while it runs; kill_game ends it.
TEST_F(LaunchGames, LegacyVersionUnpacksNativesAndIsKilled) {
  auto inst = w->add_instance("Legacy", "1.8.9", [](instances::Instance& i) {
    i.ramMb = 768;
    i.jvmArgs = "-Dstandin.actions=log,hang";
    // The settings' wrapper applies: the instance has none.
  });
  ASSERT_TRUE(zarvo::test::settings().update([](Settings& s) { s.wrapperCommand = "ZARVO_STANDIN_OUT=standin-out.txt"; }));
  const fs::path game = w->game_dir(inst.id);
  const fs::path meta = w->meta();

  auto answer = w->launch(inst.id, "mc.local");
  ASSERT_TRUE(answer.ok) << answer.text();
  ASSERT_TRUE(eventually([&] { return exists_quiet(game / "standin-out.txt"); })) << w->env.log_text();
  auto seen = read_seen(game / "standin-out.txt");
  ASSERT_TRUE(seen);
  const std::string natives = (meta / "natives/1.8.9").string();
  EXPECT_EQ(seen->jvm, concat(kG1Flags(768), {"-Djava.library.path=" + natives, "-Dzarvo.e2e.settings=1",
                                              "-Dzarvo.e2e.uuid=" + account.uuid, "-Dstandin.actions=log,hang"}));
  EXPECT_EQ(seen->classpath, lib(legacy.libraries[0]).string() + ":" + lib(legacy.libraries[1]).string() + ":" +
                                 (meta / "versions/1.8.9/1.8.9.jar").string());
  const fs::path virtual_assets = meta / "assets/virtual" / legacy.asset_index_id;
  EXPECT_EQ(seen->args,
            (std::vector<std::string>{"--username", "Al${version_name}", "--version", "1.8.9", "--gameDir",
                                      game.string(), "--assetsDir", virtual_assets.string(), "--assetIndex",
                                      legacy.asset_index_id, "--uuid", account.uuid, "--accessToken", token(),
                                      "--userProperties", "{}", "--userType", "msa", "--width", "1000", "--height",
                                      "700", "--server", "mc.local", "--port", "25565"}));
  EXPECT_NE(w->env.log_text().find("java: " + w->managed_java(8).string() + " | main class: StandinGame"),
            std::string::npos);
  // Natives flat by file name; nothing of META-INF, no folders.
  std::vector<std::string> unpacked;
  for (const auto& e : fs::directory_iterator(natives)) unpacked.push_back(e.path().filename().string());
  std::sort(unpacked.begin(), unpacked.end());
  EXPECT_EQ(unpacked, legacy.natives);
  // The virtual index's objects laid out under their names.
  auto index = read_json_file(meta / "assets/indexes" / (legacy.asset_index_id + ".json"));
  ASSERT_TRUE(index);
  for (const auto& [name, obj] : (*index)["objects"].items())
    EXPECT_TRUE(exists_quiet(virtual_assets / name)) << name;

  // Launched again while it runs: refused in the user's language, with no
  // launch line and no progress.
  ASSERT_TRUE(w->wait_log(inst.id, "Hello from the stand-in"));
  w->env.set_language("cs");
  w->env.sink.clear();
  auto again = w->launch(inst.id);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text(), "Tahle instance už běží");
  EXPECT_TRUE(w->env.sink.named("progress").empty());
  EXPECT_EQ(count_lines_with(w->env.log_text(), "launch " + inst.id + " (server: "), 1u);
  w->env.set_language("en");

  auto killed = w->call("kill_game", {{"id", inst.id}});
  ASSERT_TRUE(killed.ok) << killed.text();
  json exit = w->wait_exit(inst.id);
  ASSERT_TRUE(exit.is_object()) << w->env.log_text();
  EXPECT_EQ(exit, (json{{"instance", inst.id}, {"code", nullptr}, {"seconds", 0}, {"crash", nullptr}}));
  EXPECT_NE(w->env.log_text().find("game " + inst.id + " exited: code None, 0s, killed by launcher: true"),
            std::string::npos);
  // Too short for the history; launchable again.
  EXPECT_TRUE(instances::read_history(w->env.data()).empty());
  EXPECT_FALSE(w->app->launch().games().running.is_running(inst.id));
}

// The starting mark: a second launch that comes while the first is still
// fetching the version's files is refused, and nothing of it runs.
TEST_F(LaunchGames, SecondLaunchWhileStartingIsRefused) {
  auto inst = w->add_instance("Starting", "1.21.4", [](instances::Instance& i) {
    i.ramMb = 512;
    i.jvmArgs = "-Dstandin.actions=hang";
  });
  // The version's asset index, held back until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const std::string index_path = "/indexes/" + modern.asset_index_id + ".json";
  w->env.server.route("GET", index_path, [released, body = modern.asset_index_text](const FakeRequest&) {
    released.wait();
    return FakeResponse::ok(body, "application/json");
  });

  auto first = std::async(std::launch::async, [&] { return w->launch(inst.id); });
  ASSERT_TRUE(eventually([&] { return w->env.server.count("GET", index_path) > 0; }));

  auto second = w->launch(inst.id);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text(), "This instance is already running");
  EXPECT_EQ(count_lines_with(w->env.log_text(), "launch " + inst.id + " (server: None)"), 1u);
  EXPECT_TRUE(closing_progress(*w, inst.id).empty());
  // Still starting: not yet a running game for the page.
  EXPECT_TRUE(w->call("running_games", json::object()).value.empty());

  release->set_value();
  auto answer = first.get();
  ASSERT_TRUE(answer.ok) << answer.text();
  EXPECT_EQ(w->call("running_games", json::object()).value, json::array({inst.id}));
}

// The download services speak English only: a launch whose game files cannot
// be fetched names the failed step in the user's language, the service's
// cause after it, closes its progress and starts no game. (The cases build
// on each other: the client jar the first one lacks is served again before
// the second, which then fails at the assets.)
TEST_F(LaunchGames, FailedGameFileDownloadsSpeakTheUsersLanguage) {
  auto index = json::parse(modern.asset_index_text);
  const std::string hash = index["objects"].begin().value()["hash"];
  const std::string object_path = "/resources/" + hash.substr(0, 2) + "/" + hash;
  struct Case {
    std::string language;
    std::string path;
    FakeResponse answer;
    std::string text;  // what the answer starts with
    std::string cause;
  };
  const Case cases[] = {
      {"cs", modern.client_path, FakeResponse::code(404),
       "Soubory hry se nepodařilo stáhnout: download " + w->env.base + modern.client_path, ": HTTP 404 Not Found"},
      {"en", object_path, FakeResponse::ok("not the object"),
       "Couldn't download the game files: ", "sha1 mismatch"},
  };
  std::string why;
  const StandIn* game = standin_game(&why);
  ASSERT_TRUE(game) << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    w->env.set_language(c.language);
    w->env.server.route("GET", modern.client_path, FakeResponse::ok(game->jar));
    w->env.server.route("GET", c.path, c.answer);
    auto inst = w->add_instance("Broken " + c.language, "1.21.4");
    w->env.sink.clear();

    auto answer = w->launch(inst.id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text().rfind(c.text, 0), 0u) << answer.text();
    EXPECT_NE(answer.text().find(c.cause), std::string::npos) << answer.text();
    EXPECT_GT(w->env.server.count("GET", c.path), 0u);
    EXPECT_EQ(closing_progress(*w, inst.id).size(), 1u);
    EXPECT_TRUE(w->env.sink.named("game-start").empty());
    EXPECT_FALSE(w->app->launch().games().running.is_running(inst.id));
  }
}

namespace {

class ScriptedFixer : public instances::Fixer {
 public:
  explicit ScriptedFixer(Result<instances::FixReport> answer) : answer_(std::move(answer)) {}
  rt::Task<Result<instances::FixReport>> fix_mod_compat(std::string id, const Job&) override {
    std::lock_guard lock(m);
    asked.push_back(id);
    co_return answer_;
  }
  std::mutex m;
  std::vector<std::string> asked;

 private:
  Result<instances::FixReport> answer_;
};

// Records the order of the game-file steps; the companion step fails, so the
// launch ends before any game starts.
class RecordingFileSteps : public launch::GameFileSteps {
 public:
  Status write_default_options(const fs::path& dir) override { return note("options " + dir.filename().string()); }
  Status write_sodium_options(const fs::path&) override { return note("sodium"); }
  Status apply_recording_mode(bool on, const fs::path&) override { return note(fmt::format("recording {}", on)); }
  Status apply_light_mode(const std::string& id, bool on) override { return note(fmt::format("light {} {}", id, on)); }
  rt::Task<void> migrate_companion_mod_files(fs::path) override {
    (void)note("migrate");
    co_return;
  }
  rt::Task<Status> place_companion_mod(instances::Instance inst, fs::path, const Job&) override {
    (void)note("companion " + inst.id);
    co_return Error("companion step stopped here");
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  Status note(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

}  // namespace

// The steps of later subsystems: the compatibility check only for fabric and
// quilt (its failure never stops the launch), the game-file steps in their
// order, light mode only for fabric and quilt, and a failing step that ends
// the launch with its own text and no game.
TEST_F(LaunchGames, LaterSubsystemStepsRunInOrder) {
  instances::FixReport fixed;
  fixed.fixed = {"Replaced sodium 0.5 with 0.6"};
  struct Case {
    std::string loader;
    std::optional<Result<instances::FixReport>> fixer;  // none: never asked
    std::vector<std::string> light;                  // the light-mode call, when any
  };
  const Case cases[] = {
      {"vanilla", std::nullopt, {}},
      {"fabric", Result<instances::FixReport>(fixed), {"light"}},
      {"quilt", Result<instances::FixReport>(Error("catalogue unreachable")), {"light"}},
      {"forge", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    // A mod loader's version already installed under its own id, so the
    // launch reaches the later steps without a loader installer.
    auto inst = w->add_instance("Steps " + c.loader, "1.21.4", [&](instances::Instance& i) {
      i.loader = c.loader;
      i.installedId = c.loader == "vanilla" ? "" : "1.21.4";
      i.recordingMode = true;
      i.lightMode = true;
    });
    auto fixer = std::make_shared<ScriptedFixer>(c.fixer.value_or(Result<instances::FixReport>(instances::FixReport{})));
    auto steps = std::make_shared<RecordingFileSteps>();
    w->app->launch().deps().fixer = fixer;
    w->app->launch().deps().game_files = steps;
    w->env.sink.clear();
    const std::string log_before = w->env.log_text();

    auto answer = w->launch(inst.id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text(), "companion step stopped here");

    std::vector<std::string> expected = {"options minecraft", "sodium", "recording true"};
    if (!c.light.empty()) expected.push_back("light " + inst.id + " true");
    expected.insert(expected.end(), {"migrate", "companion " + inst.id});
    EXPECT_EQ(steps->calls(), expected);

    std::vector<std::string> labels;
    for (const json& p : w->env.sink.named("progress"))
      if (p["task"] == inst.id) labels.push_back(p["label"]);
    const bool checked = std::find(labels.begin(), labels.end(), "Checking mod compatibility") != labels.end();
    EXPECT_EQ(checked, c.fixer.has_value());
    EXPECT_EQ(fixer->asked, c.fixer ? std::vector<std::string>{inst.id} : std::vector<std::string>{});
    auto compat_events = w->env.sink.named("compat-fixed");
    if (c.fixer && *c.fixer && !(*c.fixer)->fixed.empty()) {
      const json want = {{"fixed", {"Replaced sodium 0.5 with 0.6"}}, {"instance", inst.id}};
      EXPECT_EQ(compat_events, std::vector<json>{want});
    } else {
      EXPECT_TRUE(compat_events.empty());
    }
    if (c.fixer && !*c.fixer) {
      EXPECT_NE(w->env.log_text().find("catalogue unreachable", log_before.size()), std::string::npos);
    }

    // No game, no mark left; the version chosen by the loader step stays saved.
    EXPECT_TRUE(w->env.sink.named("game-start").empty());
    EXPECT_FALSE(w->app->launch().games().running.is_running(inst.id));
    EXPECT_EQ(w->app->instances().store().load(inst.id)->installedId, "1.21.4");
  }
}
