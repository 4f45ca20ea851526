#include "commands/builtin.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/results.hpp"
#include "contract/args/interface.hpp"
#include "contract/args/startup.hpp"
#include "contract/event_names.hpp"
#include "core/fs.hpp"
#include "core/version.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {


void save_settings(SettingsStore& settings, Invocation& inv) {
  auto a = decode_args<args::SaveSettings>(inv);
  if (!a) return;
  auto parsed = parse_settings_arg(a->settings);
  if (!parsed) {
    inv.responder.reject(arg_error(args::SaveSettings::kCommand, "settings", parsed.error().render()));
    return;
  }
  answer(inv, settings.store(*parsed));
}

void system_info(Invocation& inv) {
  uint64_t total = total_ram_mb();
  uint32_t recommended = recommended_ram_mb(total_ram_mb());
  inv.responder.resolve_raw(fmt::format(
      "{{\"totalRamMb\":{},\"recommendedRamMb\":{},\"version\":\"{}\",\"hasCfKey\":true}}", total,
      recommended, kAppVersion));
}

void log_frontend(Invocation& inv) {
  auto a = decode_args<args::LogFrontend>(inv);
  if (!a) return;
  const std::string& level = a->level;
  const std::string& message = a->message;
  std::string valid = utf8_lossy(level);
  gchar* upper = g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()));
  write_log_line(upper ? upper : valid, "ui", message);
  g_free(upper);
  inv.responder.resolve(nullptr);
}

void log_path(Invocation& inv) { inv.responder.resolve(Json(path_to_utf8(log_file_path()))); }

void save_png(Invocation& inv) {
  auto a = decode_args<args::SavePng>(inv);
  if (!a) return;
  const std::string& path = a->path;
  const std::vector<uint8_t>& data = a->data;
  std::string lower = path;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr uint8_t kSig[] = {0x89, 0x50, 0x4E, 0x47};
  if (lower.size() <= 3 || !lower.ends_with(".png") || data.size() <= 3 ||
      !std::equal(std::begin(kSig), std::end(kSig), data.begin())) {
    inv.responder.reject("only PNG pictures");
    return;
  }
  // A picture the user kept private stays private when it is replaced.
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // Written whole or not at all: a half-written picture over the user's file
  // would be worse than the old one.
  auto written = write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                   mode, /*create_parents=*/false);
  if (!written) {
    inv.responder.reject(written.error().root());
    return;
  }
  inv.responder.resolve(nullptr);
}

}  // namespace

BuiltinModule::BuiltinModule(BuiltinDeps deps) : deps_(std::move(deps)) {
  if (!deps_.settings) throw std::invalid_argument("BuiltinModule needs a settings store");
}

void BuiltinModule::register_commands(Dispatcher& d) {
  d.add("get_settings", sync([this](Invocation& inv) {
    // The page asks for the settings first thing, with its event listeners
    // already set, so this is where it hears once that its file was unusable.
    if (auto problem = deps_.settings->load_problem(); problem && !load_problem_told_.exchange(true))
      deps_.events.emit(event::kToast, Json{{"text", problem->user_text(is_english())}, {"kind", "error"}});
    inv.responder.resolve_raw(encode_settings(*deps_.settings->snapshot(), false));
  }));
  d.add("save_settings", sync([this](Invocation& inv) { save_settings(*deps_.settings, inv); }));
  d.add("system_info", sync(system_info));
  d.add("take_deep_link", sync([this](Invocation& inv) {
    std::optional<std::string> link;
    if (!link_taken_.exchange(true)) {
      for (const auto& a : deps_.process_args) {
        if (a.rfind("zarvo://", 0) == 0 && is_valid_utf8(a)) {
          link = a;
          break;
        }
      }
    }
    respond_optional_string(inv, link);
  }));
  d.add("open_logs_window", sync([this](Invocation& inv) {
    if (deps_.open_logs_window) deps_.open_logs_window();
    inv.responder.resolve(nullptr);
  }));
  d.add("log_frontend", sync(log_frontend));
  d.add("log_path", sync(log_path));
  d.add("save_png", sync(save_png));
}

}  // namespace zarvo
