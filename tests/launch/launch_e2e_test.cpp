// Whole launches through the real App and its launch_instance command, against
// fake game services on loopback, with a small Java program standing in for
// the game.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/history.hpp"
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
    if (jdk().java.empty() || jdk().javac.empty()) GTEST_SKIP() << "no JDK on this machine";
    std::string why;
    if (!standin_game(&why)) GTEST_SKIP() << "the stand-in game cannot be built: " << why;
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
    EXPECT_FALSE(launch::registries().running.is_running(inst.id));
  }
  // Nothing was fetched: every launch stopped before the version step.
  EXPECT_TRUE(w->env.server.requests().empty());
}
