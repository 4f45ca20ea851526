#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "commands/builtin.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "downloads/downloads.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

// What stopping did, in order. Shared with the hooks, which may outlive a test.
struct StopLog {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// The App with recording stand-ins for the HTTP client and the pools, which
// the rest of the test program still needs.
AppServices recording_services(const std::shared_ptr<StopLog>& log, JobRegistry** jobs,
                               std::chrono::milliseconds drain = 3000ms) {
  AppServices s;
  s.process_args = {"/usr/bin/zarvo-client"};
  s.drain_limit = drain;
  s.stop_http = [log, jobs] { log->add("http with " + std::to_string((*jobs)->running()) + " jobs"); };
  s.stop_pools = [log] { log->add("pools"); };
  return s;
}

rt::Task<void> wait_long() {
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  timer.expires_after(std::chrono::hours(1));
  co_await timer.async_wait(rt::asio::use_awaitable);
}

}  // namespace

TEST(App, StopCancelsAndDrainsJobsThenStopsHttpThenThePools) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  App app(recording_services(log, &jobs));
  jobs = &app.jobs();
  auto started = std::make_shared<std::promise<void>>();
  app.dispatcher().add("obs_test", task([started](Invocation&, Job&) -> rt::Task<void> {
    started->set_value();
    co_await wait_long();
  }));
  auto answer = std::make_shared<std::promise<std::string>>();
  Invocation inv;
  inv.name = "obs_test";
  inv.responder = Responder([answer, log](bool, std::string json) {
    log->add("answer " + json);
    answer->set_value(json);
  });
  app.dispatcher().dispatch(std::move(inv));
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);

  app.stop();
  const std::string cancelled = dump_json(Json(tr("Operace byla zrušena", "The operation was cancelled")));
  EXPECT_EQ(log->get(), (std::vector<std::string>{"answer " + cancelled, "http with 0 jobs", "pools"}));

  // Once stopped, commands are refused and stopping again does nothing.
  auto refused = test::call(app.dispatcher(), "get_settings");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text(), tr("Program se ukončuje", "The program is shutting down"));
  app.stop();
  EXPECT_EQ(log->get().size(), 3u);
}

TEST(App, AJobThatIgnoresCancellationHoldsStoppingOnlyUntilTheDrainLimit) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  {
    App app(recording_services(log, &jobs, 100ms));
    jobs = &app.jobs();
    // Blocks its strand without awaiting anything, so no signal can reach it.
    app.dispatcher().add("obs_test", task([started, release](Invocation& inv, Job&) -> rt::Task<void> {
      started->set_value();
      release->get_future().wait();
      inv.responder.resolve(nullptr);
      co_return;
    }));
    app.dispatcher().dispatch([] {
      Invocation inv;
      inv.name = "obs_test";
      return inv;
    }());
    ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
    app.stop();
    EXPECT_EQ(log->get(), (std::vector<std::string>{"http with 1 jobs", "pools"}));
    release->set_value();
    EXPECT_TRUE(app.jobs().wait_idle(30s));
  }
}

// A running download keeps the list's sampler going on the pools; stopping
// ends it with the jobs, before the HTTP client and the pools.
TEST(App, StopEndsTheDownloadListsSampler) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  App app(recording_services(log, &jobs));
  jobs = &app.jobs();
  auto download = app.downloads().register_download("pack");
  download.done->store(100);
  EXPECT_TRUE(app.downloads().sampling());
  // The list's commands are bound to the App's module.
  auto list = test::call(app.dispatcher(), "download_list");
  ASSERT_TRUE(list.ok) << list.text();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["name"], "pack");
  app.stop();
  EXPECT_FALSE(app.downloads().sampling());
  EXPECT_EQ(log->get(), (std::vector<std::string>{"http with 0 jobs", "pools"}));
}

TEST(App, WhenCurrentItTakesTheShellsCallsUntilItIsGone) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  {
    App app(recording_services(log, &jobs));
    jobs = &app.jobs();
    app.make_current();
    // The shell hands over its arguments after the App was built.
    set_process_args({"/usr/bin/zarvo-client", "zarvo://join/host"});
    auto promise = std::make_shared<std::promise<std::string>>();
    Invocation inv;
    inv.name = "take_deep_link";
    inv.responder = Responder([promise](bool, std::string json) { promise->set_value(json); });
    dispatch(std::move(inv));
    EXPECT_EQ(promise->get_future().get(), "\"zarvo://join/host\"");
    stop_application();
    EXPECT_EQ(log->get(), (std::vector<std::string>{"http with 0 jobs", "pools"}));
  }
  stop_application();  // nothing installed any more
  EXPECT_EQ(log->get().size(), 2u);
  auto promise = std::make_shared<std::promise<std::string>>();
  Invocation inv;
  inv.name = "get_settings";
  inv.responder = Responder([promise](bool, std::string json) { promise->set_value(json); });
  dispatch(std::move(inv));
  EXPECT_EQ(promise->get_future().get(), "\"Tahle funkce zatím není k dispozici\"");
}
