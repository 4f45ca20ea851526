/*
 * Finds abandoned temporaries by the shape of their names and their age, and deletes them. The
 * sweeps list a folder, test each name with the matchers, and hand the hits to remove_old, which
 * alone decides on age, deletes and reports. sweep_at_start applies this to a fixed set of
 * folders, by default with process_start as the age limit. An unreadable or missing folder counts
 * as empty and a failed removal is just not counted, so a sweep goes on past both.
 */
#include "core/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/archive.hpp"

namespace zarvo::leftovers {

namespace {

// The kinds is_temporary_name accepts. Temporaries of a kind not listed here are never swept.
constexpr std::string_view kKinds[] = {"part", "tmp", "unpack", "old", "restore", "copy", "incoming"};

// Lower case only; an empty string is refused, so no part of a suffix may be missing.
bool all_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<pid>-<counter>-<8 hex digits>", as temp_name writes it.
bool our_suffix(std::string_view s) {
  // For 1a2b-3-0f9c21d4 the dashes are at 4 and 6, which leaves eight digits at the end. A third
  // dash would fall into that last part and fail the hex test.
  size_t a = s.find('-');
  if (a == std::string_view::npos) return false;
  size_t b = s.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view rnd = s.substr(b + 1);
  return all_hex(s.substr(0, a)) && all_hex(s.substr(a + 1, b - a - 1)) && rnd.size() == 8 && all_hex(rnd);
}

// The suffix of earlier versions: hex digits and dashes.
bool former_suffix(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

// The nanoseconds are kept so that a file made in the same second as the limit still falls on the
// right side of it.
TimePoint mtime_of(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// All names are collected before the caller deletes anything, so no folder changes while it is
// being read. An empty path, as parent_path gives for a bare file name, means the current folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (struct dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  return names;
}

bool remove_old(const fs::path& p, TimePoint before, const OnRemoved& removed) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is recognised and left alone. A time equal to the
  // limit is kept too. A folder is judged by its own time, not by that of its contents.
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || mtime_of(st) >= before) return false;
  if (!archive::remove_tree(p)) return false;
  if (removed) removed(p);
  return true;
}

size_t sweep_dir(const fs::path& dir, bool recursive, TimePoint before, int depth, const OnRemoved& removed,
                 bool former_backups) {
  // Bounds the recursion: the starting folder is depth 0, and folders down to depth 32 are still
  // swept.
  if (depth > 32) return 0;
  size_t count = 0;
  for (const auto& name : names_in(dir)) {
    const fs::path p = dir / name;
    if (is_temporary_name(name) || (former_backups && is_former_backup_temporary(name))) {
      if (remove_old(p, before, removed)) ++count;
      // A folder with a temporary's name is never entered, even when it was too new to remove: its
      // contents may be in use.
      continue;
    }
    struct stat st {};
    if (recursive && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      count += sweep_dir(p, true, before, depth + 1, removed, false);
  }
  return count;
}

}  // namespace

TimePoint process_start() {
  // Worked out once, on the first call; later calls get the same value.
  static const TimePoint start = [] {
    // Field 22 of /proc/self/stat: clock ticks since boot; /proc/stat: boot time.
    std::ifstream statf("/proc/self/stat");
    std::string line;
    std::getline(statf, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // counting fields starts after the last one.
    auto close = line.rfind(')');
    long long btime = -1;
    std::ifstream sys("/proc/stat");
    for (std::string l; std::getline(sys, l);)
      if (l.rfind("btime ", 0) == 0) btime = std::stoll(l.substr(6));
    if (close != std::string::npos && btime >= 0) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      // The fields after the command name start at number 3.
      for (int i = 3; i < 22 && rest >> field;) ++i;
      // The loop above has consumed fields 3 to 21, so the next read gets field 22. With 100 ticks
      // a second, 250 ticks are 2.5 seconds after boot.
      unsigned long long ticks = 0;
      if (rest >> ticks) {
        long hz = ::sysconf(_SC_CLK_TCK);
        if (hz > 0)
          return TimePoint(std::chrono::seconds(btime)) +
                 std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(ticks * 1'000'000 / hz));
      }
    }
    // Unknown: nothing counts as older than this process.
    return TimePoint();
  }();
  return start;
}

bool is_temporary_name(std::string_view name) {
  if (name.size() > 1 && name.front() == '.') name.remove_prefix(1);
  // The last marker counts, since the stem may contain one as well; 7 is the marker's length. In
  // a.txt.part.zarvo-1f-2-0a1b2c3d the part before it is a.txt.part: kind part, stem a.txt.
  const size_t at = name.rfind(".zarvo-");
  if (at == std::string_view::npos || !our_suffix(name.substr(at + 7))) return false;
  const std::string_view before = name.substr(0, at);
  for (std::string_view kind : kKinds) {
    // "<stem>.<kind>" with a stem of its own.
    if (before.size() > kind.size() + 1 && before.ends_with(kind) && before[before.size() - kind.size() - 1] == '.')
      return true;
  }
  return false;
}

bool is_former_backup_temporary(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  const size_t at = name.rfind(".zip.part-");
  // At least one character must stand between the leading dot and .zip.
  if (at == std::string_view::npos || at <= 1) return false;
  std::string_view rest = name.substr(at + 10);
  // libzip's temporary: the part file's name and "." and six characters.
  const size_t dot = rest.find('.');
  // The suffix has no dot of its own, so the first one starts libzip's ending: 1a-2.Xy12Z9 splits
  // into 1a-2 and the six characters Xy12Z9.
  if (dot != std::string_view::npos) {
    std::string_view x = rest.substr(dot + 1);
    if (x.size() != 6) return false;
    for (char c : x)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    rest = rest.substr(0, dot);
  }
  return former_suffix(rest);
}

size_t sweep_folder(const fs::path& dir, bool recursive, TimePoint before, const OnRemoved& removed) {
  return sweep_dir(dir, recursive, before, 0, removed, false);
}

size_t sweep_parts_of(const fs::path& target, TimePoint before, const OnRemoved& removed) {
  const std::string base = target.filename().string();
  const std::string former = base + ".part-";
  size_t count = 0;
  for (const auto& n : names_in(target.parent_path())) {
    std::string_view v = n;
    // The last marker must directly follow the target's name and .part (5 characters): for a.jar
    // it sits at 10. This keeps out temporaries of other files whose names merely begin with this
    // target's.
    const bool ours = v.size() > base.size() && v.substr(0, base.size()) == base && is_temporary_name(v) &&
                      v.substr(base.size()).starts_with(".part.zarvo-") &&
                      v.rfind(".zarvo-") == base.size() + 5;
    const bool earlier = v.size() > former.size() && v.substr(0, former.size()) == former &&
                         former_suffix(v.substr(former.size()));
    if ((ours || earlier) && remove_old(target.parent_path() / n, before, removed)) ++count;
  }
  return count;
}

size_t sweep_at_start(const fs::path& config_dir, const fs::path& data_dir, const OnRemoved& removed,
                      TimePoint before) {
  size_t n = sweep_folder(config_dir, false, before, removed);
  n += sweep_folder(data_dir, false, before, removed);
  n += sweep_folder(data_dir / "cache", false, before, removed);
  n += sweep_folder(data_dir / "java", false, before, removed);
  n += sweep_folder(data_dir / "meta", true, before, removed);
  // Instances: restores and copies of worlds stage beside their target, the
  // companion and content installs write into mods and config, backups are
  // written through part files in their own folders. Copies of instances
  // stage beside them, and removed instances are set aside there before they go.
  n += sweep_folder(data_dir / "instances", false, before, removed);
  for (const char* top : {"instances", "backups"}) {
    for (const auto& id : names_in(data_dir / top)) {
      // Hidden entries are not taken for instances; staging folders among them were dealt with by
      // the sweep of the instances folder above.
      if (id.front() == '.') continue;
      const fs::path dir = data_dir / top / id;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Compared as a string_view: == on two char pointers would compare addresses.
      if (std::string_view(top) == "instances") {
        n += sweep_folder(dir, false, before, removed);
        for (const char* sub : {"minecraft", "minecraft/saves", "minecraft/mods", "minecraft/config"})
          n += sweep_folder(dir / sub, false, before, removed);
      } else {
        // Calls sweep_dir directly because sweep_folder never looks for the former backup names.
        for (const char* sub : {"worlds", "snapshots"}) n += sweep_dir(dir / sub, false, before, 0, removed, true);
      }
    }
  }
  return n;
}

}  // namespace zarvo::leftovers
