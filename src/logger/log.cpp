#include "logger/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/fs.hpp"
#include "core/paths.hpp"

namespace zarvo {

namespace {

// Lines kept for log_start_fresh: the banner and whatever came before the
// single-instance check. Bounded so a process that never calls it pays little.
constexpr size_t kEarlyLinesKept = 256;

struct LogSlot {
  std::mutex mutex;
  int fd = -1;
  bool opened = false;
  bool fresh_started = false;
  std::filesystem::path override_path;
  bool has_override = false;
  std::vector<std::string> early;  // lines with their line feed
  // Bytes in the file as far as this process knows (other copies append too,
  // so the file's own size is asked before a rotation).
  uint64_t size = 0;
  uint64_t rotate_at = kLogRotateBytes;
};

LogSlot& slot() {
  static LogSlot s;
  return s;
}

void write_all(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::filesystem::path current_path(const LogSlot& s) { return s.has_override ? s.override_path : log_file_path(); }

// Called with the slot's lock held.
void open_locked(LogSlot& s) {
  if (s.opened) return;
  s.opened = true;
  std::filesystem::path path = current_path(s);
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  struct stat st {};
  s.size = s.fd >= 0 && ::fstat(s.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Called with the slot's lock held, before a line of `incoming` bytes. A full
// file becomes "<name>.1" (replacing the one before) and a new file starts, so
// a flood of lines never fills the disk. When another copy of the program
// rotated first, this one only reopens the name.
void rotate_locked(LogSlot& s, size_t incoming) {
  if (s.fd < 0 || s.size + incoming <= s.rotate_at) return;
  struct stat mine {};
  if (::fstat(s.fd, &mine) != 0) return;
  s.size = static_cast<uint64_t>(mine.st_size);
  if (s.size + incoming <= s.rotate_at) return;
  const std::filesystem::path path = current_path(s);
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
    std::filesystem::path previous = path;
    previous += ".1";
    if (::rename(path.c_str(), previous.c_str()) != 0) {
      // Left as it is: writing on beats losing lines. Asked again after as
      // many bytes as the file may hold.
      s.size = 0;
      return;
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    s.size = 0;
    return;
  }
  ::close(s.fd);
  s.fd = fd;
  struct stat st {};
  s.size = ::fstat(s.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string escape_log_text(std::string_view text, bool quoted) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t k = 0; k < valid.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(valid[k]);
    // In valid UTF-8, U+0080..U+009F are exactly 0xC2 0x80..0x9F.
    if (c == 0xC2 && k + 1 < valid.size()) {
      const unsigned char next = static_cast<unsigned char>(valid[k + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++k;
        continue;
      }
    }
    if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::filesystem::path log_file_path() { return product_config_dir() / "launcher.log"; }

std::string shorten_target(std::string_view target) {
  constexpr std::string_view lib = "zarvo_client_lib::";
  constexpr std::string_view bin = "zarvo_client::";
  while (target.substr(0, lib.size()) == lib) target.remove_prefix(lib.size());
  while (target.substr(0, bin.size()) == bin) target.remove_prefix(bin.size());
  return std::string(target);
}

std::string format_log_line(std::string_view level, std::string_view target,
                            std::string_view message, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // Milliseconds are cut, never rounded up into the next second.
  auto ms = duration_cast<milliseconds>(since - secs).count();
  if (ms < 0) ms += 1000;
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Escaped here, whoever wrote the line: a text from outside (a command's
  // error, a path the page asked for) never starts a forged line nor reaches a
  // terminal's escape sequences raw.
  return fmt::format("[{:02}:{:02}:{:02}.{:03} {:<5} {}] {}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                     escape_log_text(level), escape_log_text(shorten_target(target)), escape_log_text(message));
}

void write_log_line(std::string_view level, std::string_view target, std::string_view message) {
  std::string line = format_log_line(level, target, message, std::chrono::system_clock::now());
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  open_locked(s);
  if (!s.fresh_started && s.early.size() < kEarlyLinesKept) s.early.push_back(line);
  if (s.fd >= 0) {
    rotate_locked(s, line.size());
    write_all(s.fd, line);
    s.size += line.size();
  }
}

void log_start_fresh() {
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  open_locked(s);
  if (s.fresh_started) return;
  s.fresh_started = true;
  if (s.fd >= 0 && ::ftruncate(s.fd, 0) == 0) {
    s.size = 0;
    for (const auto& line : s.early) {
      write_all(s.fd, line);
      s.size += line.size();
    }
  }
  s.early.clear();
  s.early.shrink_to_fit();
}

void reset_log_for_tests(const std::filesystem::path& file, uint64_t rotate_at) {
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.opened = false;
  s.fresh_started = false;
  s.early.clear();
  s.override_path = file;
  s.has_override = true;
  s.size = 0;
  s.rotate_at = rotate_at;
}

}  // namespace zarvo
