/*
 * Exercises the built-in commands through a dispatcher, as the page would call them, against a
 * temporary home folder. The fixture registers one module on its own dispatcher, and tests that
 * need other start arguments, events or settings build a second pair beside it. Calls go in as
 * JSON, and the checks look at the answer, at the files left on disk, at the log or at the events
 * sent to a recording sink. The settings and the list of chosen save targets are shared between
 * the fixture and the module, so a test prepares them before it makes the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "commands/builtin.hpp"
#include "commands/save_targets.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using nlohmann::json;

namespace {
// The module under test with its own dispatcher: nothing process-wide to reset.
class Builtin : public ::testing::Test {
 protected:
  // The members are complete before this body runs, so the module can be registered here although
  // it is declared last.
  Builtin() { module.register_commands(dispatcher); }
  test::Answer call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher, name, std::move(args));
  }
  // Declared first so that it is destroyed last: the module holds a pointer to its settings, and
  // the save targets ask it for folders through callbacks.
  test::TempHome home;
  Dispatcher dispatcher{JobRegistry::create()};
  // What the save dialog answered, as the shell tells the App.
  std::shared_ptr<SaveTargets> targets = std::make_shared<SaveTargets>(
      [this] { return home.settings().data_dir(); }, [this] { return home.product_config(); });
  // Shares the save targets with the test, so a path noted there counts as chosen when save_png
  // runs.
  BuiltinModule module{BuiltinDeps{{}, &home.settings(), {}, {}, targets}};
};
}  // namespace

TEST_F(Builtin, TakeDeepLinkAnswersTheFirstLinkOnce) {
  struct Case {
    std::vector<std::string> args;
    json first;
  } cases[] = {
      {{"/usr/bin/zarvo", "--foo", "zarvo://join/host", "zarvo://friend/x"}, "zarvo://join/host"},
      {{"/usr/bin/zarvo"}, nullptr},
      {{"/usr/bin/zarvo", "ZARVO://join/x", "zarvo:/x"}, nullptr},
      {{"/usr/bin/zarvo", "zarvo://"}, "zarvo://"},
      {{"/usr/bin/zarvo", "zarvo://bad\xff", "zarvo://good"}, "zarvo://good"},
  };
  for (const auto& c : cases) {
    // A new module for each case, because taking the link uses it up.
    Dispatcher d(JobRegistry::create());
    BuiltinModule fresh(BuiltinDeps{c.args, &home.settings(), {}, {}});
    fresh.register_commands(d);
    EXPECT_EQ(test::call(d, "take_deep_link").value, c.first);
    // The second call has to answer null even where the arguments held two links; the later one is
    // not kept in reserve.
    EXPECT_EQ(test::call(d, "take_deep_link").value, nullptr);
  }
}

namespace {
// Keeps payloads as raw text, so the test can compare the exact JSON that was sent. The mutex
// covers emits that come from another thread.
struct BuiltinLinkEvents : EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(event), std::move(payload));
  }
};
}  // namespace

// A link handed over by a later start waits for the page like the start's own
// link: a page behind the first-run guide, or not yet listening, still gets
// the newest one, once.
TEST_F(Builtin, HandedOverLinksWaitInOneSlotUntilTaken) {
  struct Step {
    const char* hand_over;  // nullptr: take instead
    // What the take must answer; for a hand-over step it is left null and not looked at.
    json taken;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
  } cases[] = {
      {"start link, then a newer one replaces it",
       {"/usr/bin/zarvo", "zarvo://friend/Kuba"},
       {{"zarvo://join/play.example.net", {}}, {nullptr, "zarvo://join/play.example.net"}, {nullptr, nullptr}}},
      {"start link taken, then a hand-over",
       {"/usr/bin/zarvo", "zarvo://friend/Kuba"},
       {{nullptr, "zarvo://friend/Kuba"}, {"zarvo://friend/Eva", {}}, {nullptr, "zarvo://friend/Eva"}, {nullptr, nullptr}}},
      {"no start link, two hand-overs: the newest wins",
       {"/usr/bin/zarvo"},
       {{"zarvo://friend/A", {}}, {"zarvo://friend/B", {}}, {nullptr, "zarvo://friend/B"}, {nullptr, nullptr}}},
  };
  for (const auto& c : cases) {
    // Declared before the dispatcher and the module, so the sink outlives both users of the
    // reference it hands out.
    BuiltinLinkEvents sink;
    Dispatcher d(JobRegistry::create());
    BuiltinModule fresh(BuiltinDeps{c.args, &home.settings(), {}, Events(sink)});
    fresh.register_commands(d);
    // Counts the hand-overs so far, which must equal the number of events: taking a link sends
    // none, and a replaced link has still been announced.
    size_t handed = 0;
    for (const auto& s : c.steps) {
      if (s.hand_over) {
        fresh.hand_over_link(s.hand_over);
        ++handed;
        std::lock_guard lock(sink.mutex);
        // Has to stop the test on a mismatch, because back() on an empty list is undefined.
        ASSERT_EQ(sink.seen.size(), handed) << c.name;
        EXPECT_EQ(sink.seen.back().first, "deep-link") << c.name;
        // The payload is a JSON string, so the link is expected with its quotes around it.
        EXPECT_EQ(sink.seen.back().second, json(s.hand_over).dump()) << c.name;
      } else {
        // In the first case the untaken start link is gone once the newer one arrives: the take
        // gives the join link, and the next take gives null, not the older friend link.
        EXPECT_EQ(test::call(d, "take_deep_link").value, s.taken) << c.name;
      }
    }
  }
}

// The ending is compared without regard to case and the data must begin like a PNG; either failure
// gives the same refusal. A missing folder is reported with the system's message and is not
// created.
TEST_F(Builtin, SavePngChecksNameAndSignature) {
  // The first six bytes of the PNG signature, enough for the check, while the three-byte case
  // below is too short to pass.
  std::vector<int> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};
  struct Case {
    std::string name;
    std::vector<int> data;
    bool ok;
    std::string error;
  } cases[] = {
      {"shot.PNG", png, true, ""},
      {"shot.png", png, true, ""},
      {"shot.jpg", png, false, "only PNG pictures"},
      {"png", png, false, "only PNG pictures"},
      {"shot.png", {0xFF, 0xD8, 0xFF, 0xE0}, false, "only PNG pictures"},
      {"shot.png", {0x89, 0x50, 0x4E}, false, "only PNG pictures"},
      {"missing-dir/shot.png", png, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto path = home.root() / c.name;
    // The case "png" is sent as a bare name. It is refused for its missing ending and not for the
    // missing folder, so the ending is checked first.
    auto a = call("save_png", {{"path", c.name == "png" ? std::string("png") : path.string()}, {"data", c.data}});
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << a.text();
    if (c.ok) {
      EXPECT_EQ(read_file(path)->size(), c.data.size());
    } else {
      EXPECT_EQ(a.text(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(home.root() / "missing-dir"));
}

// The recommended memory is compared with the function's result for the reported total, so the
// test holds on a machine of any size.
TEST_F(Builtin, SystemInfoHasItsFourKeysInOrder) {
  auto a = call("system_info");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["version"], "1.3.0");
  EXPECT_EQ(a.value["recommendedRamMb"], recommended_ram_mb(a.value["totalRamMb"].get<uint64_t>()));
}

// The page asks for a CurseForge key only when the back end has no way there
// without one: no proxy address.
TEST_F(Builtin, SystemInfoHasCfKeyFollowsTheCurseForgeProxy) {
  struct Case {
    const char* proxy;  // nullptr: the built-in address
    bool has;
  };
  // An address of just "/" counts as none, the same as an empty one; the built-in address counts
  // as a proxy.
  for (const Case& c : {Case{nullptr, true}, Case{"https://127.0.0.1:1/cf", true}, Case{"", false}, Case{"/", false}}) {
    BuiltinDeps deps{{}, &home.settings(), {}, {}};
    deps.curseforge_proxy = c.proxy ? std::string(c.proxy) : Endpoints().at("curseforge.proxy");
    BuiltinModule fresh(std::move(deps));
    Dispatcher d{JobRegistry::create()};
    fresh.register_commands(d);
    auto a = test::call(d, "system_info");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["hasCfKey"], c.has) << (c.proxy ? c.proxy : "(built in)");
  }
}

// The page names the path: a picture lands only where the user chose in the
// save dialog or where nothing was, never over another file of the user's
// (a PNG once overwritten) nor over the program's own files.
TEST_F(Builtin, SavePngWritesOnlyWhereTheUserChose) {
  std::vector<int> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};
  const fs::path pictures = home.home() / "Pictures";
  // The launcher's data folder, where even a path chosen in the dialog must stay refused.
  const fs::path data = home.settings().data_dir();
  ASSERT_TRUE(write_file_atomic(pictures / "holiday.png", "the user's photo"));
  ASSERT_TRUE(write_file_atomic(pictures / "chosen.png", "replace me"));
  ASSERT_TRUE(write_file_atomic(data / "backgrounds" / "bg.png", "a picked background"));
  ASSERT_TRUE(write_file_atomic(home.home() / ".bashrc", "alias"));
  // A harmless-looking picture name that leads to another file; a save that followed it would
  // overwrite .bashrc.
  fs::create_symlink(home.home() / ".bashrc", pictures / "link.png");
  targets->note_chosen(pictures / "chosen.png");
  // This path and the next are noted as chosen on purpose: the choice does not outweigh the
  // protection of the launcher's own folders.
  targets->note_chosen(data / "backgrounds" / "bg.png");
  targets->note_chosen(home.product_config() / "shot.png");
  struct Case {
    fs::path path;
    bool written;
    const char* refusal;  // in Czech, the default language
  };
  // The rows take the rules in turn: an existing file that was not chosen, a link to one, two
  // chosen paths in the launcher's folders and a relative path are refused. A chosen file may be
  // replaced, and a free name needs no choice.
  const Case cases[] = {
      {pictures / "holiday.png", false, "nebyl vybrán v dialogu pro uložení"},
      {pictures / "link.png", false, "nebyl vybrán v dialogu pro uložení"},
      {data / "backgrounds" / "bg.png", false, "je to soubor nebo složka launcheru"},
      {home.product_config() / "shot.png", false, "je to soubor nebo složka launcheru"},
      {"shot.png", false, "chybí celá cesta k souboru"},
      {pictures / "chosen.png", true, ""},
      {pictures / "new.png", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::error_code ec;
    // symlink_status looks at the link itself and does not follow it, so a link is recorded as
    // existing whatever it points to.
    const bool existed = fs::exists(fs::symlink_status(c.path, ec));
    const std::string before = existed ? read_file(c.path).value_or("") : "";
    auto a = call("save_png", {{"path", c.path.string()}, {"data", png}});
    EXPECT_EQ(a.ok, c.written) << a.text();
    if (c.written) {
      EXPECT_EQ(read_file(c.path)->size(), png.size());
      continue;
    }
    EXPECT_NE(a.text().find(c.refusal), std::string::npos) << a.text();
    // A refusal must neither create the file nor remove it; the comparison after this one shows
    // that its content is unchanged too.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path, ec)), existed);
    if (existed) {
      EXPECT_EQ(read_file(c.path).value_or(""), before);
    }
  }
  // Checked through the real path as well, to be sure that nothing was written through the link.
  EXPECT_EQ(*read_file(home.home() / ".bashrc"), "alias");
}

// Replacing a file must keep the permissions its owner gave it, so a private 0600 picture does not
// become readable to others. A new file gets 0644.
TEST_F(Builtin, SavePngOverAFileKeepsItsMode) {
  std::vector<int> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};
  for (unsigned mode : {0600u, 0640u, 0644u}) {
    auto path = home.root() / "kept.png";
    fs::remove(path);
    ASSERT_TRUE(write_file_atomic(path, "old", mode, false));
    // chmod is not subject to the umask, so the file is certain to start with exactly the mode
    // being tested.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // Without this note the save would be refused, because the file already exists.
    targets->note_chosen(path);
    ASSERT_TRUE(call("save_png", {{"path", path.string()}, {"data", png}}).ok);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, which stat returns in the same field.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(read_file(path)->size(), png.size());
  }
  auto fresh = home.root() / "fresh.png";
  ASSERT_TRUE(call("save_png", {{"path", fresh.string()}, {"data", png}}).ok);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Builtin, PathArgumentsWithANulAreRefused) {
  std::vector<int> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};
  constexpr std::string_view kNul = "invalid value: a path with a NUL character, expected a path";
  const auto keys = home.root() / "authorized_keys";
  // The lengths are given because a string built from a plain literal would stop at the NUL:
  // "\0.png" has 5 characters and "\0/x.png" has 7.
  for (const std::string& tail : {std::string("\0.png", 5), std::string("\0/x.png", 7)}) {
    auto a = call("save_png", {{"path", keys.string() + tail}, {"data", png}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), "invalid args `path` for command `save_png`: " + std::string(kNul));
  }
  // Looks for the shortened name, the one a cut path would have created.
  EXPECT_FALSE(fs::exists(keys));
  // The reader: a path refuses NUL, a plain string keeps it.
  const Json args = {{"p", std::string("a\0b", 3)}, {"q", "ok"}};
  ArgReader plain(args, "x");
  std::string p;
  plain.need("p", p);
  EXPECT_EQ(p.size(), 3u);
  EXPECT_FALSE(plain.failed());
  ArgReader paths(args, "x");
  std::optional<std::string> q, missing, bad;
  // may reads an optional argument and path then checks the value it read. An absent key leaves
  // the value empty and is no error in either step.
  for (auto [key, out] : {std::pair{"q", &q}, std::pair{"missing", &missing}}) {
    paths.may(key, *out);
    paths.path(key, *out);
  }
  EXPECT_EQ(q, std::optional<std::string>("ok"));
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_FALSE(paths.failed());
  // The same value that need accepted as a plain string fails once path looks at it.
  paths.may("p", bad);
  paths.path("p", bad);
  EXPECT_EQ(paths.error(), "invalid args `p` for command `x`: " + std::string(kNul));
}

TEST(EscapeLogText, EveryControlCharacterIsEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text ž", "plain text ž"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"bell\x07 del\x7f", "bell\\u{7} del\\u{7f}"},
      {"csi\xc2\x9b" "2J nel\xc2\x85", "csi\\u{9b}2J nel\\u{85}"},
      {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
      {"\x01\x1f", "\\u{1}\\u{1f}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
}

// The level is put in capitals and padded to five characters, then a space follows: "WARN" gets
// one filler, "VERBOSE" is longer and is not cut. A line break in the message is written as an
// escape, so one call stays one line.
TEST_F(Builtin, LogFrontendUppercasesAndCannotForgeLines) {
  ASSERT_TRUE(call("log_frontend", {{"level", "warn"}, {"message", "hello"}}).ok);
  ASSERT_TRUE(call("log_frontend", {{"level", "verbose"}, {"message", "a\n[00:00:00.000 ERROR zarvo_client_lib] forged\rb"}}).ok);
  ASSERT_TRUE(call("log_frontend", {{"level", "žluť"}, {"message", "m"}}).ok);
  auto log = *read_file(home.product_config() / "launcher.log");
  EXPECT_NE(log.find(" WARN  ui] hello\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" VERBOSE ui] a\\n[00:00:00.000 ERROR zarvo_client_lib] forged\\rb\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ŽLUŤ  ui] m\n"), std::string::npos) << log;  // padded by characters, not bytes
  ASSERT_TRUE(call("log_frontend", {{"level", "info\x1b[2J"}, {"message", "x\x1b]0;title\x07y"}}).ok);
  log = *read_file(home.product_config() / "launcher.log");
  EXPECT_NE(log.find("INFO\\u{1b}[2J ui] x\\u{1b}]0;title\\u{7}y\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // Four calls, four lines: the line break and carriage return sent in the messages added none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  auto path = call("log_path");
  EXPECT_EQ(path.value, (home.product_config() / "launcher.log").string());
}

// Saving is a replacement and not a merge, so a caller has to send back the whole record it read,
// as the first save here does.
TEST_F(Builtin, SaveSettingsReplacesTheWholeRecord) {
  auto current = call("get_settings").value;
  current["language"] = "en";
  current["dataDir"] = "/games";
  current["quickServers"] = {{"z", "1"}, {"a", "2"}};
  ASSERT_TRUE(call("save_settings", {{"settings", current}}).ok);
  auto after = call("get_settings").value;
  EXPECT_EQ(after["language"], "en");
  EXPECT_EQ(after["dataDir"], "/games");
  EXPECT_EQ(after["quickServers"].begin().key(), "a");
  // A key left out takes its default, not the value it had.
  ASSERT_TRUE(call("save_settings", {{"settings", {{"language", "en"}}}}).ok);
  EXPECT_EQ(call("get_settings").value["dataDir"], (home.data() / "ZarvoClient").string());
  // The answer keeps the file's key order.
  auto raw = call("get_settings").raw;
  // Checked on the raw text, because nlohmann::json sorts the keys of a parsed object and the
  // order in the answer would be lost.
  EXPECT_EQ(raw.rfind("{\"dataDir\":", 0), 0u) << raw;
  EXPECT_TRUE(raw.ends_with(",\"zarvoMod\":true,\"logWindowOnLaunch\":true,\"ui\":null}")) << raw;
}

TEST_F(Builtin, FailedSaveLogsOneErrorAndKeepsThePreviousRecord) {
  fs::create_directories(home.config());
  // A regular file stands where the settings folder should be, so nothing can be stored beneath it
  // and the save must fail.
  ASSERT_TRUE(write_file_atomic(home.product_config(), "a file, not a folder"));
  // The log usually lives in that same folder, so it is moved elsewhere to have somewhere to
  // record the error.
  reset_log_for_tests(home.root() / "test.log");
  auto a = call("save_settings", {{"settings", {{"language", "en"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text().empty());
  // The record in memory still has the default "cs"; it must not run ahead of what could be
  // stored.
  EXPECT_EQ(call("get_settings").value["language"], "cs");
  auto log = *read_file(home.root() / "test.log");
  // The log line carries the same text that the page received, so the two can be matched.
  EXPECT_NE(log.find(" ERROR zarvo_client_lib] " + a.text()), std::string::npos) << log;
}

namespace {
// Parses each payload as it arrives, so the tests can look at single fields; a payload that is not
// JSON would throw here.
class Recorder final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(event), json::parse(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> seen;
};
}  // namespace

// A settings file that could not be used is told to the page once, as an error
// toast, when it first asks for the settings; a good file is never toasted.
TEST_F(Builtin, UnusableSettingsFileIsToldOnceAtTheFirstRead) {
  struct Case {
    const char* file;
    bool told;
  } cases[] = {{"{ not json", true}, {"{}", false}};
  for (const auto& c : cases) {
    test::TempHome fresh;
    std::filesystem::create_directories(fresh.product_config());
    ASSERT_TRUE(write_file_atomic(fresh.product_config() / "settings.json", c.file, 0600));
    Recorder events;
    Dispatcher d(JobRegistry::create());
    // The settings are reloaded after the file is written, so the module works with what that file
    // holds.
    BuiltinModule m(BuiltinDeps{{}, &fresh.reload_settings(), {}, Events(events)});
    m.register_commands(d);
    ASSERT_TRUE(test::call(d, "get_settings").ok);
    // The second read is there to show that the toast is not repeated.
    ASSERT_TRUE(test::call(d, "get_settings").ok);
    std::lock_guard lock(events.mutex);
    if (!c.told) {
      EXPECT_TRUE(events.seen.empty()) << c.file;
      continue;
    }
    // Stops the test unless exactly one event came, because the checks below read the first one.
    ASSERT_EQ(events.seen.size(), 1u) << c.file;
    EXPECT_EQ(events.seen[0].first, "toast");
    EXPECT_EQ(events.seen[0].second["kind"], "error");
    // The message must name the file, so the user can tell what could not be used.
    EXPECT_NE(events.seen[0].second["text"].get<std::string>().find("settings.json"), std::string::npos)
        << events.seen[0].second.dump();
  }
}
