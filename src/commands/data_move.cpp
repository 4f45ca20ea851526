#include "commands/data_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "contract/args/startup.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "logger/log.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib";
constexpr std::string_view kKept = "settings.json";
// The record of a same-disk move in the folder moved from, written before the
// first rename and removed once the setting points at the destination: a
// move killed in between is put back at the next start.
constexpr std::string_view kJournal = ".zarvo-move.json";

Error inside_error() {
  return Error(tr("Nová složka nemůže být uvnitř té staré.", "The new folder can't be inside the old one."));
}

// Whether p is base or below it, component by component.
bool within(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing "/" of base
    if (q == p.end() || *q != *b) return false;
  }
  return true;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Bytes and permission bits, through a temporary beside the target that is
// renamed over it (a target of the same name is replaced, never written
// through a link).
Status copy_regular(const fs::path& from, const fs::path& to, const std::stop_token& stop) {
  FdGuard in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return os_error(FileAction::read, from, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_error(FileAction::read, from, errno);
  const fs::path tmp = to.parent_path() / ("." + temp_name(to.filename().string(), "move"));
  FdGuard out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) return os_error(FileAction::write, to, errno);
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (stop.stop_requested()) return fail(Error::stopped());
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(FileAction::read, from, errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error(FileAction::write, to, errno));
      off += w;
    }
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0 || ::fsync(out.fd) != 0) return fail(os_error(FileAction::write, to, errno));
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(os_error(FileAction::write, to, errno));
  }
  out.fd = -1;
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(os_error(FileAction::write, to, errno));
  return {};
}

// A link recreated as the same link (its target text unchanged).
Status copy_link(const fs::path& from, const fs::path& to) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(from.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return os_error(FileAction::read, from, errno);
  if (::symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
    return os_error(FileAction::write, to, errno);
  return {};
}

struct Copier {
  const MoveHooks& hooks;
  // Entries the copy made where nothing was, in the order made.
  std::vector<fs::path> created;
  // Files and links of the destination the copy replaced, kept aside (aside,
  // original name) until the move has finished.
  std::vector<std::pair<fs::path, fs::path>> aside;

  // A file or link already at `to` goes aside, so that a failed move can put
  // it back; a new name is noted as made.
  Status make_room(const fs::path& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) {
      created.push_back(to);
      return {};
    }
    if (S_ISDIR(st.st_mode)) return os_error(FileAction::copy, to, EISDIR);
    const fs::path kept = to.parent_path() / ("." + temp_name(to.filename().string(), "aside"));
    if (int err = rename_noreplace(to, kept); err != 0) return os_error(FileAction::rename, to, err);
    aside.emplace_back(kept, to);
    created.push_back(to);
    return {};
  }

  // Removes what the copy made and puts back what it replaced.
  void undo() {
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)remove_tree(*it);
    for (auto it = aside.rbegin(); it != aside.rend(); ++it)
      if (::rename(it->first.c_str(), it->second.c_str()) != 0)
        log_error(kTarget, "data move: {} could not be put back", path_to_utf8(it->second));
  }

  // The move finished: what was replaced goes.
  void drop_aside() {
    for (const auto& [kept, original] : aside) (void)remove_tree(kept);
  }

  Status file(const fs::path& from, const fs::path& to) {
    if (hooks.stop.stop_requested()) return Error::stopped();
    if (hooks.before_file)
      if (auto s = hooks.before_file(from); !s) return s;
    if (auto s = make_room(to); !s) return s;
    return copy_regular(from, to, hooks.stop);
  }

  Status link(const fs::path& from, const fs::path& to, const std::optional<std::string>& text = std::nullopt) {
    if (auto s = make_room(to); !s) return s;
    if (text) {
      if (::symlink(text->c_str(), to.c_str()) != 0) return os_error(FileAction::write, to, errno);
      return {};
    }
    return copy_link(from, to);
  }

  // Merges from into to: folders made, files copied, links kept as links.
  // A folder that cannot be listed or an entry that cannot be examined fails
  // the copy: nothing is left behind unnoticed.
  Status tree(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return os_error(FileAction::read, from, errno);
    if (::mkdir(to.c_str(), (st.st_mode & 07777) | 0700) == 0) created.push_back(to);
    else if (errno != EEXIST) return os_error(FileAction::create_folder, to, errno);
    struct stat made {};
    if (::lstat(to.c_str(), &made) != 0 || !S_ISDIR(made.st_mode)) return os_error(FileAction::create_folder, to, ENOTDIR);
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return os_error(FileAction::read, from, ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return os_error(FileAction::read, from, ec);
      if (hooks.stop.stop_requested()) return Error::stopped();
      const fs::path src = it->path();
      const fs::path dst = to / src.filename();
      struct stat e {};
      if (::lstat(src.c_str(), &e) != 0) return os_error(FileAction::read, src, errno);
      Status s;
      if (S_ISDIR(e.st_mode)) s = tree(src, dst);
      else if (S_ISLNK(e.st_mode)) s = link(src, dst);
      else if (S_ISREG(e.st_mode)) s = file(src, dst);
      else log_warn(kTarget, "data move: {} is no file, folder or link; not moved", path_to_utf8(src));
      if (!s) return s;
    }
    if (ec) return os_error(FileAction::read, from, ec);
    return {};
  }
};

// The text a top-level link needs at the destination to show what it showed
// in the old folder: a relative target that leaves the old folder would
// dangle after the move, so it becomes absolute; anything else stays.
std::optional<std::string> moved_link_text(const fs::path& old_dir, const fs::path& link) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return std::nullopt;
  const fs::path text(std::string(buf.data(), static_cast<size_t>(n)));
  if (text.is_absolute()) return std::nullopt;
  const fs::path where = (old_dir / text).lexically_normal();
  if (within(where, old_dir.lexically_normal())) return std::nullopt;
  return where.string();
}

// A link recreated with the given text, the old one removed.
Status relink(const fs::path& from, const fs::path& to, const std::string& text) {
  if (::symlink(text.c_str(), to.c_str()) != 0) return os_error(FileAction::write, to, errno);
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return os_error(FileAction::remove, from, err);
  }
  return {};
}

Status write_journal(const fs::path& old_dir, const fs::path& dest, const std::vector<fs::path>& entries) {
  Json names = Json::array();
  for (const auto& e : entries) names.push_back(e.filename().string());
  Json doc{{"from", old_dir.string()}, {"to", dest.string()}, {"names", std::move(names)}};
  if (Status w = write_file_atomic(old_dir / std::string(kJournal), dump_json(doc), 0600, false); !w)
    return file_failure(std::move(w).error(), FileAction::write, old_dir / std::string(kJournal));
  return {};
}

void drop_journal(const fs::path& old_dir) {
  if (::unlink((old_dir / std::string(kJournal)).c_str()) != 0 && errno != ENOENT)
    log_warn(kTarget, "data move: its record {} could not be removed", path_to_utf8(old_dir / std::string(kJournal)));
  (void)sync_folder(old_dir);
}

// The folders create_directories would make for dest, outermost first.
std::vector<fs::path> missing_folders(const fs::path& dest) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::path p = dest; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    out.insert(out.begin(), p);
  }
  return out;
}

// The nearest existing folder at or above p.
fs::path existing_ancestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec) && p != p.parent_path()) p = p.parent_path();
  return p;
}

}  // namespace

Result<std::shared_ptr<void>> DataFolderGate::enter(const CommandInfo& command) {
  if (command.name == kMoveCommand) return std::shared_ptr<void>();
  return enter_writer();
}

Result<std::shared_ptr<void>> DataFolderGate::enter_writer() {
  std::lock_guard lock(state_->mutex);
  if (state_->moving) return Error(tr("Právě se přesouvá datová složka", "The data folder is being moved"));
  ++state_->writers;
  // Points at the state (never null, so a holder can tell it has one); only
  // its end matters.
  auto state = state_;
  return std::shared_ptr<void>(state.get(), [state](void*) {
    std::lock_guard l(state->mutex);
    --state->writers;
  });
}

Status DataFolderGate::begin_move() {
  std::lock_guard lock(state_->mutex);
  if (state_->moving) return Error(tr("Právě se přesouvá datová složka", "The data folder is being moved"));
  if (state_->writers > 0)
    return Error(tr("Počkej, až doběhnou stahování a zálohy", "Wait until downloads and backups finish"));
  state_->moving = true;
  return {};
}

void DataFolderGate::end_move() {
  std::lock_guard lock(state_->mutex);
  state_->moving = false;
}

bool DataFolderGate::moving() const {
  std::lock_guard lock(state_->mutex);
  return state_->moving;
}

Status check_move_destination(const fs::path& old_dir, const fs::path& dest) {
  if (within(dest.lexically_normal(), old_dir.lexically_normal())) return inside_error();
  if (within(resolved(dest), resolved(old_dir))) return inside_error();
  return {};
}

Status move_data_folder(const fs::path& old_dir, const fs::path& dest, const MoveHooks& hooks) {
  auto save = [&]() -> Status { return hooks.save ? hooks.save() : Status{}; };
  struct stat old_st {};
  // Nothing to move: only the setting changes.
  if (::stat(old_dir.c_str(), &old_st) != 0 || !S_ISDIR(old_st.st_mode)) return save();
  const fs::path old_real = resolved(old_dir);

  std::vector<fs::path> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(old_dir, ec);
    if (ec) return os_error(FileAction::read, old_dir, ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return os_error(FileAction::read, old_dir, ec);
      if (it->path().filename() != kKept && it->path().filename() != kJournal) entries.push_back(it->path());
    }
    if (ec) return os_error(FileAction::read, old_dir, ec);
  }
  // Every target is judged where it really is: one that reaches the old
  // folder would be copied onto itself and then cleared.
  for (const auto& e : entries)
    if (within(resolved(dest / e.filename()), old_real) || within(old_real, resolved(dest / e.filename())))
      return inside_error();

  // What the move made, removed again when it does not finish.
  const std::vector<fs::path> made_folders = missing_folders(dest);
  auto remove_made_folders = [&] {
    if (!made_folders.empty()) (void)remove_tree(made_folders.front());
  };
  {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return os_error(FileAction::create_folder, dest, ec);
  }

  // One file system and no name taken at the destination: renames, each
  // whole or not at all, put back in reverse when one fails.
  struct stat dest_st {};
  bool same_fs = ::stat(existing_ancestor(dest).c_str(), &dest_st) == 0 && dest_st.st_dev == old_st.st_dev;
  if (same_fs) {
    for (const auto& e : entries) {
      struct stat t {};
      if (::lstat((dest / e.filename()).c_str(), &t) == 0) same_fs = false;
    }
  }
  if (hooks.progress) hooks.progress(tr("Přesouvám data", "Moving data"), 0, 1);
  if (same_fs) {
    // Written down first: a kill between the renames and the setting's save
    // leaves the entries split between two folders, which the next start
    // puts back (finish_interrupted_move).
    if (Status journal = write_journal(old_dir, dest, entries); !journal) {
      remove_made_folders();
      return journal;
    }
    std::vector<fs::path> renamed;
    auto put_back = [&] {
      for (auto it = renamed.rbegin(); it != renamed.rend(); ++it)
        if (rename_noreplace(dest / it->filename(), *it) != 0)
          log_error(kTarget, "data move: {} could not be put back from {}", path_to_utf8(*it),
                    path_to_utf8(dest / it->filename()));
      remove_made_folders();
      drop_journal(old_dir);
    };
    for (const auto& e : entries) {
      if (hooks.stop.stop_requested()) {
        put_back();
        return Error::stopped();
      }
      if (hooks.before_file)
        if (auto s = hooks.before_file(e); !s) {
          put_back();
          return s;
        }
      // Links move as links; one whose relative target would dangle at the
      // destination is made anew pointing where it pointed.
      struct stat lst {};
      std::optional<std::string> text;
      if (::lstat(e.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) text = moved_link_text(old_dir, e);
      if (text) {
        if (Status s = relink(e, dest / e.filename(), *text); !s) {
          put_back();
          return s;
        }
      } else if (int err = rename_noreplace(e, dest / e.filename()); err != 0) {
        put_back();
        return os_error(FileAction::rename, e, err);
      }
      renamed.push_back(e);
    }
    (void)sync_folder(dest);
    if (auto s = save(); !s) {
      put_back();
      return s;
    }
    drop_journal(old_dir);
    return {};
  }

  Copier copier{hooks, {}, {}};
  std::vector<fs::path> copied;  // sources copied whole
  auto undo = [&] {
    copier.undo();
    remove_made_folders();
  };
  for (const auto& e : entries) {
    const fs::path target = dest / e.filename();
    struct stat lst {};
    if (::lstat(e.c_str(), &lst) != 0) {
      undo();
      return os_error(FileAction::read, e, errno);
    }
    struct stat st {};
    const bool followed = ::stat(e.c_str(), &st) == 0;
    Status s;
    // A top-level link to a folder is copied as the folder it shows; a
    // dangling one is kept as a link.
    if (followed && S_ISDIR(st.st_mode)) s = copier.tree(e, target);
    else if (followed && S_ISREG(st.st_mode)) s = copier.file(e, target);
    else if (S_ISLNK(lst.st_mode)) s = copier.link(e, target, moved_link_text(old_dir, e));
    else log_warn(kTarget, "data move: {} is no file, folder or link; not moved", path_to_utf8(e));
    if (!s) {
      undo();
      return s;
    }
    copied.push_back(e);
  }
  if (auto s = save(); !s) {
    undo();
    return s;
  }
  copier.drop_aside();
  // Only what was copied whole leaves the old folder; links there go as links.
  for (const auto& e : copied)
    if (auto r = remove_tree(e); !r) log_warn(kTarget, "data move: {}", r.error().render());
  return {};
}

size_t finish_interrupted_move(const fs::path& data_dir) {
  const fs::path journal = data_dir / std::string(kJournal);
  auto text = read_file(journal, 16 << 20);
  if (!text) return 0;
  auto doc = parse_json(*text, {.max_depth = 8});
  const Json* to = doc && doc->is_object() ? json_find(*doc, "to") : nullptr;
  const Json* from = doc && doc->is_object() ? json_find(*doc, "from") : nullptr;
  const Json* names = doc && doc->is_object() ? json_find(*doc, "names") : nullptr;
  size_t back = 0;
  // A record of a move from another folder is stale: that move finished.
  if (to && to->is_string() && from && from->is_string() && names && names->is_array() &&
      fs::path(from->get<std::string>()).lexically_normal() == data_dir.lexically_normal()) {
    const fs::path dest(to->get<std::string>());
    for (const Json& n : *names) {
      if (!n.is_string()) continue;
      const std::string name = n.get<std::string>();
      // One plain name, as the move wrote it; nothing else is followed.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || has_nul(name)) continue;
      struct stat st {};
      if (::lstat((data_dir / name).c_str(), &st) == 0 || ::lstat((dest / name).c_str(), &st) != 0) continue;
      if (int err = rename_noreplace(dest / name, data_dir / name); err != 0) {
        log_error(kTarget, "data move: {} could not be put back from {}: {}", path_to_utf8(data_dir / name),
                  path_to_utf8(dest / name), os_cause_text(err));
        continue;
      }
      ++back;
    }
    if (back > 0)
      log_warn(kTarget, "data move to {} was interrupted; {} entries put back into {}", path_to_utf8(dest), back,
               path_to_utf8(data_dir));
  }
  drop_journal(data_dir);
  return back;
}

void DataMove::register_commands(Dispatcher& d) {
  d.add(kMoveCommand, task([this](Invocation& inv, Job& job) -> rt::Task<Status> {
          auto a = decode_args<args::MoveDataDir>(inv);
          if (!a) co_return Status{};
          const fs::path dest(a->dest);
          if (a->dest.empty() || has_nul(a->dest) || !dest.is_absolute())
            co_return Error(tr("Nová složka musí být celá cesta", "The new folder must be a full path"));
          if (deps_.games_running && deps_.games_running()) co_return Error(tr("Nejdřív zavři hru.", "Close the game first."));
          if (auto begun = deps_.gate->begin_move(); !begun) co_return begun;
          struct EndMove {
            DataFolderGate* gate;
            ~EndMove() { gate->end_move(); }
          } end_move{deps_.gate};
          const fs::path old_dir = deps_.settings->data_dir();
          // A batch's record still on its way would land in the old folder
          // while it is copied, or after.
          if (deps_.settle) co_await rt::run_blocking(deps_.settle);
          if (auto inside = check_move_destination(old_dir, dest); !inside) co_return inside;

          job.set_task("move-data");
          SettingsStore* settings = deps_.settings;
          // The folder moved away from, as the setting held it ("" for the
          // default) and as a path.
          const std::string old_setting = settings->snapshot()->dataDir;
          const std::string old_text = path_to_utf8(old_dir);
          auto before_file = before_file_;
          // Made outside the co_await: g++ 12 destroys a temporary there twice,
          // and this one owns a copy of the hook.
          auto work = [&, before_file](std::stop_token stop) {
            MoveHooks hooks;
            hooks.stop = stop;
            hooks.before_file = before_file;
            hooks.progress = [&job](std::string_view label, uint64_t done, uint64_t total) {
              job.progress(label, done, total);
            };
            hooks.save = [&] { return settings->update([&](Settings& s) { s.dataDir = a->dest; }); };
            return move_data_folder(old_dir, dest, hooks);
          };
          Status moved = co_await rt::run_blocking(std::move(work));
          if (!moved) co_return moved;
          {
            std::lock_guard lock(moved_mutex_);
            moved_ = Moved{old_setting, old_text, a->dest};
          }
          job.progress("", 1, 0);
          co_return Status{};
        }));
}

void DataMove::keep_moved_folder(Settings& incoming) const {
  std::lock_guard lock(moved_mutex_);
  if (!moved_ || incoming.dataDir == moved_->to) return;
  // An empty text is the default folder, which the move left too.
  const bool stale = incoming.dataDir.empty() || incoming.dataDir == moved_->from_setting ||
                     (!incoming.dataDir.empty() &&
                      fs::path(incoming.dataDir).lexically_normal() == fs::path(moved_->from_path).lexically_normal());
  if (!stale) return;
  log_warn(kTarget, "save_settings still carried the data folder moved away from ({}); keeping {}", moved_->from_path,
           moved_->to);
  incoming.dataDir = moved_->to;
}

}  // namespace zarvo
