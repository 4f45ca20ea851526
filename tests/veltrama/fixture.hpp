/*
 * Runs a VeltramaLink whose environment, folders and waits are all supplied by the fixture. SetUp
 * starts the fake and calls build(), which creates the link with callbacks into the fixture and
 * registers its commands on a fresh dispatcher. A test then stores a token, starts the link and
 * sends commands through call(), while the callbacks record each requested wait and hold it until
 * the test lets it go. The callbacks and the test body share that state through mutex_ and a few
 * atomics. TearDown stops the commands first, then the link, and only then inspects the output.
 */
#pragma once
// One link per test on a throw-away home and runtime folder, with its own
// dispatcher, FakeVeltrama on its socket, a fake clock for the jitter and
// waits that the test releases: reconnect waits one by one, reply and
// decision deadlines by their length. Every test ends by searching the log
// and the page's events for every token it stored.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_veltrama.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"
#include "veltrama/veltrama.hpp"

namespace zarvo::veltrama {

using namespace std::chrono_literals;
using nlohmann::json;

// A file that cannot be opened reads as empty text.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    got_.emplace_back(std::string(event), payload_json);
  }
  // Returns a copy, so callers can go through the events while new ones arrive.
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // all() takes the lock itself; locking mutex_ here as well would deadlock, since it is not
  // recursive.
  std::vector<json> of(const std::string& name) const {
    std::vector<json> out;
    for (const auto& [n, p] : all())
      if (n == name) out.push_back(json::parse(p));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = home_.root() / "run";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    // The folder has to exist by now, as the fake puts its socket there.
    fake_ = std::make_unique<test::FakeVeltrama>(runtime_);
    ASSERT_TRUE(fake_->ok());
    build();
  }

  // A test may call this again for other timing or after changing programs_. The no_runtime_ and
  // no_config_ switches are read on each lookup and need no rebuild.
  void build(VeltramaTiming timing = {}) {
    VeltramaDeps deps;
    deps.events = Events(recorder_);
    deps.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_RUNTIME_DIR" && !no_runtime_) return runtime().string();
      return std::nullopt;
    };
    deps.config_dir = [this]() -> std::optional<std::filesystem::path> {
      if (no_config_) return std::nullopt;
      return home_.config();
    };
    deps.clock = &clock_;
    deps.backoff_sleep = [this](std::chrono::milliseconds d) -> rt::Task<void> {
      size_t index;
      {
        // The lock ends before the first co_await. Held across a suspension, it would block the
        // test's own access to these lists.
        std::lock_guard lock(mutex_);
        backoffs_.push_back(d);
        index = backoffs_.size();
      }
      clock_.sleep(d);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Waits are numbered from 1. With free_backoffs_ at 2 the first and second return, and the
      // third stays until the test raises the count to 3.
      while (index > free_backoffs_.load()) {
        timer.expires_after(2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    deps.deadline = [this](std::chrono::milliseconds d) -> rt::Task<void> {
      {
        std::lock_guard lock(mutex_);
        deadlines_.push_back(d);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          // Lengths are never taken out of expired_, so once d is expired, later deadlines of the
          // same length end at once too.
          if (expired_.count(d)) break;
        }
        timer.expires_after(2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    deps.programs = programs_;
    deps.timing = timing;
    // On a rebuild the old link is stopped before a new one takes its place; on the first call
    // there is none.
    if (link_) link_->stop(30s);
    link_ = VeltramaLink::create(std::move(deps));
    dispatcher_ = std::make_unique<Dispatcher>(JobRegistry::create());
    link_->register_commands(*dispatcher_);
  }

  void TearDown() override {
    dispatcher_->close();
    dispatcher_->jobs().cancel_all();
    EXPECT_TRUE(dispatcher_->jobs().wait_idle(30s));
    // Releases every reconnect wait, so that stop() does not find the link held in one.
    free_backoffs_ = 1u << 30;
    link_->stop(30s);
    // Read after the stop, so that lines written during shutdown are searched too.
    const std::string log = read_text(log_file_path());
    for (const auto& token : tokens_) {
      EXPECT_EQ(log.find(token), std::string::npos) << "the log shows a token";
      for (const auto& [name, payload] : recorder_.all())
        EXPECT_EQ(payload.find(token), std::string::npos) << "event " << name << " shows a token";
    }
  }

  std::filesystem::path runtime() const {
    std::lock_guard lock(mutex_);
    return runtime_;
  }
  // Changes only what the link sees as XDG_RUNTIME_DIR from its next lookup; the fake stays in the
  // folder it was started with.
  void set_runtime(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    runtime_ = std::move(dir);
  }
  std::filesystem::path token_file() const { return home_.product_config() / "veltrama.token"; }
  // The text in around is written on both sides: "\n" and "tok-1" give "\ntok-1\n". Only the bare
  // token is remembered for the final search. It must not be empty, because an empty string is
  // found in any text and would fail TearDown.
  void store_token(const std::string& token, const std::string& around = "") {
    tokens_.push_back(token);
    std::filesystem::create_directories(home_.product_config());
    std::ofstream(token_file(), std::ios::binary | std::ios::trunc) << around << token << around;
    ::chmod(token_file().c_str(), 0600);
  }
  // A token the fake will hand out (searched for at the end too).
  std::string remember(std::string token) {
    tokens_.push_back(token);
    return token;
  }

  test::Answer call(const std::string& name, json args = json::object()) {
    return test::call(*dispatcher_, name, std::move(args), 60s);
  }
  // A call that may wait: answered on another thread.
  std::future<test::Answer> call_async(const std::string& name, json args = json::object()) {
    // Arguments are copied, as the caller may return first. The future's destructor waits for the
    // call, so dropping the result makes this blocking.
    return std::async(std::launch::async, [this, name, args] { return call(name, args); });
  }

  json page_status() {
    auto a = call("veltrama_status");
    EXPECT_TRUE(a.ok) << a.raw;
    return a.value;
  }

  // The token is stored before the start. A failed ASSERT here leaves only this helper; the
  // calling test goes on.
  void connect_link(const std::string& token = "tok-1") {
    store_token(token);
    link_->start_link();
    ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }, 20s));
  }

  std::vector<std::chrono::milliseconds> backoffs() const {
    std::lock_guard lock(mutex_);
    return backoffs_;
  }
  std::vector<std::chrono::milliseconds> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }
  // True once a deadline of this length has been requested, even if it has ended since.
  bool deadline_waiting(std::chrono::milliseconds d) const {
    auto all = deadlines();
    return std::count(all.begin(), all.end(), d) > 0;
  }
  void expire(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    expired_.insert(d);
  }

  // Members are destroyed in reverse order, so the dispatcher and the link go before the clock and
  // the recorder that the link was given.
  test::TempHome home_;
  std::filesystem::path runtime_;
  std::unique_ptr<test::FakeVeltrama> fake_;
  RecordedEvents recorder_;
  FakeClock clock_;
  std::shared_ptr<VeltramaLink> link_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::string> programs_{"veltrama", "Veltrama", "korvix"};
  std::atomic<bool> no_runtime_{false};
  std::atomic<bool> no_config_{false};
  std::atomic<size_t> free_backoffs_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> backoffs_;
  std::vector<std::chrono::milliseconds> deadlines_;
  std::set<std::chrono::milliseconds> expired_;
  std::vector<std::string> tokens_;
};

// The language for one test.
class Language {
 public:
  Language(SettingsStore& store, bool english) : store_(store) {
    (void)store_.update([english](Settings& s) { s.language = english ? "en" : "cs"; });
  }
  // Sets "cs" rather than the value found at the start. The store must outlive this object.
  ~Language() {
    (void)store_.update([](Settings& s) { s.language = "cs"; });
  }

 private:
  SettingsStore& store_;
};

}  // namespace zarvo::veltrama
