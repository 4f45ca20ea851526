// The pieces without a connection: the status's JSON form, request lines,
// the readers of the discovery and token files, the allow-list and the
// registration's params.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/base64.hpp"
#include "veltrama/fixture.hpp"

namespace zarvo::veltrama {
namespace {

// Checks the stateless parts that the link is built from by giving them fixed input and comparing
// exact output. The wire tests compare whole strings, so key order, spacing and line ends are part
// of the contract. The file tests write a discovery or token file into a temporary home and pass
// its location in through an environment function or a path, so the process's own environment is
// not changed. The last two tie the icon bytes to the copy embedded in the registration's params.
TEST(VeltramaWire, StatusHasNineKeysInOrder) {
  EXPECT_EQ(status_json(VeltramaStatus{}),
            R"({"available":false,"registered":false,"connected":false,"pending":false,"grantedScopes":[],)"
            R"("signedIn":false,"appVersion":"","error":null,"retryAfterMs":null})");
  VeltramaStatus s;
  s.available = s.registered = s.connected = s.pending = s.signedIn = true;
  // Deliberately out of alphabetical order: scopes keep the order in which they were given.
  s.grantedScopes = {"b", "a"};
  s.appVersion = "3.2";
  s.error = "denied";
  s.retryAfterMs = 60000;
  EXPECT_EQ(status_json(s),
            R"({"available":true,"registered":true,"connected":true,"pending":true,"grantedScopes":["b","a"],)"
            R"("signedIn":true,"appVersion":"3.2","error":"denied","retryAfterMs":60000})");
}

// The newline ends a request on the wire, so it belongs to the result. Keys are sorted at every
// depth, not only at the top.
TEST(VeltramaWire, RequestLinesAreCompactWithSortedKeys) {
  EXPECT_EQ(write_rpc_request("app.info", 7, json::object()),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"app.info\",\"params\":{}}\n");
  // The id is 2^64 - 2, which a signed 64-bit number cannot hold, so it must be written as
  // unsigned. Inside params, z and y are given first and come out after a and b.
  EXPECT_EQ(write_rpc_request("queue.add", 18446744073709551614ull, json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}),
            "{\"id\":18446744073709551614,\"jsonrpc\":\"2.0\",\"method\":\"queue.add\",\"params\":{\"a\":{\"b\":3,\"y\":2},\"z\":1}}\n");
}

TEST(VeltramaWire, StringArraysAndRetryDelays) {
  // Entries that are not strings are dropped and the rest keep their order: ["a", 3, "b"] gives a,
  // b. A value that is not an array gives an empty list, even a lone string or an object with
  // string values.
  struct Row {
    json value;
    std::vector<std::string> want;
  } rows[] = {
      {json::array({"a", 3, "b"}), {"a", "b"}},
      {json::array({nullptr, true, json::object(), "x"}), {"x"}},
      {json("a"), {}},
      {json::object({{"0", "a"}}), {}},
      {json(), {}},
  };
  for (const auto& r : rows) EXPECT_EQ(json_string_array(r.value), r.want) << r.value.dump();

  // The delay sits under error.data here, the place that is read when no delay is given directly.
  json nested = {{"error", {{"data", {{"retryAfterMs", 5000}}}}}};
  // A delay given directly wins: 7 is returned although the nested one says 5000.
  EXPECT_EQ(rpc_retry_after_ms(7, nested), std::optional<uint64_t>(7));
  EXPECT_EQ(rpc_retry_after_ms(std::nullopt, nested), std::optional<uint64_t>(5000));
  // Only a non-negative whole number counts; -1 and 1.5 give no delay instead of being wrapped or
  // rounded.
  EXPECT_EQ(rpc_retry_after_ms(std::nullopt, json{{"error", {{"data", {{"retryAfterMs", -1}}}}}}), std::nullopt);
  EXPECT_EQ(rpc_retry_after_ms(std::nullopt, json{{"error", {{"data", {{"retryAfterMs", 1.5}}}}}}), std::nullopt);
  EXPECT_EQ(rpc_retry_after_ms(std::nullopt, json()), std::nullopt);
}

// The match is exact, with no trimming, case folding or prefix match, so each near miss in the
// second list must be refused.
TEST(VeltramaWire, OnlyTheTwentyFourMethodsByteForByte) {
  const char* allowed[] = {"app.info", "player.getState", "player.play", "player.pause", "player.toggle",
                           "player.next", "player.previous", "player.seek", "player.setVolume", "player.setRepeat",
                           "player.setShuffle", "player.playItem", "queue.get", "queue.add", "queue.remove",
                           "queue.move", "queue.playNext", "search.query", "search.suggestions", "library.playlists",
                           "library.likedSongs", "playlist.get", "lyrics.get", "rating.set"};
  for (const char* m : allowed) EXPECT_TRUE(method_allowed(m)) << m;
  // app.register and session.hello are requests that the link sends itself; they are still not on
  // the list.
  const char* refused[] = {"player.Play", "PLAYER.PLAY", "app.register", "app.unregister", "session.hello",
                           "events.subscribe", " player.play", "player.play ", "player.play\n", "", "player."};
  for (const char* m : refused) EXPECT_FALSE(method_allowed(m)) << m;
  // The length of 12 takes in the NUL after the 11 letters. Without it the view would end at the
  // NUL and equal the allowed name.
  EXPECT_FALSE(method_allowed(std::string_view("player.play\0", 12)));
}

class VeltramaFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(run_ / "veltrama"); }
  // Stands in for the process environment. With set false even XDG_RUNTIME_DIR is reported as
  // unset, and other names are unset in both cases.
  EnvFn env(bool set = true) const {
    // run_ is copied into the function, so it does not depend on the fixture object.
    return [set, run = run_](const char* name) -> std::optional<std::string> {
      // Compared as text; comparing the two char pointers would compare addresses.
      if (set && std::string_view(name) == "XDG_RUNTIME_DIR") return run.string();
      return std::nullopt;
    };
  }
  // Truncates first, so a short text leaves nothing of a longer one from the row before.
  void discovery(const std::string& text) const {
    std::ofstream(run_ / "veltrama" / "discovery.json", std::ios::binary | std::ios::trunc) << text;
  }
  test::TempHome home_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::filesystem::path run_ = home_.root() / "run";
};

TEST_F(VeltramaFiles, DiscoveryAndAvailability) {
  // A process that has surely ended: a child reaped before the row is read.
  pid_t dead = ::fork();
  // _exit skips the exit handlers and stream flushes copied from the test process, which the child
  // must not run a second time.
  if (dead == 0) ::_exit(0);
  int st = 0;
  ::waitpid(dead, &st, 0);
  // The test's own pid is sure to belong to a running process while the rows are read.
  const uint64_t self = static_cast<uint64_t>(::getpid());
  // A pid that is absent, negative, fractional or not a number is read as 0, and 0 counts as
  // available. A larger number is cut to its low 32 bits: 2^32 + self is read as self. Only a
  // usable path is required, so without one there is no discovery at all.
  struct Row {
    std::string name;
    std::string text;
    bool env_set;
    std::optional<uint32_t> pid;  // none: no discovery at all
    bool available;
  } rows[] = {
      {"no pid", R"({"path":"/run/v.sock"})", true, 0, true},
      {"pid 0", R"({"path":"/run/v.sock","pid":0})", true, 0, true},
      {"negative pid", R"({"path":"/run/v.sock","pid":-5})", true, 0, true},
      {"string pid", R"({"path":"/run/v.sock","pid":"12"})", true, 0, true},
      {"fractional pid", R"({"path":"/run/v.sock","pid":12.5})", true, 0, true},
      {"our pid", fmt::format(R"({{"path":"/run/v.sock","pid":{}}})", self), true, uint32_t(self), true},
      {"low 32 bits", fmt::format(R"({{"path":"/run/v.sock","pid":{}}})", (uint64_t(1) << 32) + self), true,
       uint32_t(self), true},
      {"dead pid", fmt::format(R"({{"path":"/run/v.sock","pid":{}}})", dead), true, uint32_t(dead), false},
      {"no path", R"({"pid":0})", true, std::nullopt, false},
      {"path not a string", R"({"path":5})", true, std::nullopt, false},
      {"not JSON", "path=/run/v.sock", true, std::nullopt, false},
      {"no XDG_RUNTIME_DIR", R"({"path":"/run/v.sock"})", false, std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    discovery(r.text);
    auto d = read_discovery(env(r.env_set));
    // Must be an ASSERT: once both sides agree, r.pid can be dereferenced below whenever d holds a
    // value.
    ASSERT_EQ(d.has_value(), r.pid.has_value());
    if (d) {
      EXPECT_EQ(d->path, "/run/v.sock");
      EXPECT_EQ(d->pid, *r.pid);
    }
    // Availability is stricter than discovery: the dead pid's file is read in full, yet the result
    // is false.
    EXPECT_EQ(veltrama_available(env(r.env_set)), r.available);
  }
  // A file that is not there gives the same empty result as one that cannot be used.
  std::filesystem::remove(run_ / "veltrama" / "discovery.json");
  EXPECT_FALSE(read_discovery(env()));
}

TEST_F(VeltramaFiles, TokenIsTrimmedWhenReadAndNeverRewritten) {
  const auto config = std::optional<std::filesystem::path>(home_.config());
  const auto file = home_.product_config() / "veltrama.token";
  std::filesystem::create_directories(file.parent_path());
  // Trimming covers Unicode spaces such as U+3000 and U+00A0, at the ends only: " a b " gives "a
  // b". A file one byte over the limit gives no token at all, not a shortened one, while exactly
  // the limit is still read.
  struct Row {
    std::string name;
    std::string content;
    std::optional<std::string> token;
  } rows[] = {
      {"plain", "tok", "tok"},
      {"blanks and a line end", "  tok-1 \n", "tok-1"},
      {"Unicode spaces", "\u3000\u00a0tok\u2009\r\n", "tok"},
      {"inner blanks kept", " a b ", "a b"},
      {"white space only", " \t\n\u3000", std::nullopt},
      {"empty", "", std::nullopt},
      {"over 64 KiB", std::string(kMaxTokenBytes + 1, 'x'), std::nullopt},
      {"exactly 64 KiB", std::string(kMaxTokenBytes, 'x'), std::string(kMaxTokenBytes, 'x')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << r.content;
    EXPECT_EQ(read_token(config), r.token);
    // Reading must leave the file byte for byte as it was, with its blanks, also when no token
    // comes out of it.
    EXPECT_EQ(read_text(file), r.content);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(read_token(config), std::nullopt);
  // Never under the working folder.
  EXPECT_EQ(token_path(std::nullopt), std::nullopt);
  // A relative folder is refused because it would be resolved against whatever the working folder
  // happens to be.
  EXPECT_EQ(token_path(std::filesystem::path("relative")), std::nullopt);
  EXPECT_EQ(token_path(config), file);
}

TEST(VeltramaIcon, IsA64By64RgbaPng) {
  std::string_view png = icon_png();
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), 33
  // in all. Anything longer makes the fixed offsets below valid to read.
  ASSERT_GT(png.size(), 33u);
  EXPECT_NE(png.size(), 2826u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The type follows the 8-byte signature and the 4-byte chunk length, hence offset 12.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG numbers are big-endian. Each char goes through uint8_t first because a signed char above
  // 0x7F would otherwise spread its sign over the upper bits.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
           uint32_t(uint8_t(png[at + 3]));
  };
  // IHDR data starts at 16 with the width; the height follows at 20.
  EXPECT_EQ(u32(16), 64u);
  EXPECT_EQ(u32(20), 64u);
  EXPECT_EQ(uint8_t(png[24]), 8);  // bits per channel
  EXPECT_EQ(uint8_t(png[25]), 6);  // RGBA
  // A PNG ends with an empty chunk of 12 bytes: length, type, checksum. Its type therefore starts
  // 8 bytes before the end, and finding it there shows that the data was not cut off.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST_F(VeltramaFiles, RegistrationParamsInTheUsersLanguage) {
  // Only the description and the reasons change with the language; the ids, names and scopes are
  // checked against the same values in both rounds.
  struct Row {
    bool english;
    std::string description;
    std::string first_reason;
    std::string last_reason;
  } rows[] = {
      {true, "Minecraft launcher: shows and controls your music in the launcher.",
       "Show what's playing in the launcher's player.", "Show song lyrics in the launcher."},
      {false, "Minecraft launcher: ukazuje a ovládá tvoji hudbu v launcheru.",
       "Ukázat, co hraje, v přehrávači launcheru.", "Ukázat text písničky v launcheru."},
  };
  for (const auto& r : rows) {
    Language lang(home_.settings(), r.english);
    json p = registration_params();
    EXPECT_EQ(p["appId"], "cz.zarvo.client");
    EXPECT_EQ(p["name"], "Zarvo Client");
    EXPECT_EQ(p["publisher"], "Zarvo Client");
    EXPECT_EQ(p["apiVersion"], "1.0");
    EXPECT_EQ(p["description"], r.description);
    std::vector<std::pair<std::string, bool>> scopes;
    for (const auto& s : p["scopes"]) scopes.emplace_back(s["scope"], s["required"]);
    // Compared as a list, so the order counts as well. Only the two player scopes are required,
    // which lets the user refuse the others.
    std::vector<std::pair<std::string, bool>> want = {{"player:read", true},  {"player:control", true},
                                                      {"queue:read", false},  {"queue:write", false},
                                                      {"search", false},      {"library:read", false},
                                                      {"lyrics:read", false}};
    EXPECT_EQ(scopes, want);
    EXPECT_EQ(p["scopes"][0]["reason"], r.first_reason);
    // Index 6 is the last of the seven scopes, whose number the comparison above has checked.
    EXPECT_EQ(p["scopes"][6]["reason"], r.last_reason);
    const std::string icon = p["icon"];
    const std::string prefix = "data:image/png;base64,";
    // rfind from position 0 can match only at the start, so 0 means that the text begins with the
    // prefix. The test stops otherwise, because the cut below relies on it.
    ASSERT_EQ(icon.rfind(prefix, 0), 0u);
    auto bytes = base64_decode(icon.substr(prefix.size()));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, icon_png());
  }
}

}  // namespace
}  // namespace zarvo::veltrama
