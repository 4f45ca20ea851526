/*
 * Checks the settings record on its way between the JSON file, the store's in-memory snapshot and
 * the process-wide language. Tests mostly put text at the settings path, reload the store and then
 * look at snapshot(), load_problem() and what is left on disk. A failed load shows up as plain
 * defaults, so the inputs use values that differ from them, such as "en" against the default "cs",
 * to tell a real read from a fallback. Order matters: the file has to be in place before
 * reload_settings(), and a store() is followed by a reload where the disk copy is the thing being
 * proved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"
#include "support/kept_aside.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using nlohmann::json;

namespace {
// Leaves the store loaded from the given text. ASSERT_TRUE in a void helper returns from the
// helper alone, so after a failed write the reload is skipped and the calling test still runs on.
void write_settings(test::TempHome& home, std::string_view text) {
  ASSERT_TRUE(write_file_atomic(home.product_config() / "settings.json", text));
  home.reload_settings();
}
// Records are compared through their encoded form, which covers whatever encode_settings writes.
// Reparsing makes the comparison independent of key order and spacing.
json as_json(const Settings& s) { return json::parse(encode_settings(s)); }
}  // namespace

TEST(Settings, DefaultsWithoutAFileAndNothingIsCreated) {
  test::TempHome home;
  auto s = home.settings().snapshot();
  EXPECT_EQ(s->dataDir, (home.data() / "ZarvoClient").string());
  // The default depends on the machine's memory, so the expected value is computed here and not
  // written as a number.
  EXPECT_EQ(s->ramMb, recommended_ram_mb(total_ram_mb()));
  EXPECT_EQ(s->language, "cs");
  EXPECT_EQ(s->onLaunch, "hide");
  EXPECT_EQ(s->gc, "auto");
  EXPECT_EQ(s->width, 1280u);
  EXPECT_EQ(s->height, 720u);
  EXPECT_TRUE(s->discordRpc && s->highPriority && s->zarvoMod && s->logWindowOnLaunch);
  EXPECT_FALSE(s->streamerMode || s->backupOnExit || s->obsEnabled || s->obsAutoRecord || s->onboarded);
  EXPECT_EQ(s->obsUrl, "ws://127.0.0.1:4455");
  EXPECT_EQ(s->accentColor, "#f0661f");
  EXPECT_EQ(s->bgStyle, "void");
  EXPECT_EQ(s->msClientId, kDefaultMsClientId);
  EXPECT_TRUE(s->quickServers.empty());
  // Without page data, ui is a null pointer and not an empty JSON object.
  EXPECT_EQ(s->ui, nullptr);
  EXPECT_FALSE(is_english());
  // Checked after the snapshot was taken, so neither loading nor reading the defaults may have
  // written the file.
  EXPECT_FALSE(fs::exists(settings_path()));
}

// Compares byte for byte: key order, two-space indent and the absence of a final newline are all
// part of the format.
TEST(Settings, FileLayoutIsExact) {
  test::TempHome home;
  Settings s = settings_defaults();
  s.dataDir = "/d";
  s.ramMb = 4096;
  // Given as b, a but expected as a, b: the servers are written in key order, not in the order
  // they were added.
  s.quickServers = {{"b", "i2"}, {"a", "i1"}};
  // Covers the nested cases of the writer: object keys are sorted, empty containers stay on one
  // line as [] and {}, "ž" is written as it is, and a newline becomes \n.
  s.ui = std::make_shared<const json>(json::parse(R"({"z":[1,{}],"a":{"k":"ž\n"},"e":[]})"));
  const std::string expected = std::string("{\n") +
      "  \"dataDir\": \"/d\",\n  \"ramMb\": 4096,\n  \"jvmArgs\": \"\",\n  \"wrapperCommand\": \"\",\n"
      "  \"onLaunch\": \"hide\",\n  \"language\": \"cs\",\n  \"curseforgeKey\": \"\",\n"
      "  \"msClientId\": \"" + kDefaultMsClientId + "\",\n  \"discordRpc\": true,\n"
      "  \"discordAppId\": \"\",\n  \"streamerMode\": false,\n  \"backupOnExit\": false,\n"
      "  \"width\": 1280,\n  \"height\": 720,\n  \"highPriority\": true,\n  \"gc\": \"auto\",\n"
      "  \"obsEnabled\": false,\n  \"obsUrl\": \"ws://127.0.0.1:4455\",\n  \"obsPassword\": \"\",\n"
      "  \"obsAutoRecord\": false,\n  \"obsScene\": \"\",\n  \"onboarded\": false,\n"
      "  \"accentColor\": \"#f0661f\",\n  \"bgStyle\": \"void\",\n"
      "  \"quickServers\": {\n    \"a\": \"i1\",\n    \"b\": \"i2\"\n  },\n"
      "  \"zarvoMod\": true,\n  \"logWindowOnLaunch\": true,\n"
      "  \"ui\": {\n    \"a\": {\n      \"k\": \"ž\\n\"\n    },\n    \"e\": [],\n    \"z\": [\n      1,\n      {}\n    ]\n  }\n}";
  EXPECT_EQ(encode_settings(s), expected);
}

// Each text is decoded twice, once through the file and once directly. The file route hides the
// reason for a failure behind defaults, so the direct route is needed to check the error text.
TEST(Settings, DecodeTable) {
  // The ramMb rows mark the edges of an unsigned 32-bit value: 4294967295 is accepted and
  // 4294967296 refused. 1e3 is refused too, although it equals 1000, because the exponent makes it
  // a floating-point number.
  struct Case {
    std::string field_json;  // one key: value pair, or a whole text when it starts with '!'
    bool decodes;
    // Left empty for malformed texts, where the failure is checked but not its wording.
    std::string error_part;
  } cases[] = {
      {R"("language": "en")", true, ""},
      {R"("ramMb": 4096)", true, ""},
      {R"("ramMb": 0)", true, ""},
      {R"("ramMb": 4294967295)", true, ""},
      {R"("ramMb": 4294967296)", false, "invalid value: integer `4294967296`, expected u32"},
      {R"("ramMb": -1)", false, "invalid value: integer `-1`, expected u32"},
      {R"("ramMb": 4096.5)", false, "invalid type: floating point"},
      {R"("ramMb": 1e3)", false, "invalid type: floating point"},
      {R"("ramMb": "4096")", false, "invalid type: string \"4096\", expected u32"},
      {R"("jvmArgs": null)", false, "invalid type: null, expected a string"},
      {R"("discordRpc": 1)", false, "expected a boolean"},
      {R"("quickServers": {"s": 1})", false, "expected a string"},
      {R"("quickServers": [])", false, "expected a map"},
      {R"("ui": {"anything": [1, null, {"deep": true}]})", true, ""},
      {R"("unknownKey": {"x": [1]})", true, ""},
      {R"("zarvoMod": false, "torvaneMod": false)", false, "duplicate field `zarvoMod`"},
      {R"("torvaneMod": false)", true, ""},
      {R"("language": "cs", "language": "en")", false, "duplicate field `language`"},
      {R"("dataDir": "/games\u0000/../etc")", false, "expected a folder path without NUL bytes"},
      {R"("dataDir": "\u0000")", false, "expected a folder path without NUL bytes"},
      {R"("dataDir": "")", true, ""},
      {"!{} x", false, ""},
      {"![]", false, "expected struct Settings"},
      {"!", false, ""},
      {"!\"text\"", false, "expected struct Settings"},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    // The row "ramMb": 0 becomes {"ramMb": 0}, while a lone "!" becomes an empty file.
    std::string text = c.field_json[0] == '!' ? c.field_json.substr(1) : "{" + c.field_json + "}";
    // Through the file: any failure silently gives every default.
    write_settings(home, text);
    Settings from_file = read_settings_file();
    auto parsed = parse_json(text, {.max_depth = 128, .reject_duplicates = true, .duplicates_max_depth = 1});
    // Joins syntax errors and decoding errors in one Result, so a row need not say which stage
    // refuses it. The zarvoMod and torvaneMod row has two different JSON keys, so comparing key
    // texts cannot catch it; the decoder has to know that both name one field.
    Result<Settings> direct = parsed ? parse_settings_arg(*parsed) : Result<Settings>(parsed.error());
    EXPECT_EQ(direct.ok(), c.decodes) << text;
    if (c.decodes && direct) {
      EXPECT_EQ(as_json(from_file), as_json(*direct)) << text;
    }
    if (!c.decodes) {
      EXPECT_EQ(as_json(from_file), as_json(settings_defaults())) << text;
      if (!c.error_part.empty()) {
        EXPECT_NE(direct.error().render().find(c.error_part), std::string::npos)
            << text << " -> " << direct.error().render();
      }
    }
  }
}

// language and dataDir are valid here, yet ramMb of -1 drops them as well: there is no partial
// load. The user's values survive in the .bad file.
TEST(Settings, OneBadValueDiscardsTheWholeFileAndKeepsItAsBad) {
  test::TempHome home;
  write_settings(home, R"({"language": "en", "dataDir": "/my/games", "ramMb": -1})");
  auto s = home.settings().snapshot();
  EXPECT_EQ(s->language, "cs");
  EXPECT_EQ(s->dataDir, (home.data() / "ZarvoClient").string());
  auto bad = home.product_config() / "settings.json.bad";
  ASSERT_TRUE(fs::exists(bad));
  EXPECT_NE(read_file(bad)->find("/my/games"), std::string::npos);
  auto log = read_file(home.product_config() / "launcher.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("WARN  zarvo_client_lib] settings.json could not be read"), std::string::npos) << *log;
}

// The old key feeds zarvoMod on reading, and the next save writes the current key alone. Saving
// therefore converts the file for good and also drops keys the record doesn't know.
TEST(Settings, LegacyNameIsReadButNeverWritten) {
  test::TempHome home;
  write_settings(home, R"({"torvaneMod": false, "language": "en", "unknown": 1})");
  auto s = home.settings().snapshot();
  EXPECT_FALSE(s->zarvoMod);
  EXPECT_TRUE(is_english());
  ASSERT_TRUE(home.settings().store(*s));
  auto text = *read_file(settings_path());
  EXPECT_NE(text.find("\"zarvoMod\": false"), std::string::npos);
  EXPECT_EQ(text.find("torvaneMod"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

// The match is exact and case-sensitive: "EN" and "en-GB" both count as not English.
TEST(Settings, LanguageTable) {
  for (auto [lang, english] : {std::pair{"en", true}, {"EN", false}, {"en-GB", false}, {"cs", false}, {"", false}}) {
    test::TempHome home;
    write_settings(home, std::string(R"({"language": ")") + lang + "\"}");
    EXPECT_EQ(is_english(), english) << lang;
  }
}

TEST(Settings, StoreWrites0600AndSwapsTheSnapshot) {
  test::TempHome home;
  // Held across the store below to show that saving installs a new record and does not edit the
  // one already handed out.
  auto before = home.settings().snapshot();
  Settings next = *before;
  next.obsPassword = "secret";
  next.quickServers = {{"zz", "1"}, {"aa", "2"}};
  ASSERT_TRUE(home.settings().store(next));
  struct stat st {};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  // The record includes obsPassword, so group and others get no access. The mask removes the
  // file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(home.settings().snapshot()->obsPassword, "secret");
  EXPECT_EQ(before->obsPassword, "");  // a copy once taken does not change
  // Replaces the in-memory record with what is on disk, so the comparisons below prove the file
  // and not just the snapshot.
  home.reload_settings();
  auto reread = home.settings().snapshot();
  EXPECT_EQ(reread->quickServers.begin()->first, "aa");
  EXPECT_EQ(as_json(*reread), as_json(next));
}

TEST(Settings, FailedStoreKeepsThePreviousRecord) {
  test::TempHome home;
  // A file where the configuration folder should be makes every write fail.
  fs::create_directories(home.config());
  ASSERT_TRUE(write_file_atomic(home.product_config(), "not a folder"));
  Settings next = *home.settings().snapshot();
  next.language = "en";
  auto r = home.settings().store(next);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().render().empty());
  // The write has to succeed before the snapshot is swapped. Swapping first would leave "en" in
  // memory with nothing saved behind it.
  EXPECT_EQ(home.settings().snapshot()->language, "cs");
}

TEST(Settings, RelativeXdgVariablesFallBackToHome) {
  test::TempHome home;
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative value is ignored, not resolved against the working directory.
  EXPECT_EQ(settings_path(), home.config() / "ZarvoClient" / "settings.json");
  EXPECT_EQ(settings_defaults().dataDir, (home.data() / "ZarvoClient").string());
  ::setenv("XDG_CONFIG_HOME", (home.root() / "cfg").c_str(), 1);
  // The absolute value set just above takes effect without a reload, so the variable is looked up
  // again on a later call.
  EXPECT_EQ(settings_path(), home.root() / "cfg" / "ZarvoClient" / "settings.json");
}

TEST(Memory, TotalAndRecommended) {
  test::TempHome home;
  // Totals are kB divided by 1024: 16000000 / 1024 = 15625. The first MemTotal line counts, a plus
  // sign and CRLF endings are accepted, and a missing or unreadable number falls back to 8192.
  struct Case {
    std::string meminfo;
    uint64_t total;
  } cases[] = {
      {"MemTotal:       16000000 kB\nMemFree: 1 kB\n", 15625},
      {"MemFree: 5 kB\r\nMemTotal: +2048 kB\r\n", 2},
      {"MemTotal: lots kB\n", 8192},
      {"MemTotal:\n", 8192},
      {"Nothing here\n", 8192},
      {"MemTotal: 1048576 kB\nMemTotal: 5 kB\n", 1024},
  };
  for (const auto& c : cases) {
    auto f = home.root() / "meminfo";
    ASSERT_TRUE(write_file_atomic(f, c.meminfo));
    EXPECT_EQ(total_ram_mb_from(f), c.total) << c.meminfo;
  }
  EXPECT_EQ(total_ram_mb_from(home.root() / "missing"), 8192u);
  // Each pair of rows sits on either side of a step, whose upper bound is inclusive: 6144 still
  // gives 2048 and 6145 gives 3072. Above 16384 the answer stays at 8192, even for 1048576.
  struct Rec {
    uint64_t total;
    uint32_t rec;
  } recs[] = {{0, 2048},     {6144, 2048},  {6145, 3072},  {8192, 3072}, {8193, 4096},
              {12288, 4096}, {12289, 6144}, {16384, 6144}, {16385, 8192}, {1u << 20, 8192}};
  for (auto r : recs) EXPECT_EQ(recommended_ram_mb(r.total), r.rec) << r.total;
}

TEST(Settings, QuickReadersOnOtherThreadsFollowEverySave) {
  test::TempHome home;
  // One long-lived thread keeps its own view of the record between reads.
  std::mutex m;
  std::condition_variable cv;
  // A request raises asked and its reply raises answered; the two are equal when nothing is
  // outstanding. Both are guarded by m, like the results below.
  int asked = 0, answered = 0;
  bool english = false;
  std::string dir;
  bool stop = false;
  std::thread reader([&] {
    std::unique_lock lock(m);
    for (int seen = 0;;) {
      // Comparing counters, not waiting for a bare signal, means a request made before the thread
      // first waits is still noticed.
      cv.wait(lock, [&] { return stop || asked > seen; });
      if (stop) return;
      seen = asked;
      english = is_english();
      dir = home.settings().data_dir().string();
      ++answered;
      cv.notify_all();
    }
  });
  // Returns after the reader has answered this request. By then the reader is waiting again, so
  // the caller can look at english and dir until the next ask().
  auto ask = [&] {
    std::unique_lock lock(m);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == asked; });
  };
  // Makes the reader take its view before any save. Without this first read, a view that never
  // refreshes would go unnoticed.
  ask();
  EXPECT_FALSE(english);
  Settings next = *home.settings().snapshot();
  next.language = "en";
  next.dataDir = "/elsewhere";
  ASSERT_TRUE(home.settings().store(next));
  ask();
  EXPECT_TRUE(english);
  EXPECT_EQ(dir, "/elsewhere");
  // A second change, back to the first value, catches a reader that follows just one save.
  next.language = "cs";
  ASSERT_TRUE(home.settings().store(next));
  ask();
  EXPECT_FALSE(english);
  {
    std::lock_guard lock(m);
    // Set under the mutex so that it cannot fall between the reader's check of the condition and
    // its wait, which would lose the wake-up and hang join().
    stop = true;
  }
  cv.notify_all();
  // The lambda refers to locals of this test, so the thread has to end before they go away.
  reader.join();
}

TEST(Settings, BackEndUpdatesAndPageSavesNeverLoseEachOther) {
  test::TempHome home;
  constexpr int kEach = 25;  // each update is a synced write
  // Two back-end changes of different keys race each other and page saves.
  std::thread widths([&home] {
    // An update is a read, a change and a write. If two of them could overlap, one increment would
    // overwrite the other and the totals would fall short of 1280 + 25 = 1305 and 720 + 25 = 745.
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(home.settings().update([](Settings& s) { ++s.width; }));
  });
  std::thread heights([&home] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(home.settings().update([](Settings& s) { ++s.height; }));
  });
  widths.join();
  heights.join();
  EXPECT_EQ(home.settings().snapshot()->width, 1280u + kEach);
  EXPECT_EQ(home.settings().snapshot()->height, 720u + kEach);

  // A page save replaces the record; a later back-end change builds on it.
  Settings page = *home.settings().snapshot();
  // The page holds a full copy taken after both threads ended, so storing it keeps their widths
  // and heights.
  page.language = "en";
  ASSERT_TRUE(home.settings().store(page));
  ASSERT_TRUE(home.settings().update([](Settings& s) { s.dataDir = "/moved"; }));
  EXPECT_TRUE(is_english());
  EXPECT_EQ(home.settings().data_dir(), "/moved");
  // The same values must come back from disk, not just from memory.
  home.reload_settings();
  EXPECT_EQ(home.settings().snapshot()->language, "en");
  EXPECT_EQ(home.settings().snapshot()->dataDir, "/moved");
  EXPECT_EQ(home.settings().snapshot()->width, 1280u + kEach);
}

TEST(Settings, UnreadableFileIsKeptAsideAndReportedForTheUser) {
  test::TempHome home;
  // A folder in its place cannot be read, by anyone.
  fs::create_directories(settings_path() / "inside");
  home.reload_settings();
  EXPECT_EQ(home.settings().snapshot()->language, "cs");
  auto problem = home.settings().load_problem();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->kept_aside);
  EXPECT_EQ(problem->kind, StateLoadProblem::Kind::Unreadable);
  EXPECT_NE(problem->user_text(false).find("settings.json.bad"), std::string::npos);
  // The folder was moved with its contents, not recreated empty.
  EXPECT_TRUE(fs::is_directory(home.product_config() / "settings.json.bad" / "inside"));
  auto log = read_file(home.product_config() / "launcher.log").value_or("");
  EXPECT_NE(log.find("WARN  zarvo_client_lib] settings.json could not be read (Is a directory)"), std::string::npos)
      << log;
  // Moving the folder aside freed the path, so an ordinary save works again.
  ASSERT_TRUE(home.settings().store(*home.settings().snapshot()));
  EXPECT_TRUE(fs::is_regular_file(settings_path()));
}

TEST(Settings, ASecondBrokenFileNeverReplacesTheFirstKeptCopy) {
  test::TempHome home;
  // The three texts fail at different stages: a value out of range, JSON that is cut off, and a
  // top level that is not an object.
  const std::string texts[] = {R"({"language": "en", "ramMb": -1})", "{\"language\": ", "[1, 2]"};
  const std::string kept_names[] = {"settings.json.bad", "settings.json.bad-2", "settings.json.bad-3"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    write_settings(home, texts[i]);
    EXPECT_EQ(home.settings().snapshot()->language, "cs");
    auto problem = home.settings().load_problem();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->kept_aside);
    EXPECT_EQ(problem->kept_as, home.product_config() / kept_names[i]);
    EXPECT_NE(problem->user_text(true).find(kept_names[i] + " and defaults"), std::string::npos)
        << problem->user_text(true);
    ASSERT_TRUE(home.settings().store(*home.settings().snapshot()));  // a fresh file, broken again next round
  }
  // Compared after all rounds, so a later round overwriting an earlier copy would show here.
  for (size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(read_file(home.product_config() / kept_names[i]).value_or(""), texts[i]) << kept_names[i];
  auto log = read_file(home.product_config() / "launcher.log").value_or("");
  EXPECT_NE(log.find("kept it as settings.json.bad-3 and using defaults"), std::string::npos) << log;
}

TEST(Settings, FileThatCannotBeMovedAsideIsNeverSavedOver) {
  test::TempHome home;
  fs::create_directories(settings_path() / "inside");
  test::block_keeping_aside(settings_path());
  home.reload_settings();
  auto problem = home.settings().load_problem();
  ASSERT_TRUE(problem);
  // With the original still in place, a save would destroy it, so the store refuses both store()
  // and update() and keeps its record in memory unchanged.
  EXPECT_TRUE(problem->saves_refused());
  Settings next = *home.settings().snapshot();
  next.language = "en";
  auto r = home.settings().store(next);
  ASSERT_FALSE(r);
  // The message is Czech because the failed load left the language at its default, "cs".
  EXPECT_NE(r.error().render().find("nebyl uložen"), std::string::npos) << r.error().render();
  EXPECT_FALSE(home.settings().update([](Settings& s) { s.onboarded = true; }));
  EXPECT_EQ(home.settings().snapshot()->language, "cs");
  EXPECT_TRUE(fs::is_directory(settings_path() / "inside"));
  EXPECT_TRUE(fs::is_directory(home.product_config() / "settings.json.bad" / "full"));
}

TEST(Settings, NoPermissionToReadIsKeptAside) {
  // Permission bits do not stop root, so the file would load normally.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::TempHome home;
  write_settings(home, R"({"language": "en"})");
  // write_settings has already loaded "en", so the reload below has to replace that record with
  // defaults and not keep the old one.
  fs::permissions(settings_path(), fs::perms::none);
  home.reload_settings();
  EXPECT_FALSE(is_english());
  auto problem = home.settings().load_problem();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->kept_aside);
  auto bad = home.product_config() / "settings.json.bad";
  // The kept file still has no permissions, so they are restored before its content can be
  // compared.
  fs::permissions(bad, fs::perms::owner_all);
  EXPECT_EQ(*read_file(bad), R"({"language": "en"})");
}

TEST(Settings, WellFormedOrMissingFileReportsNoProblem) {
  test::TempHome home;
  // A missing file is the normal first start, not a load failure.
  EXPECT_FALSE(home.settings().load_problem());
  write_settings(home, R"({"language": "en"})");
  EXPECT_FALSE(home.settings().load_problem());
  EXPECT_TRUE(is_english());
}

// Two stores in one process share nothing of their records or files; only
// the user's language, which every message reads, follows the latest save.
TEST(Settings, TwoStoresShareNothingButTheLanguage) {
  test::TempHome home;
  SettingsStore first(home.root() / "first" / "settings.json");
  SettingsStore second(home.root() / "second" / "settings.json");
  ASSERT_TRUE(first.update([](Settings& s) {
    s.dataDir = "/first";
    s.language = "en";
  }));
  EXPECT_TRUE(is_english());
  EXPECT_EQ(first.data_dir(), "/first");
  EXPECT_EQ(second.data_dir(), (home.data() / "ZarvoClient").string());
  // english() answers from this store's own record, while is_english() answers for the process.
  // They differ here because only the first store has saved "en".
  EXPECT_FALSE(second.english());
  EXPECT_TRUE(std::filesystem::exists(first.path()));
  EXPECT_FALSE(std::filesystem::exists(second.path()));
  EXPECT_FALSE(std::filesystem::exists(home.product_config() / "settings.json"));

  Settings page = *second.snapshot();
  page.language = "cs";
  ASSERT_TRUE(second.store(page));
  EXPECT_FALSE(is_english());
  // The second store's save switched the process language but left the first store's record alone.
  EXPECT_TRUE(first.english());
  // A new store on the same path starts from the file, which proves the update reached the disk.
  EXPECT_EQ(SettingsStore(first.path()).snapshot()->dataDir, "/first");
}
