#pragma once
// One accounts module per test behind its own dispatcher, a throw-away home, a fake
// clock (the module's and its HTTP client's) and the faked Microsoft services;
// every test ends by searching the log it wrote for any secret the fake handed
// out.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "accounts/accounts.hpp"
#include "core/clock.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_ms/fake_ms_services.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::accounts {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<Accounts>(home_.settings(), http_, module_clock(), ms_.endpoints());
    module_->register_commands(dispatcher_);
    module().set_social_hooks({.account_changed = [this] { social_calls_++; }});
  }
  void TearDown() override {
    // Commands still running end before the module they use goes.
    dispatcher_.close();
    dispatcher_.jobs().cancel_all();
    EXPECT_TRUE(dispatcher_.jobs().wait_idle(std::chrono::seconds(30)));
    module_->stop(std::chrono::seconds(30));
    module().set_social_hooks({});
    std::string log = read_text(log_file_path());
    for (const auto& secret : ms_.secrets()) EXPECT_EQ(log.find(secret), std::string::npos) << "log leaks " << secret;
    EXPECT_EQ(log.find(testing::FakeMsServices::refresh_token(1)), std::string::npos);
  }

  // The clock the module under test waits on and reads its times from.
  virtual Clock& module_clock() { return clock_; }

  // The module under test, built on this test's home and bound to its own dispatcher.
  Accounts& module() { return *module_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  test::Answer call(const std::string& name, Json args = Json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }

  // The page's account list.
  Json list() {
    auto a = call("list_accounts");
    EXPECT_TRUE(a.ok) << a.text();
    return a.value;
  }

  void english() {
    ASSERT_TRUE(zarvo::test::settings().update([](Settings& s) { s.language = "en"; }));
  }
  std::filesystem::path file() const { return home_.data() / "ZarvoClient" / "accounts.json"; }
  std::string log_text() const { return read_text(log_file_path()); }

  Result<Account> fresh(std::optional<std::string> id) {
    auto fut = test::start_task(module_->get_fresh_account(std::move(id)));
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Error("no answer in time");
    return fut.get();
  }

  // A Microsoft account as a sign-in stores it.
  static Account msa(const std::string& name, int64_t expires_at, bool java_claim, int refresh_n = 1) {
    Account a;
    a.uuid = testing::FakeMsServices::kProfileId;
    a.id = "msa-" + a.uuid;
    a.kind = "msa";
    a.username = name;
    a.accessToken = testing::FakeMsServices::mc_token(java_claim, "stored");
    a.refreshToken = testing::FakeMsServices::refresh_token(refresh_n);
    a.expiresAt = expires_at;
    a.xuid = testing::FakeMsServices::kXuid;
    return a;
  }
  int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall().time_since_epoch()).count();
  }

  FakeClock clock_;
  // Its retries and fallbacks wait on this test's clock, not real time.
  net::HttpClient http_{clock_, zarvo::test::client_options()};
  test::TempHome home_;
  Dispatcher dispatcher_{JobRegistry::create()};
  std::unique_ptr<Accounts> module_;
  testing::FakeMsServices ms_;
  std::atomic<int> social_calls_{0};
};

}  // namespace zarvo::accounts
