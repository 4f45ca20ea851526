#include "commands/builtin.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "commands/results.hpp"
#include "core/fs.hpp"
#include "core/version.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

std::mutex g_args_mutex;
std::vector<std::string> g_args;
std::atomic<bool> g_link_taken{false};
std::atomic<OpenLogsWindowHook> g_open_logs{nullptr};

void get_settings(Invocation&& inv) { inv.responder.resolve_raw(encode_settings(*load_settings(), false)); }

void save_settings(Invocation&& inv) {
  Args args(inv);
  Json value = args.req<Json>("settings");
  if (args.reject_if_failed(inv)) return;
  auto parsed = parse_settings_arg(value);
  if (!parsed) {
    inv.responder.reject(fmt::format("invalid args `settings` for command `save_settings`: {}",
                                     parsed.error().render()));
    return;
  }
  answer(inv, store_settings(*parsed));
}

void system_info(Invocation&& inv) {
  uint64_t total = total_ram_mb();
  uint32_t recommended = recommended_ram_mb(total_ram_mb());
  inv.responder.resolve_raw(fmt::format(
      "{{\"totalRamMb\":{},\"recommendedRamMb\":{},\"version\":\"{}\",\"hasCfKey\":true}}", total,
      recommended, kAppVersion));
}

void take_deep_link(Invocation&& inv) {
  std::optional<std::string> link;
  if (!g_link_taken.exchange(true)) {
    std::lock_guard lock(g_args_mutex);
    for (const auto& a : g_args) {
      if (a.rfind("zarvo://", 0) == 0 && is_valid_utf8(a)) {
        link = a;
        break;
      }
    }
  }
  respond_optional_string(inv, link);
}

void open_logs_window(Invocation&& inv) {
  if (auto hook = g_open_logs.load()) hook();
  inv.responder.resolve(nullptr);
}

// Line breaks from the page are escaped, so a page message can never pose as
// a line of its own in the log.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

void log_frontend(Invocation&& inv) {
  Args args(inv);
  auto level = args.req<std::string>("level");
  auto message = args.req<std::string>("message");
  if (args.reject_if_failed(inv)) return;
  std::string valid = utf8_lossy(level);
  gchar* upper = g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()));
  write_log_line(upper ? upper : valid, "ui", one_line(message));
  g_free(upper);
  inv.responder.resolve(nullptr);
}

void log_path(Invocation&& inv) { inv.responder.resolve(Json(path_to_utf8(log_file_path()))); }

void save_png(Invocation&& inv) {
  Args args(inv);
  auto path = args.req<std::string>("path");
  auto data = args.req<std::vector<uint8_t>>("data");
  if (args.reject_if_failed(inv)) return;
  std::string lower = path;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr uint8_t kSig[] = {0x89, 0x50, 0x4E, 0x47};
  if (lower.size() <= 3 || !lower.ends_with(".png") || data.size() <= 3 ||
      !std::equal(std::begin(kSig), std::end(kSig), data.begin())) {
    inv.responder.reject("only PNG pictures");
    return;
  }
  // Written whole or not at all: a half-written picture over the user's file
  // would be worse than the old one.
  auto st = write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                              0644, /*create_parents=*/false);
  if (!st) {
    inv.responder.reject(st.error().root());
    return;
  }
  inv.responder.resolve(nullptr);
}

}  // namespace

void set_process_args(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mutex);
  g_args = std::move(args);
}

void set_open_logs_window_hook(OpenLogsWindowHook hook) { g_open_logs.store(hook); }

void reset_deep_link_for_tests() { g_link_taken.store(false); }

void register_builtin_commands() {
  register_command("get_settings", get_settings);
  register_command("save_settings", save_settings);
  register_command("system_info", system_info);
  register_command("take_deep_link", take_deep_link);
  register_command("open_logs_window", open_logs_window);
  register_command("log_frontend", log_frontend);
  register_command("log_path", log_path);
  register_command("save_png", save_png);
}

}  // namespace zarvo
