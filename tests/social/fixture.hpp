/*
 * Builds the social service before each test and wires its dependencies to fixture members, so a
 * test steers the service by changing those members and reads back what it did. Commands go in
 * through the dispatcher, while results come out as recorded page events, the service's own event
 * log, the list of pauses and the token file on disk. Service callbacks and the test body may run
 * on different threads, so shared state is atomic or behind a mutex. Teardown stops everything
 * before it searches the log.
 */
#pragma once
// One social service per test on a throw-away home, with a real accounts
// module, its own dispatcher, the fake social service on loopback and an
// injectable sleep that records every pause (and can be held shut). Every
// test ends by searching its log for any token the fake handed out.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "accounts/accounts.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/runtime.hpp"
#include "core/module_clock.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/test_http.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

namespace zarvo::social {

using namespace std::chrono_literals;

// A file that is missing or can't be opened reads as an empty string, with no error;
// tokens_on_disk() relies on this.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What reached the page.
class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    got_.emplace_back(std::string(event), Json::parse(payload_json));
  }
  // Returns a copy, so a caller can walk the list while emit() goes on adding to it.
  std::vector<std::pair<std::string, Json>> all() const {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> got_;
};

class SocialTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // Tests that need other timings build again before anything runs.
  void build(SocketTiming timing = test_timing()) {
    accounts_ = std::make_unique<accounts::Accounts>(home_.settings(), test::http(), real_clock(), fake_.endpoints());
    SocialDeps deps;
    deps.settings = &home_.settings();
    deps.http = &test::http();
    deps.endpoints = fake_.endpoints();
    deps.events = Events(recorder_);
    // Hands back the stored active account as it is, without renewing anything; with no active
    // account the caller gets the error.
    deps.fresh_account = [this]() -> rt::Task<Result<accounts::Account>> {
      auto a = active();
      if (!a) co_return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)"));
      co_return *a;
    };
    deps.active_account = [this] { return active(); };
    deps.hosted_world = [this] {
      std::lock_guard lock(mutex_);
      return hosted_;
    };
    deps.sync_skin = [this](const accounts::Account& a) {
      std::lock_guard lock(mutex_);
      skin_syncs_.push_back(a.id);
    };
    deps.sleep = [this](std::chrono::milliseconds d) -> rt::Task<void> {
      {
        // The lock must end with this block: sleeps() below takes the same non-recursive mutex,
        // and the coroutine must not suspend while holding it.
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // The requested duration is recorded but never waited out. The count already includes this
      // pause, so with held_ set and free_sleeps_ at 2, the first two pass and the third (3 > 2)
      // polls every 2 ms until held_ is cleared or free_sleeps_ is raised.
      while (held_.load() && sleeps().size() > free_sleeps_.load()) {
        timer.expires_after(2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    deps.now_ms = [this] { return now_ms_.load(); };
    deps.timing = timing;
    // Runs after all the defaults are set, so a tweak can replace any of them.
    if (tweak_) tweak_(deps);
    social_ = std::make_unique<SocialService>(std::move(deps));
    social_->register_commands(dispatcher_);
    // Set only once social_ exists. The hook looks up social_ when it is called, so it reaches the
    // current service.
    accounts_->set_social_hooks({.account_changed = [this] { social_->account_changed(); }});
  }

  static SocketTiming test_timing() {
    SocketTiming t;
    t.connect_limit = 10s;
    t.quiet_check = 5s;
    // An hour is far longer than a test runs, so no ping or pong deadline disturbs the other
    // tests.
    t.ping_interval = 1h;  // the ping's own test shortens it
    t.pong_deadline = 1h;
    return t;
  }

  void TearDown() override {
    dispatcher_.close();
    dispatcher_.jobs().cancel_all();
    EXPECT_TRUE(dispatcher_.jobs().wait_idle(std::chrono::seconds(30)));
    // Lets a pause still parked in the sleep loop finish instead of polling on while stop() waits.
    held_ = false;
    social_->stop(std::chrono::seconds(30));
    accounts_->stop(std::chrono::seconds(30));
    // Read after both stops, so lines logged during shutdown are searched too.
    const std::string log = read_text(log_file_path());
    for (const auto& token : fake_.tokens()) {
      EXPECT_EQ(log.find(token), std::string::npos) << "log leaks a token";
      // A token carried in a URL would appear escaped, which the plain search above would miss.
      EXPECT_EQ(log.find(percent_encode(token)), std::string::npos) << "log leaks an encoded token";
      for (const auto& [name, payload] : recorder_.all()) EXPECT_EQ(payload.dump().find(token), std::string::npos);
    }
  }

  // Empty when no stored account has the active id.
  std::optional<accounts::Account> active() {
    auto store = accounts_->load();
    for (const auto& a : store->accounts)
      if (a.id == store->active) return a;
    return std::nullopt;
  }

  accounts::Account add_msa(const std::string& name, const std::string& uuid) {
    accounts::Account a;
    a.id = "msa-" + uuid;
    a.kind = "msa";
    a.username = name;
    a.uuid = uuid;
    a.accessToken = "game-token-" + name;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(accounts_->store_account(a));
    return a;
  }
  accounts::Account add_offline(const std::string& name) {
    accounts::Account a;
    a.id = "offline-" + name;
    a.kind = "offline";
    a.username = name;
    // Both id and uuid follow from the name, so adding the same name twice gives the same id.
    a.uuid = accounts::offline_uuid(name);
    a.accessToken = "0";
    EXPECT_TRUE(accounts_->store_account(a));
    return a;
  }

  void english() {
    ASSERT_TRUE(home_.settings().update([](Settings& s) { s.language = "en"; }));
  }

  test::Answer call(const std::string& name, Json args = Json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }

  // The types of the logged events, in order.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : social_->events_after(0).second) out.push_back(json_text(e, "type"));
    return out;
  }
  size_t count_events(const std::string& type) {
    auto t = event_types();
    return static_cast<size_t>(std::count(t.begin(), t.end(), type));
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  size_t count_in_log(const std::string& text) {
    const std::string log = read_text(log_file_path());
    size_t n = 0;
    // Matches may overlap, since the search resumes one character on: "aa" is found twice in
    // "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::filesystem::path tokens_file() const { return home_.data() / "ZarvoClient" / "social-sessions.json"; }
  Json tokens_on_disk() const {
    auto text = read_text(tokens_file());
    // A missing or empty file gives a null Json rather than a parse error.
    return text.empty() ? Json() : Json::parse(text);
  }
  // An offline account whose token the service knows.
  void offline_with_token() {
    auto a = add_offline("Alex");
    fake_.add_player("tok-a", "u-a", "Alex");
    // The fake must know the same token that is saved under the account's id, or the two sides
    // would not match.
    social_->save_token(a.id, "tok-a");
  }
  // Signs the active account in and waits for its socket.
  void signed_in_with_socket() {
    auto r = call("social_login");
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(r.ok) << r.text();
    // The login answer alone doesn't show that the socket is up, so this waits for the event. A
    // "connected" event from earlier in the log also satisfies it.
    ASSERT_TRUE(test::wait_until([&] { return count_events("connected") >= 1; }));
  }

  // Members are destroyed in reverse order, so the home, recorder and fake outlive the services
  // that use them. The state declared after social_ goes before it, so the service has to be
  // stopped in TearDown().
  test::TempHome home_;
  RecordedEvents recorder_;
  testing::FakeSocial fake_;
  Dispatcher dispatcher_{JobRegistry::create()};
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<SocialService> social_;
  // Guards sleeps_, skin_syncs_ and hosted_, which service callbacks use too.
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::string> skin_syncs_;
  std::optional<HostedWorld> hosted_;
  std::atomic<bool> held_{false};
  std::atomic<size_t> free_sleeps_{0};  // pauses that pass even while held
  // The social service's clock stands still unless a test changes it; the accounts module runs on
  // the real one.
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
  // Changes the dependencies of the next build().
  std::function<void(SocialDeps&)> tweak_;
};

}  // namespace zarvo::social
