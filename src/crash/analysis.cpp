#include "crash/analysis.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <re2/set.h>

#include "core/fs.hpp"

namespace zarvo::crash {

namespace {

struct Rule {
  const char* pattern;
  const char* cs_title;
  const char* en_title;
  const char* cs_detail;
  const char* en_detail;
};

// Tried in this order; the first that matches anywhere in the text explains it.
const Rule kRules[] = {
    {"OutOfMemoryError", "Došla paměť (RAM)", "Out of memory (RAM)",
     "Hře nestačí přidělená RAM. Přidej jí víc v nastavení instance (6–8 GB pro velké modpacky), nebo ubírej "
     "shadery / Distant Horizons.",
     "The game doesn't have enough RAM. Give it more in the instance settings (6–8 GB for big modpacks), or turn "
     "down shaders / Distant Horizons."},
    {"UnsupportedClassVersionError|has been compiled by a more recent version of the Java Runtime",
     "Špatná verze Javy", "Wrong Java version",
     "Některý mod potřebuje novější Javu. V nastavení instance smaž vlastní cestu k Javě — launcher stáhne správnou "
     "sám.",
     "A mod needs a newer Java. Clear the custom Java path in the instance settings — the launcher downloads the "
     "right one itself."},
    {"(?i)Incompatible mods? found|Mod resolution failed|requires (any version|version) .* of", "Nekompatibilní mody",
     "Incompatible mods",
     "Některý mod chce jinou verzi jiného modu nebo Minecraftu. Podívej se na zvýrazněný řádek — napíše, co chybí "
     "nebo co je špatně.",
     "A mod wants a different version of another mod or of Minecraft. Check the highlighted line — it says what's "
     "missing or wrong."},
    {"(?i)duplicate mod|Found duplicate mods|DuplicateModsFoundException", "Stejný mod je tam dvakrát",
     "The same mod is installed twice", "V seznamu modů je jeden mod ve dvou verzích. Starší smaž.",
     "One mod is in the list in two versions. Delete the older one."},
    {"(?i)Could not find required mod|requires mod|Missing or unsupported mandatory dependencies", "Chybí závislost",
     "Missing dependency",
     "Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky Fabric API, Architectury, Cloth Config).",
     "A mod needs another mod. Find it in the mod browser (usually Fabric API, Architectury, Cloth Config)."},
    {"(?i)Mixin apply .* failed|MixinApplyError|InvalidInjectionException|Mixin transformation of .* failed",
     "Konflikt modů (Mixin)", "Mod conflict (Mixin)",
     "Dva mody se perou o stejnou část hry. Podezřelý mod je uvedený níže — vypni ho a zkus to znovu.",
     "Two mods are fighting over the same part of the game. The suspected mod is listed below — disable it and try "
     "again."},
    {"(?i)Pixel format not accelerated|GLFW error 65542|WGL: The driver does not appear to support OpenGL",
     "Problém s grafickým ovladačem", "Graphics driver problem",
     "Aktualizuj ovladač grafiky (NVIDIA/AMD/Intel). Na notebooku přepni Javu na výkonnou grafiku.",
     "Update your graphics driver (NVIDIA/AMD/Intel). On a laptop, set Java to use the dedicated GPU."},
    {R"re((?i)EXCEPTION_ACCESS_VIOLATION.*(atio6axx|nvoglv|ig\w+icd))re", "Pád grafického ovladače",
     "Graphics driver crash", "Aktualizuj ovladač grafiky, vypni shadery a zkus to znovu.",
     "Update your graphics driver, turn off shaders and try again."},
    {"(?i)EXCEPTION_ACCESS_VIOLATION", "Nativní pád hry", "Native game crash",
     "Často ho způsobí shadery, Distant Horizons nebo overlaye (Discord, MSI Afterburner). Zkus je vypnout.",
     "Often caused by shaders, Distant Horizons or overlays (Discord, MSI Afterburner). Try turning them off."},
    {"(?i)Failed to (create|initialize) (the )?(Sodium|Iris)", "Sodium / Iris se nespustil",
     "Sodium / Iris failed to start", "Aktualizuj ovladač grafiky nebo vypni Iris / Sodium Extra.",
     "Update your graphics driver or disable Iris / Sodium Extra."},
    {R"re((?i)Failed to login: Invalid session|Invalid session \(Try restarting your game)re", "Neplatné přihlášení",
     "Invalid session", "Odhlas a znovu přihlas svůj Microsoft účet v launcheru.",
     "Sign out and back in to your Microsoft account in the launcher."},
};

// Tried in this order; the first that matches at all names the suspect (group 1).
const char* const kSuspects[] = {
    R"re(Suspected Mods?: ([^\n,]+))re",
    R"re(Mod File: .*[/\\]([^/\\]+\.jar))re",
    R"re(Failure message: (.+?) \()re",
    R"re(from mod ([a-z0-9_\-]+))re",
    R"re(mixins?\.json:[^ ]* from mod ([a-z0-9_\-]+))re",
    R"re(Mod '([^']+)' \()re",
};

const char* const kExcerpt = "(?i)(error|exception|caused by|failed|requires|missing|incompatible)";

// Where the crash itself begins in a log: the first line logged at ERROR or
// FATAL, a line of an exception or its stack trace, the header of a crash
// report or of the JVM's fatal error file, or the loader's own failure. Lines
// logged at WARN or below never start it, whatever they say.
const char* const kCrashStart =
    R"re((?m)^(?:[^\n]*/(?:ERROR|FATAL)\]|Exception in thread|Caused by: |[ \t]+at [\w$]|---- Minecraft Crash Report ----|)re"
    R"re(#\s+A fatal error has been detected|#\s+EXCEPTION_ACCESS_VIOLATION|(?:[a-z][\w$]*\.)+[\w$]*(?:Exception|Error)(?::|\r?$)|)re"
    R"re([^\n/]*(?:Mixin apply for mod \S+ failed|Incompatible mods? found|Missing or unsupported mandatory dependencies|)re"
    R"re(Failure message:)))re";

// The graphics drivers whose crash the driver rule names.
const char* const kDriverModule = R"re((?i)(atio6axx|nvoglv|ig\w+icd))re";

// A required mod the loader reports missing: Forge's and NeoForge's table
// row, Fabric's and Quilt's sentence.
const char* const kMissingForge = R"re(Mod ID: '([^']+)', Requested by: '[^']*', Expected range: '[^']*', Actual version: '\[MISSING\]')re";
const char* const kMissingFabric = R"re(requires (?:any version|version \S+(?: or later)?) of (?:mod )?([\w\-]+), which is missing|requires mod ([\w\-]+), which is missing)re";

RE2::Options set_options() {
  RE2::Options o;
  // Room for the set's automaton on a large log, so it never falls back.
  o.set_max_mem(64 << 20);
  return o;
}

// The rules and suspects, compiled once. A set finds every rule that matches
// in one pass over the text (a 50 MB log is read once, not eleven times; most
// rules ignore case, so no literal search speeds them up one by one). The
// suspects are tried one by one: each starts with a literal that the search
// skips to, and the first that matches ends the search.
struct Tables {
  std::vector<std::unique_ptr<RE2>> rules;
  std::vector<std::unique_ptr<RE2>> suspects;
  RE2 crash_start{kCrashStart};
  RE2 driver{kDriverModule};
  RE2 missing_forge{kMissingForge};
  RE2 missing_fabric{kMissingFabric};
  re2::RE2::Set rule_set{set_options(), RE2::UNANCHORED};
  bool set_ok = true;

  Tables() {
    for (const Rule& r : kRules) {
      rules.push_back(std::make_unique<RE2>(r.pattern));
      set_ok = set_ok && rule_set.Add(r.pattern, nullptr) >= 0;
    }
    for (const char* p : kSuspects) suspects.push_back(std::make_unique<RE2>(p));
    set_ok = set_ok && rule_set.Compile();
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The index of the first rule (in table order) that matches anywhere in
// text, or -1.
int first_rule(std::string_view text, const Tables& t) {
  const auto& set = t.rule_set;
  const auto& singles = t.rules;
  if (t.set_ok) {
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo info{};
    bool any = set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info);
    if (info.kind == re2::RE2::Set::kNoError) return any ? *std::min_element(hits.begin(), hits.end()) : -1;
    // The set ran out of memory on this text: the patterns one by one.
  }
  for (std::size_t i = 0; i < singles.size(); ++i)
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *singles[i])) return static_cast<int>(i);
  return -1;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ascii_space(s[a])) ++a;
  while (b > a && is_ascii_space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// The first `n` code points of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

void excerpt_of(const RE2& re, std::string_view text, std::vector<std::string>& out) {
  re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (out.size() < kExcerptLines && pos < text.size()) {
    re2::StringPiece m;
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    auto at = static_cast<std::size_t>(m.data() - text.data());
    std::size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(first_chars(utf8_lossy(line), kExcerptChars));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

// "txt" after the last ".", where that dot is not the name's first character.
bool has_txt_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "txt";
}

std::optional<std::chrono::system_clock::time_point> mtime_of(int dir, const char* name) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Reports are a few hundred KiB; a file past this is no report of the game's.
constexpr off_t kMaxReportBytes = 256 << 20;

// A regular file's bytes, mapped rather than copied: a report of many MB is
// analysed where the page cache holds it. Never blocks on a fifo placed there.
class Mapped {
 public:
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  Mapped(Mapped&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapped& operator=(Mapped&& o) noexcept {
    if (this != &o) {
      if (data_) munmap(data_, size_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~Mapped() {
    if (data_) munmap(data_, size_);
  }
  static std::optional<Mapped> open_at(int dir, const char* name) {
    int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Mapped> out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxReportBytes) {
      Mapped m;
      if (st.st_size == 0) {
        out = std::move(m);
      } else {
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
          m.data_ = p;
          m.size_ = static_cast<std::size_t>(st.st_size);
          out = std::move(m);
        }
      }
    }
    close(fd);
    return out;
  }
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whole UTF-8 text; runs of ASCII are passed eight bytes at a time.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > n || !is_valid_utf8(s.substr(i, len))) return false;
    i += len;
  }
  return true;
}

struct Report {
  Mapped bytes;
  std::filesystem::path path;
};

std::optional<Report> newest_report(const std::filesystem::path& game_dir, std::chrono::system_clock::time_point now) {
  const std::filesystem::path folder = game_dir / "crash-reports";
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  DIR* d = fdopendir(dir);
  if (!d) {
    close(dir);
    return std::nullopt;
  }
  std::optional<std::string> best;
  std::optional<std::chrono::system_clock::time_point> best_time;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !has_txt_extension(name)) continue;
    auto t = mtime_of(dir, e->d_name);
    // An entry without a time ranks below every entry with one; on equal
    // times the one listed later wins.
    if (!best || (t && (!best_time || *t >= *best_time)) || (!t && !best_time)) {
      best = std::string(name);
      best_time = t;
    }
  }
  std::optional<Report> out;
  if (best) {
    auto t = mtime_of(dir, best->c_str());
    if (t && *t <= now && std::chrono::duration_cast<std::chrono::seconds>(now - *t) <= kReportMaxAge) {
      auto bytes = Mapped::open_at(dir, best->c_str());
      if (bytes && valid_utf8(bytes->text())) out = Report{std::move(*bytes), folder / *best};
    }
  }
  closedir(d);
  return out;
}

void json_string(std::string& out, const std::string& s) { out += dump_json(Json(s)); }
void json_optional(std::string& out, const std::optional<std::string>& s) {
  if (s)
    json_string(out, *s);
  else
    out += "null";
}

}  // namespace

namespace {

constexpr int kDriverCrashRule = 7;
constexpr int kNativeCrashRule = 8;
constexpr int kMissingDependencyRule = 4;

// The lines around `at` that start with "#": the header of the JVM's fatal
// error file as a whole (the access violation and the module that faulted
// stand on separate lines there). A line without "#" is only itself.
std::string_view header_block(std::string_view text, std::size_t at) {
  auto line_start = [&](std::size_t pos) {
    std::size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  };
  auto line_end = [&](std::size_t pos) {
    std::size_t nl = text.find('\n', pos);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  std::size_t start = line_start(at), end = line_end(at);
  if (text.substr(start, 1) != "#") return text.substr(start, end - start);
  while (start > 0) {
    std::size_t prev = line_start(start - 1);
    if (text.substr(prev, 1) != "#") break;
    start = prev;
  }
  while (end < text.size()) {
    std::size_t next_end = line_end(end + 1);
    if (text.substr(end + 1, 1) != "#") break;
    end = next_end;
  }
  return text.substr(start, end - start);
}

// Whether a fatal error header holding an access violation names a graphics driver.
bool driver_in_header(const std::vector<std::string_view>& parts, const Tables& t) {
  static const RE2 violation("(?i)EXCEPTION_ACCESS_VIOLATION");
  for (std::string_view part : parts) {
    re2::StringPiece whole(part.data(), part.size());
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos < part.size() && violation.Match(whole, pos, part.size(), RE2::UNANCHORED, &m, 1)) {
      const auto at = static_cast<std::size_t>(m.data() - part.data());
      std::string_view block = header_block(part, at);
      if (RE2::PartialMatch(re2::StringPiece(block.data(), block.size()), t.driver)) return true;
      pos = at + m.size();
    }
  }
  return false;
}

// The parts the suspect is looked for in: the log from where its crash
// begins, and a crash report whole. A log with no crash in it and no report
// is searched whole.
std::vector<std::string_view> crash_sections(const std::vector<std::string_view>& parts, const Tables& t) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (i > 0) {  // a crash report
      out.push_back(part);
      continue;
    }
    re2::StringPiece m;
    if (t.crash_start.Match(re2::StringPiece(part.data(), part.size()), 0, part.size(), RE2::UNANCHORED, &m, 1))
      out.push_back(part.substr(static_cast<std::size_t>(m.data() - part.data())));
  }
  if (out.empty()) out = parts;
  return out;
}

std::string display_loader_id(std::string_view id) {
  if (id == "neoforge") return "NeoForge";
  if (id == "forge") return "Forge";
  if (id == "fabricloader" || id == "fabric-loader") return "Fabric Loader";
  if (id == "quilt_loader") return "Quilt Loader";
  if (id == "minecraft") return "Minecraft";
  if (id == "java") return "Java";
  return std::string();
}

// The missing mod that is a loader or the game itself, as the user knows it.
std::optional<std::string> missing_platform(const std::vector<std::string_view>& parts, const Tables& t) {
  for (std::string_view part : parts) {
    re2::StringPiece input(part.data(), part.size());
    std::string id;
    while (RE2::FindAndConsume(&input, t.missing_forge, &id))
      if (auto name = display_loader_id(id); !name.empty()) return name;
    input = re2::StringPiece(part.data(), part.size());
    std::string a, b;
    while (RE2::FindAndConsume(&input, t.missing_fabric, &a, &b))
      if (auto name = display_loader_id(a.empty() ? b : a); !name.empty()) return name;
  }
  return std::nullopt;
}

// The advice on a missing dependency for the instance's loader.
std::string missing_detail(const std::vector<std::string_view>& parts, const Tables& t, bool english,
                           std::string_view loader) {
  if (auto platform = missing_platform(parts, t))
    return english ? fmt::format("A mod is made for another loader or game version: it needs {}, which this instance "
                                 "doesn't have. Install the mod's version made for this instance's loader and game "
                                 "version.",
                                 *platform)
                   : fmt::format("Některý mod je pro jiný loader nebo verzi hry: potřebuje {}, který tahle instance "
                                 "nemá. Nainstaluj verzi modu pro loader a verzi hry téhle instance.",
                                 *platform);
  const char* usual = loader == "quilt"                         ? "Quilted Fabric API, Architectury, Cloth Config"
                      : loader == "forge" || loader == "neoforge" ? "Architectury, Cloth Config, Kotlin for Forge"
                                                                  : "Fabric API, Architectury, Cloth Config";
  return english ? fmt::format("A mod needs another mod. Find it in the mod browser (usually {}).", usual)
                 : fmt::format("Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky {}).", usual);
}

// The analysis of the parts' text joined with "\n". No pattern matches across
// a line break, so each part is searched alone and nothing is joined: a log of
// many MB is never copied.
CrashInfo analyze_parts(const std::vector<std::string_view>& parts, bool english, std::string_view loader) {
  const Tables& t = tables();
  CrashInfo info;
  int rule = -1;
  for (std::string_view part : parts) {
    int r = first_rule(part, t);
    if (r >= 0 && (rule < 0 || r < rule)) rule = r;
    if (rule == 0) break;
  }
  // The driver is named a few lines below the access violation.
  if (rule == kNativeCrashRule && driver_in_header(parts, t)) rule = kDriverCrashRule;
  if (rule >= 0) {
    const Rule& r = kRules[rule];
    info.title = english ? r.en_title : r.cs_title;
    info.detail = rule == kMissingDependencyRule ? missing_detail(parts, t, english, loader)
                                                 : std::string(english ? r.en_detail : r.cs_detail);
  } else {
    info.title = english ? "The game crashed" : "Hra spadla";
    info.detail = english ? "I couldn't tell the exact cause. Try disabling the most recently added mods, or share "
                            "the log (Copy log button)."
                          : "Nepoznal jsem přesnou příčinu. Zkus vypnout naposledy přidané mody, nebo pošli log "
                            "(tlačítko Kopírovat log).";
  }
  const std::vector<std::string_view> sections = crash_sections(parts, t);
  for (const auto& re : t.suspects) {
    std::string group;
    for (std::string_view part : sections) {
      if (RE2::PartialMatch(re2::StringPiece(part.data(), part.size()), *re, &group)) {
        info.suspect = utf8_lossy(trim(group));
        break;
      }
    }
    if (info.suspect) break;
  }
  RE2 excerpt(kExcerpt);
  for (std::string_view part : parts) excerpt_of(excerpt, part, info.excerpt);
  return info;
}

}  // namespace

CrashInfo analyze_text(std::string_view text, bool english, std::string_view loader) {
  return analyze_parts({text}, english, loader);
}

CrashInfo analyze_crash_report(const std::vector<std::string>& lines, const std::filesystem::path& game_dir,
                               std::chrono::system_clock::time_point now, bool english, std::string_view loader) {
  auto report = newest_report(game_dir, now);
  std::string log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) log += '\n';
    log += lines[i];
  }
  std::vector<std::string_view> parts{log};
  if (report) parts.push_back(report->bytes.text());
  CrashInfo info = analyze_parts(parts, english, loader);
  if (report) info.crashFile = path_to_utf8(report->path);
  return info;
}

std::string serialize_crash_info(const CrashInfo& info) {
  std::string out = "{\"title\":";
  json_string(out, info.title);
  out += ",\"detail\":";
  json_string(out, info.detail);
  out += ",\"suspect\":";
  json_optional(out, info.suspect);
  out += ",\"crashFile\":";
  json_optional(out, info.crashFile);
  out += ",\"excerpt\":[";
  for (std::size_t i = 0; i < info.excerpt.size(); ++i) {
    if (i) out += ',';
    json_string(out, info.excerpt[i]);
  }
  out += "]}";
  return out;
}

std::string serialize_crash_field(const std::optional<CrashInfo>& info) {
  return "\"crash\":" + (info ? serialize_crash_info(*info) : std::string("null"));
}

Json crash_info_json(const CrashInfo& info) {
  Json j = Json::object();
  j["title"] = info.title;
  j["detail"] = info.detail;
  j["suspect"] = info.suspect ? Json(*info.suspect) : Json(nullptr);
  j["crashFile"] = info.crashFile ? Json(*info.crashFile) : Json(nullptr);
  j["excerpt"] = info.excerpt;
  return j;
}

std::vector<std::string> rule_patterns() {
  std::vector<std::string> out;
  for (const Rule& r : kRules) out.emplace_back(r.pattern);
  return out;
}

std::vector<std::string> suspect_patterns() { return {std::begin(kSuspects), std::end(kSuspects)}; }

std::string excerpt_pattern() { return kExcerpt; }

}  // namespace zarvo::crash
