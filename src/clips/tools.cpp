/*
 * Finds the recorder's outside programs, runs ffmpeg to completion and builds its thumbnail
 * arguments. Each search ends in the same check for an executable file, and run_ffmpeg() puts its
 * fixed options ahead of the caller's. Failures come back as values: an empty optional from a
 * search, an error text from a run.
 */
#include "clips/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;

SearchPlaces SearchPlaces::from_environment() {
  SearchPlaces places;
  // A PATH that is set but empty is kept as an empty string, which find_in_path() reads as one
  // entry, the current folder; an unset one ends the search at once.
  if (const char* p = std::getenv("PATH")) places.path_env = std::string(p);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.exe_dir = exe.parent_path();
  return places;
}

bool is_executable_file(const fs::path& p) {
  // A NUL inside the path would cut c_str() short, and the calls below would then test a different
  // file.
  if (has_nul(p) || !p.is_absolute()) return false;
  struct ::stat st{};
  // The regular file test matters because X_OK also succeeds for folders that may be entered.
  // stat() follows links, so a link to a program counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in_path(std::string_view name, const std::optional<std::string>& path_env) {
  if (!path_env) return std::nullopt;
  std::string_view rest = *path_env;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry is the current folder; made absolute so that the
    // program never runs under a name that reads as an option.
    std::error_code ec;
    const fs::path candidate = fs::absolute(fs::path(entry) / name, ec).lexically_normal();
    if (!ec && is_executable_file(candidate)) return candidate;
    // Tested after the entry was tried, so the last one, even an empty one after a trailing colon,
    // is still searched.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg(std::string_view configured, const SearchPlaces& places) {
  const std::string_view wanted = trim(configured);
  if (!wanted.empty()) {
    const fs::path p{std::string(wanted)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  // A copy beside our own program wins over one in PATH.
  if (places.exe_dir) {
    const fs::path beside = *places.exe_dir / "ffmpeg";
    if (is_executable_file(beside)) return beside;
  }
  return find_in_path("ffmpeg", places.path_env);
}

std::optional<fs::path> find_gpu_screen_recorder(const SearchPlaces& places) {
  return find_in_path("gpu-screen-recorder", places.path_env);
}

std::string ffmpeg_not_found_error() { return tr("ffmpeg nenalezen", "ffmpeg not found"); }

std::string ffmpeg_error_tail(std::string_view bytes) {
  // The collected lines are views into this string, so it has to live until they are joined.
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) lines.push_back(line);
  }
  std::string out;
  // With five non-blank lines this starts at index 2; with three or fewer, at 0.
  const size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

// Takes its parameters by value so that they live in the coroutine while it is suspended, whatever
// the caller does with its own.
rt::Task<Status> run_ffmpeg(fs::path program, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = program.native();
  cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto running = proc::run(std::move(cmd));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::move(ran).error();
  if (ran->success()) co_return Status{};
  // The text is empty when ffmpeg failed without printing anything.
  co_return Error(ffmpeg_error_tail(ran->stderr_tail));
}

Status trash_file(const fs::path& path) {
  auto child = proc::spawn(proc::Command{"gio", {"trash", path.native()}, {}, {}});
  if (child) {
    auto status = child->wait_blocking();
    if (status && status->exited() && status->code() == 0) return {};
  }
  std::error_code ec;
  // remove() returns false without an error when the file does not exist, so a file already gone
  // counts as success.
  if (!fs::remove(path, ec) && ec) return Error(ec.message());
  return {};
}

std::string thumbnail_seek(double d) {
  // A clip of exactly 4 s still takes the middle, "2.00"; one of 4.5 s gives "1.50".
  const double at = d > 4 ? d - 3 : d * 0.5;
  return fmt::format("{:.2f}", at);
}

std::vector<std::string> thumbnail_args(double duration, const fs::path& clip, const fs::path& thumb) {
  // "-ss" stands before "-i" so that ffmpeg seeks in the input instead of decoding up to that
  // point. The height of -2 keeps the proportions and makes it even: 1920x1080 becomes 480x270.
  return {"-ss", thumbnail_seek(duration), "-i", clip.native(), "-frames:v", "1", "-vf", "scale=480:-2",
          "-q:v", "4", "-threads", "2", thumb.native()};
}

}  // namespace zarvo::clips
