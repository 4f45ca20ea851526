// media_state's read with five players on a session bus of its own (the art
// of the shown track already kept), against a bare GDBus loop making the same
// round trips on the same bus in the same run: ListNames, then one fetch of
// all properties per interface and player. Prints the load average, since the
// machine is shared. Not a test: run by hand, its figures go into the README.
// Usage: media_bench [reads per round] [rounds]
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/media.hpp"
#include "support/fake_mpris.hpp"
#include "support/temp_home.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

// The reads a bare client needs for the same record.
bool bare_read(GDBusConnection* c) {
  // The reply must be one array of strings and arrive within 1,000 ms. No error object is asked
  // for, so a null return is the only sign of failure.
  GVariant* names = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!names) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* name = nullptr;
  bool ok = true;
  // The &s format lends a pointer into names instead of copying the string, so names has to stay
  // referenced until the loop is done.
  while (g_variant_iter_next(iter, "&s", &name)) {
    // The bus lists the daemon and the unique connection names as well; only players are asked.
    // Five players make 1 + 5 * 2 = 11 round trips.
    if (!g_str_has_prefix(name, "org.mpris.MediaPlayer2.")) continue;
    for (const char* iface : {"org.mpris.MediaPlayer2", "org.mpris.MediaPlayer2.Player"}) {
      // The call takes over the floating argument tuple, so only the reply needs an unref. The
      // flag keeps the bus from starting a service for a name that has just gone.
      GVariant* all = g_dbus_connection_call_sync(c, name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                                  "GetAll", g_variant_new("(s)", iface), G_VARIANT_TYPE("(a{sv})"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
      // One failed fetch makes the whole read false, but the loop goes on so that the iterator and
      // the names are still freed below.
      ok = ok && all;
      if (all) g_variant_unref(all);
    }
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 1, so the divisions by reads below never
  // divide by zero.
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  test::TempHome home;
  test::PrivateBus bus;
  if (!bus.ok()) {
    fmt::print(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  const auto art = home.root() / "cover.png";
  // Only the PNG signature is real, followed by 200 KiB of filler. The temporary stream closes at
  // the end of the statement, so the file is complete before anyone reads it.
  std::ofstream(art, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(200 * 1024, 'x');
  std::vector<std::unique_ptr<test::FakeMprisPlayer>> players;
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_unique<test::FakeMprisPlayer>(bus.address(), fmt::format("player{}.instance{}", i, i));
    if (!p->ok()) return 1;
    // Property values are written as GVariant text, hence the single quotes inside the strings and
    // the int64 prefix.
    p->set("Identity", fmt::format("'Player {}'", i));
    // Only player 3 is playing; the other four are paused.
    p->set("PlaybackStatus", i == 3 ? "'Playing'" : "'Paused'");
    p->set("Position", "int64 61000000");
    p->set("CanGoNext", "true");
    // Doubled braces are fmt's escape for a literal brace. MPRIS counts in microseconds, so the
    // track is 245 s long and stands at 61 s.
    p->set("Metadata", fmt::format("{{'xesam:title': <'Track {}'>, 'xesam:artist': <['Band', 'Guest']>, "
                                   "'xesam:album': <'Album'>, 'mpris:length': <int64 245000000>, "
                                   "'mpris:artUrl': <'file://{}'>, 'mpris:trackid': <objectpath '/t/{}'>}}",
                                   i, art.string(), i));
    players.push_back(std::move(p));
  }
  media::MediaDeps deps;
  // Captures bus by reference; bus is declared before the module and so outlives it.
  deps.bus_address = [&] { return std::optional<std::string>(bus.address()); };
  auto module = media::MediaModule::create(deps);
  // A private address needs both flags: the client side of the authentication, and the Hello call
  // without which the bus daemon accepts no other message.
  GDBusConnection* bare = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bare) return 1;

  // Warm: the connection made and the art kept.
  auto first = module->read_now_playing(std::nullopt, std::nullopt);
  // Three things can be lacking: the read itself, a record, or the record's art. Without the art
  // the first series below would measure something else.
  if (!first || !*first || !(*first)->thumb) {
    fmt::print(stderr, "no record\n");
    return 1;
  }
  const std::string key = (*first)->thumbKey;
  std::vector<double> ours, theirs, ours_known;
  size_t bytes = 0;
  // The three series take turns within each round, so a busy spell of the machine weighs on all of
  // them and not on one alone.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Steady::now();
    for (int i = 0; i < reads; ++i) {
      auto np = module->read_now_playing(std::nullopt, std::nullopt);
      if (!np || !*np) return 1;
      // Turning the record into JSON is part of the timed work, here and in the next series.
      bytes = media::now_playing_json_text(**np).size();
    }
    ours.push_back(secs_since(t0) / reads);
    t0 = Steady::now();
    for (int i = 0; i < reads; ++i) {
      // Passing the key of the art tells the module that the caller already holds it.
      auto np = module->read_now_playing(std::nullopt, key);
      if (!np || !*np) return 1;
      (void)media::now_playing_json_text(**np);
    }
    ours_known.push_back(secs_since(t0) / reads);
    t0 = Steady::now();
    for (int i = 0; i < reads; ++i)
      if (!bare_read(bare)) return 1;
    theirs.push_back(secs_since(t0) / reads);
  }
  fmt::print("load average: {}\n", load_average());
  fmt::print("media_state, 5 players, art kept ({} KiB reply): median {:.3f} ms\n", bytes / 1024,
             median(ours) * 1e3);
  fmt::print("media_state, 5 players, art held by the caller: median {:.3f} ms\n", median(ours_known) * 1e3);
  fmt::print("bare GDBus loop, same round trips: median {:.3f} ms\n", median(theirs) * 1e3);
  // Above 1 means media_state is slower than the bare loop: 3 ms against 2 ms prints 1.50.
  fmt::print("ratio: {:.2f} (art sent), {:.2f} (art held)\n", median(ours) / median(theirs),
             median(ours_known) / median(theirs));
  g_object_unref(bare);
  // Stopped while the private bus and the players still exist; they go only when main returns.
  module->stop(std::chrono::seconds(5));
  return 0;
}
