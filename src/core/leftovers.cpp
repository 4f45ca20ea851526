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

bool is_suffix(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

// "<stem><marker><suffix>" with a non-empty stem and a suffix of our shape.
bool marked(std::string_view name, std::string_view marker, std::string_view end = {}) {
  if (!end.empty()) {
    if (name.size() <= end.size() || name.substr(name.size() - end.size()) != end) return false;
    name.remove_suffix(end.size());
  }
  size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return false;
  return is_suffix(name.substr(at + marker.size()));
}

TimePoint mtime_of(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

size_t sweep_dir(const fs::path& dir, bool recursive, TimePoint before, int depth) {
  if (depth > 32) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : names) {
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (is_temporary_name(name) && !S_ISLNK(st.st_mode)) {
      if (mtime_of(st) < before && archive::remove_tree(p)) ++removed;
      continue;
    }
    if (recursive && S_ISDIR(st.st_mode)) removed += sweep_dir(p, true, before, depth + 1);
  }
  return removed;
}

}  // namespace

TimePoint process_start() {
  static const TimePoint start = [] {
    // Field 22 of /proc/self/stat: clock ticks since boot; /proc/stat: boot time.
    std::ifstream statf("/proc/self/stat");
    std::string line;
    std::getline(statf, line);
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
  if (marked(name, ".part-") || marked(name, ".tmp-") || marked(name, ".incoming-", ".json")) return true;
  if (name.size() > 1 && name.front() == '.') {
    const std::string_view rest = name.substr(1);
    // A snapshot restore stages the whole of it as ".restore-<suffix>".
    if (rest.starts_with("restore-") && is_suffix(rest.substr(8))) return true;
    return marked(rest, ".unpack-") || marked(rest, ".old-") || marked(rest, ".restore-") || marked(rest, ".copy-");
  }
  return false;
}

size_t sweep_folder(const fs::path& dir, bool recursive, TimePoint before) {
  return sweep_dir(dir, recursive, before, 0);
}

size_t sweep_parts_of(const fs::path& target, TimePoint before) {
  const std::string prefix = target.filename().string() + ".part-";
  DIR* d = ::opendir(target.parent_path().empty() ? "." : target.parent_path().c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n.size() > prefix.size() && n.substr(0, prefix.size()) == prefix && is_suffix(n.substr(prefix.size())))
      names.emplace_back(n);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& n : names) {
    const fs::path p = target.parent_path() / n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || mtime_of(st) >= before) continue;
    if (archive::remove_tree(p)) ++removed;
  }
  return removed;
}

size_t sweep_at_start(const fs::path& config_dir, const fs::path& data_dir) {
  const TimePoint before = process_start();
  size_t n = sweep_folder(config_dir, false, before);
  n += sweep_folder(data_dir, false, before);
  n += sweep_folder(data_dir / "cache", false, before);
  n += sweep_folder(data_dir / "java", false, before);
  n += sweep_folder(data_dir / "meta", true, before);
  // Instances: restores and copies of worlds stage beside their target, backups
  // are written through part files in their own folders.
  for (const char* top : {"instances", "backups"}) {
    DIR* d = ::opendir((data_dir / top).c_str());
    if (!d) continue;
    std::vector<std::string> ids;
    while (struct dirent* ent = ::readdir(d))
      if (ent->d_name[0] != '.') ids.emplace_back(ent->d_name);
    ::closedir(d);
    for (const auto& id : ids) {
      const fs::path dir = data_dir / top / id;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (std::string_view(top) == "instances") {
        n += sweep_folder(dir, false, before);
        n += sweep_folder(dir / "minecraft", false, before);
        n += sweep_folder(dir / "minecraft" / "saves", false, before);
      } else {
        n += sweep_folder(dir / "worlds", false, before);
        n += sweep_folder(dir / "snapshots", false, before);
      }
    }
  }
  return n;
}

}  // namespace zarvo::leftovers
