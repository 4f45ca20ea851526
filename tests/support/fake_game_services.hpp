#pragma once
// The game's skin, cape and profile services and Mojang's public player
// lookups, on a FakeServer: one signed-in profile whose skins and capes change
// as the client asks, and players that can be looked up by name.
//
//   FakeGameServices game(server, "TOKEN-xyz");   // routes on the server
//   FakeGameServices game(server, {.authorised = ..., .id = ..., .name = ...});
//   game.add_cape("c1", "Migrator", true);
//   game.add_player("Notch", "0123...", picture_bytes, "slim");
//   game.profile();                               // the profile as it stands
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {

class FakeGameServices {
 public:
  // Whose profile it is and which Authorization headers it accepts.
  struct Owner {
    std::function<bool(const std::string& authorization)> authorised;
    std::string id = "4566e69fc90748ee8d71d7ba5aa00d20";
    std::string name = "Steve";
    // What the profile wears before the client changes it.
    nlohmann::json skins = nlohmann::json::array(
        {{{"id", "s0"}, {"state", "ACTIVE"}, {"url", "http://textures.test/old"}, {"variant", "CLASSIC"}}});
  };

  FakeGameServices(FakeServer& server, std::string token)
      : FakeGameServices(server, Owner{[want = "Bearer " + token](const std::string& a) { return a == want; }}) {}
  FakeGameServices(FakeServer& server, Owner owner) : server_(server), owner_(std::move(owner)) {
    base_ = server.base_url();
    skins_ = owner_.skins;
    server.route("GET", "/minecraft/profile", [this](const FakeRequest& r) { return get_profile(r); });
    // The picture an upload made the profile wear.
    server.route("GET", "/textures/uploaded", [this](const FakeRequest&) {
      std::lock_guard lock(m_);
      return uploaded_png_.empty() ? FakeResponse::code(404) : FakeResponse::ok(uploaded_png_, "image/png");
    });
    server.route("POST", "/minecraft/profile/skins", [this](const FakeRequest& r) { return upload(r); });
    server.route("DELETE", "/minecraft/profile/skins/active", [this](const FakeRequest& r) { return reset(r); });
    server.route("PUT", "/minecraft/profile/capes/active", [this](const FakeRequest& r) { return wear(r); });
    server.route("DELETE", "/minecraft/profile/capes/active", [this](const FakeRequest& r) { return hide(r); });
  }

  // Profile state.
  void add_cape(std::string id, std::string alias, bool active) {
    std::lock_guard lock(m_);
    capes_.push_back({{"id", id}, {"state", active ? "ACTIVE" : "INACTIVE"}, {"url", base_ + "/capes/" + id},
                      {"alias", alias}});
  }
  void without_capes() {
    std::lock_guard lock(m_);
    no_capes_ = true;
  }
  nlohmann::json profile() const {
    std::lock_guard lock(m_);
    return profile_locked();
  }
  // The last picture and variant the client uploaded.
  std::string uploaded_png() const {
    std::lock_guard lock(m_);
    return uploaded_png_;
  }
  std::string uploaded_variant() const {
    std::lock_guard lock(m_);
    return uploaded_variant_;
  }
  // A status to answer the next changes with instead of doing them.
  void fail_changes_with(int status) {
    std::lock_guard lock(m_);
    fail_status_ = status;
  }

  // A player of the public lookup: name -> id -> session profile with textures.
  // variant: "slim", "classic" (no metadata) or any other model text.
  void add_player(const std::string& name, const std::string& id, const std::string& png,
                  const std::string& model = "slim") {
    server_.route("GET", "/users/profiles/minecraft/" + name,
                  FakeResponse::json(nlohmann::json{{"id", id}, {"name", name}}.dump()));
    server_.route("GET", "/textures/" + id, FakeResponse::ok(png, "image/png"));
    nlohmann::json skin = {{"url", base_ + "/textures/" + id}};
    if (model != "classic") skin["metadata"] = {{"model", model}};
    nlohmann::json textures = {{"profileId", id}, {"textures", {{"SKIN", skin}}}};
    server_.route("GET", "/session/minecraft/profile/" + id,
                  FakeResponse::json(session_profile({{"textures", base64(textures.dump())}}).dump()));
  }

  // A session profile with the given (name, value) properties.
  static nlohmann::json session_profile(const std::vector<std::pair<std::string, std::string>>& props) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& [n, v] : props) arr.push_back({{"name", n}, {"value", v}});
    return {{"id", "x"}, {"name", "x"}, {"properties", arr}};
  }

  static std::string base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
      uint32_t v = uint8_t(in[i]) << 16;
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += k[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

 private:
  bool authorised(const FakeRequest& r) const { return owner_.authorised(r.header("authorization")); }

  nlohmann::json profile_locked() const {
    nlohmann::json p = {{"id", owner_.id}, {"name", owner_.name}, {"skins", skins_}};
    if (!no_capes_) p["capes"] = capes_;
    return p;
  }

  FakeResponse get_profile(const FakeRequest& r) {
    if (!authorised(r)) return FakeResponse::code(401);
    std::lock_guard lock(m_);
    return FakeResponse::json(profile_locked().dump());
  }

  // Reads the two parts of the multipart body the game's service expects.
  FakeResponse upload(const FakeRequest& r) {
    if (!authorised(r)) return FakeResponse::code(401);
    std::lock_guard lock(m_);
    if (fail_status_) return FakeResponse::code(fail_status_, "{\"error\":\"nope\"}");
    std::string ct = r.header("content-type");
    auto at = ct.find("boundary=");
    if (ct.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return FakeResponse::code(400);
    std::string delim = "--" + ct.substr(at + 9);
    std::vector<std::string> parts;
    size_t pos = r.body.find(delim);
    while (pos != std::string::npos) {
      size_t start = pos + delim.size();
      if (r.body.compare(start, 2, "--") == 0) break;
      size_t next = r.body.find(delim, start);
      if (next == std::string::npos) return FakeResponse::code(400);
      parts.push_back(r.body.substr(start + 2, next - start - 4));  // without CRLFs around
      pos = next;
    }
    if (parts.size() != 2) return FakeResponse::code(400);
    auto body_of = [](const std::string& part) { return part.substr(part.find("\r\n\r\n") + 4); };
    if (parts[0].find("name=\"variant\"") == std::string::npos ||
        parts[1].find("name=\"file\"; filename=\"skin.png\"") == std::string::npos ||
        parts[1].find("Content-Type: image/png") == std::string::npos)
      return FakeResponse::code(400);
    uploaded_variant_ = body_of(parts[0]);
    uploaded_png_ = body_of(parts[1]);
    // The service answers the variant in capitals, whatever was sent.
    std::string variant = uploaded_variant_ == "slim" ? "SLIM" : "CLASSIC";
    skins_ = nlohmann::json::array(
        {{{"id", "s1"}, {"state", "ACTIVE"}, {"url", base_ + "/textures/uploaded"}, {"variant", variant}}});
    return FakeResponse::json("{}");
  }

  FakeResponse reset(const FakeRequest& r) {
    if (!authorised(r)) return FakeResponse::code(401);
    std::lock_guard lock(m_);
    if (fail_status_) return FakeResponse::code(fail_status_);
    skins_ = nlohmann::json::array();
    return FakeResponse::json("{}");
  }

  FakeResponse wear(const FakeRequest& r) {
    if (!authorised(r)) return FakeResponse::code(401);
    std::lock_guard lock(m_);
    if (fail_status_) return FakeResponse::code(fail_status_);
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("capeId") || !body["capeId"].is_string()) return FakeResponse::code(400);
    bool found = false;
    for (auto& c : capes_) {
      bool on = c["id"] == body["capeId"];
      found = found || on;
      c["state"] = on ? "ACTIVE" : "INACTIVE";
    }
    return found ? FakeResponse::json(profile_locked().dump()) : FakeResponse::code(400);
  }

  FakeResponse hide(const FakeRequest& r) {
    if (!authorised(r)) return FakeResponse::code(401);
    std::lock_guard lock(m_);
    if (fail_status_) return FakeResponse::code(fail_status_);
    for (auto& c : capes_) c["state"] = "INACTIVE";
    return FakeResponse::json(profile_locked().dump());
  }

  FakeServer& server_;
  Owner owner_;
  std::string base_;
  mutable std::mutex m_;
  nlohmann::json skins_;
  nlohmann::json capes_ = nlohmann::json::array();
  bool no_capes_ = false;
  std::string uploaded_png_, uploaded_variant_;
  int fail_status_ = 0;
};

}  // namespace zarvo::testing
