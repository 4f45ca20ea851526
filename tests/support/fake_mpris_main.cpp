// Media players on a session bus of their own, as a process, for the page's
// end-to-end tests. Each player acts on its controls as a desktop player
// does: play/pause turns its status, next and previous move through its
// track list, a position set or seek moves the position, and the position
// advances with the time while it plays. Test-only.
//
//   zarvo-fake-mpris
// starts the bus, prints "ready", then takes one command a line on its
// standard input and answers "ok" (or "error: ...") after each:
//   player <suffix> <identity>                  a player at org.mpris.MediaPlayer2.<suffix>
//   track <suffix> <id> <seconds> <title>|<artist>|<album>
//                                               a track of its list (the first is current)
//   status <suffix> Playing|Paused|Stopped      its status from now on
//   position <suffix> <seconds>                 its position from now on
//   gone <suffix>                               the player leaves the bus
// and these answer one JSON line instead of "ok":
//   address            the bus address, for DBUS_SESSION_BUS_ADDRESS
//   calls <suffix>     the player's method calls so far, as "Name(args)" texts
//   reads <suffix>     how many times its player properties were fetched
// It ends at the end of its input.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_mpris.hpp"
#include "support/line_program.hpp"

using nlohmann::json;
using zarvo::test::FakeMprisPlayer;
using zarvo::test::PrivateBus;
using MprisClock = std::chrono::steady_clock;

namespace {

struct MprisTrack {
  std::string id;  // object path
  int64_t length_us = 0;
  std::string title, artist, album;
};

struct MprisModel {
  std::unique_ptr<FakeMprisPlayer> player;
  std::vector<MprisTrack> tracks;
  size_t at = 0;
  std::string status = "Stopped";
  int64_t position_us = 0;        // at `since`
  MprisClock::time_point since{};  // when position_us was true

  int64_t position_now(MprisClock::time_point now) const {
    int64_t p = position_us;
    if (status == "Playing") p += std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
    const int64_t len = at < tracks.size() ? tracks[at].length_us : 0;
    return len > 0 && p > len ? len : p;
  }
};

// A GVariant text literal: single-quoted with its quote and backslash escaped.
std::string mpris_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Publishes the model's properties (under the caller's lock).
void mpris_publish(MprisModel& m, MprisClock::time_point now) {
  m.position_us = m.position_now(now);
  m.since = now;
  auto& p = *m.player;
  p.set("PlaybackStatus", mpris_quoted(m.status));
  p.set("Position", "int64 " + std::to_string(m.position_us));
  p.set("CanGoNext", m.at + 1 < m.tracks.size() ? "true" : "false");
  p.set("CanGoPrevious", m.at > 0 ? "true" : "false");
  p.set("CanSeek", m.tracks.empty() ? "false" : "true");
  if (m.at < m.tracks.size()) {
    const auto& t = m.tracks[m.at];
    p.set("Metadata", "{'mpris:trackid': <objectpath " + mpris_quoted(t.id) + ">, 'mpris:length': <int64 " +
                          std::to_string(t.length_us) + ">, 'xesam:title': <" + mpris_quoted(t.title) +
                          ">, 'xesam:artist': <[" + mpris_quoted(t.artist) + "]>, 'xesam:album': <" +
                          mpris_quoted(t.album) + ">}");
  } else {
    p.set("Metadata", "@a{sv} {}");
  }
}

// What a player does on one of its controls (under the caller's lock).
void mpris_act(MprisModel& m, const std::string& call) {
  if (!m.player) return;  // leaving the bus
  const auto now = MprisClock::now();
  m.position_us = m.position_now(now);
  m.since = now;
  const std::string name = call.substr(0, call.find('('));
  if (name == "PlayPause") m.status = m.status == "Playing" ? "Paused" : "Playing";
  else if (name == "Play") m.status = "Playing";
  else if (name == "Pause") m.status = "Paused";
  else if (name == "Stop") m.status = "Stopped";
  else if ((name == "Next" && m.at + 1 < m.tracks.size()) || (name == "Previous" && m.at > 0)) {
    m.at = name == "Next" ? m.at + 1 : m.at - 1;
    m.position_us = 0;
  } else if (name == "SetPosition" || name == "Seek") {
    // "SetPosition((objectpath '/t/1', int64 12500000))", "Seek((int64 -3000000,))"
    const auto num = call.find("int64 ");
    if (num == std::string::npos) return;
    const int64_t v = std::stoll(call.substr(num + 6));
    const int64_t target = name == "Seek" ? m.position_us + v : v;
    const int64_t len = m.at < m.tracks.size() ? m.tracks[m.at].length_us : 0;
    if (target < 0 || (len > 0 && target > len)) return;  // as the interface says: ignored
    m.position_us = target;
  }
  mpris_publish(m, now);
}

}  // namespace

int main() {
  PrivateBus bus;
  if (!bus.ok()) {
    std::printf("error: no dbus-daemon\n");
    return 1;
  }
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<MprisModel>> players;

  // The position advances while a player plays; a reader sees it as a real
  // player's, not frozen at its last change.
  std::condition_variable wake;
  bool quit = false;
  std::thread ticker([&] {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, std::chrono::milliseconds(250), [&] { return quit; })) {
      const auto now = MprisClock::now();
      for (auto& [suffix, m] : players)
        if (m->status == "Playing") m->player->set("Position", "int64 " + std::to_string(m->position_now(now)));
    }
  });

  auto model = [&](const std::string& suffix) {
    auto it = players.find(suffix);
    if (it == players.end()) throw std::invalid_argument("no player " + suffix);
    return it->second;
  };
  std::printf("ready\n");
  std::fflush(stdout);
  const int code = zarvo::testing::serve_command_lines([&](const std::string& cmd, std::istringstream& in) -> std::string {
    std::string suffix;
    in >> suffix;
    if (cmd == "address") return json(bus.address()).dump();
    std::unique_lock lock(mutex);
    if (cmd == "player") {
      std::string identity;
      std::getline(in >> std::ws, identity);
      auto m = std::make_shared<MprisModel>();
      m->player = std::make_unique<FakeMprisPlayer>(bus.address(), suffix);
      if (!m->player->ok()) return "error: the player did not get its name";
      m->player->set("Identity", mpris_quoted(identity));
      std::weak_ptr<MprisModel> weak = m;
      m->player->on_call([&mutex, weak](const std::string& call) {
        std::lock_guard guard(mutex);
        if (auto self = weak.lock()) mpris_act(*self, call);
      });
      mpris_publish(*m, MprisClock::now());
      players[suffix] = m;
      return "ok";
    }
    if (cmd == "track") {
      auto m = model(suffix);
      MprisTrack t;
      double seconds = 0;
      in >> t.id >> seconds;
      t.length_us = static_cast<int64_t>(seconds * 1e6);
      std::string rest;
      std::getline(in >> std::ws, rest);
      std::istringstream parts(rest);
      std::getline(parts, t.title, '|');
      std::getline(parts, t.artist, '|');
      std::getline(parts, t.album);
      m->tracks.push_back(t);
      mpris_publish(*m, MprisClock::now());
      return "ok";
    }
    if (cmd == "status") {
      auto m = model(suffix);
      const auto now = MprisClock::now();
      m->position_us = m->position_now(now);
      m->since = now;
      in >> m->status;
      mpris_publish(*m, now);
      return "ok";
    }
    if (cmd == "position") {
      auto m = model(suffix);
      double seconds = 0;
      in >> seconds;
      m->position_us = static_cast<int64_t>(seconds * 1e6);
      m->since = MprisClock::now();
      mpris_publish(*m, m->since);
      return "ok";
    }
    if (cmd == "calls") return json(model(suffix)->player->calls()).dump();
    if (cmd == "reads") return json(model(suffix)->player->get_all_count("org.mpris.MediaPlayer2.Player")).dump();
    if (cmd == "gone") {
      auto player = std::move(model(suffix)->player);
      players.erase(suffix);
      // Its thread may be in an action waiting for this lock; the model
      // itself may outlive the player there.
      lock.unlock();
      player.reset();
      return "ok";
    }
    return "error: unknown command " + cmd;
  });
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  wake.notify_all();
  ticker.join();
  // The players leave before the bus, each apart from its model (see "gone").
  std::vector<std::unique_ptr<FakeMprisPlayer>> leaving;
  {
    std::lock_guard lock(mutex);
    for (auto& [suffix, m] : players) leaving.push_back(std::move(m->player));
  }
  leaving.clear();
  return code;
}
