// Brimkit, the mod assistant, through a real dispatcher: the real accounts
// module and social service against the fake social service (its "/modbot"
// path scripted per test), the real catalogue search and slug installer
// against the fake catalogues, instances in the test's own home.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "content/installer.hpp"
#include "content/modbot.hpp"
#include "content/tracked.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "instances/module.hpp"
#include "social/fixture.hpp"
#include "support/fake_catalogs.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo::content {
namespace {

using nlohmann::json;
using testing::FakeRequest;
using testing::FakeResponse;

// The same id goes into the stored account, the profile claim of its game token and the player the
// fake service knows, so all three describe one player.
constexpr const char* kMsaUuid = "0123456789abcdef0123456789abcdef";

// Fixture that wires the mod assistant's ports to real parts over fake servers. A test scripts the
// service's reply and the catalogue first, then drives a command with call() and checks the
// answer, the recorded requests, the log and the files on disk.
class ModbotTest : public social::SocialTest {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so it has to be called by hand, and first: the ports
    // below reach into the accounts, social service and home that the base fixture owns.
    social::SocialTest::SetUp();
    installer_ = std::make_shared<ProjectInstaller>(test::catalogs(cat_.endpoints()), store_, tracked_);
    ModbotPorts ports;
    // Only the account's kind crosses this port. A failed lookup, such as having no account at
    // all, travels on as the error.
    ports.fresh_account_kind = [this]() -> rt::Task<Result<std::string>> {
      auto account = co_await accounts_->get_fresh_account();
      if (!account) co_return account.error();
      co_return account->kind;
    };
    // This asks only whether a token is stored; no request goes to the service. A token the
    // service no longer accepts still counts here and shows up later as a failed request.
    ports.social_has_token = [this] { return social_->token().has_value(); };
    // The value of a successful sign-in is dropped, as the port reports just success or the error.
    ports.social_sign_in = [this]() -> rt::Task<Status> {
      auto r = co_await social_->sign_in();
      if (!r) co_return r.error();
      co_return Status{};
    };
    ports.social_request = [this](std::string method, std::string path, Json body) {
      return social_->request(std::move(method), std::move(path), std::move(body));
    };
    ports.search = [this](SearchRequest r) { return search_projects(test::catalogs(cat_.endpoints()), std::move(r)); };
    ports.create_instance = [this](instances::Instance draft) { return store_.create(std::move(draft)); };
    // An entry in slugs may be a single slug or alternatives joined with "|", such as
    // "gone|lithium"; it is handed to the real installer unsplit.
    ports.install_slugs = [this](std::string id, std::vector<std::string> slugs, const Job& job) {
      return installer_->install_mod_slugs(std::move(id), std::move(slugs), Kind::Mod, job);
    };
    // The change event is counted instead of delivered, so a test can check how many times a
    // command raised it.
    ports.instances_changed = [this] { ++instances_changed_; };
    // The settings are read on each call, so a test that switches language after SetUp still
    // changes what the next command sees.
    ports.language = [this] { return home_.settings().snapshot()->language; };
    // The Modbot here is a temporary that is gone after this statement, so the registered commands
    // must themselves hold whatever they need later.
    Modbot(std::move(ports)).register_commands(dispatcher_);

  }

  // An active Microsoft account whose social session the service knows.
  void signed_in_msa() {
    // The token saved under the account's id is the one the fake service is told about. Both
    // halves are needed for a chat to go through without a sign-in first.
    auto a = usable_msa();
    fake_.add_player("tok-steve", kMsaUuid, "Steve");
    social_->save_token(a.id, "tok-steve");
  }
  // A Microsoft account whose game token is still valid: no refresh.
  accounts::Account usable_msa() {
    // This is a local copy of the account, so the token fields set below take effect only through
    // the store_account call at the end.
    auto a = add_msa("Steve", kMsaUuid);
    // A game token that names a Java profile and has not expired, as a
    // fresh sign-in leaves it: header, claims, signature.
    std::string claims = base64_encode(R"({"profiles":{"mc":")" + std::string(kMsaUuid) + R"("}})");
    while (!claims.empty() && claims.back() == '=') claims.pop_back();
    // Token parts use the URL-safe base64 alphabet without padding. The loop above drops the
    // trailing "=", and this one swaps "+" for "-" and "/" for "_".
    for (char& c : claims) c = c == '+' ? '-' : c == '/' ? '_' : c;
    a.accessToken = "eyJhbGciOiJIUzI1NiJ9." + claims + ".sig";
    // One day ahead, in seconds since the epoch, which leaves ample room for the test to finish
    // before the token expires.
    a.expiresAt = static_cast<int64_t>(std::time(nullptr)) + 86400;
    a.refreshToken = "refresh-steve";
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
    // cannot be used in a function that returns an account.
    EXPECT_TRUE(accounts_->store_account(a));
    return a;
  }

  // A Modrinth mod for 1.21.1 Fabric with one real file.
  void add_mod(const std::string& id, const std::string& slug, const std::string& title, uint64_t downloads = 10) {
    json project = testing::FakeCatalogs::modrinth_project(id, slug, title);
    project["downloads"] = downloads;
    project["description"] = title + " does things";
    project["game_versions"] = {"1.21.1"};
    // The project lists quilt as well, while the version below is for fabric alone. The quilt chat
    // test needs just a search hit and installs nothing.
    project["loaders"] = {"fabric", "quilt"};
    cat_.add_modrinth_project(project);
    // The digests and the size in the version are computed from these same bytes that the fake
    // later serves, so the metadata matches the download. Change one without the other and they
    // disagree.
    const std::string bytes = "jar of " + slug;
    const std::string file = slug + ".jar";
    json version = testing::FakeCatalogs::modrinth_version(
        "v-" + id, id, "1.0", {"1.21.1"}, {"fabric"}, "release", "2024-01-02T00:00:00Z",
        {{file, digest::hex(digest::Algo::sha1, bytes), digest::hex(digest::Algo::sha512, bytes), bytes.size()}});
    // The download address is pointed at the fake file server, so the installer fetches the bytes
    // registered below.
    version["files"][0]["url"] = cat_.file_url(file);
    cat_.add_modrinth_version(version);
    cat_.add_file(file, bytes);
  }

  // What the service's "/modbot" answers from now on.
  void modbot_replies(std::string body) { fake_.script_modbot({{200, std::move(body)}}); }

  // Parsed bodies suit checks of single fields. A body that is not JSON makes parse throw, which
  // fails the test.
  std::vector<json> modbot_bodies() {
    std::vector<json> out;
    for (const auto& r : fake_.requests("/modbot")) out.push_back(json::parse(r.body));
    return out;
  }
  // The exact text as sent, for checks on key order and escaping, which are lost once a body is
  // parsed.
  std::vector<std::string> modbot_raw_bodies() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests("/modbot")) out.push_back(r.body);
    return out;
  }
  // Keeps just the search calls, in the order they arrived; project, version and other catalogue
  // requests are left out.
  std::vector<std::string> search_queries() {
    std::vector<std::string> out;
    for (const auto& r : cat_.requests("modrinth"))
      if (r.path == "/search") out.push_back(r.query);
    return out;
  }
  // With the error_code overload a missing mods folder gives an empty list instead of an
  // exception, which is what a build that installed nothing may leave behind.
  std::vector<std::string> mod_files(const std::string& id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store_.game_dir(id) / "mods", ec))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The default is one user message and an empty loader, which the commands treat as Fabric.
  json chat_args(json messages = json::array({{{"role", "user"}, {"content", "fast mods"}}}), std::string loader = "") {
    return json{{"mc", "1.21.1"}, {"loader", std::move(loader)}, {"messages", std::move(messages)}};
  }

  // Declaration order matters: tracked_ keeps to store_, so store_ must be built before it. The
  // store asks for the data folder through a lambda, so the path is looked up when needed.
  testing::FakeCatalogs cat_;
  instances::InstanceStore store_{[this] { return home_.settings().data_dir(); }};
  TrackedStore tracked_{store_};
  std::shared_ptr<ProjectInstaller> installer_;
  std::atomic<int> instances_changed_{0};
};

// Only the exact text "en" selects English; any other value, including "EN" and the empty string,
// falls back to "cs". The keys come out in alphabetical order.
TEST(ModbotUnits, RequestBodyKeepsTheServiceOrderAndLanguageRule) {
  struct Case {
    std::string language, lang;
  } cases[] = {{"en", "en"}, {"cs", "cs"}, {"de", "cs"}, {"", "cs"}, {"EN", "cs"}};
  // The quotes check escaping, and the empty last message checks that blank content is sent and
  // not dropped.
  std::vector<ModbotMsg> messages = {{"user", "a \"quoted\" ask"}, {"assistant", "ok"}, {"user", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(dump_json(modbot_request_body(c.language, "1.21.1", "", messages)),
              R"({"lang":")" + c.lang +
                  R"(","loader":"","mc":"1.21.1","messages":[{"content":"a \"quoted\" ask","role":"user"},)"
                  R"({"content":"ok","role":"assistant"},{"content":"","role":"user"}]})")
        << c.language;
  // No messages still gives an empty array, not null or a missing key.
  EXPECT_EQ(dump_json(modbot_request_body("en", "1.20.1", "quilt", {})),
            R"({"lang":"en","loader":"quilt","mc":"1.20.1","messages":[]})");
}

TEST(ModbotUnits, InstanceNameFallsBackOnlyForUnicodeBlankNames) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"", "Brimkit 1.21.1"},
      {" \t ", "Brimkit 1.21.1"},
      {"\xC2\xA0", "Brimkit 1.21.1"},          // no-break space
      {"\xE3\x80\x80\n", "Brimkit 1.21.1"},    // ideographic space, line feed
      {" a ", " a "},                           // kept as given, blanks and all
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},         // a zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(modbot_instance_name(c.name, "1.21.1"), c.expected) << c.name;
}

TEST_F(ModbotTest, ChatResolvesPicksInOrderAndLeavesFailuresOut) {
  signed_in_msa();
  add_mod("AANobbMI", "sodium", "Sodium", 500);
  add_mod("sodiumEx", "sodium-extra", "Sodium Extra", 100);
  add_mod("lithiumX", "lithium", "Lithium", 300);
  // Six picks cover the cases. The second "sodium" finds Sodium already taken and gives Sodium
  // Extra, a missing reason becomes "", and "limited" as the string "true" is not a boolean, so it
  // reads as false.
  modbot_replies(R"({"reply":"Try these","limited":"true","picks":[
      {"query":"sodium","reason":"fast"},
      {"query":"sodium"},
      {"query":5,"reason":"a number"},
      "not an object",
      {"query":"nothing-matches"},
      {"query":"lithium","reason":"server ticks"}]})");

  auto r = call("modbot_chat", chat_args());
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.raw,
            R"({"reply":"Try these","limited":false,"mods":[)"
            R"({"id":"AANobbMI","slug":"sodium","title":"Sodium","description":"Sodium does things","iconUrl":"https://cdn.example/AANobbMI/icon.png","downloads":500,"reason":"fast"},)"
            R"({"id":"sodiumEx","slug":"sodium-extra","title":"Sodium Extra","description":"Sodium Extra does things","iconUrl":"https://cdn.example/sodiumEx/icon.png","downloads":100,"reason":""},)"
            R"({"id":"lithiumX","slug":"lithium","title":"Lithium","description":"Lithium does things","iconUrl":"https://cdn.example/lithiumX/icon.png","downloads":300,"reason":"server ticks"}]})");
  ASSERT_EQ(modbot_raw_bodies().size(), 1u);
  EXPECT_EQ(modbot_raw_bodies()[0],
            R"({"lang":"cs","loader":"","mc":"1.21.1","messages":[{"content":"fast mods","role":"user"}]})");
  // Every pick with a text query was searched for Fabric (the empty loader)
  // and the game version; the number and the non-object were not.
  auto queries = search_queries();
  // Four searches for six picks: "sodium" twice, "nothing-matches" and "lithium". The repeated
  // query is searched again, not reused.
  ASSERT_EQ(queries.size(), 4u);
  for (const auto& q : queries) {
    EXPECT_NE(q.find("fabric"), std::string::npos) << q;
    EXPECT_NE(q.find("1.21.1"), std::string::npos) << q;
  }
}

TEST_F(ModbotTest, AFailedPickSearchLeavesTheOthersAndOneWarnLine) {
  signed_in_msa();
  english();
  add_mod("lithiumX", "lithium", "Lithium");
  modbot_replies(R"({"reply":"r","limited":true,"picks":[{"query":"broken-query"},{"query":"lithium","reason":"why"}]})");
  // Just this one query fails, so the lithium pick shows that an error in one search neither stops
  // the others nor fails the command.
  cat_.fail_modrinth_search("broken-query");
  auto r = call("modbot_chat", chat_args(json::array(), "quilt"));
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.value["limited"], true);
  ASSERT_EQ(r.value["mods"].size(), 1u);
  EXPECT_EQ(r.value["mods"][0]["slug"], "lithium");
  EXPECT_EQ(count_in_log("modbot: search for pick \"broken-query\" failed"), 1u);
  // An empty conversation is still sent, as an empty array.
  EXPECT_EQ(modbot_bodies().at(0)["messages"], json::array());
  EXPECT_EQ(modbot_bodies().at(0)["lang"], "en");
  EXPECT_EQ(modbot_bodies().at(0)["loader"], "quilt");
}

TEST_F(ModbotTest, OnlyMicrosoftAccountsReachTheService) {
  struct Case {
    const char* name;
    bool english;
    std::function<void()> setup;
    std::string expected;
  } cases[] = {
      {"no account, Czech", false, [] {},
       "Brimkit je jen pro účty s koupeným Minecraftem (Microsoft). Přepni si účet nahoře vpravo."},
      {"offline with a session, English", true, [this] { offline_with_token(); },
       "Brimkit is only for accounts that own Minecraft (Microsoft). Switch accounts in the top right."},
  };
  // The cases share one fixture and build on each other: english() stays in force once called, so
  // the Czech case must come first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.english) english();
    c.setup();
    auto r = call("modbot_chat", chat_args());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), c.expected);
  }
  // The offline account holds a session token and is still refused, so the account kind decides,
  // and it does so before any request is made.
  EXPECT_TRUE(fake_.requests("/modbot").empty());
}

TEST_F(ModbotTest, SignsInFirstWhenThereIsNoSession) {
  // The account is usable but no social token is saved, so the command has to sign in before it
  // can ask, which shows as the single login below.
  usable_msa();
  modbot_replies(R"({"reply":"hi"})");
  auto r = call("modbot_chat", chat_args());
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.raw, R"({"reply":"hi","limited":false,"mods":[]})");
  EXPECT_EQ(fake_.requests("/login").size(), 1u);
  ASSERT_EQ(fake_.requests("/modbot").size(), 1u);
  // The conversation is the user's: never in the log.
  EXPECT_EQ(count_in_log("fast mods"), 0u);
}

TEST_F(ModbotTest, AFailedRequestIsTheCommandsOneErrorAndNothingIsSearched) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {{500, R"({"error":"error"})"}, {429, "not json"}, {401, R"({"error":"not signed in"})"}};
  signed_in_msa();  // the 401 comes last: it ends the session
  // Two statuses may give the same error text, so the count is kept per text: each failure must
  // add exactly one log line for its message.
  std::map<std::string, size_t> logged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.script_modbot({{c.status, c.body}});
    auto r = call("modbot_chat", chat_args());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.text().empty());
    EXPECT_EQ(count_in_log(r.text()), ++logged[r.text()]);
    EXPECT_TRUE(search_queries().empty());
  }
}

TEST_F(ModbotTest, RepliesOfAnyShapeGiveAnEmptyAnswer) {
  signed_in_msa();
  // All of these are valid JSON of the wrong shape. In the last one a numeric reply becomes "", an
  // object for picks gives no mods, and 1 does not count as true.
  for (const char* reply : {"{}", "[]", "\"text\"", "null", R"({"reply":5,"picks":{},"limited":1})"}) {
    modbot_replies(reply);
    auto r = call("modbot_chat", chat_args());
    ASSERT_TRUE(r.ok) << reply << ": " << r.text();
    EXPECT_EQ(r.raw, R"({"reply":"","limited":false,"mods":[]})") << reply;
  }
}

TEST_F(ModbotTest, ArgumentErrorsComeBeforeAnyWork) {
  signed_in_msa();
  // Each expected text is a fragment looked for anywhere in the error, so the wording around it
  // may change.
  struct Case {
    std::string command;
    json args;
    std::string expected;
  } cases[] = {
      {"modbot_chat", json{{"loader", ""}, {"messages", json::array()}}, "missing required key mc"},
      {"modbot_chat", chat_args(json::array({{{"content", "x"}}})), "missing field `role`"},
      {"modbot_chat", chat_args(json::array({{{"role", "user"}, {"content", 3}}})), "invalid type: integer"},
      {"modbot_chat", chat_args(json::array({"text"})), "invalid type: string"},
      {"modbot_chat", json{{"mc", 1}, {"loader", ""}, {"messages", json::array()}}, "invalid type"},
      {"modbot_build", json{{"mc", "1.21.1"}, {"loader", ""}, {"name", ""}, {"slugs", "sodium"}}, "invalid type"},
      {"modbot_build", json{{"mc", "1.21.1"}, {"loader", ""}, {"slugs", json::array()}}, "missing required key name"},
      {"modbot_add", json{{"slugs", json::array()}}, "missing required key instance"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_NE(r.text().find(c.expected), std::string::npos) << c.args.dump() << " → " << r.text();
  }
  // A bad argument leaves no trace: no request to the service, no instance and no change event.
  EXPECT_TRUE(fake_.requests("/modbot").empty());
  EXPECT_TRUE(store_.list().empty());
  EXPECT_EQ(instances_changed_.load(), 0);
}

TEST_F(ModbotTest, BuildNamesTheInstanceAndInstallsWhatItCan) {
  add_mod("AANobbMI", "sodium", "Sodium");
  add_mod("lithiumX", "lithium", "Lithium");
  // An empty loader becomes fabric, and a blank name gets the default. In the third case
  // "missing-mod" is skipped while "gone|lithium" falls through to its second alternative, so
  // lithium.jar is the one jar. No account is set up, so building needs none.
  struct Case {
    std::string name, loader;
    std::vector<std::string> slugs;
    std::string expected_name, expected_loader;
    std::vector<std::string> files;
  } cases[] = {
      {"", "", {"sodium"}, "Brimkit 1.21.1", "fabric", {"sodium.jar"}},
      {" \t", "fabric", {}, "Brimkit 1.21.1", "fabric", {}},
      {"\xC2\xA0", "fabric", {"missing-mod", "gone|lithium"}, "Brimkit 1.21.1", "fabric", {"lithium.jar"}},
      {" a ", "quilt", {"nope", "also-nope"}, " a ", "quilt", {}},
  };
  int changed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.loader);
    auto r = call("modbot_build",
                  json{{"mc", "1.21.1"}, {"loader", c.loader}, {"name", c.name}, {"slugs", c.slugs}});
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_EQ(r.value["name"], c.expected_name);
    EXPECT_EQ(r.value["loader"], c.expected_loader);
    EXPECT_EQ(r.value["icon"], "modpack");
    EXPECT_EQ(r.value["mcVersion"], "1.21.1");
    // Each build raises the change event exactly once, even when none of its mods could be
    // installed.
    EXPECT_EQ(instances_changed_.load(), ++changed);
    const std::string id = r.value["id"];
    auto loaded = store_.load(id);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->name, c.expected_name);
    std::vector<std::string> jars;
    // Only jars are compared, so other files kept in the mods folder do not matter.
    for (const auto& f : mod_files(id))
      if (f.ends_with(".jar")) jars.push_back(f);
    EXPECT_EQ(jars, c.files);
  }
  // The entries that could not be installed are named once in the log.
  EXPECT_EQ(count_in_log("not installed: missing-mod"), 1u);
  // Entries that failed in one build share a log line, joined with "; " in the order they were
  // asked for.
  EXPECT_EQ(count_in_log("not installed: nope; also-nope"), 1u);
}

TEST_F(ModbotTest, BuildThatCannotCreateStillTellsThePage) {
  // A data folder that is a file: the instance cannot be made.
  const auto data = home_.settings().data_dir();
  std::filesystem::create_directories(data);
  // A plain file sits where the instances folder belongs, so creating anything beneath it fails.
  ASSERT_TRUE(write_file_atomic(data / "instances", "not a folder").ok());
  auto r = call("modbot_build", json{{"mc", "1.21.1"}, {"loader", ""}, {"name", "X"}, {"slugs", {"sodium"}}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text().empty());
  // The event is raised even though the build failed, and the catalogue is never contacted, since
  // installing comes after creating.
  EXPECT_EQ(instances_changed_.load(), 1);
  EXPECT_TRUE(cat_.requests("modrinth").empty());
}

TEST_F(ModbotTest, AddInstallsAlternativesAndReportsAMissingInstance) {
  add_mod("AANobbMI", "sodium", "Sodium");
  add_mod("lithiumX", "lithium", "Lithium");
  instances::Instance draft;
  draft.name = "Mine";
  draft.mcVersion = "1.21.1";
  draft.loader = "fabric";
  auto made = store_.create(draft);
  ASSERT_TRUE(made.ok());

  auto r = call("modbot_add", json{{"instance", made->id}, {"slugs", {"sodium", "gone|lithium"}}});
  ASSERT_TRUE(r.ok) << r.text();
  // An entry with alternatives is reported by the title of the mod that was installed, and the
  // titles follow the request order, unlike the sorted file names below.
  EXPECT_EQ(r.value["installed"], json({"Sodium", "Lithium"}));
  EXPECT_EQ(r.value["skipped"], json::array());
  EXPECT_EQ(mod_files(made->id), (std::vector<std::string>{"lithium.jar", "sodium.jar"}));

  auto missing = call("modbot_add", json{{"instance", "no-such"}, {"slugs", {"sodium", "a|b"}}});
  // An unknown instance is not a command error: the call succeeds and puts its entries under
  // skipped. "a|b" counts as one entry, hence two in all.
  ASSERT_TRUE(missing.ok) << missing.text();
  EXPECT_EQ(missing.value["installed"], json::array());
  ASSERT_EQ(missing.value["skipped"].size(), 2u);
  // Adding mods to an instance does not raise the change event, whether it installs them or skips
  // them.
  EXPECT_EQ(instances_changed_.load(), 0);
}

}  // namespace
}  // namespace zarvo::content
