#include "support/fake_social/fake_social.hpp"

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "net/http.hpp"

namespace zarvo::testing {

namespace {
using nlohmann::json;

FakeResponse error_reply(int status, const std::string& code) { return FakeResponse::json(json{{"error", code}}.dump(), status); }

json body_of(const FakeRequest& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? json() : parsed;
}

std::string text(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}
}  // namespace

FakeSocial::FakeSocial() {
  server_.start();
  const std::string base = std::string(kBase);
  net::set_extra_ca_file_for_tests(FakeServer::ca_file());
  override_endpoint("social.base", server_.url(base));
  override_endpoint("social.ws", "wss://127.0.0.1:" + std::to_string(server_.port()) + base + "/ws");
  override_endpoint("mojang.sessionserver", server_.base_url());
  server_.websocket_route(base + "/ws");

  server_.route("GET", base + "/me", [this](const FakeRequest& r) {
    return authed(r, [](const Player& p) { return FakeResponse::json(json{{"uuid", p.uuid}, {"name", p.name}}.dump()); });
  });
  server_.route("GET", base + "/friends", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) {
      return FakeResponse::json(json::array({json{{"uuid", "f1"}, {"name", "Alex"}, {"online", true}}}).dump());
    });
  });
  server_.route("POST", base + "/party/warp", [this](const FakeRequest& r) {
    return authed(r, [](const Player&) { return FakeResponse::json(R"({"warped":2})"); });
  });
  server_.route("GET", base + "/challenge", [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    return FakeResponse::json(json{{"serverId", "srv-" + std::to_string(++challenges_)}}.dump());
  });
  server_.route("POST", "/session/minecraft/join", [this](const FakeRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mutex_);
    const int status = join_script_[std::min(joins_, join_script_.size() - 1)];
    ++joins_;
    if (status == 204) joined_[text(b, "serverId")] = text(b, "selectedProfile");
    if (status == 204) return FakeResponse::code(204);
    if (status == 403) return FakeResponse::json(R"({"error":"ForbiddenOperationException"})", 403);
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
      joined_.erase(it);
      if (no_token_) return FakeResponse::json(json{{"uuid", uuid}, {"name", text(b, "name")}}.dump());
    }
    const std::string token = issue(uuid, text(b, "name"));
    return FakeResponse::json(json{{"token", token}, {"uuid", uuid}, {"name", text(b, "name")}}.dump());
  });
  server_.route("POST", base + "/login/password", [this](const FakeRequest& r) {
    json b = body_of(r);
    std::string uuid;
    {
      std::lock_guard lock(mutex_);
      auto it = password_accounts_.find(text(b, "name"));
      if (it == password_accounts_.end() || it->second.first != text(b, "password"))
        return error_reply(401, "wrong name or password");
      uuid = it->second.second;
    }
    const std::string token = issue(uuid, text(b, "name"));
    return FakeResponse::json(json{{"token", token}, {"uuid", uuid}, {"name", text(b, "name")}}.dump());
  });
  server_.route("POST", base + "/register", [this](const FakeRequest& r) {
    json b = body_of(r);
    const std::string name = text(b, "name"), password = text(b, "password");
    if (password.size() < 6) return error_reply(400, "the password must have at least 6 characters");
    std::string uuid;
    {
      std::lock_guard lock(mutex_);
      if (password_accounts_.count(name)) return error_reply(409, "that name is already taken");
      uuid = "off-" + std::to_string(password_accounts_.size() + 1);
      password_accounts_[name] = {password, uuid};
    }
    const std::string token = issue(uuid, name);
    return FakeResponse::json(json{{"token", token}, {"uuid", uuid}, {"name", name}}.dump());
  });
}

FakeSocial::~FakeSocial() {
  server_.stop();
  clear_endpoint_overrides();
  net::set_extra_ca_file_for_tests("");
}

std::string FakeSocial::issue(const std::string& uuid, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Characters that must be encoded in a query, so the socket's address shows it.
  const std::string token = "sEcr3t+tok/" + std::to_string(++issued_) + "=" + name;
  by_token_[token] = {uuid, name};
  tokens_.push_back(token);
  return token;
}

FakeResponse FakeSocial::authed(const FakeRequest& r, const std::function<FakeResponse(const Player&)>& then) {
  const std::string auth = r.header("authorization");
  Player p;
  {
    std::lock_guard lock(mutex_);
    auto it = auth.rfind("Bearer ", 0) == 0 ? by_token_.find(auth.substr(7)) : by_token_.end();
    if (it == by_token_.end()) return error_reply(401, "not signed in");
    p = it->second;
  }
  return then(p);
}

void FakeSocial::add_player(const std::string& token, const std::string& uuid, const std::string& name) {
  std::lock_guard lock(mutex_);
  by_token_[token] = {uuid, name};
  tokens_.push_back(token);
}

void FakeSocial::add_password_account(const std::string& name, const std::string& password, const std::string& uuid) {
  std::lock_guard lock(mutex_);
  password_accounts_[name] = {password, uuid};
}

void FakeSocial::script_join(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  join_script_ = std::move(statuses);
  joins_ = 0;
}

void FakeSocial::login_without_token(bool on) {
  std::lock_guard lock(mutex_);
  no_token_ = on;
}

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

std::vector<std::string> FakeSocial::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

}  // namespace zarvo::testing
