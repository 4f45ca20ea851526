#include "crash/analysis.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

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

// The rules and suspects, compiled once. A set finds every pattern that
// matches in one pass over the text (a 50 MB log is read once, not seventeen
// times); the single patterns give the suspect's group.
struct Tables {
  std::vector<std::unique_ptr<RE2>> rules;
  std::vector<std::unique_ptr<RE2>> suspects;
  re2::RE2::Set rule_set{RE2::DefaultOptions, RE2::UNANCHORED};
  re2::RE2::Set suspect_set{RE2::DefaultOptions, RE2::UNANCHORED};
  bool sets_ok = true;

  Tables() {
    for (const Rule& r : kRules) {
      rules.push_back(std::make_unique<RE2>(r.pattern));
      sets_ok = sets_ok && rule_set.Add(r.pattern, nullptr) >= 0;
    }
    for (const char* p : kSuspects) {
      suspects.push_back(std::make_unique<RE2>(p));
      sets_ok = sets_ok && suspect_set.Add(p, nullptr) >= 0;
    }
    sets_ok = sets_ok && rule_set.Compile() && suspect_set.Compile();
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The index of the first pattern (in table order) that matches anywhere in
// text, or -1.
int first_match(std::string_view text, const re2::RE2::Set& set, bool set_ok,
                const std::vector<std::unique_ptr<RE2>>& singles) {
  if (set_ok) {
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

std::vector<std::string> excerpt_of(std::string_view text) {
  RE2 re(kExcerpt);
  std::vector<std::string> out;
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
  return out;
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
constexpr off_t kMaxReportBytes = 64 << 20;

// A regular file's whole text; never blocks on a fifo placed there.
std::optional<std::string> read_report(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxReportBytes) {
    std::string bytes;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > static_cast<std::size_t>(kMaxReportBytes)) break;
        continue;
      }
      if (n == 0) text = std::move(bytes);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  close(fd);
  return text;
}

struct Report {
  std::string text;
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
      auto text = read_report(dir, best->c_str());
      if (text && is_valid_utf8(*text)) out = Report{std::move(*text), folder / *best};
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

CrashInfo analyze_text(std::string_view text, bool english) {
  const Tables& t = tables();
  CrashInfo info;
  int rule = first_match(text, t.rule_set, t.sets_ok, t.rules);
  if (rule >= 0) {
    const Rule& r = kRules[rule];
    info.title = english ? r.en_title : r.cs_title;
    info.detail = english ? r.en_detail : r.cs_detail;
  } else {
    info.title = english ? "The game crashed" : "Hra spadla";
    info.detail = english ? "I couldn't tell the exact cause. Try disabling the most recently added mods, or share "
                            "the log (Copy log button)."
                          : "Nepoznal jsem přesnou příčinu. Zkus vypnout naposledy přidané mody, nebo pošli log "
                            "(tlačítko Kopírovat log).";
  }
  int suspect = first_match(text, t.suspect_set, t.sets_ok, t.suspects);
  if (suspect >= 0) {
    std::string group;
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *t.suspects[suspect], &group))
      info.suspect = utf8_lossy(trim(group));
  }
  info.excerpt = excerpt_of(text);
  return info;
}

CrashInfo analyze_crash_report(const std::vector<std::string>& lines, const std::filesystem::path& game_dir,
                               std::chrono::system_clock::time_point now, bool english) {
  auto report = newest_report(game_dir, now);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  if (report) {
    text += '\n';
    text += report->text;
  }
  CrashInfo info = analyze_text(text, english);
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
