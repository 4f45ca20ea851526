/*
 * Parses the game's options.txt into lines that remember their own endings, edits values in place
 * and joins the lines back into text. A rule table, filtered by machine tier, compares the current
 * values with limits and yields the proposed changes with texts to show. A proposal's key and
 * target can travel as an "opt:key=value" id, which option_change_of_id splits back into the pair
 * set_option takes.
 */
#include "optimizer/options.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "optimizer/text.hpp"

namespace zarvo::optimizer {

namespace {

// A signed 64-bit decimal with an optional sign, within range.
std::optional<int64_t> whole_number(std::string_view raw) {
  std::string_view s = trim_space(raw);
  bool negative = false;
  // The sign is taken off by hand because from_chars into an unsigned number accepts none.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Digits only from here on, so a second sign ("+-5") or a fraction ("0.5") is not a number.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!negative && n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // The most negative value has a magnitude one above INT64_MAX, so it gets its own bound.
  if (negative && n > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // Negating in unsigned arithmetic also works for the most negative value, where negating a
  // signed number would overflow.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// The Trimmed tests compare the whole value without outer white space. ContainsTrue and the "Or"
// names search inside the raw value, so a quoted "fancy" matches with its quotes.
enum class Test { TrimmedIs1OrFancy, ContainsTrue, TrimmedIs0, TrimmedIsTrue, FpsBelow240, AtLeast3, Is2OrFabulous, Above };

struct Rule {
  std::string_view key;
  std::string_view en, cs;
  bool low, mid, high;
  Test test;
  std::array<std::string_view, 3> target;  // low, mid, high
};

// Order matters: the first rule of a tier that names a key takes it. graphicsMode stands here
// twice, so low uses the first entry (1 becomes 0) while mid and high skip it and use the later
// one (2 becomes 1).
constexpr std::array<Rule, 10> kRules = {{
    {"graphicsMode", "Graphics", "Grafika", true, false, false, Test::TrimmedIs1OrFancy, {"0", "0", "0"}},
    {"renderClouds", "Clouds", "Mraky", true, false, false, Test::ContainsTrue, {"\"fast\"", "\"fast\"", "\"fast\""}},
    {"particles", "Particles", "Částice", true, false, false, Test::TrimmedIs0, {"1", "1", "1"}},
    {"entityShadows", "Entity shadows", "Stíny entit", true, true, false, Test::TrimmedIsTrue, {"false", "false", "false"}},
    {"maxFps", "FPS limit", "Limit FPS", true, true, true, Test::FpsBelow240, {"260", "260", "260"}},
    {"enableVsync", "VSync", "VSync", true, true, true, Test::TrimmedIsTrue, {"false", "false", "false"}},
    {"biomeBlendRadius", "Biome blend", "Prolínání biomů", true, true, true, Test::AtLeast3, {"1", "1", "1"}},
    {"graphicsMode", "Graphics", "Grafika", true, true, true, Test::Is2OrFabulous, {"1", "1", "1"}},
    {"simulationDistance", "Simulation distance", "Simulační vzdálenost", true, true, true, Test::Above, {"6", "8", "10"}},
    {"renderDistance", "Render distance", "Dohled", true, true, true, Test::Above, {"8", "12", "16"}},
}};

bool proposes(const Rule& rule, std::string_view value, std::string_view target) {
  const std::string_view t = trim_space(value);
  auto has = [&](std::string_view s) { return value.find(s) != std::string_view::npos; };
  switch (rule.test) {
    case Test::TrimmedIs1OrFancy: return t == "1" || has("fancy");
    case Test::ContainsTrue: return has("true");
    case Test::TrimmedIs0: return t == "0";
    case Test::TrimmedIsTrue: return t == "true";
    // A limit from 1 to 239 is raised; 240 and above, 0 and text that is no number are left alone.
    case Test::FpsBelow240: {
      auto n = whole_number(value);
      return n && *n >= 1 && *n <= 239;
    }
    case Test::AtLeast3: {
      auto n = whole_number(value);
      return n && *n >= 3;
    }
    case Test::Is2OrFabulous: return t == "2" || has("fabulous");
    // Strictly above the target, so an option is only ever lowered: on mid a renderDistance of 13
    // becomes 12, while 12 or 5 stays.
    case Test::Above: {
      auto n = whole_number(value);
      auto limit = whole_number(target);
      return n && limit && *n > *limit;
    }
  }
  return false;
}

}  // namespace

std::optional<OptionsFile> parse_options(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  OptionsFile file;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    OptionLine out;
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      out.end = "\n";
      text.remove_prefix(nl + 1);
    }
    // A '\r' belongs to the line end only when '\n' follows. On a last line without '\n' it stays
    // in the key or value, so options_text still gives the same bytes back.
    if (!out.end.empty() && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      out.end = "\r\n";
    }
    // Only the first colon splits: "key:a:b" has the value "a:b".
    auto colon = line.find(':');
    out.has_colon = colon != std::string_view::npos;
    out.key = std::string(line.substr(0, colon));
    if (out.has_colon) out.value = std::string(line.substr(colon + 1));
    file.lines.push_back(std::move(out));
  }
  return file;
}

std::optional<OptionsFile> read_options_txt(const std::filesystem::path& path) {
  auto text = read_file(path, 64 << 20);
  if (!text) return std::nullopt;
  return parse_options(*text);
}

std::string options_text(const OptionsFile& file) {
  std::string out;
  for (const OptionLine& l : file.lines) {
    out += l.key;
    if (l.has_colon || l.changed) out += ':';
    out += l.value;
    out += l.end;
  }
  return out;
}

const OptionLine* find_option(const OptionsFile& file, std::string_view key) {
  for (const OptionLine& l : file.lines)
    if (l.key == key) return &l;
  return nullptr;
}

bool set_option(OptionsFile& file, std::string_view key, std::string_view value) {
  for (OptionLine& l : file.lines) {
    if (l.key != key) continue;
    // Setting the value a line already has leaves it unmarked, so any_changed can stay false. A
    // bare "key" line set to an empty value still counts as changed, since it gains a colon.
    if (l.value != value || !l.has_colon) {
      l.value = std::string(value);
      l.changed = true;
      l.has_colon = true;
    }
    // Later lines with the same key stay as they are, matching find_option, which also reads the
    // first.
    return true;
  }
  return false;
}

bool any_changed(const OptionsFile& file) {
  for (const OptionLine& l : file.lines)
    if (l.changed) return true;
  return false;
}

std::optional<std::pair<std::string, std::string>> option_change_of_id(std::string_view id) {
  if (!id.starts_with("opt:")) return std::nullopt;
  id.remove_prefix(4);
  // The first '=' splits, so a value may hold more of them: "opt:maxFps=260" gives maxFps and 260.
  auto eq = id.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = id.substr(0, eq), value = id.substr(eq + 1);
  // The length 3 is needed because the set holds a NUL, at which a plain literal would end.
  auto breaks = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (key.find(':') != std::string_view::npos || breaks(key) || breaks(value)) return std::nullopt;
  return std::make_pair(std::string(key), std::string(value));
}

std::vector<VideoChange> plan_option_changes(std::string_view tier, const OptionsFile& file, bool english) {
  std::vector<VideoChange> out;
  // A tier other than "low" and "mid" counts as high.
  const size_t level = tier == "low" ? 0 : tier == "mid" ? 1 : 2;
  std::set<std::string_view> claimed;
  for (const Rule& rule : kRules) {
    const bool in_tier = level == 0 ? rule.low : level == 1 ? rule.mid : rule.high;
    // The tier is checked before the key is claimed; the other way round, a rule of another tier
    // would block the one meant for this tier. Each key thus yields at most one change.
    if (!in_tier || !claimed.insert(rule.key).second) continue;
    const OptionLine* line = find_option(file, rule.key);
    // No change is offered for a key the file lacks, since set_option would not add a line for it.
    if (!line) continue;
    const std::string_view target = rule.target[level];
    if (!proposes(rule, line->value, target)) continue;
    out.push_back(VideoChange{std::string(rule.key), std::string(english ? rule.en : rule.cs),
                              describe_option_value(rule.key, line->value, english),
                              describe_option_value(rule.key, target, english), std::string(target)});
  }
  return out;
}

// Outer white space and quotes go first, so "fast" reads the same with or without quotes. A value
// with no text of its own comes back as that stripped value.
std::string describe_option_value(std::string_view key, std::string_view value, bool english) {
  std::string_view v = trim_space(value);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  auto pick = [english](std::string_view en, std::string_view cs) { return std::string(english ? en : cs); };
  if (key == "maxFps") return v == "260" ? pick("Unlimited", "Neomezený") : fmt::format("{} FPS", v);
  if (key == "particles") {
    if (v == "0") return pick("All", "Všechny");
    if (v == "1") return pick("Decreased", "Omezené");
  }
  if (key == "enableVsync" || key == "entityShadows" || key == "renderClouds") {
    if (v == "true") return pick("On", "Zapnuto");
    if (v == "false") return pick("Off", "Vypnuto");
    if (key == "renderClouds" && v == "fast") return pick("Fast", "Rychlé");
  }
  if (key == "graphicsMode") {
    if (v == "0" || v == "fast") return pick("Fast", "Rychlá");
    if (v == "1" || v == "fancy") return pick("Fancy", "Pěkná");
    if (v == "2" || v == "fabulous") return pick("Fabulous", "Úžasná");
  }
  if (key == "renderDistance" || key == "simulationDistance")
    return fmt::format(fmt::runtime(english ? "{} chunks" : "{} chunků"), v);
  return std::string(v);
}

}  // namespace zarvo::optimizer
