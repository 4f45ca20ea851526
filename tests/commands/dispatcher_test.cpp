#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/builtin.hpp"
#include "commands/data_move.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "contract/args/instances.hpp"
#include "contract/args/launch.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

// Collects answers by call; every wait is on a signal with a generous limit.
class Answers {
 public:
  // A responder that records (tag, ok, text). The state is shared with the
  // responder, so a late answer never touches a test that already returned.
  Responder responder(int tag) {
    return Responder([state = state_, tag](bool ok, std::string json) {
      auto text = nlohmann::json::parse(json);
      {
        std::lock_guard lock(state->mutex);
        state->order.push_back(tag);
        state->ok[tag] = ok;
        state->text[tag] = text.is_string() ? text.get<std::string>() : text.dump();
      }
      state->changed.notify_all();
    });
  }
  bool wait_for(size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->order.size() >= n; });
  }
  std::vector<int> order() {
    std::lock_guard lock(state_->mutex);
    return state_->order;
  }
  std::string text(int tag) {
    std::lock_guard lock(state_->mutex);
    return state_->text[tag];
  }
  bool ok(int tag) {
    std::lock_guard lock(state_->mutex);
    return state_->ok[tag];
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    std::map<int, bool> ok;
    std::map<int, std::string> text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Invocation invocation(std::string name, nlohmann::json args, Responder responder) {
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  inv.responder = std::move(responder);
  return inv;
}

// A wait that only a cancellation ends within any test's lifetime.
rt::Task<void> wait_long() {
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  timer.expires_after(std::chrono::hours(1));
  co_await timer.async_wait(rt::asio::use_awaitable);
}

// The same wait for a body that sees the abort as a value, as lower layers do.
rt::Task<boost::system::error_code> wait_long_quietly() {
  boost::system::error_code ec;
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  timer.expires_after(std::chrono::hours(1));
  co_await timer.async_wait(rt::asio::redirect_error(rt::asio::use_awaitable, ec));
  co_return ec;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    builtin.register_commands(d);
    d.add("kill_game", sync([this](Invocation& inv) {
      if (!decode_args<args::KillGame>(inv)) return;
      ++kills;
      inv.responder.resolve(nullptr);
    }));
  }
  test::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return test::call(d, name, std::move(args));
  }
  test::TempHome home;
  std::shared_ptr<JobRegistry> jobs = JobRegistry::create();
  Dispatcher d{jobs};
  BuiltinModule builtin{BuiltinDeps{{}, &home.settings(), {}, {}}};
  std::atomic<int> kills{0};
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
  EXPECT_EQ(sync_n, 62);
  EXPECT_EQ(async_n, 88);
  std::map<size_t, int> expected{{8, 4},   {9, 5},   {10, 15}, {11, 16}, {12, 23}, {13, 27},
                                 {14, 20}, {15, 16}, {16, 9},  {17, 5},  {18, 7},  {19, 9},
                                 {20, 2},  {21, 1},  {22, 1},  {23, 1}};
  EXPECT_EQ(by_len, expected);
}

TEST_F(DispatcherTest, UnknownNamesAnswerInTheUsersLanguageAndLogTheName) {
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
    EXPECT_EQ(a.text(), "Tahle funkce zatím není k dispozici") << n;
  }
  // The user reads their language; the log keeps the name that was asked for.
  ASSERT_TRUE(call("save_settings", {{"settings", {{"language", "en"}}}}).ok);
  auto a = call("import_code_x");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "This feature isn't available yet");
  auto log = *read_file(home.product_config() / "launcher.log");
  for (std::string n : {"get_set", "launch_instance", "import_code_x"})
    EXPECT_NE(log.find(" ERROR zarvo_client_lib] Command " + n + " not found\n"), std::string::npos) << log;
}

TEST_F(DispatcherTest, SameLengthNamesReachTheirOwnCommand) {
  auto settings = call("get_settings");  // 12 bytes
  ASSERT_TRUE(settings.ok);
  EXPECT_TRUE(settings.value.contains("dataDir"));
  auto sys = call("system_info");
  ASSERT_TRUE(sys.ok);
  EXPECT_TRUE(sys.value.contains("totalRamMb"));
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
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
  int kills_before = kills;
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text(), c.expected);
  }
  EXPECT_EQ(kills, kills_before);  // no body ran
  EXPECT_TRUE(call("kill_game", {{"id", "x"}}).ok);
  EXPECT_EQ(kills, kills_before + 1);
}

TEST_F(DispatcherTest, RegisteringAnUnknownNameOrTheWrongKindOfBodyIsRefused) {
  auto quick = sync([](Invocation&) -> Result<Json> { return Json(1); });
  auto job = task([](Invocation&, Job&) -> rt::Task<Result<Json>> { co_return Json(1); });
  EXPECT_THROW(d.add("no_such_command", quick), std::logic_error);
  EXPECT_THROW(d.add("obs_test", quick), std::logic_error);       // asynchronous in the table
  EXPECT_THROW(d.add("save_server", job), std::logic_error);      // synchronous
  EXPECT_THROW(d.add("free_space", job), std::logic_error);       // inline
  EXPECT_NO_THROW(d.add("obs_test", job));
  EXPECT_EQ(call("obs_test").value, 1);
}

TEST_F(DispatcherTest, BodiesAnswerFromTheirValueAndExceptionsBecomeTheirErrorText) {
  d.add("save_server", sync([](Invocation& inv) -> Result<Json> {
    auto mode = inv.args.value("mode", std::string());
    if (mode == "error") return Error("disk full").context("outer");
    if (mode == "throw") throw std::runtime_error("sync body exploded");
    if (mode == "throw-int") throw 7;
    return Json{{"saved", true}};
  }));
  d.add("free_space", sync([](Invocation&) -> Status { throw std::out_of_range("inline body exploded"); }));
  d.add("obs_test", task([](Invocation& inv, Job&) -> rt::Task<Result<Json>> {
    if (inv.args.value("mode", std::string()) == "throw") throw std::runtime_error("disk on fire");
    co_return Json("fine");
  }));
  d.add("hardware_info", task([](Invocation&, Job&) -> rt::Task<void> {
    co_await rt::sleep_for(real_clock(), 0ms);
    throw std::runtime_error("after a suspension");
  }));
  d.add("ping_server", task([](Invocation&, Job&) -> rt::Task<void> { co_return; }));  // never answers
  struct Case {
    std::string name;
    nlohmann::json args;
    bool ok;
    std::string text;
  } cases[] = {
      {"save_server", {{"mode", "ok"}}, true, R"({"saved":true})"},
      {"save_server", {{"mode", "error"}}, false, "outer: disk full"},
      {"save_server", {{"mode", "throw"}}, false, "sync body exploded"},
      {"save_server", {{"mode", "throw-int"}}, false, "unknown failure"},
      {"free_space", nlohmann::json::object(), false, "inline body exploded"},
      {"obs_test", nlohmann::json::object(), true, "fine"},
      {"obs_test", {{"mode", "throw"}}, false, "disk on fire"},
      {"hardware_info", nlohmann::json::object(), false, "after a suspension"},
      {"ping_server", nlohmann::json::object(), false, "the command ended without an answer"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args.dump();
    EXPECT_EQ(a.text(), c.text) << c.name << " " << c.args.dump();
  }
  // The process is still here, the jobs are gone, and the dispatcher still works.
  EXPECT_TRUE(jobs->wait_idle(10s));
  EXPECT_TRUE(call("kill_game", {{"id", "x"}}).ok);
}

TEST_F(DispatcherTest, NoBodyRunsOnTheCallersThread) {
  auto seen = std::make_shared<std::vector<std::thread::id>>();
  auto m = std::make_shared<std::mutex>();
  auto record = [seen, m] {
    std::lock_guard lock(*m);
    seen->push_back(std::this_thread::get_id());
  };
  d.add("free_space", sync([record](Invocation& inv) { record(); inv.responder.resolve(nullptr); }));
  d.add("save_server", sync([record](Invocation& inv) { record(); inv.responder.resolve(nullptr); }));
  // The part of a task before its first suspension is its synchronous start.
  d.add("obs_test", task([record](Invocation& inv, Job&) -> rt::Task<void> {
    record();
    inv.responder.resolve(nullptr);
    co_return;
  }));
  for (const char* name : {"free_space", "save_server", "obs_test"}) EXPECT_TRUE(call(name).ok) << name;
  std::lock_guard lock(*m);
  ASSERT_EQ(seen->size(), 3u);
  for (auto id : *seen) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(DispatcherTest, SynchronousCommandsRunInTheOrderReceived) {
  // Save-like bodies of both quick modes, alternating: they share one serial
  // executor, so each sees the previous one's write.
  auto log = std::make_shared<std::vector<int>>();
  auto busy = std::make_shared<std::atomic<int>>(0);
  auto body = [log, busy](Invocation& inv) -> Status {
    if (busy->fetch_add(1) != 0) return Error("two bodies at once");
    log->push_back(inv.args.at("n").get<int>());
    busy->fetch_sub(1);
    return {};
  };
  d.add("save_server", sync(body));
  d.add("free_space", sync(body));
  Answers answers;
  constexpr int kCalls = 30;
  for (int n = 0; n < kCalls; ++n)
    d.dispatch(invocation(n % 2 ? "save_server" : "free_space", {{"n", n}}, answers.responder(n)));
  ASSERT_TRUE(answers.wait_for(kCalls));
  std::vector<int> expected(kCalls);
  for (int n = 0; n < kCalls; ++n) expected[n] = n;
  EXPECT_EQ(answers.order(), expected);
  EXPECT_EQ(*log, expected);
  for (int n = 0; n < kCalls; ++n) EXPECT_TRUE(answers.ok(n)) << answers.text(n);
}

// A body in a lane (a copy of an instance, held here by a gate) stalls only its
// own lane: the settings, another instance's lane and later commands answer
// while it is held; its own lane's next body waits and then runs in order; and
// it started only after the command received before it had run.
TEST_F(DispatcherTest, ALaneBodyHoldsOnlyItsOwnLane) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto log = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto note = [log, m](std::string what) {
    std::lock_guard lock(*m);
    log->push_back(std::move(what));
  };
  // Stand-ins with the shapes of a copy (held), a change of an instance and a quick save.
  // Their lanes are their rows': the instance named by "id", by the record's "id".
  d.add("duplicate_instance", sync([note, open](Invocation& inv) -> Status {
          note("copy " + inv.args.at("id").get<std::string>() + " starts");
          open.wait();
          note("copy done");
          return {};
        }));
  d.add("update_instance", sync([note](Invocation& inv) -> Status {
          note("update " + inv.args.at("instance").at("id").get<std::string>());
          return {};
        }));
  d.add("save_server", sync([note](Invocation&) -> Status {
    note("save");
    return {};
  }));

  Answers answers;
  d.dispatch(invocation("save_server", {}, answers.responder(0)));
  d.dispatch(invocation("duplicate_instance", {{"id", "big"}}, answers.responder(1)));
  d.dispatch(invocation("update_instance", {{"instance", {{"id", "big"}}}}, answers.responder(2)));
  d.dispatch(invocation("update_instance", {{"instance", {{"id", "other"}}}}, answers.responder(3)));
  // Sent after the held copy: answered while it is still held.
  EXPECT_TRUE(call("get_settings").ok);
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.order(), (std::vector<int>{0, 3}));
  auto logged = [log, m](const std::string& what) {
    std::lock_guard lock(*m);
    return std::find(log->begin(), log->end(), what) != log->end();
  };
  ASSERT_TRUE(test::wait_until([&] { return logged("copy big starts"); }, 30s));
  {
    std::lock_guard lock(*m);
    // The save ran before the copy started; the same instance's update waits.
    EXPECT_EQ(log->front(), "save");
  }
  EXPECT_FALSE(logged("update big"));
  gate->set_value();
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_EQ(answers.order(), (std::vector<int>{0, 3, 1, 2}));
  std::lock_guard lock(*m);
  const auto copy_done = std::find(log->begin(), log->end(), "copy done");
  EXPECT_LT(copy_done, std::find(log->begin(), log->end(), "update big"));
}

// Many bodies of one lane run one at a time in the order received, while
// bodies of other lanes run beside them; a lane key the arguments cannot give
// still runs the body, which answers its own argument error.
TEST_F(DispatcherTest, LanesKeepTheirOrderAndMissingKeysStillAnswer) {
  auto busy = std::make_shared<std::map<std::string, int>>();
  auto seen = std::make_shared<std::map<std::string, std::vector<int>>>();
  auto m = std::make_shared<std::mutex>();
  // In the lane of the instance its "instance" names; "name" carries the call's number.
  d.add("save_mod_profile", sync([busy, seen, m](Invocation& inv) -> Status {
          auto a = decode_args<args::SaveModProfile>(inv);
          if (!a) return {};
          const std::string id = a->instance;
          const int n = std::stoi(a->name);
          {
            std::lock_guard lock(*m);
            if ((*busy)[id]++ != 0) return Error("two bodies of one lane at once");
            (*seen)[id].push_back(n);
          }
          std::lock_guard lock(*m);
          --(*busy)[id];
          return {};
        }));
  Answers answers;
  constexpr int kCalls = 60;
  for (int n = 0; n < kCalls; ++n)
    d.dispatch(invocation("save_mod_profile", {{"instance", n % 3 ? "a" : "b"}, {"name", std::to_string(n)}},
                          answers.responder(n)));
  d.dispatch(invocation("save_mod_profile", {{"name", "1"}}, answers.responder(kCalls)));
  d.dispatch(invocation("save_mod_profile", {{"instance", 7}, {"name", "1"}}, answers.responder(kCalls + 1)));
  ASSERT_TRUE(answers.wait_for(kCalls + 2));
  for (int n = 0; n < kCalls; ++n) EXPECT_TRUE(answers.ok(n)) << answers.text(n);
  EXPECT_NE(answers.text(kCalls).find("missing required key instance"), std::string::npos) << answers.text(kCalls);
  EXPECT_FALSE(answers.ok(kCalls + 1));
  std::lock_guard lock(*m);
  for (const auto& [id, ns] : *seen) EXPECT_TRUE(std::is_sorted(ns.begin(), ns.end())) << id;
  EXPECT_EQ((*seen)["a"].size() + (*seen)["b"].size(), static_cast<size_t>(kCalls));
}

// A lane is named from the arguments as the body decodes them: a call its body
// refuses answers at once, even while the instance it names is busy; a call
// that decodes waits for that instance's lane.
TEST_F(DispatcherTest, ACallItsBodyRefusesWaitsForNoLane) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  d.add("duplicate_instance", sync([open, started](Invocation&) -> Status {
          started->set_value();
          open.wait();
          return {};
        }));
  d.add("set_instance_icon", sync([](Invocation& inv) {
          auto a = decode_args<args::SetInstanceIcon>(inv);
          if (a) inv.responder.resolve(a->path);
        }));
  Answers answers;
  d.dispatch(invocation("duplicate_instance", {{"id", "big"}}, answers.responder(0)));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  d.dispatch(invocation("set_instance_icon", {{"id", "big"}, {"path", "/p.png"}}, answers.responder(1)));
  struct Refused {
    const char* what;
    Json args;
    const char* error;
  };
  const Refused refused[] = {
      {"no path", {{"id", "big"}}, "missing required key path"},
      {"a path with a NUL", {{"id", "big"}, {"path", std::string("/p\0.png", 7)}}, "NUL"},
      {"an id of another type", {{"id", 5}, {"path", "/p.png"}}, "invalid type"},
  };
  for (size_t i = 0; i < std::size(refused); ++i)
    d.dispatch(invocation("set_instance_icon", refused[i].args, answers.responder(static_cast<int>(2 + i))));
  ASSERT_TRUE(answers.wait_for(std::size(refused)));
  for (size_t i = 0; i < std::size(refused); ++i) {
    const int tag = static_cast<int>(2 + i);
    EXPECT_FALSE(answers.ok(tag)) << refused[i].what;
    EXPECT_NE(answers.text(tag).find(refused[i].error), std::string::npos) << refused[i].what << ": " << answers.text(tag);
  }
  EXPECT_EQ(answers.order(), (std::vector<int>{2, 3, 4})) << "a refused call waited for the busy instance";
  gate->set_value();
  ASSERT_TRUE(answers.wait_for(5));
  EXPECT_EQ(answers.order(), (std::vector<int>{2, 3, 4, 0, 1}));
  EXPECT_EQ(answers.text(1), "/p.png");
}

TEST_F(DispatcherTest, AsyncCommandsMayFinishInAnyOrder) {
  // The first call waits until cancelled; the second answers at once, so the
  // second answer arrives first without any timing in the test.
  auto started = std::make_shared<std::promise<void>>();
  d.add("obs_test", task([started](Invocation& inv, Job&) -> rt::Task<void> {
    if (inv.args.value("slow", false)) {
      started->set_value();
      co_await wait_long();
    }
    inv.responder.resolve(inv.args);
  }));
  Answers answers;
  d.dispatch(invocation("obs_test", {{"slow", true}}, answers.responder(1)));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  d.dispatch(invocation("obs_test", {{"slow", false}}, answers.responder(2)));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.order(), std::vector<int>{2});
  jobs->cancel_all();
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.order(), (std::vector<int>{2, 1}));
  EXPECT_FALSE(answers.ok(1));
  EXPECT_TRUE(jobs->wait_idle(10s));
}

TEST_F(DispatcherTest, CancelledAndOverdueJobsStopPromptly) {
  auto reached_end = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::promise<void>>();
  d.add("obs_test", task([started, reached_end](Invocation& inv, Job& job) -> rt::Task<void> {
    started->set_value();
    co_await wait_long();
    ++*reached_end;
    inv.responder.resolve(job.cancelled());
  }));
  // A deadline far below the wait's hour; the call's own limit bounds the test.
  d.add("hardware_info", task([reached_end](Invocation& inv, Job&) -> rt::Task<void> {
    co_await wait_long();
    ++*reached_end;
    inv.responder.resolve(nullptr);
  }, 50ms));
  // A body that catches the abort itself still sees why it stopped.
  d.add("ping_server", task([](Invocation& inv, Job& job) -> rt::Task<void> {
    const boost::system::error_code ec = co_await wait_long_quietly();
    inv.responder.resolve(Json{{"aborted", ec == rt::asio::error::operation_aborted},
                               {"timedOut", job.timed_out()}});
  }, 50ms));

  const std::string cancelled = tr("Operace byla zrušena", "The operation was cancelled");
  const std::string overdue = tr("Operace nestihla doběhnout včas", "The operation did not finish in time");

  Answers answers;
  d.dispatch(invocation("obs_test", {}, answers.responder(1)));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  jobs->cancel_all();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_FALSE(answers.ok(1));
  EXPECT_EQ(answers.text(1), cancelled);

  auto late = call("hardware_info");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text(), overdue);

  auto caught = call("ping_server");
  EXPECT_TRUE(caught.ok);
  EXPECT_EQ(caught.value, (Json{{"aborted", true}, {"timedOut", true}}));

  EXPECT_EQ(*reached_end, 0);
  EXPECT_TRUE(jobs->wait_idle(10s));
  EXPECT_EQ(jobs->running(), 0u);
}

TEST_F(DispatcherTest, ACancelledLowerLayerErrorIsAnsweredAsTheCancellation) {
  // Network and download layers end a cancelled transfer with their own
  // "canceled" error value instead of throwing; the user reads the job's text.
  auto started = std::make_shared<std::promise<void>>();
  d.add("obs_test", task([started](Invocation&, Job&) -> rt::Task<Result<Json>> {
    started->set_value();
    co_await wait_long_quietly();
    Error e("canceled");
    e.canceled = true;
    co_return e;
  }));
  // A body that answers for itself gets the same text; and one past its
  // deadline says so rather than that it was cancelled.
  d.add("hardware_info", task([](Invocation& inv, Job&) -> rt::Task<void> {
    Error e("canceled");
    e.canceled = true;
    answer(inv, Result<Json>(std::move(e)));
    co_return;
  }));
  d.add("ping_server", task([](Invocation&, Job&) -> rt::Task<Result<Json>> {
    co_await wait_long_quietly();
    Error e("canceled");
    e.canceled = true;
    co_return e;
  }, 50ms));
  Answers answers;
  d.dispatch(invocation("obs_test", {}, answers.responder(1)));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  jobs->cancel_all();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_FALSE(answers.ok(1));
  EXPECT_EQ(answers.text(1), tr("Operace byla zrušena", "The operation was cancelled"));
  EXPECT_EQ(call("hardware_info").text(), tr("Operace byla zrušena", "The operation was cancelled"));
  EXPECT_EQ(call("ping_server").text(), tr("Operace nestihla doběhnout včas", "The operation did not finish in time"));
  EXPECT_TRUE(jobs->wait_idle(10s));
}

// A race of two waits (an ||) that the cancellation ends on both sides, or
// whose two sides both fail, is answered with what happened, never Asio's
// "multiple exceptions" — also when the deadline ends it.
TEST_F(DispatcherTest, BothSidesOfARaceEndingAreAnsweredAsWhatEndedThem) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto started = std::make_shared<std::promise<void>>();
  d.add("obs_test", task([started](Invocation&, Job&) -> rt::Task<void> {
    started->set_value();
    co_await (wait_long() || wait_long());
  }));
  d.add("hardware_info", task([](Invocation&, Job&) -> rt::Task<void> { co_await (wait_long() || wait_long()); }, 50ms));
  d.add("ping_server", task([](Invocation&, Job&) -> rt::Task<void> {
    auto fails = [](const char* what) -> rt::Task<void> {
      co_await rt::sleep_for(real_clock(), 0ms);
      throw std::runtime_error(what);
    };
    co_await (fails("disk on fire") || fails("disk on fire too"));
  }));
  Answers answers;
  d.dispatch(invocation("obs_test", {}, answers.responder(1)));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  jobs->cancel_all();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_FALSE(answers.ok(1));
  EXPECT_EQ(answers.text(1), tr("Operace byla zrušena", "The operation was cancelled"));
  EXPECT_EQ(call("hardware_info").text(), tr("Operace nestihla doběhnout včas", "The operation did not finish in time"));
  const std::string failed = call("ping_server").text();
  EXPECT_TRUE(failed == "disk on fire" || failed == "disk on fire too") << failed;
  EXPECT_TRUE(jobs->wait_idle(10s));
}

TEST_F(DispatcherTest, AfterCloseJobsAreBornCancelledAndCommandsRefused) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  d.add("obs_test", task([ran](Invocation& inv, Job&) -> rt::Task<void> {
    ++*ran;
    inv.responder.resolve(nullptr);
    co_return;
  }));
  jobs->close();
  auto a = call("obs_test");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), tr("Operace byla zrušena", "The operation was cancelled"));
  EXPECT_EQ(*ran, 0);
  d.close();
  auto b = call("kill_game", {{"id", "x"}});
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.text(), tr("Program se ukončuje", "The program is shutting down"));
  EXPECT_EQ(kills, 0);
}


// Each quick command runs where its row says: "serial" bodies on the serial
// executor, one thread that is none of the pools'; "blocking" and lane bodies
// on the blocking pool, never on the serial executor.
TEST_F(DispatcherTest, BodiesRunWhereTheirRowsSay) {
  struct Place {
    std::thread::id thread;
    bool blocking_pool = false;
    bool workers = false;
  };
  auto m = std::make_shared<std::mutex>();
  auto places = std::make_shared<std::map<std::string, Place>>();
  auto body = [m, places](Invocation& inv) {
    Place p{std::this_thread::get_id(), rt::blocking_pool().get_executor().running_in_this_thread(),
            rt::workers().get_executor().running_in_this_thread()};
    {
      std::lock_guard lock(*m);
      (*places)[inv.name] = p;
    }
    inv.responder.resolve(nullptr);
  };
  struct Case {
    const char* name;
    Runs runs;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"free_space", Runs::Serial, {{"path", "/"}}},
      {"save_server", Runs::Serial, nlohmann::json::object()},
      {"list_instances", Runs::Blocking, nlohmann::json::object()},
      {"play_history", Runs::Blocking, nlohmann::json::object()},
      {"clips_delete", Runs::Lane, {{"path", "/x.mp4"}}},
      {"skinlib_list", Runs::Lane, nlohmann::json::object()},
      {"get_instance", Runs::Lane, {{"id", "a"}}},
  };
  for (const Case& c : cases) {
    const auto row = std::find_if(command_table().begin(), command_table().end(),
                                  [&](const CommandInfo& r) { return r.name == c.name; });
    ASSERT_NE(row, command_table().end());
    EXPECT_EQ(row->runs, c.runs) << c.name;
    d.add(c.name, sync(body));
    EXPECT_TRUE(call(c.name, c.args).ok) << c.name;
  }
  std::lock_guard lock(*m);
  const std::thread::id serial = (*places)["free_space"].thread;
  for (const Case& c : cases) {
    const Place& p = (*places)[c.name];
    EXPECT_FALSE(p.workers) << c.name;
    if (c.runs == Runs::Serial) {
      EXPECT_EQ(p.thread, serial) << c.name;
      EXPECT_FALSE(p.blocking_pool) << c.name << " ran on the blocking pool";
    } else {
      EXPECT_NE(p.thread, serial) << c.name << " ran on the serial executor";
      EXPECT_TRUE(p.blocking_pool) << c.name;
    }
  }
}

// The serial executor is no thread of the blocking pool: with every thread of
// the pool held by blocking bodies, a read of the settings still answers.
TEST_F(DispatcherTest, TheSerialExecutorAnswersWhileTheBlockingPoolIsFull) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  d.add("list_instances", sync([open, started](Invocation&) -> Status {
          ++*started;
          open.wait();
          return {};
        }));
  struct Open {
    std::shared_ptr<std::promise<void>> p;
    ~Open() { p->set_value(); }
  } release{gate};
  Answers answers;
  // More than the pool has threads (at most twice the cores, at least 8).
  const int held = static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency())) + 4;
  for (int n = 0; n < held; ++n) d.dispatch(invocation("list_instances", {}, answers.responder(n)));
  ASSERT_TRUE(test::wait_until([&] { return started->load() >= 8; }, 30s));
  auto settings = call("get_settings");
  EXPECT_TRUE(settings.ok) << settings.text();
  EXPECT_TRUE(answers.order().empty());
}

// The gate is asked for every command whose row writes, quick or not: a quick
// writer is refused during a move and its body never runs; one that runs holds
// its turn until it has answered, so a move waits for it; readers never ask.
TEST_F(DispatcherTest, QuickWritersPassTheGateLikeJobs) {
  DataFolderGate gate;
  auto asked = std::make_shared<std::vector<std::string>>();
  d.set_gate([&gate, asked](const CommandInfo& c) {
    asked->push_back(std::string(c.name));
    return gate.enter(c);
  });
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto hold = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = hold->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  d.add("duplicate_instance", sync([ran, open, started](Invocation&) -> Status {
          if (++*ran == 1) {
            started->set_value();
            open.wait();
          }
          return {};
        }));
  d.add("get_instance", sync([](Invocation&) -> Result<Json> { return Json("a"); }));

  Answers answers;
  d.dispatch(invocation("duplicate_instance", {{"id", "a"}}, answers.responder(0)));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gate.begin_move().error().render(), "Počkej, až doběhnou stahování a zálohy");
  hold->set_value();
  ASSERT_TRUE(answers.wait_for(1));
  // Free by the time the caller has the answer.
  ASSERT_TRUE(gate.begin_move());
  auto refused = call("duplicate_instance", {{"id", "a"}});
  EXPECT_EQ(refused.text(), "Právě se přesouvá datová složka");
  EXPECT_EQ(ran->load(), 1);
  EXPECT_TRUE(call("get_instance", {{"id", "a"}}).ok);
  gate.end_move();
  EXPECT_EQ(*asked, (std::vector<std::string>{"duplicate_instance", "duplicate_instance"}));
}

// A lane is named from the arguments as the body decodes them, by the rule
// the contract generates; a call that does not decode names none.
TEST(CommandLanes, KeysComeFromTheDecodedArguments) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string key;
  };
  const Case cases[] = {
      {"get_instance", {{"id", "a"}}, "instance/a"},
      {"copy_instance_settings", {{"from", "a"}, {"to", "b"}, {"parts", {"video"}}}, "instance/b"},
      {"update_instance", {{"instance", {{"id", "c"}, {"name", "C"}}}}, "instance/c"},
      {"update_instance", {{"instance", {{"name", "C"}}}}, ""},
      {"update_instance", {{"instance", {{"id", 5}}}}, ""},
      {"set_instance_icon", {{"id", "a"}}, ""},
      {"set_instance_icon", {{"id", "a"}, {"path", std::string("/p\0.png", 7)}}, ""},
      {"list_content", {{"instance", "d"}}, "instance/d"},
      {"share_code", {{"instance", 4}}, ""},
  };
  for (const Case& c : cases) {
    auto key_of = contract::lane_key_of(c.command);
    ASSERT_NE(key_of, nullptr) << c.command;
    EXPECT_EQ(key_of(c.args), c.key) << c.command << " " << c.args.dump();
  }
  for (const char* fixed : {"delete_media", "clips_delete", "skinlib_list", "list_instances", "get_settings"})
    EXPECT_EQ(contract::lane_key_of(fixed), nullptr) << fixed;
}
