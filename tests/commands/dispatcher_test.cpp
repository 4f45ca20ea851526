#include <gtest/gtest.h>

#include <set>

#include "commands/async.hpp"
#include "commands/builtin.hpp"
#include "commands/dispatcher.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using test::call;

namespace {
std::atomic<int> g_kills{0};

void fake_kill_game(Invocation&& inv) {
  Args a(inv);
  auto id = a.req<std::string>("id");
  if (a.reject_if_failed(inv)) return;
  ++g_kills;
  inv.responder.resolve(nullptr);
}

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    register_builtin_commands();
    register_command("kill_game", fake_kill_game);
  }
  test::TempHome home;
};
}  // namespace

TEST(CommandTable, HoldsEveryCommandOnceWithTheRightModesAndLengths) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 161u);
  std::set<std::string_view> names;
  int inline_n = 0, sync_n = 0, async_n = 0;
  std::map<size_t, int> by_len;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 23u);
    ++by_len[c.name.size()];
    (c.mode == Mode::Inline ? inline_n : c.mode == Mode::Sync ? sync_n : async_n)++;
  }
  EXPECT_EQ(inline_n, 11);
  EXPECT_EQ(sync_n, 71);
  EXPECT_EQ(async_n, 79);
  std::map<size_t, int> expected{{8, 4},   {9, 5},   {10, 15}, {11, 16}, {12, 23}, {13, 27},
                                 {14, 20}, {15, 16}, {16, 9},  {17, 5},  {18, 7},  {19, 9},
                                 {20, 2},  {21, 1},  {22, 1},  {23, 1}};
  EXPECT_EQ(by_len, expected);
}

TEST_F(Dispatcher, UnknownNamesAnswerNotFound) {
  const char* names[] = {
      "get_set",                  // 7 bytes
      "get_settings_and_more_xx",  // 24 bytes
      "Get_settings",             // letter case
      "get_settings ",            // trailing blank
      "get-settings",             // hyphen
      "",                         //
      "launch_instance",          // a real command whose handler is not built here
  };
  for (const char* n : names) {
    auto a = call(n);
    EXPECT_FALSE(a.ok) << n;
    EXPECT_EQ(a.text(), std::string("Command ") + n + " not found");
  }
}

TEST_F(Dispatcher, SameLengthNamesReachTheirOwnCommand) {
  auto settings = call("get_settings");  // 12 bytes
  ASSERT_TRUE(settings.ok);
  EXPECT_TRUE(settings.value.contains("dataDir"));
  auto sys = call("system_info");
  ASSERT_TRUE(sys.ok);
  EXPECT_TRUE(sys.value.contains("totalRamMb"));
}

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string expected;
  } cases[] = {
      {"kill_game", nlohmann::json::object(),
       "invalid args `id` for command `kill_game`: command kill_game missing required key id"},
      {"kill_game", {{"id", 5}},
       "invalid args `id` for command `kill_game`: invalid type: integer `5`, expected a string"},
      {"kill_game", {{"id", nullptr}},
       "invalid args `id` for command `kill_game`: invalid type: null, expected a string"},
      {"log_frontend", {{"level", "info"}},
       "invalid args `message` for command `log_frontend`: command log_frontend missing required key message"},
      {"save_png", {{"path", "/x.png"}, {"data", {1, 300}}},
       "invalid args `data` for command `save_png`: invalid value: integer `300`, expected u8"},
      {"save_settings", {{"settings", {{"ramMb", -1}}}},
       "invalid args `settings` for command `save_settings`: invalid value: integer `-1`, expected u32"},
      {"save_settings", nlohmann::json::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
  };
  int kills_before = g_kills;
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text(), c.expected);
  }
  EXPECT_EQ(g_kills, kills_before);  // no body ran
  EXPECT_TRUE(call("kill_game", {{"id", "x"}}).ok);
  EXPECT_EQ(g_kills, kills_before + 1);
}

TEST_F(Dispatcher, AsyncCommandsMayFinishInAnyOrder) {
  // A slow and a quick answer through spawn_command: the second call finishes first.
  register_command("obs_test", [](Invocation&& inv) {
    spawn_command(std::move(inv), [](Invocation& inv) -> rt::Task<void> {
      co_await rt::sleep_for(std::chrono::milliseconds(inv.args.value("ms", 0)));
      inv.responder.resolve(inv.args.value("ms", 0));
    });
  });
  std::vector<int> order;
  std::mutex m;
  std::promise<void> both;
  std::atomic<int> left{2};
  for (int ms : {300, 1}) {
    Invocation inv;
    inv.name = "obs_test";
    inv.args = {{"ms", ms}};
    inv.responder = Responder([&, ms](bool, std::string) {
      std::lock_guard lock(m);
      order.push_back(ms);
      if (--left == 0) both.set_value();
    });
    dispatch(std::move(inv));
  }
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 300}));
}

TEST_F(Dispatcher, AnExceptionInAnAsyncBodyStillAnswers) {
  register_command("hardware_info", [](Invocation&& inv) {
    spawn_command(std::move(inv), [](Invocation&) -> rt::Task<void> {
      throw std::runtime_error("disk on fire");
      co_return;
    });
  });
  auto a = call("hardware_info");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "disk on fire");
}
