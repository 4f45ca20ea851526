// The discovery list: the published list through its hour-long cache, and the
// built-in list whenever nothing usable can be had.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/game_hosts.hpp"
#include "servers/discover.hpp"
#include "servers/module.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::servers {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using namespace std::chrono_literals;

// Checks the built-in list entry by entry, then sends discover_servers to a module wired to a
// loopback site to see which source answers. The fixture's tests steer that through the site's
// route and through the cache file, which they can plant with a chosen age. The site's request
// count tells an answer from the cache apart from a fetched one. The commands are registered
// before the first call, and teardown closes the dispatcher before it stops the module.
TEST(BuiltinDiscoverList, HasTheMakersServersAndThePublicCatalogue) {
  const Json list = builtin_discover_list();
  EXPECT_EQ(list["version"], 1);
  ASSERT_EQ(list["featured"].size(), 2u);
  ASSERT_EQ(list["servers"].size(), 32u);
  EXPECT_EQ(list["featured"][0]["address"], std::string(kGameServerHost));
  // The whole vocabulary of tags: a server entry with a tag outside this set fails below.
  const std::set<std::string> tags{"survival", "minigames", "pvp",      "skyblock", "prison",  "smp",
                                   "cz",       "rpg",       "roleplay", "anarchy",  "pixelmon", "community"};
  std::set<std::string> addresses;
  for (const Json& f : list["featured"]) {
    for (const char* key : {"name", "address", "tags", "lang", "icon", "web", "accent", "description"})
      EXPECT_TRUE(f.contains(key)) << f["name"] << " lacks " << key;
    EXPECT_EQ(f["lang"], "cs");
    // Seven is the length of a colour written as "#rrggbb"; the digits themselves are not checked.
    EXPECT_EQ(f["accent"].get<std::string>().size(), 7u);
  }
  int english = 0;
  for (const Json& s : list["servers"]) {
    // The five keys are those read in this loop: name, description, tags, address and lang. A
    // sixth key fails here.
    EXPECT_EQ(s.size(), 5u) << s["name"];
    EXPECT_TRUE(s["description"]["cs"].is_string() && s["description"]["en"].is_string()) << s["name"];
    for (const Json& t : s["tags"]) EXPECT_TRUE(tags.count(t.get<std::string>())) << s["name"] << " " << t;
    // Without a colon an address carries no port, so a ping of it asks for the SRV record first.
    EXPECT_EQ(s["address"].get<std::string>().find(':'), std::string::npos);
    // insert() reports false for an address already seen. Featured addresses are not put in the
    // set, so an overlap between the two lists goes unnoticed.
    EXPECT_TRUE(addresses.insert(s["address"].get<std::string>()).second) << "twice: " << s["address"];
    english += s["lang"] == "en";
  }
  // 30 of the 32 servers, so exactly two are marked with another language.
  EXPECT_EQ(english, 30);
}

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.start();
    make(site_.url("/zarvo/discover.json"));
  }
  void TearDown() override {
    dispatcher_->close();
    module_->stop(5s);
  }
  // The dispatcher comes first because the module registers its commands in it.
  void make(std::string url) {
    dispatcher_ = std::make_unique<Dispatcher>(JobRegistry::create());
    module_ = std::make_unique<ServersModule>(
        ServersDeps{.settings = &home_.settings(), .http = &test::http(), .discovery_url = std::move(url), .doh_url = ""});
    module_->register_commands(*dispatcher_);
  }
  std::filesystem::path cache() const { return home_.data() / "ZarvoClient" / "cache" / "discover.json"; }
  Json discover() {
    auto r = test::call(*dispatcher_, "discover_servers");
    EXPECT_TRUE(r.ok) << r.text();
    return r.value;
  }
  // The stream is a temporary, closed at the end of its statement. The age is set after that, as a
  // later flush would stamp the file with the present again.
  void write_cache(const Json& value, std::chrono::seconds age) {
    std::filesystem::create_directories(cache().parent_path());
    std::ofstream(cache()) << value.dump();
    std::filesystem::last_write_time(cache(), std::filesystem::file_time_type::clock::now() - age);
  }

  // Destroyed in reverse order: the module goes before the home whose settings it points to.
  test::TempHome home_;
  FakeServer site_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<ServersModule> module_;
};

TEST_F(Discover, NoNetworkAndNoCacheGiveTheBuiltInList) {
  // A second module over the same home, run without the dispatcher, so a file it wrote would show
  // up at cache().
  ServersModule offline(
      ServersDeps{.settings = &home_.settings(), .http = &test::http(), .discovery_url = "http://127.0.0.1:1/zarvo/discover.json", .doh_url = ""});
  EXPECT_EQ(test::run_task(offline.discover()), builtin_discover_list());
  // The built-in list must not be cached, or it would pass for a published one for the next hour.
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(Discover, APublishedListIsRepliedUnchangedAndCached) {
  // The unknown key "note" shows that the document is passed on whole, not rebuilt from known
  // fields.
  const Json published{{"version", 7}, {"featured", Json::array()}, {"servers", Json::array()}, {"note", "x"}};
  site_.route("GET", "/zarvo/discover.json", FakeResponse::json(published.dump()));
  EXPECT_EQ(discover(), published);
  EXPECT_EQ(Json::parse(std::ifstream(cache())), published);
  // Within the hour the cache answers and nothing is asked.
  EXPECT_EQ(discover(), published);
  EXPECT_EQ(site_.count("GET", "/zarvo/discover.json"), 1u);
}

TEST_F(Discover, CacheAgeDecidesWhetherToAsk) {
  const Json cached{{"servers", Json::array({Json{{"name", "cached"}}})}};
  const Json fresh{{"servers", Json::array({Json{{"name", "fresh"}}})}};
  site_.route("GET", "/zarvo/discover.json", FakeResponse::json(fresh.dump()));
  // Ten seconds short of the hour, which leaves a slow run time to ask before the cache expires.
  write_cache(cached, 3590s);
  EXPECT_EQ(discover(), cached);
  EXPECT_EQ(site_.count("GET", "/zarvo/discover.json"), 0u);
  // One second past 3600, so the cached copy no longer answers by itself.
  write_cache(cached, 3601s);
  EXPECT_EQ(discover(), fresh);
  EXPECT_EQ(site_.count("GET", "/zarvo/discover.json"), 1u);
  // A failed fetch falls back to a cache of any age.
  site_.route("GET", "/zarvo/discover.json", FakeResponse::code(503));
  // 720 hours old. Rewriting also replaces what the fetch above cached, which would otherwise
  // answer without a request.
  write_cache(cached, std::chrono::hours(24 * 30));
  EXPECT_EQ(discover(), cached);
}

TEST_F(Discover, ADocumentOfAnotherShapeGivesTheBuiltInList) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases{
      {"no servers", R"({"version":1,"featured":[]})"},
      {"servers as an object", R"({"servers":{}})"},
      {"servers as text", R"({"servers":"many"})"},
      {"a list", R"([{"servers":[]}])"},
      {"not JSON", "<html>maintenance</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // A usable cache would be preferred to the built-in list, so each case starts without one.
    // With the error code, a missing file does not throw.
    std::filesystem::remove(cache(), ec);
    site_.route("GET", "/zarvo/discover.json", FakeResponse::ok(c.body, "application/json"));
    EXPECT_EQ(discover(), builtin_discover_list());
  }
}

}  // namespace
}  // namespace zarvo::servers
