/*
 * Finds mods folders in a tree of launcher profiles and turns one of them into a new Fabric
 * instance. The walk keeps each mods folder that holds a jar and takes its label and game version
 * from the path alone, without opening a file in it. The import makes its checks first, then
 * creates the instance in the store, copies the jars one by one while hashing them, and last
 * copies the config folder that sits beside the mods folder. An error after the instance is
 * created returns without removing it. Walk and import list jars with the same function, so they
 * agree on what counts as a mod.
 */
#include "packs/lunar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "packs/shared_pack.hpp"
#include "packs/read_helpers.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

namespace fs = std::filesystem;
using detail::kTarget;

namespace {

// Empty text is not a number, which is what makes "1." and "1.20." fail in lunar_version_name.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the text after the last dot counts, in any case; a name whose last dot is its first
// character has no stem and is refused.
bool is_jar_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return detail::lower(name.substr(dot + 1)) == "jar";
}

bool is_mods_name(std::string_view name) { return name.size() == 4 && detail::lower(name) == "mods"; }

// Climbs from the mods folder towards the root and gives the first part that reads as a version,
// so the nearest one wins: "/p/1.8/1.20.1/mods" gives "1.20.1".
std::optional<std::string> version_of(const fs::path& mods) {
  for (fs::path p = mods;;) {
    const std::string part = !p.empty() && p == p.root_path() ? std::string("/") : p.filename().string();
    if (is_valid_utf8(part) && lunar_version_name(part)) return part;
    fs::path parent = p.parent_path();
    // The parent of a root is the root itself, so equality ends the climb of an absolute path and
    // emptiness that of a relative one.
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::string display_name(const fs::path& profiles, const fs::path& mods) {
  const fs::path profile = mods.parent_path();
  std::string rel;
  // Compares whole path parts, not characters, so a sibling "profiles2" is not taken for a folder
  // below "profiles". After a full match b stands at the first part below profiles; a folder
  // elsewhere keeps its whole path as the name.
  auto [a, b] = std::mismatch(profiles.begin(), profiles.end(), profile.begin(), profile.end());
  if (a == profiles.end()) {
    fs::path r;
    for (; b != profile.end(); ++b) r /= *b;
    rel = r.string();
  } else {
    rel = profile.string();
  }
  rel = utf8_lossy(rel);
  std::string out;
  for (char c : rel) out += c == '\\' ? std::string(" / ") : std::string(1, c);
  return out.empty() ? "Lunar" : out;
}

// The version floor of Fabric mods from Lunar: 1.x below 16 is refused; text
// that does not read as a number passes.
bool below_floor(std::string_view version) {
  // "1.8.9" leaves the minor part "8" and is refused, "1.16.5" leaves "16" and passes, and "26.1"
  // passes here because it lacks the "1." start.
  if (!version.starts_with("1.")) return false;
  std::string_view minor = version.substr(2);
  minor = minor.substr(0, minor.find('.'));
  // from_chars accepts no leading plus, so one is dropped first.
  if (minor.starts_with('+')) minor.remove_prefix(1);
  if (!all_digits(minor)) return false;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), n);
  // Digits too large for uint32_t end here and pass like any other text that is no number.
  if (ec != std::errc() || end != minor.data() + minor.size()) return false;
  return n < 16;
}

// Copies one regular file (a link is refused) to dest through a temporary
// beside it, and gives its SHA-1.
Result<std::string> copy_jar(const fs::path& from, const fs::path& dest, const std::stop_token& stop) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return os_error(FileAction::copy, from, errno);
  struct stat st{};
  // The check is made on the open descriptor, so it judges the very file that is read below, even
  // if the path is replaced meanwhile.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return os_error(FileAction::copy, from, EINVAL);
  }
  // The temporary lies in dest's own folder because a rename cannot cross file systems; O_EXCL
  // below makes the open fail rather than reuse a file of that name.
  const fs::path tmp = dest.parent_path() / ("." + temp_name(dest.filename().string(), "part"));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return os_error(FileAction::write, dest, err);
  }
  digest::Hasher sha1(digest::Algo::sha1);
  std::array<char, 1 << 16> buf;
  int err = 0;
  for (;;) {
    if (stop.stop_requested()) {
      err = ECANCELED;
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    sha1.update(buf.data(), static_cast<size_t>(n));
    // A write may take fewer bytes than asked, so the loop goes on from where the last one ended.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    // The break on a write error leaves only the inner loop; this one ends the reading.
    if (err) break;
  }
  ::close(in);
  // The data is flushed before the rename, so the final name does not appear ahead of its content.
  // From here on the first error is kept and later steps are skipped, except that out is closed in
  // every case.
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (!err && std::rename(tmp.c_str(), dest.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    // ECANCELED stands for a stop asked for between two reads; the canceled flag lets callers tell
    // it from a failed copy.
    if (err == ECANCELED) {
      Error e(tr("Zrušeno", "Canceled"));
      e.canceled = true;
      return e;
    }
    return os_error(FileAction::copy, from, err);
  }
  return sha1.finish();
}

}  // namespace

bool lunar_version_name(std::string_view name) {
  // ^1\.\d+(\.\d+)?$ or ^2\d\.\d+(\.\d+)?$
  std::string_view rest;
  if (name.starts_with("1.")) {
    rest = name.substr(2);
  } else if (name.size() >= 3 && name[0] == '2' && name[1] >= '0' && name[1] <= '9' && name[2] == '.') {
    rest = name.substr(3);
  } else {
    return false;
  }
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

// A folder that cannot be opened gives an empty list, and an error midway ends the listing with
// what was found so far.
std::vector<fs::path> list_jar_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_jar_name(p.filename().string())) continue;
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
  }
  return out;
}

std::optional<fs::path> lunar_profiles_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".lunarclient" / "profiles";
}

// Walks depth first over its own stack instead of recursing. A stop is looked at between folders
// and gives the profiles found so far, not an error.
std::vector<LunarProfile> lunar_profiles(const fs::path& profiles, std::stop_token stop) {
  std::vector<LunarProfile> found;
  std::vector<std::pair<fs::path, int>> stack{{profiles, 0}};
  while (!stack.empty() && !stop.stop_requested()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      std::error_code sec;
      // status follows links, so a linked profile folder is walked too; the depth limit below ends
      // a loop of links.
      if (!fs::is_directory(fs::status(entry, sec)) || sec) continue;
      const std::string name = entry.filename().string();
      if (is_mods_name(name)) {
        const auto jars = list_jar_files(entry);
        if (jars.empty()) continue;
        found.push_back({utf8_lossy(entry.string()), display_name(profiles, entry), version_of(entry), jars.size()});
        continue;
      }
      // A folder at depth 5 is still listed, so a mods folder at depth 6 is found, but nothing
      // deeper is walked.
      if (depth < 5) stack.emplace_back(entry, depth + 1);
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

std::string lunar_profiles_json(const std::vector<LunarProfile>& profiles) {
  std::string out = "[";
  for (const auto& p : profiles) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"path":{},"name":{},"mcVersion":{},"mods":{}}})", dump_json(Json(p.path)),
                       dump_json(Json(p.name)), p.mcVersion ? dump_json(Json(*p.mcVersion)) : "null", p.mods);
  }
  return out + "]";
}

Result<LunarCopy> import_lunar_files(instances::InstanceStore& store, const fs::path& mods,
                                     const std::string& mc_version, const std::string& name,
                                     std::stop_token stop) {
  struct stat st{};
  // lstat does not follow links, so a path that is itself a link counts as a folder without mods.
  const bool folder = ::lstat(mods.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const auto jars = folder ? list_jar_files(mods) : std::vector<fs::path>{};
  if (jars.empty()) return Error(tr("V téhle složce nejsou žádné mody (.jar)", "There are no mods (.jar) in this folder"));
  const std::string version(trim_unicode_space(mc_version));
  if (version.empty()) return Error(tr("Vyber verzi Minecraftu", "Pick a Minecraft version"));
  if (below_floor(version))
    return Error(tr("Fabric mody z Lunaru jdou až od Minecraftu 1.16.5",
                    "Fabric mods from Lunar need Minecraft 1.16.5 or newer"));
  std::string title(trim_unicode_space(name));
  if (title.empty()) title = fmt::format("Lunar {}", mc_version);

  instances::Instance draft;
  draft.name = title;
  draft.icon = "gamepad";
  draft.mcVersion = version;
  draft.loader = "fabric";
  auto made = store.create(draft);
  if (!made) return std::move(made).error();
  LunarCopy out{*made, {}};
  const fs::path game = store.game_dir(made->id);
  std::error_code ec;
  fs::create_directories(game / "mods", ec);
  if (ec) return os_error(FileAction::create_folder, game / "mods", ec);
  for (const fs::path& jar : jars) {
    const std::string file = jar.filename().string();
    if (file.empty()) continue;
    auto sha1 = copy_jar(jar, game / "mods" / file, stop);
    if (!sha1) return std::move(sha1).error();
    out.hashes.emplace_back("mods/" + file, std::move(*sha1));
  }
  // The profile's config comes along; links in it are skipped, and a config
  // that cannot be copied whole leaves the instance as it is.
  const fs::path config = mods.parent_path() / "config";
  if (::lstat(config.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    CopyControl control;
    control.stop = stop;
    if (Status copied = copy_dir_recursive(config, game / "config", control); !copied)
      log_warn(kTarget, "lunar {}: config not copied whole: {}", made->id, copied.error().render());
  }
  return out;
}

}  // namespace zarvo::packs
