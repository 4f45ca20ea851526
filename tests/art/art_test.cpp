/*
 * Tests how release notes, news and a list of pictures become a map from game version to name and
 * artwork. The first tests call the pure functions with JSON built in place: finding a name in a
 * headline, shortening a version, building the map and encoding it. The later ones send the
 * version_art command through a dispatcher to a module that fetches the documents from a fake
 * server. There the patch notes are required, while the other two documents may fail. A finished
 * map is kept in the module, calls that overlap share one build, and a failed build is not kept.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "art/art.hpp"
#include "net/http.hpp"
#include "support/fixtures/env.hpp"
#include "support/dispatch_call.hpp"
#include "support/run_task.hpp"
#include "support/test_http.hpp"

using namespace zarvo;
using namespace zarvo::art;
using namespace zarvo::fixtures;
using nlohmann::json;
using zarvo::testing::FakeResponse;

TEST(VersionArt, HeadlineNames) {
  // Each pair is a headline and the name expected from it. An empty name means that no phrase
  // matched or that the words do not pass as a name.
  const std::pair<const char*, const char*> cases[] = {
      {"Tricky Trials is out now!", "Tricky Trials"},
      {"Today Armored Paws arrives in Java Edition", "Armored Paws"},
      {"Bundles of Bravery has landed", "Bundles of Bravery"},
      {"Minecraft Java Edition has entered The Copper Age! Go explore.", "The Copper Age"},
      {"Saddle up with the Mounts of Mayhem drop", "Mounts of Mayhem"},
      {"Explore our Chase the Skies game drop today", "Chase the Skies"},
      {"Check out the Spring to Life update", "Spring to Life"},
      {"the Garden Awakens dropped", ""},       // "dropped" is not the word "drop"
      {"Žluťoučký Kůň is out now", ""},         // must start with an ASCII capital
      {"Zářivé Údolí is here", "Zářivé Údolí"},  // words of any script
      {"A small fix for crashes", ""},
      {"", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(headline_name(text), name) << text;
}

TEST(VersionArt, SplitVersion) {
  EXPECT_EQ(split_version("1.21.4"), "1.21");
  EXPECT_EQ(split_version("1.21"), "1.21");
  EXPECT_EQ(split_version("24w14a"), "24w14a");
  EXPECT_EQ(split_version("1.20.1.5"), "1.20");
}

namespace {

// The image path is made from the version, so an expected picture shows which note it came from:
// 1.21.4 gives /img/1.21.4.jpg.
json note(const std::string& version, const std::string& text, const std::string& type = "release") {
  return {{"type", type}, {"version", version}, {"shortText", text},
          {"image", {{"url", "/img/" + version + ".jpg"}}}};
}

// No slash at the end, because the image paths in the documents begin with one. kArt below ends in
// a slash, because the picture list holds bare file names.
const std::string kContent = "http://content.test";
const std::string kArt = "http://art.test/";

}  // namespace

TEST(VersionArt, BuildsTheMap) {
  // Document order is newest first; processing runs from the oldest.
  json notes = {{"entries", json::array({
                                note("1.21.5", "A HOTFIX for Tricky Trials"),
                                note("1.21.4", "Tricky Trials is out now!"),
                                note("24w14a", "Snapshot", "snapshot"),
                                note("1.21.3", "Minecraft Live is here"),
                                note("1.20.2", "Hotfix for 1.20"),
                                note("1.20", "Fun is here"),
                                note("1.19", "Saddle up with the Mounts of Mayhem drop"),
                                note("1.18", "Minecraft has entered The Copper Age!"),
                                {{"type", "release"}, {"version", "nope"}},  // no image: skipped
                                note("1.17", "Tiny Takeover is out now"),  // processed last: wins
                                note("1.17", "Chaos Cubed is out now"),
                            })}};
  // Titles are matched to names without regard to case. Two of them contain Tricky Trials and the
  // first one gives the wide picture. An entry without an image is passed over.
  json news = {{"entries", json::array({
                               {{"title", "Minecraft: TRICKY TRIALS is here"}, {"newsPageImage", {{"url", "/news/tt-wide.jpg"}}}},
                               {{"title", "Tricky Trials again"}, {"newsPageImage", {{"url", "/news/second.jpg"}}}},
                               {{"title", "No image"}},
                           })}};
  // A full address is kept as it is and a bare file name gets kArt in front. The key in small
  // letters still matches the name, and a value that is not text does no harm.
  json art_list = {{"The Copper Age", "https://cdn.test/copper.png"}, {"tricky trials", "tricky.jpg"}, {"odd", 5}};
  ArtMap m = build_art_map(notes, news, art_list, kContent, kArt);

  // The fields are the name, the image of the note, the wide picture from the news and the hd
  // picture from the list.
  EXPECT_EQ(m.at("1.21.4"), (VersionArt{"Tricky Trials", kContent + "/img/1.21.4.jpg", kContent + "/news/tt-wide.jpg",
                                        kArt + "tricky.jpg"}));
  EXPECT_EQ(m.at("1.21.5"), m.at("1.21.4"));  // a hotfix of a named release carries its art
  // "is here" follows the words Minecraft Live, but they are not taken as the name of a release,
  // so only the note's own image is left.
  EXPECT_EQ(m.at("1.21.3"), (VersionArt{"", kContent + "/img/1.21.3.jpg", std::nullopt, std::nullopt}));
  // The release before it, 1.20, has no name to pass on, so this hotfix keeps its own image.
  EXPECT_EQ(m.at("1.20.2"), (VersionArt{"", kContent + "/img/1.20.2.jpg", std::nullopt, std::nullopt}));
  EXPECT_EQ(m.at("1.20"), (VersionArt{"", kContent + "/img/1.20.jpg", std::nullopt, std::nullopt}));  // name too short
  // The list has no entry for this name, so the file name is made from it: small letters, with
  // dashes for the blanks.
  EXPECT_EQ(m.at("1.19"), (VersionArt{"Mounts of Mayhem", kContent + "/img/1.19.jpg", std::nullopt,
                                      kArt + "mounts-of-mayhem.jpg"}));
  EXPECT_EQ(m.at("1.18").hd, "https://cdn.test/copper.png");
  // Two notes share version 1.17. The one higher in the document is processed later and replaces
  // the other.
  EXPECT_EQ(m.at("1.17").name, "Tiny Takeover");
  EXPECT_EQ(m.at("1.17").hd, kArt + "tiny-takeover.jpg");
  // Snapshots are left out, and so is a release without an image.
  EXPECT_FALSE(m.count("24w14a"));
  EXPECT_FALSE(m.count("nope"));

  // A hotfix right after an unnamed release, and one of another minor line.
  json lone = {{"entries", json::array({note("1.21.1", "Hotfix"), note("1.20.6", "Armored Paws is here"),
                                        note("1.20.5", "hotfix")})}};
  // News and picture list are null here, and that counts as empty.
  ArtMap m2 = build_art_map(lone, json(), json(), kContent, kArt);
  // 1.20.5 is older than 1.20.6 and is processed before it, so there is no name yet that it could
  // take over.
  EXPECT_EQ(m2.at("1.20.5").name, "");
  // 1.21.1 comes right after the named 1.20.6, but 1.21 and 1.20 are different lines, so the name
  // is not carried over.
  EXPECT_EQ(m2.at("1.21.1").name, "");
  EXPECT_EQ(m2.at("1.21.1").image, kContent + "/img/1.21.1.jpg");
}

TEST(VersionArt, EncodedRecordsKeepTheirKeyOrder) {
  ArtMap m;
  m["1.21.4"] = {"Tricky Trials", "i", std::nullopt, "h"};
  // Compared as text, since a parsed value would not show the order of the keys. A picture that is
  // missing is written as null and not left out.
  EXPECT_EQ(encode_art_map(m), R"({"1.21.4":{"name":"Tricky Trials","image":"i","wide":null,"hd":"h"}})");
  EXPECT_EQ(encode_art_map({}), "{}");
}

// Each test has a fresh module, so nothing is kept from an earlier test.
class VersionArtCommand : public ::testing::Test {
 protected:
  VersionArtCommand() { module->register_commands(dispatcher); }
  test::Answer call() { return test::call(dispatcher, "version_art"); }
  // The order of these members matters: the module is built from env's client and endpoints, so
  // env has to be built first and destroyed last.
  GameFilesEnv env;
  Dispatcher dispatcher{JobRegistry::create()};
  std::shared_ptr<ArtModule> module = ArtModule::create(env.http, env.endpoints);
};

TEST_F(VersionArtCommand, BuildsOnceAndAnswersFromMemory) {
  env.server.route("GET", "/content/v2/javaPatchNotes.json",
                   FakeResponse::json(json({{"entries", {note("1.21.4", "Tricky Trials is out now")}}}).dump()));
  // Neither failure fails the command. The wide and hd pictures become null, and hd is not made up
  // from the name when the list could not be loaded.
  env.server.route("GET", "/content/v2/news.json", http_status(404));
  env.server.route("GET", "/art/art.json", http_status(500));
  auto a = call();
  ASSERT_TRUE(a.ok) << a.text();
  // The braces are doubled because fmt reads single ones as placeholders. Only the {} is filled
  // in, with the server's address.
  EXPECT_EQ(a.value, json::parse(fmt::format(R"({{"1.21.4":{{"name":"Tricky Trials","image":"{}/content/img/1.21.4.jpg",
                                                 "wide":null,"hd":null}}}})",
                                             env.base)));
  // Emptied so that the second call must leave no request behind, and so that the count at the end
  // belongs to the other module alone.
  env.server.clear_log();
  auto b = call();
  EXPECT_EQ(b.value, a.value);
  EXPECT_TRUE(env.server.requests().empty());
  // The map belongs to the module: another one builds its own.
  auto other = ArtModule::create(env.http, env.endpoints);
  // Called directly, the module gives JSON text, so it is parsed before it is compared with the
  // command's answer.
  auto c = test::run_task(other->version_art());
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(json::parse(*c), a.value);
  EXPECT_EQ(env.server.count("GET", "/content/v2/javaPatchNotes.json"), 1u);
}

TEST_F(VersionArtCommand, PatchNotesUnreachable) {
  env.server.route("GET", "/content/v2/javaPatchNotes.json", http_status(503));
  auto a = call();
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.text().find("503 Service Unavailable"), std::string::npos) << a.text();
  // Nothing was cached: the next call asks again and succeeds.
  env.server.route("GET", "/content/v2/javaPatchNotes.json",
                   FakeResponse::json(json({{"entries", {note("1.21", "Tricky Trials is out now")}}}).dump()));
  // With the list loaded, the bare file name is joined to the art address, as the last check
  // shows.
  env.server.route("GET", "/art/art.json", FakeResponse::json(R"({"Tricky Trials":"tt.png"})"));
  auto b = call();
  ASSERT_TRUE(b.ok) << b.text();
  EXPECT_EQ(b.value["1.21"]["hd"], env.base + "/art/tt.png");
}

TEST_F(VersionArtCommand, ConcurrentCallsBuildOnce) {
  auto slow = FakeResponse::json(json({{"entries", {note("1.21.4", "Tricky Trials is out now")}}}).dump());
  // Holds the reply long enough for the four calls to overlap. Without the delay an early one
  // could finish and the others would only test the stored map.
  slow.delay = std::chrono::milliseconds(200);
  env.server.route("GET", "/content/v2/javaPatchNotes.json", slow);
  std::vector<std::future<test::Answer>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [this] { return call(); }));
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  EXPECT_EQ(env.server.count("GET", "/content/v2/javaPatchNotes.json"), 1u);
}

// A crawling feed (200 B/s passes the low-speed limit) is cut off at the
// document deadline; the calls waiting meanwhile get the same answer.
TEST_F(VersionArtCommand, CrawlingFeedEndsAtTheDeadline) {
  // A module on a client of its own whose documents must come within 500 ms.
  net::HttpClient hasty(env.clock, net::ClientOptions{.limits = {.document_timeout = std::chrono::milliseconds(500)}});
  // A second dispatcher, so that version_art reaches the module on the impatient client and not
  // the one from the fixture.
  Dispatcher own{JobRegistry::create()};
  std::shared_ptr<ArtModule> on_hasty = ArtModule::create(hasty, env.endpoints);
  on_hasty->register_commands(own);
  std::string notes = json({{"entries", {note("1.21.4", "Tricky Trials is out now")}}}).dump();
  // Blanks after a JSON document are allowed, so the body stays valid and only time can make it
  // fail. At 200 bytes a second the 20000 blanks alone would take 100 s.
  auto slow = FakeResponse::json(notes + std::string(20000, ' '));
  slow.bytes_per_second = 200;
  env.server.route("GET", "/content/v2/javaPatchNotes.json", slow);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<test::Answer>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&own] { return test::call(own, "version_art"); }));
  for (auto& c : calls) {
    auto a = c.get();
    EXPECT_FALSE(a.ok);
    // The callers that only waited get the deadline message too, not an empty answer or an error
    // of another kind.
    EXPECT_NE(a.text().find("The server didn't answer in time"), std::string::npos) << a.text();
  }
  // Far below the 100 s of the whole feed, with room above the 500 ms limit for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}
