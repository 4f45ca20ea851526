#include "instances/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/events.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"
#include "instances/module.hpp"
#include "logger/log.hpp"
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

Error zip_error_of(zip_t* z) { return Error(zip_strerror(z)); }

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

struct ZipWriter {
  zip_t* z = nullptr;
  Status add(const fs::path& path, const std::string& name) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {};  // gone: nothing to add
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::directory_iterator it(path, ec), end;
      if (ec) return Error::from_code(ec).context(path_to_utf8(path));
      for (; it != end; it.increment(ec)) {
        if (ec) return Error::from_code(ec).context(path_to_utf8(path));
        ZV_TRY_STATUS(add(it->path(), name + "/" + path_to_utf8(it->path().filename())));
      }
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // links, devices: nothing stored
    const std::string file = path.filename().string();
    if (file == "session.lock") return {};
    zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, nullptr);
    if (!src) return zip_error_of(z).context(path_to_utf8(path));
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return zip_error_of(z).context(name);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (stored_extension(file)) zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    else zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 3);
    // 1980-01-01 00:00:00, the format's earliest time: archives of one tree are alike.
    zip_file_set_dostime(z, i, 0, (0 << 9) | (1 << 5) | 1, 0);
    zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100644) << 16);
    return {};
  }
};

int64_t level_time(const fs::path& world) {
  struct stat st{};
  if (::lstat((world / "level.dat").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
}

void report_failed_backup(const std::string& id, const std::string& world, const Error& e) {
  write_log_line("WARN", kBackupTarget, fmt::format("world backup {}/{}: {}", id, world, e.render()));
  Json payload = {{"instance", id}, {"world", world}, {"error", e.render()}};
  emit_event("backup-failed", payload);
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

// Moves `from` into place at `to`, keeping what was at `to` until then.
Status swap_in(const fs::path& from, const fs::path& to, const std::string& suffix) {
  const fs::path old = to.parent_path() / fmt::format(".{}.old-{}", to.filename().string(), suffix);
  const bool had = lexists(to);
  if (had && ::rename(to.c_str(), old.c_str()) != 0) return Error::from_errno(errno).context(path_to_utf8(to));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    if (had) (void)::rename(old.c_str(), to.c_str());
    return Error::from_errno(err).context(path_to_utf8(to));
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

std::string backup_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

Result<fs::path> zip_sources(const std::vector<std::pair<fs::path, std::string>>& sources, const fs::path& dir,
                             const std::string& base) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::from_code(ec).context(path_to_utf8(dir));
  // Hidden and unique to this writer: two backups in one second never share
  // it, and nothing lists it as an archive.
  const fs::path part = dir / fmt::format(".{}.zip.part-{}", base, unique_suffix());
  int err = 0;
  zip_t* z = zip_open(part.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return std::move(e).context(path_to_utf8(part));
  }
  ZipWriter w{z};
  for (const auto& [path, name] : sources) {
    Status st = w.add(path, name);
    if (!st) {
      zip_discard(z);
      ::unlink(part.c_str());
      return std::move(st).error();
    }
  }
  const bool empty = zip_get_num_entries(z, 0) == 0;
  if (zip_close(z) != 0) {
    Error e = zip_error_of(z);
    zip_discard(z);
    ::unlink(part.c_str());
    return e;
  }
  if (empty) {
    // libzip writes no file for an archive without entries: an empty archive
    // is the end-of-central-directory record alone.
    static const char kEmptyZip[22] = {'P', 'K', 5, 6};
    ZV_TRY_STATUS(write_file_atomic(part, std::string_view(kEmptyZip, sizeof kEmptyZip), 0644, false));
  }
  if (auto st = fsync_path(part, false); !st) {
    ::unlink(part.c_str());
    return std::move(st).error();
  }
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
      return Error::from_errno(e).context(path_to_utf8(final_path));
    }
  }
}

Backups::Backups(InstanceStore& store, const RunningGames& running) : store_(store), running_(running) {}

fs::path Backups::backups_dir(const std::string& id) const { return store_.data_root() / "backups" / id; }

Result<std::string> Backups::zip_world(const std::string& id, const std::string& world) {
  if (!is_safe_name(id) || !is_safe_name(world)) return world_missing(world);
  const fs::path w = store_.game_dir(id) / "saves" / world;
  if (!lstat_kind(w, S_IFDIR)) return world_missing(world);
  auto made = zip_sources({{w, world}}, backups_dir(id) / "worlds", fmt::format("{}__{}", world, backup_timestamp()));
  if (!made) return std::move(made).error();
  return path_to_utf8(*made);
}

Result<std::string> Backups::make_snapshot(const std::string& id, const std::string& label) {
  if (!is_safe_name(id)) return instance_missing(id);
  const fs::path g = store_.game_dir(id);
  auto made = zip_sources({{g / "mods", "mods"},
                           {g / "config", "config"},
                           {g / ".zarvo", ".zarvo"},
                           {g / "options.txt", "options.txt"},
                           {store_.instance_dir(id) / "instance.json", "instance.json"}},
                          backups_dir(id) / "snapshots", fmt::format("{}__{}", label, backup_timestamp()));
  if (!made) return std::move(made).error();
  return path_to_utf8(*made);
}

std::vector<WorldInfo> Backups::scan_worlds(const std::string& id) const {
  std::vector<WorldInfo> out;
  if (!is_safe_name(id)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(store_.game_dir(id) / "saves", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // Hidden folders are our own staging and swap folders, never worlds.
    if (p.filename().string().starts_with(".")) continue;
    if (!lstat_kind(p, S_IFDIR) || !lstat_kind(p / "level.dat", S_IFREG)) continue;
    WorldInfo w;
    w.name = path_to_utf8(p.filename());
    w.path = path_to_utf8(p);
    w.modified = level_time(p);
    w.size = dir_size(p);
    if (lstat_kind(p / "icon.png", S_IFREG)) w.icon = path_to_utf8(p / "icon.png");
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
    else report_failed_backup(id, w.name, r.error());
  }
  return done;
}

Status Backups::backup_all_worlds(const std::string& id) {
  for (const WorldInfo& w : scan_worlds(id)) {
    auto r = zip_world(id, w.name);
    if (!r) {
      report_failed_backup(id, w.name, r.error());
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

void Backups::start_version_change_backup(const std::string& id) {
  {
    std::lock_guard g(pending_mutex_);
    ++pending_[id];
  }
  auto done = [this, id] {
    std::lock_guard g(pending_mutex_);
    if (--pending_[id] <= 0) pending_.erase(id);
    pending_done_.notify_all();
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

void Backups::stop(std::chrono::milliseconds limit) { scope_.stop(limit); }

void Backups::wait_for_pending_backup(const std::string& id) {
  std::unique_lock g(pending_mutex_);
  pending_done_.wait(g, [&] { return pending_.find(id) == pending_.end(); });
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
        // Finished archives only: part files are hidden and never end in ".zip".
        if (name.starts_with(".") || !name.ends_with(".zip") || ::lstat(it->path().c_str(), &st) != 0 ||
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
  if (name.starts_with(".") || !name.ends_with(".zip") || !lstat_kind(p, S_IFREG)) return backup_missing();
  return p;
}

Status Backups::delete_backup(const std::string& id, const std::string& file) {
  fs::path p = ZV_TRY(backup_file_path(id, file));
  if (::unlink(p.c_str()) != 0) return Error::from_errno(errno);
  return {};
}

Status Backups::restore(const std::string& id, const std::string& file) {
  fs::path p = ZV_TRY(backup_file_path(id, file));
  if (running_.is_running(id)) return game_running_error();
  if (!store_.load(id)) return instance_missing(id);
  auto lock = store_.lock_of(id);
  std::unique_lock g(*lock);
  if (p.parent_path().filename() == "worlds") return restore_world(id, p);
  g.unlock();  // the record is changed through patch, which takes the lock itself
  return restore_snapshot(id, p);
}

Status Backups::restore_world(const std::string& id, const fs::path& archive_path) {
  const std::string world = split_backup_name(path_to_utf8(archive_path.filename())).first;
  if (!is_safe_name(world) || world.starts_with(".")) return archive_refused();
  // The whole archive is read and judged before anything changes.
  auto entries = archive::list(archive_path);
  if (!entries) return std::move(entries).error().context(archive_refused().render());
  for (const auto& e : *entries) {
    if (e.type != archive::EntryType::file && e.type != archive::EntryType::dir) return archive_refused();
    if (!e.name.starts_with(world + "/") || !plain_entry_name(e.name)) return archive_refused();
  }
  const fs::path saves = store_.game_dir(id) / "saves";
  std::error_code ec;
  fs::create_directories(saves, ec);
  if (ec) return Error::from_code(ec);
  const std::string suffix = unique_suffix();
  const fs::path staging = saves / fmt::format(".{}.restore-{}", world, suffix);
  ZV_TRY_STATUS(archive::extract(archive_path, staging));
  auto drop = [&] { (void)archive::remove_tree(staging); };
  const fs::path target = saves / world;
  if (lexists(target)) {
    if (lstat_kind(target, S_IFDIR)) {
      auto safety = zip_world(id, world);
      if (!safety) {
        drop();
        return std::move(safety).error();
      }
    }
  }
  Status swapped = swap_in(staging / world, target, suffix);
  drop();
  return swapped;
}

Status Backups::restore_snapshot(const std::string& id, const fs::path& archive_path) {
  auto entries = archive::list(archive_path);
  if (!entries) return std::move(entries).error().context(archive_refused().render());
  bool has_record = false;
  for (const auto& e : *entries) {
    if (e.type != archive::EntryType::file && e.type != archive::EntryType::dir) return archive_refused();
    const std::string& n = e.name;
    if (!plain_entry_name(n)) return archive_refused();
    const bool allowed = n.starts_with("mods/") || n.starts_with("config/") || n.starts_with(".zarvo/") ||
                         n == "options.txt" || n == "instance.json" || n == "mods" || n == "config" || n == ".zarvo";
    if (!allowed) return archive_refused();
    if (n == "instance.json") has_record = true;
  }
  const fs::path g = store_.game_dir(id);
  const std::string suffix = unique_suffix();
  // Beside the game folder, on its file system, so every swap is a rename.
  const fs::path staging = store_.instance_dir(id) / fmt::format(".restore-{}", suffix);
  ZV_TRY_STATUS(archive::extract(archive_path, staging));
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
  auto safety = make_snapshot(id, "pred-obnovou");
  if (!safety) {
    drop();
    return std::move(safety).error();
  }
  for (const char* folder : {"mods", "config", ".zarvo"}) {
    const fs::path from = staging / folder;
    if (lstat_kind(from, S_IFDIR)) {
      Status st = swap_in(from, g / folder, suffix);
      if (!st) {
        drop();
        return st;
      }
    } else if (lexists(g / folder)) {
      (void)archive::remove_tree(g / folder);  // held by the safety snapshot
    }
  }
  if (lstat_kind(staging / "options.txt", S_IFREG)) {
    Status st = swap_in(staging / "options.txt", g / "options.txt", suffix);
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
