#include "commands/dispatcher.hpp"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

#include "commands/job.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

constexpr CommandInfo kCommands[] = {
    {"get_settings", 1, Mode::Inline},
    {"save_settings", 1, Mode::Inline},
    {"system_info", 1, Mode::Inline},
    {"take_deep_link", 1, Mode::Inline},
    {"open_logs_window", 1, Mode::Inline},
    {"log_frontend", 1, Mode::Sync},
    {"log_path", 1, Mode::Sync},
    {"channel_check", 1, Mode::Async},
    {"channel_install", 1, Mode::Async},
    {"check_update_manual", 1, Mode::Async},
    {"install_update_linux", 1, Mode::Async},
    {"move_data_dir", 1, Mode::Async},
    {"save_png", 2, Mode::Sync},
    {"download_list", 3, Mode::Sync},
    {"download_pause", 3, Mode::Sync},
    {"download_resume", 3, Mode::Sync},
    {"download_cancel", 3, Mode::Sync},
    {"download_clear", 3, Mode::Sync},
    {"download_modpack", 3, Mode::Sync},
    {"game_versions", 3, Mode::Async},
    {"version_art", 3, Mode::Async},
    {"title_panorama", 3, Mode::Async},
    {"fetch_image", 3, Mode::Async},
    {"get_instance", 4, Mode::Inline},
    {"duplicate_instance", 4, Mode::Inline},
    {"copy_instance_settings", 4, Mode::Inline},
    {"list_instances", 4, Mode::Sync},
    {"update_instance", 4, Mode::Sync},
    {"delete_instance", 4, Mode::Sync},
    {"instance_path", 4, Mode::Sync},
    {"save_mod_profile", 4, Mode::Sync},
    {"apply_mod_profile", 4, Mode::Sync},
    {"delete_mod_profile", 4, Mode::Sync},
    {"delete_media", 4, Mode::Sync},
    {"set_instance_icon", 4, Mode::Sync},
    {"list_worlds", 4, Mode::Sync},
    {"list_backups", 4, Mode::Sync},
    {"delete_backup", 4, Mode::Sync},
    {"play_history", 4, Mode::Sync},
    {"create_instance", 4, Mode::Async},
    {"instance_last_place", 4, Mode::Async},
    {"list_media", 4, Mode::Async},
    {"backup_world", 4, Mode::Async},
    {"snapshot_instance", 4, Mode::Async},
    {"restore_backup", 4, Mode::Async},
    {"list_accounts", 5, Mode::Sync},
    {"add_offline_account", 5, Mode::Sync},
    {"set_active_account", 5, Mode::Sync},
    {"remove_account", 5, Mode::Sync},
    {"ms_login_cancel", 5, Mode::Sync},
    {"skinlib_list", 5, Mode::Sync},
    {"skinlib_add_file", 5, Mode::Sync},
    {"skinlib_read", 5, Mode::Sync},
    {"skinlib_rename", 5, Mode::Sync},
    {"skinlib_remove", 5, Mode::Sync},
    {"ms_login_start", 5, Mode::Async},
    {"ms_login_poll", 5, Mode::Async},
    {"get_capes", 5, Mode::Async},
    {"set_cape", 5, Mode::Async},
    {"upload_skin", 5, Mode::Async},
    {"reset_skin", 5, Mode::Async},
    {"skinlib_apply", 5, Mode::Async},
    {"skinlib_save", 5, Mode::Async},
    {"skin_from_player", 5, Mode::Async},
    {"skinlib_add_player", 5, Mode::Async},
    {"skinlib_add_current", 5, Mode::Async},
    {"kill_game", 6, Mode::Inline},
    {"free_space", 6, Mode::Inline},
    {"running_games", 6, Mode::Sync},
    {"game_logs", 6, Mode::Sync},
    {"launch_instance", 6, Mode::Async},
    {"loader_versions", 6, Mode::Async},
    {"list_content", 7, Mode::Sync},
    {"toggle_content", 7, Mode::Sync},
    {"remove_content", 7, Mode::Sync},
    {"add_local_files", 7, Mode::Sync},
    {"set_pinned", 7, Mode::Sync},
    {"search_content", 7, Mode::Async},
    {"project_details", 7, Mode::Async},
    {"install_content", 7, Mode::Async},
    {"check_updates", 7, Mode::Async},
    {"apply_updates", 7, Mode::Async},
    {"modbot_chat", 7, Mode::Async},
    {"modbot_build", 7, Mode::Async},
    {"modbot_add", 7, Mode::Async},
    {"share_code", 8, Mode::Sync},
    {"lunar_profiles", 8, Mode::Sync},
    {"import_pack_bg", 8, Mode::Sync},
    {"import_code", 8, Mode::Async},
    {"export_pack", 8, Mode::Async},
    {"import_pack", 8, Mode::Async},
    {"install_modpack", 8, Mode::Async},
    {"import_lunar", 8, Mode::Async},
    {"analyze_crash", 9, Mode::Sync},
    {"check_compat", 9, Mode::Sync},
    {"repair_plan", 9, Mode::Sync},
    {"repair_undo", 9, Mode::Sync},
    {"optimize_undo", 9, Mode::Sync},
    {"fix_compat", 9, Mode::Async},
    {"repair_crash", 9, Mode::Async},
    {"repair_apply", 9, Mode::Async},
    {"optimize_instance", 9, Mode::Async},
    {"optimize_plan", 9, Mode::Async},
    {"optimize_apply", 9, Mode::Async},
    {"hardware_info", 9, Mode::Async},
    {"clips_test_notification", 10, Mode::Inline},
    {"clips_get_settings", 10, Mode::Sync},
    {"clips_set_settings", 10, Mode::Sync},
    {"clips_status", 10, Mode::Sync},
    {"clips_save", 10, Mode::Sync},
    {"clips_set_recording", 10, Mode::Sync},
    {"clips_delete", 10, Mode::Sync},
    {"clips_rename", 10, Mode::Sync},
    {"clips_reveal", 10, Mode::Sync},
    {"clips_open_dir", 10, Mode::Sync},
    {"clips_monitors", 10, Mode::Sync},
    {"clips_log", 10, Mode::Sync},
    {"clips_overlay_hide", 10, Mode::Sync},
    {"clips_detect_ffmpeg", 10, Mode::Sync},
    {"clips_video_url", 10, Mode::Sync},
    {"clips_install_ffmpeg", 10, Mode::Async},
    {"clips_install_voice", 10, Mode::Async},
    {"clips_list", 10, Mode::Async},
    {"clips_strip", 10, Mode::Async},
    {"clips_trim", 10, Mode::Async},
    {"clips_devices", 10, Mode::Async},
    {"clips_highlights", 10, Mode::Async},
    {"social_logout", 11, Mode::Sync},
    {"social_status", 11, Mode::Sync},
    {"pvp_stats", 11, Mode::Sync},
    {"social_typing", 11, Mode::Sync},
    {"social_set_dnd", 11, Mode::Sync},
    {"social_login", 11, Mode::Async},
    {"social_login_password", 11, Mode::Async},
    {"social_get", 11, Mode::Async},
    {"social_post", 11, Mode::Async},
    {"social_put", 11, Mode::Async},
    {"social_delete", 11, Mode::Async},
    {"social_upload", 11, Mode::Async},
    {"social_upload_bytes", 11, Mode::Async},
    {"social_open_clip", 11, Mode::Async},
    {"party_warp_here", 11, Mode::Async},
    {"clips_publish", 11, Mode::Async},
    {"clips_feed", 11, Mode::Async},
    {"clips_like", 11, Mode::Async},
    {"clips_report", 11, Mode::Async},
    {"clips_feed_delete", 11, Mode::Async},
    {"list_servers", 12, Mode::Sync},
    {"save_server", 12, Mode::Sync},
    {"remove_server", 12, Mode::Sync},
    {"world_join", 12, Mode::Async},
    {"ping_server", 12, Mode::Async},
    {"discover_servers", 12, Mode::Async},
    {"open_music_app", 13, Mode::Sync},
    {"veltrama_status", 13, Mode::Sync},
    {"media_state", 13, Mode::Async},
    {"media_command", 13, Mode::Async},
    {"obs_test", 13, Mode::Async},
    {"veltrama_connect", 13, Mode::Async},
    {"veltrama_disconnect", 13, Mode::Async},
    {"veltrama_call", 13, Mode::Async},
};

constexpr size_t kCount = std::size(kCommands);
static_assert(kCount == 161);

constexpr size_t kMinLen = 8;
constexpr size_t kMaxLen = 23;

// Row indices grouped by name length, so that finding a name costs one branch
// on its length and a group's worth of comparisons, and allocates nothing.
struct ByLength {
  std::array<std::array<uint8_t, 32>, kMaxLen + 1> rows{};
  std::array<uint8_t, kMaxLen + 1> count{};
};

constexpr ByLength build_index() {
  ByLength idx{};
  for (size_t i = 0; i < kCount; ++i) {
    size_t n = kCommands[i].name.size();
    idx.rows[n][idx.count[n]++] = static_cast<uint8_t>(i);
  }
  return idx;
}

constexpr ByLength kIndex = build_index();

int find_row(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  const size_t n = name.size();
  for (uint8_t k = 0; k < kIndex.count[n]; ++k) {
    uint8_t row = kIndex.rows[n][k];
    if (kCommands[row].name == name) return row;
  }
  return -1;
}

}  // namespace

std::span<const CommandInfo> command_table() { return {kCommands, kCount}; }

struct Dispatcher::Serial {
  rt::asio::strand<rt::asio::thread_pool::executor_type> strand{rt::asio::make_strand(rt::blocking_pool().get_executor())};
};

Dispatcher::Dispatcher(std::shared_ptr<JobRegistry> jobs)
    : jobs_(std::move(jobs)), serial_(std::make_unique<Serial>()), commands_(kCount) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add(std::string_view name, Command command) {
  int row = find_row(name);
  if (row < 0) throw std::logic_error("no such command: " + std::string(name));
  const bool is_task = kCommands[row].mode == Mode::Async;
  if (command.kind != (is_task ? Command::Kind::Task : Command::Kind::Sync))
    throw std::logic_error("command " + std::string(name) + " registered with a body of the wrong kind");
  commands_[static_cast<size_t>(row)] = std::make_shared<const Command>(std::move(command));
}

namespace {

std::string failure_text(const std::exception& ex) {
  std::string what = ex.what();
  return what.empty() ? "unknown failure" : what;
}

// The boundary of a synchronous body: whatever it throws becomes its answer.
void run_guarded(const Command& command, Invocation& inv) {
  std::string failure;
  try {
    command.run(inv);
  } catch (const std::exception& ex) {
    failure = failure_text(ex);
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty() && !inv.responder.answered()) inv.responder.reject(error_to_text(Error(failure)));
}

}  // namespace

void Dispatcher::dispatch(Invocation&& inv) {
  int row = find_row(inv.name);
  // Shared with the work it posts, so a body outlives a dispatcher torn down early.
  std::shared_ptr<const Command> command = row < 0 ? nullptr : commands_[static_cast<size_t>(row)];
  if (!command || command->kind == Command::Kind::None) {
    inv.responder.reject(command_not_found_text(inv.name));
    return;
  }
  if (closed_.load(std::memory_order_acquire)) {
    inv.responder.reject(error_to_text(Error(tr("Program se ukončuje", "The program is shutting down"))));
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  if (command->kind == Command::Kind::Sync) {
    // One after another, as received: a save followed by a read must see the save.
    rt::asio::post(serial_->strand, [command, shared] { run_guarded(*command, *shared); });
    return;
  }
  auto job = jobs_->make(shared->name, command->deadline);
  // Even a task's synchronous start (its arguments, its first steps) runs off
  // the caller's thread, on the job's strand.
  rt::asio::post(job->strand(), [command, shared, job]() mutable {
    try {
      command->start(std::move(*shared), job);
    } catch (const std::exception& ex) {
      // The coroutine never started: the job ends here.
      if (!shared->responder.answered()) shared->responder.reject(error_to_text(Error(failure_text(ex))));
      job->finished();
    }
  });
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {
std::atomic<Dispatcher*> g_current{nullptr};
std::mutex g_stop_mutex;
std::function<void()> g_stop;
}  // namespace

void set_current_dispatcher(Dispatcher* dispatcher) { g_current.store(dispatcher, std::memory_order_release); }

void dispatch(Invocation&& inv) {
  if (Dispatcher* d = g_current.load(std::memory_order_acquire)) {
    d->dispatch(std::move(inv));
    return;
  }
  inv.responder.reject(command_not_found_text(inv.name));
}

void set_application_stop(std::function<void()> stop) {
  std::lock_guard lock(g_stop_mutex);
  g_stop = std::move(stop);
}

void stop_application() {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_stop_mutex);
    stop = g_stop;
  }
  if (stop) stop();
}

}  // namespace zarvo
