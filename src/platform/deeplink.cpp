/*
 * Recognises links among start arguments and registers this program as the desktop's handler for
 * the link scheme. Registration has two parts: a desktop entry that names the executable, and a
 * default-handler line in mimeapps.list, set through xdg-mime or by rewriting the file's text. The
 * text builders are pure functions, and the check for a current registration compares the files on
 * disk with their output, so a change to either builder makes existing registrations count as
 * outdated.
 */
#include "platform/deeplink.hpp"

#include <glib.h>

#include <sstream>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "process/process.hpp"

namespace zarvo::platform {

// substr clamps at the end, so an argument shorter than eight bytes simply compares unequal.
bool is_deep_link(std::string_view arg) { return arg.substr(0, 8) == "zarvo://"; }

// Two separate passes, so a link that stands after the clip argument still wins.
SecondStart decide_second_start(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (is_deep_link(a)) return {SecondStart::DeepLink, a};
  for (const auto& a : args)
    if (a == kSaveClipArg) return {SecondStart::SaveClip, {}};
  return {};
}

std::string desktop_exec_quote(std::string_view path) {
  // Inside double quotes the desktop entry format wants ", `, $ and \ escaped
  // by a backslash; the whole value is then read once more as a string, which
  // doubles every backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Second pass, over the quoted text: a "$" in the path became "\$" above and leaves here as
  // "\\$"; one backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string handler_desktop_entry(const std::filesystem::path& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Zarvo Client\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      desktop_exec_quote(exe.string()), kLinkScheme);
}

// Works line by line and gives back text it has already produced unchanged, which
// url_scheme_registration_current relies on. Every line of the result ends in a newline.
std::string mimeapps_with_handler(std::string_view existing) {
  const std::string key = fmt::format("x-scheme-handler/{}", kLinkScheme);
  const std::string line = fmt::format("{}={}", key, kHandlerDesktopFile);
  std::vector<std::string> lines;
  {
    std::string cur;
    for (char c : existing) {
      if (c == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // A last line without a newline still counts.
    if (!cur.empty()) lines.push_back(cur);
  }
  std::vector<std::string> out;
  bool in_defaults = false, found_section = false, written = false;
  for (const auto& raw : lines) {
    std::string t(trim(raw));
    if (!t.empty() && t.front() == '[') {
      // The default section ends here without our key, so the line goes in before the next header.
      if (in_defaults && !written) {
        out.push_back(line);
        written = true;
      }
      in_defaults = t == "[Default Applications]";
      found_section = found_section || in_defaults;
      out.push_back(raw);
      continue;
    }
    if (in_defaults) {
      auto eq = t.find('=');
      if (eq != std::string::npos && trim(t.substr(0, eq)) == key) {
        // The first entry for our key is replaced in place; later duplicates are dropped, since
        // two defaults would contradict each other.
        if (!written) {
          out.push_back(line);
          written = true;
        }
        continue;
      }
    }
    out.push_back(raw);
  }
  if (in_defaults && !written) {
    out.push_back(line);
    written = true;
  }
  // An empty file gets just the header and our line; otherwise a blank line sets the new section
  // apart.
  if (!found_section) {
    if (!out.empty() && !trim(out.back()).empty()) out.push_back("");
    out.push_back("[Default Applications]");
    out.push_back(line);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

bool url_scheme_registration_current(const SchemeRegistration& reg) {
  const auto entry_path = reg.data_home / "applications" / std::string(kHandlerDesktopFile);
  if (!exists_quiet(entry_path)) return false;
  auto entry = read_file(entry_path);
  if (!entry || *entry != handler_desktop_entry(reg.exe)) return false;
  const auto list = reg.config_home / "mimeapps.list";
  if (!exists_quiet(list)) return false;
  auto existing = read_file(list);
  // Unchanged text means our line is already in place. A file without a final newline compares
  // unequal and counts as outdated.
  return existing && mimeapps_with_handler(*existing) == *existing;
}

// reg is taken by value so that it lives in the coroutine's frame: the lambdas below hold
// references to it across each co_await. The desktop entry is written first, so the default never
// names an entry that is not there yet.
rt::Task<Status> register_url_scheme(SchemeRegistration reg) {
  const auto entry_path = reg.data_home / "applications" / std::string(kHandlerDesktopFile);
  ZV_CO_TRY_STATUS(co_await rt::run_blocking([&] {
    return write_file_atomic(entry_path, handler_desktop_entry(reg.exe), 0644, /*create_parents=*/true);
  }));

  if (!reg.xdg_mime.empty()) {
    // Started like every other program of ours (posix_spawn): a fork of the
    // window's process would copy its page tables and make every page it
    // writes next a copy, just as the window shows its page.
    proc::Command cmd;
    cmd.program = reg.xdg_mime;
    cmd.args = {"default", std::string(kHandlerDesktopFile), fmt::format("x-scheme-handler/{}", kLinkScheme)};
    proc::RunLimits limits;
    limits.time_limit = std::chrono::seconds(30);
    auto ran = co_await proc::run(std::move(cmd), limits);
    if (!ran) co_return std::move(ran).error().context("xdg-mime");
    // When xdg-mime was run, its result is final: a failure is reported and the list is not edited
    // by hand as a fallback.
    if (ran->success()) co_return Status{};
    // The tool's own message is preferred, then the time limit, then the exit status.
    std::string err_text = ran->stderr_tail;
    while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
    if (!err_text.empty()) co_return Error(err_text).context("xdg-mime");
    if (ran->timed_out) co_return Error("no answer in 30 s").context("xdg-mime");
    co_return Error(ran->status ? ran->status->describe() : std::string("lost")).context("xdg-mime");
  }

  co_return co_await rt::run_blocking([&]() -> Status {
    const auto list = reg.config_home / "mimeapps.list";
    std::string existing;
    // A missing list counts as empty, but a failed read ends the step, so the user's other entries
    // are not overwritten.
    if (exists_quiet(list)) existing = ZV_TRY(read_file(list));
    return write_file_atomic(list, mimeapps_with_handler(existing), 0644, /*create_parents=*/true);
  });
}

}  // namespace zarvo::platform
