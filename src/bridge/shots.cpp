#include "bridge/shots.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "process/process.hpp"

namespace zarvo::bridge {

namespace fs = std::filesystem;

namespace {

Error not_found() { return Error("file not found"); }
Error not_a_screenshot() { return Error("not a screenshot"); }

// The last '.' of the name, not its first character, then "png" in any case.
bool png_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.size() - dot - 1 == 3 && iequals(std::string_view(name).substr(dot + 1), "png");
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Result<std::string> check_screenshot_path(const fs::path& instances, std::string_view path) {
  // A NUL would cut the path short where the system reads it.
  if (path.empty() || path.find('\0') != std::string_view::npos) return not_found();
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return not_found();
  std::optional<fs::path> root;
  if (!instances.empty()) {
    fs::path resolved = fs::canonical(instances, ec);
    if (!ec) root = std::move(resolved);
  }
  const fs::file_status status = fs::status(file, ec);
  if (ec) return not_found();
  if (fs::is_directory(status) || !png_name(file.filename().string())) return not_a_screenshot();
  if (!root) return not_a_screenshot();
  // Component-wise: inside the instances folder, and a "screenshots" folder
  // on the way down to the file. Only folders below the instances folder
  // count: a data folder that happens to lie in a folder of that name must
  // not open every picture of every instance.
  auto f = file.begin();
  for (auto r = root->begin(); r != root->end(); ++r, ++f)
    if (f == file.end() || *f != *r) return not_a_screenshot();
  bool in_screenshots = false;
  for (; f != file.end(); ++f) {
    if (std::next(f) == file.end()) break;  // the file itself
    if (*f == "screenshots") in_screenshots = true;
  }
  if (!in_screenshots) return not_a_screenshot();
  return path_to_utf8(file);
}

std::string clipboard_uri_list(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (c == '/' || unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + "\r\n";
}

std::string clipboard_command(bool wayland) {
  return wayland ? R"(printf %s "$ZARVO_COPY" | wl-copy --type text/uri-list)"
                 : R"(printf %s "$ZARVO_COPY" | xclip -selection clipboard -t text/uri-list)";
}

rt::Task<Status> copy_to_clipboard(std::string text, bool wayland, std::vector<std::pair<std::string, std::string>> env) {
  proc::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", clipboard_command(wayland)};
  cmd.env = std::move(env);
  cmd.env.emplace_back("ZARVO_COPY", std::move(text));
  auto running = proc::run_to_exit(std::move(cmd));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::move(ran).error();
  if (ran->success()) co_return Status{};
  co_return Error(std::string(trim_unicode_space(utf8_lossy(ran->stderr_tail))));
}

}  // namespace zarvo::bridge
