// The social service of FakeSocial as a process of its own, for the page's
// end-to-end tests, with the friends, messages, party and announcements of
// one signed-in player kept as the service keeps them. Test-only.
//
//   zarvo-fake-social <endpoints.json>
// writes the endpoints file (every other role off this machine's reach),
// prints "ready", then takes one command a line on its standard input and
// answers "ok" (or "error: ...") after each:
//   friend <uuid> <online 0|1> <name>      a friend of the player
//   player <token> <uuid> <name>           another player the service knows by that token (a host of a world)
//   incoming <uuid> <name>                 a friend request to the player
//   outgoing <uuid> <name>                 a request the player sent
//   befriend <name>                        a request to this name makes friends at once
//   history <from-uuid> <count>            that many text messages from a friend, one a minute
//   message <from-uuid> <id> <text>        a message from a friend: kept and pushed as an event
//   card <from-uuid> <id> <kind> <meta-json> [text]
//                                          a message of another kind (clip, pack, invite, world), kept and pushed
//   sharedclip <below> <file>              a shared clip at the player pages' <below>, served with the file's bytes
//   push <json>                            one event on the live socket, as the service sends it
//   drop                                   cuts the live socket (the client reconnects)
//   post <id> <text>                       an announcement (newest first); "\n" in text is a line break
//   canpost <0|1>                          whether the player may post announcements
//   party <json>                           GET /party answers {party, invites} from now on
//   profile <json>                         the player's stored profile
//   feedclip <json>                        a clip another player published to the feed:
//                                          {id, ownerName, title, description, hashtags,
//                                          tags, durationMs, likes, thumb, url}
//   publishfail <0|1>                      POST /clips/publish answers 500 from now on
// and these answer one JSON line instead of "ok":
//   requests <prefix>   requests that reached service paths starting with prefix:
//                       [{method, path, body}] (paths without the service's base)
//   ca                  the test CA's file, for ZARVO_EXTRA_CA_FILE
//   uploads             files received on /upload: [{name, size, sha256}]
//   worlds              announced worlds: [{id, loader, mc, name, online, owner}]
//   published           feed entries so far, oldest first (the bodies of POST /clips/publish,
//                       with the id, owner and time the feed gave them)
// The clip feed keeps what POST /clips/publish stored: GET /clips/feed pages
// (20 a page, newest first) through the listed entries, or the player's own
// with mine=true (unlisted ones only by their link), filtered by hashtag and by player (owner or tagged); a like
// toggles the player's like; only the owner deletes; a report is kept.
// It ends at the end of its input.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_social/fake_social.hpp"
#include "support/line_program.hpp"

using nlohmann::json;
using zarvo::testing::FakeRequest;
using zarvo::testing::FakeResponse;
using zarvo::testing::FakeSocial;

namespace {

std::string rest_of(std::istringstream& in) {
  std::string s;
  std::getline(in >> std::ws, s);
  return s;
}

std::string pct_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Model {
  std::mutex mutex;
  json friends = json::array();
  json incoming = json::array();
  json outgoing = json::array();
  std::string befriend;
  json messages = json::array();  // oldest first
  json posts = json::array();     // newest first
  bool can_post = false;
  json party = json{{"party", nullptr}, {"invites", json::array()}};
  json profile = json::object();
  int64_t clock = 1'700'000'000;
  int seq = 0;
  // The clip feed, newest first; likes by player name.
  json feed = json::array();
  std::map<std::string, std::set<std::string>> likes;
  bool publish_fails = false;
};

// One query parameter's decoded value ("" when absent).
std::string query_param(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) {
      std::string v = pair.substr(key.size() + 1);
      for (char& c : v)
        if (c == '+') c = ' ';
      return pct_decode(v);
    }
    at = end + 1;
  }
  return "";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same name, ignoring case and a leading "#" or "@".
bool same_name(std::string a, std::string b) {
  for (std::string* s : {&a, &b})
    if (!s->empty() && (s->front() == '#' || s->front() == '@')) s->erase(0, 1);
  return lower(a) == lower(b);
}

bool lists_name(const json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& x : list)
    if (x.is_string() && same_name(x.get<std::string>(), name)) return true;
  return false;
}

json texts(const json& v) {
  json out = json::array();
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x);
  return out;
}

json body_of(const FakeRequest& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// The query about uploads; none for any other command.
std::optional<std::string> upload_query(const FakeSocial& social, const std::string& cmd) {
  if (cmd == "uploads") {
    json out = json::array();
    for (const auto& u : social.uploads()) out.push_back({{"name", u.name}, {"size", u.size}, {"sha256", u.sha256}});
    return out.dump();
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvo-fake-social <endpoints.json>\n");
    return 2;
  }
  FakeSocial social;
  auto& server = social.server();
  const std::string base = FakeSocial::kBase;
  Model m;

  // The player is whoever holds a token the service issued: the token names them.
  auto who = [&social](const FakeRequest& r) -> std::optional<std::pair<std::string, std::string>> {
    const std::string auth = r.header("authorization");
    if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
    const std::string token = auth.substr(7);
    for (const auto& t : social.tokens())
      if (t == token) return std::make_pair(std::string("off-1"), token.substr(token.find('=') + 1));
    return std::nullopt;
  };
  auto authed = [&](const FakeRequest& r, auto then) {
    auto p = who(r);
    if (!p) return FakeResponse::json(R"({"error":"not signed in"})", 401);
    std::lock_guard lock(m.mutex);
    return then(p->first, p->second);
  };
  auto reply = [](const json& j) { return FakeResponse::json(j.dump()); };

  server.route("GET", base + "/me", [&](const FakeRequest& r) {
    return authed(r, [&](const std::string& uuid, const std::string& name) {
      return reply({{"uuid", uuid}, {"name", name}, {"created", 1'690'000'000}, {"profile", m.profile}});
    });
  });
  server.route("PUT", base + "/me", [&](const FakeRequest& r) {
    return authed(r, [&](const std::string& uuid, const std::string& name) {
      m.profile = body_of(r);
      return reply({{"uuid", uuid}, {"name", name}, {"created", 1'690'000'000}, {"profile", m.profile}});
    });
  });
  server.route("GET", base + "/friends", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) { return reply({{"friends", m.friends}, {"incoming", m.incoming}, {"outgoing", m.outgoing}}); });
  });
  server.route("POST", base + "/friends/request", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) {
      const std::string name = body_of(r).value("name", "");
      if (!m.befriend.empty() && name == m.befriend) {
        m.friends.push_back({{"uuid", "u-" + name}, {"name", name}, {"online", false}, {"lastSeen", m.clock}, {"unread", 0}, {"profile", json::object()}});
        return reply({{"status", "friends"}});
      }
      m.outgoing.push_back({{"uuid", "u-" + name}, {"name", name}});
      return reply({{"status", "pending"}});
    });
  });
  server.route("POST", base + "/friends/respond", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) {
      json b = body_of(r);
      const std::string uuid = b.value("uuid", "");
      json left = json::array();
      for (auto& q : m.incoming) {
        if (q.value("uuid", "") != uuid) left.push_back(q);
        else if (b.value("accept", false))
          m.friends.push_back({{"uuid", uuid}, {"name", q["name"]}, {"online", true}, {"presence", {{"state", "online"}}}, {"lastSeen", m.clock}, {"unread", 0}, {"profile", json::object()}});
      }
      m.incoming = left;
      return reply({{"ok", true}});
    });
  });
  server.route("POST", base + "/friends/remove", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) {
      const std::string uuid = body_of(r).value("uuid", "");
      for (json* list : {&m.friends, &m.outgoing}) {
        json left = json::array();
        for (auto& f : *list)
          if (f.value("uuid", "") != uuid) left.push_back(f);
        *list = left;
      }
      return reply({{"ok", true}});
    });
  });
  server.route("POST", base + "/messages", [&](const FakeRequest& r) {
    return authed(r, [&](const std::string& uuid, auto&) {
      json b = body_of(r);
      json msg{{"id", "s" + std::to_string(++m.seq)}, {"from", uuid}, {"to", b.value("to", "")}, {"kind", b.value("kind", "text")},
               {"body", b.value("body", "")}, {"meta", b.contains("meta") ? b["meta"] : json(nullptr)}, {"created", m.clock += 5}};
      m.messages.push_back(msg);
      return reply(msg);
    });
  });
  // GET /messages/{uuid}[?before=id]: pages of up to 60, oldest first.
  server.prefix_route("GET", base + "/messages/", [&](const FakeRequest& r) {
    return authed(r, [&](const std::string& me, auto&) {
      const std::string other = pct_decode(r.path.substr(base.size() + std::string("/messages/").size()));
      std::string before;
      if (r.query.rfind("before=", 0) == 0) before = pct_decode(r.query.substr(7));
      json mine = json::array();
      for (auto& msg : m.messages) {
        if (!before.empty() && msg.value("id", "") == before) break;
        const std::string from = msg.value("from", ""), to = msg.value("to", "");
        if ((from == other && to == me) || (from == me && to == other)) mine.push_back(msg);
      }
      json page = json::array();
      const size_t start = mine.size() > 60 ? mine.size() - 60 : 0;
      for (size_t i = start; i < mine.size(); ++i) page.push_back(mine[i]);
      for (auto& f : m.friends)
        if (f.value("uuid", "") == other) f["unread"] = 0;
      return reply({{"messages", page}});
    });
  });
  server.route("GET", base + "/party", [&](const FakeRequest& r) { return authed(r, [&](auto&, auto&) { return reply(m.party); }); });
  for (const char* action : {"/party/accept", "/party/decline", "/party/leave", "/party/kick", "/party/invite"})
    server.route("POST", base + action, [&](const FakeRequest& r) { return authed(r, [&](auto&, auto&) { return reply({{"ok", true}}); }); });
  server.route("GET", base + "/announcements", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) { return reply({{"posts", m.posts}, {"canPost", m.can_post}}); });
  });
  server.route("POST", base + "/announcements", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, const std::string& name) {
      json post{{"id", "a" + std::to_string(++m.seq)}, {"body", body_of(r).value("body", "")}, {"author", name}, {"created", m.clock += 5}, {"likes", 0}, {"liked", false}};
      m.posts.insert(m.posts.begin(), post);
      return reply(post);
    });
  });
  server.prefix_route("POST", base + "/announcements/", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) {
      // /announcements/{id}/like
      std::string rest = r.path.substr(base.size() + std::string("/announcements/").size());
      const std::string id = pct_decode(rest.substr(0, rest.find('/')));
      for (auto& p : m.posts)
        if (p.value("id", "") == id) {
          p["likes"] = p.value("likes", 0) + (p.value("liked", false) ? -1 : 1);
          p["liked"] = !p.value("liked", false);
          return reply({{"likes", p["likes"]}, {"liked", p["liked"]}});
        }
      return FakeResponse::json(R"({"error":"not found"})", 404);
    });
  });
  server.prefix_route("DELETE", base + "/announcements/", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) {
      const std::string id = pct_decode(r.path.substr(base.size() + std::string("/announcements/").size()));
      json left = json::array();
      for (auto& p : m.posts)
        if (p.value("id", "") != id) left.push_back(p);
      m.posts = left;
      return reply({{"ok", true}});
    });
  });

  // The clip feed. A feed entry as the page reads it, for the player `me`.
  auto feed_view = [&m](const json& e, const std::string& me) {
    const std::string id = e.value("id", "");
    return json{{"id", id}, {"title", e.value("title", "")}, {"description", e.value("description", "")},
                {"ownerName", e.value("ownerName", "")}, {"created", e.value("created", int64_t{0})},
                {"hashtags", texts(e.value("hashtags", json::array()))}, {"tags", texts(e.value("tags", json::array()))},
                {"likes", m.likes[id].size()}, {"liked", m.likes[id].count(me) > 0}, {"mine", e.value("ownerName", "") == me},
                {"thumb", e.value("thumb", "")}, {"url", e.value("url", "")},
                {"duration", static_cast<double>(e.value("durationMs", int64_t{0})) / 1000.0}};
  };
  auto find_clip = [&m](const std::string& id) -> json* {
    for (auto& e : m.feed)
      if (e.value("id", "") == id) return &e;
    return nullptr;
  };
  server.route("POST", base + "/clips/publish", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, const std::string& name) {
      if (m.publish_fails) return FakeResponse::json(R"({"error":"error"})", 500);
      json b = body_of(r);
      if (!b.contains("url") || !b["url"].is_string()) return FakeResponse::json(R"({"error":"error"})", 400);
      const std::string id = "f" + std::to_string(++m.seq);
      json entry = b;
      entry["id"] = id;
      entry["ownerName"] = name;
      entry["created"] = static_cast<int64_t>(std::time(nullptr));
      m.feed.insert(m.feed.begin(), entry);
      return reply({{"id", id}, {"url", b["url"]}, {"shareUrl", server.url("/torvane/u/" + name + "/" + id)}});
    });
  });
  server.route("GET", base + "/clips/feed", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, const std::string& name) {
      const std::string hashtag = query_param(r.query, "hashtag"), player = query_param(r.query, "player");
      const bool mine = query_param(r.query, "mine") == "true";
      size_t offset = 0;
      try {
        offset = std::stoul(query_param(r.query, "offset"));
      } catch (const std::exception&) {
      }
      json page = json::array();
      size_t seen = 0;
      for (const auto& e : m.feed) {
        // An unlisted clip is reached only by its link, never through the feed.
        if (e.value("unlisted", false) || (mine && e.value("ownerName", "") != name)) continue;
        if (!hashtag.empty() && !lists_name(e.value("hashtags", json::array()), hashtag)) continue;
        if (!player.empty() && !same_name(e.value("ownerName", ""), player) && !lists_name(e.value("tags", json::array()), player)) continue;
        if (seen++ < offset) continue;
        if (page.size() == 20) break;
        page.push_back(feed_view(e, name));
      }
      return reply({{"clips", page}});
    });
  });
  server.route("POST", base + "/clips/like", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, const std::string& name) {
      const std::string id = body_of(r).value("id", "");
      if (!find_clip(id)) return FakeResponse::json(R"({"error":"not found"})", 404);
      auto& by = m.likes[id];
      if (!by.erase(name)) by.insert(name);
      return reply({{"likes", by.size()}, {"liked", by.count(name) > 0}});
    });
  });
  server.route("POST", base + "/clips/report", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, auto&) {
      json b = body_of(r);
      if (!find_clip(b.value("id", ""))) return FakeResponse::json(R"({"error":"not found"})", 404);
      if (!b.contains("reason") || !b["reason"].is_string() || b["reason"].get<std::string>().empty())
        return FakeResponse::json(R"({"error":"error"})", 400);
      return FakeResponse::json("null");
    });
  });
  server.route("POST", base + "/clips/delete", [&](const FakeRequest& r) {
    return authed(r, [&](auto&, const std::string& name) {
      const std::string id = body_of(r).value("id", "");
      json* e = find_clip(id);
      if (!e) return FakeResponse::json(R"({"error":"not found"})", 404);
      if (e->value("ownerName", "") != name) return FakeResponse::json(R"({"error":"forbidden"})", 403);
      json left = json::array();
      for (auto& x : m.feed)
        if (x.value("id", "") != id) left.push_back(x);
      m.feed = left;
      m.likes.erase(id);
      return FakeResponse::json("null");
    });
  });

  json file = zarvo::testing::endpoints_off(server.base_url());
  file["social.base"] = server.url(base);
  file["social.ws"] = "wss://127.0.0.1:" + std::to_string(server.port()) + base + "/ws";
  file["social.relay"] = "wss://127.0.0.1:" + std::to_string(server.port()) + FakeSocial::kRelay;
  file["mojang.sessionserver"] = server.base_url();
  file["zarvo.player_pages"] = server.url("/torvane/u/");
  file["torvane.player_pages"] = server.url("/u/");

  const int code = zarvo::testing::serve_lines(argv[1], file, [&](const std::string& cmd, std::istringstream& in) -> std::string {
    if (cmd == "ca") return json(zarvo::testing::FakeServer::ca_file()).dump();
    if (auto answer = upload_query(social, cmd)) return *answer;
    if (cmd == "requests") {
      std::string prefix;
      in >> prefix;
      json seen = json::array();
      for (const auto& r : server.requests()) {
        if (r.path.rfind(base, 0) != 0) continue;
        const std::string path = r.path.substr(base.size());
        if (path.rfind(prefix, 0) != 0) continue;
        auto body = json::parse(r.body, nullptr, false);
        seen.push_back({{"method", r.method}, {"path", path + (r.query.empty() ? "" : "?" + r.query)}, {"body", body.is_discarded() ? json(nullptr) : body}});
      }
      return seen.dump();
    }
    if (cmd == "worlds") {
      json out = json::array();
      for (const auto& w : social.worlds())
        out.push_back({{"id", w.id}, {"loader", w.loader}, {"mc", w.mc}, {"name", w.name}, {"online", w.online}, {"owner", w.owner}});
      return out.dump();
    }
    if (cmd == "player") {
      std::string token, uuid;
      in >> token >> uuid;
      social.add_player(token, uuid, rest_of(in));
      return "ok";
    }
    if (cmd == "drop") {
      server.ws_drop();
      return "ok";
    }
    if (cmd == "push") {
      const std::string text = rest_of(in);
      if (json::parse(text, nullptr, false).is_discarded()) return "error: push <json>";
      server.ws_push_text(text);
      return "ok";
    }
    std::lock_guard lock(m.mutex);
    // The feed is this program's own (its routes replace the library's), oldest first.
    if (cmd == "published") return json(json::array_t(m.feed.rbegin(), m.feed.rend())).dump();
    if (cmd == "friend") {
      std::string uuid, name;
      int online = 0;
      in >> uuid >> online;
      name = rest_of(in);
      m.friends.push_back({{"uuid", uuid}, {"name", name}, {"online", online != 0}, {"presence", online ? json{{"state", "online"}} : json(nullptr)},
                           {"lastSeen", m.clock - 3600}, {"unread", 0}, {"profile", json::object()}});
    } else if (cmd == "incoming" || cmd == "outgoing") {
      std::string uuid;
      in >> uuid;
      (cmd == "incoming" ? m.incoming : m.outgoing).push_back({{"uuid", uuid}, {"name", rest_of(in)}});
    } else if (cmd == "befriend") {
      m.befriend = rest_of(in);
    } else if (cmd == "history") {
      std::string from;
      int count = 0;
      in >> from >> count;
      for (int i = 1; i <= count; ++i)
        m.messages.push_back({{"id", "h" + std::to_string(i)}, {"from", from}, {"to", "off-1"}, {"kind", "text"},
                              {"body", "zpráva " + std::to_string(i)}, {"meta", nullptr}, {"created", m.clock += 60}});
    } else if (cmd == "message") {
      std::string from, id;
      in >> from >> id;
      json msg{{"id", id}, {"from", from}, {"to", "off-1"}, {"kind", "text"}, {"body", rest_of(in)}, {"meta", nullptr}, {"created", m.clock += 5}};
      m.messages.push_back(msg);
      for (auto& f : m.friends)
        if (f.value("uuid", "") == from) f["unread"] = f.value("unread", 0) + 1;
      server.ws_push_text(json{{"type", "message"}, {"message", msg}}.dump());
    } else if (cmd == "card") {
      std::string from, id, kind, meta_text;
      in >> from >> id >> kind >> meta_text;
      auto meta = json::parse(meta_text, nullptr, false);
      if (meta.is_discarded() || !meta.is_object()) return "error: card <from> <id> <kind> <meta-json> [text]";
      json msg{{"id", id}, {"from", from}, {"to", "off-1"}, {"kind", kind}, {"body", rest_of(in)}, {"meta", meta}, {"created", m.clock += 5}};
      m.messages.push_back(msg);
      server.ws_push_text(json{{"type", "message"}, {"message", msg}}.dump());
    } else if (cmd == "sharedclip") {
      std::string below, path;
      in >> below >> path;
      std::ifstream f(path, std::ios::binary);
      if (!f) return "error: cannot read " + path;
      social.add_shared_clip(below, std::string(std::istreambuf_iterator<char>(f), {}));
    } else if (cmd == "post") {
      std::string id;
      in >> id;
      std::string text = rest_of(in);
      for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
      m.posts.insert(m.posts.begin(), json{{"id", id}, {"body", text}, {"author", "Zarvo"}, {"created", m.clock += 5}, {"likes", 0}, {"liked", false}});
    } else if (cmd == "canpost") {
      int on = 0;
      in >> on;
      m.can_post = on != 0;
    } else if (cmd == "party" || cmd == "profile") {
      auto j = json::parse(rest_of(in), nullptr, false);
      if (j.is_discarded()) return "error: " + cmd + " <json>";
      (cmd == "party" ? m.party : m.profile) = j;
    } else if (cmd == "feedclip") {
      auto j = json::parse(rest_of(in), nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("id")) return "error: feedclip <json with id>";
      if (!j.contains("created")) j["created"] = static_cast<int64_t>(std::time(nullptr)) - 3600;
      m.feed.insert(m.feed.begin(), j);
      const int n = j.value("likes", 0);
      for (int i = 0; i < n; ++i) m.likes[j.value("id", "")].insert("fan-" + std::to_string(i));
    } else if (cmd == "publishfail") {
      int on = 0;
      in >> on;
      m.publish_fails = on != 0;
    } else {
      return "error: unknown command " + cmd;
    }
    return "ok";
  });
  server.stop();
  return code;
}
