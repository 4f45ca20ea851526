#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <functional>
#include <map>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "art/art.hpp"
#include "bridge/server.hpp"
#include "core/endpoints.hpp"
#include "commands/builtin.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "content/services.hpp"
#include "downloads/downloads.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "launch/launch_command.hpp"
#include "launch/running.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"
#include "support/companion.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/task_job.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"
#include "support/test_http.hpp"
#include "support/update_site/update_site.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "minecraft/files_state.hpp"
#include "logger/log.hpp"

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
// the rest of the test program still needs, on the settings of the test's home.
AppServices recording_services(const std::shared_ptr<StopLog>& log, JobRegistry** jobs,
                               std::chrono::milliseconds drain = 3000ms) {
  AppServices s;
  s.settings = &test::settings();
  s.process_args = {"/usr/bin/zarvo-client"};
  s.drain_limit = drain;
  s.http = std::make_shared<net::HttpClient>(real_clock(), zarvo::test::client_options());
  s.stop_http = [log, jobs] { log->add("http with " + std::to_string((*jobs)->running()) + " jobs"); };
  s.stop_pools = [log](bool) { log->add("pools"); };
  return s;
}

// Keeps what reaches it, for the tests that ask where an App's events went.
class Recorder final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(event) + " " + payload);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The three documents the version art is built from, on a loopback server
// the returned endpoints point at; none of them names any art.
Endpoints serve_art_documents(zarvo::testing::FakeServer& server) {
  std::string base = server.start();
  server.route("GET", "/content/v2/javaPatchNotes.json", zarvo::testing::FakeResponse::json(R"({"entries":[]})"));
  server.route("GET", "/content/v2/news.json", zarvo::testing::FakeResponse::json(R"({"entries":[]})"));
  server.route("GET", "/art/art.json", zarvo::testing::FakeResponse::json("{}"));
  Endpoints endpoints;
  endpoints.set("mojang.launcher_content", base + "/content");
  endpoints.set("zarvo.art", base + "/art/");
  return endpoints;
}

std::string read_log() {
  auto text = read_file(log_file_path());
  return text ? *text : std::string();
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

// One deadline for the whole stop: a step that holds on past it (here the
// HTTP client's, blocked until the test lets it go) is logged by name and
// left, the steps after it still run, and App::stop returns within the
// budget and a grace. The App's parts outlive the App until the held step
// has ended: destroying the App neither waits for it nor frees what it uses.
TEST(App, AStepHeldPastTheOneDeadlineIsLoggedAndLeftWithItsParts) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  struct Hold {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
  };
  auto hold = std::make_shared<Hold>();
  // Kept only by what the App holds: it goes when the App's parts go.
  auto part = std::make_shared<int>(0);
  std::weak_ptr<int> parts = part;
  constexpr auto kBudget = 300ms;
  AppServices services = recording_services(log, &jobs, kBudget);
  services.stop_http = [hold, log, part = std::move(part)] {
    hold->entered = true;
    hold->released.wait();
    log->add("http");
  };
  auto app = std::make_unique<App>(std::move(services));
  jobs = &app->jobs();

  const auto before = std::chrono::steady_clock::now();
  app->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(hold->entered.load());
  // The budget, the held step's grace (half a second) and room for a loaded machine.
  EXPECT_LT(took, kBudget + 500ms + 5s);
  EXPECT_EQ(log->get(), std::vector<std::string>{"pools"}) << "the pools waited for the held step";
  EXPECT_NE(read_log().find("stopping http ran over the stop's limit of 300 ms"), std::string::npos)
      << read_log();

  app.reset();
  EXPECT_FALSE(parts.expired()) << "the App's parts went while its HTTP step still ran";
  hold->release.set_value();
  ASSERT_TRUE(test::wait_until([&] { return parts.expired(); }, 60s));
  EXPECT_EQ(log->get(), (std::vector<std::string>{"pools", "http"}));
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

// The shell reaches the App only through the ports start-up hands it: the
// commands go to this App's dispatcher (with the arguments the App was given),
// and its stop is this App's.
TEST(App, TheShellsPortsReachThisApp) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  AppServices services = recording_services(log, &jobs);
  services.process_args = {"/usr/bin/zarvo-client", "zarvo://join/host"};
  App app(std::move(services));
  jobs = &app.jobs();
  ShellPorts ports = app.shell_ports();
  EXPECT_EQ(ports.settings, &home.settings());
  auto promise = std::make_shared<std::promise<std::string>>();
  Invocation inv;
  inv.name = "take_deep_link";
  inv.responder = Responder([promise](bool, std::string json) { promise->set_value(json); });
  ports.dispatch(std::move(inv));
  EXPECT_EQ(promise->get_future().get(), "\"zarvo://join/host\"");
  ports.stop();
  EXPECT_EQ(log->get(), (std::vector<std::string>{"http with 0 jobs", "pools"}));
  ports.stop();  // once only
  EXPECT_EQ(log->get().size(), 2u);
}

// A clip notice joins the social event log (numbered, for the companion mod
// as well as the page), not only the page's events.
TEST(App, ClipNoticesJoinTheSocialEventLog) {
  test::TempHome home;
  // No desktop programs: the notice's notification and sound find nothing to run.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (home.root() / "no-programs").c_str(), 1);
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  {
    App app(recording_services(log, &jobs));
    jobs = &app.jobs();
    const uint64_t before = app.social().events_after(0).first;
    auto shown = test::call(app.dispatcher(), "clips_test_notification");
    EXPECT_TRUE(shown.ok) << shown.text();
    auto [last, events] = app.social().events_after(before);
    EXPECT_EQ(last, before + 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("type", ""), "clip");
    EXPECT_EQ(events[0].value("kind", ""), "saved");
    app.stop();
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// The companion's long poll hears what the launcher pushes while it waits:
// a notice of the clip recorder, and the end of a modpack install it asked
// for through the App's own import (after which the page reads its instance
// list again).
TEST(App, TheCompanionsLongPollHearsClipNoticesAndPackInstalls) {
  test::TempHome home;
  // No desktop programs: the notice's notification and sound find nothing to run.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (home.root() / "no-programs").c_str(), 1);
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  Recorder page;
  {
    AppServices services = recording_services(log, &jobs);
    services.events = &page;
    App app(std::move(services));
    jobs = &app.jobs();
    app.bridge().listen();
    ASSERT_TRUE(test::wait_until([&] { return app.bridge().info().has_value(); }));
    const bridge::BridgeInfo info = *app.bridge().info();
    const test::Companion companion(info.port, info.secret);
    const uint64_t before = app.social().events_after(0).first;
    auto poll = std::async(std::launch::async, [&] { return companion.events(before); });
    ASSERT_TRUE(test::wait_until([&] { return app.bridge().connections() > 0; }));
    EXPECT_TRUE(test::call(app.dispatcher(), "clips_test_notification").ok);
    const auto heard = poll.get();
    ASSERT_TRUE(heard.ok()) << heard.body;
    ASSERT_EQ(heard.body["events"].size(), 1u) << heard.body;
    EXPECT_EQ(heard.body["events"][0].value("type", ""), "clip");
    EXPECT_EQ(heard.body["seq"], before + 1);

    uint64_t after = before + 1;
    EXPECT_EQ(companion.install_pack("zarvo1:abc", "From chat").body, (Json{{"ok", true}}));
    const auto installed = companion.wait_event("pack-installed", after);
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, (Json{{"error", "Tohle není Zarvo kód"},
                                {"name", "From chat"},
                                {"ok", false},
                                {"request", "From chat"},
                                {"type", "pack-installed"}}));
    EXPECT_TRUE(test::wait_until([&] {
      const auto seen = page.seen();
      return std::find(seen.begin(), seen.end(), "instances-changed null") != seen.end();
    }));
    app.stop();
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(App, ServicesStartInOrderAndStopInReverse) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  App app(recording_services(log, &jobs));
  jobs = &app.jobs();
  // The commands come last, so they stop first: no job still uses a module
  // while the module stops; the game files' pending records after every
  // module that fetches them; the bridge before the world service its routes
  // reach; the HTTP client and the pools stop last.
  EXPECT_EQ(app.service_names(), (std::vector<std::string>{"pools", "http", "events", "downloads", "game-files records", "accounts", "instances",
                                                           "compat", "crash", "optimizer", "clips", "launch", "packs", "social", "media", "servers", "discord", "update", "veltrama", "world", "bridge", "commands"}));
}

// After stop the App's client refuses every request as cancelled, whether a
// module makes it (the version art fetches its documents through the client
// it was given) or a caller names the client; nothing reaches the server,
// and no other client stands in for the stopped one.
TEST(App, ARequestAfterStopFailsAsCancelled) {
  test::TempHome home;
  zarvo::testing::FakeServer server;
  const Endpoints art = serve_art_documents(server);
  const std::string base = server.base_url();
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  AppServices services = recording_services(log, &jobs);
  services.endpoints = art;
  auto client = services.http;
  {
    App app(std::move(services));
    jobs = &app.jobs();
    app.stop();
    auto art = test::run_task(app.art().version_art());
    ASSERT_FALSE(art);
    EXPECT_TRUE(art.error().canceled) << art.error().render();
    net::HttpRequest req;
    req.url = base + "/art/art.json";
    auto direct = test::run_task(net::send(*client, req));
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().canceled);
  }
  EXPECT_TRUE(server.requests().empty());
}

// After stop every command is refused: a job's command answers the
// cancellation without running its body.
TEST(App, AJobStartedAfterStopFailsAsCancelled) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  App app(recording_services(log, &jobs));
  jobs = &app.jobs();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  app.dispatcher().add("obs_test", task([ran](Invocation&, Job&) -> rt::Task<void> {
    ran->store(true);
    co_return;
  }));
  app.stop();
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  Invocation inv;
  inv.name = "obs_test";
  inv.responder = Responder([answer](bool ok, std::string json) { answer->set_value({ok, json}); });
  app.dispatcher().dispatch(std::move(inv));
  auto got = answer->get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  auto [ok, json] = got.get();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ran->load());
}

// Two Apps in one process (tests, a restart) keep their own running games:
// what one launches, the other's instances module never sees as running.
TEST(App, TwoAppsInOneProcessShareNoRunningGames) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs_a = nullptr;
  JobRegistry* jobs_b = nullptr;
  App a(recording_services(log, &jobs_a));
  App b(recording_services(log, &jobs_b));
  jobs_a = &a.jobs();
  jobs_b = &b.jobs();
  EXPECT_NE(&a.launch().games(), &b.launch().games());
  {
    auto mark = a.launch().games().running.try_start("both");
    ASSERT_TRUE(mark);
    EXPECT_TRUE(a.instances().running().is_running("both"));
    EXPECT_FALSE(b.instances().running().is_running("both"));
    // The other App may start the same instance: nothing is shared.
    EXPECT_TRUE(b.launch().games().running.try_start("both"));
  }
  EXPECT_FALSE(a.instances().running().is_running("both"));
}

// Stopping while an instance is being copied: the copy (held after its first
// file until someone asks it to stop, as a copy of many gigabytes would still
// be running) ends at the stop, answers as cancelled and leaves no partial
// instance, without the test ever letting it go on.
TEST(App, StopDuringALargeCopyEndsItAndLeavesNoPartialCopy) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs = nullptr;
  // A copy that ignored the stop would hold the instances' stop up to this limit.
  App app(recording_services(log, &jobs, 20s));
  jobs = &app.jobs();
  instances::Instance source;
  source.name = "Big";
  ASSERT_TRUE(app.instances().store().create(source));
  const auto saves = app.instances().store().game_dir("big") / "saves";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(saves / ("w" + std::to_string(i)) / "r.mca", "region"));

  struct Gate {
    std::atomic<int> files{0};
    std::atomic<bool> held{false}, saw_stop{false};
  };
  auto gate = std::make_shared<Gate>();
  app.instances().observe_copies([gate](const std::filesystem::path&, const std::stop_token& stop) {
    if (gate->files.fetch_add(1) != 0) return;
    gate->held = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    gate->saw_stop = cv.wait_for(lock, stop, std::chrono::minutes(2), [] { return false; }) || stop.stop_requested();
  });
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  Invocation inv;
  inv.name = "duplicate_instance";
  inv.args = Json{{"id", "big"}};
  inv.responder = Responder([answer](bool ok, std::string json) { answer->set_value({ok, json}); });
  app.dispatcher().dispatch(std::move(inv));
  ASSERT_TRUE(test::wait_until([&] { return gate->held.load(); }, 60s));

  const auto before = std::chrono::steady_clock::now();
  app.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "stopping waited for the copy up to its limit";
  auto got = answer->get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the copy ran on after the stop";
  EXPECT_TRUE(gate->saw_stop.load());
  auto [ok, text] = got.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, dump_json(Json(tr("Operace byla zrušena", "The operation was cancelled"))));
  EXPECT_EQ(gate->files.load(), 1) << "files were copied after the stop";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(app.instances().store().instances_root()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big"});
}

// The same modules built twice in one process, each App on a settings store
// and data folder of its own, with a sink and an HTTP client of its own: a
// settings save, an account and an instance made through one never reach the
// other, nor its folder; each App's jobs and modules report to its own sink;
// each App's modules send their requests through its own client.
TEST(App, TwoAppsOnTwoStoresShareNoSettingsAccountsOrInstances) {
  test::TempHome home;
  struct Side {
    std::filesystem::path folder;
    std::unique_ptr<SettingsStore> settings;
    Recorder events;
    std::unique_ptr<App> app;
    JobRegistry* jobs = nullptr;
  };
  auto log = std::make_shared<StopLog>();
  // The art documents on a server of the test's: each App is handed its
  // addresses.
  zarvo::testing::FakeServer server;
  const Endpoints art = serve_art_documents(server);
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    Side& s = sides[i];
    s.folder = home.root() / (i == 0 ? "first" : "second");
    s.settings = std::make_unique<SettingsStore>(s.folder / "config" / "settings.json");
    ASSERT_TRUE(s.settings->update([&](Settings& v) { v.dataDir = (s.folder / "data").string(); }));
    AppServices services = recording_services(log, &s.jobs);
    services.settings = s.settings.get();
    services.events = &s.events;
    services.endpoints = art;
    s.app = std::make_unique<App>(std::move(services));
    s.jobs = &s.app->jobs();
  }
  Side& a = sides[0];
  Side& b = sides[1];

  auto settings_a = test::call(a.app->dispatcher(), "get_settings").value;
  settings_a["accentColor"] = "#123456";
  ASSERT_TRUE(test::call(a.app->dispatcher(), "save_settings", {{"settings", settings_a}}).ok);
  EXPECT_EQ(test::call(a.app->dispatcher(), "get_settings").value["accentColor"], "#123456");
  EXPECT_EQ(test::call(b.app->dispatcher(), "get_settings").value["accentColor"], "#f0661f");
  EXPECT_EQ(b.settings->snapshot()->accentColor, "#f0661f");

  ASSERT_TRUE(test::call(a.app->dispatcher(), "add_offline_account", {{"name", "Steve"}}).ok);
  EXPECT_EQ(test::call(a.app->dispatcher(), "list_accounts").value.size(), 1u);
  EXPECT_EQ(test::call(b.app->dispatcher(), "list_accounts").value.size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(a.folder / "data" / "accounts.json"));
  EXPECT_FALSE(std::filesystem::exists(b.folder / "data" / "accounts.json"));

  instances::Instance inst;
  inst.name = "Only here";
  inst.mcVersion = "1.21.4";
  inst.loader = "vanilla";
  auto made = b.app->instances().store().create(inst);
  ASSERT_TRUE(made) << made.error().render();
  EXPECT_EQ(b.app->instances().store().list().size(), 1u);
  EXPECT_TRUE(a.app->instances().store().list().empty());
  EXPECT_TRUE(std::filesystem::exists(b.folder / "data" / "instances" / made->id));
  EXPECT_FALSE(std::filesystem::exists(a.folder / "data" / "instances"));
  // Nothing of either went to the home's own settings or data folder.
  EXPECT_FALSE(std::filesystem::exists(home.product_config() / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "ZarvoClient"));

  // A job's progress and a running game's log line, each through one App.
  auto job = a.app->jobs().make("two_apps");
  job->set_task("only-a");
  job->progress("step", 0, 2);
  launch::push_game_log_line(b.app->launch().games(), "only-b", "hello");
  auto progress_of_a = "progress " + progress_payload("only-a", "step", 0, 2);
  // The account added to the first App signed its social session out there.
  EXPECT_EQ(a.events.seen(), (std::vector<std::string>{R"(social-event {"type":"signed-out"})", progress_of_a}));
  EXPECT_EQ(b.events.seen(), std::vector<std::string>{R"(game-log {"instance":"only-b","line":"hello"})"});

  // With the first App stopped, its client refuses its modules' requests,
  // while the second's modules still reach the server through theirs.
  a.app->stop();
  auto art_b = test::run_task(b.app->art().version_art());
  ASSERT_TRUE(art_b) << art_b.error().render();
  const size_t asked = server.requests().size();
  EXPECT_EQ(asked, 3u);
  auto art_a = test::run_task(a.app->art().version_art());
  ASSERT_FALSE(art_a);
  EXPECT_TRUE(art_a.error().canceled) << art_a.error().render();
  EXPECT_EQ(server.requests().size(), asked);
  for (Side& s : sides) s.app->stop();
}

// Two Apps on two data folders keep their own game-file record and install
// locks: one App's Java install under way (its lock held here) never holds
// the other's, and what one recorded and has not saved yet survives the
// other's look at its own folder.
TEST(App, TwoAppsShareNoGameFileRecordOrInstallLock) {
  test::TempHome home;
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs_a = nullptr;
  JobRegistry* jobs_b = nullptr;
  App a(recording_services(log, &jobs_a));
  App b(recording_services(log, &jobs_b));
  jobs_a = &a.jobs();
  jobs_b = &b.jobs();
  ASSERT_NE(a.game_files_state(), nullptr);
  ASSERT_NE(b.game_files_state(), nullptr);

  auto held = std::make_optional(test::run_task(a.game_files_state()->installs.of("java-21").lock()));
  auto other = std::async(std::launch::async, [&] { return test::run_task(b.game_files_state()->installs.of("java-21").lock()); });
  const bool free = other.wait_for(60s) == std::future_status::ready;
  held.reset();
  other.get();
  EXPECT_TRUE(free) << "the second App waited for the first's Java install";

  const std::filesystem::path meta_a = home.root() / "a" / "meta", meta_b = home.root() / "b" / "meta";
  ASSERT_TRUE(write_file_atomic(meta_a / "libraries" / "a.jar", "first"));
  ASSERT_TRUE(write_file_atomic(meta_b / "libraries" / "b.jar", "second"));
  const std::string sha_a = digest::hex(digest::Algo::sha1, "first"), sha_b = digest::hex(digest::Algo::sha1, "second");
  minecraft::verified::record(a.game_files_state()->verified, meta_a, (meta_a / "libraries" / "a.jar").native(), sha_a);
  EXPECT_EQ(minecraft::verified::check(b.game_files_state()->verified, meta_b, (meta_b / "libraries" / "b.jar").native(),
                                       sha_b, 6, true),
            minecraft::verified::State::verified);
  minecraft::verified::save(a.game_files_state()->verified, meta_a);
  minecraft::verified::Records fresh;
  EXPECT_EQ(minecraft::verified::vouched_sha1(fresh, meta_a, meta_a / "libraries" / "a.jar"), sha_a)
      << "the first App's unsaved entry was dropped";
  a.stop();
  b.stop();
}

// Two Apps on one data folder install into the same instance at once: the
// catalogue install's run lock and the bulk installer's gate on a download's
// path are each App's own, so the second App's install goes through while the
// first App's download is still held by its server. Each App has catalogues
// of its own, so the first App asking again (its held transfer given up and
// retried, which is what lets a shared lock go) tells the two apart.
TEST(App, TwoAppsShareNoContentRunLockOrDownloadGate) {
  test::TempHome home;
  using Cat = zarvo::testing::FakeCatalogs;
  // One copy of the program's catalogues: the same projects, their files
  // served by this copy's server. The first request of each file is held
  // while `hold` is set, until the test lets it go.
  struct Catalogues {
    explicit Catalogues(bool hold) : hold(hold) {
      for (const auto& [project, version, file, bytes] :
           {std::tuple<std::string, std::string, std::string, std::string>{"PROJ", "vp", "p.jar", "project bytes"},
            {"PACK", "vk", "k.jar", "pack bytes"}}) {
        cat.add_modrinth_project(Cat::modrinth_project(project, project + "-slug", "T " + project));
        auto v = Cat::modrinth_version(version, project, version + ".0", {"1.20.1"}, {"fabric"}, "release",
                                       "2024-01-01T00:00:00Z",
                                       {{file, digest::hex(digest::Algo::sha1, bytes),
                                         digest::hex(digest::Algo::sha512, bytes), bytes.size()}});
        v["files"][0]["url"] = cat.file_url(version);
        cat.add_modrinth_version(v);
        files["/files/" + version] = bytes;
      }
      cat.server().deferred_prefix_route(
          "GET", "/files/",
          [this](const zarvo::testing::FakeRequest& req, std::function<void(zarvo::testing::FakeResponse)> reply) {
            std::unique_lock lock(mutex);
            const std::string bytes = files[req.path];
            if (++asked[req.path] == 1 && this->hold) {
              held.push_back([reply, bytes] { reply(zarvo::testing::FakeResponse::ok(bytes)); });
              return;
            }
            lock.unlock();
            reply(zarvo::testing::FakeResponse::ok(bytes));
          });
    }
    ~Catalogues() { release(); }
    int asked_for(const std::string& path) {
      std::lock_guard lock(mutex);
      return asked[path];
    }
    void release() {
      std::vector<std::function<void()>> go;
      {
        std::lock_guard lock(mutex);
        go.swap(held);
      }
      for (auto& f : go) f();
    }
    const bool hold;
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::map<std::string, int> asked;
    std::vector<std::function<void()>> held;
    Cat cat;  // last: its server stops before what its handler reads goes
  };

  // Two copies of the program on one data folder, each with its own settings file.
  auto log = std::make_shared<StopLog>();
  struct Side {
    std::unique_ptr<Catalogues> catalogues;
    std::unique_ptr<SettingsStore> settings;
    JobRegistry* jobs = nullptr;
    std::unique_ptr<App> app;
  };
  std::array<Side, 2> sides;
  for (int i = 0; i < 2; ++i) {
    Side& s = sides[i];
    s.catalogues = std::make_unique<Catalogues>(i == 0);
    s.settings = std::make_unique<SettingsStore>(home.root() / (i == 0 ? "first" : "second") / "settings.json");
    ASSERT_TRUE(s.settings->update([&](Settings& v) { v.dataDir = (home.root() / "data").string(); }));
    AppServices services = recording_services(log, &s.jobs);
    services.settings = s.settings.get();
    services.endpoints = s.catalogues->cat.endpoints();
    s.app = std::make_unique<App>(std::move(services));
    s.jobs = &s.app->jobs();
  }
  App& a = *sides[0].app;
  App& b = *sides[1].app;
  Catalogues& held = *sides[0].catalogues;
  instances::Instance inst;
  inst.name = "Shared";
  inst.mcVersion = "1.20.1";
  inst.loader = "fabric";
  auto made = a.instances().store().create(inst);
  ASSERT_TRUE(made) << made.error().render();
  const std::string id = made->id;
  const std::filesystem::path mods = a.instances().store().game_dir(id) / "mods";
  const nlohmann::json install{{"instance", id}, {"source", "modrinth"}, {"project", "PROJ"}, {"kind", "mods"}};

  // The catalogue install: the first App's download is held, the second
  // App's install of the same project into the same instance completes.
  auto first = std::async(std::launch::async, [&] { return test::call(a.dispatcher(), "install_content", install, 120s); });
  ASSERT_TRUE(test::wait_until([&] { return held.asked_for("/files/vp") == 1; }, 60s));
  auto second = test::call(b.dispatcher(), "install_content", install, 120s);
  EXPECT_TRUE(second.ok) << second.text();
  EXPECT_EQ(held.asked_for("/files/vp"), 1) << "the second App waited for the first's install into the instance";
  EXPECT_EQ(read_file(mods / "p.jar").value_or(""), "project bytes");
  held.release();
  auto first_answer = first.get();
  EXPECT_TRUE(first_answer.ok) << first_answer.text();

  // The bulk install: the same path in both Apps, the first App's fetch held.
  const std::vector<content::PackContentItem> list{{"vk", content::Kind::Mod}};
  auto job_a = test::task_job(id);
  auto job_b = test::task_job(id);
  auto pack_a = test::start_task(a.pack_installer().install_pack_content(id, list, *job_a));
  ASSERT_TRUE(test::wait_until([&] { return held.asked_for("/files/vk") == 1; }, 60s));
  auto pack_b = test::run_task(b.pack_installer().install_pack_content(id, list, *job_b));
  ASSERT_TRUE(pack_b) << pack_b.error().render();
  EXPECT_EQ(pack_b->report.installed, std::vector<std::string>{"T PACK"});
  EXPECT_EQ(held.asked_for("/files/vk"), 1) << "the second App waited for the first's download of the same path";
  EXPECT_EQ(read_file(mods / "k.jar").value_or(""), "pack bytes");
  held.release();
  auto pack_first = pack_a.get();
  EXPECT_TRUE(pack_first) << pack_first.error().render();
  for (Side& s : sides) s.app->stop();
}

// Two Apps in one process share no transfer lane, wake or signal: a cancel of
// one App's request and that App's stop end only its own transfers and never
// wake the other's lanes, whose request, held by its server meanwhile,
// completes whole afterwards.
TEST(App, TwoAppsShareNoTransferLaneOrWake) {
  test::TempHome home;
  zarvo::testing::FakeServer server;
  server.start();
  std::mutex m;
  std::map<std::string, std::function<void(zarvo::testing::FakeResponse)>> held;
  server.deferred_prefix_route("GET", "/held/", [&](const zarvo::testing::FakeRequest& r,
                                                    std::function<void(zarvo::testing::FakeResponse)> reply) {
    std::lock_guard lock(m);
    held[r.path] = std::move(reply);
  });
  auto waiting = [&](size_t n) {
    return test::wait_until([&] {
      std::lock_guard lock(m);
      return held.size() == n;
    });
  };
  auto log = std::make_shared<StopLog>();
  JobRegistry* jobs_a = nullptr;
  JobRegistry* jobs_b = nullptr;
  AppServices services_a = recording_services(log, &jobs_a);
  AppServices services_b = recording_services(log, &jobs_b);
  std::shared_ptr<net::HttpClient> http_a = services_a.http, http_b = services_b.http;
  App a(std::move(services_a));
  App b(std::move(services_b));
  jobs_a = &a.jobs();
  jobs_b = &b.jobs();
  auto get = [&server](net::HttpClient& http, std::string path, net::Control control) {
    return std::async(std::launch::async, [&http, &server, path, control] {
      return test::run_task(net::send(http, net::HttpRequest{.url = server.url(path)}, {.control = control}));
    });
  };
  auto on_b = get(*http_b, "/held/b", nullptr);
  auto control = net::make_control();
  auto canceled_on_a = get(*http_a, "/held/a1", control);
  ASSERT_TRUE(waiting(2));
  const uint64_t b_epoch = net::detail::waker_of(*http_b)->epoch();

  control->cancel();
  ASSERT_EQ(canceled_on_a.wait_for(60s), std::future_status::ready);
  auto first = canceled_on_a.get();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().canceled) << first.error().render();

  auto stopped_on_a = get(*http_a, "/held/a2", nullptr);
  ASSERT_TRUE(waiting(3));
  a.stop();
  ASSERT_EQ(stopped_on_a.wait_for(60s), std::future_status::ready);
  auto second = stopped_on_a.get();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().canceled) << second.error().render();

  EXPECT_EQ(net::detail::waker_of(*http_b)->epoch(), b_epoch) << "the first App's signals woke the second's lanes";
  EXPECT_EQ(on_b.wait_for(0s), std::future_status::timeout) << "the second App's request ended with the first App";
  {
    std::lock_guard lock(m);
    held["/held/b"](zarvo::testing::FakeResponse::ok("b's answer"));
  }
  auto answered = on_b.get();
  ASSERT_TRUE(answered.ok()) << answered.error().render();
  EXPECT_EQ(answered->body, "b's answer");
  b.stop();
}

// Tried as a new user would: a copy installed from the Debian package sees
// the release 1.4.0 on the download site, installs exactly the signed package
// through pkexec, then moves its data folder to a second disk and finds every
// instance there.
TEST(AppWalkthrough, DebUpdateThenDataMoveToASecondDisk) {
  if (!zarvo::testing::FakeUpdateSite::tools_available()) GTEST_SKIP() << "minisign, sha256sum or python3 is missing";
  test::TempHome home;
  zarvo::testing::FakeUpdateSite site(home.root() / "site");
  const std::string deb(200000, 'D');
  site.publish("1.4.0", {{"zarvo-client.deb", deb}}, "", "Faster starts");

  const std::filesystem::path root = home.root() / "root";
  std::filesystem::create_directories(root / "var/lib/dpkg/info");
  std::ofstream(root / "var/lib/dpkg/info/zarvo-client.list") << "/usr/bin/zarvo-client\n";
  const std::filesystem::path pkexec = home.root() / "pkexec";
  std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (home.root() / "argv.txt").string()
                        << "'\nfor a; do last=\"$a\"; done\ncp \"$last\" '" << (home.root() / "got.deb").string()
                        << "'\n";
  std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);

  AppServices s;
  s.settings = &home.settings();
  s.process_args = {"/usr/bin/zarvo-client"};
  s.http = std::make_shared<net::HttpClient>(real_clock(), zarvo::test::client_options());
  s.endpoints.set("zarvo.updates", site.base());
  s.updates.release_key = site.public_key();
  s.updates.pkexec = pkexec;
  s.updates.root = root;
  s.updates.staging_parent = home.root() / "cache";
  s.updates.appimage = [] { return std::optional<std::string>(); };
  auto app = std::make_unique<App>(std::move(s));
  std::vector<std::string> ids;
  for (const char* name : {"Survival", "PvP", "Creative"}) {
    instances::Instance i;
    i.name = name;
    i.mcVersion = "1.21.4";
    i.loader = "vanilla";
    auto made = app->instances().store().create(i);
    ASSERT_TRUE(made) << made.error().render();
    ids.push_back(made->id);
    ASSERT_TRUE(write_file_atomic(app->instances().store().game_dir(made->id) / "saves/w/level.dat", name).ok());
  }

  auto check = test::call(app->dispatcher(), "check_update_manual");
  ASSERT_TRUE(check.ok) << check.text();
  EXPECT_EQ(check.raw, "{\"version\":\"1.4.0\",\"notes\":\"Faster starts\",\"url\":\"" + site.base() + "\",\"kind\":\"deb\"}");
  auto install = test::call(app->dispatcher(), "install_update_linux", nlohmann::json::object(), 120s);
  ASSERT_TRUE(install.ok) << install.text();
  EXPECT_EQ(install.raw, "null");
  EXPECT_EQ(read_file(home.root() / "got.deb").value_or(""), deb);
  const std::string argv = read_file(home.root() / "argv.txt").value_or("");
  EXPECT_TRUE(argv.starts_with("apt-get\ninstall\n-y\n--allow-downgrades\n" + (home.root() / "cache").string())) << argv;

  // A second disk: /dev/shm where it is another file system, else a folder.
  std::filesystem::path second = home.root() / "second";
  struct stat a {}, b {};
  std::string shm_dir;
  if (::stat("/tmp", &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev && ::access("/dev/shm", W_OK) == 0) {
    char tmpl[] = "/dev/shm/zarvo-walk-XXXXXX";
    if (::mkdtemp(tmpl)) second = shm_dir = tmpl;
  }
  const std::filesystem::path dest = second / "ZarvoClient";
  auto moved = test::call(app->dispatcher(), "move_data_dir", {{"dest", dest.string()}}, 120s);
  ASSERT_TRUE(moved.ok) << moved.text();
  EXPECT_EQ(home.settings().data_dir(), dest);
  auto listed = app->instances().store().list();
  std::vector<std::string> found;
  for (const auto& i : listed) found.push_back(i.id);
  std::sort(found.begin(), found.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(found, ids);
  for (const auto& i : listed)
    EXPECT_EQ(read_file(dest / "instances" / i.id / "minecraft/saves/w/level.dat").value_or(""), i.name);
  app->stop();
  app.reset();
  if (!shm_dir.empty()) std::filesystem::remove_all(shm_dir);
}
