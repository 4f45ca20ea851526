#include "commands/dispatcher.hpp"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "commands/job.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

constexpr CommandInfo kCommands[] = {
#include "contract/command_table.inc"
};

constexpr size_t kCount = std::size(kCommands);
static_assert(kCount == 161);

constexpr size_t kMinLen = 8;
constexpr size_t kMaxLen = 23;

// Row indices grouped by name length, so that finding a name costs one branch
// on its length and a group's worth of comparisons, and allocates nothing.
struct ByLength {
  std::array<std::array<uint8_t, 32>, kMaxLen + 1> rows{};
  std::array<uint8_t, kMaxLen + 1> count{};
};

constexpr ByLength build_index() {
  ByLength idx{};
  for (size_t i = 0; i < kCount; ++i) {
    size_t n = kCommands[i].name.size();
    idx.rows[n][idx.count[n]++] = static_cast<uint8_t>(i);
  }
  return idx;
}

constexpr ByLength kIndex = build_index();

int find_row(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  const size_t n = name.size();
  for (uint8_t k = 0; k < kIndex.count[n]; ++k) {
    uint8_t row = kIndex.rows[n][k];
    if (kCommands[row].name == name) return row;
  }
  return -1;
}

}  // namespace

std::span<const CommandInfo> command_table() { return {kCommands, kCount}; }

// The serial executor: one thread of its own, so that neither a burst of
// blocking work nor the lanes ever delay it. Its destructor joins the thread;
// bodies still queued then are dropped, and their calls answered as ended.
struct Dispatcher::Serial {
  // Its bodies post into the pools. Made first, the pools outlive a
  // dispatcher that lives until exit (a static one): statics end in reverse,
  // so its thread is joined before the pools it posts into are destroyed.
  bool pools_first = (rt::blocking_pool(), rt::workers(), true);
  rt::asio::thread_pool thread{1};
};

void Dispatcher::end_serial() {
  serial_->thread.stop();
  serial_->thread.join();
}

// Bodies queued per lane; a lane with a queue is running on the blocking pool.
// Each lane's queue goes away once it is empty, so keys the page makes up
// leave nothing behind.
struct CommandLanes {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues;
};

namespace {

void drain_lane(const std::shared_ptr<CommandLanes>& lanes, const std::string& key);

void run_in_lane(std::shared_ptr<CommandLanes> lanes, std::string key, std::function<void()> body) {
  {
    std::lock_guard lock(lanes->mutex);
    auto [queue, fresh] = lanes->queues.try_emplace(key);
    queue->second.push_back(std::move(body));
    if (!fresh) return;  // the lane's runner takes it after the bodies before it
  }
  rt::asio::post(rt::blocking_pool(), [lanes = std::move(lanes), key = std::move(key)] { drain_lane(lanes, key); });
}

void drain_lane(const std::shared_ptr<CommandLanes>& lanes, const std::string& key) {
  while (true) {
    std::function<void()> body;
    {
      std::lock_guard lock(lanes->mutex);
      body = std::move(lanes->queues.at(key).front());
    }
    body();  // guarded: never throws
    std::lock_guard lock(lanes->mutex);
    auto queue = lanes->queues.find(key);
    queue->second.pop_front();
    if (queue->second.empty()) {
      lanes->queues.erase(queue);
      return;
    }
  }
}

}  // namespace

std::string instance_lane(std::string_view id) { return "instance/" + std::string(id); }

Dispatcher::Dispatcher(std::shared_ptr<JobRegistry> jobs)
    : jobs_(std::move(jobs)),
      serial_(std::make_unique<Serial>()),
      lanes_(std::make_shared<CommandLanes>()),
      commands_(kCount),
      lane_keys_(kCount) {
  for (size_t i = 0; i < kCount; ++i) lane_keys_[i] = contract::lane_key_of(kCommands[i].name);
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add(std::string_view name, Command command) {
  int row = find_row(name);
  if (row < 0) throw std::logic_error("no such command: " + std::string(name));
  const bool is_task = kCommands[row].mode == Mode::Async;
  if (command.kind != (is_task ? Command::Kind::Task : Command::Kind::Sync))
    throw std::logic_error("command " + std::string(name) + " registered with a body of the wrong kind");
  commands_[static_cast<size_t>(row)] = std::make_shared<const Command>(std::move(command));
}

namespace {

std::string failure_text(const std::exception& ex) {
  std::string what = ex.what();
  return what.empty() ? "unknown failure" : what;
}

// The boundary of a synchronous body: whatever it throws becomes its answer.
void run_guarded(const Command& command, Invocation& inv) {
  std::string failure;
  try {
    command.run(inv);
  } catch (const std::exception& ex) {
    failure = failure_text(ex);
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty() && !inv.responder.answered()) inv.responder.reject(error_to_text(Error(failure)));
}

}  // namespace

std::vector<std::string_view> Dispatcher::registered() const {
  std::vector<std::string_view> names;
  for (size_t i = 0; i < kCount; ++i)
    if (commands_[i] && commands_[i]->kind != Command::Kind::None) names.push_back(kCommands[i].name);
  return names;
}

void Dispatcher::dispatch(Invocation&& inv) {
  int row = find_row(inv.name);
  // Shared with the work it posts, so a body outlives a dispatcher torn down early.
  std::shared_ptr<const Command> command = row < 0 ? nullptr : commands_[static_cast<size_t>(row)];
  if (!command || command->kind == Command::Kind::None) {
    // Answered from the serial executor: the text is in the user's language,
    // which is read from the settings, and the caller may be the window's thread.
    auto shared = std::make_shared<Invocation>(std::move(inv));
    rt::asio::post(serial_->thread, [shared] { shared->responder.reject(command_not_found_text(shared->name)); });
    return;
  }
  if (closed_.load(std::memory_order_acquire)) {
    inv.responder.reject(error_to_text(Error(tr("Program se ukončuje", "The program is shutting down"))));
    return;
  }
  const CommandInfo& info = kCommands[static_cast<size_t>(row)];
  std::shared_ptr<void> hold;
  if (gate_ && info.writes != Writes::None) {
    auto entered = gate_(info);
    if (!entered) {
      inv.responder.reject(error_to_text(entered.error()));
      return;
    }
    hold = std::move(*entered);
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  if (command->kind == Command::Kind::Sync) {
    if (hold) shared->responder.hold_until_answered(std::move(hold));
    // One after another, as received: a save followed by a read must see the save.
    switch (info.runs) {
      case Runs::Blocking:
        // The serial executor only orders it: it starts after every command
        // received before it has run, on the blocking pool.
        rt::asio::post(serial_->thread, [command, shared] {
          rt::asio::post(rt::blocking_pool(), [command, shared] { run_guarded(*command, *shared); });
        });
        return;
      case Runs::Lane:
        // Enters its lane after every command received before it has run, and runs there.
        rt::asio::post(serial_->thread, [command, shared, lanes = lanes_, fixed = info.lane, key_of = lane_keys_[static_cast<size_t>(row)]] {
          std::string key(fixed);
          if (key_of) {
            try {
              key = key_of(shared->args);
            } catch (...) {
              // No key to be had from these arguments: the body's own decoding answers.
            }
          }
          run_in_lane(lanes, std::move(key), [command, shared] { run_guarded(*command, *shared); });
        });
        return;
      case Runs::Serial:
      case Runs::Job:
        rt::asio::post(serial_->thread, [command, shared] { run_guarded(*command, *shared); });
        return;
    }
  }
  auto job = jobs_->make(shared->name, command->deadline);
  if (hold) job->hold_until_finished(std::move(hold));
  // Even a task's synchronous start (its arguments, its first steps) runs off
  // the caller's thread, on the job's strand.
  rt::asio::post(job->strand(), [command, shared, job]() mutable {
    try {
      command->start(std::move(*shared), job);
    } catch (const std::exception& ex) {
      // The coroutine never started: the job ends here.
      if (!shared->responder.answered()) shared->responder.reject(error_to_text(Error(failure_text(ex))));
      job->finished();
    }
  });
}

std::string command_not_found_text(std::string_view name) {
  // The name is for whoever reads the log; the user only learns the feature is missing.
  write_log_line("ERROR", kRootTarget, fmt::format("Command {} not found", name));
  return tr("Tahle funkce zatím není k dispozici", "This feature isn't available yet");
}

}  // namespace zarvo
