// The companion's action routes through the bridge: what each sends the fake
// social service, and what the clip, PvP, media and browser operations
// behind the others are asked and answer.
#include <future>

#include "bridge/rig.hpp"
#include "core/endpoints.hpp"
#include "media/media.hpp"
#include "pvp/pvp.hpp"
#include "support/fake_mpris.hpp"

namespace zarvo::bridge {
namespace {

using nlohmann::json;

// Fixture for the action routes: `post` and `get_error` talk to the bridge as the companion does,
// while `echo` makes the fake service hand back what it was sent. A reply to an echoed route
// therefore shows both the path the bridge chose and the body it built, and one comparison checks
// the two.
class BridgeActions : public BridgeRig {
 protected:
  // A wrong status is reported with EXPECT and not ASSERT, because ASSERT can only be used in a
  // function returning void. The test goes on with the parsed body, so a failure here usually
  // brings a second one at the caller's comparison.
  json post(const std::string& path, const std::string& body, int want_status = 200) {
    const std::string reply = curl_post(path, body);
    EXPECT_EQ(status_of(reply), want_status) << path << " " << body << "\n" << reply;
    return body_of(reply);
  }
  // For GET requests that must be refused. An answer without an "error" member gives "", which
  // then fails the caller's comparison with the expected text.
  std::string get_error(const std::string& path) {
    const std::string reply = curl_json(path);
    EXPECT_EQ(status_of(reply), 400) << path << "\n" << reply;
    return body_of(reply).value("error", "");
  }
  std::string service(const std::string& path) const { return std::string(testing::FakeSocial::kBase) + path; }
  // The service answers a POST to `path` with the path and body it received.
  void echo(const std::string& path) {
    // The `false` given to json::parse turns exceptions off: a body that is no JSON becomes a
    // discarded value and fails the comparison in the test, where an exception would be thrown
    // inside the fake server's handler.
    fake_.server().route("POST", service(path), [](const testing::FakeRequest& r) {
      return testing::FakeResponse::json(json{{"got", json::parse(r.body, nullptr, false)}, {"path", r.path}}.dump());
    });
  }
};

TEST_F(BridgeActions, SocialActionsSendTheServiceTheirFieldsAsTheyCame) {
  sign_in();
  // A field the companion left out arrives as null, and one the route does not know is dropped:
  // `{"to": 7}` becomes body null, kind "text", to 7. The kind stays "text" even when the
  // companion asks for "image". Values are not checked for their type, so "yes" and `["x", 1]`
  // pass through unchanged. A body that is an array or no JSON counts as one without fields.
  struct Case {
    std::string route, body, path;
    // The exact body expected at the service. An empty one is written json::object(), since `{}`
    // here would make a null.
    json sent;
  } cases[] = {
      {"/send", R"({"to": 7})", "/messages", {{"body", nullptr}, {"kind", "text"}, {"to", 7}}},
      {"/send", R"({"to": "u1", "body": "ahoj", "kind": "image", "x": 1})", "/messages",
       {{"body", "ahoj"}, {"kind", "text"}, {"to", "u1"}}},
      {"/friends/request", R"({"name": "Bea"})", "/friends/request", {{"name", "Bea"}}},
      {"/friends/request", R"(["Bea"])", "/friends/request", {{"name", nullptr}}},
      {"/friends/request", "not json", "/friends/request", {{"name", nullptr}}},
      {"/friends/respond", R"({"accept": true, "uuid": "u2"})", "/friends/respond", {{"accept", true}, {"uuid", "u2"}}},
      {"/friends/respond", R"({"accept": "yes"})", "/friends/respond", {{"accept", "yes"}, {"uuid", nullptr}}},
      {"/friends/remove", R"({"uuid": "u3"})", "/friends/remove", {{"uuid", "u3"}}},
      {"/friends/block", R"({"uuid": ["x", 1]})", "/friends/block", {{"uuid", {"x", 1}}}},
      {"/party/accept", R"({"id": 5})", "/party/accept", {{"id", 5}}},
      {"/party/decline", R"({"id": "p-1"})", "/party/decline", {{"id", "p-1"}}},
      {"/party/invite", R"({"uuid": "u4"})", "/party/invite", {{"uuid", "u4"}}},
      {"/party/leave", R"({"id": 1})", "/party/leave", json::object()},
      {"/announcements", R"({"body": {"text": "hi"}})", "/announcements", {{"body", {{"text", "hi"}}}}},
      {"/clips/like", R"({"id": 9})", "/clips/like", {{"id", 9}}},
      {"/clips/like?id=3", R"({})", "/clips/like", {{"id", nullptr}}},
      // The announcement's id goes into the path, only as a signed 64-bit integer.
      {"/announcements/like", R"({"id": 12})", "/announcements/12/like", json::object()},
      {"/announcements/like", R"({"id": -3})", "/announcements/-3/like", json::object()},
      {"/announcements/like", R"({"id": "12"})", "/announcements/0/like", json::object()},
      {"/announcements/like", R"({"id": 1.5})", "/announcements/0/like", json::object()},
      {"/announcements/like", R"({"id": 9223372036854775807})", "/announcements/9223372036854775807/like",
       json::object()},
      {"/announcements/like", R"({"id": 9223372036854775808})", "/announcements/0/like", json::object()},
      {"/announcements/like", R"({})", "/announcements/0/like", json::object()},
  };
  for (const auto& c : cases) echo(c.path);
  start();
  for (const auto& c : cases) {
    // Several cases share a path, four of them "/announcements/0/like", so the log is emptied
    // before each one. Otherwise the count of exactly one request below would fail from the second
    // such case on.
    fake_.server().clear_log();
    EXPECT_EQ(post(c.route, c.body), (json{{"got", c.sent}, {"path", service(c.path)}})) << c.route << " " << c.body;
    const auto asked = fake_.requests(c.path);
    ASSERT_EQ(asked.size(), 1u) << c.route;
    EXPECT_EQ(asked[0].method, "POST");
    // A query on the companion's route is not passed on, nor does it fill a field:
    // "/clips/like?id=3" with an empty object sends id null.
    EXPECT_EQ(asked[0].query, "") << c.route;
    // The bridge adds the signed-in player's token itself; the companion's request carried none
    // for the service.
    EXPECT_EQ(asked[0].header("authorization"), "Bearer tok-Alex");
  }
  // The service's error is the route's error.
  fake_.server().route("POST", service("/friends/request"),
                       testing::FakeResponse::json(R"({"error":"no such player"})", 404));
  // This answer takes the place of the echo on the same path. The service's 404 reaches the
  // companion as 400, like the other failures of the bridge, so the status of the service cannot
  // be read from the reply.
  EXPECT_TRUE(post("/friends/request", R"({"name": "Nobody"})", 400).contains("error"));
}

TEST_F(BridgeActions, SocialActionsNeedASignedInPlayerAndTheRightMethod) {
  // An account exists but was never signed in to the service, which is the state the refusals
  // below depend on.
  add_offline("Alex");
  start();
  for (const char* route : {"/send", "/friends/block", "/party/leave", "/announcements/like", "/clips/like"})
    EXPECT_EQ(post(route, "{}", 400), (json{{"error", "Nejsi přihlášený do přátel"}})) << route;
  // The language is switched after start(), and the next answer already uses it: the text is
  // chosen for each request and not once when the bridge starts.
  english();
  EXPECT_EQ(post("/party/invite", R"({"uuid": "u"})", 400), (json{{"error", "You're not signed in to friends"}}));
  // Nothing reached the service.
  for (const char* p : {"/messages", "/friends/block", "/party/leave", "/party/warp"})
    EXPECT_TRUE(fake_.requests(p).empty()) << p;
  // The actions are POST only; hosting and joining need the world service,
  // which this bridge was built without.
  EXPECT_EQ(get_error("/send"), "unknown endpoint GET /send");
  // A known path with the wrong method gets the same text as an unknown path; there is no separate
  // answer for a method that is not allowed.
  EXPECT_EQ(get_error("/party/warp"), "unknown endpoint GET /party/warp");
  // "/world/join" comes into being once join_world is set, as
  // WorldJoinAnswersTheJoinedPortOrTheJoinsText shows. "/messages/abc" is a route for GET alone.
  for (const char* route : {"/world/host", "/world/stop", "/world/join", "/messages/abc"})
    EXPECT_EQ(post(route, "{}", 400), (json{{"error", std::string("unknown endpoint POST ") + route}})) << route;
}

TEST_F(BridgeActions, PresenceServerEmotesAndThePartyWarp) {
  sign_in();
  start();
  // A first frame at the fake service proves that the live socket is up. The emotes further down
  // need it, and they count frames from there.
  ASSERT_TRUE(test::wait_until([&] { return !fake_.server().ws_received().empty(); }));
  social_->set_presence(json{{"state", "playing"}, {"mc", "1.21"}, {"loader", "fabric"}});
  // "b.test" stands between the clearing cases on purpose: each of them has to remove a server
  // that is really set. Without it, the null after 42 could be left over from the empty text
  // before it. Empty text, a value of another type and a missing field all clear the server.
  struct Case {
    std::string body;
    json server;  // in the presence afterwards
  } cases[] = {
      {R"({"server": "play.test:25565"})", "play.test:25565"},
      {R"({"server": ""})", nullptr},
      {R"({"server": "b.test"})", "b.test"},
      {R"({"server": 42})", nullptr},
      {R"({"server": "b.test"})", "b.test"},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/presence/server", c.body), (json{{"ok", true}})) << c.body;
    EXPECT_EQ(json_member(social_->presence(), "server"), c.server) << c.body;
  }
  // The warp brings the party to the server the presence shows.
  EXPECT_EQ(post("/presence/server", R"({"server": "play.test"})"), (json{{"ok", true}}));
  // The request has an empty body, so the address in the service's target can come only from the
  // presence set just above.
  EXPECT_EQ(post("/party/warp", ""), (json{{"warped", 2}}));
  const auto warps = fake_.requests("/party/warp");
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(json::parse(warps[0].body)["target"]["address"], "play.test");
  // Emotes go out on the live socket.
  for (const char* body : {R"({"id": "wave"})", R"({"id": 3})"}) {
    // Frames arrive after the reply, so the count is taken before the post and the test waits
    // until it has grown. Reading back() then relies on the emote being the newest frame, which is
    // why the emotes are sent one at a time.
    const size_t before = fake_.server().ws_received().size();
    EXPECT_EQ(post("/emote", body), (json{{"ok", true}}));
    ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_received().size() > before; })) << body;
    const json sent = json::parse(fake_.server().ws_received().back());
    // An id that is no text is sent as the empty id; the emote itself still goes out.
    EXPECT_EQ(sent, (json{{"id", std::string(body).find("wave") != std::string::npos ? "wave" : ""}, {"type", "emote"}}));
  }
}

TEST_F(BridgeActions, StatsAddEachReportToTheStoredTotals) {
  pvp::PvpStats stats(home_.settings());
  start({}, [&](BridgeDeps& d) { d.routes.record_pvp_stats = [&](const Json& r) { return stats.record(r); }; });
  // The cases build on each other, since every report is added to the totals before it. In the
  // second, kills go from 2 to 502 (900 is capped at 500), hits from 30 to 20030 (50000 is capped
  // at 20000), deaths stay at 1 because -5 counts as 0, and the best combo stays at 4 because 3 is
  // smaller. Text such as "7" and a body that is no JSON add nothing, yet are answered with the
  // totals and not an error. Reordering the cases changes the expected numbers.
  struct Case {
    std::string report;
    json totals;
  } cases[] = {
      {R"({"kills": 2, "deaths": 1, "hits": 30, "bestCombo": 4})",
       {{"bestCombo", 4}, {"deaths", 1}, {"hits", 30}, {"kills", 2}}},
      // Each report's values are capped; the best combo is the larger.
      {R"({"kills": 900, "deaths": -5, "hits": 50000, "bestCombo": 3})",
       {{"bestCombo", 4}, {"deaths", 1}, {"hits", 20030}, {"kills", 502}}},
      {R"({"bestCombo": 5000, "kills": "7"})", {{"bestCombo", 1000}, {"deaths", 1}, {"hits", 20030}, {"kills", 502}}},
      {"not json", {{"bestCombo", 1000}, {"deaths", 1}, {"hits", 20030}, {"kills", 502}}},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/stats", c.report), c.totals) << c.report;
  // What was answered last is also what is stored, so the totals outlive the bridge.
  EXPECT_EQ(json::parse(read_text(home_.settings().data_dir() / "pvp.json")), cases[3].totals);
  // A file that cannot be written is the route's error (a folder where the
  // file goes refuses the write, even to root).
  const fs::path file = home_.settings().data_dir() / "pvp.json";
  fs::remove(file);
  // The inner folder keeps pvp.json from being an empty folder that a plain remove could clear out
  // of the way.
  fs::create_directories(file / "held");
  const json failed = post("/stats", R"({"kills": 1})", 400);
  EXPECT_TRUE(failed.contains("error")) << failed;
  // The failed write must leave what stood in its place untouched.
  EXPECT_TRUE(fs::is_directory(file / "held"));
}

// Adding a report means reading the totals, changing them and writing them back. If two reports
// read the same totals before either wrote, one of them would be lost and the sums at the end
// would be too low.
TEST_F(BridgeActions, ConcurrentStatsReportsAreAllCounted) {
  pvp::PvpStats stats(home_.settings());
  start({}, [&](BridgeDeps& d) { d.routes.record_pvp_stats = [&](const Json& r) { return stats.record(r); }; });
  std::vector<std::future<std::string>> reports;
  // All the futures are collected before the first is waited for, so the sixteen requests overlap.
  // launch::async gives each a thread of its own; with the default policy they could run one after
  // another inside get().
  for (int i = 0; i < 16; ++i)
    reports.push_back(std::async(std::launch::async, [&, i] {
      // Each thread runs its own curl with a time limit, so a bridge stuck on a lock ends as a
      // wrong status and does not hang the test. The -i option puts the status line into the
      // output for status_of. The loop counter is captured by value because it changes while the
      // threads run.
      return run_command("curl -s -i --max-time 60 -X POST -H 'X-Zarvo-Secret: " + info_.secret +
                         "' --data-binary '{\"kills\": 1, \"hits\": " + std::to_string(i) + "}' '" + base() +
                         "/stats'")
          .out;
    }));
  // get() waits for its request, so the file is read only after all sixteen were answered. Kills
  // are 16 times 1, hits 0 + 1 + ... + 15 = 120.
  for (auto& r : reports) EXPECT_EQ(status_of(r.get()), 200);
  EXPECT_EQ(json::parse(read_text(home_.settings().data_dir() / "pvp.json")),
            (json{{"bestCombo", 0}, {"deaths", 0}, {"hits", 120}, {"kills", 16}}));
}

TEST_F(BridgeActions, StatsAndMediaCommandsNeedTheirOperations) {
  // None of the optional operations is set. The stats and media routes then do not exist at all,
  // while the two clip routes below still answer.
  start();
  EXPECT_EQ(post("/stats", R"({"kills": 1})", 400), (json{{"error", "unknown endpoint POST /stats"}}));
  EXPECT_EQ(post("/media/command", R"({"command": "next"})", 400),
            (json{{"error", "unknown endpoint POST /media/command"}}));
  // Without a recorder or a window nothing is saved or shown, and nothing fails.
  EXPECT_EQ(post("/clip/auto", R"({"reason": "kill"})"), (json{{"saved", false}}));
  EXPECT_EQ(post("/clips/open", R"({"id": 1})"), (json{{"ok", true}}));
}

TEST_F(BridgeActions, WorldJoinAnswersTheJoinedPortOrTheJoinsText) {
  std::vector<std::string> asked;
  start({}, [&](BridgeDeps& d) {
    // The world is recorded before the outcome is decided, so refused joins show up in `asked`
    // too. Anything but "open" fails, the empty id included.
    d.routes.join_world = [&](std::string world) -> rt::Task<Result<uint16_t>> {
      {
        std::lock_guard lock(mutex_);
        asked.push_back(world);
      }
      if (world == "open") co_return uint16_t{25570};
      co_return Error("Hostitel teď svět nemá otevřený");
    };
  });
  EXPECT_EQ(post("/world/join", R"({"world": "open"})"), (json{{"port", 25570}}));
  EXPECT_EQ(post("/world/join", R"({"world": "gone"})", 400), (json{{"error", "Hostitel teď svět nemá otevřený"}}));
  // A world that is no text is the empty id, as every text field of the bridge.
  EXPECT_EQ(post("/world/join", R"({"world": 7})", 400), (json{{"error", "Hostitel teď svět nemá otevřený"}}));
  std::lock_guard lock(mutex_);
  // The third entry proves that the number 7 did reach the operation, as the empty text; the route
  // did not refuse it by itself.
  EXPECT_EQ(asked, (std::vector<std::string>{"open", "gone", ""}));
}

TEST_F(BridgeActions, AutomaticClipsAndOpeningClips) {
  std::vector<std::string> asked;
  std::vector<json> pages;
  int shown = 0;
  start({}, [&](BridgeDeps& d) {
    // The returned flag is what the route answers as "saved". The operation alone decides which
    // reasons lead to a clip.
    d.routes.auto_clip = [&](const std::string& reason) {
      std::lock_guard lock(mutex_);
      asked.push_back(reason);
      return reason == "kill" || reason == "death";
    };
    d.routes.open_clip = [&](const Json& payload) {
      std::lock_guard lock(mutex_);
      pages.push_back(payload);
    };
    d.routes.show_main_window = [&] {
      std::lock_guard lock(mutex_);
      ++shown;
    };
  });
  // `reason` is what auto_clip is asked with. A reason that is no text, and an empty body, still
  // call it, with the empty text.
  struct Case {
    std::string body;
    bool saved;
    std::string reason;
  } cases[] = {
      {R"({"reason": "kill"})", true, "kill"},
      {R"({"reason": "death"})", true, "death"},
      {R"({"reason": "advancement"})", false, "advancement"},
      {R"({"reason": 1})", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/clip/auto", c.body), (json{{"saved", c.saved}})) << c.body;
  {
    // The guard must end with this block. The operations take the same mutex, so holding it across
    // the next post would leave the bridge waiting for the test and the test waiting for the
    // reply.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(asked, (std::vector<std::string>{"kill", "death", "advancement", "", ""}));
  }
  EXPECT_EQ(post("/clips/open", R"({"path": "/c/a.mp4", "id": 7, "x": 1})"), (json{{"ok", true}}));
  EXPECT_EQ(post("/clips/open", R"({"id": "s-1"})"), (json{{"ok", true}}));
  std::lock_guard lock(mutex_);
  // Exactly id and path reach the operation: "x" is dropped, and a missing path becomes null. The
  // id keeps its type, number or text.
  EXPECT_EQ(pages, (std::vector<json>{{{"id", 7}, {"path", "/c/a.mp4"}}, {{"id", "s-1"}, {"path", nullptr}}}));
  // Each opened clip also brings up the main window, once per request.
  EXPECT_EQ(shown, 2);
}

TEST_F(BridgeActions, OpensSharedClipsOnly) {
  sign_in();
  fake_.add_shared_clip("Alex/c1.mp4", "clip bytes");
  start();
  EXPECT_EQ(post("/open", json{{"url", fake_.shared_clip_link("Alex/c1.mp4")}}.dump()), (json{{"ok", true}}));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(opened_uris_.size(), 1u);
    // What gets opened is a local file and not the link: the clip's bytes were brought to this
    // machine first.
    EXPECT_TRUE(opened_uris_[0].starts_with("file://")) << opened_uris_[0];
  }
  for (const std::string body : {R"({"url": "https://evil.test/c1.mp4"})", R"({})"})
    EXPECT_EQ(post("/open", body, 400), (json{{"error", "only shared clips can be opened"}})) << body;
  std::lock_guard lock(mutex_);
  // Still the one from before: neither refused request got as far as the opener.
  EXPECT_EQ(opened_uris_.size(), 1u);
}

TEST_F(BridgeActions, OpenUrlOpensOnlyTheTwoPrefixes) {
  std::vector<std::string> opened;
  bool fail = false;
  start({}, [&](BridgeDeps& d) {
    d.routes.link_prefixes = {"https://zarvo.cz/torvane/u/", "https://torvane.cz/"};
    d.routes.open_url = [&](std::string url) -> rt::Task<Status> {
      std::lock_guard lock(mutex_);
      if (fail) co_return Error("xdg-open: exit status 4");
      opened.push_back(std::move(url));
      co_return Status{};
    };
  });
  struct Case {
    // JSON and not a string, so that a number and null can be sent as the url.
    json url;
    bool opens;
  } cases[] = {
      {"https://zarvo.cz/torvane/u/Alex", true},
      {"https://zarvo.cz/torvane/u/", true},
      {"https://torvane.cz/", true},
      {"https://torvane.cz/news?id=1", true},
      {"https://zarvo.cz/torvane/u", false},  // shorter than the prefix
      {"https://zarvo.cz/torvane/x/Alex", false},
      {"https://zarvo.cz.evil.test/torvane/u/Alex", false},
      {"https://torvane.cz.evil.test/", false},
      {"https://torvane.cz@evil.test/", false},
      {"HTTPS://torvane.cz/", false},
      {"https://Torvane.cz/", false},
      {"http://torvane.cz/", false},
      {"file:///etc/passwd", false},
      {"--help https://torvane.cz/", false},
      {" https://torvane.cz/", false},
      {"https://evil.test/?https://torvane.cz/", false},
      {"", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    const json body{{"url", c.url}};
    if (c.opens)
      EXPECT_EQ(post("/open-url", body.dump()), (json{{"ok", true}})) << c.url;
    else
      EXPECT_EQ(post("/open-url", body.dump(), 400), (json{{"error", "not a Zarvo link"}})) << c.url;
  }
  EXPECT_EQ(post("/open-url", "{}", 400), (json{{"error", "not a Zarvo link"}}));
  {
    std::lock_guard lock(mutex_);
    // The accepted links arrive unchanged and in order, and no refused one is among them.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://zarvo.cz/torvane/u/Alex", "https://zarvo.cz/torvane/u/",
                                                "https://torvane.cz/", "https://torvane.cz/news?id=1"}));
    // Set under the mutex because open_url reads it on the bridge's side.
    fail = true;
  }
  // The opener's failure is the route's error.
  EXPECT_EQ(post("/open-url", R"({"url": "https://torvane.cz/"})", 400), (json{{"error", "xdg-open: exit status 4"}}));
}

// Stand-in openers: each writes its words to a file of its own and ends with
// the given status.
class DesktopOpeners : public ::testing::Test {
 protected:
  // The script's output goes to <name>.out, which `ran` reads back. Mode 0755 makes it executable,
  // and the returned path serves as the first word of a command.
  std::string opener(const std::string& name, int status) {
    const fs::path script = home_.root() / name;
    const fs::path out = home_.root() / (name + ".out");
    EXPECT_TRUE(write_file_atomic(script, "#!/bin/sh\necho \"$@\" > '" + out.string() + "'\nexit " +
                                              std::to_string(status) + "\n", 0755));
    return script.string();
  }
  // No value means the program was never started; one started without arguments would give a
  // single newline. The tests need this difference to show where the search stopped.
  std::optional<std::string> ran(const std::string& name) {
    const fs::path out = home_.root() / (name + ".out");
    if (!fs::exists(out)) return std::nullopt;
    return read_text(out);
  }
  test::TempHome home_;
};

TEST_F(DesktopOpeners, TriesEachInTurnUntilOneOpens) {
  const std::string url = "https://torvane.cz/a b";
  // Each inner list is a command's words, and the link is added after them, so "gio" gets "open"
  // first. A program that does not exist and one that ends with 3 are both passed over; the first
  // that ends with 0 stops the search, and "last" never runs.
  auto done = test::run_task(open_with_desktop(
      url, {{(home_.root() / "missing").string()}, {opener("first", 3)}, {opener("gio", 0), "open"},
            {opener("last", 0)}}));
  EXPECT_TRUE(done.ok()) << done.error().render();
  EXPECT_EQ(ran("first"), "https://torvane.cz/a b\n");
  EXPECT_EQ(ran("gio"), "open https://torvane.cz/a b\n");
  EXPECT_EQ(ran("last"), std::nullopt);
  // None of them worked: the last one's failure, under the route's text.
  auto failed = test::run_task(open_with_desktop(url, {{opener("a", 1)}, {opener("b", 2)}}));
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().render();
  EXPECT_NE(text.find("Odkaz se nepodařilo otevřít"), std::string::npos) << text;
  // "b" ended with 2, "a" with 1: the status in the text belongs to the last one tried.
  EXPECT_NE(text.find("2"), std::string::npos) << text;
  // With no opener to try the result is a failure, not a success with nothing done.
  EXPECT_FALSE(test::run_task(open_with_desktop(url, {})).ok());
}

TEST_F(DesktopOpeners, OneThatKeepsRunningIsEndedAndCountsAsOpened) {
  const fs::path script = home_.root() / "foreground";
  // exec replaces the shell with sleep, so the program being waited for is the sleep itself and no
  // child of a shell stays behind.
  ASSERT_TRUE(write_file_atomic(script, "#!/bin/sh\nexec sleep 120\n", 0755));
  const auto began = std::chrono::steady_clock::now();
  auto done = test::run_task(open_with_desktop("https://torvane.cz/", {{script.string()}, {opener("next", 0)}}, 300ms));
  EXPECT_TRUE(done.ok()) << done.error().render();
  // The limit lies far above the 300 ms wait, for slow machines, and far below the 120 s sleep, so
  // passing it shows that the opener was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(ran("next"), std::nullopt);
}

TEST_F(BridgeActions, MediaCommandsReachThePlayer) {
  test::PrivateBus bus;
  // Without dbus-daemon there is no bus to test on, so the test is skipped and does not fail.
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon did not start";
  auto media = media::MediaModule::create(media::MediaDeps{[&] { return std::optional<std::string>(bus.address()); },
                                                           std::chrono::milliseconds(2000)});
  std::vector<std::optional<double>> values;
  start({}, [&](BridgeDeps& d) {
    // The real media module does the work. The wrapper only notes the value the route parsed, and
    // drops its lock before the call into the module.
    d.routes.media_control = [&, media](const std::string& command, std::optional<double> value,
                                        std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        values.push_back(value);
      }
      return media->media_control(command, value, std::nullopt, stop);
    };
  });
  // Nothing playing: media_control's own error.
  const json none = post("/media/command", R"({"command": "next"})", 400);
  EXPECT_TRUE(none.contains("error")) << none;
  test::FakeMprisPlayer player(bus.address(), "vlc");
  ASSERT_TRUE(player.ok());
  // The values are GVariant text. MPRIS gives the length in microseconds, so this track lasts 180
  // seconds; its SetPosition call also needs the track id, and CanSeek says whether seeking is
  // possible at all.
  player.set("PlaybackStatus", "'Playing'");
  player.set("Metadata", "{'mpris:trackid': <objectpath '/t/1'>, 'mpris:length': <int64 180000000>}");
  player.set("CanSeek", "true");
  // The value counts only as a JSON number: the text "42" reaches the operation as no value, and
  // "next" is carried out all the same.
  struct Case {
    std::string body;
    std::optional<double> value;
  } cases[] = {
      {R"({"command": "playPause"})", std::nullopt},
      {R"({"command": "next", "value": "42"})", std::nullopt},
      {R"({"command": "seek", "value": 42})", 42.0},
      {R"({"command": "seek", "value": 1.5})", 1.5},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/media/command", c.body), (json{{"ok", true}})) << c.body;
  {
    std::lock_guard lock(mutex_);
    // Five calls: the "next" that failed with nothing playing, then the four cases. That first
    // call is why the cases are compared with values[i + 1].
    ASSERT_EQ(values.size(), 5u);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(values[i + 1], cases[i].value) << cases[i].body;
  }
  const auto calls = player.calls();
  // Guards the two indexed reads below. The calls made for the seeks are not compared here.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "PlayPause()");
  EXPECT_EQ(calls[1], "Next()");
  // An unknown command fails with media_control's text.
  EXPECT_TRUE(post("/media/command", R"({"command": "rewind"})", 400).contains("error"));
  EXPECT_TRUE(post("/media/command", "{}", 400).contains("error"));
  // The module is stopped while the private bus and the player still exist; both are destroyed
  // when the test ends.
  media->stop(5s);
}

}  // namespace
}  // namespace zarvo::bridge
