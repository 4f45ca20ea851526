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

// What a command writes, from its row of the contract. Every writer waits or
// is refused while the data folder moves.
enum class Writes : uint8_t {
  None,
  Data,      // files under the data folder
  Instance,  // the files of the instance an argument names (writes_arg)
};

// Where a command's body runs, from its row of the contract.
enum class Runs : uint8_t {
  Serial,    // on the serial executor, in the order received
  Blocking,  // handed from the serial executor to the blocking pool
  Lane,      // handed from the serial executor to its lane (see Dispatcher)
  Job,       // an asynchronous command: a job of its own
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
  Writes writes = Writes::None;
  // Writes::Instance: the argument naming the instance ("<arg>.<field>" for
  // a record's field).
  std::string_view writes_arg = {};
  Runs runs = Runs::Serial;
  // Runs::Lane: the fixed lane's name; empty for the lane of the instance an
  // argument names (contract::lane_key_of).
  std::string_view lane = {};
};

namespace contract {
// The lane key of a command that runs in the lane of the instance one of its
// arguments names, read from its arguments as its body decodes them (empty
// when they do not decode: the body answers their error at once). Generated
// from the contract; null for every other command.
using LaneKeyFn = std::string (*)(const Json& args);
LaneKeyFn lane_key_of(std::string_view command);
}  // namespace contract

class Job;
class JobRegistry;
struct CommandLanes;

// One command's body, bound to whatever module owns it. Made with sync() below
// or task() (commands/job.hpp).
struct Command {
  enum class Kind : uint8_t { None, Sync, Task };
  Kind kind = Kind::None;
  // Sync: runs where the command's row says (the serial executor, its lane or
  // the blocking pool) and answers inv (directly or from the value the body
  // returned).
  std::function<void(Invocation& inv)> run;
  // Task: starts the job's coroutine; called on the job's strand.
  std::function<void(Invocation&& inv, std::shared_ptr<Job> job)> start;
  std::optional<std::chrono::milliseconds> deadline;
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

// The lane of one instance's files.
std::string instance_lane(std::string_view id);

// Every command of the page, in one table, generated from the command contract
// (commands/contract/commands.json).
std::span<const CommandInfo> command_table();

// The answer to a name no built command has, in the user's language; the name
// itself goes only to the ERROR line this writes.
std::string command_not_found_text(std::string_view name);

// Finds commands by exact name and runs them as their rows say. Synchronous
// and inline ones are taken one after another, in the order received, by one
// serial executor, a thread of its own (never one of the pools, so no burst of
// blocking work delays it): a "serial" body runs there; a "blocking" one is
// handed from there to the blocking pool; a "lane" one to its lane, where the
// bodies of one lane run one at a time, in the order received, on the
// blocking pool (an instance's lane: its copies, deletions, scans and
// changes; a fixed lane: one shared folder's). So a body that copies, deletes
// or spawns starts only after the commands received before it, yet a later
// command about anything else never waits for it. Asynchronous ones run as
// jobs of their own on the worker pool. Every command whose row writes asks
// the gate first (set_gate), synchronous and asynchronous alike. Nothing of a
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
  // Stops the serial executor and joins its thread; bodies still queued are
  // dropped. For a dispatcher that is never destroyed (a test program's), at
  // exit before the pools its bodies post into end.
  void end_serial();
  // Asked, on the caller's thread, for every command whose row writes
  // (synchronous or asynchronous) before it is queued: an error refuses the
  // command with its text, and its body never runs; a hold (possibly none) is
  // kept until the job ends, or until a synchronous command is answered. At
  // start-up, before the first dispatch.
  using Gate = std::function<Result<std::shared_ptr<void>>(const CommandInfo& command)>;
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
  // Per row: the lane key of a command in the lane of an instance.
  std::vector<contract::LaneKeyFn> lane_keys_;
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
