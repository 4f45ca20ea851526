#include "loaders/game_files.hpp"

#include <sched.h>

#include <cctype>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"
#include "loaders/versions.hpp"

namespace zarvo::loaders {

namespace {

// Present when its metadata can be read, whatever it is (even empty).
bool present(const fs::path& file) {
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

std::optional<unsigned> processor_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return std::nullopt;
}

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

unsigned sodium_chunk_threads(std::optional<unsigned> threads) {
  unsigned t = threads.value_or(0);
  if (t >= 13) return 0;  // the mod's own choice
  if (t >= 9) return 3;
  if (t >= 5) return 2;
  return 1;
}

bool has_sodium(const std::vector<std::string>& names) {
  for (const auto& raw : names) {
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
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return out;
}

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
  fs::create_directories(game_dir / "config", ec);
  if (ec) return Error::from_code(ec).context(path_to_utf8(game_dir / "config"));
  return write_json_file(file, doc);
}

namespace {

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

Status GameFiles::apply_recording_mode(bool on, const fs::path& game_dir) {
  const fs::path file = game_dir / "options.txt";
  const fs::path backup = game_dir / ".zarvo" / "options.before-recording.txt";
  const bool applied = present(backup);
  if (!on && !applied) return {};
  auto options = read_options_file(file);
  if (!options) {
    // Writing only our keys would throw away every other setting of the player.
    log_warn(kLogTarget, "recording mode left {} alone: {}", path_to_utf8(file), options.error().render());
    return {};
  }
  if (on) {
    if (!applied) {
      Options saved;
      for (const auto& [key, value] : kRecordingKeys)
        for (const auto& [k, v] : *options)
          if (k == key) {
            saved.emplace_back(k, v);
            break;
          }
      std::error_code ec;
      fs::create_directories(backup.parent_path(), ec);
      if (ec) return Error::from_code(ec).context(path_to_utf8(backup.parent_path()));
      ZV_TRY_STATUS(write_options_file(backup, saved));
    }
    for (const auto& [key, value] : kRecordingKeys) set_option_value(*options, key, value);
    return write_options_file(file, *options);
  }
  auto saved = read_options_file(backup);
  if (!saved) return std::move(saved).error();
  Options kept;
  for (auto& [k, v] : *options) {
    bool had = false;
    for (const auto& [sk, sv] : *saved) had = had || sk == k;
    if (!is_recording_key(k) || had) kept.emplace_back(std::move(k), std::move(v));
  }
  for (const auto& [k, v] : *saved) set_option_value(kept, k, v);
  ZV_TRY_STATUS(write_options_file(file, kept));
  std::error_code ec;
  fs::remove(backup, ec);
  if (ec) return Error::from_code(ec).context(path_to_utf8(backup));
  return {};
}

rt::Task<void> GameFiles::migrate_companion_mod_files(fs::path game_dir) {
  return loaders::migrate_companion_mod_files(std::move(game_dir));
}

rt::Task<Status> GameFiles::place_companion_mod(instances::Instance inst, fs::path game_dir) {
  return loaders::place_companion_mod(companion_, std::move(inst), std::move(game_dir));
}

}  // namespace zarvo::loaders
