// The saved server list through its commands: records as the page sends them,
// servers.json's order and shape, the maker's former host, damaged files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/game_hosts.hpp"
#include "servers/module.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/kept_aside.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::servers {
namespace {

// Drives list_servers, save_server and remove_server over a servers.json in a temporary home and
// compares both the reply and the file afterwards. A listing puts pinned entries first and
// otherwise keeps the file's order; a save or a removal writes the file back in that listed order.
// Tests plant the file before the module first reads it. Those about damaged files build a fresh
// module over the same home and call its methods directly, without the dispatcher.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives all five keys of a record; the name is derived from the id, so "A" is called "NA".
Json entry(std::string id, bool pinned, std::string address = "a.example") {
  return Json{{"id", id}, {"name", "N" + id}, {"address", address}, {"instance", ""}, {"pinned", pinned}};
}

// at() throws when an id is missing, so a malformed entry fails the test instead of being passed
// over.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.at("id").get<std::string>());
  return out;
}

class SavedServers : public ::testing::Test {
 protected:
  // Both URLs point at port 1 of the local machine, as nothing here needs the network.
  void SetUp() override {
    module_ = std::make_unique<ServersModule>(ServersDeps{
        .settings = &home_.settings(),
        .http = &test::http(),
        .discovery_url = "http://127.0.0.1:1/discover.json",
        .doh_url = "http://127.0.0.1:1/dns-query",
    });
    module_->register_commands(dispatcher_);
  }
  void TearDown() override {
    dispatcher_.close();
    module_->stop(std::chrono::seconds(5));
  }
  std::filesystem::path file() const { return home_.data() / "ZarvoClient" / "servers.json"; }
  // Goes around the module, so it is called before the command that is to read the text. Binary
  // mode keeps each byte as given, which the damaged cases rely on.
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  Json file_json() const { return Json::parse(read_text(file())); }
  test::Answer call(const std::string& name, Json args = Json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }

  test::TempHome home_;
  Dispatcher dispatcher_{JobRegistry::create()};
  std::unique_ptr<ServersModule> module_;
};

TEST_F(SavedServers, NoFileListsEmptyAndTheFirstSaveMakesIt) {
  auto listed = call("list_servers");
  ASSERT_TRUE(listed.ok) << listed.text();
  EXPECT_EQ(listed.raw, "[]");
  // Listing alone does not create the file.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto saved = call("save_server", {{"server", {{"id", ""}, {"name", "Mine"}, {"address", " play.example:25570 "}}}});
  ASSERT_TRUE(saved.ok) << saved.text();
  const std::string id = saved.value["id"];
  // 32 hex digits and 4 hyphens. The version digit opens the third group: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // The reply keeps the record's key order; the address is stored untrimmed.
  EXPECT_EQ(saved.raw, R"({"id":")" + id + R"(","name":"Mine","address":" play.example:25570 ","instance":"","pinned":false})");
  // The file: one pretty-printed array, keys in byte order.
  EXPECT_EQ(read_text(file()), "[\n  {\n    \"address\": \" play.example:25570 \",\n    \"id\": \"" + id +
                                   "\",\n    \"instance\": \"\",\n    \"name\": \"Mine\",\n    \"pinned\": false\n  }\n]");

  // Saved again with its id: replaced, not added.
  auto again = call("save_server", {{"server", {{"id", id}, {"name", "Renamed"}, {"address", "x.example"}, {"pinned", true}}}});
  ASSERT_TRUE(again.ok) << again.text();
  auto list = call("list_servers").value;
  // Still one entry: the id sent along is looked for in the list, while the empty id of the first
  // save was given a new one.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Renamed");
  EXPECT_EQ(list[0]["pinned"], true);
}

TEST_F(SavedServers, ABlankAddressIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* language;
    const char* address;
    const char* text;
  };
  // Tabs and line breaks count as blank too. The trimming is only for this check, as an accepted
  // address keeps its blanks.
  for (const Case& c : {Case{"en", "   ", "Enter a server address"}, Case{"cs", "", "Zadej adresu serveru"},
                        Case{"en", "\t\n", "Enter a server address"}}) {
    SCOPED_TRACE(c.address);
    ASSERT_TRUE(home_.settings().update([&](Settings& s) { s.language = c.language; }));
    auto r = call("save_server", {{"server", {{"id", ""}, {"name", "x"}, {"address", c.address}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), c.text);
    // The check comes before the write, so a refused save does not even create the file.
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(SavedServers, MalformedRecordsAreArgumentErrors) {
  struct Case {
    const char* what;
    Json server;
  };
  // A key of the wrong type is refused, not replaced by its default. That includes null: a name of
  // null fails, while a record without a name is accepted.
  for (const Case& c : {Case{"not an object", Json(5)}, Case{"a list", Json::array()},
                        Case{"pinned as text", Json{{"address", "a.example"}, {"pinned", "yes"}}},
                        Case{"null name", Json{{"address", "a.example"}, {"name", nullptr}}},
                        Case{"numeric id", Json{{"address", "a.example"}, {"id", 7}}}}) {
    SCOPED_TRACE(c.what);
    auto r = call("save_server", {{"server", c.server}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  // Missing keys read as "" and false; others are ignored.
  auto r = call("save_server", {{"server", {{"address", "a.example"}, {"extra", 1}}}});
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.value["name"], "");
  EXPECT_EQ(r.value["instance"], "");
  EXPECT_EQ(r.value["pinned"], false);
  // Unknown keys are dropped and not carried along into the reply.
  EXPECT_FALSE(r.value.contains("extra"));
}

TEST_F(SavedServers, PinnedFirstAndAnEditedEntryGoesLast) {
  write(Json::array({entry("A", false), entry("B", true), entry("C", false), entry("D", true)}).dump());
  // Within the pinned and the unpinned entries the file's order holds: B before D, A before C.
  EXPECT_EQ(ids(call("list_servers").value), (std::vector<std::string>{"B", "D", "A", "C"}));
  // Reading alone leaves the file's own order.
  EXPECT_EQ(ids(file_json()), (std::vector<std::string>{"A", "B", "C", "D"}));
  ASSERT_TRUE(call("save_server", {{"server", entry("A", false)}}).ok);
  // From the listed order B, D, A, C the old A is taken out and the new one added at the end,
  // which gives B, D, C, A.
  EXPECT_EQ(ids(call("list_servers").value), (std::vector<std::string>{"B", "D", "C", "A"}));
  EXPECT_EQ(ids(file_json()), (std::vector<std::string>{"B", "D", "C", "A"}));
}

TEST_F(SavedServers, RemovingRewritesInPinnedOrderAndDropsEveryCopyOfTheId) {
  write(Json::array({entry("A", false), entry("B", true), entry("A", false), entry("C", true)}).dump());
  // Removing an id that is not there succeeds and still rewrites the file: A, B, A, C becomes B,
  // C, A, A, with both copies kept.
  auto unknown = call("remove_server", {{"id", "nobody"}});
  ASSERT_TRUE(unknown.ok) << unknown.text();
  EXPECT_EQ(unknown.raw, "null");
  EXPECT_EQ(ids(file_json()), (std::vector<std::string>{"B", "C", "A", "A"}));
  ASSERT_TRUE(call("remove_server", {{"id", "A"}}).ok);
  EXPECT_EQ(ids(file_json()), (std::vector<std::string>{"B", "C"}));
}

TEST_F(SavedServers, IdsCompareByteForByte) {
  // Two entries share the id X and a third differs only in case. The save replaces both copies of
  // X with one, and x stays.
  write(Json::array({entry("x", false), entry("X", false), entry("X", true)}).dump());
  ASSERT_TRUE(call("save_server", {{"server", entry("X", false, "new.example")}}).ok);
  auto list = call("list_servers").value;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"x", "X"}));
  EXPECT_EQ(list[1]["address"], "new.example");
}

TEST_F(SavedServers, TheFormerGameHostMovesToTheCurrentOne) {
  const std::string former(kFormerGameServerHost);
  std::string upper = former;
  // The cast to unsigned char is required, because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A and D must match in spite of upper case and blanks around the host. B must not: with a port
  // it is a different text and stays as it is.
  write(Json::array({entry("A", false, upper + " "), entry("B", false, former + ":25565"), entry("C", true, "other.example"),
                     entry("D", false, "\t" + former)})
            .dump());
  auto list = call("list_servers").value;
  // The pinned C comes first, so the indexes below are A at 1, B at 2 and D at 3.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_EQ(list[1]["address"], std::string(kGameServerHost));
  EXPECT_EQ(list[2]["address"], former + ":25565");
  EXPECT_EQ(list[3]["address"], std::string(kGameServerHost));
  // Written at once, in the file's order.
  const Json stored = file_json();
  // Unlike a save, this rewrite keeps the order of the file and does not move the pinned C to the
  // front.
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(stored[0]["address"], std::string(kGameServerHost));
  EXPECT_EQ(stored[1]["address"], former + ":25565");
}

TEST_F(SavedServers, AnEntryWithoutInstanceAndPinReadsAsEmptyAndUnpinned) {
  write(R"([{"id":"A","name":"n","address":"a.example"}])");
  auto list = call("list_servers");
  ASSERT_TRUE(list.ok);
  // The defaults are filled in on reading, and the reply has all five keys in the record's order.
  EXPECT_EQ(list.raw, R"([{"id":"A","name":"n","address":"a.example","instance":"","pinned":false}])");
}

TEST_F(SavedServers, ADamagedFileReadsEmptyIsKeptAsideAndNeverOverwritten) {
  // Five kinds of damage: a value of the wrong type, an object instead of a list, a text cut off,
  // a byte that is not valid UTF-8, and a key given twice in one record. One bad record is enough
  // to make the whole file count as damaged.
  for (const std::string& damaged :
       {std::string(R"([{"id":"A","address":"a.example","pinned":"yes"}])"), std::string("{\"servers\": []}"),
        std::string("[{\"id\":\"A\""), std::string("[\"\xff\"]"), std::string(R"([{"id":"A","id":"B"}])")}) {
    SCOPED_TRACE(damaged);
    std::error_code ec;
    // Frees the first kept-aside name, so that the copy checked below comes from this case and not
    // the one before.
    std::filesystem::remove(test::kept_aside_name(file(), 1), ec);
    write(damaged);
    // A fresh module reads the file anew.
    ServersModule fresh(ServersDeps{.settings = &home_.settings(), .http = &test::http(), .discovery_url = "", .doh_url = ""});
    EXPECT_TRUE(fresh.load_servers().empty());
    // The copy exists as soon as the file has been read, before anything is saved.
    EXPECT_EQ(read_text(test::kept_aside_name(file(), 1)), damaged);
    auto saved = fresh.save_server(entry("N", false));
    ASSERT_TRUE(saved.ok()) << saved.error().render();
    EXPECT_EQ(ids(file_json()), (std::vector<std::string>{"N"}));
    // Checked again after the save, which must write the new list without touching the copy.
    EXPECT_EQ(read_text(test::kept_aside_name(file(), 1)), damaged);
  }
}

TEST_F(SavedServers, AFileThatCannotBeKeptAsideRefusesEverySave) {
  const std::string damaged = "[1, 2";
  write(damaged);
  // Set up before the fresh module reads the file, since that is when it tries to put the damaged
  // text aside.
  test::block_keeping_aside(file());
  ServersModule fresh(ServersDeps{.settings = &home_.settings(), .http = &test::http(), .discovery_url = "", .doh_url = ""});
  // The listing is empty as with other damage; the refusal shows only when something would be
  // written.
  EXPECT_TRUE(fresh.load_servers().empty());
  // With no copy kept aside, the file holds the only version of the text, and a save would destroy
  // it.
  EXPECT_FALSE(fresh.save_server(entry("N", false)).ok());
  EXPECT_FALSE(fresh.remove_server("N").ok());
  EXPECT_EQ(read_text(file()), damaged);
}

TEST_F(SavedServers, AFailedWriteFailsTheCommandAndKeepsTheFileAsItWas) {
  write(Json::array({entry("A", false)}).dump());
  // Has the module read the good file before the folder changes.
  ASSERT_TRUE(call("list_servers").ok);
  // A data folder below a plain file cannot be made, even by root.
  const auto blocker = home_.root() / "plain-file";
  std::ofstream(blocker) << "x";
  // Moves the data folder while the module is running; the next command must already use the new
  // place.
  ASSERT_TRUE(home_.settings().update([&](Settings& s) { s.dataDir = (blocker / "data").string(); }));
  auto r = call("save_server", {{"server", entry("B", false)}});
  EXPECT_FALSE(r.ok);
  // The message may come from the system, so it only has to say something.
  EXPECT_FALSE(r.text().empty());
  EXPECT_FALSE(call("remove_server", {{"id", "A"}}).ok);
  // The new folder has no file, so the list is empty: neither A from the first folder nor the B
  // whose save failed may appear.
  EXPECT_EQ(call("list_servers").raw, "[]");
  // Back on the first folder its file is whole.
  ASSERT_TRUE(home_.settings().update([&](Settings& s) { s.dataDir = file().parent_path().string(); }));
  // Only A: the failed save has not slipped B in, and the failed removal has not taken A out.
  EXPECT_EQ(ids(call("list_servers").value), (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace zarvo::servers
