#include "launch/natives.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "java/java.hpp"
#include "launch/arguments.hpp"
#include "logger/log.hpp"
#include "minecraft/versions.hpp"
#include "settings/os_error.hpp"

namespace zarvo::launch {

namespace {

bool lexists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The entries of one jar that are to land in the natives folder: entry name
// and bare file name, archive order, each file name once.
struct Wanted {
  std::string entry;
  std::string file;
};

std::vector<Wanted> wanted_entries(const std::vector<archive::Entry>& entries, const fs::path& natives_dir) {
  std::vector<Wanted> out;
  std::set<std::string, std::less<>> names;
  for (const auto& e : entries) {
    if (e.type != archive::EntryType::file) continue;
    const std::string& name = e.name;
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    if (name.size() >= 8 && name.starts_with("META-INF")) continue;
    const size_t slash = name.rfind('/');
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    // "..", "." and the like name no file of their own.
    if (!is_single_component(file)) continue;
    if (!names.insert(file).second) continue;
    // Present files are never replaced.
    if (lexists(natives_dir / file)) continue;
    out.push_back(Wanted{name, std::move(file)});
  }
  return out;
}

Status extract_jar(const fs::path& jar, const fs::path& natives_dir) {
  const std::string jar_text = path_to_utf8(jar);
  if (has_nul(jar)) return os_error(FileAction::open, jar, EINVAL);
  {
    int fd = ::open(jar.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(FileAction::open, jar, errno);
    ::close(fd);
  }
  auto entries = archive::list(jar);
  if (!entries) return std::move(entries).error().context(jar_text);
  std::vector<Wanted> wanted = wanted_entries(*entries, natives_dir);
  // The usual warm launch: everything is there, nothing is unpacked.
  if (wanted.empty()) return {};

  // The archive module unpacks only beneath the staging folder; the files are
  // then moved up by their bare names.
  const fs::path staging = archive::staging_path_for(natives_dir);
  Status result = archive::extract_into(jar, staging);
  if (!result) {
    (void)archive::remove_tree(staging);
    return std::move(result).error().context(jar_text);
  }
  for (const auto& w : wanted) {
    auto from = join_under(staging, w.entry);
    if (!from) continue;
    struct stat st {};
    if (::lstat(from->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const fs::path to = natives_dir / w.file;
    // Never over a file (or link) that appeared meanwhile.
    if (const int err = rename_noreplace(*from, to); err != 0 && err != EEXIST) {
      result = os_error(FileAction::write, to, err);
      break;
    }
  }
  (void)archive::remove_tree(staging);
  return result;
}

// The program that javaPath names, or none (with a warning) when it names
// nothing usable.
std::optional<fs::path> own_java(const fs::path& path) {
  const std::string text = path_to_utf8(path);
  std::error_code ec;
  const fs::file_status st = has_nul(path) ? fs::file_status{} : fs::status(path, ec);
  if (!fs::exists(st)) {
    log_warn(kLogTarget, "javaPath {} does not exist, using the managed Java", text);
    return std::nullopt;
  }
  if (!fs::is_directory(st)) return path;
  // A folder: the java inside it, or that of the Java home it is.
  fs::path inside = java::java_binary_for(path);
  if (inside != path && !fs::is_directory(inside, ec)) return inside;
  if (auto home = java::find_java_binary(path)) return *home;
  log_warn(kLogTarget, "javaPath {} is a folder without java, using the managed Java", text);
  return std::nullopt;
}

}  // namespace

Status extract_natives(const std::vector<fs::path>& jars, const fs::path& natives_dir) {
  std::error_code ec;
  fs::create_directories(natives_dir, ec);
  if (ec) return os_error(FileAction::create_folder, natives_dir, ec);
  for (const auto& jar : jars) ZV_TRY_STATUS(extract_jar(jar, natives_dir));
  return {};
}

Result<fs::path> ensure_version_jar(const fs::path& meta, std::string_view version_id) {
  const std::string jar_id = minecraft::client_jar_id(meta, version_id);
  fs::path target = ZV_TRY(minecraft::version_jar_path(meta, version_id));
  if (jar_id == version_id) return target;
  const fs::path source = ZV_TRY(minecraft::version_jar_path(meta, jar_id));
  std::error_code ec1, ec2;
  const auto source_size = fs::file_size(source, ec1);
  const auto target_size = fs::file_size(target, ec2);
  if (!ec1 && !ec2 && source_size == target_size) return target;

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return os_error(FileAction::create_folder, target.parent_path(), ec);
  // Through a part file, so a copy cut short never passes for the jar.
  const fs::path part = part_path_for(target);
  if (!fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(part, ec2);
    return os_error(FileAction::copy, source, ec);
  }
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec2);
    return os_error(FileAction::write, target, ec);
  }
  return target;
}

uint32_t required_java_major(const Json& version) {
  auto major = json_opt_u64(json_member(version, "javaVersion"), "majorVersion");
  if (!major || *major > std::numeric_limits<uint32_t>::max()) return 8;
  return static_cast<uint32_t>(*major);
}

rt::Task<Result<JavaChoice>> choose_java(const minecraft::GameFiles& files, std::string java_path, uint32_t required_major, const Job& job) {
  if (!java_path.empty()) {
    auto look = [path = fs::path(java_path)] { return own_java(path); };
    std::optional<fs::path> own = co_await rt::run_blocking(std::move(look));
    if (own) co_return JavaChoice{std::move(*own), std::nullopt};
  }
  const uint32_t major = java::normalize_major(required_major);
  Result<fs::path> program = co_await java::ensure_java(files, job, major);
  if (!program) co_return std::move(program).error();
  co_return JavaChoice{std::move(*program), major};
}

}  // namespace zarvo::launch
