/*
 * Sets up a clip module for one test, lets the test drive it and keeps what it did for checking. A
 * test creates a Rig, adjusts its settings, deps or environment, and then calls build(), which
 * starts the module; call() works only after that. Events arrive through RecordingSink in lists
 * guarded by the Rig's mutex, and the query and wait methods work on copies of them. What the fake
 * tools were asked to do comes back separately, through a log file that runs() parses. The
 * environment is shared by the whole process, so only one Rig may live at a time.
 */
#pragma once
// A clip module of a test's own in a throw-away home, with the fake clip
// tools (tests/support/clip_tools) first on PATH, its events recorded and its
// commands behind a real dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/module.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/module_clock.hpp"
#include "core/fs.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

namespace zarvo::clips::test {

namespace fs = std::filesystem;
using zarvo::test::wait_until;

inline const fs::path kTools = ZARVO_CLIP_TOOLS_DIR;

// A 2 s, 160x90 clip with three sound tracks and its movie box after the
// media data, made once per program by the system's ffmpeg.
inline const fs::path& sample_clip() {
  static const fs::path made = [] {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zarvo-clip-fixture-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path out = dir / "sample.mp4";
    // The repeated "-map 1:a" yields the three tracks. Without a faststart flag ffmpeg writes the
    // movie box last.
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=blue:s=160x90:d=2:r=10 "
        "-f lavfi -i anullsrc=r=8000:cl=mono -t 2 -map 0:v -map 1:a -map 1:a -map 1:a "
        "-c:v libx264 -preset ultrafast -c:a aac '" + out.native() + "'";
    // ADD_FAILURE and not ASSERT, which needs a function returning void. The path is returned
    // either way.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ffmpeg could not make the sample clip";
    return out;
  }();
  return made;
}

// RecordingSink refers to a Rig and Rig holds a RecordingSink by value, so emit() is defined only
// after Rig is complete.
struct Rig;

// Records every event with the time of the module's clock.
struct RecordingSink final : EventSink {
  Rig& rig;
  explicit RecordingSink(Rig& r) : rig(r) {}
  void emit(std::string_view event, std::string payload_json) override;
};

struct Rig {
  zarvo::test::TempHome home;
  RecordingSink sink{*this};
  // Initialised from home, which must therefore stay declared above it.
  fs::path tools_log = home.root() / "tools.log";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ClipsDeps deps;
  std::shared_ptr<ClipsModule> module;
  Dispatcher* dispatcher = nullptr;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // Index i belongs to events[i]; both grow under one lock in emit().
  std::vector<std::chrono::steady_clock::time_point> event_times;  // on the module's clock
  std::vector<std::string> hotkeys;
  std::optional<std::string> hotkey_refusal;
  std::optional<BridgeInfo> bridge;

  Rig() {
    ::setenv("PATH", (kTools.native() + ":" + old_path).c_str(), 1);
    ::setenv("FAKE_TOOLS_LOG", tools_log.c_str(), 1);
    ::setenv("FAKE_GSR_CLIP", sample_clip().c_str(), 1);
    // The module looks for its tools here, not in the process's PATH, so a test can hide them by
    // changing this alone.
    deps.search = SearchPlaces{kTools.native() + ":/usr/bin", std::nullopt};
    deps.icons = {};
    deps.events = Events(sink);
    // Only the key is kept and the callback is dropped, so no hotkey can fire in a test. An empty
    // result means the key was accepted; a test sets hotkey_refusal to have it turned down.
    deps.register_hotkey = [this](const std::string& key, std::function<void()>) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      hotkeys.push_back(key);
      return hotkey_refusal;
    };
    deps.bridge = [this]() -> std::optional<BridgeInfo> {
      std::lock_guard lock(mutex);
      return bridge;
    };
  }
  ~Rig() {
    // The mutex and the event lists are declared after the module and so are destroyed before it.
    // Stopping the module and closing the events first keeps emit() from reaching lists that are
    // gone.
    if (module) module->stop(std::chrono::seconds(10));
    deps.events.close();
    // Includes the variables that tests set themselves. A new one has to be added here, or it
    // carries over into the next test.
    for (const char* name : {"FAKE_TOOLS_LOG", "FAKE_GSR_CLIP", "FAKE_GSR_MODE", "FAKE_NOTIFY_OLD", "FAKE_GIO_FAIL",
                             "FAKE_GSR_PIDFILE"})
      ::unsetenv(name);
    ::setenv("PATH", old_path.c_str(), 1);
  }

  // The module's clock: the deps' own, else real time.
  Clock& clock() { return deps.clock ? *deps.clock : real_clock(); }

  ClipsModule& build() {
    module = std::make_shared<ClipsModule>(deps);
    // Kept for the rest of the program, as a pool thread may still hold a body.
    static auto* kept = new std::vector<std::unique_ptr<Dispatcher>>();
    kept->push_back(std::make_unique<Dispatcher>(JobRegistry::create()));
    // Stays valid when the list grows, as only the owning pointers move.
    dispatcher = kept->back().get();
    module->register_commands(*dispatcher);
    module->start();
    return *module;
  }

  zarvo::test::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return zarvo::test::call(*dispatcher, name, std::move(args));
  }

  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  bool wait_event(std::string_view name, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until([&] { return payloads(name).size() >= count; }, limit);
  }
  size_t status_count(std::string_view state) {
    // Plain text search, which relies on payloads written without blanks, such as
    // {"state":"starting","error":null}.
    const std::string want = std::string("\"state\":\"") + std::string(state) + "\"";
    size_t n = 0;
    for (const auto& p : payloads("clips-status"))
      if (p.find(want) != std::string::npos) ++n;
    return n;
  }
  // Until the count-th "clips-status" with this state came.
  bool wait_status(std::string_view state, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until([&] { return status_count(state) >= count; }, limit);
  }

  // Every run of one fake tool, its arguments after its name.
  std::vector<std::vector<std::string>> runs(std::string_view tool) {
    std::vector<std::vector<std::string>> out;
    auto text = read_file(tools_log);
    // No log yet means no tool has run, so polling callers get an empty list.
    if (!text) return out;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        const size_t tab = line.find('\t', start);
        // On the last field tab is npos and substr stops at the end of the line.
        // "canberra-gtk-play", "-i" and "complete" parted by tabs give three parts, of which the
        // last two are returned. Empty arguments are kept as empty strings.
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      if (parts.front() == tool) out.emplace_back(parts.begin() + 1, parts.end());
    }
    return out;
  }

  fs::path clips() const { return home.home() / "Zarvo Clips"; }
  fs::path clips_json() const { return home.product_config() / "clips.json"; }
};

inline void RecordingSink::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(rig.mutex);
  rig.events.emplace_back(std::string(event), std::move(payload_json));
  // Stamped under the same lock as the event, so a reader never sees an event without its time.
  rig.event_times.push_back(rig.clock().now());
}

inline void put_clip(const fs::path& path) {
  // Creates the folder too, so a test can place a clip before the module has made any.
  fs::create_directories(path.parent_path());
  fs::copy_file(sample_clip(), path, fs::copy_options::overwrite_existing);
}

}  // namespace zarvo::clips::test
