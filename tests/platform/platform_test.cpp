// The display-free parts of the window shell: the embedded page and its
// lookup, content types, permissions of built-in operations, the link scheme
// and its desktop registration, local file access, path helpers and the
// shortcut syntax.
#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <glib.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "platform/accelerator.hpp"
#include "platform/assets.hpp"
#include "platform/context.hpp"
#include "platform/deeplink.hpp"
#include "platform/file_drop.hpp"
#include "platform/ipc_intake.hpp"
#include "platform/local_files.hpp"
#include "platform/main_thread.hpp"
#include "platform/mime.hpp"
#include "platform/pathops.hpp"
#include "platform/permissions.hpp"
#include "settings/settings.hpp"
#include "support/run_task.hpp"

namespace zarvo::platform {
std::span<const AssetEntry> fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace zarvo;
using namespace zarvo::platform;
using zarvo::test::run_task;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarvo-platform-XXXXXX";
    root_ = fs::path(mkdtemp(tmpl));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path file(const std::string& rel, const std::string& text = "x") const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path root_;
};

// Czech texts by default, and no reading of the developer's own settings.
class PlatformEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_.root() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.root() / "data").c_str(), 1);
    reset_log_for_tests({});
  }

 private:
  TempDir dir_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PlatformEnv);

// ------------------------------------------------------------ embedded page

TEST(EmbeddedPage, RequestPathsFindTheirFiles) {
  AssetSet set(fixture_assets());
  struct Case {
    const char* request;
    const char* key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/overlay", "/overlay.html"},
      {"/overlay/", "/overlay.html"},
      {"/%61pp.js", "/app.js"},              // percent-decoded
      {"/instances/abc", "/index.html"},     // a route of the page
      {"/pic.png/", "/pic.png"},
      {"/missing.js", "/index.html"},
      {"/..%2Fetc%2Fpasswd", "/index.html"},  // keys only, never the disk
  };
  for (const auto& c : cases) {
    const AssetEntry* e = set.resolve(c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_STREQ(e->key, c.key) << c.request;
  }
}

TEST(EmbeddedPage, WithoutMainPageNothingIsServed) {
  AssetSet set(fixture_assets().subspan(0, 1));  // "/app.js" only
  ASSERT_STREQ(set.entries()[0].key, "/app.js");
  EXPECT_EQ(set.resolve("/route"), nullptr);
  EXPECT_NE(set.resolve("/app.js"), nullptr);
}

TEST(EmbeddedPage, EveryEntryDecompressesToItsSourceFile) {
  AssetSet set(fixture_assets());
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(ZARVO_FIXTURE_DIR); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++files;
  ASSERT_EQ(set.entries().size(), files);
  for (const auto& e : set.entries()) {
    auto bytes = decompress_asset(e);
    ASSERT_TRUE(bytes) << e.key;
    auto source = read_file(fs::path(ZARVO_FIXTURE_DIR) / std::string(e.key).substr(1));
    ASSERT_TRUE(source);
    EXPECT_EQ(*bytes, *source) << e.key;
    EXPECT_LT(e.size, e.raw_size + 16) << e.key;
  }
}

TEST(EmbeddedPage, ContentTypes) {
  AssetSet set(fixture_assets());
  EXPECT_STREQ(set.find("/index.html")->mime, "text/html");
  EXPECT_STREQ(set.find("/app.js")->mime, "text/javascript");
  EXPECT_STREQ(set.find("/style.css")->mime, "text/css");
  EXPECT_STREQ(set.find("/pic.png")->mime, "image/png");
}

TEST(EmbeddedPage, DamagedEntryIsAnError) {
  const AssetEntry& good = *AssetSet(fixture_assets()).find("/app.js");
  AssetEntry cut = good;
  cut.size = good.size / 2;
  EXPECT_FALSE(decompress_asset(cut));
  AssetEntry wrong_size = good;
  wrong_size.raw_size = good.raw_size + 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
}

TEST(ContentType, ByNameForPageFilesAndByBytesForTheRest) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path, head, mime;
  };
  const Case cases[] = {
      {"/index.html", "<!doctype", "text/html"},
      {"/assets/App-x1.js", "", "text/javascript"},
      {"/assets/main-x.css", "", "text/css"},
      {"/secrets/vuzoza.mp4", "\0\0\0\x18" "ftypmp42"sv, "video/mp4"},
      {"/capes/a.png", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"/capes/misnamed.jpg", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"/bg/sunset.webp", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"/assets/inter-tight-latin-400-normal-x.woff2", "wOF2....", "font/woff2"},
      {"/assets/inter-tight-latin-400-normal-x.woff", "wOFF....", "font/woff"},
      {"/secrets/vuzoza.mp3", "ID3\x04", "audio/mpeg"},
      {"/unknown.bin", "\x01\x02\x03", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path, c.head), c.mime) << c.path;
}

TEST(EmbeddedPage, PercentDecoding) {
  EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b.png"), "/home/a b.png");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%C4%8D"), "\xC4\x8D");
}

// ------------------------------------------------------------ permissions

TEST(Permissions, TableHoldsTheGrantedOperationsSorted) {
  std::vector<std::string_view> keys;
  for (const auto& row : operation_table()) keys.push_back(row.key);
  EXPECT_EQ(keys.size(), 110u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  for (auto k : keys) EXPECT_TRUE(k.starts_with("plugin:") && k.find('|') != std::string_view::npos) << k;
  // Every row is found again by its key; nothing else is.
  for (const auto& row : operation_table()) EXPECT_EQ(find_operation(row.key), &row) << row.key;
  EXPECT_EQ(find_operation("plugin:window|maximize"), nullptr);
  EXPECT_EQ(find_operation(""), nullptr);
}

TEST(Permissions, OperationsGoToTheirHandlers) {
  using H = OperationHandler;
  const std::pair<const char*, H> cases[] = {
      {"plugin:window|minimize", H::Window},        {"plugin:window|theme", H::Unavailable},
      {"plugin:dialog|open", H::FileDialog},        {"plugin:dialog|save", H::FileDialog},
      {"plugin:dialog|message", H::MessageDialog},  {"plugin:opener|open_path", H::Opener},
      {"plugin:process|restart", H::Restart},       {"plugin:updater|check", H::Updater},
      {"plugin:tray|new", H::Unavailable},          {"plugin:path|join", H::Path},
      {"plugin:app|version", H::App},               {"plugin:event|emit_to", H::Event},
      {"plugin:event|listen", H::Unavailable},
  };
  for (const auto& [key, handler] : cases) {
    const OperationRow* row = find_operation(key);
    ASSERT_NE(row, nullptr) << key;
    EXPECT_EQ(row->handler, handler) << key;
  }
}

TEST(Permissions, Decisions) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    Json args;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|toggle_maximize", "main", true, {}, true},
      {"plugin:window|start_dragging", "logs", true, {}, true},
      {"plugin:window|minimize", "overlay", true, {}, true},
      {"plugin:window|maximize", "main", true, {}, false},
      {"plugin:window|set_size", "main", true, {}, false},
      {"plugin:window|set_title", "main", true, {}, false},
      {"plugin:window|minimize", "other", true, {}, false},
      {"plugin:window|minimize", "main", false, {}, false},
      {"plugin:process|restart", "main", true, {}, true},
      {"plugin:process|exit", "main", true, {}, false},
      {"plugin:global-shortcut|register", "main", true, {}, false},
      {"plugin:deep-link|get_current", "main", true, {}, false},
      {"plugin:webview|create_webview_window", "main", true, {}, false},
      {"plugin:dialog|open", "logs", true, {}, true},
      {"plugin:opener|open_path", "main", true, {}, true},
      {"plugin:opener|open_url", "main", true, {{"url", "https://modrinth.com/mod/x"}}, true},
      {"plugin:opener|open_url", "main", true, {{"url", "http://example.com"}}, true},
      {"plugin:opener|open_url", "overlay", true, {{"url", "mailto:a@b.cz"}}, true},
      {"plugin:opener|open_url", "main", true, {{"url", "tel:+420123"}}, true},
      {"plugin:opener|open_url", "main", true, {{"url", "file:///etc/passwd"}}, false},
      {"plugin:opener|open_url", "main", true, {{"url", "ftp://host/x"}}, false},
      {"plugin:opener|open_url", "main", true, {{"url", "HTTPS://upper.case"}}, false},
      {"plugin:opener|open_url", "main", true, {}, false},
  };
  for (const auto& c : cases) {
    auto refusal = check_builtin({c.key, c.window, c.local, &c.args});
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.key << " in " << c.window << ": " << refusal.value_or("");
  }
}

TEST(Permissions, RefusalTexts) {
  Json args = {{"url", "file:///etc/passwd"}};
  EXPECT_EQ(check_builtin({"plugin:opener|open_url", "main", true, &args}).value_or(""),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(check_builtin({"plugin:window|maximize", "main", true, nullptr}).value_or(""),
            "Operace plugin:window|maximize není povolena");
}

TEST(Permissions, GlobMatching) {
  EXPECT_TRUE(glob_match("http://*", "http://"));
  EXPECT_TRUE(glob_match("a*c*e", "abcde"));
  EXPECT_FALSE(glob_match("a*c*e", "abcd"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("*", ""));
}

// ------------------------------------------------------------ links

TEST(DeepLink, Recognition) {
  EXPECT_TRUE(is_deep_link("zarvo://"));
  EXPECT_TRUE(is_deep_link("zarvo://join/host:25565"));
  EXPECT_FALSE(is_deep_link("ZARVO://join/host"));
  EXPECT_FALSE(is_deep_link("zarvo:/"));
  EXPECT_FALSE(is_deep_link(" zarvo://x"));
}

TEST(DeepLink, SecondStartDecisions) {
  using A = SecondStart::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string link;
  };
  const Case cases[] = {
      {{}, A::ShowMain, ""},
      {{"/usr/bin/zarvo-client"}, A::ShowMain, ""},
      {{"/usr/bin/zarvo-client", "zarvo://join/h:1"}, A::DeepLink, "zarvo://join/h:1"},
      {{"/usr/bin/zarvo-client", "--save-clip"}, A::SaveClip, ""},
      {{"/usr/bin/zarvo-client", "--save-clip", "zarvo://friend/x"}, A::DeepLink, "zarvo://friend/x"},
      {{"/usr/bin/zarvo-client", "zarvo://friend/x", "--save-clip"}, A::DeepLink, "zarvo://friend/x"},
      {{"/usr/bin/zarvo-client", "zarvo://a", "zarvo://b"}, A::DeepLink, "zarvo://a"},
      {{"/usr/bin/zarvo-client", "ZARVO://join/h"}, A::ShowMain, ""},
      {{"/usr/bin/zarvo-client", "--save-clip=1"}, A::ShowMain, ""},
      {{"zarvo://as-program-path"}, A::DeepLink, "zarvo://as-program-path"},
  };
  for (const auto& c : cases) {
    auto d = decide_second_start(c.args);
    EXPECT_EQ(d.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.link, c.link);
  }
}

TEST(DeepLink, DesktopEntryQuotesThePath) {
  EXPECT_EQ(desktop_exec_quote("/opt/Zarvo Client/zarvo-client"), "\"/opt/Zarvo Client/zarvo-client\"");
  EXPECT_EQ(desktop_exec_quote("/a/$x`y\"z"), "\"/a/\\\\$x\\\\`y\\\\\"z\"");
  const std::string entry = handler_desktop_entry("/opt/z/zarvo-client");
  EXPECT_NE(entry.find("Exec=\"/opt/z/zarvo-client\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/zarvo;\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
}

TEST(DeepLink, MimeappsListKeepsOtherLines) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/zarvo=old.desktop\ntext/plain=vim.desktop\n[Added Associations]\n"
       "x-scheme-handler/zarvo=old.desktop;\n",
       "[Default Applications]\nx-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\ntext/plain=vim.desktop\n"
       "[Added Associations]\nx-scheme-handler/zarvo=old.desktop;\n"},
      {"[Added Associations]\nimage/png=eog.desktop;",
       "[Added Associations]\nimage/png=eog.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\n"},
      {"[Default Applications]\n[Removed Associations]\na=b\n",
       "[Default Applications]\nx-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\n[Removed Associations]\na=b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeapps_with_handler(c.before), c.after) << c.before;
}

TEST(DeepLink, RegistrationWithoutXdgMimeWritesMimeapps) {
  TempDir dir;
  dir.file("config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
  SchemeRegistration reg{"/opt/z/zarvo-client", dir.root() / "data", dir.root() / "config", ""};
  ASSERT_TRUE(run_task(register_url_scheme(reg)));
  EXPECT_EQ(*read_file(dir.root() / "data/applications/cz.zarvo.client-handler.desktop"),
            handler_desktop_entry("/opt/z/zarvo-client"));
  EXPECT_EQ(*read_file(dir.root() / "config/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\n");
}

// Registration is skipped only when both the entry and the default are
// exactly what it would write.
TEST(DeepLink, RegistrationCurrentOnlyWhenEntryAndDefaultMatch) {
  const std::string ours = "[Default Applications]\nx-scheme-handler/zarvo=cz.zarvo.client-handler.desktop\n";
  struct Case {
    std::optional<std::string> entry;  // the handler entry's text, none for no file
    std::optional<std::string> list;   // mimeapps.list, none for no file
    bool current;
  } cases[] = {
      {handler_desktop_entry("/opt/z/zarvo-client"), ours, true},
      {handler_desktop_entry("/opt/z/zarvo-client"), "[Added Associations]\na=b\n" + ours, true},
      {std::nullopt, ours, false},
      {handler_desktop_entry("/opt/old/zarvo-client"), ours, false},  // the program moved
      {handler_desktop_entry("/opt/z/zarvo-client"), std::nullopt, false},
      {handler_desktop_entry("/opt/z/zarvo-client"), "[Default Applications]\nx-scheme-handler/zarvo=other.desktop\n",
       false},
      {handler_desktop_entry("/opt/z/zarvo-client"), "[Added Associations]\n" + ours.substr(23), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.entry) dir.file("data/applications/cz.zarvo.client-handler.desktop", *c.entry);
    if (c.list) dir.file("config/mimeapps.list", *c.list);
    SchemeRegistration reg{"/opt/z/zarvo-client", dir.root() / "data", dir.root() / "config", ""};
    EXPECT_EQ(url_scheme_registration_current(reg), c.current) << c.entry.value_or("-") << c.list.value_or("-");
    if (!c.current) {
      ASSERT_TRUE(run_task(register_url_scheme(reg)));
      EXPECT_TRUE(url_scheme_registration_current(reg)) << "after registering: " << c.list.value_or("-");
    }
  }
}

TEST(DeepLink, RegistrationThroughXdgMime) {
  TempDir dir;
  const fs::path args_out = dir.root() / "args.txt";
  const fs::path ok = dir.file("ok-xdg-mime", "#!/bin/sh\necho \"$@\" > '" + args_out.string() + "'\n");
  const fs::path bad = dir.file("bad-xdg-mime", "#!/bin/sh\necho 'no such desktop' >&2\nexit 4\n");
  fs::permissions(ok, fs::perms::owner_all);
  fs::permissions(bad, fs::perms::owner_all);

  SchemeRegistration reg{"/opt/z/zarvo-client", dir.root() / "data", dir.root() / "config", ok.string()};
  ASSERT_TRUE(run_task(register_url_scheme(reg)));
  EXPECT_EQ(*read_file(args_out), "default cz.zarvo.client-handler.desktop x-scheme-handler/zarvo\n");
  EXPECT_FALSE(fs::exists(dir.root() / "config/mimeapps.list"));

  reg.xdg_mime = bad.string();
  auto st = run_task(register_url_scheme(reg));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "xdg-mime: no such desktop");
}

// ------------------------------------------------------------ main thread

// Runs the default context until nothing is pending.
void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, WorkFromWorkersWaitsForTheLoopRunsInOrderAndIsDroppedAfterIt) {
  bind_main_thread();
  EXPECT_TRUE(is_main_thread());
  std::vector<int> ran;
  bool inline_on_worker = false;
  std::thread worker([&] {
    EXPECT_FALSE(is_main_thread());
    // No loop owns the context here: the work must still wait for it, not
    // run on this worker.
    for (int i = 0; i < 3; ++i) on_main_thread([&ran, i] { ran.push_back(i); });
    inline_on_worker = !ran.empty();
  });
  worker.join();
  EXPECT_FALSE(inline_on_worker);
  EXPECT_TRUE(ran.empty());
  drain_main_context();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

  // Queued while the loop ran, turned after it ended: dropped. Queued after
  // the end: never queued.
  on_main_thread([&ran] { ran.push_back(3); });
  set_main_loop_running(false);
  on_main_thread([&ran] { ran.push_back(4); });
  drain_main_context();
  EXPECT_FALSE(main_loop_running());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  set_main_loop_running(true);
}

TEST(MainThreadDeathTest, CheckEndsTheProgramOffTheMainThread) {
  // This test program is built with the checks on, as the window tests' shell is.
  bind_main_thread();
  ZARVO_ASSERT_MAIN_THREAD();  // on the bound thread: passes
  EXPECT_DEATH(
      {
        std::thread t([] { ZARVO_ASSERT_MAIN_THREAD(); });
        t.join();
      },
      "toolkit call off the main thread");
}

// ------------------------------------------------------------ ipc intake

// What the intake hands on, in the order it arrives: (name, the "n" argument
// or -1); failures answered with their text.
struct Handed {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> seen;
  void add(std::string what) {
    {
      std::lock_guard lock(m);
      seen.push_back(std::move(what));
    }
    changed.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return seen;
  }
};

Responder answer_into(std::shared_ptr<Handed> handed, std::string tag) {
  return Responder([handed, tag](bool ok, std::string json) {
    if (!ok) handed->add(tag + " refused " + nlohmann::json::parse(json).get<std::string>());
  });
}

IntakeHooks recording_hooks(std::shared_ptr<Handed> handed) {
  auto name_of = [](const Invocation& inv) {
    return inv.name + (inv.args.contains("n") ? " " + inv.args["n"].dump() : "");
  };
  return IntakeHooks{
      .dispatch =
          [handed, name_of](Invocation&& inv) {
            handed->add(name_of(inv));
            inv.responder.resolve(nullptr);
          },
      .builtin =
          [handed, name_of](Invocation&& inv) {
            handed->add("builtin " + name_of(inv));
            inv.responder.resolve(nullptr);
          },
      .first_paint = [](const std::string&, std::function<void()> shown) { shown(); },
  };
}

// A large body still being read (here: completed last) keeps its place: the
// requests are handed on in the order they arrived, failures answered in theirs.
TEST(IpcIntake, RequestsGoOnInTheOrderTheyArrivedWhateverTheirBodiesTook) {
  auto handed = std::make_shared<Handed>();
  IpcIntake intake(recording_hooks(handed));
  const uint64_t big = intake.arrive(), small = intake.arrive(), broken = intake.arrive(), bad_json = intake.arrive(),
                 op = intake.arrive(), last = intake.arrive();
  intake.complete(last, "get_settings", "main", "", answer_into(handed, "last"));
  intake.complete(op, "plugin:window|close", "main", R"({"n": 5})", answer_into(handed, "op"));
  intake.complete(bad_json, "save_settings", "main", "[1, 2]", answer_into(handed, "bad"));
  intake.fail(broken, answer_into(handed, "broken"), "The request is too large");
  intake.complete(small, "save_settings", "main", R"({"n": 2})", answer_into(handed, "small"));
  // Nothing went on while the first request was still being read.
  intake.complete(big, "save_settings", "main", R"({"n": 1, "ui": ")" + std::string(300000, 'x') + "\"}",
                  answer_into(handed, "big"));
  ASSERT_TRUE(handed->wait_for(6));
  const std::vector<std::string> expected = {
      "save_settings 1",
      "save_settings 2",
      "broken refused The request is too large",
      "bad refused Neplatné argumenty příkazu save_settings",
      "builtin plugin:window|close 5",
      "get_settings",
  };
  EXPECT_EQ(handed->all(), expected);
}

// The page's first-paint report waits for its window (held here until the
// test lets it go); the requests behind it are decoded and handed on meanwhile.
TEST(IpcIntake, FirstPaintWaitHoldsUpNothingBehindIt) {
  auto handed = std::make_shared<Handed>();
  auto held = std::make_shared<std::promise<std::function<void()>>>();
  auto hooks = recording_hooks(handed);
  hooks.first_paint = [held](const std::string& label, std::function<void()> shown) {
    EXPECT_EQ(label, "main");
    held->set_value(std::move(shown));
  };
  auto shown = held->get_future();
  IpcIntake intake(std::move(hooks));
  const uint64_t paint = intake.arrive(), after = intake.arrive();
  intake.complete(paint, "log_frontend", "main", R"({"level": "info", "message": "first paint"})",
                  answer_into(handed, "paint"));
  intake.complete(after, "get_settings", "main", R"({"n": 2})", answer_into(handed, "after"));
  ASSERT_TRUE(handed->wait_for(1));
  EXPECT_EQ(handed->all(), std::vector<std::string>{"get_settings 2"});
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  shown.get()();  // the window has drawn the page
  ASSERT_TRUE(handed->wait_for(2));
  EXPECT_EQ(handed->all(), (std::vector<std::string>{"get_settings 2", "log_frontend"}));
}

// Only a report log_frontend itself accepts waits for the window; one it
// refuses is handed on at once, to be answered with its argument error.
TEST(IpcIntake, OnlyAReportTheCommandDecodesWaitsForTheWindow) {
  struct Case {
    const char* name;
    const char* body;
    bool waits;
  };
  const Case cases[] = {
      {"log_frontend", R"({"level": "info", "message": "first paint"})", true},
      {"log_frontend", R"({"level": "warn", "message": "first paint", "extra": 1})", true},
      {"log_frontend", R"({"message": "first paint"})", false},
      {"log_frontend", R"({"level": 3, "message": "first paint"})", false},
      {"log_frontend", R"({"level": null, "message": "first paint"})", false},
      {"log_frontend", R"({"level": "info", "message": "first paint "})", false},
      {"log_frontend", R"({"level": "info", "message": ["first paint"]})", false},
      {"get_settings", R"({"level": "info", "message": "first paint"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    auto handed = std::make_shared<Handed>();
    auto hooks = recording_hooks(handed);
    hooks.first_paint = [handed](const std::string& label, std::function<void()> shown) {
      handed->add("paint " + label);
      shown();
    };
    IpcIntake intake(std::move(hooks));
    intake.complete(intake.arrive(), c.name, "main", c.body, answer_into(handed, "report"));
    ASSERT_TRUE(handed->wait_for(c.waits ? 2 : 1));
    const std::vector<std::string> expected =
        c.waits ? std::vector<std::string>{"paint main", c.name} : std::vector<std::string>{c.name};
    EXPECT_EQ(handed->all(), expected);
  }
}

// ------------------------------------------------------------ local files

// The first bytes of real pictures, videos and sounds.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg = "\xff\xd8\xff\xe0\0\x10JFIF";
const std::string kMp4 = std::string("\0\0\0\x20" "ftypisom\0\0\x02\0", 16);

TEST(LocalFiles, OnlyAllowedPlacesAfterResolvingLinks) {
  TempDir dir;
  const fs::path data = dir.root() / "data";
  const fs::path inside = dir.file("data/instances/a/screenshots/s.png", kPng);
  const fs::path outside = dir.file("elsewhere/secret.txt");
  const fs::path clip = dir.file("clips/c.mp4", kMp4);
  const fs::path other_picture = dir.file("pictures/other.webp");
  const fs::path picked = dir.file("picked/skin.png");
  const fs::path picked_neighbour = dir.file("picked/neighbour.png");
  const fs::path picked_dir_file = dir.file("pickdir/sub/x.png");
  const fs::path sibling = dir.file("data-other/x.png");  // shares a prefix with the data folder
  fs::create_symlink(outside, data / "link-out.txt");
  fs::create_symlink(inside, dir.root() / "link-in.png");
  fs::create_directories(data / "folder");
  ASSERT_EQ(mkfifo((data / "pipe").c_str(), 0600), 0);

  LocalFileAccess access;
  access.add_root(data);
  access.add_roots_provider([&] { return std::vector<fs::path>{dir.root() / "clips"}; });
  access.allow_picked(picked);
  access.allow_picked(dir.root() / "pickdir");

  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {inside, true},
      {clip, true},
      {picked, true},
      {picked_dir_file, true},
      {dir.root() / "link-in.png", true},  // a link to an allowed file
      {outside, false},
      {other_picture, false},
      {picked_neighbour, false},  // a picked file allows only itself, not its folder
      {sibling, false},
      {data / "link-out.txt", false},  // a link out of the data folder
      {data / ".." / "elsewhere/secret.txt", false},
      {data / "missing.png", false},
      {data / "folder", false},  // not a file
      {data / "pipe", false},    // not a regular file; opening it does not wait for a writer
      {data, false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(access.open(c.path.string())), c.allowed) << c.path;
  EXPECT_FALSE(access.open("relative/path.png"));
  EXPECT_FALSE(access.open(""));
  EXPECT_FALSE(access.open(inside.string() + std::string(1, '\0') + "x"));
  auto refused = access.open(outside.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().render().find(outside.string()), std::string::npos);

  // The descriptor is the file: its size, its content, its resolved path.
  auto opened = access.open((dir.root() / "link-in.png").string());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, fs::canonical(inside));
  EXPECT_EQ(opened->size, kPng.size());
  char c = 0;
  EXPECT_EQ(read(opened->fd.get(), &c, 1), 1);  // from the start, whatever the check read
  EXPECT_EQ(c, kPng[0]);
}

// From the data folder the page gets only what it shows, whatever the folder
// is: a page that set the data folder to ~/.ssh still gets no key.
TEST(LocalFiles, FromFoldersOnlyPicturesVideosAndSoundsAndNothingHidden) {
  TempDir dir;
  const fs::path data = dir.root() / "data";
  const fs::path ssh = dir.root() / "home/.ssh";  // a data folder the page chose
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
  struct Case {
    std::string file, content;
    bool served;
  };
  const Case cases[] = {
      {"data/backgrounds/bg.png", kPng, true},
      {"data/instances/a/icon-1.jpg", kJpeg, true},
      {"data/instances/a/icon-2.JPEG", kJpeg, true},
      {"data/backgrounds/b.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {"data/backgrounds/c.gif", "GIF89a\x01\0\x01\0", true},
      {"data/clips/c.mp4", kMp4, true},
      {"data/clips/c.webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81", true},
      {"data/sounds/s.mp3", "ID3\x04\0\0\0\0\0\0", true},
      {"data/sounds/s.ogg", "OggS\0\x02\0\0", true},
      {"data/sounds/s.wav", wav, true},
      {"home/.ssh/photo.png", kPng, true},  // the folder itself may be hidden
      // Not a kind the page shows, by name or by content.
      {"home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n", false},
      {"home/.ssh/id_rsa.pub", "ssh-ed25519 AAAA user@host\n", false},
      {"home/.ssh/id_rsa.png", "-----BEGIN OPENSSH PRIVATE KEY-----\n", false},
      {"data/settings.json", "{\"language\": \"cs\"}", false},
      {"data/accounts.json", "{\"accounts\": []}", false},
      {"data/instances/a/instance.json", "{}", false},
      {"data/picture.txt", kPng, false},
      {"data/noextension", kPng, false},
      {"data/empty.png", "", false},
      {"data/script.svg", "<svg onload=\"x()\"/>", false},
      {"data/page.html", "<html>", false},
      // Hidden files and anything inside a hidden folder.
      {"data/.hidden.png", kPng, false},
      {"data/instances/a/minecraft/.zarvo/x.png", kPng, false},
      {"data/.cache/thumb.jpg", kJpeg, false},
      {"home/.ssh/.keys/photo.png", kPng, false},
  };
  for (const auto& c : cases) dir.file(c.file, c.content);
  LocalFileAccess access;
  ASSERT_TRUE(access.add_root(data));
  ASSERT_TRUE(access.add_root(ssh));
  for (const auto& c : cases) {
    auto opened = access.open((dir.root() / c.file).string());
    EXPECT_EQ(static_cast<bool>(opened), c.served) << c.file << (opened ? "" : ": " + opened.error().render());
    if (!c.served && !opened.ok() && c.file.find("/.") == std::string::npos) {
      EXPECT_NE(opened.error().render().find("není obrázek, video ani zvuk"), std::string::npos)
          << c.file << ": " << opened.error().render();
    }
  }
  // A file the user picked is served whatever it is, also inside the folder.
  access.allow_picked(data / "settings.json");
  EXPECT_TRUE(access.open((data / "settings.json").string()));
  EXPECT_FALSE(access.open((data / "accounts.json").string()));

  EXPECT_TRUE(is_media_name("instances/a/icon.PNG"));
  EXPECT_FALSE(is_media_name(".png"));
  EXPECT_FALSE(is_media_name("a/.b/c.png"));
  EXPECT_FALSE(is_media_name(""));
}

TEST(LocalFiles, WholeFileSystemOrHomeIsNeverAFolderThePageMayRead) {
  TempDir dir;
  const fs::path home = dir.root() / "home";
  fs::create_directories(home / "data");
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  LocalFileAccess access;
  EXPECT_FALSE(access.add_root("/"));
  EXPECT_FALSE(access.add_root("/tmp/.."));
  EXPECT_FALSE(access.add_root(home));
  EXPECT_FALSE(access.add_root(dir.root()));  // above the home
  EXPECT_TRUE(access.add_root(home / "data"));
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  const fs::path secret = dir.file("home/secret.txt");
  EXPECT_FALSE(access.open(secret.string()));
  EXPECT_FALSE(access.open("/etc/hostname"));
}

TEST(LocalFiles, FileSwappedForALinkAfterTheCheckIsNotFollowed) {
  // The allowed file is replaced by a link out of the folder: the open itself
  // refuses it, whatever an earlier look at the path said.
  TempDir dir;
  const fs::path data = dir.root() / "data";
  const fs::path outside = dir.file("elsewhere/secret.png", kPng);
  const fs::path pic = dir.file("data/pic.png", kPng);
  LocalFileAccess access;
  access.add_root(data);
  ASSERT_TRUE(access.open(pic.string()));
  fs::remove(pic);
  fs::create_symlink(outside, pic);
  EXPECT_FALSE(access.open(pic.string()));
  // A folder on the way swapped for a link out.
  const fs::path sub = dir.file("data/sub/p.png", kPng);
  dir.file("elsewhere/sub/p.png", kPng);
  ASSERT_TRUE(access.open(sub.string()));
  fs::remove_all(data / "sub");
  fs::create_directory_symlink(dir.root() / "elsewhere/sub", data / "sub");
  EXPECT_FALSE(access.open(sub.string()));
}

TEST(LocalFiles, PickedPictureIsCopiedIntoTheDataFolder) {
  TempDir dir;
  const fs::path data = dir.root() / "data";
  const fs::path picked = dir.file("Pictures/my bg.webp", "RIFFxxxxWEBP");
  auto first = keep_picked_copy(picked, data);
  auto second = keep_picked_copy(picked, data);
  ASSERT_TRUE(first) << first.error().render();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // a second pick never overwrites the first copy
  for (const auto& copy : {*first, *second}) {
    EXPECT_EQ(copy.parent_path(), data / "backgrounds");
    EXPECT_EQ(copy.extension(), ".webp");
    EXPECT_EQ(*read_file(copy), "RIFFxxxxWEBP");
  }
  // The copy is readable through the data folder; the original is not.
  LocalFileAccess access;
  access.add_root(data);
  EXPECT_TRUE(access.open(first->string()));
  EXPECT_FALSE(access.open(picked.string()));
  // Not a file: nothing copied.
  EXPECT_FALSE(keep_picked_copy(dir.root() / "Pictures", data));
  EXPECT_FALSE(keep_picked_copy(dir.root() / "missing.png", data));
}

TEST(LocalFiles, AddressPathAndComponentPrefix) {
  EXPECT_EQ(local_path_from_uri_path("/%2Fhome%2Fu%2Fa%20b.png"), "/home/u/a b.png");
  EXPECT_TRUE(path_is_under("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_is_under("/a/b", "/a/b"));
  EXPECT_FALSE(path_is_under("/a/bc", "/a/b"));
  EXPECT_FALSE(path_is_under("/a", "/a/b"));
}

// ------------------------------------------------------------ files dropped on a window

// Only local files of a drag's addresses reach the page, each under one
// address form the page decodes back into the same path.
TEST(FileDrop, OnlyLocalFilesBecomeTheEvent) {
  struct Case {
    std::string uri;
    std::string path;  // empty: left out
  };
  const std::vector<Case> cases = {
      {"file:///home/u/mod.jar", "/home/u/mod.jar"},
      {"file://localhost/home/u/mod.jar", "/home/u/mod.jar"},
      {"file://LOCALHOST/home/u/b.zip", "/home/u/b.zip"},
      {"file:///home/u/M%C5%AFj%20m%C3%B3d%20%231.jar", "/home/u/M\u016fj m\u00f3d #1.jar"},
      {"file:///home/u/a%3Fb.jar", "/home/u/a?b.jar"},
      {"file://otherhost/home/u/mod.jar", ""},  // another machine's file
      {"https://example.com/mod.jar", ""},
      {"smb://server/share/mod.jar", ""},
      {"file:home/u/mod.jar", ""},              // not absolute
      {"/home/u/mod.jar", ""},                  // a bare path is no address
      {"file:///home/u/a%00b.jar", ""},         // a NUL inside the path
      {"file:///home/u/a%2Fb.jar", ""},         // a slash hidden in a name
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto files = local_dropped_files({c.uri});
    if (c.path.empty()) {
      EXPECT_TRUE(files.empty()) << c.uri;
      continue;
    }
    ASSERT_EQ(files.size(), 1u) << c.uri;
    EXPECT_EQ(files[0].path, c.path) << c.uri;
    EXPECT_EQ(files[0].uri.rfind("file:///", 0), 0u) << c.uri;
    // The address the page gets names the same file again.
    const auto again = local_dropped_files({files[0].uri});
    ASSERT_EQ(again.size(), 1u) << files[0].uri;
    EXPECT_EQ(again[0].path, c.path);
  }
  // A NUL carried raw in the text.
  EXPECT_TRUE(local_dropped_files({std::string("file:///a\0b.jar", 15)}).empty());

  // Order kept, others left out; the payload is the JSON list of addresses.
  const auto files = local_dropped_files({"file:///x/a.jar", "http://h/b.jar", "file:///x/c%20d.zip"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(file_drop_payload(files), R"(["file:///x/a.jar","file:///x/c%20d.zip"])");
  EXPECT_EQ(file_drop_payload({}), "[]");
}

// ------------------------------------------------------------ paths and opener

TEST(PathOps, Operations) {
  struct Case {
    const char* op;
    Json args;
    Json expected;  // null: an error
  };
  const Case cases[] = {
      {"join", {{"paths", {"/home/u", "inst", "a.png"}}}, "/home/u/inst/a.png"},
      {"join", {{"paths", {"rel", "/abs"}}}, "/abs"},
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/"}}, nullptr},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/b/c"}}, nullptr},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
      {"normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
      {"resolve", {{"paths", {"/a", "b", "..", "c"}}}, "/a/c"},
      {"join", {{"paths", "not a list"}}, nullptr},
      {"join", {{"paths", {1, 2}}}, nullptr},
      {"basename", Json::object(), nullptr},
      {"resolve_directory", {{"directory", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = path_operation(c.op, c.args);
    if (c.expected.is_null()) {
      EXPECT_FALSE(r) << c.op << " " << c.args.dump();
    } else {
      ASSERT_TRUE(r) << c.op << " " << c.args.dump() << ": " << r.error().render();
      EXPECT_EQ(*r, c.expected) << c.op;
    }
  }
}

TEST(Opener, OnlyFoldersMediaTextAndLogsOpen) {
  struct Case {
    const char* path;
    bool dir;
    OpenAction action;
  };
  const Case cases[] = {
      {"/home/u/.local/share/ZarvoClient", true, OpenAction::Open},
      {"/x/shot.PNG", false, OpenAction::Open},
      {"/x/clip.mp4", false, OpenAction::Open},
      {"/x/sound.ogg", false, OpenAction::Open},
      {"/x/latest.log", false, OpenAction::Open},
      {"/x/crash-report.txt", false, OpenAction::Open},
      {"/x/evil.sh", false, OpenAction::Reveal},
      {"/x/installer.jar", false, OpenAction::Reveal},
      {"/x/app.desktop", false, OpenAction::Reveal},
      {"/x/page.html", false, OpenAction::Reveal},
      {"/x/noext", false, OpenAction::Reveal},
      {"/x/run.AppImage", false, OpenAction::Reveal},
  };
  for (const auto& c : cases) EXPECT_EQ(open_action_for(c.path, c.dir), c.action) << c.path;
}

// ------------------------------------------------------------ shortcuts

TEST(Accelerator, Parsing) {
  struct Case {
    const char* text;
    uint32_t mods;
    uint32_t keysym;
  };
  const Case ok[] = {
      {"F8", 0, XK_F8},
      {"f24", 0, XK_F24},
      {"Alt+F10", kModAlt, XK_F10},
      {"CommandOrControl+Shift+S", kModControl | kModShift, XK_s},
      {" ctrl + a ", kModControl, XK_a},
      {"Super+KeyK", kModSuper, XK_k},
      {"Shift+Digit5", kModShift, XK_5},
      {"PrintScreen", 0, XK_Print},
      {"Ctrl+Num0", kModControl, XK_KP_0},
  };
  for (const auto& c : ok) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().render();
    EXPECT_EQ(a->modifiers, c.mods) << c.text;
    EXPECT_EQ(a->keysym, c.keysym) << c.text;
  }
  for (const char* bad : {"", "Ctrl+", "F25", "F0", "Ctrl+A+B", "Hyper+A", "A+Ctrl", "Ctrl+Shift", "F8x"})
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
}

// ------------------------------------------------------------ context

TEST(Context, WindowsAndIdentity) {
  AppContext c = app_context(fixture_assets());
  EXPECT_EQ(c.product_name, "Zarvo Client");
  EXPECT_EQ(c.version, "1.3.0");
  EXPECT_EQ(c.identifier, "cz.zarvo.client");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowDef& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.width, 1180);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 480);
  EXPECT_EQ(main.min_height, 520);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.center);
  EXPECT_EQ(c.logs_window.title, "Zarvo \u2014 Logs");
  EXPECT_EQ(c.logs_window.title.size(), 14u);
  EXPECT_EQ(c.logs_window.page, "index.html?window=logs");
  EXPECT_EQ(c.logs_window.width, 920);
  EXPECT_EQ(c.logs_window.min_height, 320);
  EXPECT_EQ(c.plugins["deep-link"]["desktop"]["schemes"], Json::array({"zarvo"}));
  EXPECT_NE(c.content_security_policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(c.content_security_policy.find("script-src 'self' app://localhost;"), std::string::npos);
  // Connections only to the program's own schemes.
  EXPECT_NE(c.content_security_policy.find("connect-src app://localhost ipc://localhost asset://localhost"),
            std::string::npos);
  EXPECT_EQ(c.content_security_policy.find("connect-src *"), std::string::npos);
  EXPECT_NE(c.assets.find("/index.html"), nullptr);
}

}  // namespace
