/*
 * Turns a prepared launch into a running process and tells the hooks about it. The start builds
 * the command, with the wrapper in front when there is one, spawns it and registers its pid. Two
 * log readers and the exit watcher then go into the task scope, sharing one countdown. What may
 * wait comes last: saving lastPlayed, the windows, then the presence, OBS and clip hooks, with
 * checks that the same pid still holds the id. The wrapper parser serves both the command and its
 * masked form in the log.
 */
#include "launch/game_process.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "commands/events.hpp"
#include "commands/job.hpp"
#include "contract/event_names.hpp"
#include "core/module_clock.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "instances/instance.hpp"
#include "launch/arguments.hpp"
#include "launch/exit_watcher.hpp"
#include "launch/log_reader.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace {

// Tokens shorter than this are not secrets (an offline account's is "0"), and
// masking them would blank every number in the log.
constexpr std::size_t kMinMaskedToken = 8;


// True for NAME=value where the name has only ASCII letters, digits and underscores and does not
// start with a digit. The first '=' splits, so A=b=c gives A and b=c, and A= gives an empty value.
// The outputs are views into the word, valid only while its text lives, and stay untouched on
// false.
bool is_assignment(std::string_view word, std::string_view* name = nullptr, std::string_view* value = nullptr) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto n = word.substr(0, eq);
  if (n[0] >= '0' && n[0] <= '9') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (name) *name = n;
  if (value) *value = word.substr(eq + 1);
  return true;
}

std::string loader_display(std::string_view loader) {
  if (loader == "fabric") return "Fabric";
  if (loader == "quilt") return "Quilt";
  if (loader == "forge") return "Forge";
  if (loader == "neoforge") return "NeoForge";
  return "Vanilla";
}

// Outlives the start, so it takes its strings by value. The count comes after the reader has
// returned: once both streams have counted, the last lines are in.
rt::Task<void> read_then_count(proc::Pipe pipe, Registries* registries, std::string id, std::string token,
                               std::shared_ptr<ReadersDone> done) {
  co_await read_game_log(std::move(pipe), registries, std::move(id), std::move(token));
  done->one_done();
}

// Still the same game under this id (an integration set up after a very short
// game's exit would never be undone).
bool still_running(const Registries& registries, const std::string& id, pid_t pid) {
  auto entry = registries.running.find(id);
  return entry && entry->pid == pid;
}

}  // namespace

// --- hooks

GameListeners::GameListeners(std::shared_ptr<GameHooks> window, std::vector<std::shared_ptr<GameHooks>> listeners)
    : window_(window ? std::move(window) : std::make_shared<GameHooks>()), listeners_(std::move(listeners)) {}

void GameListeners::discord_set_presence(const std::optional<Activity>& activity) {
  for (const auto& l : listeners_) l->discord_set_presence(activity);
}

rt::Task<void> GameListeners::obs_request(std::vector<std::pair<std::string, Json>> requests) {
  for (const auto& l : listeners_) co_await l->obs_request(requests);
}

bool GameListeners::clips_enabled() {
  return std::any_of(listeners_.begin(), listeners_.end(), [](const auto& l) { return l->clips_enabled(); });
}

void GameListeners::clips_on_game_start(const std::string& name) {
  for (const auto& l : listeners_) l->clips_on_game_start(name);
}

void GameListeners::clips_on_game_exit() {
  for (const auto& l : listeners_) l->clips_on_game_exit();
}

bool GameListeners::social_signed_in() {
  return std::any_of(listeners_.begin(), listeners_.end(), [](const auto& l) { return l->social_signed_in(); });
}

void GameListeners::social_set_presence(const Json& presence) {
  for (const auto& l : listeners_) l->social_set_presence(presence);
}

Json GameHooks::analyze_crash(const std::vector<std::string>& lines, const std::filesystem::path& game_dir) {
  Json info = Json::object();
  info["title"] = tr("Hra spadla", "The game crashed");
  info["detail"] = tr("Poslední řádky logu hry jsou níže.", "The last lines of the game log are below.");
  info["suspect"] = nullptr;
  info["crashFile"] = nullptr;
  // The newest crash report the game wrote, when there is one.
  std::error_code ec;
  std::filesystem::file_time_type newest{};
  // With the error code passed in, a missing folder gives an empty loop instead of an exception,
  // and crashFile stays null.
  for (const auto& e : std::filesystem::directory_iterator(game_dir / "crash-reports", ec)) {
    std::error_code fe;
    if (!e.is_regular_file(fe)) continue;
    auto t = e.last_write_time(fe);
    if (fe) continue;
    // The first file is taken whatever its time, because newest starts at the clock's epoch, which
    // need not lie before a file's time.
    if (info["crashFile"].is_null() || t > newest) {
      newest = t;
      info["crashFile"] = path_to_utf8(e.path());
    }
  }
  constexpr std::size_t kExcerpt = 30;
  // With 100 lines this starts at 70 and keeps 70 to 99; with 12 it starts at 0, where a plain
  // subtraction would wrap around.
  std::size_t from = lines.size() > kExcerpt ? lines.size() - kExcerpt : 0;
  info["excerpt"] = std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  return info;
}


GameHooks::Activity discord_activity(const std::string& instance_name, const std::string& mc_version,
                                     std::string_view loader, bool recording_mode, bool server_target,
                                     bool streamer_mode) {
  GameHooks::Activity activity;
  activity.details = recording_mode ? fmt::format("{} · {}", tr("Natáčí", "Recording"), instance_name)
                                    : fmt::format("{} {}", tr("Hraje", "Playing"), instance_name);
  // Streamer mode falls back to the loader text, so the presence does not even tell that a server
  // is joined.
  activity.state = (!server_target || streamer_mode)
                       ? fmt::format("Minecraft {} · {}", mc_version, loader_display(loader))
                       : fmt::format("Minecraft {} · {}", mc_version, tr("na serveru", "on a server"));
  return activity;
}

// --- wrapper and masking

std::vector<std::string> split_wrapper_words(std::string_view text) {
  // Quotes group but are dropped, and may sit inside a word: a '' "b c"d gives three words, a, an
  // empty one and b cd. A backslash is an ordinary character, and an unclosed quote takes the rest
  // of the text, blanks included, into the last word.
  std::vector<std::string> words;
  std::string word;
  bool counted = false;
  char quote = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, len] = utf8_code_point_at(text, i);
    if (quote) {
      if (c == static_cast<unsigned char>(quote)) {
        quote = 0;
      } else {
        word.append(text.substr(i, len));
      }
    } else if (c == '\'' || c == '"') {
      quote = static_cast<char>(c);
      // Marks a word as begun even when nothing stands between the quotes; without it '' would
      // vanish from the arguments.
      counted = true;
    } else if (is_unicode_white_space(c)) {
      if (counted || !word.empty()) words.push_back(std::move(word));
      word.clear();
      counted = false;
    } else {
      word.append(text.substr(i, len));
    }
    i += len;
  }
  if (counted || !word.empty()) words.push_back(std::move(word));
  return words;
}

// Only leading assignments go to the environment: A=1 run B=2 gives the variable A and the words
// run and B=2. Quotes are gone by then, so 'A=x y' sets A to x y. Text with assignments alone
// leaves words empty.
WrapperCommand parse_wrapper(std::string_view text) {
  WrapperCommand w;
  auto words = split_wrapper_words(text);
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    std::string_view name, value;
    if (!is_assignment(words[i], &name, &value)) break;
    w.env.emplace_back(std::string(name), std::string(value));
  }
  w.words.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return w;
}

std::string mask_secrets(std::string_view text, std::string_view token) {
  std::string out(text);
  if (token.size() >= kMinMaskedToken) {
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at + 3)) out.replace(at, token.size(), "***");
  }
  // Old game versions print "(Session ID is token:<token>:<profile>)".
  constexpr std::string_view kSession = "token:";
  for (auto at = out.find(kSession); at != std::string::npos; at = out.find(kSession, at + 1)) {
    // The secret runs to a blank, a closing parenthesis, a quote or the end, so "token:abc:def)"
    // becomes "token:***)", profile part included.
    std::size_t from = at + kSession.size(), end = from;
    while (end < out.size() && out[end] != ' ' && out[end] != ')' && out[end] != '"' && out[end] != '\'' &&
           !(out[end] >= '\t' && out[end] <= '\r'))
      ++end;
    if (end > from && out.compare(from, end - from, "***") != 0) out.replace(from, end - from, "***");
  }
  return out;
}

std::string masked_command_line(const std::vector<std::string>& args, std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // The element after the flag is hidden whatever its length, which also covers tokens too short
    // for the search, such as "0".
    bool secret = (i > 0 && args[i - 1] == "--accessToken") ||
                  (token.size() >= kMinMaskedToken && args[i].find(token) != std::string::npos);
    out += secret ? std::string("***") : mask_secrets(args[i], token);
  }
  return out;
}

std::string masked_wrapper(std::string_view text) {
  std::string out;
  for (const auto& word : split_wrapper_words(text)) {
    if (!out.empty()) out += ' ';
    std::string_view name;
    // Assignments are masked behind the program name too, where parse_wrapper takes them as plain
    // arguments.
    std::string shown = is_assignment(word, &name) ? std::string(name) + "=***" : word;
    // Quotes are put back around empty words and words with blanks, so the log shows where each
    // word ends.
    bool blank = shown.empty() || std::any_of(shown.begin(), shown.end(), [](char c) { return c == ' ' || c == '\t'; });
    out += blank ? "'" + shown + "'" : shown;
  }
  return out;
}

// --- the start

rt::Task<Status> start_game(GameStart start, GameEnv env, RunningGamesRegistry::StartMark mark, const Job& job) {
  if (!env.hooks) env.hooks = std::make_shared<GameHooks>();
  auto hooks = env.hooks;
  const std::string id = start.instance_id;

  log_info(kLogTarget, "java: {} | main class: {} | game dir: {}", start.java,
           start.main_class, path_to_utf8(start.game_dir));
  log_debug(kLogTarget, "command: {}", masked_command_line(start.args, start.access_token));

  std::string_view wrapper_text = trim_unicode_space(start.instance_wrapper);
  if (wrapper_text.empty()) wrapper_text = trim_unicode_space(start.settings_wrapper);
  WrapperCommand wrapper = parse_wrapper(wrapper_text);

  proc::Command cmd;
  if (!wrapper.words.empty()) {
    log_info(kLogTarget, "wrapper: {}", masked_wrapper(wrapper_text));
    // The wrapper's first word is the program and Java becomes one of its arguments: "nice -n 5"
    // runs nice -n 5 java, followed by the game's arguments.
    cmd.program = wrapper.words.front();
    cmd.args.assign(wrapper.words.begin() + 1, wrapper.words.end());
    cmd.args.push_back(start.java);
    cmd.args.insert(cmd.args.end(), start.args.begin(), start.args.end());
  } else {
    cmd.program = start.java;
    cmd.args = start.args;
  }
  // Set in both cases: a wrapper text of assignments alone starts Java directly, but with these
  // variables.
  cmd.env = wrapper.env;
  cmd.working_dir = start.game_dir;

  // Checked before the spawn, since a process started without a scope or registries could be
  // neither registered nor watched.
  if (!env.scope || !env.registries || env.scope->stopping()) {
    Error stopped(tr("Operace byla zrušena", "The operation was cancelled"));
    stopped.canceled = true;
    co_return stopped;
  }
  auto spawned = proc::spawn(cmd);
  if (!spawned) {
    // The system's text, under the user's language (the mark goes with this frame).
    const auto& chain = spawned.error().chain();
    Error e(chain.empty() ? std::string() : chain.back());
    e.sys = spawned.error().sys;
    // The outermost entry gives way to the translated line below. Of three entries, 2 is the base,
    // 1 is added back and 0 is left out; with one or two the loop does not run.
    for (std::size_t i = chain.size() > 1 ? chain.size() - 1 : 0; i-- > 1;) e.add_context(chain[i]);
    e.add_context(fmt::format("{} {}", tr("Hru nelze spustit:", "Cannot start"), cmd.program));
    co_return e;
  }
  proc::Process process = std::move(*spawned);
  Clock& clock = env.clock ? *env.clock : real_clock();
  // Two readings: the steady one measures the run time, which a changed system time cannot bend,
  // and the wall time below gives the stamp for lastPlayed.
  const auto start_instant = clock.now();
  const int64_t start_time = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  const pid_t pid = process.pid();
  log_info(kLogTarget, "game started, pid {}", pid);

  Registries& registries = *env.registries;
  registries.running.insert(id, RunningGamesRegistry::Entry{pid, process.signaller()}, &mark);
  // Done before the readers exist, so no line of this game can be lost to the reset.
  registries.logs.reset(id);
  if (start.on_started) start.on_started();

  // Readers and watcher first: nothing below may hold up the game's output.
  auto readers = std::make_shared<ReadersDone>(2);
  auto out_task = read_then_count(process.take_stdout(), &registries, id, start.access_token, readers);
  auto err_task = read_then_count(process.take_stderr(), &registries, id, start.access_token, readers);
  // The scope refuses work only once the module stops; the game then runs on
  // unwatched, as it would after the launcher ended.
  bool watched_all = env.scope->spawn(std::move(out_task));
  // The spawn stands before the &&, so it is tried even when an earlier one was refused.
  watched_all = env.scope->spawn(std::move(err_task)) && watched_all;
  WatchedGame watched{std::move(process), id, start_instant, start_time, start.game_dir, start.access_token, readers};
  auto watcher = watch_game(std::move(watched), env);
  watched_all = env.scope->spawn(std::move(watcher)) && watched_all;
  if (!watched_all) log_warn(kLogTarget, "game {} started while the launcher stops: not watched", id);

  registries.events.emit(event::kGameStart, Json(id));
  if (hooks->window_up() && env.settings->snapshot()->logWindowOnLaunch) hooks->open_logs_window();
  job.progress("", 1, 0);

  // lastPlayed on the record as it is now; the game runs whatever happens here.
  if (env.store) {
    auto* store = env.store;
    auto save = [store, id, start_time] {
      return store->patch(id, [start_time](instances::Instance& i) -> Status {
        i.lastPlayed = start_time;
        return {};
      });
    };
    auto saved = co_await rt::run_blocking(std::move(save));
    if (!saved) log_warn(kLogTarget, "lastPlayed of {} not saved: {}", id, saved.error().render());
  }

  if (hooks->window_up()) {
    if (start.on_launch == "hide") {
      hooks->hide_main_window();
    } else if (start.on_launch == "close") {
      // Clips and the social presence need this process while the game runs, so with either in use
      // the launcher hides instead of ending.
      if (hooks->clips_enabled() || hooks->social_signed_in()) {
        hooks->hide_main_window();
      } else {
        hooks->exit_launcher();
        co_return Status{};
      }
    }
  }

  if (!still_running(registries, id, pid)) co_return Status{};
  // A prefix test: "world:Home" is a single world, while a target without that prefix counts as a
  // server.
  const bool server_target = start.target && start.target->rfind("world:", 0) != 0;
  auto settings = env.settings->snapshot();
  if (settings->discordRpc) {
    GameHooks::Activity activity = discord_activity(start.name, start.mc_version, start.loader, start.recording_mode,
                                                    server_target, settings->streamerMode);
    auto set_presence = [hooks, activity] { hooks->discord_set_presence(activity); };
    co_await rt::run_blocking(std::move(set_presence));
  }
  if (settings->obsEnabled) {
    std::vector<std::pair<std::string, Json>> requests;
    auto scene = std::string(trim_unicode_space(settings->obsScene));
    // The scene goes first so that the recording starts on it.
    if (!scene.empty()) requests.emplace_back("SetCurrentProgramScene", Json{{"sceneName", scene}});
    if (settings->obsAutoRecord) requests.emplace_back("StartRecord", Json::object());
    if (!requests.empty()) {
      // The game already runs, so a failing OBS request must not turn the launch into an error.
      try {
        co_await hooks->obs_request(std::move(requests));
      } catch (...) {
      }
    }
  }
  // The awaits above may have outlasted a short game. Going on would start clips and a presence
  // for a game that is no longer running.
  if (!still_running(registries, id, pid)) co_return Status{};
  hooks->clips_on_game_start(start.name);
  Json presence = Json::object();
  presence["instance"] = start.name;
  presence["loader"] = start.loader;
  presence["mc"] = start.mc_version;
  presence["server"] = server_target ? Json(*start.target) : Json(nullptr);
  presence["state"] = "playing";
  hooks->social_set_presence(presence);
  co_return Status{};
}

}  // namespace zarvo::launch
