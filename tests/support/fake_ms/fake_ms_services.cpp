/*
 * Answers a Microsoft-to-Minecraft sign-in over HTTP with canned values. The token endpoint hands
 * out an access token for a device-code poll or a refresh; that token is traded for a user token,
 * then an XSTS token, then a game token at either login route, which finally opens the profile.
 * The Microsoft and Xbox steps compare against fixed constants, so they keep no record of earlier
 * steps, while game tokens are remembered in issued_ as they are made. The mutex guards the
 * scripted polls, the valid refresh token and that list, which the request handlers share with the
 * calls a test makes.
 */
#include "support/fake_ms/fake_ms_services.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"

namespace zarvo::testing {

namespace {

// Base64 with the URL alphabet and no '=' padding, as the parts of a JWT use it. Bytes are shifted
// into acc and leave six bits at a time; old bits falling off its top do no harm, as fewer than
// six are pending between bytes.
std::string b64url(const std::string& in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  // Pads the leftover bits with zeros on the right. For "M" (77) the loop emits 77 >> 2 = 19, 'T',
  // and two bits remain; (77 << 4) & 63 = 16 gives 'Q', so the result is "TQ".
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

// Form decoding: '+' is a space and "%41" is 'A'. A '%' with fewer than two characters after it is
// kept as it stands.
std::string pct_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

// The first pair with the key wins. A missing key and an empty value both come back as an empty
// string, so callers cannot tell them apart.
std::string form_value(const std::string& body, const std::string& key) {
  for (auto& [k, v] : parse_form(body))
    if (k == key) return v;
  return {};
}

nlohmann::json body_json(const FakeRequest& r) {
  // With exceptions off, a body that is not JSON gives a discarded value whose is_object() is
  // false. The handlers test that first, before they look up any field.
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its value. "a=1&b" gives ("a",
// "1") and ("b", ""); an empty body gives no pairs, and a trailing '&' adds one empty pair.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    out.emplace_back(pct_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : pct_decode(pair.substr(eq + 1)));
    start = end + 1;
    if (end == body.size()) break;
  }
  return out;
}

// Has the three dotted parts of a JWT, but the last is plain text and no signature is computed.
// The tag keeps tokens apart, since the payload is the same for every token of one kind; the
// "profiles" claim is there only when java is true.
std::string FakeMsServices::mc_token(bool java, const std::string& tag) {
  nlohmann::json payload = {{"xuid", kXuid}};
  if (java) payload["profiles"] = {{"mc", kProfileId}};
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(payload.dump()) + ".MCSIG-SECRET-" + tag;
}

// The text depends on n alone. Number 1 is both what ms_success() hands out and what the
// constructor accepts, so a sign-in can be followed by a refresh without further setup.
std::string FakeMsServices::refresh_token(int n) { return "MSREFRESH-SECRET-" + std::to_string(n) + "-c0de"; }

FakeResponse FakeMsServices::ms_success(bool with_refresh) {
  nlohmann::json j = {{"token_type", "Bearer"}, {"access_token", kMsAccess}, {"expires_in", 3600}};
  if (with_refresh) j["refresh_token"] = refresh_token(1);
  return FakeResponse::json(j.dump());
}

FakeResponse FakeMsServices::ms_error(const std::string& error, const std::string& description) {
  nlohmann::json j = {{"error", error}};
  if (!description.empty()) j["error_description"] = description;
  return FakeResponse::json(j.dump(), 400);
}

FakeMsServices::FakeMsServices() {
  std::string base = server_.start();
  endpoints_.set("microsoft.device_code", base + "/consumers/oauth2/v2.0/devicecode");
  endpoints_.set("microsoft.token", base + "/consumers/oauth2/v2.0/token");
  endpoints_.set("microsoft.device_login_page", base + "/link");
  endpoints_.set("xbox.user_auth", base + "/user/authenticate");
  endpoints_.set("xbox.xsts", base + "/xsts/authorize");
  endpoints_.set("minecraft.login_with_xbox", base + "/authentication/login_with_xbox");
  endpoints_.set("minecraft.launcher_login", base + "/launcher/login");
  endpoints_.set("minecraft.profile", base + "/minecraft/profile");
  valid_refresh_ = refresh_token(1);
  // Until a test scripts something else, the first poll already succeeds.
  polls_ = {ms_success()};

  script_device_code(FakeResponse::json(nlohmann::json{{"user_code", "ABCD-EFGH"},
                                                       {"device_code", kDeviceCode},
                                                       {"verification_uri", "https://www.microsoft.com/link"},
                                                       {"interval", 5},
                                                       {"expires_in", 900},
                                                       {"message", "Go there"}}
                                            .dump()));
  server_.route("POST", "/consumers/oauth2/v2.0/token", [this](const FakeRequest& r) { return token_endpoint(r); });
  server_.route("POST", "/user/authenticate", [](const FakeRequest& r) {
    auto j = body_json(r);
    // A missing "Properties" is inserted as null by operator[], so is_object() turns it down
    // before its fields are read.
    bool good = j.is_object() && j.value("RelyingParty", "") == "http://auth.xboxlive.com" &&
                j.value("TokenType", "") == "JWT" && j["Properties"].is_object() &&
                j["Properties"].value("AuthMethod", "") == "RPS" &&
                j["Properties"].value("RpsTicket", "").rfind(std::string("d=") + kMsAccess, 0) == 0;
    if (!good) return FakeResponse::code(400);
    return FakeResponse::json(nlohmann::json{{"Token", kUserToken},
                                             {"DisplayClaims", {{"xui", {{{"uhs", kUhs}}}}}}}
                                  .dump());
  });
  server_.route("POST", "/xsts/authorize", [](const FakeRequest& r) {
    auto j = body_json(r);
    bool good = j.is_object() && j.value("RelyingParty", "") == "rp://api.minecraftservices.com/" &&
                j["Properties"].is_object() && j["Properties"].value("SandboxId", "") == "RETAIL" &&
                j["Properties"]["UserTokens"] == nlohmann::json::array({kUserToken});
    if (!good) return FakeResponse::code(400);
    return FakeResponse::json(nlohmann::json{{"Token", kXstsToken},
                                             {"DisplayClaims", {{"xui", {{{"uhs", kUhs}, {"xid", kXuid}}}}}}}
                                  .dump());
  });
  // Joins the user hash and the XSTS token, both from the authorize answer. It is copied into the
  // two login handlers, which outlive this constructor's locals.
  auto identity_ok = [](const std::string& v) { return v == std::string("XBL3.0 x=") + kUhs + ";" + kXstsToken; };
  server_.route("POST", "/authentication/login_with_xbox", [this, identity_ok](const FakeRequest& r) {
    auto j = body_json(r);
    if (!j.is_object() || !identity_ok(j.value("identityToken", ""))) return FakeResponse::code(401);
    std::string token;
    {
      // The number is read and the token stored under one lock, so two logins at once cannot get
      // the same tag. Both login routes count in the same list: a login followed by a launcher
      // login gives "login-1" and "launcher-2".
      std::lock_guard lock(mutex_);
      token = mc_token(login_java_.load(), "login-" + std::to_string(issued_.size() + 1));
      issued_.push_back(token);
    }
    return FakeResponse::json(nlohmann::json{{"access_token", token}, {"expires_in", 3600}}.dump());
  });
  server_.route("POST", "/launcher/login", [this, identity_ok](const FakeRequest& r) {
    auto j = body_json(r);
    if (!j.is_object() || j.value("platform", "") != "PC_LAUNCHER" || !identity_ok(j.value("xtoken", "")))
      return FakeResponse::code(401);
    std::string token;
    {
      std::lock_guard lock(mutex_);
      // Carries the "profiles" claim whatever login_java_ says, unlike the route above.
      token = mc_token(true, "launcher-" + std::to_string(issued_.size() + 1));
      issued_.push_back(token);
    }
    return FakeResponse::json(nlohmann::json{{"access_token", token}, {"expires_in", 7200}}.dump());
  });
  server_.route("GET", "/minecraft/profile", [this](const FakeRequest& r) {
    if (!issued(r.header("Authorization"))) return FakeResponse::code(401);
    return FakeResponse::json(nlohmann::json{
        {"id", kProfileId},
        {"name", kProfileName},
        {"skins", {{{"id", "s1"}, {"state", "ACTIVE"}, {"url", "http://textures.example/skin/abc"}, {"variant", "SLIM"}}}},
        {"capes", nlohmann::json::array()}}
                                  .dump());
  });
}

FakeMsServices::~FakeMsServices() {
  // The handlers hold this, so the server is stopped while the members they use still exist.
  server_.stop();
}

// The list must not be empty, as token_endpoint takes its last entry once the polls run past the
// end.
void FakeMsServices::script_polls(std::vector<FakeResponse> answers) {
  std::lock_guard lock(mutex_);
  polls_ = std::move(answers);
}

// An empty token makes every refresh fail with invalid_grant until another is set.
void FakeMsServices::accept_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  valid_refresh_ = token;
}

std::vector<std::string> FakeMsServices::secrets() const {
  std::lock_guard lock(mutex_);
  // The last two are the common beginnings of the refresh tokens and of the game tokens' third
  // part, so they match whichever number or tag was used.
  std::vector<std::string> out = {kDeviceCode, kMsAccess, kUserToken, kXstsToken, "MSREFRESH-SECRET", "MCSIG-SECRET"};
  for (const auto& t : issued_) out.push_back(t);
  return out;
}

// Wants the whole header value, "Bearer " included, to match a token from either login route; a
// missing header matches nothing.
bool FakeMsServices::issued(const std::string& authorization) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : issued_)
    if (authorization == "Bearer " + t) return true;
  return false;
}

FakeResponse FakeMsServices::token_endpoint(const FakeRequest& r) {
  std::string grant = form_value(r.body, "grant_type");
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    if (form_value(r.body, "device_code") != kDeviceCode) return ms_error("bad_verification_code", "unknown code");
    // A poll with a wrong device code has already been answered above and does not use up a
    // scripted answer.
    size_t n = device_polls_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // The last answer repeats: with pending and success scripted, n = 0, 1, 2 gives pending,
    // success, success.
    return polls_[std::min(n, polls_.size() - 1)];
  }
  if (grant == "refresh_token") {
    refresh_requests_.fetch_add(1);
    // Sleeps before taking the lock, so other requests are still served during the delay.
    if (refresh_delay_.count() > 0) std::this_thread::sleep_for(refresh_delay_);
    std::lock_guard lock(mutex_);
    // The check and the rotation below share one lock. Of two refreshes sent together with the
    // same token, one succeeds and the other gets invalid_grant.
    if (form_value(r.body, "refresh_token") != valid_refresh_ || valid_refresh_.empty())
      return ms_error("invalid_grant", "AADSTS70000: The provided grant has expired");
    // Rotates: the old refresh token is no longer accepted.
    valid_refresh_ = refresh_token(++issued_refresh_);
    return FakeResponse::json(nlohmann::json{{"access_token", std::string(kMsAccess) + "-r" + std::to_string(issued_refresh_)},
                                             {"refresh_token", valid_refresh_},
                                             {"expires_in", 3600}}
                                  .dump());
  }
  return ms_error("unsupported_grant_type", "grant");
}

// Changes only the roles whose address here differs from the default; for the others e keeps
// whatever it had.
Endpoints& FakeMsServices::point(Endpoints& e) const {
  for (const auto& [role, url] : Endpoints::defaults())
    if (std::string mine = endpoints_.at(role); mine != url) e.set(role, std::move(mine));
  return e;
}

}  // namespace zarvo::testing
