// A new player's first steps with the social side, as the page takes them:
// the real program behind its pipe (zarvo-ipc-stdio) in a fresh home, the
// fake social service as a process of its own (zarvo-fake-social), nothing
// else reachable. An offline account signs in with a password, pastes a
// picture into a chat and publishes a fresh clip to the feed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "support/fake_stun.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A program spoken to a line at a time over its standard input and output;
// its standard error goes to the test's.
class WalkLineChild {
 public:
  WalkLineChild(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env_changes) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v.empty())
        env.erase(k);
      else
        env[k] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~WalkLineChild() {
    if (pid_ > 0 && finish(60s) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  WalkLineChild(const WalkLineChild&) = delete;
  WalkLineChild& operator=(const WalkLineChild&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string all = line + "\n";
    size_t done = 0;
    while (done < all.size()) {
      const ssize_t n = ::write(in_, all.data() + done, all.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The next line, or none when the program ended or the limit passed.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Ends its input and waits for its exit; the exit status, or -1.
  int finish(std::chrono::milliseconds limit) {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
      // Drained meanwhile, so a program writing its last lines never blocks.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char chunk[65536];
        if (::read(out_, chunk, sizeof chunk) <= 0) {
          // End of its output: only its exit is left to wait for.
          status = 0;
          if (::waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return -1;
        }
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// The fake social service: one command a line, one answer a line.
struct WalkFakeSocial {
  WalkLineChild child;
  explicit WalkFakeSocial(const fs::path& endpoints) : child(ZARVO_FAKE_SOCIAL, {endpoints.string()}, {}) {}
  json query(const std::string& line) {
    child.send(line);
    auto answer = child.next_line(30s);
    if (!answer) return json("no answer to " + line);
    return json::parse(*answer, nullptr, false);
  }
};

// The program as the page reaches it: a call is a line with an id, its answer
// the line with that id; the lines between are events.
struct WalkProgram {
  WalkLineChild child;
  int next_id = 0;
  std::vector<json> events;

  explicit WalkProgram(const std::map<std::string, std::string>& env) : child(ZARVO_IPC_STDIO, {}, env) {}

  struct Answer {
    bool ok = false;
    json value;
  };
  Answer call(const std::string& name, json args = json::object(), std::chrono::seconds limit = 120s) {
    const int id = ++next_id;
    child.send(json{{"id", id}, {"name", name}, {"args", std::move(args)}}.dump());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      json j = json::parse(*line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("id") && j["id"] == id) return {j.value("ok", false), j.value("value", json())};
      if (j.contains("event")) events.push_back(std::move(j));
    }
    return {false, json("no answer to " + name)};
  }
};

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("zarvo-paste-", 0) == 0 || name.rfind("zarvo-feed-", 0) == 0) out.push_back(it->path().string());
  }
  return out;
}

TEST(SocialWalkthrough, OfflineSignInPastedPictureAndAClipInTheFeed) {
  char tmpl[] = "/tmp/zarvo-walkthrough-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ASSERT_FALSE(root.empty());
  const fs::path home = root / "home", temp = root / "tmp", endpoints = root / "endpoints.json";
  fs::create_directories(home);
  fs::create_directories(temp);

  {
    WalkFakeSocial social(endpoints);
    ASSERT_TRUE(social.child.started());
    ASSERT_EQ(social.child.next_line(60s), std::optional<std::string>("ready"));
    const json ca = social.query("ca");
    ASSERT_TRUE(ca.is_string()) << ca;

    WalkProgram app({{"HOME", home.string()},
                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                     {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                     {"LANG", "C.UTF-8"},
                     {"TMPDIR", temp.string()},
                     {"ZARVO_NO_MIGRATE", "1"},
                     {"ZARVO_ENDPOINTS_FILE", endpoints.string()},
                     {"ZARVO_EXTRA_CA_FILE", ca.get<std::string>()}});
    ASSERT_TRUE(app.child.started());

    // A fresh player: an offline account, then a password for the social side.
    auto r = app.call("add_offline_account", {{"name", "Tester"}});
    ASSERT_TRUE(r.ok) << r.value;
    r = app.call("social_login_password", {{"password", "heslo-123"}, {"register", true}});
    ASSERT_TRUE(r.ok) << r.value;
    r = app.call("social_status");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["signedIn"], true) << r.value;

    // A picture pasted into a chat: its bytes go up whole and the answer is
    // where the service keeps it.
    json bytes = json::array();
    std::string raw;
    for (int i = 0; i < 3000; ++i) {
      const int b = i < 8 ? std::array<int, 8>{137, 80, 78, 71, 13, 10, 26, 10}[i] : (i * 37) % 256;
      bytes.push_back(b);
      raw.push_back(static_cast<char>(b));
    }
    r = app.call("social_upload_bytes", {{"name", "Snímek obrazovky.png"}, {"data", bytes}});
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(r.value.is_object() && r.value["url"].is_string()) << r.value;
    const json uploads = social.query("uploads");
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    const std::string name = uploads[0]["name"];
    EXPECT_EQ(name.rfind("zarvo-paste-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".png")) << name;
    EXPECT_EQ(uploads[0]["size"], raw.size());
    EXPECT_EQ(uploads[0]["sha256"], zarvo::digest::hex(zarvo::digest::Algo::sha256, raw));
    EXPECT_NE(r.value["url"].get<std::string>().find(name), std::string::npos) << r.value;

    // A clip just recorded, in the clip folder.
    r = app.call("clips_get_settings");
    ASSERT_TRUE(r.ok) << r.value;
    const fs::path clips = r.value.value("clipsDir", "");
    ASSERT_FALSE(clips.empty()) << r.value;
    fs::create_directories(clips / "Survival");
    const fs::path clip = clips / "Survival" / "Survival 2026-12-16 17-00-00.mp4";
    const std::string make = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                             "testsrc=size=852x480:rate=10:duration=3 -f lavfi -i anullsrc=r=22050:cl=mono:d=3 "
                             "-shortest -c:v libx264 -preset ultrafast -c:a aac -pix_fmt yuv420p '" +
                             clip.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);

    r = app.call("clips_publish", {{"path", clip.string()},
                                   {"title", "První klip"},
                                   {"description", "na zkoušku"},
                                   {"tags", {"pvp"}},
                                   {"hashtags", json::array()},
                                   {"durationMs", 3000},
                                   {"captured", 1765904400000}});
    ASSERT_TRUE(r.ok) << r.value;
    const json published = r.value;

    // It is in the feed, as the service tells every player.
    r = app.call("clips_feed", {{"offset", 0}, {"hashtag", ""}, {"player", ""}, {"mine", false}});
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(r.value.contains("clips")) << r.value;
    ASSERT_EQ(r.value["clips"].size(), 1u) << r.value;
    // The feed's own shape: the owner by name, the length in seconds.
    const json& entry = r.value["clips"][0];
    EXPECT_EQ(entry["title"], "První klip");
    EXPECT_EQ(entry["ownerName"], "Tester");
    EXPECT_EQ(entry["duration"], 3.0);
    EXPECT_EQ(entry["mine"], true);
    EXPECT_EQ(entry["url"], published["url"]) << published;
    // The entry as it was published: the feed-sized copy's height, the length as the page gave it.
    const json stored = social.query("published");
    ASSERT_EQ(stored.size(), 1u) << stored;
    EXPECT_EQ(stored[0]["height"], 720);
    EXPECT_EQ(stored[0]["durationMs"], 3000);
    EXPECT_EQ(stored[0]["unlisted"], false);
    // The clip's video and its still went up before the entry.
    const json all = social.query("uploads");
    ASSERT_EQ(all.size(), 3u) << all;
    EXPECT_TRUE(all[1]["name"].get<std::string>().ends_with(".mp4")) << all;
    EXPECT_TRUE(all[2]["name"].get<std::string>().ends_with(".jpg")) << all;
    EXPECT_NE(entry["url"].get<std::string>().find(all[1]["name"].get<std::string>()), std::string::npos) << entry;

    // The source clip stays where it was.
    EXPECT_TRUE(fs::is_regular_file(clip));
    EXPECT_EQ(app.child.finish(120s), 0);
  }
  // No pasted picture or converted clip is left behind.
  EXPECT_EQ(leftovers(temp), std::vector<std::string>{});
  fs::remove_all(root);
}

// The program's lines up to its exit, and how it ended.
std::pair<std::vector<std::string>, int> run_to_end(const std::string& program, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env) {
  WalkLineChild child(program, args, env);
  std::vector<std::string> lines;
  while (auto line = child.next_line(120s)) lines.push_back(*line);
  return {lines, child.finish(60s)};
}

TEST(NetworkSelfTests, TheSocialAndWorldTestsSayWhatHappenedAndEndWell) {
  char tmpl[] = "/tmp/zarvo-world-test-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ASSERT_FALSE(root.empty());
  const fs::path home = root / "home", endpoints = root / "endpoints.json";
  fs::create_directories(home);
  zarvo::test::FakeStun stun;
  {
    WalkFakeSocial social(endpoints);
    ASSERT_TRUE(social.child.started());
    ASSERT_EQ(social.child.next_line(60s), std::optional<std::string>("ready"));
    const json ca = social.query("ca");
    ASSERT_TRUE(ca.is_string()) << ca;
    // Addresses from a STUN server on loopback; the LAN probe finds none, so no router is asked.
    json table = json::parse(*zarvo::read_file(endpoints));
    table["p2p.stun_servers"] = "127.0.0.1:" + std::to_string(stun.port());
    table["p2p.local_ip_probe"] = "127.0.0.1:9";
    ASSERT_TRUE(zarvo::write_file_atomic(endpoints, table.dump()));
    const std::map<std::string, std::string> env{{"HOME", home.string()},
                                                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                 {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                                                 {"LANG", "C.UTF-8"},
                                                 {"ZARVO_NO_MIGRATE", "1"},
                                                 {"ZARVO_ENDPOINTS_FILE", endpoints.string()},
                                                 {"ZARVO_EXTRA_CA_FILE", ca.get<std::string>()}};

    // Nobody to sign in: one line from each, and both still end well.
    for (const char* mode : {"--world-test", "--social-test"}) {
      auto [none, none_status] = run_to_end(ZARVO_STARTUP_PROBE, {mode, "ignored"}, env);
      EXPECT_EQ(none_status, 0) << mode;
      ASSERT_EQ(none.size(), 1u) << mode << ::testing::PrintToString(none);
      EXPECT_EQ(none[0].rfind("login failed: ", 0), 0u) << none[0];
    }

    {
      WalkProgram app(env);
      ASSERT_TRUE(app.call("add_offline_account", {{"name", "Hostitel"}}).ok);
      auto r = app.call("social_login_password", {{"password", "heslo-123"}, {"register", true}});
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(app.child.finish(120s), 0);
    }
    auto [social_lines, social_status] = run_to_end(ZARVO_STARTUP_PROBE, {"--social-test"}, env);
    EXPECT_EQ(social_status, 0);
    ASSERT_EQ(social_lines.size(), 3u) << ::testing::PrintToString(social_lines);
    EXPECT_EQ(social_lines[0].rfind("login ok: \"Hostitel\" \"", 0), 0u) << social_lines[0];
    EXPECT_EQ(social_lines[1].rfind("me: ", 0), 0u) << social_lines[1];
    EXPECT_EQ(social_lines[2].rfind("friends: ", 0), 0u) << social_lines[2];

    auto [lines, status] = run_to_end(ZARVO_STARTUP_PROBE, {"--world-test"}, env);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("WORLD RELAY OK: 200 KB round trip in ", 0), 0u) << lines[0];
    // The world was hosted under the test's name and withdrawn at the end.
    EXPECT_EQ(social.query("worlds"), json::array());
  }
  fs::remove_all(root);
}

}  // namespace
