#pragma once
// Media players for tests: a session bus of the test's own (a dbus-daemon
// process) and players exported on it, each on its own thread and main
// context, with properties the test sets and the method calls they received.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::test {

// `dbus-daemon --session` for one test; stopped (by its pid) when destroyed.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // Ends the daemon now (a bus that went away).
  void kill();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// One MPRIS player at org.mpris.MediaPlayer2.<suffix>. Properties are held as
// GVariant texts ("'Playing'", "int64 30000000",
// "{'xesam:title': <'Song'>, 'xesam:artist': <['A', 'B']>}"); a property that
// is not set cannot be read (a fetch of all properties leaves it out).
class FakeMprisPlayer {
 public:
  FakeMprisPlayer(const std::string& bus_address, const std::string& suffix);
  ~FakeMprisPlayer();
  FakeMprisPlayer(const FakeMprisPlayer&) = delete;
  FakeMprisPlayer& operator=(const FakeMprisPlayer&) = delete;

  // Whether the player owns its name on the bus.
  bool ok() const { return ok_; }
  const std::string& bus_name() const { return name_; }

  // Identity (root interface); Metadata, PlaybackStatus, Position, CanGoNext,
  // CanGoPrevious, CanSeek (player interface).
  void set(const std::string& property, const std::string& gvariant_text);
  void unset(const std::string& property);
  // Never answers anything sent to the player's object, as a hung player.
  void set_silent(bool silent);
  // Messages to the player's object that a silent player swallowed.
  int swallowed() const;
  // Method calls of the player interface, as "Name(args)" in GVariant text,
  // e.g. "SetPosition((objectpath '/t/1', int64 12500000))".
  std::vector<std::string> calls() const;
  // Property fetches (GetAll), by interface, received so far.
  int get_all_count(const std::string& interface) const;
  // Called on the player's thread after each method call of the player
  // interface was recorded, with its "Name(args)" text: a player that acts on
  // its controls sets its properties from here.
  void on_call(std::function<void(const std::string& call)> act);

  struct Impl;
  struct Filtered;

 private:
  std::string name_;
  bool ok_ = false;
  // What the filter on GDBus's thread reads and counts; it may outlive the
  // player by a filter call that was under way.
  std::shared_ptr<Filtered> filtered_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace zarvo::test
