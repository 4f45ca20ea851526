// The media players on a real session bus (a daemon of the test's own) with
// fake players: what is shown, and driving it, through the module and through
// the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "media/media.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_mpris.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
using namespace zarvo::media;
using test::FakeMprisPlayer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kPrefix = "org.mpris.MediaPlayer2.";

// Each test gets its own bus, settings, job registry and dispatcher. module_ is declared last and
// so destroyed first, before the mutex and the address that its callback reads through this.
class MediaBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
    address_ = bus_.address();
    module_ = make_module(1000ms);
    module_->register_commands(dispatcher_);
  }
  // Jobs are cancelled and waited for before the module stops, so no command is still running in
  // it. This reaches the module that module_ holds at the end, which may be one the test put
  // there.
  void TearDown() override {
    jobs_->cancel_all();
    EXPECT_TRUE(jobs_->wait_idle(10s));
    module_->stop(5s);
  }

  std::shared_ptr<MediaModule> make_module(std::chrono::milliseconds timeout) {
    MediaDeps deps;
    // The address is given as a callback, not as a value, so a test can move the module to another
    // bus later. The lock matters because the module may ask from another thread.
    deps.bus_address = [this] {
      std::lock_guard lock(address_mutex_);
      return std::optional<std::string>(address_);
    };
    deps.call_timeout = timeout;
    return MediaModule::create(std::move(deps));
  }

  // A player already playing or paused, with a title.
  std::unique_ptr<FakeMprisPlayer> player(const std::string& suffix, const std::string& status = "Paused",
                                          const std::string& title = "Song") {
    // The caller owns the player and must keep the pointer as long as the player should be on the
    // bus.
    auto p = std::make_unique<FakeMprisPlayer>(address_, suffix);
    EXPECT_TRUE(p->ok()) << suffix;
    // Values are GVariant text, so strings need their own quotes inside the C++ ones. A title with
    // an apostrophe would end the quoted string early.
    p->set("PlaybackStatus", "'" + status + "'");
    p->set("Metadata", "{'xesam:title': <'" + title + "'>}");
    return p;
  }

  // The answer has two layers: the call can fail, or succeed with no player. Both are reported as
  // test failures and give an empty record, so the caller goes on without dereferencing nothing.
  NowPlaying read(const std::optional<std::string>& prefer = std::nullopt,
                  const std::optional<std::string>& known = std::nullopt) {
    auto r = module_->read_now_playing(prefer, known);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok() || !*r) {
      ADD_FAILURE() << "no player shown";
      return {};
    }
    return **r;
  }

  // Needed by tests that compare English messages; with the settings left alone the texts come out
  // in Czech, as the last test shows.
  void english() {
    Settings s = *home_.settings().snapshot();
    s.language = "en";
    ASSERT_TRUE(home_.settings().store(s).ok());
  }

  test::TempHome home_;
  test::PrivateBus bus_;
  std::mutex address_mutex_;
  std::string address_;
  // Must stay above dispatcher_, whose initializer uses it: members are initialized in the order
  // of their declaration.
  std::shared_ptr<JobRegistry> jobs_ = JobRegistry::create();
  Dispatcher dispatcher_{jobs_};
  std::shared_ptr<MediaModule> module_;
};

}  // namespace

// Fractions of a microsecond are cut toward zero, so 1.9 gives 1 and -1.9 gives -1. Values beyond
// int64 stop at its ends and NaN becomes 0, since converting them directly would be undefined
// behaviour.
TEST(MediaUnits, SecondsToMicros) {
  struct Case {
    double in;
    int64_t out;
  } cases[] = {
      {12.5, 12500000},
      {-17.5, -17500000},
      {0.0000019, 1},
      {-0.0000019, -1},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(seconds_to_micros(c.in), c.out) << c.in;
}

// The prefix is removed as often as it repeats, then the word up to the next dot is kept:
// vlc.instance42 gives vlc. Removing it once would turn the doubled name into "org". Nothing after
// the prefix gives an empty name.
TEST(MediaUnits, IdentityFallback) {
  struct Case {
    std::string bus, name;
  } cases[] = {
      {"org.mpris.MediaPlayer2.vlc.instance42", "vlc"},
      {"org.mpris.MediaPlayer2.spotify", "spotify"},
      {"org.mpris.MediaPlayer2.org.mpris.MediaPlayer2.mpv", "mpv"},
      {"org.mpris.MediaPlayer2.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_fallback(c.bus), c.name) << c.bus;
}

// No player is a success without a record, not an error, and reaches the caller of the command as
// JSON null.
TEST_F(MediaBus, NoPlayerIsNoRecord) {
  auto r = module_->read_now_playing(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto a = test::call(dispatcher_, "media_state");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.raw, "null");
}

// The rows fix the order of choice: a preferred name that is listed, then a player whose status is
// exactly "Playing", then the music application, then the first listed. An empty or unlisted
// preference falls through to the next rule.
TEST_F(MediaBus, ChoiceTable) {
  struct P {
    std::string suffix, status, identity;
  };
  struct Case {
    std::string name;
    std::vector<P> players;
    std::optional<std::string> prefer;
    std::string shown;  // suffix; "" = the first listed
  } cases[] = {
      {"the playing one", {{"a.i1", "Paused", "A"}, {"b.i2", "Playing", "B"}}, std::nullopt, "b.i2"},
      {"the preferred paused one", {{"a.i1", "Paused", "A"}, {"b.i2", "Playing", "B"}}, kPrefix + "a.i1", "a.i1"},
      {"a preferred name not listed", {{"a.i1", "Paused", "A"}, {"b.i2", "Playing", "B"}}, kPrefix + "gone", "b.i2"},
      {"an empty preference", {{"a.i1", "Paused", "A"}, {"b.i2", "Playing", "B"}}, "", "b.i2"},
      {"the music application", {{"a.i1", "Paused", "A"}, {"v.i2", "Stopped", "Veltrama"}}, std::nullopt, "v.i2"},
      {"korvix in any case", {{"a.i1", "Paused", "A"}, {"k.i2", "Paused", "The KorVix player"}}, std::nullopt, "k.i2"},
      {"playing beats the music application",
       {{"v.i1", "Paused", "Veltrama"}, {"b.i2", "Playing", "B"}}, std::nullopt, "b.i2"},
      {"status is case-sensitive", {{"a.i1", "playing", "A"}, {"b.i2", "Paused", "B"}}, std::nullopt, ""},
      {"the first listed", {{"a.i1", "Paused", "A"}, {"b.i2", "Stopped", "B"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the players of one row are gone before the next row starts.
    // Otherwise the session count below would include them.
    std::vector<std::unique_ptr<FakeMprisPlayer>> players;
    for (const P& p : c.players) {
      players.push_back(player(p.suffix, p.status, "T-" + p.suffix));
      players.back()->set("Identity", "'" + p.identity + "'");
    }
    NowPlaying np = read(c.prefer);
    ASSERT_EQ(np.sessions.size(), c.players.size());
    // The order in which the bus lists names is not fixed by the test, so "first listed" is taken
    // from the answer itself.
    EXPECT_EQ(np.id, c.shown.empty() ? np.sessions[0].id : kPrefix + c.shown);
    EXPECT_EQ(np.title, "T-" + np.id.substr(kPrefix.size()));
    for (const MediaSessionSummary& s : np.sessions) {
      const std::string suffix = s.id.substr(kPrefix.size());
      // Sessions are matched by bus name instead of by index, again because their order is not
      // known beforehand.
      auto p = std::find_if(c.players.begin(), c.players.end(), [&](const P& x) { return x.suffix == suffix; });
      ASSERT_NE(p, c.players.end()) << s.id;
      EXPECT_EQ(s.playing, p->status == "Playing") << s.id;
      EXPECT_EQ(s.title, "T-" + suffix);
      // The identity containing "KorVix" is shown as Veltrama; the others keep their own text.
      EXPECT_EQ(s.source, iequals(p->identity, "The KorVix player") ? "Veltrama" : p->identity);
    }
    // The command chooses the same player.
    EXPECT_TRUE(module_->media_control("next", std::nullopt, c.prefer).ok());
    // The players are new in this row, so the counts start at zero: one call for the player shown,
    // none for the rest.
    for (auto& p : players) EXPECT_EQ(p->calls().size(), p->bus_name() == np.id ? 1u : 0u) << p->bus_name();
  }
}

// Artists count when they are an array of strings, plain or wrapped in variants, and are joined
// with a comma. One element of another type empties the whole field, and a bare string is not
// taken. The length is read as int64 or uint64, not as int32.
TEST_F(MediaBus, MetadataTable) {
  struct Case {
    std::string metadata;
    std::string position;  // GVariant text, "" = unreadable
    std::string title, artist, album;
    // Both are in seconds, while the bus carries microseconds: 245000000 becomes 245. A position
    // past a known length is cut to it, so 300 shows as 245; with length 0 it stays 300. A
    // negative position is left as it is.
    double duration, shown_position;
  } cases[] = {
      {"{'xesam:title': <'T'>, 'xesam:artist': <['A', 'B']>, 'xesam:album': <'Al'>}", "int64 5000000", "T", "A, B",
       "Al", 0, 5},
      {"{'xesam:artist': <[<'A'>, <'B'>]>}", "int64 0", "", "A, B", "", 0, 0},
      {"{'xesam:artist': <'Solo'>}", "int64 0", "", "", "", 0, 0},
      {"{'xesam:artist': <[<'A'>, <int32 5>]>}", "int64 0", "", "", "", 0, 0},
      {"{'xesam:artist': <[int32 1]>}", "int64 0", "", "", "", 0, 0},
      {"{'xesam:title': <int32 7>, 'xesam:album': <['x']>}", "int64 0", "", "", "", 0, 0},
      {"{'mpris:length': <int64 245000000>}", "int64 300000000", "", "", "", 245, 245},
      {"{'mpris:length': <uint64 245000000>}", "int64 100000000", "", "", "", 245, 100},
      {"{'mpris:length': <int32 245000000>}", "int64 300000000", "", "", "", 0, 300},
      {"@a{sv} {}", "int64 300000000", "", "", "", 0, 300},
      {"{'mpris:length': <int64 245000000>}", "int64 -2000000", "", "", "", 245, -2},
      {"{'mpris:length': <int64 245000000>}", "", "", "", "", 245, 0},
      {"{'xesam:title': <'a|b'>, 'xesam:artist': <['c|d']>}", "int64 0", "a|b", "c|d", "", 0, 0},
  };
  auto p = std::make_unique<FakeMprisPlayer>(address_, "vlc.instance42");
  ASSERT_TRUE(p->ok());
  p->set("PlaybackStatus", "'Playing'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata + " at " + c.position);
    p->set("Metadata", c.metadata);
    // One player serves all rows, so the property has to be removed here; otherwise the position
    // of the row before would still be readable.
    if (c.position.empty())
      p->unset("Position");
    else
      p->set("Position", c.position);
    NowPlaying np = read(std::nullopt, "*");
    EXPECT_EQ(np.title, c.title);
    EXPECT_EQ(np.artist, c.artist);
    EXPECT_EQ(np.album, c.album);
    EXPECT_EQ(np.duration, c.duration);
    EXPECT_EQ(np.position, c.shown_position);
    // The parts are joined as they are, without escaping, so title "a|b" and artist "c|d" end the
    // key with a|b|c|d. Missing fields still leave their separators.
    EXPECT_EQ(np.thumbKey, p->bus_name() + "|" + c.title + "|" + c.artist);
  }
}

TEST_F(MediaBus, SourceAndAbilities) {
  auto p = player("vlc.instance42", "Playing");
  NowPlaying np = read();
  // No Identity: the word of the bus name.
  EXPECT_EQ(np.source, "vlc");
  EXPECT_TRUE(np.playing);
  // The player has not set any of these properties yet, and an absent ability counts as false.
  EXPECT_FALSE(np.canNext || np.canPrev || np.canSeek);
  p->set("Identity", "'VLC media player'");
  p->set("CanGoNext", "true");
  p->set("CanSeek", "true");
  p->set("CanGoPrevious", "false");
  np = read();
  EXPECT_EQ(np.source, "VLC media player");
  EXPECT_TRUE(np.canNext);
  EXPECT_FALSE(np.canPrev);
  EXPECT_TRUE(np.canSeek);
  // One fetch of all properties per interface and player in a read.
  const int root = p->get_all_count("org.mpris.MediaPlayer2");
  const int player_iface = p->get_all_count("org.mpris.MediaPlayer2.Player");
  read();
  EXPECT_EQ(p->get_all_count("org.mpris.MediaPlayer2"), root + 1);
  EXPECT_EQ(p->get_all_count("org.mpris.MediaPlayer2.Player"), player_iface + 1);
}

TEST_F(MediaBus, ArtIsSentUntilTheCallerHoldsIt) {
  // The space in the folder name makes the read depend on decoding %20 in the art URL.
  const fs::path art = home_.root() / "my covers" / "c.png";
  fs::create_directories(art.parent_path());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  std::ofstream(art, std::ios::binary) << png;
  auto p = std::make_unique<FakeMprisPlayer>(address_, "mpv");
  ASSERT_TRUE(p->ok());
  p->set("Metadata", "{'xesam:title': <'Song'>, 'xesam:artist': <['Band']>, 'mpris:artUrl': <'file://" +
                         home_.root().string() + "/my%20covers/c.png'>}");
  const std::string thumb = "data:image/png;base64," + base64_encode(png);

  // "*" reads no art and keeps none.
  NowPlaying np = read(std::nullopt, "*");
  EXPECT_EQ(np.thumb, std::nullopt);
  EXPECT_EQ(np.thumbKey, kPrefix + "mpv|Song|Band");
  np = read();
  EXPECT_EQ(np.thumb, thumb);
  // The caller holds it: left out, everything else as usual.
  np = read(std::nullopt, np.thumbKey);
  EXPECT_EQ(np.thumb, std::nullopt);
  EXPECT_EQ(np.title, "Song");
  // Read once per track: the file is no longer needed.
  fs::remove(art);
  EXPECT_EQ(read().thumb, thumb);
  // A key that belongs to another track does not hold the thumb back; just the matching key or "*"
  // does in this test.
  EXPECT_EQ(read(std::nullopt, "other|key").thumb, thumb);

  // Through the command: the same record as JSON text, keys in order.
  auto a = test::call(dispatcher_, "media_state", {{"knownThumb", kPrefix + "mpv|Song|Band"}});
  ASSERT_TRUE(a.ok) << a.text();
  // Cuts the raw text before the second key, which shows that id comes first and source follows
  // it.
  EXPECT_EQ(a.raw.substr(0, a.raw.find(",\"source\"")), "{\"id\":\"" + kPrefix + "mpv\"");
  EXPECT_TRUE(a.value["thumb"].is_null());
  std::vector<std::string> keys;
  // The default nlohmann object sorts its keys, so the order in the text can be seen only through
  // ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(a.raw);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "title", "artist", "album", "thumb", "thumbKey", "position",
                                            "duration", "playing", "canNext", "canPrev", "canSeek", "sessions"}));
}

// Both players say Playing, but the status of the silent one cannot be read, so the choice must
// fall on the other.
TEST_F(MediaBus, AStalledPlayerCostsOneTimeout) {
  // This module is not registered with the dispatcher, whose commands came from the one made in
  // SetUp. The test therefore reads from the module directly.
  module_ = make_module(400ms);
  auto good = player("good", "Playing", "Fine");
  auto hung = player("hung.instance7", "Playing", "Never");
  hung->set_silent(true);
  const auto started = std::chrono::steady_clock::now();
  NowPlaying np = read();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(np.id, good->bus_name());
  // Asked once, not again for its other interface or the choice.
  EXPECT_EQ(hung->swallowed(), 1);
  // The lower bound proves that the read did wait for the silent player. The upper one is loose,
  // to allow for a slow machine.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  for (const MediaSessionSummary& s : np.sessions)
    if (s.id == hung->bus_name()) {
      // Its Identity could not be read either, so the name falls back to the word in the bus name:
      // hung.instance7 gives hung.
      EXPECT_EQ(s.source, "hung");
      EXPECT_FALSE(s.playing);
      EXPECT_EQ(s.title, "");
    }
}

// The second measured here is the 1000ms that SetUp passes to make_module. A silent player that is
// alone on the bus is still shown, with what its bus name tells.
TEST_F(MediaBus, TheDefaultTimeoutIsOneSecond) {
  auto hung = player("hung");
  hung->set_silent(true);
  const auto started = std::chrono::steady_clock::now();
  NowPlaying np = read();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(np.id, hung->bus_name());
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5s);
}

TEST_F(MediaBus, ABusThatWentIsReplaced) {
  english();
  auto p = player("vlc");
  EXPECT_EQ(read().id, p->bus_name());
  p.reset();
  bus_.kill();
  // Gone: the D-Bus failure, told in the user's words, as the command's error.
  auto r = module_->read_now_playing(std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  auto a = test::call(dispatcher_, "media_state");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text().find("session bus"), std::string::npos) << a.text();
  auto c = test::call(dispatcher_, "media_command", {{"command", "next"}});
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.text().find("session bus"), std::string::npos) << c.text();

  // A new bus: the next read connects to it, without a new module.
  test::PrivateBus again;
  ASSERT_TRUE(again.ok());
  {
    // The module's callback reads the address under the same mutex. player() uses address_ as
    // well, so it must be changed before the next player is made.
    std::lock_guard lock(address_mutex_);
    address_ = again.address();
  }
  auto q = player("mpv");
  EXPECT_EQ(read().id, q->bus_name());
  q.reset();
}

// A read made straight on a blocking thread (the bridge's, no command around
// it) is the module's work too: stop() waits for it before closing the bus,
// and a read after the stop fails as cancelled instead of opening the bus anew.
TEST_F(MediaBus, ADirectReadIsTheModulesWork) {
  // The hung player holds the read for its whole call timeout; a stop that
  // did not wait for it returns long before the read ends.
  module_ = make_module(8000ms);
  auto hung = player("hung");
  hung->set_silent(true);
  auto reading = std::async(std::launch::async, [&] { return module_->read_now_playing(std::nullopt, std::nullopt); });
  // Stopping before the call has reached the player could cancel the read before it began, and the
  // test would no longer cover a read in progress.
  ASSERT_TRUE(test::wait_until([&] { return hung->swallowed() >= 1; }, 20s));
  EXPECT_TRUE(module_->stop(30s));
  EXPECT_EQ(reading.wait_for(5s), std::future_status::ready) << "the module stopped under a read";
  (void)reading.get();
  // The bus is still running at this point, so the error must come from the stopped module and not
  // from a lost connection.
  auto after = module_->read_now_playing(std::nullopt, std::nullopt);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().canceled) << after.error().render();
  Status control = module_->media_control("next", std::nullopt, std::nullopt);
  ASSERT_FALSE(control.ok());
  EXPECT_TRUE(control.error().canceled) << control.error().render();
}

// With an object path as track id, seek sends the absolute target through SetPosition. Without one
// it sends the difference from the current position: 12.5 s wanted at 30 s gives -17.5 s, or
// -17500000 microseconds. A missing value counts as 0.
TEST_F(MediaBus, ControlTable) {
  struct Case {
    std::string name;
    std::string metadata;
    std::string position;  // "" = unreadable
    std::string command;
    Json value;
    // The call is compared as GVariant text, where a tuple of one element ends in a comma; that is
    // why Seek has one and SetPosition has not.
    std::string call;  // "" = none
  } cases[] = {
      {"set position with a track id", "{'mpris:trackid': <objectpath '/org/mpris/MediaPlayer2/Track/7'>}",
       "int64 30000000", "seek", 12.5, "SetPosition(objectpath '/org/mpris/MediaPlayer2/Track/7', int64 12500000)"},
      {"no value is the start", "{'mpris:trackid': <objectpath '/t/1'>}", "int64 30000000", "seek", nullptr,
       "SetPosition(objectpath '/t/1', int64 0)"},
      {"a negative value is passed on", "{'mpris:trackid': <objectpath '/t/1'>}", "int64 0", "seek", -3,
       "SetPosition(objectpath '/t/1', int64 -3000000)"},
      {"seek by the difference without a track id", "@a{sv} {}", "int64 30000000", "seek", 12.5,
       "Seek(int64 -17500000,)"},
      {"a track id as a string is no track id", "{'mpris:trackid': <'/t/1'>}", "int64 30000000", "seek", 12.5,
       "Seek(int64 -17500000,)"},
      {"an unreadable position counts as 0", "@a{sv} {}", "", "seek", 12.5, "Seek(int64 12500000,)"},
      {"an integer value", "@a{sv} {}", "int64 0", "seek", 7, "Seek(int64 7000000,)"},
      {"play or pause", "@a{sv} {}", "int64 0", "playPause", nullptr, "PlayPause()"},
      {"next", "@a{sv} {}", "int64 0", "next", 3, "Next()"},
      {"previous", "@a{sv} {}", "int64 0", "previous", nullptr, "Previous()"},
  };
  auto p = std::make_unique<FakeMprisPlayer>(address_, "vlc");
  ASSERT_TRUE(p->ok());
  // The player keeps its calls across the rows, so each row must add exactly one to this count.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p->set("Metadata", c.metadata);
    if (c.position.empty())
      p->unset("Position");
    else
      p->set("Position", c.position);
    Json args = {{"command", c.command}};
    // A null in the table means that the argument is left out, not that null is sent.
    if (!c.value.is_null()) args["value"] = c.value;
    auto a = test::call(dispatcher_, "media_command", args);
    EXPECT_TRUE(a.ok) << a.text();
    EXPECT_EQ(a.raw, "null");
    auto calls = p->calls();
    ASSERT_EQ(calls.size(), seen + 1);
    EXPECT_EQ(calls.back(), c.call);
    seen = calls.size();
  }
}

TEST_F(MediaBus, ControlFailures) {
  english();
  // No player: every action, known or not, says nothing plays.
  for (const char* command : {"playPause", "PlayPause", "seek"}) {
    auto a = test::call(dispatcher_, "media_command", {{"command", command}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), "Nothing is playing") << command;
  }
  auto p = player("vlc");
  // Bad arguments are refused before anything reaches the player.
  for (const Json& args : {Json{{"command", "seek"}, {"value", "12"}}, Json{{"command", "seek"}, {"prefer", 5}},
                           Json{{"value", 1}}, Json{{"command", 3}}}) {
    auto a = test::call(dispatcher_, "media_command", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_NE(a.text().find("invalid"), std::string::npos) << a.text();
  }
  for (const Json& args : {Json{{"prefer", 1}}, Json{{"knownThumb", true}}}) {
    auto a = test::call(dispatcher_, "media_state", args);
    EXPECT_FALSE(a.ok) << args;
  }
  // Command names are case-sensitive: playPause works, this spelling does not. With a player
  // present the answer now names the command.
  auto a = test::call(dispatcher_, "media_command", {{"command", "PlayPause"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "unknown media command PlayPause");
  // Covers all the refusals above, since the player has been on the bus from the first bad
  // argument on.
  EXPECT_TRUE(p->calls().empty());
  // A player that never answers: the D-Bus failure after the timeout.
  p->set_silent(true);
  // Called directly below because the dispatcher's commands belong to the module made in SetUp,
  // with its longer timeout.
  module_ = make_module(300ms);
  Status s = module_->media_control("next", std::nullopt, p->bus_name());
  EXPECT_FALSE(s.ok());
}

// english() is not called here, so the message comes in the language of untouched settings.
TEST_F(MediaBus, CzechNothingPlays) {
  auto a = test::call(dispatcher_, "media_command", {{"command", "next"}});
  EXPECT_EQ(a.text(), "Nic nehraje");
}
