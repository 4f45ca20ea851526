/*
 * Builds the list of proposed changes for one instance from its mod jars, log and settings files
 * and the machine's figures, and writes that list as JSON. build_optimize_plan works out the tier
 * first, because the video and Sodium steps depend on it, then appends the changes in a fixed
 * order. Ids that need an argument carry it, as in "disable:" with a jar name, "opt:" with key and
 * value, or "ram:" with megabytes. A missing file makes its step propose nothing and leaves the
 * rest of the plan intact.
 */
#include "optimizer/plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "optimizer/apply.hpp"
#include "optimizer/options.hpp"
#include "optimizer/text.hpp"

namespace zarvo::optimizer {

namespace {

std::string pick(bool english, std::string_view en, std::string_view cs) { return std::string(english ? en : cs); }

struct JarMeta {
  std::string file;
  std::string version;
};

// The "id" and "version" of a jar's fabric.mod.json; none when unreadable.
std::optional<std::pair<std::string, std::string>> jar_id_version(const std::filesystem::path& jar) {
  auto entry = archive::read_entry(jar, "fabric.mod.json", 1 << 20);
  if (!entry || !*entry) return std::nullopt;
  // Control bytes at either end are cut so that they can't fail the parse. The cast matters: with
  // a signed char, bytes from 0x80 up would be negative and count as below 0x20.
  std::string_view text = **entry;
  while (!text.empty() && static_cast<unsigned char>(text.front()) < 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20) text.remove_suffix(1);
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* id = json_text_ptr(*doc, "id");
  const std::string* version = json_text_ptr(*doc, "version");
  if (!id || !version) return std::nullopt;
  return std::make_pair(*id, *version);
}

std::vector<OptimizeChange> duplicate_changes(const PlanInput& in, const std::filesystem::path& game) {
  std::map<std::string, std::vector<JarMeta>> by_id;
  for (const std::string& jar : in.jars)
    if (auto meta = jar_id_version(game / "mods" / jar)) by_id[meta->first].push_back({jar, meta->second});
  std::set<std::string> wanted;
  for (const auto& [id, jars] : by_id)
    if (jars.size() >= 2) wanted.insert(id);
  std::vector<OptimizeChange> out;
  // Without an id that occurs twice, the log is not read at all.
  if (wanted.empty()) return out;
  const auto loaded = loaded_versions(game / "logs" / "latest.log", wanted);
  for (const std::string& id : wanted) {
    auto it = loaded.find(id);
    if (it == loaded.end()) continue;
    const auto& jars = by_id[id];
    bool any = false;
    for (const JarMeta& j : jars) any = any || matches_loaded(j.version, it->second);
    // When no installed copy matches the log, for example because the jars changed since that run,
    // the id is skipped. Otherwise every copy would be turned off.
    if (!any) continue;
    for (const JarMeta& j : jars) {
      if (matches_loaded(j.version, it->second)) continue;
      out.push_back(OptimizeChange{
          "disable:" + j.file, "duplicates", pick(in.english, "Turn off an older mod version", "Vypnout starší verzi modu"),
          in.english ? fmt::format("Several versions of \"{}\" are installed ({}); keep only the newest so mods don't clash.",
                                   id, j.file)
                     : fmt::format("Je nainstalováno víc verzí „{}“ ({}); necháme jen nejnovější, ať se mody nehádají.",
                                   id, j.file),
          std::nullopt, std::nullopt});
    }
  }
  return out;
}

std::optional<OptimizeChange> sodium_change(const std::filesystem::path& game, const std::string& tier, bool english) {
  auto text = read_file(game / "config" / "sodium-options.json", 16 << 20);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  // Text that doesn't parse becomes a null value, so both settings below count as unset and the
  // change is still proposed on the lower tiers.
  const Json doc = parsed ? *parsed : Json();
  bool threads_unset = true;
  std::optional<bool> staging;
  if (doc.is_object()) {
    const Json& perf = json_member(doc, "performance");
    if (perf.is_object()) {
      const Json& t = json_member(perf, "chunk_builder_threads");
      // The parser stores non-negative numbers as unsigned, so the two kinds are read separately.
      // A missing entry, a 0, a value that is no integer or one beyond the signed 64-bit range
      // counts as unset.
      if (t.is_number_integer() && !t.is_number_unsigned()) threads_unset = t.get<int64_t>() == 0;
      else if (t.is_number_unsigned()) threads_unset = t.get<uint64_t>() == 0 || t.get<uint64_t>() > uint64_t(INT64_MAX);
    }
    const Json& adv = json_member(doc, "advanced");
    if (adv.is_object()) {
      const Json& s = json_member(adv, "use_advanced_staging_buffers");
      if (s.is_boolean()) staging = s.get<bool>();
    }
  }
  // Below the high tier, nothing is proposed only when a thread count is set and the staging
  // buffers are explicitly false. With 4 threads and no staging entry the change is offered.
  if (tier == "high" || !(threads_unset || !staging || *staging)) return std::nullopt;
  return OptimizeChange{"sodium", "sodium", pick(english, "Sodium settings for your CPU", "Nastavení Sodia pro tvůj procesor"),
                        pick(english,
                             "Fewer chunk builder threads and no advanced staging buffers, so loading the world doesn't "
                             "take the CPU from the game.",
                             "Méně vláken na stavbu chunků a bez pokročilých staging bufferů: při načítání světa nebere "
                             "procesor hře."),
                        std::nullopt, std::nullopt};
}

// File names on Linux may hold any bytes, and nlohmann's dump throws on invalid UTF-8 by default,
// so the text is made valid first.
void json_text_out(std::string& out, const std::string& s) { out += dump_json(Json(utf8_lossy(s))); }

}  // namespace

std::string install_mods_title(size_t count, bool english) {
  if (english) return fmt::format("Install {} {}", count, count_form(count, "performance mod", "performance mods", "performance mods"));
  return fmt::format("Doinstalovat {} {}", count, count_form(count, "výkonový mod", "výkonové mody", "výkonových modů"));
}

std::string machine_tier(unsigned t, uint64_t m) {
  // The weaker figure decides: 16 threads with 8192 MB is low, and 12 threads with 16384 MB is
  // mid. High needs at least 9 threads and 16385 MB.
  if (t < 5 || m < 8193) return "low";
  if (t < 9 || m < 16385) return "mid";
  return "high";
}

std::string hardware_text(unsigned threads, uint64_t mb, bool english) {
  const std::string_view noun =
      english ? count_form(threads, "CPU thread", "CPU threads", "CPU threads") : count_form(threads, "vlákno CPU", "vlákna CPU", "vláken CPU");
  // Rounds to the nearest GB, since machines often report a little less than is fitted: 7900 MB
  // shows as 8 GB.
  return fmt::format("{} {}, {} GB RAM", threads, noun, (mb + 512) / 1024);
}

std::string memory_text(uint64_t mb) {
  const double x = static_cast<double>(mb) / 1024.0;
  const double r = std::round(x);
  // Close to a whole number the decimal is dropped: 8150 MB is 7.96 and shows as "8 GB", while
  // 2458 MB shows as "2.4 GB".
  if (std::fabs(x - r) < 0.05) return fmt::format("{:.0f} GB", r);
  return fmt::format("{:.1f} GB", x);
}

std::optional<OptimizeChange> memory_change(uint64_t c, uint64_t m, uint64_t k, bool english) {
  // Wide arithmetic: a current value near the 32-bit limit must not wrap.
  const uint64_t by_machine = m < 6145 ? 2048 : m < 8193 ? 3072 : m < 12289 ? 4096 : m < 16385 ? 6144 : 8192;
  // In a plan, k counts the jars already in the folder plus the mods the first step would add.
  const uint64_t by_mods = k < 61 ? 2048 : k < 121 ? 3072 : 4096;
  // At most 60% of the machine's memory goes to the game. With 4096 MB and 130 mods the mods ask
  // for 4096, but the cap gives 2457.
  const uint64_t cap = m * 6 / 10;
  const uint64_t r = std::min(cap, std::max(by_machine, by_mods));
  // A current value between 512 below the target and the cap is left alone. With 16384 MB and 100
  // mods the target is 6144 and the cap 9830: 2048 is raised, 5632 and 8192 stay, 12000 is
  // lowered. Adding to c avoids the unsigned wrap that r - c would have when c is larger.
  if (!(c > cap || c + 512 < r)) return std::nullopt;
  // Too little: the reason is the machine's tier when it asks for more than the mods do.
  std::string detail =
      c > r ? pick(english, "More memory than the game needs takes RAM from the system and the game stutters.",
                   "Víc paměti než hra potřebuje bere RAM systému a hra se pak seká.")
      : by_machine > by_mods
          ? fmt::format(fmt::runtime(english ? "Too little for a computer with {} GB RAM; the game would collect "
                                               "garbage too often."
                                             : "Na počítač s {} GB RAM je to málo, hra by čistila paměť příliš "
                                               "často."),
                        (m + 512) / 1024)
          : fmt::format(fmt::runtime(english ? "Too little for {} mods; the game would collect garbage too often."
                                             : "Na {} modů je to málo, hra by čistila paměť příliš často."),
                        k);
  return OptimizeChange{fmt::format("ram:{}", r), "memory", pick(english, "Memory for the game", "Paměť pro hru"),
                        std::move(detail), memory_text(c), memory_text(r)};
}

bool LoadedVersions::feed(std::string_view line) {
  if (!open_) {
    // Lines before the list's heading are passed over, so an id mentioned earlier can't be taken
    // for a loaded mod. The heading itself holds no id.
    open_ = line.find("Loading ") != std::string_view::npos && line.find(" mods:") != std::string_view::npos;
    return true;
  }
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  // The tree's branches: "|--" for a nested child, "\\--" for the last one.
  while (!line.empty() && (line.front() == ' ' || line.front() == '|' || line.front() == '-' || line.front() == '\\'))
    line.remove_prefix(1);
  // A line such as "   |-- sodium 0.5.8" has by now lost its indent and branch marks; its first
  // word is the id and the second the version.
  size_t word_end = 0;
  while (word_end < line.size() && !is_ascii_space(line[word_end])) ++word_end;
  // The id must be followed by white space; the first word decides which id.
  if (word_end == line.size()) return true;
  std::string_view id = line.substr(0, word_end);
  for (auto it = wanted_.begin(); it != wanted_.end(); ++it) {
    // Ids may themselves hold no white space, so the line begins with an id
    // and white space exactly when its first word is that id.
    if (*it != id) continue;
    std::string_view rest = line.substr(word_end);
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    // An id with only white space after it stays wanted, so a later line can still supply the
    // version.
    if (end == 0) return true;
    found_.emplace(*it, std::string(rest.substr(0, end)));
    // Erasing the id makes the first version found the one that counts. The loop must end here, as
    // the iterator is no longer valid.
    wanted_.erase(it);
    break;
  }
  return !wanted_.empty();
}

std::map<std::string, std::string> loaded_versions(const std::filesystem::path& log, std::set<std::string> ids) {
  LoadedVersions scan(std::move(ids));
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Holds the bytes not yet fed, above all a line cut by the end of a read: "sod" waits here until
  // "ium 0.5.8" arrives.
  std::string pending;
  std::vector<char> buf(1 << 20);
  bool more = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is tried again; any other error ends the reading like the end
    // of the file, and what was found so far is kept.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // Testing more first stops within the buffer as soon as the last id is found.
    for (size_t nl; more && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      more = scan.feed(line);
    }
    if (!more) break;
    // Drops the lines already fed and keeps the unfinished tail for the next read.
    pending.erase(0, start);
  }
  ::close(fd);
  // The last line may lack a '\n' and would otherwise be missed.
  if (more && !pending.empty()) scan.feed(pending);
  return scan.found();
}

bool matches_loaded(std::string_view version, std::string_view loaded) {
  if (version == loaded) return true;
  // Build details after '+' are ignored on both sides, so "0.5.8+mc1.20.1" matches "0.5.8". A
  // version without '+' is compared whole.
  return version.substr(0, version.find('+')) == loaded.substr(0, loaded.find('+'));
}

OptimizePlan build_optimize_plan(const PlanInput& in) {
  OptimizePlan plan;
  const bool en = in.english;
  const std::filesystem::path game = in.instance_dir / "minecraft";
  plan.tier = machine_tier(in.threads, in.machine_mb);
  plan.hardware = hardware_text(in.threads, in.machine_mb, en);

  // A. Performance mods.
  if (!in.mods.slugs.empty()) {
    std::string titles;
    for (size_t i = 0; i < in.mods.titles.size(); ++i) titles += (i ? ", " : "") + in.mods.titles[i];
    plan.changes.push_back(OptimizeChange{
        "mods", "mods",
        install_mods_title(in.mods.slugs.size(), en),
        std::move(titles), std::nullopt, std::nullopt});
  }

  // B. OptiFine next to Sodium.
  bool sodium = std::any_of(in.mods.slugs.begin(), in.mods.slugs.end(), [](const std::string& s) { return s == "sodium"; });
  // Sodium counts when it is installed already or when the first step is about to add it, since
  // OptiFine would meet it either way.
  for (const std::string& jar : in.jars) {
    const std::string l = ascii_lower(jar);
    sodium = sodium || l.starts_with("sodium-fabric") || l.starts_with("sodium-neoforge");
  }
  if (sodium) {
    for (const std::string& jar : in.jars) {
      const std::string l = ascii_lower(jar);
      if (!l.starts_with("optifine") && !l.starts_with("optifabric")) continue;
      // The id and title use the jar's name as it is on disk; the lower-case copy serves only the
      // comparison, because file names can be case-sensitive.
      plan.changes.push_back(OptimizeChange{
          "disable:" + jar, "conflict",
          fmt::format(fmt::runtime(en ? "Turn off {}" : "Vypnout {}"), jar),
          pick(en, "OptiFine crashes or slows down next to Sodium, which does the same job better.",
               "OptiFine se Sodiem padá nebo zpomaluje; Sodium dělá totéž lépe."),
          std::nullopt, std::nullopt});
    }
  }

  // C. Older copies of a mod.
  for (OptimizeChange& c : duplicate_changes(in, game)) plan.changes.push_back(std::move(c));

  // D. Video options.
  if (auto options = read_options_txt(game / "options.txt")) {
    // The id carries the raw value to write, while from and to hold the texts shown to the user.
    for (VideoChange& v : plan_option_changes(plan.tier, *options, en))
      plan.changes.push_back(OptimizeChange{fmt::format("opt:{}={}", v.key, v.target), "video", std::move(v.label), "",
                                            std::move(v.from), std::move(v.to)});
  }

  // E. Sodium settings.
  if (auto s = sodium_change(game, plan.tier, en)) plan.changes.push_back(std::move(*s));

  // F. Memory.
  if (auto m = memory_change(in.current_ram_mb, in.machine_mb, in.jars.size() + in.mods.slugs.size(), en))
    plan.changes.push_back(std::move(*m));

  plan.undoAvailable = list_optimize_backups(in.instance_dir).has_value();
  return plan;
}

std::string serialize_optimize_plan(const OptimizePlan& plan) {
  std::string out = "{\"tier\":";
  json_text_out(out, plan.tier);
  out += ",\"hardware\":";
  json_text_out(out, plan.hardware);
  out += ",\"changes\":[";
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    const OptimizeChange& c = plan.changes[i];
    if (i) out += ',';
    out += "{\"id\":";
    json_text_out(out, c.id);
    out += ",\"group\":";
    json_text_out(out, c.group);
    out += ",\"title\":";
    json_text_out(out, c.title);
    out += ",\"detail\":";
    json_text_out(out, c.detail);
    out += ",\"from\":";
    // Both from and to are always written, as null when unset, so a reader finds the same keys in
    // each change.
    if (c.from) json_text_out(out, *c.from);
    else out += "null";
    out += ",\"to\":";
    if (c.to) json_text_out(out, *c.to);
    else out += "null";
    out += '}';
  }
  out += "],\"undoAvailable\":";
  out += plan.undoAvailable ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace zarvo::optimizer
