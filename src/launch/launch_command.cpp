/*
 * Runs one launch command from the request to a started game. The start mark is taken first and
 * moves into the pipeline, which gets its own copy of the dependencies with the module's scope and
 * the current listeners put in. Both a returned error and a standard exception are logged and
 * close the job's progress; the exception then goes on to the caller.
 */
#include "launch/launch_command.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "contract/args/launch.hpp"
#include "launch/game_process.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace {
constexpr std::string_view kLaunchTarget = "zarvo_client_lib::launch";
}  // namespace

std::string describe_target(const std::optional<std::string>& server) {
  if (!server) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *server) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += "\")";
  return out;
}

LaunchModule::LaunchModule(PipelineDeps deps) : deps_(std::move(deps)) {
  // A lack of settings or HTTP client shows at construction, not at the first launch; registries
  // and hooks get defaults, so launch_game may use them unchecked.
  if (!deps_.settings) throw std::invalid_argument("the launch needs the settings");
  if (!deps_.http) throw std::invalid_argument("the launch needs an HTTP client");
  if (!deps_.registries) deps_.registries = std::make_shared<Registries>();
  if (!deps_.hooks) deps_.hooks = std::make_shared<GameHooks>();
}
LaunchModule::~LaunchModule() = default;

// The scope is the one each launch hands to the pipeline for its log readers and exit watcher.
bool LaunchModule::stop(std::chrono::milliseconds limit) { return scope_.stop(limit); }

void LaunchModule::add_game_listener(std::shared_ptr<GameHooks> listener) {
  if (!listener) return;
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

rt::Task<Status> LaunchModule::launch_game(Job& job, std::string id, std::optional<std::string> server) {
  // Taken before anything else and held to the start: a second launch of an
  // instance still on its way is refused like one of a running game.
  RunningGamesRegistry::StartMark mark = deps_.registries->running.try_start(id);
  if (!mark) co_return Error(tr("Tahle instance už běží", "This instance is already running"));

  write_log_line("INFO", kLaunchTarget,
                 fmt::format("launch {} (server: {})", id, describe_target(server)));
  PipelineDeps deps = with_defaults(deps_);
  deps.scope = &scope_;
  {
    std::lock_guard lock(listeners_mutex_);
    // The list is copied under the lock, so a listener added later during this launch is heard
    // from the next one on.
    if (!listeners_.empty()) deps.hooks = std::make_shared<GameListeners>(deps.hooks, listeners_);
  }
  job.set_task(id);
  Status result;
  try {
    result = co_await launch_pipeline(deps, job, id, std::move(server), std::move(mark));
  } catch (const std::exception& ex) {
    // A cancelled launch (the program is stopping) still closes its progress.
    write_log_line("ERROR", kLaunchTarget, fmt::format("launch {} failed: {}", id, ex.what()));
    job.progress("", 1, 0);
    throw;
  }
  if (!result) write_log_line("ERROR", kLaunchTarget, fmt::format("launch {} failed: {}", id,
                                                               result.error().render()));
  job.progress("", 1, 0);
  co_return result;
}

void LaunchModule::register_commands(Dispatcher& dispatcher) {
  dispatcher.add("launch_instance", task([this](Invocation& inv, Job& job) -> rt::Task<Status> {
                   auto a = decode_args<args::LaunchInstance>(inv);
                   if (!a) co_return Status{};
                   auto id = std::move(a->id);
                   auto server = std::move(a->server);
                   co_return co_await launch_game(job, std::move(id), std::move(server));
                 }));
}

}  // namespace zarvo::launch
