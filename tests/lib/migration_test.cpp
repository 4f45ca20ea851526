/*
 * Checks the move from the former product's folders to the current ones on real files in temporary
 * homes. The main test walks a table: each case gets a new home, its setup writes the files, the
 * migration runs, and its check looks at the result. Migration and check then run once more, so a
 * check must describe a state that a repeated run leaves alone. Two smaller tests cover the
 * helpers for renaming with retries, listing JSON files and replacing text in a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "lib/migration.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {

// Player pages of the test's own: the migration rewrites the addresses it is
// handed, not the production ones.
Endpoints pages() {
  Endpoints e;
  e.set("torvane.player_pages", "https://old-pages.test/u/").set("zarvo.player_pages", "https://pages.test/z/u/");
  return e;
}

// Holds the home by reference, so the TempHome must outlive it. The paths are computed on each
// call and nothing is created by asking for them.
struct Env {
  test::TempHome& home;
  fs::path cfg() const { return home.config() / "ZarvoClient"; }
  fs::path old_cfg() const { return home.config() / "TorvaneClient"; }
  fs::path data() const { return home.data() / "ZarvoClient"; }
  fs::path old_data() const { return home.data() / "TorvaneClient"; }
  // A failed assertion here leaves only this method: the test is marked as failed, but the setup
  // that called it goes on.
  void put(const fs::path& p, std::string_view text) const { ASSERT_TRUE(write_file_atomic(p, text)); }
  // The marker text keeps an absent file apart from an empty one in comparisons.
  std::string get(const fs::path& p) const {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
  }
};

// One row of the table. The flag comes last and has a default, so that rows which don't need it
// can leave it out.
struct Case {
  const char* name;
  std::function<void(const Env&)> setup;
  std::function<void(const Env&)> check;
  bool no_migrate = false;
};

// Holds a data folder and the former accent colour together, so one case can see both rewritten in
// the same file.
std::string settings_with_data(const fs::path& data) {
  return "{\"dataDir\": \"" + data.string() + "\", \"accentColor\": \"#e11d38\"}";
}

}  // namespace

TEST(Migration, Scenarios) {
  const Case cases[] = {
      {"disabled by an empty ZARVO_NO_MIGRATE",
       [](const Env& e) { e.put(e.old_cfg() / "settings.json", "{}"); },
       [](const Env& e) {
         // The variable is set to an empty value for this case, so its presence alone must switch
         // the migration off.
         EXPECT_TRUE(fs::exists(e.old_cfg()));
         EXPECT_FALSE(fs::exists(e.cfg()));
       },
       true},
      {"fresh system creates nothing", [](const Env&) {},
       [](const Env& e) {
         EXPECT_FALSE(fs::exists(e.home.config()));
         EXPECT_FALSE(fs::exists(e.home.data()));
       }},
      {"former configuration folder moves and its paths are rewritten at boundaries",
       [](const Env& e) {
         // The second path continues the folder name with "2", so it names a different folder.
         // Only the first, where a slash follows the name, may change; a plain text replacement
         // would damage the second.
         e.put(e.old_cfg() / "settings.json", "{\"x\": \"" + e.old_cfg().string() + "/a\", \"y\": \"" +
                                                   e.old_cfg().string() + "2/b\"}");
         e.put(e.old_cfg() / "notes.txt", e.old_cfg().string());
       },
       [](const Env& e) {
         EXPECT_FALSE(fs::exists(e.old_cfg()));
         auto s = e.get(e.cfg() / "settings.json");
         EXPECT_NE(s.find(e.cfg().string() + "/a"), std::string::npos) << s;
         EXPECT_NE(s.find(e.old_cfg().string() + "2/b"), std::string::npos) << s;
         EXPECT_EQ(e.get(e.cfg() / "notes.txt"), e.old_cfg().string());  // not a json file
       }},
      {"both configuration folders with current settings: nothing happens",
       [](const Env& e) {
         e.put(e.old_cfg() / "settings.json", "{\"language\": \"en\"}");
         e.put(e.old_cfg() / "clips.json", "{}");
         // This file decides the case: once the current folder has settings, neither the former
         // settings nor clips.json is brought over.
         e.put(e.cfg() / "settings.json", "{}");
       },
       [](const Env& e) {
         EXPECT_TRUE(fs::exists(e.old_cfg() / "settings.json"));
         EXPECT_EQ(e.get(e.cfg() / "settings.json"), "{}");
         EXPECT_FALSE(fs::exists(e.cfg() / "clips.json"));
       }},
      {"current folder without settings: top-level files are copied, old folder stays",
       [](const Env& e) {
         e.put(e.old_cfg() / "settings.json", "{\"p\": \"" + e.old_cfg().string() + "/x\"}");
         e.put(e.old_cfg() / "clips.json", "{}");
         e.put(e.old_cfg() / "sub" / "deep.json", "{}");
         // The current folder already has its own clips.json, which the copy must not overwrite.
         // The file under "sub" shows that the copy doesn't descend into folders.
         e.put(e.cfg() / "clips.json", "{\"mine\": 1}");
       },
       [](const Env& e) {
         EXPECT_TRUE(fs::exists(e.old_cfg() / "settings.json"));
         // The copied settings point to the current folder, while the former file stays where it
         // was.
         EXPECT_EQ(e.get(e.cfg() / "settings.json"), "{\"p\": \"" + e.cfg().string() + "/x\"}");
         EXPECT_EQ(e.get(e.cfg() / "clips.json"), "{\"mine\": 1}");
         EXPECT_FALSE(fs::exists(e.cfg() / "sub"));
       }},
      {"former folder without settings and a current folder: nothing is copied",
       [](const Env& e) {
         e.put(e.old_cfg() / "clips.json", "{}");
         // The current folder exists but is empty. The missing settings.json in the former folder
         // is what holds the copy back.
         fs::create_directories(e.cfg());
       },
       [](const Env& e) { EXPECT_FALSE(fs::exists(e.cfg() / "clips.json")); }},
      {"invalid settings still get the accent colour",
       [](const Env& e) { e.put(e.cfg() / "settings.json", "not json \"#e11d38\" and #e11d38"); },
       [](const Env& e) {
         // Only the colour in quotes changes and the bare one stays, so the replacement works on
         // text that doesn't parse as JSON.
         EXPECT_EQ(e.get(e.cfg() / "settings.json"), "not json \"#f0661f\" and #e11d38");
       }},
      {"data folder of another name is not moved",
       [](const Env& e) {
         // The configured folder already has the current name, so the former-named folder beside
         // it must not be touched.
         e.put(e.cfg() / "settings.json", settings_with_data(e.home.root() / "games" / "ZarvoClient"));
         e.put(e.home.root() / "games" / "TorvaneClient" / "x.json", "{}");
       },
       [](const Env& e) { EXPECT_TRUE(fs::exists(e.home.root() / "games" / "TorvaneClient" / "x.json")); }},
      {"configured former data folder moves with instance records rewritten",
       [](const Env& e) {
         const auto old = e.home.root() / "games" / "TorvaneClient";
         e.put(e.cfg() / "settings.json", settings_with_data(old));
         e.put(old / "accounts.json", "{\"skin\": \"" + old.string() + "/skins/a.png\"}");
         // This record lies two levels below the data folder. It has one path inside that folder
         // and one into a neighbour whose name merely starts the same way.
         e.put(old / "instances" / "survival" / "instance.json",
               "{\"javaPath\": \"" + old.string() + "/java/17/bin/java\", \"other\": \"" + old.string() + "2/x\"}");
       },
       [](const Env& e) {
         const auto old = e.home.root() / "games" / "TorvaneClient";
         const auto now = e.home.root() / "games" / "ZarvoClient";
         EXPECT_FALSE(fs::exists(old));
         // The folder and the colour are both rewritten, and the rest of the text is kept exactly.
         EXPECT_EQ(e.get(e.cfg() / "settings.json"),
                   "{\"dataDir\": \"" + now.string() + "\", \"accentColor\": \"#f0661f\"}");
         EXPECT_EQ(e.get(now / "accounts.json"), "{\"skin\": \"" + now.string() + "/skins/a.png\"}");
         EXPECT_EQ(e.get(now / "instances" / "survival" / "instance.json"),
                   "{\"javaPath\": \"" + now.string() + "/java/17/bin/java\", \"other\": \"" + old.string() + "2/x\"}");
       }},
      {"default former data folder moves",
       [](const Env& e) { e.put(e.old_data() / "history.jsonl", "x"); },
       [](const Env& e) {
         // No settings file exists in this case, so the default location is the one used.
         EXPECT_EQ(e.get(e.data() / "history.jsonl"), "x");
         EXPECT_FALSE(fs::exists(e.old_data()));
       }},
      {"clip folder with a trailing slash moves",
       [](const Env& e) {
         auto clips = e.home.root() / "Videos" / "Torvane Clips";
         fs::create_directories(clips);
         e.put(e.cfg() / "clips.json", "{\"clipsDir\": \"" + clips.string() + "/\"}");
       },
       [](const Env& e) {
         auto now = e.home.root() / "Videos" / "Zarvo Clips";
         EXPECT_TRUE(fs::is_directory(now));
         // The stored path loses its trailing slash as well as taking the new name.
         EXPECT_EQ(e.get(e.cfg() / "clips.json"), "{\"clipsDir\": \"" + now.string() + "\"}");
       }},
      {"clip folder in other letter case is left alone",
       [](const Env& e) {
         auto clips = e.home.root() / "Videos" / "torvane clips";
         fs::create_directories(clips);
         e.put(e.cfg() / "clips.json", "{\"clipsDir\": \"" + clips.string() + "\"}");
       },
       [](const Env& e) { EXPECT_TRUE(fs::is_directory(e.home.root() / "Videos" / "torvane clips")); }},
      {"only clipsDir counts when both keys exist",
       [](const Env& e) {
         auto clips = e.home.root() / "Videos" / "Torvane Clips";
         fs::create_directories(clips);
         // A clipsDir of the wrong type still hides clips_dir: the number 5 is no usable path, yet
         // the second key isn't tried and the folder stays.
         e.put(e.cfg() / "clips.json", "{\"clipsDir\": 5, \"clips_dir\": \"" + clips.string() + "\"}");
       },
       [](const Env& e) { EXPECT_TRUE(fs::is_directory(e.home.root() / "Videos" / "Torvane Clips")); }},
      {"escaped backslashes are found",
       [](const Env& e) {
         // On Linux a backslash is an ordinary character in a file name, so this is one folder
         // called g\x.
         const auto old = e.home.root() / "g\\x" / "TorvaneClient";
         fs::create_directories(old);
         std::string esc = old.string();
         std::string doubled;
         // JSON needs each backslash doubled: g\x is written as g\\x. The migration has to match
         // that form to find the path in the file.
         for (char c : esc) {
           doubled.push_back(c);
           if (c == '\\') doubled.push_back('\\');
         }
         e.put(e.cfg() / "settings.json", "{\"dataDir\": \"" + doubled + "\"}");
       },
       [](const Env& e) {
         EXPECT_TRUE(fs::exists(e.home.root() / "g\\x" / "ZarvoClient"));
         EXPECT_NE(e.get(e.cfg() / "settings.json").find("ZarvoClient"), std::string::npos);
       }},
      {"player pages in the account file, keeping its owner-only mode",
       [](const Env& e) {
         e.put(e.cfg() / "settings.json", "{\"dataDir\": \"" + e.data().string() + "\"}");
         // The mode is given explicitly because a rewrite that creates a new file could otherwise
         // widen the access.
         ASSERT_TRUE(write_file_atomic(e.data() / "accounts.json",
                                       "{\"page\": \"" + pages().at("torvane.player_pages") + "steve\"}", 0600));
       },
       [](const Env& e) {
         EXPECT_EQ(e.get(e.data() / "accounts.json"), "{\"page\": \"" + pages().at("zarvo.player_pages") + "steve\"}");
         struct stat st {};
         ::stat((e.data() / "accounts.json").c_str(), &st);
         // The mask drops the file type bits and leaves the permissions.
         EXPECT_EQ(st.st_mode & 0777, 0600u);
       }},
      {"a relative data folder never names an account file",
       [](const Env& e) {
         e.put(e.cfg() / "settings.json", "{\"dataDir\": \"\"}");
         auto cwd = e.home.root() / "cwd";
         e.put(cwd / "accounts.json", "{\"page\": \"" + pages().at("torvane.player_pages") + "steve\"}");
         // From here a relative accounts.json would resolve to the file just written, which makes
         // a wrong rewrite visible. The working directory belongs to the whole process, so the
         // loop has to set it back.
         fs::current_path(cwd);
       },
       [](const Env& e) {
         EXPECT_EQ(e.get(e.home.root() / "cwd" / "accounts.json"),
                   "{\"page\": \"" + pages().at("torvane.player_pages") + "steve\"}");
       }},
      {"webview data moves",
       [](const Env& e) { e.put(e.home.data() / "cz.torvane.client" / "storage", "s"); },
       [](const Env& e) { EXPECT_EQ(e.get(e.home.data() / "cz.zarvo.client" / "storage"), "s"); }},
  };

  FakeClock fake;
  const auto start_dir = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    Env env{home};
    // A fatal assertion inside setup or check returns from that lambda only, so the loop still
    // reaches the clean-up at its end.
    c.setup(env);
    if (c.no_migrate) ::setenv("ZARVO_NO_MIGRATE", "", 1);
    migrate_from_former_product(fake, pages());
    c.check(env);
    // A second run changes nothing.
    migrate_from_former_product(fake, pages());
    c.check(env);
    ::unsetenv("ZARVO_NO_MIGRATE");
    // Without this, the cases after the one that changes directory would run from inside its home.
    fs::current_path(start_dir);
  }
}

TEST(Migration, RenameWithRetryRefusesAtOnceAndNeverCopies) {
  FakeClock fake;
  test::TempHome home;
  auto a = home.root() / "a", b = home.root() / "b";
  EXPECT_FALSE(rename_with_retry(fake, a, b));  // no source
  fs::create_directories(a);
  fs::create_directories(b);
  EXPECT_FALSE(rename_with_retry(fake, a, b));  // target exists
  // Both refusals come before any waiting.
  EXPECT_EQ(fake.slept().count(), 0);
  fs::remove(b);
  EXPECT_TRUE(rename_with_retry(fake, a, b));
  // A rename across into a file's place keeps failing: ten tries, 300 ms apart.
  fs::create_directories(a / "inner");
  // A regular file can't hold a child, so the rename below fails every time. Its target doesn't
  // exist, which gets it past the early refusal and into the retries.
  auto file_parent = home.root() / "plain";
  ASSERT_TRUE(write_file_atomic(file_parent, "x"));
  EXPECT_FALSE(rename_with_retry(fake, a, file_parent / "child"));
  // The total covers the whole test: the successful rename added nothing, and ten waits of 300 ms
  // make 3000, so the last failed try is followed by a wait too.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fake.slept()).count(), 3000);
}

TEST(Migration, ListJsonFiles) {
  test::TempHome home;
  auto d = home.root() / "d";
  // The suffix match is case-sensitive, which rules out b.JSON. A bare ".json" counts as a name
  // without an extension, and c.json.bak ends in another one.
  for (auto n : {"a.json", "b.JSON", ".json", "c.json.bak", "e.x.json"}) ASSERT_TRUE(write_file_atomic(d / n, "{}"));
  fs::create_directories(d / "x.json");
  std::set<std::string> names;
  for (auto& p : list_json_files(d)) names.insert(p.filename().string());
  // The folder x.json is listed too, so code that goes through this list must cope with an entry
  // that isn't a file.
  EXPECT_EQ(names, (std::set<std::string>{"a.json", "e.x.json", "x.json"}));
  EXPECT_TRUE(list_json_files(home.root() / "missing").empty());
  replace_in_file(d / "x.json", "a", "b");  // a folder is left alone
  EXPECT_TRUE(fs::is_directory(d / "x.json"));
}
