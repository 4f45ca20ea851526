#pragma once
// The dispatcher: the 161 commands of the page by exact name, and how each is
// answered. A command whose body is not registered answers as unknown.
#include <atomic>
#include <chrono>
#include <string>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/invocation.hpp"
#include "commands/results.hpp"

namespace zarvo {

enum class Mode : uint8_t {
  Inline,  // quick; like Sync, on the serial executor off the window's thread
  Sync,    // quick work on the blocking pool, answered from there
  Async,   // a job of its own on the worker pool
};

struct CommandInfo {
  std::string_view name;
  int subsystem;
  Mode mode;
  // This build registers the command's handler (checked by check_contract).
  bool built = false;
  // The argument keys in the contract's order, comma-separated; a key the
  // caller may leave out ends in '?'.
  std::string_view args = {};
};

class Job;
class JobRegistry;
struct CommandLanes;

// Names the lane a synchronous body runs in from its arguments (an instance's
// id); see in_lane.
using LaneKey = std::function<std::string(const Json& args)>;

// One command's body, bound to whatever module owns it. Made with sync() below
// or task() (commands/job.hpp).
struct Command {
  enum class Kind : uint8_t { None, Sync, Task };
  Kind kind = Kind::None;
  // Sync: runs on the serial executor and answers inv (directly or from the
  // value the body returned).
  std::function<void(Invocation& inv)> run;
  // Task: starts the job's coroutine; called on the job's strand.
  std::function<void(Invocation&& inv, std::shared_ptr<Job> job)> start;
  std::optional<std::chrono::milliseconds> deadline;
  // Sync only, when set: the body runs in this lane on the blocking pool (see
  // in_lane) instead of on the serial executor itself.
  LaneKey lane;
};

// A synchronous (or inline) command's body. F: (Invocation&) -> Result<Json>
// or Status, answered from the value, or -> void when it answers inv itself.
template <class F>
Command sync(F body) {
  Command c;
  c.kind = Command::Kind::Sync;
  using R = std::invoke_result_t<F&, Invocation&>;
  if constexpr (std::is_void_v<R>) {
    c.run = std::move(body);
  } else {
    c.run = [body = std::move(body)](Invocation& inv) mutable { answer(inv, body(inv)); };
  }
  return c;
}

// A synchronous body that copies, deletes or scans many files, or waits on an
// instance's lock. It still starts only after every command received before it
// (the serial executor hands it on), and runs after the earlier bodies of its
// own lane, in the order received; but it runs on the blocking pool, so the
// commands after it (a read of the settings, another instance) never wait for it.
Command in_lane(Command command, LaneKey key);
// The lane named from the command's arguments as its body decodes them (A: the
// struct the contract generates for it). Arguments that do not decode queue
// behind nobody's work: the body answers their error at once.
template <class A, class K>
LaneKey lane_of(K key) {
  return [key = std::move(key)](const Json& args) -> std::string {
    A decoded{};
    if (A::read(args, decoded)) return std::string();
    return key(static_cast<const A&>(decoded));
  };
}
// The lane of one instance's files.
std::string instance_lane(std::string_view id);
// The lane of the instance a command names in one of its decoded arguments.
template <class A, auto Field>
LaneKey instance_lane_of() {
  return lane_of<A>([](const A& a) { return instance_lane(a.*Field); });
}

// Every command of the page, in one table, generated from the command contract
// (commands/contract/commands.json).
std::span<const CommandInfo> command_table();

// The answer to a name no built command has, in the user's language; the name
// itself goes only to the ERROR line this writes.
std::string command_not_found_text(std::string_view name);

// Finds commands by exact name and runs them: synchronous and inline ones one
// after another, in the order received, on one serial executor of the blocking
// pool (those in a lane handed on from there, see in_lane); asynchronous ones
// as jobs of their own on the worker pool. Nothing of a
// command runs on the calling (window's) thread, and whatever a body throws
// becomes its one error answer.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<JobRegistry> jobs);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs a command's body; the name must be in the table and the body's
  // kind must fit the command's mode. At start-up, before the first dispatch.
  void add(std::string_view name, Command command);

  // Answers an unknown or unregistered name with command_not_found_text.
  void dispatch(Invocation&& inv);

  // The names that have a body, in table order (for check_contract).
  std::vector<std::string_view> registered() const;

  // From now on every command answers that the program is ending.
  void close() { closed_.store(true, std::memory_order_release); }
  // Asked before a job of an asynchronous command starts: an error refuses
  // the command with its text; a hold (possibly none) is kept until the job
  // ends. At start-up, before the first dispatch.
  using Gate = std::function<Result<std::shared_ptr<void>>(std::string_view command)>;
  void set_gate(Gate gate) { gate_ = std::move(gate); }

  JobRegistry& jobs() { return *jobs_; }

 private:
  std::atomic<bool> closed_{false};
  struct Serial;
  std::shared_ptr<JobRegistry> jobs_;
  std::unique_ptr<Serial> serial_;
  // Shared with the work it queues, which may outlive a dispatcher torn down early.
  std::shared_ptr<CommandLanes> lanes_;
  std::vector<std::shared_ptr<const Command>> commands_;
  Gate gate_;
};

class EventRelay;
class SettingsStore;

// What the window shell reaches of the App. Start-up fills it from the App it
// built and hands it to the shell, so the shell depends on no module and two
// Apps in one process never answer each other's windows.
struct ShellPorts {
  // Answers the page's commands (the App's dispatcher).
  std::function<void(Invocation&&)> dispatch;
  // Stops the program's modules (the App's stop: cancel jobs, drain, join the
  // pools). The shell runs it once, after its event loop ended.
  std::function<void()> stop;
  // Where the App's events go: the shell attaches its windows to it once the
  // main window exists, and detaches them when its loop ended.
  EventRelay* events = nullptr;
  // The settings the shell reads (the data folder the page may read from,
  // the leftovers of a killed run).
  SettingsStore* settings = nullptr;
  // The self-updater behind "plugin:updater|<op>" (check, download, install,
  // download_and_install): called on the main thread, answers through the
  // responder from any thread. None: those operations fail.
  std::function<void(const std::string& op, const Json& args, Responder responder)> updater;
  // What a second start with "--save-clip" asks for (the clip recorder's
  // request_clip_save with notices on). None: the request does nothing.
  std::function<void(bool notify)> save_clip;
  // A link a second start handed over: kept for the page's take_deep_link
  // and announced by "deep-link". None: only the event is sent.
  std::function<void(std::string link)> deep_link;
  // The "main" window gained (true) or lost (false) the focus; called on the
  // main thread, so it must not wait. None: nobody is told.
  std::function<void(bool focused)> main_window_focus;
  // Run once on the main thread after the main window exists and its events
  // flow, in this order (clip state and hotkey, bridge server, music link).
  std::vector<std::function<void()>> setup_steps;
  // A path the save dialog returned: the commands that write a file the page
  // names may replace that one. None: nothing is remembered.
  std::function<void(const std::filesystem::path& path)> save_chosen;
};

}  // namespace zarvo
