#include "instances/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "settings/os_error.hpp"

namespace zarvo::instances {

namespace {

// A history of a lifetime of games stays far below this; a larger file is
// read only up to here rather than filling memory.
constexpr uint64_t kMaxHistoryBytes = uint64_t{256} << 20;

bool take_text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

void write_session_json(const Session& s, std::string& out) {
  nlohmann::ordered_json j;
  j["instance"] = s.instance;
  j["name"] = s.name;
  j["mc"] = s.mc;
  j["loader"] = s.loader;
  j["placeKind"] = s.placeKind;
  j["place"] = s.place;
  j["start"] = s.start;
  j["secs"] = s.secs;
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Session> parse_history_line(std::string_view line) {
  if (line.empty() || !is_valid_utf8(line)) return std::nullopt;
  auto parsed = parse_json(line, {.max_depth = 16, .reject_duplicates = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Session s;
  if (!take_text(o, "instance", s.instance) || !take_text(o, "name", s.name) || !take_text(o, "mc", s.mc) ||
      !take_text(o, "loader", s.loader) || !take_text(o, "placeKind", s.placeKind) ||
      !take_text(o, "place", s.place))
    return std::nullopt;
  auto start = o.find("start");
  if (start == o.end()) return std::nullopt;
  if (start->is_number_unsigned()) {
    uint64_t n = start->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    s.start = static_cast<int64_t>(n);
  } else if (start->is_number_integer()) {
    s.start = start->get<int64_t>();
  } else {
    return std::nullopt;
  }
  auto secs = o.find("secs");
  if (secs == o.end() || !secs->is_number_integer() || (!secs->is_number_unsigned() && secs->get<int64_t>() < 0))
    return std::nullopt;
  s.secs = secs->get<uint64_t>();
  return s;
}

std::filesystem::path history_file(const std::filesystem::path& data_root) { return data_root / "history.jsonl"; }

std::vector<Session> read_history(const std::filesystem::path& data_root) {
  std::vector<Session> out;
  auto text = read_file(history_file(data_root), kMaxHistoryBytes);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto s = parse_history_line(line)) out.push_back(std::move(*s));
  }
  return out;
}

Status append_session(const std::filesystem::path& data_root, const Session& s) {
  if (s.secs < kMinHistorySecs) return {};
  std::string line;
  write_session_json(s, line);
  line.push_back('\n');
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  const auto path = history_file(data_root);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_error(FileAction::write, path, errno);
  // A line cut short by an earlier failed append would swallow this one.
  struct stat st{};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  // One write of the whole line: appends of two writers never interleave
  // inside a line. A short write (full disk) leaves a cut line that readers
  // skip; it is reported rather than retried, so no line is written twice.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  if (n >= 0 && static_cast<size_t>(n) != line.size()) err = ENOSPC;
  if (::fsync(fd) != 0 && err == 0) err = errno;
  ::close(fd);
  if (err) return os_error(FileAction::write, path, err);
  return {};
}

}  // namespace zarvo::instances
