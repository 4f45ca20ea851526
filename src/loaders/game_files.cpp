/*
 * Prepares a game folder around a launch: it seeds options.txt and Sodium's settings for the
 * usable processor threads, and switches recording mode and light mode on and off. The thread
 * count starts from the affinity mask and is lowered to the tightest cgroup quota. Both modes keep
 * their undo data under .zarvo in the game folder, and that file's presence tells the off call
 * that there is work. Undo data is written before the game's files change and removed after they
 * are put back, so a later call can finish an interrupted undo. The companion mod steps are
 * forwarded with the stored dependencies.
 */
#include "loaders/game_files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"
#include "loaders/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::loaders {

namespace {

// Present when its metadata can be read, whatever it is (even empty).
bool present(const fs::path& file) {
  // The link itself is examined, not its target, so a dangling link counts as present and the
  // seeding leaves it alone.
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

namespace {

// The quota of one cgroup folder, or none (no quota, unreadable, nonsense).
std::optional<unsigned> quota_of(const fs::path& dir, bool v2) {
  // The whole text must be digits that fit 64 bits: "max", "-1", an empty string and "100 " all
  // give none, which callers take as no quota.
  auto whole = [](std::string_view text) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
  };
  // Kernel files end in a line break, which the strict number check would refuse.
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  std::optional<uint64_t> quota, period;
  if (v2) {
    auto text = read_file(dir / "cpu.max", 4096);
    if (!text) return std::nullopt;
    std::string line = trim(*text);
    auto space = line.find(' ');
    // The v2 file holds quota and period on one line, such as "150000 100000"; without the space
    // there is no period to divide by.
    if (space == std::string::npos) return std::nullopt;
    quota = whole(std::string_view(line).substr(0, space));  // "max": none
    period = whole(std::string_view(line).substr(space + 1));
  } else {
    auto q = read_file(dir / "cpu.cfs_quota_us", 4096);
    auto p = read_file(dir / "cpu.cfs_period_us", 4096);
    if (!q || !p) return std::nullopt;
    quota = whole(trim(*q));  // "-1": none
    period = whole(trim(*p));
  }
  // A zero period would divide by zero below, and a zero quota would come out as zero processors.
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up, so a part of a processor counts as one: 150000 of 100000 gives 249999 / 100000 = 2,
  // and 50000 of 100000 gives 1.
  uint64_t cpus = (*quota + *period - 1) / *period;
  // The cap keeps the 64-bit result within range when it is narrowed to unsigned.
  return static_cast<unsigned>(std::min<uint64_t>(cpus, 1u << 20));
}

}  // namespace

// Goes through the process's cgroup lines and keeps the smallest quota on their paths. None when
// the file cannot be read or no level sets a quota; processor_threads then keeps its own count.
std::optional<unsigned> cgroup_cpu_limit(const ThreadSources& from) {
  auto text = read_file(from.proc_self_cgroup, 1 << 16);
  if (!text) return std::nullopt;
  std::optional<unsigned> best;
  auto take = [&best](std::optional<unsigned> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "hierarchy:controllers:path"; v2 is "0::/path".
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view path = line.substr(c2 + 1);
    // The path is appended to the cgroup root, so a ".." in it could lead outside that root. Such
    // a line is skipped whole.
    if (path.empty() || path[0] != '/' || path.find("..") != std::string_view::npos) continue;
    const bool v2 = line.substr(0, c1) == "0" && controllers.empty();
    // List items are compared whole: "cpu,cpuacct" matches through its first item, while "cpuset"
    // alone does not.
    bool cpu = false;
    for (std::string_view list = controllers; !list.empty();) {
      auto comma = list.find(',');
      cpu = cpu || list.substr(0, comma) == "cpu";
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (!v2 && !cpu) continue;
    // A v1 hierarchy is looked up in a folder named by the controller list exactly as the line
    // spells it, for example "cpu,cpuacct".
    const fs::path root = v2 ? from.cgroup_root : from.cgroup_root / std::string(controllers);
    // The cgroup itself and every ancestor up to the root: the tightest wins.
    fs::path dir = root;
    // For "/a/b" the chain is the root, root/a and root/a/b. A parent's quota binds its children
    // too, so a child without one may still be limited.
    std::vector<fs::path> chain = {dir};
    for (const fs::path& part : fs::path(std::string(path.substr(1)))) {
      if (part.empty() || part == ".") continue;
      dir /= part;
      chain.push_back(dir);
    }
    for (const fs::path& d : chain) take(quota_of(d, v2));
  }
  return best;
}

// The first source with an answer wins: the affinity handed in, then the scheduler's mask, then
// the hardware count. The cgroup quota can lower that number but not raise it.
std::optional<unsigned> processor_threads(const ThreadSources& from) {
  std::optional<unsigned> n = from.affinity;
  if (!n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails where the kernel's mask is larger than cpu_set_t, which is why the hardware
    // count stands behind it.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      n = static_cast<unsigned>(CPU_COUNT(&set));
    else if (unsigned hw = std::thread::hardware_concurrency(); hw > 0)
      n = hw;
  }
  if (!n || *n == 0) return std::nullopt;
  // 16 threads under a quota of 4 give 4; 6 threads under a quota of 8 stay 6.
  if (auto quota = cgroup_cpu_limit(from)) return std::min(*n, *quota);
  return n;
}

std::optional<unsigned> processor_threads() { return processor_threads(ThreadSources{}); }

// An unknown count is taken as 0 and gets the lowest tier. The tiers start at 5, 9 and 13 threads:
// 8 threads give distances 10 and 6, 9 threads give 12 and 8.
std::string default_options_text(std::optional<unsigned> threads) {
  unsigned t = threads.value_or(0);
  unsigned render = 8, simulation = 5;
  if (t >= 13) render = 16, simulation = 10;
  else if (t >= 9) render = 12, simulation = 8;
  else if (t >= 5) render = 10, simulation = 6;
  return fmt::format(
      "renderDistance:{}\nsimulationDistance:{}\nbiomeBlendRadius:1\nentityShadows:false\nparticles:1\n"
      "enableVsync:false\nmaxFps:260\nentityDistanceScaling:0.75\n",
      render, simulation);
}

// Uses the same tier borders as default_options_text, so a change to one set of borders probably
// belongs in both. An unknown count gives 1.
unsigned sodium_chunk_threads(std::optional<unsigned> threads) {
  unsigned t = threads.value_or(0);
  if (t >= 13) return 0;  // the mod's own choice
  if (t >= 9) return 3;
  if (t >= 5) return 2;
  return 1;
}

bool has_sodium(const std::vector<std::string>& names) {
  for (const auto& raw : names) {
    // File names are raw bytes on this platform; the conversion gives valid UTF-8 before the
    // letters are folded.
    std::string name = utf8_lossy(raw);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() >= 13 && name.starts_with("sodium-fabric")) return true;
  }
  return false;
}

Result<Options> read_options_file(const fs::path& path) {
  if (!exists_quiet(path)) return Options{};
  auto bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  Options out;
  size_t pos = 0;
  const std::string& text = *bytes;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // The first colon splits the line, so a value may hold more of them: "key:a:b" becomes "key"
    // and "a:b". Repeated keys are kept as separate pairs.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return out;
}

// The value changes in place, which keeps the file's line order. A later pair with the same key
// keeps its old value.
void set_option_value(Options& options, const std::string& key, const std::string& value) {
  for (auto& [k, v] : options)
    if (k == key) {
      v = value;
      return;
    }
  options.emplace_back(key, value);
}

Status write_options_file(const fs::path& path, const Options& options) {
  std::string text;
  for (const auto& [k, v] : options) text += k + ":" + v + "\n";
  return write_file_atomic(path, text);
}

Status GameFiles::write_default_options(const fs::path& game_dir) {
  const fs::path file = game_dir / "options.txt";
  if (present(file)) return {};
  return write_file_atomic(file, default_options_text(threads()));
}

// A mods folder that is missing or cannot be listed is no failure: without a Sodium jar in sight
// there is nothing to configure.
Status GameFiles::write_sodium_options(const fs::path& game_dir) {
  const fs::path file = game_dir / "config" / "sodium-options.json";
  if (present(file)) return {};
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(game_dir / "mods", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec || !has_sodium(names)) return {};
  Json doc = Json::object();
  doc["advanced"] = {{"use_advanced_staging_buffers", false}};
  doc["performance"] = {{"chunk_builder_threads", sodium_chunk_threads(threads())}};
  // Created this late so that an instance without Sodium gets no config folder from here.
  fs::create_directories(game_dir / "config", ec);
  if (ec) return Error::from_code(ec).context(path_to_utf8(game_dir / "config"));
  return write_json_file(file, doc);
}

namespace {

// What recording mode sets. The same table picks the values to back up, the ones to write and the
// ones to take out on undo. A key listed here but absent from the backup is removed from
// options.txt by the undo.
const std::pair<const char*, const char*> kRecordingKeys[] = {
    {"bobView", "false"},           {"fovEffectScale", "0.0"},         {"screenEffectScale", "0.0"},
    {"darknessEffectScale", "0.0"}, {"damageTiltStrength", "0.0"},     {"showAutosaveIndicator", "false"},
    {"tutorialStep", "none"},       {"onboardAccessibility", "false"}, {"narrator", "0"},
};

bool is_recording_key(const std::string& key) {
  for (const auto& [k, v] : kRecordingKeys)
    if (key == k) return true;
  return false;
}

}  // namespace

// With "bobView:true" in the file and no "tutorialStep", the backup holds just "bobView:true".
// Switching on sets both keys; switching off restores "true" and drops "tutorialStep", so the game
// uses its own default again.
Status GameFiles::apply_recording_mode(bool on, const fs::path& game_dir) {
  const fs::path file = game_dir / "options.txt";
  const fs::path backup = game_dir / ".zarvo" / "options.before-recording.txt";
  // The backup doubles as the flag for "applied". A second on call must not save again, or the
  // recording values would replace the player's in the backup.
  const bool applied = present(backup);
  if (!on && !applied) return {};
  // A missing options.txt reads as an empty list. The backup is then an empty file, which still
  // counts as present and so marks the mode as applied.
  auto options = read_options_file(file);
  if (!options) {
    // Writing only our keys would throw away every other setting of the player.
    log_warn(kLogTarget, "recording mode left {} alone: {}", path_to_utf8(file), options.error().render());
    return {};
  }
  if (on) {
    if (!applied) {
      Options saved;
      // For a repeated key the first value is saved, the same pair that set_option_value changes.
      for (const auto& [key, value] : kRecordingKeys)
        for (const auto& [k, v] : *options)
          if (k == key) {
            saved.emplace_back(k, v);
            break;
          }
      std::error_code ec;
      fs::create_directories(backup.parent_path(), ec);
      if (ec) return Error::from_code(ec).context(path_to_utf8(backup.parent_path()));
      // The backup has to be written before options.txt changes; when that fails, the player's
      // options are still untouched.
      ZV_TRY_STATUS(write_options_file(backup, saved));
    }
    for (const auto& [key, value] : kRecordingKeys) set_option_value(*options, key, value);
    return write_options_file(file, *options);
  }
  auto saved = read_options_file(backup);
  if (!saved) return std::move(saved).error();
  Options kept;
  // Settings the player changed during the run stay. A recording key stays just when the backup
  // knows it, and gets its old value in the next step.
  for (auto& [k, v] : *options) {
    bool had = false;
    for (const auto& [sk, sv] : *saved) had = had || sk == k;
    if (!is_recording_key(k) || had) kept.emplace_back(std::move(k), std::move(v));
  }
  // A saved key that has vanished from options.txt meanwhile is appended again.
  for (const auto& [k, v] : *saved) set_option_value(kept, k, v);
  ZV_TRY_STATUS(write_options_file(file, kept));
  std::error_code ec;
  // Removed last: if writing options.txt failed, the backup is still there, and repeating the undo
  // gives the same result.
  fs::remove(backup, ec);
  if (ec) return Error::from_code(ec).context(path_to_utf8(backup));
  return {};
}

// --- light mode

namespace {

// A mod's descriptor is small; anything bigger is not one we read.
constexpr uint64_t kMaxDescriptor = 1u << 20;

// An unreadable jar and a jar without the entry both come back as none, so one odd file in mods
// does not stop the scan.
std::optional<std::string> zip_text(const fs::path& jar, const char* name) {
  auto text = archive::read_entry(jar, name, kMaxDescriptor);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

const fs::path kLightState = fs::path(".zarvo") / "light-mode.json";

// A recorded name that may become a path in mods: one component, a jar.
bool light_name_ok(const std::string& name) {
  // The length test refuses a bare ".jar", which has no name before its extension.
  return is_single_component(name) && name.size() > 4 && name.ends_with(".jar");
}

// The complete list is rewritten each time. An empty list is written as an empty array, which
// read_light_state accepts.
Status write_light_state(const fs::path& file, const std::vector<std::string>& names) {
  return write_json_file(file, Json(names), 2);
}

Error rename_error(int err, const fs::path& mods, const std::string& from, const std::string& to) {
  return Error::from_errno(err).context(
      fmt::format("{} -> {}", path_to_utf8(mods / from), path_to_utf8(mods / to)));
}

}  // namespace

// The Fabric descriptor decides when there is one: if it is malformed or has no id, the Quilt
// descriptor is not tried.
std::optional<std::string> jar_mod_id(const fs::path& jar) {
  if (has_nul(jar)) return std::nullopt;
  if (auto text = zip_text(jar, "fabric.mod.json")) {
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return json_opt_text(*doc, "id");
  }
  if (auto text = zip_text(jar, "quilt.mod.json")) {
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& loader = json_member(*doc, "quilt_loader");
    if (!loader.is_object()) return std::nullopt;
    return json_opt_text(loader, "id");
  }
  return std::nullopt;
}

std::vector<std::string> read_light_state(const fs::path& game_dir) {
  const fs::path file = game_dir / kLightState;
  if (!present(file)) return {};
  auto doc = read_json_file(file);
  // The elements are checked one by one because the conversion at the end throws on a value that
  // is not a string.
  bool ok = doc && doc->is_array();
  if (ok)
    for (const Json& v : *doc) ok = ok && v.is_string();
  if (!ok) {
    log_warn(kLogTarget, "light mode: {} is not a list of jar names; kept aside as .bad",
             path_to_utf8(file));
    auto kept = keep_aside_bad(file);
    if (!kept) log_warn(kLogTarget, "light mode: {}", kept.error().render());
    return {};
  }
  return doc->get<std::vector<std::string>>();
}

// The id becomes a folder in the path, so it is checked before anything is joined to it.
Status GameFiles::apply_light_mode(const std::string& instance_id, bool on) {
  if (!is_single_component(instance_id))
    return Error(fmt::format("light mode: the instance id {} is not a folder name", utf8_lossy(instance_id)));
  if (!companion_.settings) return Error("light mode: no settings were handed to the launch");
  return light_mode(companion_.settings->data_dir() / "instances" / instance_id / "minecraft", on);
}

// On turns "x.jar" of a heavy mod into "x.jar.disabled" and lists "x.jar"; off goes through the
// list and reverses it. The old state is read in both directions, so names left by an interrupted
// run stay listed until an off call has dealt with them.
Status GameFiles::light_mode(const fs::path& game_dir, bool on) {
  const fs::path state_file = game_dir / kLightState;
  const fs::path mods = game_dir / "mods";
  if (!on && !present(state_file)) return {};
  std::vector<std::string> state = read_light_state(game_dir);

  // Every rename goes through one descriptor of the folder (a mods folder that
  // is a link to the player's shared one is followed, as the game follows it),
  // and only plain jar names are renamed in it.
  UniqueFd dir(::open(mods.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing mods folder is accepted: on then finds no jars and writes the state it read, and off
  // has nothing to rename but still removes the state.
  if (!dir.ok() && errno != ENOENT) return Error::from_errno(errno).context(path_to_utf8(mods));

  if (!on) {
    for (const std::string& name : state) {
      if (!dir.ok()) break;
      if (!light_name_ok(name)) {
        log_warn(kLogTarget, "light mode: skipped the recorded name {}", utf8_lossy(name));
        continue;
      }
      const std::string disabled = name + ".disabled";
      int err = rename_noreplace(dir.get(), disabled.c_str(), dir.get(), name.c_str());
      // ENOENT means the disabled jar is gone, or an earlier try already renamed it; either way
      // nothing is left to do for this name.
      if (err == 0 || err == ENOENT) continue;
      if (err == EEXIST) {
        // The player put that jar back meanwhile; their file wins, ours stays off.
        log_warn(kLogTarget, "light mode: {} exists again; {} left as it is", utf8_lossy(name),
                 utf8_lossy(disabled));
        continue;
      }
      // Leaves before the state is removed. The next try meets ENOENT for the jars already renamed
      // back and goes on from there.
      return rename_error(err, mods, disabled, name);
    }
    std::error_code ec;
    fs::remove(state_file, ec);
    return {};
  }

  // Each jar of mods with its own id; jars already ".disabled" are not seen.
  std::vector<std::pair<std::string, std::string>> jars;
  std::error_code ec;
  for (fs::directory_iterator it(mods, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jar") || !it->is_regular_file(fec)) continue;
    if (auto id = jar_mod_id(it->path())) jars.emplace_back(name, std::move(*id));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::from_code(ec).context(path_to_utf8(mods));
  // Folder order is unspecified; sorting fixes the order in which jars are recorded and renamed.
  std::sort(jars.begin(), jars.end());

  for (const char* heavy : kHeavyMods) {
    for (const auto& [name, id] : jars) {
      if (id != heavy || !light_name_ok(name)) continue;
      // A name may be listed while its jar is still on, for instance after a stop between
      // recording and renaming. It is renamed now without being listed twice.
      const bool known = std::find(state.begin(), state.end(), name) != state.end();
      if (!known) {
        state.push_back(name);
        ZV_TRY_STATUS(write_light_state(state_file, state));
      }
      const std::string disabled = name + ".disabled";
      int err = rename_noreplace(dir.get(), name.c_str(), dir.get(), disabled.c_str());
      if (err == 0) {
        if (renamed_) renamed_(name);
        continue;
      }
      // The rename did not happen, so the name recorded for it goes again. Otherwise the undo
      // would switch on a "<name>.disabled" that was there before. A name known from an earlier
      // run stays.
      if (!known) {
        state.pop_back();
        Status rewritten = write_light_state(state_file, state);
        // When the state cannot be rewritten, a serious rename error is the one reported; after
        // EEXIST or ENOENT, which alone would be passed over, it is the write error.
        if (!rewritten) return err == EEXIST || err == ENOENT ? rewritten : rename_error(err, mods, name, disabled);
      }
      if (err == ENOENT) continue;  // removed since the scan
      if (err == EEXIST) {
        log_warn(kLogTarget, "light mode: {} exists already; {} stays on", utf8_lossy(disabled),
                 utf8_lossy(name));
        continue;
      }
      return rename_error(err, mods, name, disabled);
    }
  }
  // Also when nothing was disabled: the file tells the undo there is work.
  return write_light_state(state_file, state);
}

// Both undos run before either result is looked at, so a failure in recording mode does not leave
// the heavy mods off.
Status GameFiles::undo_after_game(const std::string& /*instance_id*/, const fs::path& game_dir) {
  Status recording = apply_recording_mode(false, game_dir);
  Status light = light_mode(game_dir, false);
  if (!recording) return recording;
  return light;
}

rt::Task<void> GameFiles::migrate_companion_mod_files(fs::path game_dir) {
  // The clock is passed by reference and has to outlive the task.
  return loaders::migrate_companion_mod_files(companion_.clock ? *companion_.clock : real_clock(), std::move(game_dir));
}

Status GameFiles::undo_companion_files(const fs::path& game_dir) { return remove_bridge_file(game_dir); }

rt::Task<Status> GameFiles::place_companion_mod(instances::Instance inst, fs::path game_dir, const Job& job) {
  // The task takes its own copy of the dependencies, but the job goes in by reference and must
  // live until the task ends.
  return loaders::place_companion_mod(companion_, std::move(inst), std::move(game_dir), job);
}

}  // namespace zarvo::loaders
