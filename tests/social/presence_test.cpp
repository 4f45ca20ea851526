// Presence, do-not-disturb, typing and the party warp.
#include "social/fixture.hpp"

namespace zarvo::social {
namespace {

// Builds the presence of a running game. server is Json and not a string so that a test can also
// pass null, meaning in a game but on no server.
Json playing(Json server) {
  return Json{{"state", "playing"}, {"instance", "Pack"}, {"mc", "1.20.1"}, {"loader", "fabric"}, {"server", server}};
}

// Follows do-not-disturb from the command to three places: the event for the page, the stored
// presence and the frame on the socket. The last of these arrives later, so it is polled.
TEST_F(SocialTest, PresenceCarriesDoNotDisturbAndGoesOutOverTheSocket) {
  offline_with_token();
  signed_in_with_socket();
  // Gives the newest frame, or a null value while there is none. Indexing that null just yields
  // null again, so the waits below may start before the first frame arrives.
  auto sent = [&] {
    auto got = fake_.server().ws_received();
    return got.empty() ? Json() : Json::parse(got.back());
  };
  // A caller's own dnd is replaced by the test at the moment of the set.
  Json mine = playing("mc.example.org");
  mine["dnd"] = true;
  social_->set_presence(mine);
  // Waits for the playing state first, because a frame with the default presence may still be the
  // newest one when set_presence returns.
  ASSERT_TRUE(test::wait_until([&] { return sent()["presence"]["state"] == "playing"; }));
  // No period has been set yet, so the test gives false and overwrites the caller's true.
  EXPECT_EQ(sent()["presence"]["dnd"], false);

  struct Case {
    int64_t until;
    bool on;
  };
  // Read from the fake wall clock that the service compares against, so now - 1 is surely past and
  // now + 60'000 surely ahead.
  const int64_t now = now_ms_.load();
  // -1 is on although it lies before now, so it is treated apart from ordinary times, and 0 is
  // off. The row that is on for 60 seconds comes last because the check after the loop needs a
  // running period.
  for (Case c : {Case{-1, true}, Case{0, false}, Case{now - 1, false}, Case{now + 60'000, true}}) {
    ASSERT_TRUE(call("social_set_dnd", {{"until", c.until}}).ok);
    // The event is already there when the command returns, so unlike the frame it needs no wait.
    EXPECT_EQ(social_->events_after(0).second.back(), (Json{{"type", "dnd"}, {"on", c.on}})) << c.until;
    EXPECT_EQ(social_->presence()["dnd"], c.on) << c.until;
    ASSERT_TRUE(test::wait_until([&] { return sent()["presence"]["dnd"] == c.on; })) << c.until;
  }
  // The period runs out by itself: the stored value keeps the last test.
  now_ms_ += 120'000;
  // The clock is now 120 seconds past now, and the period ended after 60. dnd_active() compares
  // with the clock at each call, while the stored presence changes only when something sets it.
  EXPECT_FALSE(social_->dnd_active());
  EXPECT_EQ(social_->presence()["dnd"], true);
  // until must be a whole number that fits 64 signed bits: a fraction, a text, a missing entry and
  // 1e19, which is above the maximum of about 9.2e18, are refused.
  for (Json bad : {Json{{"until", 1.5}}, Json{{"until", "soon"}}, Json::object(), Json{{"until", 1e19}}})
    EXPECT_FALSE(call("social_set_dnd", bad).ok) << bad.dump();
}

// One step of the presence under a server report. In after_server an empty optional and a Json
// null differ: the first means the report was ignored, the second that the server entry was set to
// null.
struct ServerCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  Json stored;                        // the presence before
  std::optional<std::string> server;  // reported by the companion mod
  std::optional<Json> after_server;   // the server entry sent, none: nothing changed
};

class PresenceServer : public SocialTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(PresenceServer, FollowsTheCompanionModOnlyWhilePlaying) {
  const ServerCase& c = GetParam();
  social_->set_presence(c.stored);
  // Read back instead of using c.stored, because set_presence adds its own dnd entry.
  const Json before = social_->presence();
  social_->set_presence_server(c.server);
  if (!c.after_server) {
    // Compares the whole presence, so an ignored report may not add a key either, such as a null
    // server where there was none.
    EXPECT_EQ(social_->presence(), before);
  } else {
    EXPECT_EQ(social_->presence()["server"], *c.after_server);
  }
}

// A report counts only in the playing state and only if it differs from the entry. A missing entry
// compares equal to null, so "no server" changes nothing there, while it turns "a.org" into null.
INSTANTIATE_TEST_SUITE_P(
    Social, PresenceServer,
    ::testing::Values(ServerCase{"online_ignores", Json{{"state", "online"}}, "a.org", std::nullopt},
                      ServerCase{"same_server_ignored", playing("a.org"), "a.org", std::nullopt},
                      ServerCase{"none_while_null_ignored", playing(nullptr), std::nullopt, std::nullopt},
                      ServerCase{"none_while_missing_ignored", Json{{"state", "playing"}}, std::nullopt, std::nullopt},
                      ServerCase{"none_clears", playing("a.org"), std::nullopt, Json(nullptr)},
                      ServerCase{"new_server", playing("a.org"), "b.org", Json("b.org")},
                      ServerCase{"first_server", playing(nullptr), "b.org", Json("b.org")}),
    [](const auto& info) { return std::string(info.param.name); });

// The warp takes its target from two sources: a world the player hosts comes first, then the
// server in the presence, and that one only while playing. With neither, the command fails before
// anything is sent.
TEST_F(SocialTest, PartyWarpChoosesTheWorldThenTheServer) {
  english();
  offline_with_token();
  ASSERT_TRUE(call("social_login").ok);
  // Looks at the newest warp only, since the log keeps growing through the test.
  auto warp_body = [&] {
    auto reqs = fake_.requests("/party/warp");
    return reqs.empty() ? Json() : Json::parse(reqs.back().body);
  };

  // Neither: the party text, nothing sent.
  for (Json p : {Json{{"state", "online"}}, playing(nullptr), Json{{"state", "online"}, {"server", "a.org"}}}) {
    // The three presences fail for different reasons: no game, a game on no server, and a server
    // entry without the playing state. The last shows that the address alone is not enough.
    social_->set_presence(p);
    auto r = call("party_warp_here");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), "Join a server or open your world to friends first — then you can bring the whole party");
  }
  EXPECT_TRUE(fake_.requests("/party/warp").empty());

  social_->set_presence(playing("a.org"));
  auto r = call("party_warp_here");
  ASSERT_TRUE(r.ok) << r.text();
  // The service's reply is handed on to the page as it came.
  EXPECT_EQ(r.value, (Json{{"warped", 2}}));
  EXPECT_EQ(warp_body(), (Json{{"target",
                                {{"kind", "server"}, {"address", "a.org"}, {"mc", "1.20.1"}, {"loader", "fabric"}, {"instance", "Pack"}}}}));

  {
    // hosted_ is changed under the fixture's mutex because service code on another thread may be
    // reading it.
    std::lock_guard lock(mutex_);
    hosted_ = HostedWorld{"w-1", "My World"};
  }
  // The presence still says playing on a.org, yet the hosted world wins. Its target carries the
  // world's id and name in place of the address and the instance.
  ASSERT_TRUE(call("party_warp_here").ok);
  EXPECT_EQ(warp_body(), (Json{{"target", {{"kind", "world"}, {"world", "w-1"}, {"name", "My World"}, {"mc", "1.20.1"}, {"loader", "fabric"}}}}));

  // Entries the presence lacks go as null.
  social_->set_presence(Json{{"state", "online"}});
  // A hosted world is enough by itself: the state is only "online" here and the warp still goes
  // out.
  ASSERT_TRUE(call("party_warp_here").ok);
  EXPECT_EQ(warp_body(), (Json{{"target", {{"kind", "world"}, {"world", "w-1"}, {"name", "My World"}, {"mc", nullptr}, {"loader", nullptr}}}}));
}

// The flag selects the language, true for English and false for Czech. Codes are looked up by
// exact text, and one without an entry comes back unchanged in both languages.
TEST(SocialErrorText, EveryCodeInBothLanguages) {
  struct Row {
    const char* code;
    const char* en;
    const char* cs;
  };
  // Several codes may share a text: "not signed in" and "session expired" both ask for a new
  // sign-in. The name rule is listed with an en dash in "3–16", so the same sentence with a hyphen
  // is not found.
  const Row rows[] = {
      {"that's you", "That's you :)", "To jsi ty :)"},
      {"not signed in", "Your session expired, sign in again", "Přihlášení vypršelo, přihlas se znovu"},
      {"session expired", "Your session expired, sign in again", "Přihlášení vypršelo, přihlas se znovu"},
      {"already friends", "You're already friends", "Už jste přátelé"},
      {"the party is full", "The party is full (max 8)", "Party je plná (max 8)"},
      {"the invite expired", "The invite expired", "Pozvánka už neplatí"},
      {"file is over 300 MB", "The file is over 300 MB", "Soubor je větší než 300 MB"},
      {"already in your party", "Already in your party", "Už je v tvojí party"},
      {"wrong name or password", "Wrong password", "Špatné heslo"},
      {"that name is already taken",
       "That name is already taken — sign in with the password, or make an offline account with another name",
       "Tohle jméno už má někdo jiný — přihlas se heslem, nebo si udělej offline účet s jiným jménem"},
      {"you can only invite friends", "You can only invite friends to a party", "Do party můžeš pozvat jen přátele"},
      {"you can only message friends", "You can only message friends", "Psát můžeš jen přátelům"},
      {"only the party leader can do that", "Only the party leader can do that", "Tohle může jen vedoucí party"},
      {"Brimkit needs a Microsoft account", "Brimkit is only for accounts that own Minecraft (Microsoft).",
       "Brimkit je jen pro účty s koupeným Minecraftem (Microsoft)."},
      {"this player doesn't accept messages", "This player doesn't accept messages", "Tenhle hráč nepřijímá zprávy"},
      {"player doesn't use Torvane Client yet", "That player doesn't use Zarvo Client yet",
       "Tenhle hráč ještě nepoužívá Zarvo Client"},
      {"that name belongs to a premium account",
       "That name belongs to a premium (bought) account, so it can't be used offline. Add an offline account with another name.",
       "Tohle jméno patří prémiovému (koupenému) účtu, offline ho použít nejde. Přidej si offline účet s jiným jménem."},
      {"this player doesn't accept friend requests", "This player doesn't accept friend requests",
       "Tenhle hráč nepřijímá žádosti o přátelství"},
      {"too many attempts, try again in 10 minutes", "Too many attempts, try again in 10 minutes",
       "Moc pokusů, zkus to za 10 minut"},
      {"the password must have at least 6 characters", "The password needs at least 6 characters",
       "Heslo musí mít aspoň 6 znaků"},
      {"the name must be 3–16 letters, digits or _", "The name must be 3–16 letters, digits or _",
       "Jméno musí mít 3–16 znaků (písmena, číslice, _)"},
      {"this player only accepts friend requests from friends of friends",
       "This player only accepts friend requests from friends of friends",
       "Tenhle hráč přijímá žádosti jen od přátel svých přátel"},
      // Matched exactly: other case, a plain hyphen or an unknown word stay as they are.
      {"Session expired", "Session expired", "Session expired"},
      {"the name must be 3-16 letters, digits or _", "the name must be 3-16 letters, digits or _",
       "the name must be 3-16 letters, digits or _"},
      {"banned", "banned", "banned"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(social_error_text(r.code, true), r.en) << r.code;
    EXPECT_EQ(social_error_text(r.code, false), r.cs) << r.code;
  }
}

// Feeds hand-made responses to read_reply, so each pair of status and body is tested without a
// connection.
TEST_F(SocialTest, RepliesAreReadByStatusAndCode) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* text;  // the value's dump, or the error
  };
  english();
  // An empty 200 gives null, and a 204 gives null without its body being parsed, so "not json"
  // does no harm. For failures the error entry is used if it is a string; an empty body or
  // {"error":5} falls back to the plain word "error".
  for (Case c : {Case{200, "", true, "null"}, Case{204, "not json", true, "null"}, Case{200, R"({"a":1})", true, R"({"a":1})"},
                 Case{500, R"({"error":"the party is full"})", false, "The party is full (max 8)"},
                 Case{400, "", false, "error"}, Case{400, R"({"error":5})", false, "error"},
                 Case{403, R"({"error":"banned"})", false, "banned"}}) {
    net::HttpResponse resp;
    resp.status = c.status;
    resp.body = c.body;
    auto got = social_->read_reply(resp);
    // Has to stop the test on a mismatch, because the next line reads either the value or the
    // error and only one of them exists.
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    EXPECT_EQ(got.ok() ? got->dump() : got.error().render(), c.text) << c.body;
  }
}

}  // namespace
}  // namespace zarvo::social
