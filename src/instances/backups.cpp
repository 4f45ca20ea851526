#include "instances/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/events.hpp"
#include "contract/event_names.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "core/runtime.hpp"
#include "core/stamp.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"
#include "instances/module.hpp"
#include "logger/log.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::instances {

namespace {

constexpr std::string_view kBackupTarget = "zarvo_client_lib::backups";
constexpr int64_t kRecentSecs = 2'592'000;

std::string lower_ext(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool stored_extension(const std::string& name) {
  static const char* kStored[] = {"gz", "jar", "zip", "png", "jpg", "ogg", "mp4", "mca"};
  const std::string ext = lower_ext(name);
  return std::any_of(std::begin(kStored), std::end(kStored), [&](const char* e) { return ext == e; });
}

Error world_missing(const std::string& world) {
  return Error(tr(fmt::format("Svět {} neexistuje", world), fmt::format("World {} doesn't exist", world)));
}

Error backup_missing() { return Error(tr("Záloha neexistuje", "That backup doesn't exist")); }

Error archive_refused() {
  return Error(tr("Záloha je poškozená nebo obsahuje soubory, které do ní nepatří; nic nebylo změněno",
                  "The backup is damaged or holds files that don't belong in it; nothing was changed"));
}

bool lstat_kind(const fs::path& p, mode_t kind) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Looked at through links: a world may be a link to a folder shared elsewhere.
bool stat_kind(const fs::path& p, mode_t kind) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

Error no_space(uint64_t need, uint64_t free) {
  const uint64_t mb = 1024 * 1024;
  const uint64_t need_mb = (need + mb - 1) / mb, free_mb = free / mb;
  return Error(tr(fmt::format("Na disku není dost místa: obnova potřebuje {} MB, volných je {} MB", need_mb, free_mb),
                  fmt::format("Not enough disk space: the restore needs {} MB, {} MB are free", need_mb, free_mb)));
}

// Reads the whole archive (the program's own backup limits: a backup holds
// whatever a world or an instance held) and judges every entry; the bytes it
// unpacks to, or the refusal.
Result<uint64_t> check_backup_archive(const fs::path& archive_path,
                                      const std::function<bool(const archive::Entry&)>& allowed) {
  uint64_t total = 0;
  bool refused = false;
  Status walked = archive::for_each_entry(archive_path, archive::backup_limits(), [&](const archive::Entry& e) -> Status {
    if ((e.type != archive::EntryType::file && e.type != archive::EntryType::dir) || !allowed(e)) {
      refused = true;
      return Error("refused entry");
    }
    total += e.size;
    return {};
  });
  if (refused) return archive_refused();
  // A backup the system won't let us read is not a damaged one.
  if (!walked && walked.error().sys) return os_error(FileAction::read, archive_path, walked.error().sys);
  if (!walked) return std::move(walked).error().context(archive_refused().render());
  return total;
}

bool lexists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Status fsync_path(const fs::path& p, bool dir) {
  int fd = ::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::from_errno(err);
  return {};
}

int64_t level_time(const fs::path& world) {
  struct stat st{};
  if (::stat((world / "level.dat").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
}

void report_failed_backup(const Events& events, const std::string& id, const std::string& world, const Error& e) {
  write_log_line("WARN", kBackupTarget, fmt::format("world backup {}/{}: {}", id, world, e.render()));
  Json payload = {{"instance", id}, {"world", world}, {"error", e.render()}};
  events.emit(event::kBackupFailed, payload);
}

// name without a trailing ".zip", cut at its last "__".
// An entry name that stays where it says: no absolute name, no "." or ".."
// component, no empty component.
bool plain_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && end != name.size()) return false;
    start = end + 1;
  }
  return true;
}

std::pair<std::string, std::string> split_backup_name(std::string name) {
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0) name.resize(name.size() - 4);
  size_t cut = name.rfind("__");
  if (cut == std::string::npos) return {name, ""};
  return {name.substr(0, cut), name.substr(cut + 2)};
}

// What unpacking a backup into `target` failed with: a failure of the system
// names the folder being restored, in the user's words.
Error unpack_failure(Error e, const fs::path& target) {
  if (!e.sys || e.canceled) return e;
  return os_error(FileAction::write, target, e.sys);
}

// Moves `from` into place at `to`, keeping what was at `to` until then. A link
// at `to` is replaced itself; what it pointed to is never touched.
Status swap_in(const fs::path& from, const fs::path& to) {
  const fs::path old = to.parent_path() / ("." + temp_name(to.filename().string(), "old"));
  const bool had = lexists(to);
  if (had && ::rename(to.c_str(), old.c_str()) != 0) return os_error(FileAction::rename, to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    if (had) (void)::rename(old.c_str(), to.c_str());
    return os_error(FileAction::rename, to, err);
  }
  if (had) (void)archive::remove_tree(old);
  return {};
}

}  // namespace

uint64_t dir_size(const fs::path& path) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += dir_size(it->path());
    else total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

Result<fs::path> zip_sources(const std::vector<std::pair<fs::path, std::string>>& sources, const fs::path& dir,
                             const std::string& base, std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(FileAction::create_folder, dir, ec);
  // Hidden and unique to this writer: two backups in one second never share
  // it, and nothing lists it as an archive.
  const fs::path part = dir / ("." + temp_name(base + ".zip", "part"));
  std::vector<archive::ZipSource> inputs;
  inputs.reserve(sources.size());
  for (const auto& [path, name] : sources) inputs.push_back({path, name});
  archive::ZipWriteOptions options;
  options.stored = [](std::string_view file) { return stored_extension(std::string(file)); };
  options.level = 3;
  options.skip = [](std::string_view file) { return file == "session.lock"; };
  // A world holds the player's data and an instance the companion's secret:
  // the archive is the owner's alone, like the files it holds.
  options.mode = 0600;
  // Named as the user knows them: the file of theirs that could not be read,
  // or the archive by the name it was to get.
  const fs::path named = dir / (base + ".zip");
  options.failure = [&named](archive::ZipStep step, const fs::path& file, int err) {
    if (step == archive::ZipStep::read_source) return os_error(FileAction::read, file, err);
    return os_error(FileAction::write, named, err);
  };
  auto written = archive::write_zip(part, inputs, options, std::move(stop));
  if (!written) return std::move(written).error();
  // The game saved while the backup ran: what it removed is simply not in it.
  for (const auto& gone : written->vanished)
    write_log_line("WARN", kBackupTarget, fmt::format("backup {}: {} vanished while it was read, left out",
                                                      base, path_to_utf8(gone)));
  for (int n = 1;; ++n) {
    const fs::path final_path = dir / (n == 1 ? base + ".zip" : fmt::format("{}-{}.zip", base, n));
    // link() never replaces: an archive already there keeps its name.
    if (::link(part.c_str(), final_path.c_str()) == 0) {
      ::unlink(part.c_str());
      (void)fsync_path(dir, true);
      return final_path;
    }
    if (errno != EEXIST) {
      int e = errno;
      ::unlink(part.c_str());
      return os_error(FileAction::write, final_path, e);
    }
  }
}

Backups::Backups(InstanceStore& store, const RunningGames& running, Events events)
    : store_(store), running_(running), events_(std::move(events)) {}

fs::path Backups::backups_dir(const std::string& id) const { return store_.data_root() / "backups" / id; }

Result<std::string> Backups::zip_world(const std::string& id, const std::string& world, std::stop_token stop) {
  if (!is_safe_name(id) || !is_safe_name(world)) return world_missing(world);
  const fs::path w = store_.game_dir(id) / "saves" / world;
  // A linked world is backed up through its link: its contents, never the link.
  if (!stat_kind(w, S_IFDIR)) return world_missing(world);
  auto made = zip_sources({{w, world}}, backups_dir(id) / "worlds", fmt::format("{}__{}", world, local_stamp()),
                          std::move(stop));
  if (!made) return std::move(made).error();
  return path_to_utf8(*made);
}

Result<std::string> Backups::make_snapshot(const std::string& id, const std::string& label, std::stop_token stop) {
  if (!is_safe_name(id)) return instance_missing(id);
  const fs::path g = store_.game_dir(id);
  auto made = zip_sources({{g / "mods", "mods"},
                           {g / "config", "config"},
                           {g / ".zarvo", ".zarvo"},
                           {g / "options.txt", "options.txt"},
                           {store_.instance_dir(id) / "instance.json", "instance.json"}},
                          backups_dir(id) / "snapshots", fmt::format("{}__{}", label, local_stamp()),
                          std::move(stop));
  if (!made) return std::move(made).error();
  return path_to_utf8(*made);
}

std::vector<WorldInfo> Backups::scan_worlds(const std::string& id) const {
  std::vector<WorldInfo> out;
  if (!is_safe_name(id)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(store_.game_dir(id) / "saves", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // Our own staging and swap folders are never worlds; a player's hidden
    // world (".Test") is one like any other.
    if (leftovers::is_temporary_name(p.filename().string())) continue;
    if (!stat_kind(p, S_IFDIR) || !stat_kind(p / "level.dat", S_IFREG)) continue;
    WorldInfo w;
    w.name = path_to_utf8(p.filename());
    w.path = path_to_utf8(p);
    w.modified = level_time(p);
    w.size = dir_size(p);
    if (stat_kind(p / "icon.png", S_IFREG)) w.icon = path_to_utf8(p / "icon.png");
    out.push_back(std::move(w));
  }
  std::stable_sort(out.begin(), out.end(), [](const WorldInfo& a, const WorldInfo& b) { return a.modified > b.modified; });
  return out;
}

std::string Backups::worlds_json(const std::vector<WorldInfo>& worlds) const {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& w : worlds) {
    nlohmann::ordered_json j;
    j["name"] = w.name;
    j["path"] = w.path;
    j["modified"] = w.modified;
    j["size"] = w.size;
    j["icon"] = w.icon ? nlohmann::ordered_json(*w.icon) : nlohmann::ordered_json(nullptr);
    arr.push_back(std::move(j));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

uint64_t Backups::backup_recent_worlds(const std::string& id, std::stop_token stop) {
  const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - kRecentSecs;
  uint64_t done = 0;
  for (const WorldInfo& w : scan_worlds(id)) {
    if (stop.stop_requested()) break;
    if (w.modified == 0 || w.modified < cutoff) continue;
    auto r = zip_world(id, w.name);
    if (r) ++done;
    else report_failed_backup(events_, id, w.name, r.error());
  }
  return done;
}

Status Backups::backup_all_worlds(const std::string& id) {
  for (const WorldInfo& w : scan_worlds(id)) {
    auto r = zip_world(id, w.name);
    if (!r) {
      report_failed_backup(events_, id, w.name, r.error());
      return std::move(r).error();
    }
  }
  return {};
}

Result<std::string> Backups::pre_update_backup(const std::string& id) {
  auto snap = make_snapshot(id, "pred-aktualizaci");
  (void)backup_recent_worlds(id);
  return snap;
}

// One waiting launch: the backup's end sends into its channel from the
// blocking pool, which resumes the waiter on its own executor.
struct Backups::PendingWaiter {
  explicit PendingWaiter(const rt::asio::any_io_executor& ex) : done(ex, 1) {}
  rt::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

void Backups::start_version_change_backup(const std::string& id) {
  {
    std::lock_guard g(pending_mutex_);
    ++pending_[id];
  }
  auto done = [this, id] {
    std::vector<std::shared_ptr<PendingWaiter>> woken;
    {
      std::lock_guard g(pending_mutex_);
      if (--pending_[id] > 0) return;
      pending_.erase(id);
      auto it = waiters_.find(id);
      if (it != waiters_.end()) {
        woken = std::move(it->second);
        waiters_.erase(it);
      }
    }
    // Room for one message each, so the send never waits for its receiver.
    for (auto& w : woken) (void)w->done.try_send(boost::system::error_code());
  };
  bool started = scope_.post_blocking([this, id, done](std::stop_token stop) {
    uint64_t n = backup_recent_worlds(id, stop);
    write_log_line("INFO", "zarvo_client_lib", fmt::format("version change: backed up {} worlds of {}", n, id));
    done();
  });
  if (!started) {
    write_log_line("WARN", "zarvo_client_lib", fmt::format("version change: no backup of {}, stopping", id));
    done();
  }
}

bool Backups::stop(std::chrono::milliseconds limit) { return scope_.stop(limit); }

rt::Task<void> Backups::pending_backup_done(std::string id) {
  auto waiter = std::make_shared<PendingWaiter>(co_await rt::asio::this_coro::executor);
  {
    std::lock_guard g(pending_mutex_);
    if (pending_.count(id) == 0) co_return;
    waiters_[id].push_back(waiter);
  }
  // A cancelled wait takes its waiter back out.
  struct Forget {
    Backups* self;
    const std::string& id;
    const std::shared_ptr<PendingWaiter>& waiter;
    ~Forget() {
      std::lock_guard g(self->pending_mutex_);
      auto it = self->waiters_.find(id);
      if (it == self->waiters_.end()) return;
      std::erase(it->second, waiter);
      if (it->second.empty()) self->waiters_.erase(it);
    }
  } forget{this, id, waiter};
  co_await waiter->done.async_receive(rt::asio::use_awaitable);
}

bool Backups::has_pending_backup(const std::string& id) {
  std::lock_guard g(pending_mutex_);
  return pending_.count(id) > 0;
}

std::string Backups::list_backups_json(const std::string& id) const {
  struct Item {
    std::string file, kind, label, created;
    uint64_t size;
  };
  std::vector<Item> items;
  if (is_safe_name(id)) {
    for (const char* kind : {"worlds", "snapshots"}) {
      std::error_code ec;
      for (fs::directory_iterator it(backups_dir(id) / kind, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        struct stat st{};
        // Finished archives only: part files never end in ".zip". A hidden
        // world's backups (".Test__<stamp>.zip") are listed like the others.
        if (!name.ends_with(".zip") || leftovers::is_temporary_name(name) || ::lstat(it->path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
          continue;
        auto [label, created] = split_backup_name(name);
        items.push_back({path_to_utf8(it->path()), kind == std::string("worlds") ? "world" : "snapshot", label,
                         created, static_cast<uint64_t>(st.st_size)});
      }
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.created > b.created; });
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& i : items) {
    nlohmann::ordered_json j;
    j["file"] = i.file;
    j["kind"] = i.kind;
    j["label"] = i.label;
    j["created"] = i.created;
    j["size"] = i.size;
    arr.push_back(std::move(j));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<fs::path> Backups::backup_file_path(const std::string& id, const std::string& file) const {
  if (!is_safe_name(id) || has_nul(file)) return backup_missing();
  const fs::path p(file);
  if (!p.is_absolute()) return backup_missing();
  for (const auto& part : p)
    if (part == ".." || part == ".") return backup_missing();
  const fs::path root = backups_dir(id);
  auto rel = p.lexically_relative(root);
  // <root>/worlds/<name> or <root>/snapshots/<name>, nothing deeper.
  std::vector<fs::path> parts(rel.begin(), rel.end());
  if (parts.size() != 2 || (parts[0] != "worlds" && parts[0] != "snapshots")) return backup_missing();
  const std::string name = parts[1].string();
  if (!name.ends_with(".zip") || leftovers::is_temporary_name(name) || !lstat_kind(p, S_IFREG))
    return backup_missing();
  return p;
}

Status Backups::delete_backup(const std::string& id, const std::string& file) {
  fs::path p = ZV_TRY(backup_file_path(id, file));
  if (::unlink(p.c_str()) != 0) return os_error(FileAction::remove, p, errno);
  return {};
}

Status Backups::restore(const std::string& id, const std::string& file, std::stop_token stop) {
  fs::path p = ZV_TRY(backup_file_path(id, file));
  if (running_.is_running(id)) return game_running_error();
  if (!store_.load(id)) return instance_missing(id);
  auto lock = store_.lock_of(id);
  std::unique_lock g(*lock);
  if (p.parent_path().filename() == "worlds") return restore_world(id, p, std::move(stop));
  g.unlock();  // the record is changed through patch, which takes the lock itself
  return restore_snapshot(id, p, std::move(stop));
}

Status Backups::restore_world(const std::string& id, const fs::path& archive_path, std::stop_token stop) {
  const std::string world = split_backup_name(path_to_utf8(archive_path.filename())).first;
  if (!is_safe_name(world)) return archive_refused();
  // The whole archive is read and judged before anything changes.
  auto need = check_backup_archive(archive_path, [&world](const archive::Entry& e) {
    return e.name.starts_with(world + "/") && plain_entry_name(e.name);
  });
  if (!need) return std::move(need).error();
  const fs::path saves = store_.game_dir(id) / "saves";
  std::error_code ec;
  fs::create_directories(saves, ec);
  if (ec) return os_error(FileAction::create_folder, saves, ec);
  ZV_TRY_STATUS(check_free_space(saves, *need));
  const fs::path staging = saves / ("." + temp_name(world, "restore"));
  const fs::path target = saves / world;
  if (Status unpacked = archive::extract(archive_path, staging, archive::backup_limits(), stop); !unpacked)
    return unpack_failure(std::move(unpacked).error(), target);
  auto drop = [&] { (void)archive::remove_tree(staging); };
  // The world as it is now is kept first, also when it is a link to a folder
  // elsewhere (the link is then replaced, its folder left as it was).
  if (stat_kind(target, S_IFDIR)) {
    auto safety = zip_world(id, world, stop);
    if (!safety) {
      drop();
      return std::move(safety).error();
    }
  }
  if (stop.stop_requested()) {
    drop();
    return Error::stopped();
  }
  Status swapped = swap_in(staging / world, target);
  drop();
  return swapped;
}

Status Backups::check_free_space(const fs::path& where, uint64_t need) const {
  const auto free = free_space_ ? free_space_(where) : free_space(where);
  if (free && *free < need) return no_space(need, *free);
  return {};
}

void Backups::use_free_space(FreeSpace f) { free_space_ = std::move(f); }

Status Backups::restore_snapshot(const std::string& id, const fs::path& archive_path, std::stop_token stop) {
  bool has_record = false;
  auto need = check_backup_archive(archive_path, [&has_record](const archive::Entry& e) {
    const std::string& n = e.name;
    if (!plain_entry_name(n)) return false;
    const bool allowed = n.starts_with("mods/") || n.starts_with("config/") || n.starts_with(".zarvo/") ||
                         n == "options.txt" || n == "instance.json" || n == "mods" || n == "config" || n == ".zarvo";
    if (n == "instance.json") has_record = true;
    return allowed;
  });
  if (!need) return std::move(need).error();
  const fs::path g = store_.game_dir(id);
  ZV_TRY_STATUS(check_free_space(store_.instance_dir(id), *need));
  // Beside the game folder, on its file system, so every swap is a rename.
  const fs::path staging = store_.instance_dir(id) / ("." + temp_name("minecraft", "restore"));
  if (Status unpacked = archive::extract(archive_path, staging, archive::backup_limits(), stop); !unpacked)
    return unpack_failure(std::move(unpacked).error(), g);
  auto drop = [&] { (void)archive::remove_tree(staging); };
  std::optional<Instance> staged;
  if (has_record) {
    auto text = read_file(staging / "instance.json", uint64_t{4} << 20);
    auto parsed = text ? parse_json(*text) : Result<Json>(Error("unreadable"));
    auto decoded = parsed ? decode_instance(*parsed) : Result<Instance>(std::move(parsed).error());
    if (!decoded) {
      drop();
      return std::move(decoded).error().context(archive_refused().render());
    }
    staged = std::move(*decoded);
  }
  auto safety = make_snapshot(id, "pred-obnovou", stop);
  if (!safety) {
    drop();
    return std::move(safety).error();
  }
  // The last point where stopping leaves everything as it was.
  if (stop.stop_requested()) {
    drop();
    return Error::stopped();
  }
  for (const char* folder : {"mods", "config", ".zarvo"}) {
    const fs::path from = staging / folder;
    if (lstat_kind(from, S_IFDIR)) {
      Status st = swap_in(from, g / folder);
      if (!st) {
        drop();
        return st;
      }
    } else if (lexists(g / folder)) {
      (void)archive::remove_tree(g / folder);  // held by the safety snapshot
    }
  }
  if (lstat_kind(staging / "options.txt", S_IFREG)) {
    Status st = swap_in(staging / "options.txt", g / "options.txt");
    if (!st) {
      drop();
      return st;
    }
  }
  drop();
  if (staged) {
    // The launch settings that run programs stay the current ones: an archive
    // never chooses what the launcher executes.
    auto patched = store_.patch(id, [&](Instance& current) {
      Instance next = *staged;
      next.id = current.id;
      next.javaPath = current.javaPath;
      next.jvmArgs = current.jvmArgs;
      next.wrapperCommand = current.wrapperCommand;
      current = std::move(next);
      return Status{};
    });
    if (!patched) return std::move(patched).error();
  }
  return {};
}

}  // namespace zarvo::instances
