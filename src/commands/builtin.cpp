#include "commands/builtin.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/results.hpp"
#include "commands/save_targets.hpp"
#include "contract/args/interface.hpp"
#include "contract/args/startup.hpp"
#include "contract/event_names.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

// CurseForge is reachable without the user's own key only through the
// maker's proxy: with no proxy address configured the page must ask for a key
// rather than search into an error.
bool curseforge_reachable_without_key(std::string_view proxy) {
  for (char c : proxy)
    if (c != '/' && c != ' ' && c != '\t') return true;
  return false;
}

void log_path(Invocation& inv) { inv.responder.resolve(Json(path_to_utf8(log_file_path()))); }

}  // namespace

BuiltinModule::BuiltinModule(BuiltinDeps deps) : deps_(std::move(deps)) {
  if (!deps_.settings) throw std::invalid_argument("BuiltinModule needs a settings store");
  save_targets_ = deps_.save_targets;
  if (!save_targets_)
    save_targets_ = std::make_shared<SaveTargets>([settings = deps_.settings] { return settings->data_dir(); },
                                                  [] { return product_config_dir(); });
  for (const auto& a : deps_.process_args) {
    if (a.rfind("zarvo://", 0) == 0 && is_valid_utf8(a)) {
      untaken_link_ = a;
      break;
    }
  }
}

void BuiltinModule::hand_over_link(std::string link) {
  Json payload(link);
  {
    std::lock_guard lock(link_mutex_);
    untaken_link_ = std::move(link);
  }
  deps_.events.emit(event::kDeepLink, payload);
}

std::string BuiltinModule::settings_for_page() {
  // The page asks for the settings first thing, with its event listeners
  // already set, so this is where it hears once that its file was unusable.
  if (auto problem = deps_.settings->load_problem(); problem && !load_problem_told_.exchange(true))
    deps_.events.emit(event::kToast, Json{{"text", problem->user_text(is_english())}, {"kind", "error"}});
  return encode_settings(*deps_.settings->snapshot(), false);
}

Status BuiltinModule::store_settings(Settings record) {
  if (before_save_) before_save_(record);
  return deps_.settings->store(record);
}

std::string BuiltinModule::system_info() const {
  uint64_t total = total_ram_mb();
  uint32_t recommended = recommended_ram_mb(total_ram_mb());
  return fmt::format("{{\"totalRamMb\":{},\"recommendedRamMb\":{},\"version\":\"{}\",\"hasCfKey\":{}}}", total,
                     recommended, kAppVersion, curseforge_reachable_without_key(deps_.curseforge_proxy));
}

std::optional<std::string> BuiltinModule::take_deep_link() {
  std::optional<std::string> link;
  std::lock_guard lock(link_mutex_);
  link.swap(untaken_link_);
  return link;
}

void BuiltinModule::log_frontend(std::string_view level, std::string_view message) {
  std::string valid = utf8_lossy(level);
  gchar* upper = g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()));
  write_log_line(upper ? upper : valid, "ui", message);
  g_free(upper);
}

Status BuiltinModule::save_png(const std::string& path, const std::vector<uint8_t>& data) const {
  std::string lower = path;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr uint8_t kSig[] = {0x89, 0x50, 0x4E, 0x47};
  if (lower.size() <= 3 || !lower.ends_with(".png") || data.size() <= 3 ||
      !std::equal(std::begin(kSig), std::end(kSig), data.begin()))
    return Error("only PNG pictures");
  // The page names the path: only a file the user chose in the save dialog
  // (or a new one) is written, never one of the program's own.
  if (Status allowed = save_targets_->check(fs::path(path)); !allowed) {
    log_warn(kRootTarget, "save_png: {}", allowed.error().render());
    return Error(allowed.error().render());
  }
  // A picture the user kept private stays private when it is replaced.
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // Written whole or not at all: a half-written picture over the user's file
  // would be worse than the old one.
  auto written = write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                   mode, /*create_parents=*/false);
  if (!written) return Error(written.error().root());
  return {};
}

void BuiltinModule::register_commands(Dispatcher& d) {
  d.add("get_settings", sync([this](Invocation& inv) { inv.responder.resolve_raw(settings_for_page()); }));
  d.add("save_settings", sync([this](Invocation& inv) {
    auto a = decode_args<args::SaveSettings>(inv);
    if (!a) return;
    auto parsed = parse_settings_arg(a->settings);
    if (!parsed) {
      inv.responder.reject(arg_error(args::SaveSettings::kCommand, "settings", parsed.error().render()));
      return;
    }
    answer(inv, store_settings(std::move(*parsed)));
  }));
  d.add("system_info", sync([this](Invocation& inv) { inv.responder.resolve_raw(system_info()); }));
  d.add("take_deep_link", sync([this](Invocation& inv) { respond_optional_string(inv, take_deep_link()); }));
  d.add("open_logs_window", sync([this](Invocation& inv) {
    if (deps_.open_logs_window) deps_.open_logs_window();
    inv.responder.resolve(nullptr);
  }));
  d.add("log_frontend", sync([](Invocation& inv) {
    auto a = decode_args<args::LogFrontend>(inv);
    if (!a) return;
    log_frontend(a->level, a->message);
    inv.responder.resolve(nullptr);
  }));
  d.add("log_path", sync(log_path));
  d.add("save_png", sync([this](Invocation& inv) {
    auto a = decode_args<args::SavePng>(inv);
    if (!a) return;
    Status saved = save_png(a->path, a->data);
    if (saved)
      inv.responder.resolve(nullptr);
    else
      inv.responder.reject(saved.error().message());
  }));
}

}  // namespace zarvo
