#include "lib/selftest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "app/app.hpp"
#include "bridge/server.hpp"
#include "commands/job.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "launch/launch_command.hpp"
#include "launch/running.hpp"
#include "lib/mode_job.hpp"
#include "lib/notation.hpp"
#include "logger/log.hpp"
#include "packs/presets.hpp"

namespace zarvo {

namespace {

constexpr std::string_view kPlayer = "ZarvoTest";
constexpr size_t kLastLines = 25;

bool contains_any(const std::vector<std::string>& lines, std::initializer_list<std::string_view> markers) {
  for (const auto& l : lines)
    for (auto m : markers)
      if (l.find(m) != std::string::npos) return true;
  return false;
}

bool is_running(App& app, const std::string& id) {
  auto ids = launch::running_instance_ids(app.launch().games());
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool has_marker(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / kSelftestMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status write_marker(const fs::path& dir) {
  int fd = ::open((dir / kSelftestMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);
  ::close(fd);
  return {};
}

// latest.log's lines when the file was written since the launch began; none
// when it is missing, unreadable or older.
std::vector<std::string> fresh_latest_log(const fs::path& file, std::chrono::system_clock::time_point since) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime < since) return {};
  auto bytes = read_file(file, 64ull << 20);
  if (!bytes) return {};
  const std::string text = utf8_lossy(*bytes);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// What one run made, undone on every path: the game killed, the temporary
// account deleted, the test's instance removed unless kept.
struct Made {
  App* app = nullptr;
  std::string instance;  // the test's own (made now or carrying the marker)
  bool account = false;
  bool keep = false;
  bool done = false;

  void clean_game_and_account() {
    if (!instance.empty()) launch::kill_game(app->launch().games(), instance);
    if (account) {
      const std::string id = "offline-" + accounts::offline_uuid(kPlayer);
      if (auto s = app->accounts().delete_account(id); !s)
        log_warn("selftest", "temporary account not deleted: {}", s.error().render());
      account = false;
    }
  }
  void clean_instance() {
    if (!instance.empty() && !keep) {
      if (auto s = app->instances().store().remove(instance); !s)
        log_warn("selftest", "test instance not removed: {}", s.error().render());
    }
    done = true;
  }
  // For the paths that leave early (an error, a cancellation): all at once.
  ~Made() {
    if (done) return;
    clean_game_and_account();
    clean_instance();
  }
};

}  // namespace

uint64_t parse_hold(const std::optional<std::string>& raw) {
  constexpr uint64_t kDefault = 3;
  if (!raw || raw->empty() || !is_valid_utf8(*raw)) return kDefault;
  std::string_view s = *raw;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

SelftestOptions selftest_options(const std::vector<std::string>& args,
                                 const std::function<std::optional<std::string>(const char*)>& getenv) {
  SelftestOptions o;
  if (args.size() > 1) o.version = args[1];
  if (args.size() > 2) o.loader = args[2];
  if (args.size() > 3) o.preset = args[3];
  if (auto w = getenv("VQ_WORLD"); w && is_valid_utf8(*w)) o.world = std::move(*w);
  o.hold = parse_hold(getenv("VQ_HOLD"));
  o.keep = getenv("VQ_KEEP").has_value();
  return o;
}

rt::Task<Result<bool>> launch_selftest(App& app, Job& job, SelftestOptions o) {
  auto print = [&o](std::string_view line) {
    if (o.print) o.print(line);
  };
  auto& store = app.instances().store();
  Made made;
  made.app = &app;
  made.keep = o.keep;

  // 1-2. The test's own instance: one carrying the marker, else a new one. A
  // user's instance that happens to carry the name is left alone.
  const std::string name = fmt::format("selftest {} {}", o.loader, o.version);
  auto own = co_await rt::run_blocking([&]() -> Result<instances::Instance> {
    for (auto& inst : store.list())
      if (inst.name == name && has_marker(store.instance_dir(inst.id))) return inst;
    instances::Instance fresh;
    fresh.name = name;
    fresh.mcVersion = o.version;
    fresh.loader = o.loader;
    auto created = store.create(std::move(fresh));
    if (!created) return std::move(created).error();
    if (auto m = write_marker(store.instance_dir(created->id)); !m) {
      (void)store.remove(created->id);
      return std::move(m).error();
    }
    return created;
  });
  if (!own) co_return std::move(own).error();
  made.instance = own->id;
  job.set_task(own->id);

  // 3. The preset's mods (an unknown preset, or one made for other loaders,
  // names none); lists that cannot be had end the test before the launch.
  if (o.preset) {
    std::shared_ptr<instances::Presets> presets = o.presets ? o.presets : std::make_shared<packs::PresetLists>();
    auto slugs = presets->preset_mod_slugs({*o.preset}, o.loader, true);
    if (!slugs) co_return std::move(slugs).error();
    auto report = co_await app.installer()->install_mod_slugs(own->id, *slugs, instances::ContentKind::Mod, job);
    if (!report) co_return std::move(report).error();
    print("mods installed: " + list_notation(report->installed));
    print("skipped: " + list_notation(report->skipped));
  }

  // 4. An account: the active one, or a temporary offline one.
  auto had_accounts = co_await rt::run_blocking([&]() -> Result<bool> {
    auto accounts = app.accounts().load();
    if (accounts && !accounts->accounts.empty()) return true;
    if (auto s = app.accounts().create_offline_account(kPlayer); !s) return std::move(s).error();
    return false;
  });
  if (!had_accounts) co_return std::move(had_accounts).error();
  made.account = !*had_accounts;

  // The pauses below are real time: they watch a game that really runs.
  // 6-8. The companion bridge, when there is one, gets a moment to come up.
  if (o.bridge_ready) {
    for (int i = 0; i < o.timings.bridge_checks && !o.bridge_ready(); ++i)
      co_await rt::sleep_for(real_clock(), o.timings.bridge_check);
  }

  // 9-10. The launch, through the same road as the page's.
  const auto started = std::chrono::steady_clock::now();
  const auto started_wall = std::chrono::system_clock::now();
  std::optional<std::string> target;
  if (o.world) target = "world:" + *o.world;
  Status launched = co_await app.launch().launch_game(job, own->id, target);
  print(fmt::format("launch returned after {}: {}", duration_notation(std::chrono::steady_clock::now() - started),
                    launch::describe_target(launched ? std::nullopt : std::optional(launched.error().render()))));
  if (!launched) co_return std::move(launched).error();

  // 11. The watch.
  const std::string id = own->id;
  const fs::path latest = store.game_dir(id) / "logs" / "latest.log";
  auto& games = app.launch().games();
  bool ok = false;
  for (int poll = 1; poll <= o.timings.polls; ++poll) {
    co_await rt::sleep_for(real_clock(), o.timings.poll);
    auto lines = launch::game_log_lines(games, id);
    auto from_file = co_await rt::run_blocking([&] { return fresh_latest_log(latest, started_wall); });
    lines.insert(lines.end(), from_file.begin(), from_file.end());
    if (!o.world) {
      if (contains_any(lines, {"Sound engine started", "Created: 1024x"})) {
        ok = true;
        break;
      }
    } else if (contains_any(lines, {"logged in with entity id"})) {
      co_await rt::sleep_for(real_clock(), o.timings.world_stay);
      ok = is_running(app, id) && !contains_any(launch::game_log_lines(games, id), {"Mixin apply", "Game crashed"});
      break;
    }
    if (!is_running(app, id)) break;
  }

  // 12-13. The game runs on for the hold time; then its last lines.
  for (uint64_t s = 0; s < o.hold; ++s) co_await rt::sleep_for(real_clock(), o.timings.hold_unit);
  auto last = launch::game_log_lines(games, id);
  print("---- last log lines ----");
  for (size_t i = last.size() > kLastLines ? last.size() - kLastLines : 0; i < last.size(); ++i) print(last[i]);

  // 14-18.
  co_await rt::run_blocking([&] { made.clean_game_and_account(); });
  print(ok ? "SELFTEST OK" : "SELFTEST FAILED");
  co_await rt::sleep_for(real_clock(), o.timings.after_verdict);
  // A killed game takes a moment to go; its folder is removed after it.
  for (int i = 0; i < 100 && is_running(app, id); ++i) co_await rt::sleep_for(real_clock(), std::chrono::milliseconds(50));
  co_await rt::run_blocking([&] { made.clean_instance(); });
  co_return ok;
}

int run_selftest_mode(App& app, const std::vector<std::string>& args) {
  SelftestOptions options = selftest_options(args, [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
  options.print = [](std::string_view line) { out_line(line); };
  // The game finds the bridge through the file the launch writes.
  app.bridge().listen();
  options.bridge_ready = [&app] { return app.bridge().info().has_value(); };
  auto status = run_mode_job(app, "selftest", [&](Job& job) -> rt::Task<int> {
    auto verdict = co_await launch_selftest(app, job, options);
    if (!verdict) {
      err_line("SELFTEST ERROR: " + error_notation(verdict.error()));
      co_return kModeFailed;
    }
    // A failed verdict is a failed run: the line was printed, the status says it too.
    co_return *verdict ? kModeOk : kModeFailed;
  });
  if (!status) {
    err_line("SELFTEST ERROR: " + error_notation(status.error()));
    return kModeFailed;
  }
  return *status;
}

}  // namespace zarvo
