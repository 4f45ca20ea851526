/*
 * Holds the state behind running games: which instances are starting or running, which were killed
 * on request, and their recent log lines. A launch gets a mark from try_start(), and insert()
 * swaps that mark for a running entry; a mark dropped earlier frees the instance by itself.
 * Lookups return copies, so callers work on them without holding a lock. The free functions
 * combine these registries for other modules, and the command handlers at the end are thin
 * wrappers around them.
 */
#include "launch/running.hpp"

#include <mutex>

#include <signal.h>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/invocation.hpp"
#include "commands/results.hpp"
#include "contract/args/launch.hpp"
#include "contract/event_names.hpp"
#include "launch/arguments.hpp"
#include "logger/log.hpp"

namespace zarvo::launch {

namespace {
}

// --- StartMark

RunningGamesRegistry::StartMark::StartMark(StartMark&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), token_(other.token_) {}

// The mark held so far is released first, so assigning over a live mark frees its instance.
// Without the self-check, assigning a mark to itself would clear it.
RunningGamesRegistry::StartMark& RunningGamesRegistry::StartMark::operator=(StartMark&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::move(other.id_);
    token_ = other.token_;
  }
  return *this;
}

RunningGamesRegistry::StartMark::~StartMark() { release(); }

void RunningGamesRegistry::StartMark::release() {
  // An empty or moved-from mark has no registry and does nothing here. Otherwise this locks the
  // registry's mutex, so it must not run while that mutex is held.
  if (registry_) registry_->clear_mark(id_, token_);
  registry_ = nullptr;
}

// --- RunningGamesRegistry

RunningGamesRegistry::StartMark RunningGamesRegistry::try_start(std::string_view id) {
  std::lock_guard lock(mutex_);
  std::string key(id);
  // Both maps are checked and the mark is added under one lock, so of two simultaneous launches of
  // an instance only one gets a mark.
  if (running_.count(key) || starting_.count(key)) return {};
  uint64_t token = next_token_++;
  starting_.emplace(key, token);
  return StartMark(this, std::move(key), token);
}

void RunningGamesRegistry::clear_mark(const std::string& id, uint64_t token) {
  std::lock_guard lock(mutex_);
  // Only this launch's own mark: a later launch of the same instance has its own.
  auto it = starting_.find(id);
  if (it != starting_.end() && it->second == token) starting_.erase(it);
}

void RunningGamesRegistry::insert(std::string_view id, Entry entry, StartMark* mark) {
  std::lock_guard lock(mutex_);
  std::string key(id);
  running_[key] = std::move(entry);
  if (mark && mark->registry_ == this) {
    auto it = starting_.find(mark->id_);
    if (it != starting_.end() && it->second == mark->token_) starting_.erase(it);
    // Disarmed by hand: release() would lock mutex_ again, which this function already holds.
    mark->registry_ = nullptr;
  }
}

void RunningGamesRegistry::remove(std::string_view id, pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(std::string(id));
  // If the id now belongs to pid 200, a late remove() for pid 100 leaves that entry alone.
  if (it != running_.end() && it->second.pid == pid) running_.erase(it);
}

std::optional<RunningGamesRegistry::Entry> RunningGamesRegistry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = running_.find(std::string(id));
  if (it == running_.end()) return std::nullopt;
  // The copy shares ownership of the signaller, so kill_game() can still use it after the lock is
  // gone, even if remove() runs meanwhile.
  return it->second;
}

std::vector<std::string> RunningGamesRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(running_.size());
  for (const auto& [id, entry] : running_) out.push_back(id);
  return out;
}

bool RunningGamesRegistry::is_starting(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return starting_.count(std::string(id)) > 0;
}

bool RunningGamesRegistry::is_running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  std::string key(id);
  return running_.count(key) > 0 || starting_.count(key) > 0;
}

// --- KilledGames

void KilledGames::insert(std::string_view id) {
  std::lock_guard lock(mutex_);
  ids_.emplace(id);
}

// Lookup and erase share one lock, so a mark is handed to one caller only. Repeated kills leave a
// single mark, since the ids form a set.
bool KilledGames::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

bool KilledGames::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return ids_.find(id) != ids_.end();
}

// --- GameLogs

void GameLogs::reset(std::string_view id) {
  std::lock_guard lock(mutex_);
  rings_[std::string(id)].clear();
}

void GameLogs::append(std::string_view id, std::string line) {
  std::lock_guard lock(mutex_);
  auto& ring = rings_[std::string(id)];
  // Room is made before adding: with 3000 lines stored, the oldest goes and the size stays 3000.
  if (ring.size() >= kMaxLines) ring.pop_front();
  ring.push_back(std::move(line));
}

std::vector<std::string> GameLogs::lines(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = rings_.find(std::string(id));
  if (it == rings_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// --- the module's registries

std::shared_ptr<RunningGames> running_games_view(std::shared_ptr<Registries> registries) {
  // The address is taken before the pointer is moved from. The result points at the registry
  // inside the whole but keeps the whole alive.
  RunningGames* view = &registries->running;
  return std::shared_ptr<RunningGames>(std::move(registries), view);
}

std::vector<std::string> running_instance_ids(const Registries& r) { return r.running.ids(); }

std::vector<std::string> game_log_lines(const Registries& r, std::string_view id) { return r.logs.lines(id); }

void kill_game(Registries& r, std::string_view id) {
  auto entry = r.running.find(id);
  // A launch still under way has no running entry yet, so it is not killed or marked here.
  if (!entry) return;
  // Marked before the signal is sent, so code that notices the exit can already find the mark.
  r.killed.insert(id);
  // Through the pidfd (and the game's own group, so a wrapper's children go too),
  // never through a bare pid that could have been reused or be 0.
  bool sent = entry->signaller && entry->signaller->kill_group(SIGKILL);
  write_log_line(sent ? "INFO" : "WARN", kLogTarget,
                 sent ? fmt::format("kill_game {}: SIGKILL sent to pid {}", id, entry->pid)
                      : fmt::format("kill_game {}: the game could not be signalled", id));
}

void push_game_log_line(Registries& r, std::string_view id, std::string_view line) {
  Json payload = Json::object();
  payload["instance"] = std::string(id);
  payload["line"] = std::string(line);
  // Covers both the append and the emit. Otherwise one thread could store line A before another's
  // B, yet emit A after B.
  std::lock_guard lock(r.log_order);
  r.logs.append(id, std::string(line));
  r.events.emit(event::kGameLog, payload);
}

void RunningCommands::register_commands(Dispatcher& d) {
  // The handlers capture this shared pointer rather than the module, so the registries live as
  // long as the handlers do.
  std::shared_ptr<Registries> registries = registries_;
  d.add("kill_game", sync([registries](Invocation& inv) {
    auto a = decode_args<args::KillGame>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    kill_game(*registries, id);
    // Answers null whether or not a game was running, as kill_game() reports no result.
    inv.responder.resolve(nullptr);
  }));
  d.add("running_games",
        sync([registries](Invocation& inv) { respond_string_list(inv, running_instance_ids(*registries)); }));
  d.add("game_logs", sync([registries](Invocation& inv) {
    auto a = decode_args<args::GameLogs>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    respond_string_list(inv, game_log_lines(*registries, id));
  }));
}

}  // namespace zarvo::launch
