// The program's own updates through its four commands against a download
// site built by the release script and signed by Debian's minisign: the
// manual check, the package installs through a fake pkexec and the AppImage
// swap, every refused release leaving the build as it was, and the channels.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/fs.hpp"
#include "net/http.hpp"
#include "support/dispatch_call.hpp"
#include "support/fixtures/env.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "support/update_site/update_site.hpp"
#include "support/wait_until.hpp"
#include "support/text_lines.hpp"
#include "update/module.hpp"

using namespace zarvo;
using namespace zarvo::update;
namespace fs = std::filesystem;
using zarvo::testing::FakeResponse;
using zarvo::testing::FakeUpdateSite;
using Json = nlohmann::json;

namespace {

// Tests compare these with the whole text of an answer, so a changed word in the module's message
// has to be changed here too.
const std::string kCannot = "Tuhle instalaci launcher neumí aktualizovat sám, stáhni novou verzi ze stránky";
const std::string kSignature = "Podpis aktualizace nesedí";
const std::string kCorrupted = "Stažená aktualizace je poškozená (nesedí kontrolní součet), zkus to znovu";
const std::string kFailed = "Instalace se nepovedla nebo jsi ji zrušil";
const std::string kMissing = "Chybí pkexec (polkit), nainstaluj aktualizaci ručně ze stránky";
const std::string kBusy = "Aktualizace už běží";

// Each test gets a home, download site, fake pkexec and module of its own under one temporary
// folder. A test sets the machine up with installed_as() or appimage, publishes a release, then
// runs a command through call() and looks at the answer, the files and the events left behind.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from here with site, jobs and module still null. GoogleTest then leaves out
    // the test body but still calls TearDown(), which is why drop() has to cope with a fixture
    // that was never built.
    if (!FakeUpdateSite::tools_available()) GTEST_SKIP() << "minisign, sha256sum or python3 is missing";
    site = std::make_unique<FakeUpdateSite>(home.root() / "site");
    root = home.root() / "root";
    fs::create_directories(root);
    pkexec = home.root() / "pkexec";
    set_pkexec(0);
    build();
  }
  void TearDown() override { drop(); }

  // Ends the current module in a fixed order: the registry is closed and gets up to 30 seconds to
  // finish its jobs, and only then do the objects go. The dispatcher goes before the module whose
  // commands are registered on it.
  void drop() {
    // The registry is null on the first build() and after a skipped SetUp().
    if (jobs) {
      jobs->close();
      jobs->wait_idle(std::chrono::seconds(30));
    }
    dispatcher.reset();
    module.reset();
    jobs.reset();
  }

  // The module as the App builds it, with this test's site, key and machine.
  void build(const std::string& running = "1.3.0", std::optional<std::string> key = std::nullopt,
             std::optional<std::string> base = std::nullopt) {
    // Tests call build() again to change the running version, key or site, so the previous module
    // has to be finished before its replacement uses the same folders and sink.
    drop();
    UpdateDeps d;
    d.http = &test::http();
    d.events = Events(sink);
    d.running_version = running;
    d.site = base.value_or(site->base());
    d.release_key = key.value_or(site->public_key());
    d.pkexec = pkexec;
    d.root = root;
    // Read through the fixture when the module asks, so a test can set appimage after build()
    // without building again.
    d.appimage = [this] { return appimage; };
    d.staging_parent = home.root() / "cache";
    // Only counted, so a test can tell a command that restarts the program from one that leaves it
    // to the page.
    d.restart = [this] { ++restarts; };
    d.progress_period = std::chrono::milliseconds(20);
    d.channel_period = std::chrono::milliseconds(20);
    module = std::make_unique<UpdateModule>(std::move(d));
    jobs = JobRegistry::create(Events(sink));
    dispatcher = std::make_unique<Dispatcher>(jobs);
    module->register_commands(*dispatcher);
  }

  // Runs a command by name through the dispatcher, as the arguments and answers are what these
  // tests check. The limit of 120 seconds leaves room for signing tools, slowed downloads and the
  // gated pkexec.
  test::Answer call(const std::string& name, Json args = Json::object()) {
    return test::call(*dispatcher, name, std::move(args), std::chrono::seconds(120));
  }

  // A pkexec that records its argv and a copy of the package it was handed,
  // then ends with `code`; with a gate, it first waits for that file.
  void set_pkexec(int code, const std::string& gate = "") {
    // The loop prints one argument a line and leaves the last one, the package path, in "last".
    // The redirection creates the argv file before the copy and before the gate, so its existence
    // means the script has started, not that it has ended. The package is copied because its
    // staging folder is gone once the command answers.
    std::ofstream(pkexec) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; last=\"$a\"; done > '" << argv_file().string()
                          << "'\ncp \"$last\" '" << got_file().string() << "'\n"
                          << (gate.empty() ? "" : "while [ ! -e '" + gate + "' ]; do sleep 0.02; done\n")
                          << "exit " << code << "\n";
    // A file made by ofstream has no execute bit, so without this the script could not be started.
    fs::permissions(pkexec, fs::perms::owner_all);
  }
  fs::path argv_file() const { return home.root() / "argv.txt"; }
  fs::path got_file() const { return home.root() / "got.pkg"; }
  // An argv file from an earlier run counts too, so a test that expects no run has to remove it
  // first.
  bool pkexec_ran() const { return fs::exists(argv_file()); }

  // Leaves the trace of one kind of install below the test's root: a dpkg file list for "deb", a
  // pacman database folder for "arch" or "aur", which differ only in the package name. Old traces
  // are wiped first so two kinds never mix, and another word such as "other" leaves none.
  void installed_as(const std::string& kind) {
    fs::remove_all(root / "var");
    if (kind == "deb") {
      fs::create_directories(root / "var/lib/dpkg/info");
      std::ofstream(root / "var/lib/dpkg/info/zarvo-client.list") << "/usr/bin/zarvo-client\n";
    } else if (kind == "arch" || kind == "aur") {
      const std::string name = kind == "arch" ? "zarvo-client-1.3.0-1" : "zarvo-bin-1.3.0-1";
      fs::create_directories(root / "var/lib/pacman/local" / name);
    }
  }

  // Signs a file of the site again with the release key, under a trusted
  // comment of the test's choosing, as a key holder could.
  void resign(const fs::path& file, const std::string& comment) {
    const fs::path key = home.root() / "site" / "keys" / "release.sec";
    // With the old signature gone, whatever lies there afterwards comes from this call.
    fs::remove(file.string() + ".minisig");
    const std::string cmd = "minisign -S -s '" + key.string() + "' -m '" + file.string() + "' -x '" + file.string() +
                            ".minisig' -t '" + comment + "' >/dev/null";
    // A fatal assertion needs a function returning void and ends only this helper; the calling
    // test goes on with the failure recorded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a zero
    // byte, which the extra one makes room for. Four bytes of input give 4 * 2 + 1 = 9 here, and
    // the returned length of 8 cuts the zero off again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // Nothing of any attempt stays in the cache.
  bool staging_clean() const {
    // With the error code, a cache folder that was never made gives an empty iteration instead of
    // an exception, so it counts as clean.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home.root() / "cache", ec)) {
      (void)e;
      // One entry of whatever name is enough to fail.
      return false;
    }
    return true;
  }

  // Members are destroyed from the last to the first, so the home folder, sink, site and restart
  // counter outlive the module that uses them. Keep dispatcher, module and jobs at the end.
  test::TempHome home;
  fixtures::CaptureSink sink;
  std::unique_ptr<FakeUpdateSite> site;
  fs::path root, pkexec;
  std::optional<std::string> appimage;
  std::atomic<int> restarts{0};
  std::shared_ptr<JobRegistry> jobs;
  std::unique_ptr<UpdateModule> module;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace

// Publishes versions around the running 1.3.0 and checks that only a higher one is offered: "v1.4"
// counts as newer and is handed back with its "v", while an equal, older or absent version answers
// null without being an error.
TEST_F(UpdateFlow, ManualCheckAnswersOnlyANewerRelease) {
  installed_as("deb");
  struct Case {
    std::string feed_version;  // "" writes a feed without one
    std::string notes;
    std::optional<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"1.4.0", "Faster starts", "1.4.0"},
      {"v1.4", "", "v1.4"},  // as the feed writes it
      {"1.3.0", "", std::nullopt},
      {"1.2.9", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.feed_version.empty()) {
      // Replaces the feed left by the case before, so the release files are still there and only
      // the missing version can explain the null.
      std::ofstream(site->folder() / "latest.json") << R"({"notes":"x","platforms":{}})";
    } else {
      site->publish(c.feed_version, {{"zarvo-client.deb", "deb " + c.feed_version}}, "", c.notes);
    }
    auto a = call("check_update_manual");
    ASSERT_TRUE(a.ok) << a.text();
    if (!c.offered) {
      EXPECT_EQ(a.raw, "null") << c.feed_version;
      continue;
    }
    // Members in the contract's order; the url is the site's base.
    nlohmann::ordered_json want;
    want["version"] = *c.offered;
    want["notes"] = c.notes;
    want["url"] = site->base();
    want["kind"] = "deb";
    // Compared as text, because the order of members is part of what is checked and a plain json
    // object would sort them by name.
    EXPECT_EQ(a.raw, want.dump());
  }

  // Only https: a plain address is refused before anything is asked.
  site->server().clear_log();
  build("1.3.0", std::nullopt, "http://127.0.0.1:" + std::to_string(site->server().port()) + "/zarvo/");
  auto plain = call("check_update_manual");
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(site->server().requests().size(), 0u);
}

// Installs from the same release as a Debian and as an Arch machine, then with pkexec failing or
// absent. An empty argv in a case means that the arguments are not compared.
TEST_F(UpdateFlow, PackagesInstallThroughPkexec) {
  struct Case {
    std::string kind;
    int exit_code;
    bool pkexec_present;
    std::string error;  // "" for success
    std::vector<std::string> argv;
  };
  // Exit codes 1 and 126 must both give the same message, while an absent pkexec has a text of its
  // own.
  const std::vector<Case> cases = {
      {"deb", 0, true, "", {"apt-get", "install", "-y", "--allow-downgrades"}},
      {"arch", 0, true, "", {"pacman", "-U", "--noconfirm"}},
      {"deb", 1, true, kFailed, {}},
      {"deb", 126, true, kFailed, {}},
      {"deb", 0, false, kMissing, {}},
  };
  site->publish("1.4.0", {{"zarvo-client.deb", std::string(300000, 'd')},
                          {"zarvo-client.pkg.tar.zst", std::string(200000, 'a')}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.exit_code));
    installed_as(c.kind);
    // Both records are removed so that the checks below cannot pass on what the previous case
    // left.
    fs::remove(argv_file());
    fs::remove(got_file());
    if (c.pkexec_present) {
      set_pkexec(c.exit_code);
    } else {
      fs::remove(pkexec);
    }
    sink.clear();
    auto a = call("install_update_linux");
    EXPECT_EQ(a.ok, c.error.empty()) << a.text();
    if (!c.error.empty()) {
      EXPECT_EQ(a.text(), c.error);
    }
    const std::string file = c.kind == "deb" ? "zarvo-client.deb" : "zarvo-client.pkg.tar.zst";
    // The two fallbacks differ on purpose: if both files were missing, "" against "-" would still
    // fail.
    if (c.pkexec_present) {
      // Exactly the verified package, by path in a private folder.
      EXPECT_EQ(read_file(got_file()).value_or(""), read_file(site->folder() / file).value_or("-"));
      auto lines = test::split_lines(read_file(argv_file()).value_or(""));
      if (!c.argv.empty()) {
        // One line more than the expected words, for the package path at the end. Being fatal, it
        // also keeps lines[i] below within range.
        ASSERT_EQ(lines.size(), c.argv.size() + 1);
      }
      for (size_t i = 0; i < c.argv.size(); ++i) EXPECT_EQ(lines[i], c.argv[i]);
      if (!c.argv.empty()) {
        EXPECT_TRUE(lines.back().starts_with((home.root() / "cache" / "zarvo-update-").string())) << lines.back();
        EXPECT_TRUE(lines.back().ends_with("/" + file)) << lines.back();
      }
    }
    // Progress while it downloads: {done, total} with the announced size.
    auto progress = sink.named("update-progress");
    // This holds for the case without pkexec too, so the download is expected to have begun before
    // the missing program is reported.
    ASSERT_FALSE(progress.empty());
    const uint64_t size = fs::file_size(site->folder() / file);
    for (const auto& p : progress) {
      // The full size is expected from the first event on, 300000 for the Debian package and
      // 200000 for the Arch one.
      EXPECT_EQ(p["total"], size);
      EXPECT_LE(p["done"].get<uint64_t>(), size);
    }
    EXPECT_TRUE(staging_clean());
  }
}

// Breaks a release in one way per case and expects the matching error, no run of pkexec and an
// empty cache. Each case prepares its own release, so a new one can be added without regard to
// those before it.
TEST_F(UpdateFlow, RefusedReleasesLeaveTheBuildUntouched) {
  struct Case {
    std::string name;
    std::string kind;
    std::function<void()> prepare;
    std::string error;  // exact, a prefix when it ends in "*", an ending when it starts with one
    // False where the kind of install alone decides, in which case the command has to refuse
    // before it sends a single request.
    bool site_asked;
  };
  // Holds a Debian package only, which is what makes the Arch case fail for want of a checksum
  // line.
  auto good = [this] {
    site->publish("1.4.0", {{"zarvo-client.deb", "good deb"}});
  };
  const std::vector<Case> cases = {
      {"other install", "other", good, kCannot, false},
      {"aur install", "aur", good, kCannot, false},
      {"list tampered", "deb", [&] {
         good();
         // One more line break leaves the checksums as they were but changes the signed bytes, so
         // the signature has to cover the list as a whole.
         std::ofstream(site->folder() / "SHA256SUMS", std::ios::app) << "\n";
       }, kSignature, true},
      {"signed by another key", "deb", [&] { site->publish("1.4.0", {{"zarvo-client.deb", "x"}}, "", "", true); },
       kSignature, true},
      {"signed for the running version", "deb", [&] { site->publish("1.3.0", {{"zarvo-client.deb", "x"}}); },
       kSignature, true},
      {"signature missing", "deb", [&] {
         good();
         fs::remove(site->folder() / "SHA256SUMS.minisig");
       }, "404 Not Found*", true},
      {"package swapped after signing", "deb", [&] {
         good();
         // "evil deb" is 8 bytes long, just like "good deb", so the size check has nothing to
         // object to and the checksum must catch the swap.
         std::ofstream(site->folder() / "zarvo-client.deb") << "evil deb";
       }, kCorrupted, true},
      {"no line for the package", "arch", good, "no checksum for zarvo-client.pkg.tar.zst", true},
      {"developer build's list served as the stable one", "deb", [&] {
         // The list is signed with the right key and 1.4.0-dev.1 is above the running 1.3.0, so
         // neither the key nor the version order gives a reason to refuse it.
         site->publish("1.4.0-dev.1", {{"zarvo-client.deb", "dev deb"}}, "dev");
         for (const char* name : {"SHA256SUMS", "SHA256SUMS.minisig", "zarvo-client.deb"})
           fs::copy_file(site->folder("dev") / name, site->folder() / name, fs::copy_options::overwrite_existing);
       }, kSignature, true},
      {"list signed as another file", "deb", [&] {
         good();
         // The signature itself verifies here; only the file named in its trusted comment is
         // wrong.
         resign(site->folder() / "SHA256SUMS", "version:1.4.0 file:zarvo-client.deb");
       }, kSignature, true},
      {"list signed without a file", "deb", [&] {
         good();
         resign(site->folder() / "SHA256SUMS", "version:1.4.0");
       }, kSignature, true},
      {"package longer than its signed size", "deb", [&] {
         good();
         // The signed list announces the 8 bytes of "good deb", so the download has to stop on
         // size, with a different error from the checksum one.
         std::ofstream(site->folder() / "zarvo-client.deb") << std::string(3'000'000, 'e');
       }, "*: Soubor je větší než ohlášených 8 bajtů", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed_as(c.kind);
    c.prepare();
    fs::remove(argv_file());
    // Cleared after prepare() and right before the command, so the log holds this attempt's
    // requests alone.
    site->server().clear_log();
    auto a = call("install_update_linux");
    ASSERT_FALSE(a.ok);
    // For example "404 Not Found*" accepts an answer that goes on after those words, and "*:
    // Soubor" at the start of a pattern accepts whatever comes before the colon.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(a.text().starts_with(c.error.substr(0, c.error.size() - 1))) << a.text();
    } else if (c.error.starts_with("*")) {
      EXPECT_TRUE(a.text().ends_with(c.error.substr(1))) << a.text();
    } else {
      EXPECT_EQ(a.text(), c.error);
    }
    EXPECT_FALSE(pkexec_ran());
    EXPECT_EQ(!site->server().requests().empty(), c.site_asked);
    EXPECT_TRUE(staging_clean());
  }
}

// Holds one install inside pkexec with a gate file and checks that both install commands are
// turned away meanwhile, since they share one turn, and that the turn is given back afterwards.
TEST_F(UpdateFlow, OneUpdateAtATime) {
  installed_as("deb");
  site->publish("1.4.0", {{"zarvo-client.deb", "deb"}});
  const fs::path gate = home.root() / "gate";
  set_pkexec(0, gate.string());
  // call() blocks until the answer is there, so the held install needs a thread of its own.
  auto first = std::async(std::launch::async, [this] { return call("install_update_linux"); });
  // Once the argv file exists the script is on its way to the gate and cannot end before the gate
  // is made, so the second call is sure to meet a running update.
  ASSERT_TRUE(test::wait_until([&] { return pkexec_ran(); }, std::chrono::seconds(60)));
  auto second = call("install_update_linux");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text(), kBusy);
  auto channel = call("channel_install", {{"channel", "stable"}});
  EXPECT_FALSE(channel.ok);
  EXPECT_EQ(channel.text(), kBusy);
  // Opening the stream creates the file, and its existence is all the script waits for.
  std::ofstream(gate) << "";
  auto done = first.get();
  EXPECT_TRUE(done.ok) << done.text();
  // The turn is free again.
  fs::remove(argv_file());
  set_pkexec(0);
  auto again = call("install_update_linux");
  EXPECT_TRUE(again.ok) << again.text();
}

// No package trace is set up here, so APPIMAGE alone decides. Refused values must leave the old
// image as it was; an accepted one gets the new content under the same path.
TEST_F(UpdateFlow, AppImageIsSwappedInPlace) {
  const fs::path opt = home.root() / "opt";
  fs::create_directories(opt);
  const fs::path target = opt / "ZarvoClient.AppImage";
  std::ofstream(target) << "old image";
  site->publish("1.4.0", {{"ZarvoClient.AppImage", "new image"}});

  // Refused forms of APPIMAGE: relative, a link, missing; the image stays.
  fs::create_symlink(target, opt / "link.AppImage");
  // The link points at a perfectly good image, so its refusal is about being a link and not about
  // what it leads to.
  for (const std::string& value : {std::string("ZarvoClient.AppImage"), (opt / "link.AppImage").string(),
                                   (opt / "none.AppImage").string()}) {
    appimage = value;
    auto a = call("install_update_linux");
    EXPECT_FALSE(a.ok) << value;
    EXPECT_EQ(a.text(), kCannot) << value;
    EXPECT_EQ(read_file(target).value_or(""), "old image");
  }

  appimage = target.string();
  auto a = call("install_update_linux");
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(read_file(target).value_or(""), "new image");
  struct stat st {};
  // lstat does not follow links, so this looks at the entry at the path itself. The old image was
  // written without execute bits, so 0755 can only come from the swap.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(opt / "ZarvoClient.new"));
  EXPECT_FALSE(pkexec_ran());
  EXPECT_EQ(restarts.load(), 0);  // the page restarts after this install
  EXPECT_TRUE(staging_clean());
}

// Unlike the manual check, a channel offers a build whenever its version differs from the running
// one, older ones included. Running 1.3.0 is offered 1.2.9, and only an equal version answers
// null.
TEST_F(UpdateFlow, ChannelsOfferAnyOtherBuild) {
  installed_as("deb");
  site->publish("1.2.9", {{"zarvo-client.deb", "stable"}}, "", "Stable notes");
  site->publish("1.3.0-dev.4", {{"zarvo-client.deb", "dev"}}, "dev");
  struct Case {
    std::string running;
    std::string channel;
    std::string feed;  // the path asked
    std::optional<std::string> offered;
  };
  // The name is matched exactly: both an empty name and "Dev" with a capital lead to the stable
  // feed.
  const std::vector<Case> cases = {
      {"1.3.0", "stable", "/zarvo/latest.json", "1.2.9"},  // a step back applies
      {"1.3.0", "", "/zarvo/latest.json", "1.2.9"},
      {"1.3.0", "Dev", "/zarvo/latest.json", "1.2.9"},
      {"1.3.0", "dev", "/zarvo/dev/latest.json", "1.3.0-dev.4"},
      {"1.2.9", "stable", "/zarvo/latest.json", std::nullopt},
      {"1.3.0-dev.4", "dev", "/zarvo/dev/latest.json", std::nullopt},
      {"1.3.0-dev.4", "stable", "/zarvo/latest.json", "1.2.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " " + c.channel);
    build(c.running);
    site->server().clear_log();
    auto a = call("channel_check", {{"channel", c.channel}});
    ASSERT_TRUE(a.ok) << a.text();
    ASSERT_EQ(site->server().count("GET", c.feed), 1u);
    if (!c.offered) {
      EXPECT_EQ(a.raw, "null");
      // The install has to agree with the check: where that answered null, this fails rather than
      // installing the same version again.
      auto none = call("channel_install", {{"channel", c.channel}});
      EXPECT_FALSE(none.ok);
      EXPECT_EQ(none.text(), "No build to download");
      continue;
    }
    auto v = nlohmann::ordered_json::parse(a.raw);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Parsed as ordered_json, so the keys come out in the order of the answer's text.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "current", "notes", "date"}));
    EXPECT_EQ(v["version"], *c.offered);
    EXPECT_EQ(v["current"], c.running);
    EXPECT_EQ(v["notes"], c.channel == "dev" ? "" : "Stable notes");
    // The release script stamps the feed in UTC.
    ASSERT_TRUE(v["date"].is_string());
    EXPECT_TRUE(v["date"].get<std::string>().ends_with(" +00:00:00")) << v["date"];
  }

  // A feed without notes or a date.
  std::ofstream(site->folder("dev") / "latest.json")
      << R"({"version":"1.3.0-dev.9","platforms":{"linux-x86_64":{"url":")" << site->base()
      << R"(dev/x","signature":"eA=="}}})";
  // The last case left a module running as 1.3.0-dev.4, while the answer below names 1.3.0 as
  // current.
  build("1.3.0");
  auto bare = call("channel_check", {{"channel", "dev"}});
  ASSERT_TRUE(bare.ok) << bare.text();
  // Missing notes become an empty text but a missing date becomes null, and both members stay in
  // the answer.
  EXPECT_EQ(bare.raw, R"({"version":"1.3.0-dev.9","current":"1.3.0","notes":"","date":null})");

  // An unreachable feed fails with the client's text, logged.
  build("1.3.0", std::nullopt, "https://127.0.0.1:1/zarvo/");
  auto down = call("channel_check", {{"channel", "stable"}});
  EXPECT_FALSE(down.ok);
  EXPECT_FALSE(down.text().empty());
}

// The channel install does the whole job in one command: it checks the signature, swaps the
// AppImage and asks for one restart, where install_update_linux leaves the restart to the page.
TEST_F(UpdateFlow, ChannelInstallVerifiesSwapsAndRestartsOnce) {
  const fs::path target = home.root() / "ZarvoClient.AppImage";
  std::ofstream(target) << "running image";
  appimage = target.string();
  std::string image(1 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  site->publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", image}}, "dev");
  sink.clear();
  auto a = call("channel_install", {{"channel", "dev"}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(read_file(target).value_or(""), image);
  EXPECT_EQ(restarts.load(), 1);
  auto progress = sink.named("channel-progress");
  ASSERT_FALSE(progress.empty());
  uint64_t last = 0;
  for (const auto& p : progress) {
    ASSERT_TRUE(p.is_array() && p.size() == 2) << p.dump();
    // Starting from 0, this demands that the first event already reports some bytes and that no
    // amount is sent twice.
    EXPECT_GT(p[0].get<uint64_t>(), last);
    last = p[0].get<uint64_t>();
    EXPECT_EQ(p[1], image.size());
  }
  // The last event has to show the complete download, 1048576 of 1048576 bytes.
  EXPECT_EQ(last, image.size());
  EXPECT_TRUE(staging_clean());
}

TEST_F(UpdateFlow, ChannelBuildsThatDoNotVerifyAreRefused) {
  const fs::path target = home.root() / "ZarvoClient.AppImage";
  appimage = target.string();
  auto feed_path = [this] { return site->folder("dev") / "latest.json"; };
  // Changes the published feed in place and leaves packages and signatures alone, so a case can
  // make the feed disagree with what was signed.
  auto edit_feed = [&](const std::function<void(Json&)>& fn) {
    auto feed = Json::parse(read_file(feed_path()).value_or("{}"));
    fn(feed);
    std::ofstream(feed_path()) << feed.dump();
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // "" for "any error"
  };
  // The first case alters only the version in the feed; package and signature still match each
  // other, so the error shows that the signed version is compared with the offered one.
  const std::vector<Case> cases = {
      {"offered as another version", [&] { edit_feed([](Json& f) { f["version"] = "1.3.0-dev.6"; }); }, kSignature},
      {"package swapped", [&] {
         std::ofstream(site->folder("dev") / "ZarvoClient.AppImage") << "evil";
       }, kSignature},
      {"signed by another key", [&] {
         site->publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", "other"}}, "dev", "", true);
       }, kSignature},
      {"plain http package", [&] {
         edit_feed([this](Json& f) {
           f["platforms"]["linux-x86_64-appimage"]["url"] =
               "http://127.0.0.1:" + std::to_string(site->server().port()) + "/zarvo/dev/ZarvoClient.AppImage";
         });
       }, ""},
      {"no entry for this platform", [&] { edit_feed([](Json& f) { f["platforms"] = Json::object(); }); }, ""},
      {"the channel's signed checksum list offered as the package", [&] {
         // A genuine signature of the release key, but over the checksum list. Feed entries carry
         // the signature file as base64, hence the encoding.
         const std::string sig = read_file(site->folder("dev") / "SHA256SUMS.minisig").value_or("");
         edit_feed([&](Json& f) {
           f["platforms"]["linux-x86_64-appimage"]["url"] = site->base() + "dev/SHA256SUMS";
           f["platforms"]["linux-x86_64-appimage"]["signature"] = base64(sig);
         });
       }, kSignature},
      {"a Debian package offered for the AppImage", [&] {
         // Published again because the loop's release has no Debian package whose valid signature
         // could be borrowed.
         site->publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", "good"}, {"zarvo-client.deb", "deb"}}, "dev");
         const std::string sig = read_file(site->folder("dev") / "zarvo-client.deb.minisig").value_or("");
         edit_feed([&](Json& f) {
           f["platforms"]["linux-x86_64-appimage"]["url"] = site->base() + "dev/zarvo-client.deb";
           f["platforms"]["linux-x86_64-appimage"]["signature"] = base64(sig);
         });
       }, kSignature},
      {"a stable build offered on the developer channel", [&] {
         // Version 1.2.9 differs from the running one, so it would be offered; the package it
         // points to is correctly signed, only not for this channel.
         site->publish("1.2.9", {{"ZarvoClient.AppImage", "stable"}});
         fs::copy_file(site->folder() / "latest.json", feed_path(), fs::copy_options::overwrite_existing);
       }, kSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target) << "running image";
    // A fresh, valid build goes out before prepare(), which then spoils it, so damage from the
    // case before does not carry over.
    site->publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", "good"}}, "dev");
    c.prepare();
    auto a = call("channel_install", {{"channel", "dev"}});
    ASSERT_FALSE(a.ok);
    if (!c.error.empty()) {
      EXPECT_EQ(a.text(), c.error);
    }
    EXPECT_EQ(read_file(target).value_or(""), "running image");
    // The counter is never reset in this loop, so one restart in an earlier case would fail the
    // later ones too.
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_TRUE(staging_clean());
  }
}

// The reverse of the stable build on the developer channel: a correctly signed developer build
// must not install when the stable channel was asked for.
TEST_F(UpdateFlow, DeveloperBuildsAreNoStableChannelRelease) {
  const fs::path target = home.root() / "ZarvoClient.AppImage";
  std::ofstream(target) << "running image";
  appimage = target.string();
  site->publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", "dev image"}}, "dev");
  // The stable feed is the developer one, signatures and all.
  fs::copy_file(site->folder("dev") / "latest.json", site->folder() / "latest.json", fs::copy_options::overwrite_existing);
  auto a = call("channel_install", {{"channel", "stable"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.text(), kSignature);
  EXPECT_EQ(read_file(target).value_or(""), "running image");
  EXPECT_EQ(restarts.load(), 0);
}

// A site whose HEAD answer names fewer bytes than the download brings: the
// progress never shows a total below what arrived.
TEST_F(UpdateFlow, ProgressTotalsNeverFallBelowWhatArrived) {
  const std::string image(36000, 'i');
  FakeResponse lying = FakeResponse::ok("");
  // Announces 357 bytes for an image of 36000, so a total taken from this answer is passed early
  // in the download.
  lying.headers.emplace_back("Content-Length", "357");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string call;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"channel", [&] {
         site->publish("1.3.0-dev.5", {{"ZarvoClient.AppImage", image}}, "dev");
         site->server().route("HEAD", "/zarvo/dev/ZarvoClient.AppImage", lying);
       }, "channel_install", "channel-progress"},
      {"stable list without sizes", [&] {
         site->publish("1.4.0", {{"ZarvoClient.AppImage", image}});
         // Drops the list's "#" lines, which carry the sizes, so that the total cannot come from
         // the signed list. The changed list then needs a new signature, with the trusted comment
         // naming the same version and file as a real release.
         const fs::path sums = site->folder() / "SHA256SUMS";
         std::string kept;
         for (const auto& line : test::split_lines(read_file(sums).value_or("")))
           if (!line.starts_with("#")) kept += line + "\n";
         std::ofstream(sums, std::ios::trunc) << kept;
         resign(sums, "version:1.4.0 file:SHA256SUMS");
         site->server().route("HEAD", "/zarvo/ZarvoClient.AppImage", lying);
       }, "install_update_linux", "update-progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = home.root() / "ZarvoClient.AppImage";
    std::ofstream(target) << "running image";
    appimage = target.string();
    c.prepare();
    // At this rate 36000 bytes take about 0.3 seconds, room for some fifteen periods of 20 ms.
    site->throttle(120000);  // a few progress rounds on the way
    sink.clear();
    auto a = call(c.call, c.call == "channel_install" ? Json{{"channel", "dev"}} : Json::object());
    site->throttle(0);
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_EQ(read_file(target).value_or(""), image);
    auto progress = sink.named(c.event);
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
      // The channel event is an array of done and total, the other one an object with those names.
      const uint64_t done = p.is_array() ? p[0].get<uint64_t>() : p["done"].get<uint64_t>();
      const Json total = p.is_array() ? p[1] : p["total"];
      // Unknown (null or 0) once passed, never smaller than what arrived.
      if (!total.is_null() && total.get<uint64_t>() != 0) {
        // An event with 20000 done and the announced 357 as total would fail here.
        EXPECT_GE(total.get<uint64_t>(), done) << p.dump();
      }
    }
  }
}

TEST_F(UpdateFlow, TheSignedListNamesEachPackagesSize) {
  site->publish("1.4.0", {{"zarvo-client.deb", std::string(1234, 'd')}, {"ZarvoClient.AppImage", "img"}});
  const std::string sums = read_file(site->folder() / "SHA256SUMS").value_or("");
  EXPECT_EQ(listed_size(sums, "zarvo-client.deb"), 1234u);
  EXPECT_EQ(listed_size(sums, "ZarvoClient.AppImage"), 3u);
  // A package that was not published has no size, which is distinct from a size of 0.
  EXPECT_EQ(listed_size(sums, "zarvo-client.pkg.tar.zst"), std::nullopt);
  // sha256sum itself still checks the list.
  const std::string cmd = "cd '" + site->folder().string() + "' && sha256sum --strict -c SHA256SUMS >/dev/null 2>&1";
  // The list names its files without a folder, hence the cd. Under --strict a malformed line fails
  // the check, and the size lines pass because sha256sum skips those starting with "#".
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The release key as the build setting holds it: the base64 line of a key
// pair made for this test, not the whole key file.
TEST_F(UpdateFlow, TheKeyLineOfTheBuildSettingVerifiesReleases) {
  installed_as("deb");
  site->publish("1.4.0", {{"zarvo-client.deb", "deb by the test key"}});
  const auto lines = test::split_lines(site->public_key());
  ASSERT_EQ(lines.size(), 2u);
  // The first line of the key file is a comment and the second the key itself, so the module gets
  // the bare key here where other tests pass the whole text.
  build("1.3.0", lines[1]);
  auto a = call("install_update_linux");
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(read_file(got_file()).value_or(""), "deb by the test key");
  // Another key pair's line: nothing installs.
  fs::remove(argv_file());
  // The release stays as it was and only the expected key changes, so the refusal below is due to
  // the key alone.
  build("1.3.0", test::split_lines(site->other_public_key()).at(1));
  auto refused = call("install_update_linux");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text(), kSignature);
  EXPECT_FALSE(pkexec_ran());
}
