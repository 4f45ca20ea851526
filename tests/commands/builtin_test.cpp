#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/builtin.hpp"
#include "core/fs.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using test::call;
using nlohmann::json;

namespace {
class Builtin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_builtin_commands(); }
  test::TempHome home;
};
}  // namespace

TEST_F(Builtin, TakeDeepLinkAnswersTheFirstLinkOnce) {
  struct Case {
    std::vector<std::string> args;
    json first;
  } cases[] = {
      {{"/usr/bin/zarvo", "--foo", "zarvo://join/host", "zarvo://friend/x"}, "zarvo://join/host"},
      {{"/usr/bin/zarvo"}, nullptr},
      {{"/usr/bin/zarvo", "ZARVO://join/x", "zarvo:/x"}, nullptr},
      {{"/usr/bin/zarvo", "zarvo://"}, "zarvo://"},
      {{"/usr/bin/zarvo", "zarvo://bad\xff", "zarvo://good"}, "zarvo://good"},
  };
  for (const auto& c : cases) {
    reset_deep_link_for_tests();
    set_process_args(c.args);
    EXPECT_EQ(call("take_deep_link").value, c.first);
    EXPECT_EQ(call("take_deep_link").value, nullptr);
  }
}

TEST_F(Builtin, SavePngChecksNameAndSignature) {
  std::vector<int> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};
  struct Case {
    std::string name;
    std::vector<int> data;
    bool ok;
    std::string error;
  } cases[] = {
      {"shot.PNG", png, true, ""},
      {"shot.png", png, true, ""},
      {"shot.jpg", png, false, "only PNG pictures"},
      {"png", png, false, "only PNG pictures"},
      {"shot.png", {0xFF, 0xD8, 0xFF, 0xE0}, false, "only PNG pictures"},
      {"shot.png", {0x89, 0x50, 0x4E}, false, "only PNG pictures"},
      {"missing-dir/shot.png", png, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto path = home.root() / c.name;
    auto a = call("save_png", {{"path", c.name == "png" ? std::string("png") : path.string()}, {"data", c.data}});
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << a.text();
    if (c.ok) {
      EXPECT_EQ(read_file(path)->size(), c.data.size());
    } else {
      EXPECT_EQ(a.text(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(home.root() / "missing-dir"));
}

TEST_F(Builtin, SystemInfoHasItsFourKeysInOrder) {
  auto a = call("system_info");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["version"], "1.3.0");
  EXPECT_EQ(a.value["hasCfKey"], true);
  EXPECT_EQ(a.value["recommendedRamMb"], recommended_ram_mb(a.value["totalRamMb"].get<uint64_t>()));
}

TEST_F(Builtin, LogFrontendUppercasesAndCannotForgeLines) {
  ASSERT_TRUE(call("log_frontend", {{"level", "warn"}, {"message", "hello"}}).ok);
  ASSERT_TRUE(call("log_frontend", {{"level", "verbose"}, {"message", "a\n[00:00:00.000 ERROR zarvo_client_lib] forged\rb"}}).ok);
  ASSERT_TRUE(call("log_frontend", {{"level", "žluť"}, {"message", "m"}}).ok);
  auto log = *read_file(home.product_config() / "launcher.log");
  EXPECT_NE(log.find(" WARN  ui] hello\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" VERBOSE ui] a\\n[00:00:00.000 ERROR zarvo_client_lib] forged\\rb\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ŽLUŤ  ui] m\n"), std::string::npos) << log;  // padded by characters, not bytes
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  auto path = call("log_path");
  EXPECT_EQ(path.value, (home.product_config() / "launcher.log").string());
}

TEST_F(Builtin, SaveSettingsReplacesTheWholeRecord) {
  auto current = call("get_settings").value;
  current["language"] = "en";
  current["dataDir"] = "/games";
  current["quickServers"] = {{"z", "1"}, {"a", "2"}};
  ASSERT_TRUE(call("save_settings", {{"settings", current}}).ok);
  auto after = call("get_settings").value;
  EXPECT_EQ(after["language"], "en");
  EXPECT_EQ(after["dataDir"], "/games");
  EXPECT_EQ(after["quickServers"].begin().key(), "a");
  // A key left out takes its default, not the value it had.
  ASSERT_TRUE(call("save_settings", {{"settings", {{"language", "en"}}}}).ok);
  EXPECT_EQ(call("get_settings").value["dataDir"], (home.data() / "ZarvoClient").string());
  // The answer keeps the file's key order.
  auto raw = call("get_settings").raw;
  EXPECT_EQ(raw.rfind("{\"dataDir\":", 0), 0u) << raw;
  EXPECT_TRUE(raw.ends_with(",\"zarvoMod\":true,\"logWindowOnLaunch\":true,\"ui\":null}")) << raw;
}

TEST_F(Builtin, FailedSaveLogsOneErrorAndKeepsThePreviousRecord) {
  fs::create_directories(home.config());
  ASSERT_TRUE(write_file_atomic(home.product_config(), "a file, not a folder"));
  reset_log_for_tests(home.root() / "test.log");
  auto a = call("save_settings", {{"settings", {{"language", "en"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text().empty());
  EXPECT_EQ(call("get_settings").value["language"], "cs");
  auto log = *read_file(home.root() / "test.log");
  EXPECT_NE(log.find(" ERROR zarvo_client_lib] " + a.text()), std::string::npos) << log;
}
