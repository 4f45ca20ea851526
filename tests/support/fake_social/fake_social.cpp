/*
 * Plays a social service and its sign-in from memory on top of a local fake server. The
 * constructor points the endpoint roles at that server and registers the routes. To sign in, a
 * client gets a serverId from /challenge, ties it to a profile through the join route and trades
 * it at /login for a token; the password routes issue one directly. Most other routes go through
 * authed(), which turns the token into a Player. Handlers and the test's own calls share state
 * under mutex_, and helpers that lock it themselves are called with it released.
 */
#include "support/fake_social/fake_social.hpp"

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "net/http.hpp"

namespace zarvo::testing {

namespace {
using nlohmann::json;

FakeResponse error_reply(int status, const std::string& code) { return FakeResponse::json(json{{"error", code}}.dump(), status); }

// Parses without throwing: a malformed body becomes JSON null, from which text() reads every key
// as empty.
json body_of(const FakeRequest& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? json() : parsed;
}

// A missing key, a value that is not a string and a body that is not an object all give "", so
// callers need no checks of their own.
std::string text(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}
}  // namespace

FakeSocial::FakeSocial() {
  // The addresses below carry the running server's port, so it starts first.
  server_.start();
  const std::string base = std::string(kBase);
  endpoints_.set("social.base", server_.url(base));
  endpoints_.set("social.ws", "wss://127.0.0.1:" + std::to_string(server_.port()) + base + "/ws");
  // The join route sits at the server's root and not below kBase, so this role gets the bare base
  // address.
  endpoints_.set("mojang.sessionserver", server_.base_url());
  endpoints_.set("zarvo.player_pages", server_.url("/torvane/u/"));
  endpoints_.set("torvane.player_pages", server_.url("/u/"));
  server_.websocket_route(base + "/ws");

  server_.route("GET", base + "/me", [this](const FakeRequest& r) {
    return authed(r, [this](const Player& p) { return FakeResponse::json(me(p).dump()); });
  });
  server_.route("GET", base + "/friends", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) {
      return FakeResponse::json(json::array({json{{"uuid", "f1"}, {"name", "Alex"}, {"online", true}}}).dump());
    });
  });
  server_.route("POST", base + "/party/warp", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json(R"({"warped":2})"); });
  });
  server_.route("PUT", base + "/me", [this](const FakeRequest& r) {
    return authed(r, [this, &r](const Player& p) {
      // Replaces the whole profile, with no merging. A body that does not parse is stored as null,
      // and me() then reports "profile": null.
      set_profile(p.uuid, body_of(r));
      return FakeResponse::json(me(p).dump());
    });
  });
  server_.route("PUT", base + "/skin", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json(R"({"ok":true})"); });
  });
  server_.route("DELETE", base + "/skin", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json(R"({"ok":true})"); });
  });
  for (const char* list : {"/pets", "/capes", "/skins"}) {
    // Capturing the list pointer by value is enough, as it points at a string literal that
    // outlives the loop.
    server_.route("GET", base + list, [this, list](const FakeRequest& r) {
      return authed(r, [this, list](const Player& p) {
        std::lock_guard lock(mutex_);
        if (fail_lists_) return error_reply(500, "error");
        // The three lists share one counter, so no two successful answers carry the same version
        // and a test can tell a fresh answer from a kept one. A scripted failure returns before
        // the counter moves.
        return FakeResponse::json(json{{"list", list}, {"for", p.name}, {"version", ++list_version_}}.dump());
      });
    });
  }
  server_.digest_bodies(base + "/upload");
  server_.route("POST", base + "/upload", [this](const FakeRequest& r) {
    return authed(r, [this, &r](const Player&) {
      // The service stores exactly the announced length.
      if (r.header("content-length") != std::to_string(r.body_size)) return error_reply(400, "error");
      // Exactly 314,572,800 bytes still passes; one more is refused.
      if (r.body_size > 300ull * 1024 * 1024) return error_reply(413, "file is over 300 MB");
      std::string name;
      const std::string q = r.query;
      if (q.rfind("name=", 0) == 0) {
        const std::string enc = q.substr(5);
        for (size_t i = 0; i < enc.size(); ++i) {
          // Decodes percent escapes: in "a%20b" the two digits give 0x20, a space, and i skips
          // them so that the loop goes on at "b". A '%' with fewer than two characters after it is
          // copied as it stands.
          if (enc[i] == '%' && i + 2 < enc.size()) {
            name.push_back(static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16)));
            i += 2;
          } else {
            name.push_back(enc[i]);
          }
        }
      }
      std::lock_guard lock(mutex_);
      // A scripted reply is sent after the size checks but before recording, so such an upload
      // does not show up in uploads().
      if (upload_script_) return FakeResponse::json(upload_script_->second, upload_script_->first);
      uploads_.push_back({name, r.body_size, r.body_sha256});
      // The number is taken after the push, so the first upload's address starts with "/files/1-".
      return FakeResponse::json(
          json{{"url", server_.url("/files/" + std::to_string(uploads_.size()) + "-" + name)}, {"size", r.body_size}}.dump());
    });
  });
  server_.route("POST", base + "/clips/publish", [this](const FakeRequest& r) {
    return authed(r, [this, &r](const Player& p) {
      json entry = body_of(r);
      std::lock_guard lock(mutex_);
      // Ids follow the list's size: c1, then c2. The id and player set here replace any the client
      // sent.
      entry["id"] = "c" + std::to_string(published_.size() + 1);
      entry["player"] = p.name;
      published_.push_back(entry);
      // Reading a missing url from entry gives null, so the reply then has "url": null; the stored
      // copy is not changed by this.
      return FakeResponse::json(json{{"id", entry["id"]}, {"url", entry["url"]}}.dump());
    });
  });
  server_.route("GET", base + "/clips/feed", [this](const FakeRequest& r) {
    return authed(r, [this](const Player&) {
      std::lock_guard lock(mutex_);
      return FakeResponse::json(json{{"clips", published_}}.dump());
    });
  });
  server_.route("POST", base + "/clips/like", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json(R"({"likes":1,"liked":true})"); });
  });
  server_.route("POST", base + "/clips/report", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json("null"); });
  });
  // Answers without touching published_, so the clip stays in the feed.
  server_.route("POST", base + "/clips/delete", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json("null"); });
  });
  // The assistant behind /modbot composes its answer elsewhere; here the
  // test scripts it. Only a signed-in player is answered.
  server_.route("POST", base + "/modbot", [this](const FakeRequest& r) {
    return authed(r, [this](const Player&) {
      std::lock_guard lock(mutex_);
      // The last reply repeats once the script runs out: with two replies, the third question uses
      // min(2, 1) = 1. An empty script would make size() - 1 wrap, which is why script_modbot()
      // puts in a default.
      const auto& [status, body] = modbot_script_[std::min(modbot_asked_, modbot_script_.size() - 1)];
      ++modbot_asked_;
      FakeResponse out = FakeResponse::json(body, status);
      out.bytes_per_second = modbot_rate_;
      return out;
    });
  });
  server_.route("GET", base + "/challenge", [this](const FakeRequest&) {
    // The id is not remembered here; /login accepts it only after a successful join has put it
    // into joined_.
    std::lock_guard lock(mutex_);
    return FakeResponse::json(json{{"serverId", "srv-" + std::to_string(++challenges_)}}.dump());
  });
  server_.route("POST", "/session/minecraft/join", [this](const FakeRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mutex_);
    // Clamped like the assistant's script: with {429, 204} the first join gets 429 and all later
    // ones 204.
    const int status = join_script_[std::min(joins_, join_script_.size() - 1)];
    ++joins_;
    // Only a 204 ties the serverId to a profile, so after a refused join /login still answers 401.
    if (status == 204) joined_[text(b, "serverId")] = text(b, "selectedProfile");
    if (status == 204) return FakeResponse::code(204);
    if (status == 403) return FakeResponse::json(R"({"error":"ForbiddenOperationException"})", 403);
    if (status == 429 && join_retry_after_) return FakeResponse::retry_after(429, *join_retry_after_);
    return FakeResponse::code(status);
  });
  server_.route("POST", base + "/login", [this](const FakeRequest& r) {
    json b = body_of(r);
    std::string uuid;
    {
      std::lock_guard lock(mutex_);
      auto it = joined_.find(text(b, "serverId"));
      if (it == joined_.end()) return error_reply(401, "not signed in");
      uuid = it->second;
      // Erased on use, so a serverId signs in once, even when the reply is scripted to carry no
      // token.
      joined_.erase(it);
      if (no_token_) return FakeResponse::json(json{{"uuid", uuid}, {"name", text(b, "name")}}.dump());
    }
    // issue() locks mutex_ itself, so the block above has to end first.
    const std::string token = issue(uuid, text(b, "name"));
    return FakeResponse::json(json{{"token", token}, {"uuid", uuid}, {"name", text(b, "name")}}.dump());
  });
  server_.route("POST", base + "/login/password", [this](const FakeRequest& r) {
    json b = body_of(r);
    std::string uuid;
    {
      std::lock_guard lock(mutex_);
      auto it = password_accounts_.find(text(b, "name"));
      // An unknown name and a wrong password get the same reply.
      if (it == password_accounts_.end() || it->second.first != text(b, "password"))
        return error_reply(401, "wrong name or password");
      uuid = it->second.second;
    }
    const std::string token = issue(uuid, text(b, "name"), true);
    return FakeResponse::json(json{{"token", token}, {"uuid", uuid}, {"name", text(b, "name")}}.dump());
  });
  server_.route("POST", base + "/register", [this](const FakeRequest& r) {
    json b = body_of(r);
    const std::string name = text(b, "name"), password = text(b, "password");
    // Checked before the name, so a short password for a taken name gives 400 and not 409.
    if (password.size() < 6) return error_reply(400, "the password must have at least 6 characters");
    std::string uuid;
    {
      std::lock_guard lock(mutex_);
      // The lookup and the insert share one lock, so two registrations of the same name cannot
      // both succeed.
      if (password_accounts_.count(name)) return error_reply(409, "that name is already taken");
      // Accounts from add_password_account() count too: with two present, the next uuid is off-3.
      uuid = "off-" + std::to_string(password_accounts_.size() + 1);
      password_accounts_[name] = {password, uuid};
    }
    const std::string token = issue(uuid, name, true);
    return FakeResponse::json(json{{"token", token}, {"uuid", uuid}, {"name", name}}.dump());
  });
  install_worlds();
}

FakeSocial::~FakeSocial() {
  // The handlers capture this, so the server stops while the members they use still exist.
  server_.stop();
}

// The "profile" key is missing until a profile has been stored for this uuid.
json FakeSocial::me(const Player& p) const {
  json out{{"uuid", p.uuid}, {"name", p.name}};
  if (auto kept = profile(p.uuid)) out["profile"] = std::move(*kept);
  return out;
}

void FakeSocial::set_profile(const std::string& uuid, json profile) {
  std::lock_guard lock(mutex_);
  profiles_[uuid] = std::move(profile);
}

std::optional<json> FakeSocial::profile(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  auto it = profiles_.find(uuid);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

// Each call adds a token and leaves earlier ones valid, so one player can hold several. The
// running number keeps them distinct even for the same name.
std::string FakeSocial::issue(const std::string& uuid, const std::string& name, bool offline) {
  std::lock_guard lock(mutex_);
  // Characters that must be encoded in a query, so the socket's address shows it.
  const std::string token = "sEcr3t+tok/" + std::to_string(++issued_) + "=" + name;
  by_token_[token] = {uuid, name, offline};
  tokens_.push_back(token);
  return token;
}

// Looks up the bearer token and answers 401 when the header or the token does not match. The
// Player is copied and the lock dropped before then() runs, because callbacks lock mutex_ again,
// directly or through me() and set_profile().
FakeResponse FakeSocial::authed(const FakeRequest& r, const std::function<FakeResponse(const Player&)>& then) {
  const std::string auth = r.header("authorization");
  Player p;
  {
    std::lock_guard lock(mutex_);
    // rfind at position 0 tests for the prefix, case included; 7 is the length of "Bearer ".
    auto it = auth.rfind("Bearer ", 0) == 0 ? by_token_.find(auth.substr(7)) : by_token_.end();
    if (it == by_token_.end()) return error_reply(401, "not signed in");
    p = it->second;
  }
  return then(p);
}

void FakeSocial::script_modbot(std::vector<std::pair<int, std::string>> replies) {
  std::lock_guard lock(mutex_);
  if (replies.empty()) replies.push_back({200, R"({"reply":"","picks":[]})"});
  modbot_script_ = std::move(replies);
  // The count restarts, so the next question gets the first of the new replies.
  modbot_asked_ = 0;
}

void FakeSocial::set_modbot_rate(size_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  modbot_rate_ = bytes_per_second;
}

// Signs a player in without any request. Reusing a token replaces its player, but tokens() then
// lists it twice.
void FakeSocial::add_player(const std::string& token, const std::string& uuid, const std::string& name) {
  std::lock_guard lock(mutex_);
  by_token_[token] = {uuid, name};
  tokens_.push_back(token);
}

void FakeSocial::add_offline_player(const std::string& token, const std::string& uuid, const std::string& name) {
  std::lock_guard lock(mutex_);
  by_token_[token] = {uuid, name, true};
  tokens_.push_back(token);
}

std::optional<FakeSocial::Player> FakeSocial::player_of(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return std::nullopt;
  return it->second;
}

// Overwrites the password and uuid of an account with the same name, where /register would refuse
// it.
void FakeSocial::add_password_account(const std::string& name, const std::string& password, const std::string& uuid) {
  std::lock_guard lock(mutex_);
  password_accounts_[name] = {password, uuid};
}

// Starts again from the first status. retry_after is used only for joins answered with 429.
void FakeSocial::script_join(std::vector<int> statuses, std::optional<std::string> retry_after) {
  std::lock_guard lock(mutex_);
  join_script_ = std::move(statuses);
  join_retry_after_ = std::move(retry_after);
  joins_ = 0;
}

void FakeSocial::login_without_token(bool on) {
  std::lock_guard lock(mutex_);
  no_token_ = on;
}

// Matches the full path below kBase, not a prefix. Joins lie outside kBase and are found with
// join_requests().
std::vector<FakeRequest> FakeSocial::requests(const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.path == std::string(kBase) + path) out.push_back(r);
  return out;
}

std::vector<FakeRequest> FakeSocial::join_requests() const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.path == "/session/minecraft/join") out.push_back(r);
  return out;
}

std::vector<FakeSocial::Upload> FakeSocial::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

// Replaces any earlier script and stays in force for later uploads, not just the next one.
void FakeSocial::script_upload(int status, std::string body) {
  std::lock_guard lock(mutex_);
  upload_script_.emplace(status, std::move(body));
}

std::vector<nlohmann::json> FakeSocial::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

void FakeSocial::add_shared_clip(const std::string& below, std::string bytes, bool cut) {
  FakeResponse resp = FakeResponse::ok(std::move(bytes), "video/mp4");
  // The size is read from resp.body because bytes has already been moved from. Half is rounded
  // down: 1001 bytes give 500.
  if (cut) resp.cut_after = resp.body.size() / 2;
  // Served under both player page prefixes set in the constructor, so either role finds the clip.
  server_.route("GET", "/torvane/u/" + below, resp);
  server_.route("GET", "/u/" + below, resp);
}

void FakeSocial::fail_lists(bool on) {
  std::lock_guard lock(mutex_);
  fail_lists_ = on;
}

std::vector<std::string> FakeSocial::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

// Copies only the roles whose address here differs from the default, so e keeps what it already
// had for the rest.
Endpoints& FakeSocial::point(Endpoints& e) const {
  for (const auto& [role, url] : Endpoints::defaults())
    if (std::string mine = endpoints_.at(role); mine != url) e.set(role, std::move(mine));
  return e;
}

}  // namespace zarvo::testing
