/*
 * Wires an accounts store and a social service to a running bridge server, and gives tests the
 * means to send it requests and take the replies apart. SetUp builds the services; a test then
 * calls start, which creates the bridge on callbacks into the fixture's fields and stores its port
 * and secret in info_. The curl helpers read info_, so they work only after start. Callbacks may
 * run on other threads, so the lists and the hosted world they touch are guarded by mutex_ and the
 * clock is atomic. TearDown stops the bridge before the services it uses.
 */
#pragma once
// One bridge per test on a throw-away home: the real social service against
// the fake one on loopback, a clip folder of the test's own, and the ports
// the test watches. Clients are real ones (curl, Python's http.client) or a
// plain socket where the bytes on the wire are the point. Every test ends by
// searching the log for the secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "bridge/server.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"
#include "skins/skins.hpp"
#include "social/social.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "support/wait_until.hpp"

namespace zarvo::bridge {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A command's standard output, and its exit status.
struct Ran {
  // This is what pclose returns, a wait status rather than the bare exit code: a command that
  // exits with 1 gives 256 on Linux. It stays -1 when the command could not be started.
  int status = -1;
  std::string out;
};
// The command goes through the shell, so callers must quote their arguments. Output is appended by
// length, so NUL bytes in a reply survive.
inline Ran run_command(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The shell prints "yes" only if it finds the program; its other output is thrown away.
inline bool have_program(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1 && echo yes").out == "yes\n";
}

// A plain TCP client of 127.0.0.1:port.
class Client {
 public:
  // A failure does not throw; the test asks connected(). The socket is close-on-exec so that a
  // curl started meanwhile cannot inherit it and keep the connection open after the test closes
  // its end.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // One call may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL makes a
  // connection the server has closed return false instead of ending the test process with SIGPIPE.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends only the sending side: the server sees the end of the input while its reply can still be
  // read.
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes, or what came within `limit`;
  // `closed` tells which.
  std::string read_all(std::chrono::milliseconds limit = 20s, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The limit covers the whole read, so the time left is worked out anew for each poll. A
      // server that trickles bytes cannot extend it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close gives 0 and a reset gives an error; both count as closed.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }
  // Whether the server closed the connection within `limit` (after reading
  // whatever it sent).
  bool closed_within(std::chrono::milliseconds limit, std::string* got = nullptr) {
    bool closed = false;
    std::string data = read_all(limit, &closed);
    // Handed over on a timeout as well, so a test can see what came before the limit.
    if (got) *got = data;
    return closed;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class BridgeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    clips_dir_ = home_.root() / "clips";
    fs::create_directories(clips_dir_);
    accounts_ = std::make_unique<accounts::Accounts>(home_.settings(), test::http(), real_clock(), fake_.endpoints());
    social::SocialDeps deps;
    deps.settings = &home_.settings();
    deps.http = &test::http();
    deps.endpoints = fake_.endpoints();
    // Returns the stored account as it is, without renewing anything, and fails when no account is
    // active.
    deps.fresh_account = [this]() -> rt::Task<Result<accounts::Account>> {
      auto a = active();
      if (!a) co_return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)"));
      co_return *a;
    };
    deps.active_account = [this] { return active(); };
    deps.sync_skin = [](const accounts::Account&) {};
    // Offline skins the player wears are read from the data folder's skin cache.
    deps.skin_file = [this](const std::string& url) {
      return skins::local_skin_file(fake_.endpoints(), home_.settings().data_dir(), url);
    };
    deps.now_ms = [this] { return now_ms_.load(); };
    // Shared clips "open" into this list, not a desktop program.
    deps.open_uri = [this](std::string uri) -> rt::Task<Status> {
      // The lock is safe to hold in this coroutine because nothing is awaited before it ends.
      std::lock_guard lock(mutex_);
      opened_uris_.push_back(std::move(uri));
      co_return Status{};
    };
    social_ = std::make_unique<social::SocialService>(std::move(deps));
  }

  // Users stop before what they use: the bridge holds a raw pointer to the social service, whose
  // callbacks read the accounts. The log is read after all three have stopped, so lines written
  // during shutdown are searched too.
  void TearDown() override {
    if (bridge_) bridge_->stop(30s);
    social_->stop(30s);
    accounts_->stop(30s);
    const std::string log = read_text(log_file_path());
    for (const auto& secret : secrets_) EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds the secret";
  }

  // The bridge with these timings (and changes to its ports), listening.
  void start(BridgeTimings timings = {}, std::function<void(BridgeDeps&)> tweak = {}) {
    // A test may call start again; the old bridge is stopped first, and the new one's secret joins
    // the list that TearDown checks.
    if (bridge_) bridge_->stop(30s);
    BridgeDeps deps;
    deps.routes.social = social_.get();
    deps.routes.active_account = [this] { return active(); };
    deps.routes.skin_cache_path = [this](const std::string& url) {
      return skins_local(url);
    };
    // Returns a copy made under the lock, so the bridge never reads the list while a test changes
    // it.
    deps.routes.clip_library = [this] {
      std::lock_guard lock(mutex_);
      return library_;
    };
    deps.routes.hosted_world = [this] {
      std::lock_guard lock(mutex_);
      return world_;
    };
    // Names are noted exactly as asked. The match is against the percent-encoded form, since the
    // query value arrives undecoded.
    deps.routes.is_offline_guest = [this](const std::string& name) {
      std::lock_guard lock(mutex_);
      guest_asked_.push_back(name);
      return name == "Steve%20X";
    };
    // Shorter than the 60 seconds the curl helpers allow, so a poll without events is answered
    // before curl gives up.
    deps.routes.events_wait = 20s;
    deps.clips_dir = [this]() -> std::optional<fs::path> { return clips_dir_; };
    deps.timings = timings;
    // Applied last, so a test can replace any of the defaults above.
    if (tweak) tweak(deps);
    bridge_ = std::make_unique<BridgeServer>(std::move(deps));
    bridge_->listen();
    // The port and secret are not there until the bridge is listening, so wait for them before
    // reading info().
    ASSERT_TRUE(test::wait_until([&] { return bridge_->info().has_value(); }));
    info_ = *bridge_->info();
    secrets_.push_back(info_.secret);
  }

  // Maps a URL on the fake skin host to a file of the same name in the home's skins folder.
  // Another host or a file that is absent gives nothing.
  std::optional<fs::path> skins_local(const std::string& url) {
    const std::string prefix = "https://skins.test/";
    if (!url.starts_with(prefix)) return std::nullopt;
    fs::path p = home_.root() / "skins" / url.substr(prefix.size());
    if (!fs::is_regular_file(p)) return std::nullopt;
    return p;
  }

  // Loads the store on each call, so a change of account shows at the next request. An active id
  // that matches no account gives nothing.
  std::optional<accounts::Account> active() {
    auto store = accounts_->load();
    for (const auto& a : store->accounts)
      if (a.id == store->active) return a;
    return std::nullopt;
  }
  accounts::Account add_offline(const std::string& name, std::optional<std::string> skin = std::nullopt,
                                std::optional<std::string> variant = std::nullopt) {
    accounts::Account a;
    a.id = "offline-" + name;
    a.kind = "offline";
    a.username = name;
    // Derived from the name, so the same player gets the same UUID in each test.
    a.uuid = accounts::offline_uuid(name);
    a.accessToken = "0";
    a.skinUrl = skin.value_or("");
    a.skinVariant = variant.value_or("");
    EXPECT_TRUE(accounts_->store_account(a));
    return a;
  }
  // An offline player signed in to the fake service.
  void sign_in(const std::string& name = "Alex") {
    auto a = add_offline(name);
    // The fake must know the token and the social service must hold it under this account's id
    // before signing in: for "Alex" both sides use "tok-Alex".
    fake_.add_player("tok-" + name, "u-" + name, name);
    social_->save_token(a.id, "tok-" + name);
    auto r = test::run_task(social_->sign_in());
    ASSERT_TRUE(r.ok()) << r.error().render();
  }
  // Messages exist in Czech and English; a test that compares their text calls this before the
  // text is made.
  void english() {
    ASSERT_TRUE(home_.settings().update([](Settings& s) { s.language = "en"; }));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(info_.port); }

  // A request through curl: the reply as it came (status line, headers, body).
  std::string curl(const std::string& path, const std::vector<std::string>& headers = {},
                   const std::string& method = "GET") {
    // Single quotes keep the shell from reading the ? and & of a query, so paths and headers must
    // not contain a single quote themselves.
    std::string cmd = "curl -s -i --max-time 60 -X " + method;
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    cmd += " '" + base() + path + "'";
    return run_command(cmd).out;
  }
  std::string curl_json(const std::string& path, const std::string& method = "GET") {
    return curl(path, {"X-Zarvo-Secret: " + info_.secret}, method);
  }
  // A POST with this body through curl (the body passed in a file, as sent).
  std::string curl_post(const std::string& path, const std::string& body) {
    // A file with --data-binary needs no shell quoting and keeps line breaks. Each call overwrites
    // the same file.
    const fs::path file = home_.root() / "post-body";
    EXPECT_TRUE(write_file_atomic(file, body));
    return run_command("curl -s -i --max-time 60 -X POST -H 'X-Zarvo-Secret: " + info_.secret +
                       "' -H 'Content-Type: application/json' --data-binary @'" + file.string() + "' '" + base() +
                       path + "'")
        .out;
  }
  // The reply's body as JSON (null when the reply is not one).
  static nlohmann::json body_of(const std::string& reply) {
    // The body starts four bytes further on, after the two line ends of the blank line.
    const size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    return nlohmann::json::parse(reply.substr(at + 4), nullptr, false);
  }
  static int status_of(const std::string& reply) {
    // "HTTP/1.1 " is nine characters and the code takes the next three, hence the minimum of 12.
    // Anything else, such as no reply at all, gives 0.
    if (reply.size() < 12 || reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(reply.substr(9, 3));
  }
  // Must match the head the server writes byte for byte; the length is in bytes.
  std::string json_head(int status, size_t length) const {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  }
  std::string exact_json(int status, const nlohmann::json& body) const {
    // dump() writes compact text with its keys sorted, so the order in which a test lists the
    // fields does not matter.
    const std::string text = body.dump();
    return json_head(status, text.size()) + text;
  }

  // Declared first and so destroyed last, because the services below keep using its settings and
  // folders.
  test::TempHome home_;
  testing::FakeSocial fake_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<social::SocialService> social_;
  std::unique_ptr<BridgeServer> bridge_;
  BridgeInfo info_;
  std::vector<std::string> secrets_;
  fs::path clips_dir_;
  // Guards library_, world_, guest_asked_ and opened_uris_; a test must hold it when it touches
  // them while the bridge runs.
  std::mutex mutex_;
  std::vector<clips::Clip> library_;
  std::optional<HostedWorldView> world_;
  std::vector<std::string> guest_asked_;
  std::vector<std::string> opened_uris_;
  // The social service's clock in milliseconds. It stands still until a test stores another value.
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
};

}  // namespace zarvo::bridge
