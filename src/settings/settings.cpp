/*
 * Decodes, encodes and holds the user's preferences, and sizes the default memory setting from the
 * machine's RAM. decode_settings serves both the file and the page, and encode_settings writes the
 * same keys back, so a new key has to be added to both. SettingsStore wraps a StateFile and, after
 * loading and after each successful save, publishes the record's language to one process-wide
 * flag. The free functions at the end of the store code forward to a single store that the first
 * call builds.
 */
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <sstream>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "logger/log.hpp"

namespace zarvo {

const char* const kDefaultMsClientId = "6f1d2c7a-4b83-4e5a-9c21-0d8e7b3a5f64";

namespace {

using nlohmann::json;

Result<Settings> decode_settings(const json& v);

// Tells StateFile how to make, write and read a record. encode leaves pretty at its default, so
// the file gets the indented form.
struct SettingsCodec {
  static Settings fresh() { return settings_defaults(); }
  static std::string encode(const Settings& s) { return encode_settings(s); }
  static Result<Settings> decode(const json& v) { return decode_settings(v); }
};
using SettingsFile = StateFile<Settings, SettingsCodec>;

constexpr JsonReadOptions kFileJson{.max_depth = 128, .reject_duplicates = true, .duplicates_max_depth = 1};

// The user's language as the last store that loaded or saved a record has it.
std::atomic<bool> g_english{false};

// Any language other than exactly "en" counts as Czech. The release store pairs with the acquire
// load in is_english().
void publish_language(const Settings& s) { g_english.store(s.language == "en", std::memory_order_release); }

std::string unexpected(const json& v) { return describe_json_value(v); }

Result<std::string> as_text(const json& v) {
  if (!v.is_string()) return Error(fmt::format("invalid type: {}, expected a string", unexpected(v)));
  return v.get<std::string>();
}

Result<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return Error(fmt::format("invalid type: {}, expected a boolean", unexpected(v)));
  return v.get<bool>();
}

// The JSON library parses a non-negative integer as unsigned and a negative one as signed, hence
// two checks. 4294967295 passes, 4294967296 and -1 are invalid values, and 1.0 is an invalid type
// because it is a float.
Result<uint32_t> as_u32(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > 0xFFFFFFFFull) return Error(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) return Error(fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>()));
  return Error(fmt::format("invalid type: {}, expected u32", unexpected(v)));
}

// One value that is not a string fails the whole map, so no entry is dropped silently.
Result<std::map<std::string, std::string>> as_map(const json& v) {
  if (!v.is_object()) return Error(fmt::format("invalid type: {}, expected a map", unexpected(v)));
  std::map<std::string, std::string> out;
  for (auto& [k, val] : v.items()) {
    auto s = as_text(val);
    if (!s) return std::move(s).error();
    out[k] = std::move(*s);
  }
  return out;
}

// The one decoder behind both the file and the page's argument.
Result<Settings> decode_settings(const json& v) {
  if (!v.is_object()) return Error(fmt::format("invalid type: {}, expected struct Settings", unexpected(v)));
  // Both keys fill the one field zarvoMod. With both present, the result would hang on the order
  // of iteration.
  if (v.contains("zarvoMod") && v.contains("torvaneMod")) return Error("duplicate field `zarvoMod`");

  // Starting from the defaults lets a record with missing keys decode, each absent one keeping its
  // default.
  Settings d = settings_defaults();
  // A key that no branch matches is skipped without an error. It is not kept either, so the next
  // encode leaves it out.
  for (auto& [key, val] : v.items()) {
    Status st;
    // These helpers write the field only on success and otherwise leave the error in st, which is
    // checked once after the chain of branches.
    auto text = [&](std::string& field) {
      auto r = as_text(val);
      if (r) field = std::move(*r); else st = std::move(r).error();
    };
    auto flag = [&](bool& field) {
      auto r = as_bool(val);
      if (r) field = *r; else st = std::move(r).error();
    };
    auto num = [&](uint32_t& field) {
      auto r = as_u32(val);
      if (r) field = *r; else st = std::move(r).error();
    };
    if (key == "dataDir") {
      text(d.dataDir);
      // The system calls would silently cut the path at the NUL.
      if (st && has_nul(d.dataDir))
        st = Error(fmt::format("invalid value: {}, expected a folder path without NUL bytes", unexpected(val)));
    }
    else if (key == "ramMb") num(d.ramMb);
    else if (key == "jvmArgs") text(d.jvmArgs);
    else if (key == "wrapperCommand") text(d.wrapperCommand);
    else if (key == "onLaunch") text(d.onLaunch);
    else if (key == "language") text(d.language);
    else if (key == "curseforgeKey") text(d.curseforgeKey);
    else if (key == "msClientId") text(d.msClientId);
    else if (key == "discordRpc") flag(d.discordRpc);
    else if (key == "discordAppId") text(d.discordAppId);
    else if (key == "streamerMode") flag(d.streamerMode);
    else if (key == "backupOnExit") flag(d.backupOnExit);
    else if (key == "width") num(d.width);
    else if (key == "height") num(d.height);
    else if (key == "highPriority") flag(d.highPriority);
    else if (key == "gc") text(d.gc);
    else if (key == "obsEnabled") flag(d.obsEnabled);
    else if (key == "obsUrl") text(d.obsUrl);
    else if (key == "obsPassword") text(d.obsPassword);
    else if (key == "obsAutoRecord") flag(d.obsAutoRecord);
    else if (key == "obsScene") text(d.obsScene);
    else if (key == "onboarded") flag(d.onboarded);
    else if (key == "accentColor") text(d.accentColor);
    else if (key == "bgStyle") text(d.bgStyle);
    else if (key == "quickServers") {
      auto r = as_map(val);
      if (r) d.quickServers = std::move(*r); else st = std::move(r).error();
    } else if (key == "zarvoMod" || key == "torvaneMod") flag(d.zarvoMod);
    else if (key == "logWindowOnLaunch") flag(d.logWindowOnLaunch);
    else if (key == "ui") d.ui = val.is_null() ? nullptr : std::make_shared<const json>(val);
    // The first bad key ends the decode and the partly filled record is discarded, so a caller
    // gets a whole record or an error.
    if (!st) return std::move(st).error();
  }
  return d;
}

// Going through the JSON writer escapes quotes, backslashes and control characters, which the
// hand-built text in encode_settings relies on.
std::string quote(std::string_view s) { return dump_json(json(std::string(s))); }

StateFileOptions store_options() {
  StateFileOptions o;
  o.mode = 0600;  // holds keys and the OBS password
  o.json = kFileJson;
  // Passed as a function, so the language is looked up at each call and not fixed when the options
  // are made.
  o.english = [] { return is_english(); };
  return o;
}

}  // namespace

std::filesystem::path settings_path() { return product_config_dir() / "settings.json"; }

Settings settings_defaults() {
  Settings s;
  s.dataDir = path_to_utf8(default_data_dir());
  s.ramMb = recommended_ram_mb(total_ram_mb());
  s.msClientId = kDefaultMsClientId;
  return s;
}

// Reads without building a SettingsStore, so it neither publishes a language nor reports why the
// defaults were used.
Settings read_settings_file() {
  StateFileOptions opts = store_options();
  auto text = read_file(settings_path(), opts.max_bytes);
  if (!text) return settings_defaults();
  auto parsed = detail::state_parse(*text, opts);
  if (!parsed) return settings_defaults();
  auto decoded = decode_settings(*parsed);
  if (!decoded) return settings_defaults();
  return std::move(*decoded);
}

// Keeps the StateFile type and its codec private to this source file.
struct SettingsStore::Impl {
  explicit Impl(std::filesystem::path file) : state(std::move(file), store_options()) {}
  SettingsFile state;
};

SettingsStore::SettingsStore(std::filesystem::path file) : impl_(std::make_unique<Impl>(std::move(file))) {
  publish_language(*impl_->state.snapshot());
}

SettingsStore::~SettingsStore() = default;

const std::filesystem::path& SettingsStore::path() const { return impl_->state.path(); }

SettingsPtr SettingsStore::snapshot() const { return impl_->state.snapshot(); }

std::optional<StateLoadProblem> SettingsStore::load_problem() const { return impl_->state.load_problem(); }

Status SettingsStore::store(const Settings& settings) {
  // A failed save returns here, so the published language changes only after the record was
  // stored.
  ZV_TRY_STATUS(impl_->state.store(settings));
  // From the latest record, so that of two writers the later save wins.
  publish_language(*impl_->state.snapshot());
  return {};
}

Status SettingsStore::update(const std::function<void(Settings&)>& change) {
  ZV_TRY_STATUS(impl_->state.update([&](Settings& s) { change(s); }));
  publish_language(*impl_->state.snapshot());
  return {};
}

// The path is built by value from the snapshot, so it stays valid after the snapshot is released.
std::filesystem::path SettingsStore::data_dir() const { return snapshot()->dataDir; }

// Looks at this store's own record. is_english() can differ when another store published its
// language later.
bool SettingsStore::english() const { return snapshot()->language == "en"; }

// The first call builds the store and so reads the file. Other threads that call meanwhile wait
// for that to finish.
SettingsStore& process_settings() {
  // Never destroyed: start-up and the shell may still read it while the
  // process ends.
  static SettingsStore* store = new SettingsStore(settings_path());
  return *store;
}

SettingsPtr load_settings() { return process_settings().snapshot(); }

std::optional<StateLoadProblem> settings_load_problem() { return process_settings().load_problem(); }

Status store_settings(const Settings& settings) { return process_settings().store(settings); }

Status update_settings(const std::function<void(Settings&)>& change) { return process_settings().update(change); }

std::filesystem::path data_dir() { return process_settings().data_dir(); }

// Reads the flag alone and never calls process_settings(). Messages made while that store is still
// being built can therefore ask for the language without entering its initialisation again.
bool is_english() { return g_english.load(std::memory_order_acquire); }

Result<Settings> parse_settings_arg(const nlohmann::json& value) { return decode_settings(value); }

// Writes the text by hand to fix the key order. The mod flag goes out as zarvoMod, so a record
// read with torvaneMod changes to that key on its next save.
std::string encode_settings(const Settings& s, bool pretty) {
  const char* nl = pretty ? "\n" : "";
  const char* ind = pretty ? "  " : "";
  const char* sep = pretty ? ": " : ":";
  std::string out = "{";
  out += nl;
  bool first = true;
  // Puts the comma before each key but the first, so no key has to know whether it is the last.
  // Each call must be followed by exactly one value.
  auto key = [&](std::string_view k) {
    if (!first) {
      out += ",";
      out += nl;
    }
    first = false;
    out += ind;
    out += quote(k);
    out += sep;
  };
  auto text = [&](std::string_view k, const std::string& v) { key(k); out += quote(v); };
  auto flag = [&](std::string_view k, bool v) { key(k); out += v ? "true" : "false"; };
  auto num = [&](std::string_view k, uint32_t v) { key(k); out += std::to_string(v); };
  text("dataDir", s.dataDir);
  num("ramMb", s.ramMb);
  text("jvmArgs", s.jvmArgs);
  text("wrapperCommand", s.wrapperCommand);
  text("onLaunch", s.onLaunch);
  text("language", s.language);
  text("curseforgeKey", s.curseforgeKey);
  text("msClientId", s.msClientId);
  flag("discordRpc", s.discordRpc);
  text("discordAppId", s.discordAppId);
  flag("streamerMode", s.streamerMode);
  flag("backupOnExit", s.backupOnExit);
  num("width", s.width);
  num("height", s.height);
  flag("highPriority", s.highPriority);
  text("gc", s.gc);
  flag("obsEnabled", s.obsEnabled);
  text("obsUrl", s.obsUrl);
  text("obsPassword", s.obsPassword);
  flag("obsAutoRecord", s.obsAutoRecord);
  text("obsScene", s.obsScene);
  flag("onboarded", s.onboarded);
  text("accentColor", s.accentColor);
  text("bgStyle", s.bgStyle);
  key("quickServers");
  // Written apart because the other branch would leave an empty line between the braces.
  if (s.quickServers.empty()) {
    out += "{}";
  } else {
    out += "{";
    out += nl;
    bool f = true;
    for (const auto& [k, v] : s.quickServers) {
      if (!f) {
        out += ",";
        out += nl;
      }
      f = false;
      // Entries sit two levels deep, which is four spaces; the closing brace goes back to ind.
      if (pretty) out += "    ";
      out += quote(k);
      out += sep;
      out += quote(v);
    }
    out += nl;
    out += ind;
    out += "}";
  }
  flag("zarvoMod", s.zarvoMod);
  flag("logWindowOnLaunch", s.logWindowOnLaunch);
  key("ui");
  // A null pointer is written as null, which decode_settings turns back into a null pointer.
  if (!s.ui) {
    out += "null";
  } else if (!pretty) {
    out += dump_json(*s.ui);
  } else {
    // Nested lines sit one level deeper; strings never hold a raw line feed.
    std::string nested = dump_json(*s.ui, 2);
    // Two spaces after each line feed shift the nested text under its key: a member indented by
    // two ends up at four, and the closing brace at two.
    for (char c : nested) {
      out.push_back(c);
      if (c == '\n') out += "  ";
    }
  }
  out += nl;
  out += "}";
  return out;
}

// Returns megabytes from a file laid out like /proc/meminfo. A file that can't be read, has no
// MemTotal line or holds a malformed number gives 8192, for which recommended_ram_mb answers 3072.
uint64_t total_ram_mb_from(const std::filesystem::path& meminfo) {
  auto text = read_file(meminfo);
  if (!text) return 8192;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind with position 0 tests only the start of the line, so this is a prefix check.
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    // std::from_chars takes no leading plus sign, so one is removed first.
    if (!second.empty() && second[0] == '+') second.erase(0, 1);
    uint64_t kb = 0;
    auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), kb);
    // The whole word must be digits. "123x" stops before the end and an overflowing number sets
    // ec, and both fall back to 8192.
    if (second.empty() || ec != std::errc() || p != second.data() + second.size()) return 8192;
    // The division rounds down: 16303428 kB gives 15921 MB.
    return kb / 1024;
  }
  return 8192;
}

uint64_t total_ram_mb() { return total_ram_mb_from("/proc/meminfo"); }

// Each bound is one above a whole number of gigabytes, so an exact size belongs to the lower step:
// 8192 gives 3072, while 8193 gives 4096.
uint32_t recommended_ram_mb(uint64_t t) {
  if (t < 6145) return 2048;
  if (t < 8193) return 3072;
  if (t < 12289) return 4096;
  if (t < 16385) return 6144;
  return 8192;
}

}  // namespace zarvo
