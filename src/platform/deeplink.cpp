#include "platform/deeplink.hpp"

#include <glib.h>

#include <sstream>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace zarvo::platform {

bool is_deep_link(std::string_view arg) { return arg.substr(0, 8) == "zarvo://"; }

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
    if (!cur.empty()) lines.push_back(cur);
  }
  std::vector<std::string> out;
  bool in_defaults = false, found_section = false, written = false;
  for (const auto& raw : lines) {
    std::string t(trim(raw));
    if (!t.empty() && t.front() == '[') {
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
  return existing && mimeapps_with_handler(*existing) == *existing;
}

Status register_url_scheme(const SchemeRegistration& reg) {
  const auto apps = reg.data_home / "applications";
  const auto entry_path = apps / std::string(kHandlerDesktopFile);
  ZV_TRY_STATUS(write_file_atomic(entry_path, handler_desktop_entry(reg.exe), 0644, /*create_parents=*/true));

  if (!reg.xdg_mime.empty()) {
    std::string handler(kHandlerDesktopFile);
    std::string mime = fmt::format("x-scheme-handler/{}", kLinkScheme);
    const char* argv[] = {reg.xdg_mime.c_str(), "default", handler.c_str(), mime.c_str(), nullptr};
    gchar* err_out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr,
                                &err_out, &status, &error);
    std::string err_text = err_out ? err_out : "";
    g_free(err_out);
    if (!ran) {
      std::string msg = error ? error->message : "cannot run xdg-mime";
      if (error) g_error_free(error);
      return Error(msg).context("xdg-mime");
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
      while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
      return Error(err_text.empty() ? fmt::format("exit status {}", status) : err_text).context("xdg-mime");
    }
    return {};
  }

  const auto list = reg.config_home / "mimeapps.list";
  std::string existing;
  if (exists_quiet(list)) existing = ZV_TRY(read_file(list));
  return write_file_atomic(list, mimeapps_with_handler(existing), 0644, /*create_parents=*/true);
}

}  // namespace zarvo::platform
