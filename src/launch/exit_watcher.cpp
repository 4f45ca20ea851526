#include "launch/exit_watcher.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "commands/events.hpp"
#include "contract/event_names.hpp"
#include "core/module_clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "crash/services.hpp"
#include "instances/backups.hpp"
#include "instances/history.hpp"
#include "instances/instance.hpp"
#include "instances/last_place.hpp"
#include "launch/arguments.hpp"
#include "launch/pipeline.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
}

// --- ReadersDone

struct ReadersDone::Impl {
  Impl(int n) : count(n), channel(rt::workers().get_executor(), static_cast<std::size_t>(n > 0 ? n : 1)) {}
  int count;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ReadersDone::ReadersDone(int readers) : impl_(std::make_unique<Impl>(readers)) {}
ReadersDone::~ReadersDone() = default;

void ReadersDone::one_done() { impl_->channel.try_send(boost::system::error_code{}); }

rt::Task<bool> ReadersDone::wait(std::chrono::milliseconds limit) {
  auto race = [](Impl* impl, std::chrono::milliseconds limit) -> rt::Task<bool> {
    auto receive_all = [](Impl* impl) -> rt::Task<void> {
      for (int i = 0; i < impl->count; ++i) co_await impl->channel.async_receive(asio::use_awaitable);
    };
    // A real timer, not the injectable clock: this is a safety limit against a
    // helper of the game that keeps the pipes open, and a fake clock that
    // returns at once would skip the wait it guards.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto all_done = receive_all(impl);
    auto limit_passed = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(all_done) || std::move(limit_passed));
    co_return first.index() == 0;
  };
  auto raced = race(impl_.get(), limit);
  co_return co_await rt::on_own_strand(std::move(raced));
}

// --- payload

std::string game_exit_payload(const std::string& instance_id, std::optional<int> code, uint64_t seconds,
                              const Json& crash) {
  std::string out = "{\"instance\":" + dump_json(Json(instance_id));
  out += ",\"code\":" + (code ? std::to_string(*code) : std::string("null"));
  out += ",\"seconds\":" + std::to_string(seconds);
  out += ",\"crash\":";
  if (!crash.is_object()) {
    out += "null}";
    return out;
  }
  // CrashInfo keeps its declared key order.
  auto member = [&](const char* key, bool optional) {
    const Json* v = json_find(crash, key);
    if (v && (v->is_string() || (std::string_view(key) == "excerpt" && v->is_array()))) return dump_json(*v);
    if (std::string_view(key) == "excerpt") return std::string("[]");
    return optional ? std::string("null") : std::string("\"\"");
  };
  out += "{\"title\":" + member("title", false);
  out += ",\"detail\":" + member("detail", false);
  out += ",\"suspect\":" + member("suspect", true);
  out += ",\"crashFile\":" + member("crashFile", true);
  out += ",\"excerpt\":" + member("excerpt", false) + "}}";
  return out;
}

namespace {

// Every text of the crash explanation, masked like the log it came from.
Json mask_crash(Json crash, const std::string& token) {
  if (!crash.is_object()) return crash;
  for (auto& [key, value] : crash.items()) {
    if (value.is_string()) {
      value = mask_secrets(value.get<std::string>(), token);
    } else if (value.is_array()) {
      for (auto& line : value)
        if (line.is_string()) line = mask_secrets(line.get<std::string>(), token);
    }
  }
  return crash;
}

}  // namespace

rt::Task<void> watch_game(WatchedGame game, GameEnv env) {
  auto hooks = env.hooks ? env.hooks : std::make_shared<GameHooks>();
  Registries& registries = *env.registries;
  const std::string& id = game.instance_id;
  pid_t pid = game.process.pid();

  // 1-2. The exit, and how long the game ran.
  std::optional<proc::ExitStatus> status;
  bool launcher_stopping = false;
  try {
    status = co_await game.process.wait();
  } catch (const boost::system::system_error& e) {
    launcher_stopping = e.code() == asio::error::operation_aborted;
  } catch (...) {
    status.reset();
  }
  if (launcher_stopping) {
    // The launch module stops while the game runs on: nothing of its exit is
    // known, so nothing is undone or recorded; the next launch of the
    // instance takes back what this run left.
    log_info(kLogTarget, "game {} (pid {}) left running as the launcher stops", id, pid);
    co_return;
  }
  auto now = (env.clock ? *env.clock : real_clock()).now();
  uint64_t elapsed = now > game.start_instant
                         ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - game.start_instant).count())
                         : 0;

  // Recording and light mode are undone before the instance counts as ended,
  // so a new launch never applies them while this undo runs. Whatever fails
  // here stays recorded and the next launch of the instance finishes it.
  if (env.game_files) {
    auto undo = [files = env.game_files, id, dir = game.game_dir] { return files->undo_after_game(id, dir); };
    Status undone = co_await rt::run_blocking(std::move(undo));
    if (!undone)
      log_warn(kLogTarget, "game {}: recording or light mode not undone: {}", id,
               undone.error().render());
  }

  // 3. From here the instance may be launched again.
  registries.running.remove(id, pid);

  // 4-5. Play time, on the record as it is now (reloaded and saved under the
  // instance's lock), never on a copy from before the launch.
  std::optional<instances::Instance> inst;
  if (env.store) {
    auto patched = env.store->patch(id, [elapsed](instances::Instance& i) -> Status {
      i.playtimeSecs += elapsed;
      return {};
    });
    if (patched) {
      inst = std::move(*patched);
    } else if (auto loaded = env.store->load(id)) {
      inst = std::move(*loaded);  // a failed save of the play time is dropped
    }
  }

  if (inst) {
    // 6. The history line of a session long enough.
    if (elapsed >= instances::kMinHistorySecs) {
      instances::Session s;
      s.instance = id;
      s.name = inst->name;
      s.mc = inst->mcVersion;
      s.loader = inst->loader;
      auto read_place = [dir = game.game_dir] { return instances::read_last_place(dir); };
      auto place = co_await rt::run_blocking(std::move(read_place));
      if (place) {
        s.placeKind = place->kind;
        s.place = place->name;
      }
      s.start = game.start_time;
      s.secs = elapsed;
      auto append = [root = env.data_root, s] { return instances::append_session(root, s); };
      auto appended = co_await rt::run_blocking(std::move(append));
      if (!appended) log_warn("zarvo_client_lib::history", "history: {}", appended.error().render());
    }

    // 7-10. Undo what the start set up in the desktop integrations; the
    // presence and the recording belong to every game that runs, so only the
    // last one to end takes them down.
    auto settings = env.settings->snapshot();
    if (running_instance_ids(registries).empty()) {
      auto clear_discord = [hooks] { hooks->discord_set_presence(std::nullopt); };
      co_await rt::run_blocking(std::move(clear_discord));
      if (settings->obsEnabled && settings->obsAutoRecord) {
        std::vector<std::pair<std::string, Json>> requests;
        requests.emplace_back("StopRecord", Json::object());
        try {
          co_await hooks->obs_request(std::move(requests));
        } catch (...) {
        }
      }
    }
    if (settings->backupOnExit && env.backups) {
      auto* backups = env.backups;
      auto backup = [backups, id] { return backups->backup_all_worlds(id); };
      (void)co_await rt::run_blocking(std::move(backup));
    }
  }

  // 11-12. The clip recorder and the social presence.
  hooks->clips_on_game_exit();
  if (running_instance_ids(registries).empty()) hooks->social_set_presence(Json{{"state", "online"}});

  // 13-15.
  std::optional<int> code;
  if (status && status->exited()) code = status->code();
  bool killed = registries.killed.take(id);
  log_info(kLogTarget, "game {} exited: code {}, {}s, killed by launcher: {}", id,
           code ? fmt::format("Some({})", *code) : std::string("None"), elapsed, killed);

  // The last lines of both streams must be in the log before it is read for a
  // crash and before the page hears of the exit.
  if (game.readers && !co_await game.readers->wait(std::chrono::seconds(30)))
    log_warn(kLogTarget, "game {}: its output was still open 30 s after it exited", id);

  // 16. A crash: a non-zero exit, or a signal the launcher did not send.
  Json crash = nullptr;
  bool crashed = !killed && status && ((status->exited() && status->code() != 0) || status->signaled());
  if (crashed) {
    auto lines = game_log_lines(registries, id);
    auto dir = game.game_dir;
    auto analyze = [hooks, analyzer = env.crash, lines, dir] {
      return analyzer ? analyzer->analyze(lines, dir) : hooks->analyze_crash(lines, dir);
    };
    crash = co_await rt::run_blocking(std::move(analyze));
    crash = mask_crash(std::move(crash), game.access_token);
    if (status->signaled()) log_warn(kLogTarget, "game {} ended by {}", id, status->describe());
  }

  // 17-18.
  if (hooks->window_up()) hooks->show_main_window();
  registries.events.emit_raw(event::kGameExit, game_exit_payload(id, code, elapsed, crash));
  // 19. The process handle goes with this frame.
}

}  // namespace zarvo::launch
