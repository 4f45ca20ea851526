// The Discord presence against a fake Discord on a Unix socket under a
// runtime folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <map>
#include <thread>

#include "core/clock.hpp"
#include "integrations/discord.hpp"
#include "support/fake_discord.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
using namespace zarvo::integrations;
using test::FakeDiscord;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fixture gives each test a temporary home, an environment map and a fake clock, and hands all
// three to the object under test through DiscordDeps. The members are destroyed in reverse order,
// so presence_, declared last, goes before the settings, map and clock it points to.
class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = home_.root() / "run";
    fs::create_directories(runtime_);
    env_["XDG_RUNTIME_DIR"] = runtime_.string();
    // The sleep is the gap between the target and the clock's present wall time, so the clock
    // lands on exactly 1700000000 and later tests can compare timestamps as whole numbers.
    clock_.sleep(std::chrono::system_clock::from_time_t(1700000000) - clock_.wall());
  }

  DiscordPresence& presence() {
    // Built on the first call and kept for the rest of the test, connection included. A change to
    // io_timeout_ counts only when it is made before that first call.
    if (!presence_) {
      DiscordDeps deps;
      deps.settings = &home_.settings();
      // Looks names up in env_ alone, so the environment of the machine running the test has no
      // say in the search. A name not in the map is unset, not empty.
      deps.env = [this](const char* name) -> std::optional<std::string> {
        auto it = env_.find(name);
        return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
      };
      deps.clock = &clock_;
      deps.io_timeout = io_timeout_;
      presence_ = std::make_unique<DiscordPresence>(std::move(deps));
    }
    return *presence_;
  }

  void settings(const std::function<void(Settings&)>& change) {
    // Starts from the current snapshot, so whatever `change` leaves alone is stored back as it
    // was.
    Settings s = *home_.settings().snapshot();
    change(s);
    ASSERT_TRUE(home_.settings().store(s).ok());
  }

  static Json payload(const FakeDiscord::Frame& f) { return Json::parse(f.payload); }

  test::TempHome home_;
  fs::path runtime_;
  std::map<std::string, std::string> env_;
  FakeClock clock_;
  // The program's own limit: a fake under a sanitizer and full load can take
  // a second to answer. The silent-peer case sets a shorter one of its own.
  std::chrono::milliseconds io_timeout_ = 3000ms;
  std::unique_ptr<DiscordPresence> presence_;
};

const DiscordActivity kPlaying{"Hraje Fabric 1.21.4", "Survival"};

}  // namespace

TEST(DiscordFrames, HeaderAndPayload) {
  std::string f = write_discord_frame(1, Json{{"a", 1}});
  // The payload {"a":1} is 7 bytes, which gives 8 + 7 = 15 in all. The explicit 15 is needed
  // because the text has NUL bytes inside.
  EXPECT_EQ(f, std::string("\x01\0\0\0\x07\0\0\0{\"a\":1}", 15));
  // Four different bytes in the opcode show the byte order: the lowest, 04, goes first. The empty
  // object is the 2 bytes counted in the length.
  f = write_discord_frame(0x01020304, Json::object());
  EXPECT_EQ(f.substr(0, 8), std::string("\x04\x03\x02\x01\x02\0\0\0", 8));
}

TEST(DiscordFrames, ReadingTable) {
  // The length is stated apart from the body, so a case can promise more than it sends: "short
  // payload" says 10 and sends 4.
  auto frame = [](uint32_t op, const std::string& body, uint32_t length) {
    std::string out;
    for (uint32_t v : {op, length})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out + body;
  };
  // The wrapping adds 11 bytes to kMaxDiscordPayload, so the body is just over the limit. Cut
  // there, it loses its closing quote and brace and no longer parses, hence the null value
  // expected below.
  const std::string big = "{\"blob\":\"" + std::string(kMaxDiscordPayload, 'x') + "\"}";
  struct Case {
    std::string name, bytes;
    bool ok;
    Json value;
  } cases[] = {
      {"json", frame(1, "{\"evt\":\"READY\"}", 15), true, Json{{"evt", "READY"}}},
      {"empty payload", frame(3, "", 0), true, nullptr},
      {"not json", frame(1, "hello", 5), true, nullptr},
      {"short header", "\x01\0\0", false, nullptr},
      {"short payload", frame(1, "{\"a\"", 10), false, nullptr},
      {"over a mebibyte: cut, rest dropped", frame(1, big, static_cast<uint32_t>(big.size())), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The next frame after it is read in step.
    std::string next = frame(1, "{\"n\":2}", 7);
    // The big frame may not fit into the socket's buffer, so writing it needs a reader at work at
    // the same time. The shutdown at the end gives the reader an end of input, so a truncated
    // frame fails instead of waiting for more.
    std::thread writer([&] {
      std::string all = c.bytes + (c.ok ? next : "");
      size_t at = 0;
      while (at < all.size()) {
        ssize_t n = ::write(sv[1], all.data() + at, all.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(sv[1], SHUT_WR);
    });
    auto r = read_discord_frame(sv[0]);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(*r, c.value);
      // If any byte of the first frame were left unread, it would be taken for this frame's
      // header. This matters most after the oversized payload, whose tail has to be consumed as
      // well as dropped.
      auto second = read_discord_frame(sv[0]);
      ASSERT_TRUE(second.ok());
      EXPECT_EQ(*second, (Json{{"n", 2}}));
    }
    // The thread uses sv, next and c by reference, so it has to end before the sockets close and
    // the turn is over.
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(DiscordSearch, Order) {
  std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/tmp"}, {"TEMP", "/t\xff"}};
  auto paths = discord_socket_paths([&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  // Three bases (TEMP is not UTF-8; /tmp repeats), three folders each, ten names.
  ASSERT_EQ(paths.size(), 3u * 3u * 10u);
  // An index is base * 30 + folder * 10 + number: 89 is base 2, folder 2, name 9. Entries 30 and
  // 60 are equal because TMPDIR names the same folder as the final fallback, and repeats stay in
  // the list.
  EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(paths[9], "/run/user/1000/discord-ipc-9");
  EXPECT_EQ(paths[10], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(paths[20], "/run/user/1000/snap.discord/discord-ipc-0");
  EXPECT_EQ(paths[30], "/tmp/discord-ipc-0");
  EXPECT_EQ(paths[60], "/tmp/discord-ipc-0");
  EXPECT_EQ(paths[89], "/tmp/snap.discord/discord-ipc-9");
  // Nothing set: /tmp alone.
  EXPECT_EQ(discord_socket_paths([](const char*) { return std::optional<std::string>(); }).size(), 30u);
}

TEST_F(Presence, FindsTheSocketInSearchOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> sockets;  // under the runtime folder (or "tmpdir/…")
    std::string used;
  } cases[] = {
      {"flatpak after the ten plain names", {"app/com.discordapp.Discord/discord-ipc-0"},
       "app/com.discordapp.Discord/discord-ipc-0"},
      {"ipc-3 before TMPDIR", {"discord-ipc-3", "tmpdir/discord-ipc-0"}, "discord-ipc-3"},
      {"snap", {"snap.discord/discord-ipc-1"}, "snap.discord/discord-ipc-1"},
      {"plain before flatpak", {"discord-ipc-9", "app/com.discordapp.Discord/discord-ipc-0"}, "discord-ipc-9"},
      {"TMPDIR when the runtime folder has none", {"tmpdir/discord-ipc-0"}, "tmpdir/discord-ipc-0"},
  };
  // Set before the first presence() call. The folder lies under the runtime folder but is not one
  // of the places searched there, so its sockets are found through TMPDIR alone.
  env_["TMPDIR"] = (runtime_ / "tmpdir").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::unique_ptr<FakeDiscord>> fakes;
    for (const std::string& s : c.sockets) {
      // All sockets of a case exist before the call, so only the search order can decide between
      // them.
      fakes[s] = std::make_unique<FakeDiscord>(runtime_ / s);
      ASSERT_TRUE(fakes[s]->ok());
    }
    ASSERT_TRUE(presence().set_presence(kPlaying).ok());
    for (auto& [s, fake] : fakes) EXPECT_EQ(fake->connections(), s == c.used ? 1 : 0) << s;
    // Clearing closes the connection; without it the next case would go on using this one's socket
    // and search for nothing.
    ASSERT_TRUE(presence().set_presence(std::nullopt).ok());
  }
}

TEST_F(Presence, ExactFramesAndOneHandshake) {
  FakeDiscord fake(runtime_ / "discord-ipc-0");
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  // Moves only the fake clock. The second activity must then start at 1700000000 + 90, which shows
  // that the start is taken anew at each set.
  clock_.sleep(90s);
  ASSERT_TRUE(presence().set_presence(DiscordActivity{"Jiná hra", "Creative"}).ok());
  auto frames = fake.frames();
  // One handshake and two commands: the second set reuses the open connection.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(frames[0].opcode, 0u);
  // Compared as text, so the order of the keys and the lack of blanks are fixed too.
  EXPECT_EQ(frames[0].payload, std::string("{\"client_id\":\"") + std::string(kDiscordAppId) + "\",\"v\":1}");
  for (int i : {1, 2}) {
    EXPECT_EQ(frames[i].opcode, 1u);
    Json p = payload(frames[i]);
    EXPECT_EQ(p["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(p["args"]["pid"], static_cast<int64_t>(::getpid()));
    const std::string nonce = p["nonce"];
    ASSERT_EQ(nonce.size(), 36u);
    // Together with the next check this asks for a version 4 UUID: the digit at index 14 is the
    // version, the one at 19 carries the variant and may be 8, 9, a or b.
    EXPECT_EQ(nonce[14], '4');
    EXPECT_NE(std::string("89ab").find(nonce[19]), std::string::npos);
    for (size_t k : {8, 13, 18, 23}) EXPECT_EQ(nonce[k], '-');
    for (char ch : nonce) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << nonce;
    // Compact: no blank between tokens.
    EXPECT_EQ(frames[i].payload, p.dump());
  }
  EXPECT_NE(payload(frames[1])["nonce"], payload(frames[2])["nonce"]);
  EXPECT_EQ(payload(frames[1])["args"]["activity"],
            (Json{{"details", "Hraje Fabric 1.21.4"},
                  {"state", "Survival"},
                  {"timestamps", {{"start", 1700000000}}},
                  {"assets", {{"large_image", kDiscordIconUrl}, {"large_text", "Zarvo Client"}}}}));
  EXPECT_EQ(payload(frames[2])["args"]["activity"]["timestamps"]["start"], 1700000090);
  EXPECT_EQ(payload(frames[2])["args"]["activity"]["details"], "Jiná hra");
}

TEST_F(Presence, ClearRules) {
  // Nothing connected: no socket is opened.
  FakeDiscord fake(runtime_ / "discord-ipc-0");
  ASSERT_TRUE(presence().set_presence(std::nullopt).ok());
  EXPECT_EQ(fake.connections(), 0);
  // Connected: the null activity, then the socket closes; a new set handshakes again.
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  ASSERT_TRUE(presence().set_presence(std::nullopt).ok());
  auto frames = fake.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(payload(frames[2])["args"]["activity"].is_null());
  // Indexing a non-const Json with a missing key makes a null there, so the check above would pass
  // without the key. This one asks that the null was really sent.
  EXPECT_TRUE(payload(frames[2])["args"].contains("activity"));
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  EXPECT_EQ(fake.connections(), 2);
  // The fake keeps the frames of both connections in one list: 0 to 2 are handshake, set and
  // clear, so 3 is the first of the new connection.
  EXPECT_EQ(fake.frames().at(3).opcode, 0u);
}

TEST_F(Presence, AppIdFromSettings) {
  struct Case {
    std::string setting, sent;
  } cases[] = {{"  \t ", std::string(kDiscordAppId)}, {" 123456789 ", "123456789"}, {"", std::string(kDiscordAppId)}};
  // The id travels in the handshake only, so each case needs a new connection; the clear at the
  // end of the turn provides for that. A blank setting falls back to the built-in id, and blanks
  // around a real one are cut.
  for (const Case& c : cases) {
    FakeDiscord fake(runtime_ / "discord-ipc-0");
    settings([&](Settings& s) { s.discordAppId = c.setting; });
    ASSERT_TRUE(presence().set_presence(kPlaying).ok());
    EXPECT_EQ(payload(fake.frames().at(0))["client_id"], c.sent) << c.setting;
    ASSERT_TRUE(presence().set_presence(std::nullopt).ok());
  }
}

TEST_F(Presence, NotRunningAndRestarted) {
  settings([](Settings& s) { s.language = "en"; });
  Status s = presence().set_presence(kPlaying);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Discord isn't running");
  settings([](Settings& s) { s.language = "cs"; });
  // The same object answers in the new language, so the language is looked up at the time of the
  // failure and not when the object is built.
  EXPECT_EQ(presence().set_presence(kPlaying).error().message(), "Discord neběží");

  // Discord starts later: the same object connects, no restart needed.
  auto fake = std::make_unique<FakeDiscord>(runtime_ / "discord-ipc-0");
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  // Discord restarts between two calls: that call fails, the next connects anew.
  fake.reset();
  // The new fake listens on the same path, but the presence object still holds its socket to the
  // old one.
  fake = std::make_unique<FakeDiscord>(runtime_ / "discord-ipc-0");
  EXPECT_FALSE(presence().set_presence(kPlaying).ok());
  // The failing call drops the dead socket and does not retry by itself, so the new fake has seen
  // nobody yet.
  EXPECT_EQ(fake->connections(), 0);
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  EXPECT_EQ(fake->connections(), 1);
  EXPECT_EQ(fake->frames().size(), 2u);
}

TEST_F(Presence, FaultyPeers) {
  // Short enough that the silent peer costs little.
  io_timeout_ = 1000ms;
  struct Case {
    std::string name;
    FakeDiscord::Mode mode;
    bool ok;
  } cases[] = {
      {"an empty reply is no error", FakeDiscord::Mode::empty_payload, true},
      {"a 2 MiB reply is read to its end", FakeDiscord::Mode::huge_reply, true},
      {"a peer that closes", FakeDiscord::Mode::close, false},
      {"a silent peer times out", FakeDiscord::Mode::silence, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord fake(runtime_ / "discord-ipc-0");
    fake.set_mode(c.mode);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(presence().set_presence(kPlaying).ok(), c.ok);
    // Two sets in step: each reply read whole before the next command.
    EXPECT_EQ(presence().set_presence(kPlaying).ok(), c.ok);
    // A silent peer costs the time limit of each call, no more.
    if (c.mode == FakeDiscord::Mode::silence) {
      // Two calls of about 1 s each make 2 s; the rest is room for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    if (c.ok) {
      EXPECT_EQ(fake.connections(), 1);
      // The handshake and two sets over one connection.
      EXPECT_EQ(fake.frames().size(), 3u);
    } else {
      // A failed handshake leaves nothing open: the second call connects again.
      EXPECT_EQ(fake.connections(), 2);
    }
    // Succeeds after the failing modes too, since clearing with nothing connected is no error, and
    // it leaves no socket open for the next case.
    ASSERT_TRUE(presence().set_presence(std::nullopt).ok());
  }
}

TEST_F(Presence, AnotherUsersSocketIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root to make";
  // Their socket has the earlier name, so it would be chosen if its owner did not count.
  FakeDiscord theirs(runtime_ / "discord-ipc-0", /*other_user=*/true);
  ASSERT_TRUE(theirs.ok());
  FakeDiscord ours(runtime_ / "discord-ipc-1");
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  // The connect may reach their socket, but nothing is written to it.
  EXPECT_TRUE(theirs.frames().empty());
  EXPECT_EQ(ours.connections(), 1);
  EXPECT_EQ(ours.frames().size(), 2u);
}

TEST_F(Presence, StopClosesTheSocket) {
  FakeDiscord fake(runtime_ / "discord-ipc-0");
  ASSERT_TRUE(presence().set_presence(kPlaying).ok());
  presence().stop(1s);
  // The fake may notice the close a moment after stop returns, hence the wait.
  EXPECT_TRUE(test::wait_until([&] { return fake.closed() == 1; }));
  Status s = presence().set_presence(kPlaying);
  ASSERT_FALSE(s.ok());
  // The canceled flag tells a stopped object from a Discord that isn't running. The unchanged
  // connection count below shows that no new attempt was made, though the fake still listens.
  EXPECT_TRUE(s.error().canceled);
  EXPECT_EQ(fake.connections(), 1);
}
