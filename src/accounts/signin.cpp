// Microsoft sign-in by device code, the token chain through Xbox Live to the
// game's services, the game profile and the refresh of a stored account.
// No token, device code or request body is ever written to the log or put
// into an error text.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/runtime.hpp"
#include "core/module_clock.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::accounts {

namespace asio = rt::asio;

namespace {

constexpr std::string_view kAuthTarget = "zarvo_client_lib::auth";
// offline_access is the part that makes Microsoft hand out a refresh token; without it refresh()
// would have nothing to send later.
constexpr std::string_view kScope = "XboxLive.signin offline_access";
// Fixed identifiers of the services, not addresses: tests move the hosts, not these.
constexpr std::string_view kXboxRelyingParty = "http://auth.xboxlive.com";
constexpr std::string_view kXboxSiteName = "user.auth.xboxlive.com";
constexpr std::string_view kMinecraftRelyingParty = "rp://api.minecraftservices.com/";
// Bounds both the whole of login_poll and a single wait between two polls.
constexpr std::chrono::seconds kPollLimit{900};

// Encodes for application/x-www-form-urlencoded, byte by byte, so UTF-8 text becomes one escape
// per byte: a space turns into +, a colon into %3A, é into %C3%A9. The loop variable is unsigned
// because a negative char would index outside kHex.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Encodes names and values separately, so an & or = inside a value can't split a pair. For
// client_id abc and the scope above it gives client_id=abc&scope=XboxLive.signin+offline_access.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

// The transport's own words (libcurl's, in English) go to the log; the user
// reads one sentence in their language.
Error no_network(std::string_view service, const Error& cause) {
  write_log_line("WARN", kAuthTarget, fmt::format("auth: {} unreachable: {}", service, cause.render()));
  Error e(fmt::format(fmt::runtime(tr("Žádné připojení k síti: nelze se spojit se službou {}",
                                       "No network connection: can't reach {}")),
                      service));
  // The new error is built from the sentence alone, so the sys value of the cause has to be
  // carried over by hand.
  e.sys = cause.sys;
  return e;
}

// The cause stays the error's own text and the translated sentence is added as context, unlike
// no_network, which replaces the text and logs the cause.
Error unavailable(std::string_view service, std::string cause) {
  Error e(std::move(cause));
  e.add_context(fmt::format(fmt::runtime(tr("Služba {} je teď nedostupná", "The {} service is unavailable right now")),
                            service));
  return e;
}

// An answer that exchange() did not turn into an error; its status can still be a refusal such as
// 400 or 404. is_json is kept apart from body because the valid JSON text null also gives a null
// body.
struct Reply {
  int status = 0;
  Json body;          // null when the body was not JSON
  bool is_json = false;
  std::string parse_error;
};

// One request. A transport failure is "no network"; a 5xx or 429 status is
// "service unavailable"; both keep apart from the service's own answers.
rt::Task<Result<Reply>> exchange(net::HttpClient& http, net::HttpRequest request, std::string_view service) {
  Result<net::HttpResponse> got = co_await net::send(http, std::move(request));
  if (!got) {
    // A cancellation passes through unchanged; wrapped as a network failure it would lose its
    // canceled mark and be logged as an unreachable service.
    if (got.error().canceled) co_return std::move(got).error();
    co_return no_network(service, got.error());
  }
  Reply r;
  r.status = got->status;
  // Other 4xx statuses go on to the caller on purpose: the OAuth token endpoint reports
  // authorization_pending with status 400, and the callers read such answers from the body.
  if (r.status >= 500 || r.status == 429) co_return unavailable(service, net::status_text(r.status));
  auto parsed = parse_json(got->body, {.max_depth = 64});
  if (parsed) {
    r.body = std::move(*parsed);
    r.is_json = true;
  } else {
    r.parse_error = parsed.error().render();
  }
  co_return r;
}

net::HttpRequest post_form(std::string url, std::string body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::move(body);
  return req;
}

net::HttpRequest post_json(std::string url, const Json& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dump_json(body);
  return req;
}

// JSON where the step needs it: anything else means the service misbehaves.
// The parser's text names bytes and offsets, which only the log can use.
Result<Json> need_json(Reply& r, std::string_view service) {
  if (!r.is_json) {
    write_log_line("WARN", kAuthTarget, fmt::format("auth: {} answered {} without JSON: {}", service, r.status, r.parse_error));
    return Error(fmt::format(fmt::runtime(tr("Služba {} je teď nedostupná", "The {} service is unavailable right now")), service));
  }
  // Moves the body out, so call this once per reply; afterwards only the status and the other
  // fields of r are still meaningful.
  return std::move(r.body);
}

// A code that isn't listed gets the general text, so the caller can pass on whatever number the
// service sent.
std::string xsts_error_text(uint64_t xerr) {
  switch (xerr) {
    case 2148916233ULL:
      return tr("Tento Microsoft účet nemá Xbox profil. Přihlas se jednou na minecraft.net a zkus to znovu.",
                "This Microsoft account has no Xbox profile. Sign in once at minecraft.net and try again.");
    case 2148916235ULL:
      return tr("Xbox Live není ve tvé zemi dostupný.", "Xbox Live isn't available in your country.");
    case 2148916236ULL:
    case 2148916237ULL:
      return tr("Tento účet musí projít ověřením dospělosti na webu Xboxu (xbox.com).",
                "This account needs adult verification on the Xbox website (xbox.com).");
    case 2148916238ULL:
      return tr("Dětský účet — rodič ho musí přidat do Microsoft Family.",
                "Child account — a parent has to add it to a Microsoft Family.");
    default:
      return tr("Xbox (XSTS) přihlášení selhalo.", "Xbox (XSTS) sign-in failed.");
  }
}

std::string appid_text() {
  return tr("Microsoft ještě neschválil Zarvo Client pro Minecraft (AppID review). Do té doby použij offline účet.",
            "Microsoft hasn't approved Zarvo Client for Minecraft yet (AppID review). Use an offline account until "
            "then.");
}

// Collects six bits per character and emits a byte whenever eight are there. For "YWI" the values
// 24, 22, 8 give 'a' after the second character and 'b' after the third, with two zero bits left
// over; "YWJ" leaves 01 and is refused. Padding isn't in the alphabet, so the caller strips it
// first.
std::optional<std::string> base64url_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character beyond a multiple of four carries six bits, which can't complete a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already emitted are never cleared; they shift out at the top, and the 0xFF mask below
    // ignores them. At most six unread bits remain between rounds, so 32 bits are enough.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last group must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads the wall clock, because the result is compared with expiresAt, which is stored in the file
// and must keep its meaning after a restart.
int64_t now_unix(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
}

// The pointer leads into s, so the caller must keep that store alive and unchanged while using it.
// An unknown id gives nullptr.
const Account* find_account(const AccountStore& s, const std::string& id) {
  for (const auto& a : s.accounts)
    if (a.id == id) return &a;
  return nullptr;
}

// Any kind other than msa counts as usable without a look at its token. A Microsoft account needs
// both parts: the second just reached expiresAt counts as expired, and a token without the profile
// claim is refreshed even while its time still runs.
bool usable_now(const Account& a, Clock& clock) {
  return a.kind != "msa" || (now_unix(clock) < a.expiresAt && token_has_java_profile(a.accessToken));
}

// Answers for an empty active id as well as for an id that the store doesn't hold.
Error no_account_error() { return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)")); }

}  // namespace

bool token_has_java_profile(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = token.substr(dot + 1);
  // The payload is the part between the first and second dot: "h.p.s" gives "p". Without a second
  // dot, find returns npos and the whole rest is taken.
  std::string_view payload = rest.substr(0, rest.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return false;
  auto claims = parse_json(*bytes, {.max_depth = 16});
  if (!claims || !claims->is_object()) return false;
  const Json& profiles = json_member(*claims, "profiles");
  return profiles.is_object() && json_has_text(profiles, "mc");
}

// Returns {url, variant} of the first skin whose state is ACTIVE. A profile without one, or of
// another shape, gives two empty strings, so a missing skin doesn't fail the sign-in.
std::pair<std::string, std::string> active_skin_of_profile(const Json& profile) {
  if (!profile.is_object()) return {};
  const Json& skins = json_member(profile, "skins");
  if (!skins.is_array()) return {};
  for (const auto& skin : skins) {
    if (!skin.is_object()) continue;
    const std::string* state = json_text_ptr(skin, "state");
    if (!state || *state != "ACTIVE") continue;
    std::string variant = json_has_text(skin, "variant") ? json_text(skin, "variant") : std::string("CLASSIC");
    return {json_text(skin, "url"), std::move(variant)};
  }
  return {};
}

rt::Task<Result<Json>> fetch_mc_profile(net::HttpClient& http, std::string profile_url, std::string access_token) {
  net::HttpRequest req;
  req.url = std::move(profile_url);
  req.headers = {{"Authorization", "Bearer " + access_token}};
  Result<Reply> got = co_await exchange(http, std::move(req), "Minecraft");
  if (!got) co_return std::move(got).error();
  // Tested before the general range check below, which would otherwise report a missing game
  // profile as a mere loading failure.
  if (got->status == 404)
    co_return Error(tr("Tento účet nevlastní Minecraft Java Edition.", "This account doesn't own Minecraft Java Edition."));
  if (got->status < 200 || got->status > 299)
    co_return Error(fmt::format(fmt::runtime(tr("Nepodařilo se načíst profil ({})", "Couldn't load the profile ({})")),
                                net::status_text(got->status)));
  co_return need_json(*got, "Minecraft");
}

// Each step feeds the next: Microsoft token, Xbox Live user token, XSTS token with user hash, game
// token, profile. The first failure ends the chain and nothing is stored. The JSON and endpoints
// are taken by value so that they live in the coroutine across its waits; http and clock must
// outlive it.
rt::Task<Result<Account>> xbox_minecraft_login(net::HttpClient& http, Clock& clock, Endpoints endpoints, Json ms_reply) {
  // Points into ms_reply, which stays untouched in this coroutine's frame for as long as the
  // pointer is used.
  const std::string* ms_access = json_text_ptr(ms_reply, "access_token");
  if (!ms_access) co_return Error(tr("chybí MS token", "missing MS token"));
  std::string refresh_token = json_text(ms_reply, "refresh_token");

  // Xbox Live user token.
  Json user_body = {{"Properties", {{"AuthMethod", "RPS"}, {"RpsTicket", "d=" + *ms_access}, {"SiteName", kXboxSiteName}}},
                    {"RelyingParty", kXboxRelyingParty},
                    {"TokenType", "JWT"}};
  net::HttpRequest user_req = post_json(endpoints.at("xbox.user_auth"), user_body);
  Result<Reply> user = co_await exchange(http, std::move(user_req), "Xbox Live");
  if (!user) co_return std::move(user).error();
  Result<Json> user_json = need_json(*user, "Xbox Live");
  if (!user_json) co_return std::move(user_json).error();
  const std::string* user_token = json_text_ptr(*user_json, "Token");
  if (!user_token) co_return Error(tr("Xbox Live přihlášení selhalo", "Xbox Live sign-in failed"));

  // XSTS.
  Json xsts_body = {{"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", Json::array({*user_token})}}},
                    {"RelyingParty", kMinecraftRelyingParty},
                    {"TokenType", "JWT"}};
  net::HttpRequest xsts_req = post_json(endpoints.at("xbox.xsts"), xsts_body);
  Result<Reply> xsts = co_await exchange(http, std::move(xsts_req), "Xbox Live");
  if (!xsts) co_return std::move(xsts).error();
  Result<Json> xsts_json = need_json(*xsts, "Xbox Live");
  if (!xsts_json) co_return std::move(xsts_json).error();
  // The status isn't looked at here: a refusal is recognised by XErr in the body. It comes before
  // the Token check so that the user reads the specific reason instead of the general XSTS
  // failure.
  if (auto xerr = json_opt_u64(*xsts_json, "XErr")) co_return Error(xsts_error_text(*xerr));
  const std::string* xsts_token = json_text_ptr(*xsts_json, "Token");
  if (!xsts_token) co_return Error(tr("XSTS selhalo", "XSTS failed"));
  // Both come from the first xui entry and stay empty when there is none; the chain then goes on
  // and leaves the verdict to the game service.
  std::string uhs, xid;
  const Json& xui = json_member(json_member(*xsts_json, "DisplayClaims"), "xui");
  if (xui.is_array() && !xui.empty()) {
    uhs = json_text(xui[0], "uhs");
    xid = json_text(xui[0], "xid");
  }
  // With user hash 123 and token abc this is "XBL3.0 x=123;abc". The same string serves the first
  // game sign-in and the launcher/login fallback.
  std::string identity = "XBL3.0 x=" + uhs + ";" + *xsts_token;

  // Game token.
  Json login_body = {{"identityToken", identity}};
  net::HttpRequest login_req = post_json(endpoints.at("minecraft.login_with_xbox"), login_body);
  Result<Reply> login = co_await exchange(http, std::move(login_req), "Minecraft");
  if (!login) co_return std::move(login).error();
  int status = login->status;
  // Non-JSON is tolerated here, unlike in the earlier steps: the body becomes null and the status
  // alone still picks the message below, for example for a 403 with an HTML page.
  Json reply = login->is_json ? std::move(login->body) : Json();
  bool success = status >= 200 && status <= 299;
  // A token without the claim must not become an account: usable_now() would reject it and every
  // later use would start another refresh. So a second endpoint is tried, and if its token lacks
  // the claim too, the sign-in ends.
  if (success && !token_has_java_profile(json_text(reply, "access_token"))) {
    write_log_line("WARN", kAuthTarget, "auth: login_with_xbox returned a token without a Java profile, trying launcher/login");
    Json second_body = {{"platform", "PC_LAUNCHER"}, {"xtoken", identity}};
    net::HttpRequest second_req = post_json(endpoints.at("minecraft.launcher_login"), second_body);
    Result<Reply> second = co_await exchange(http, std::move(second_req), "Minecraft");
    if (!second) co_return std::move(second).error();
    // The second reply's status isn't consulted; only the claim in its token decides.
    Json second_reply = second->is_json ? std::move(second->body) : Json();
    if (!token_has_java_profile(json_text(second_reply, "access_token")))
      co_return Error(tr("Mojang teď vydává vadné přihlášení (servery by hlásily Invalid session). Zkus to za pár "
                         "minut znovu.",
                         "Mojang is handing out broken sign-ins right now (servers would say Invalid session). Try "
                         "again in a few minutes."));
    reply = std::move(second_reply);
  }
  if (!success) {
    std::string message = json_has_text(reply, "errorMessage") ? json_text(reply, "errorMessage")
                                                                 : json_text(reply, "error");
    // A lower-case copy just for the search, so the wording matches in any letter case while the
    // user sees the message as it was sent.
    std::string lower = message;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (status == 403 || lower.find("invalid app registration") != std::string::npos) co_return Error(appid_text());
    co_return Error(fmt::format(fmt::runtime(tr("Minecraft přihlášení selhalo ({}) {}", "Minecraft sign-in failed ({}) {}")),
                                net::status_text(status), message));
  }
  const std::string* mc_token = json_text_ptr(reply, "access_token");
  if (!mc_token) co_return Error(tr("chybí MC token", "missing MC token"));
  // One day is assumed when expires_in is missing, isn't an integer or is too large for int64_t.
  // The library counts unsigned numbers as integers too, hence the separate signed and unsigned
  // branches.
  int64_t expires_in = 86400;
  if (const Json* e = json_find(reply, "expires_in")) {
    if (e->is_number_integer() && !e->is_number_unsigned()) expires_in = e->get<int64_t>();
    else if (e->is_number_unsigned() && e->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      expires_in = static_cast<int64_t>(e->get<uint64_t>());
  }
  // Counts the token as expired five minutes early, so it doesn't run out right after being handed
  // over: received at 1000000 with a lifetime of 86400, it is refreshed from 1086100. The clock is
  // read before the profile request, so that request's duration can't push the expiry later.
  int64_t expires_at = now_unix(clock) + expires_in - 300;

  std::string token = *mc_token;
  std::string profile_url = endpoints.at("minecraft.profile");
  Result<Json> profile = co_await fetch_mc_profile(http, std::move(profile_url), token);
  if (!profile) co_return std::move(profile).error();
  auto [skin_url, skin_variant] = active_skin_of_profile(*profile);
  Account a;
  a.uuid = json_text(*profile, "id");
  // Built from the profile id, so signing in again with the same game profile yields the same id
  // and store_account() replaces the record instead of adding a second one.
  a.id = "msa-" + a.uuid;
  a.kind = "msa";
  a.username = json_text(*profile, "name");
  a.accessToken = std::move(token);
  a.refreshToken = std::move(refresh_token);
  a.expiresAt = expires_at;
  a.xuid = std::move(xid);
  a.skinUrl = std::move(skin_url);
  a.skinVariant = std::move(skin_variant);
  co_return a;
}

rt::Task<Result<std::string>> Accounts::login_start() {
  // Cleared here and not in login_poll(), so a cancel that arrives between the two commands still
  // counts. It also means that after a cancel, polling works again only once a new sign-in has
  // been started.
  cancel_flag_.store(false);
  std::string client = ms_client_id(*settings_.snapshot());
  net::HttpRequest req = post_form(endpoints_.at("microsoft.device_code"), form({{"client_id", client}, {"scope", kScope}}));
  Result<Reply> got = co_await exchange(http_, std::move(req), "Microsoft");
  if (!got) co_return std::move(got).error();
  Result<Json> body = need_json(*got, "Microsoft");
  if (!body) co_return std::move(body).error();
  // Any error_description ends the start, whatever the status was.
  if (const std::string* desc = json_text_ptr(*body, "error_description")) co_return Error("Microsoft: " + *desc);
  nlohmann::ordered_json info;
  info["userCode"] = json_text(*body, "user_code");
  // Gaps in the reply are filled: the configured login page, five seconds between polls, 900
  // seconds of validity.
  info["verificationUri"] = json_opt_text(*body, "verification_uri").value_or(endpoints_.at("microsoft.device_login_page"));
  info["deviceCode"] = json_text(*body, "device_code");
  info["interval"] = json_opt_u64(*body, "interval").value_or(5);
  info["expiresIn"] = json_opt_u64(*body, "expires_in").value_or(900);
  // Compact text. The replace handler swaps invalid UTF-8 from the service for a replacement
  // character, where the default would make dump() throw.
  co_return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

rt::Task<Result<std::string>> Accounts::login_poll(std::string device_code, uint64_t interval_arg) {
  // A wait past the limit ends in expiry anyway; a larger one would overflow the timer.
  const uint64_t limit = static_cast<uint64_t>(kPollLimit.count());
  // Clamps to 1 through 900 seconds: 0 becomes 1, which prevents a loop without pauses, and 5000
  // becomes 900.
  uint64_t interval = std::min(interval_arg == 0 ? 1 : interval_arg, limit);
  // Counted from the start of polling, not from when the code was issued; if the code runs out
  // sooner, the service's expired_token answer ends the loop first.
  auto deadline = clock_.now() + kPollLimit;
  std::string client = ms_client_id(*settings_.snapshot());
  Json reply;
  for (;;) {
    // The wait comes before the first request too. A cancel is looked at only after it, so with an
    // interval of 5 it can take about five seconds to show, but no new request follows.
    co_await rt::sleep_for(clock_, std::chrono::seconds(interval));
    if (cancel_flag_.load()) co_return Error(tr("Přihlášení zrušeno", "Sign-in cancelled"));
    if (clock_.now() >= deadline) co_return Error(tr("Kód vypršel, zkus to znovu", "The code expired, try again"));
    net::HttpRequest req = post_form(endpoints_.at("microsoft.token"),
                                     form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                           {"client_id", client},
                                           {"device_code", device_code}}));
    Result<Reply> got = co_await exchange(http_, std::move(req), "Microsoft");
    if (!got) co_return std::move(got).error();
    Result<Json> body = need_json(*got, "Microsoft");
    if (!body) co_return std::move(body).error();
    if (const std::string* error = json_text_ptr(*body, "error")) {
      if (*error == "authorization_pending") continue;
      if (*error == "slow_down") {
        // The slower pace stays for the rest of the loop: 5 becomes 10, then 15 on the next
        // slow_down, up to the limit.
        interval = std::min(interval + 5, limit);
        continue;
      }
      if (*error == "expired_token") co_return Error(tr("Kód vypršel, zkus to znovu", "The code expired, try again"));
      if (*error == "authorization_declined")
        co_return Error(tr("Přihlášení bylo odmítnuto", "Sign-in was declined"));
      const std::string* desc = json_text_ptr(*body, "error_description");
      co_return Error("Microsoft: " + (desc ? *desc : *error));
    }
    reply = std::move(*body);
    break;
  }
  Result<Account> account = co_await xbox_minecraft_login(http_, clock_, endpoints_, std::move(reply));
  if (!account) co_return std::move(account).error();
  Account made = std::move(*account);
  // The job holds its own copy because it runs on a blocking thread, and made is still needed for
  // the reply below.
  auto store_job = [this, made] { return store_account(made); };
  Status stored = co_await rt::run_blocking(std::move(store_job));
  if (!stored) co_return std::move(stored).error();
  // Active is simply true, since store_account() has just made this account the active one.
  std::string info = account_info_json(made, true);
  // Only after the write succeeded, so that whoever follows the change finds the new account in
  // the store.
  social_changed();
  co_return info;
}

// One refresh of one account at a time: the refresh token rotates, so a
// second request with the old one would fail (and could cost the account).
struct Accounts::Flight {
  // Guards result and waiters. It is separate from Accounts::mutex_, which guards the map of
  // flights and not their contents.
  std::mutex m;
  std::optional<Result<Account>> result;
  std::vector<std::function<void()>> waiters;

  void finish(Result<Account> r) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(m);
      // Set under the same lock that wait_for() holds while it checks the result and lists itself,
      // so a waiter either sees the result or is in the list taken here; none is missed.
      result.emplace(std::move(r));
      wake.swap(waiters);
    }
    // Called after the lock is released, because a woken caller takes m again to read the result.
    for (auto& w : wake) w();
  }
};

namespace {

rt::Task<Result<Account>> wait_for(std::shared_ptr<Accounts::Flight> flight);

}  // namespace

// Trades the stored refresh token for a new Microsoft reply and runs the full chain again. Call it
// only through a flight in get_fresh_account(), which keeps it to one run per account.
rt::Task<Result<Account>> Accounts::refresh(Account old) {
  std::string client = ms_client_id(*settings_.snapshot());
  net::HttpRequest req = post_form(endpoints_.at("microsoft.token"), form({{"grant_type", "refresh_token"},
                                                                      {"client_id", client},
                                                                      {"refresh_token", old.refreshToken},
                                                                      {"scope", kScope}}));
  Result<Reply> got = co_await exchange(http_, std::move(req), "Microsoft");
  if (!got) co_return std::move(got).error();
  Result<Json> body = need_json(*got, "Microsoft");
  if (!body) co_return std::move(body).error();
  // Any error text here asks the user to sign in again; outages with a 5xx or 429 status were
  // already split off in exchange().
  if (json_has_text(*body, "error"))
    co_return Error(fmt::format(fmt::runtime(tr("Přihlášení vypršelo — přihlas se znovu k účtu {}",
                                                "Your sign-in expired — sign in to {} again")),
                                old.username));
  Result<Account> fresh = co_await xbox_minecraft_login(http_, clock_, endpoints_, std::move(*body));
  if (!fresh) co_return std::move(fresh).error();
  Account made = std::move(*fresh);
  std::string old_id = old.id;
  // In place: which account is active and the order of the list stay as they are.
  auto store_job = [this, made, old_id] {
    auto file = store();
    // If the account was removed while the refresh ran, no record matches and nothing is added
    // back; the waiting callers still receive the refreshed account.
    return file->update([&](AccountStore& s) {
      for (auto& a : s.accounts)
        if (a.id == old_id) a = made;
      // The new id comes from the fresh profile and could differ from the old one; active must
      // follow it or it would name a record that no longer exists.
      if (s.active == old_id) s.active = made.id;
    });
  };
  Status stored = co_await rt::run_blocking(std::move(store_job));
  if (!stored) co_return std::move(stored).error();
  co_return made;
}

// Looks twice, first without the lock and then under it, and then either starts a refresh or joins
// the running one. The first caller for an id leads and spawns the refresh; all of them, the
// leader included, get the outcome through wait_for().
rt::Task<Result<Account>> Accounts::get_fresh_account(std::optional<std::string> id) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  Account current;
  std::string wanted_id;
  {
    auto load_job = [this] { return load(); };
    // The snapshot is held for the whole block, because found points into it.
    auto snap = co_await rt::run_blocking(std::move(load_job));
    std::string wanted = id ? *id : snap->active;
    const Account* found = wanted.empty() ? nullptr : find_account(*snap, wanted);
    if (!found) co_return no_account_error();
    if (usable_now(*found, clock_)) co_return *found;
    // Decided again under the lock: a refresh that ended since the read above
    // stored its result before it let go of its flight.
    std::lock_guard lock(mutex_);
    // Reads store_ directly, as this lock is the one that guards it; the earlier snapshot serves
    // when no store is open.
    auto again = store_ ? store_->snapshot() : snap;
    const Account* latest = find_account(*again, wanted);
    if (!latest) co_return no_account_error();
    if (usable_now(*latest, clock_)) co_return *latest;
    // operator[] inserts a null pointer for an id without a flight, and that null is what makes
    // this caller the leader.
    auto& slot = flights_[wanted];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
    // Copied because the snapshot ends with this block. The block also ends the lock, so mutex_ is
    // never held across a co_await.
    current = *latest;
    wanted_id = wanted;
  }
  if (leader) {
    // Not bound to the caller's cancellation: once Microsoft has rotated the
    // refresh token, the new one must reach the file. The module's scope
    // still ends it when the module stops.
    auto run = [](Accounts* self, Account acc, std::shared_ptr<Flight> f) -> rt::Task<void> {
      // Taken before acc is moved into refresh(); it equals the id under which the flight was
      // listed.
      std::string key = acc.id;
      std::optional<Result<Account>> got;
      try {
        got.emplace(co_await self->refresh(std::move(acc)));
      } catch (const std::exception& ex) {
        // A cancellation (the module stopping) throws out of the awaited
        // operation; the callers waiting on this flight still get an answer.
        Error e = self->scope_.stopping() ? Error(tr("Operace byla zrušena", "The operation was cancelled"))
                                          : Error(ex.what());
        // Marks the error as a cancellation only when the module is stopping, so other exceptions
        // reach the callers as ordinary failures.
        e.canceled = self->scope_.stopping();
        got.emplace(std::move(e));
      }
      Result<Account> r = std::move(*got);
      {
        // The order matters: refresh() has stored the record, then the flight leaves the map, then
        // the waiters wake. A caller arriving in between finds the new token in the store, or
        // after a failure starts a fresh attempt instead of inheriting the old error.
        std::lock_guard lock(self->mutex_);
        self->flights_.erase(key);
      }
      f->finish(std::move(r));
    };
    if (!scope_.spawn(run(this, std::move(current), flight))) {
      // Stopping: the refresh never starts, and every caller hears why.
      {
        // Other callers may have joined since the lock was released above, so the flight is
        // removed and finished just as after a real run; otherwise they would wait forever.
        std::lock_guard lock(mutex_);
        flights_.erase(wanted_id);
      }
      Error stopped(tr("Operace byla zrušena", "The operation was cancelled"));
      stopped.canceled = true;
      flight->finish(std::move(stopped));
    }
  }
  Result<Account> shared = co_await wait_for(flight);
  co_return shared;
}

rt::Task<Result<Session>> Accounts::fresh_active_session() {
  Result<Account> a = co_await get_fresh_account(std::nullopt);
  if (!a) co_return std::move(a).error();
  co_return Session{a->kind, a->uuid, a->username, a->accessToken};
}

namespace {

// Suspends the caller until the flight has a result or the caller itself is cancelled. The wake
// carries no value; the outcome is read from the flight afterwards.
rt::Task<Result<Account>> wait_for(std::shared_ptr<Accounts::Flight> flight) {
  auto initiate = [flight](auto handler) {
    using H = decltype(handler);
    // Shared because fire is copied into std::function, which needs a copyable callable, and into
    // the cancellation slot, while the handler itself can only be moved.
    auto h = std::make_shared<H>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*h);
    // Woken once: by the refresh's end or by the caller's cancellation,
    // whichever comes first.
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto fire = [h, woken, slot]() mutable {
      // exchange returns the previous value, so only the first of the two wakes goes on; a
      // completion handler may be invoked only once.
      if (woken->exchange(true)) return;
      auto ex = asio::get_associated_executor(*h);
      // Posted to the handler's own executor, so the caller never resumes inside finish(), inside
      // a cancellation or before the initiation has returned. The slot is cleared first, so a
      // later cancellation no longer reaches this finished wait.
      asio::post(ex, [h, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*h)();
      });
    };
    // A caller whose job is cancelled stops waiting; the refresh goes on for
    // the other callers and is stored as usual. (Connected before the waiter
    // is listed, so the wake that clears it never comes first.)
    if (slot.is_connected()) slot.assign([fire](asio::cancellation_type_t) mutable { fire(); });
    std::unique_lock lock(flight->m);
    // A flight that has already finished won't call its waiters again, so this caller wakes
    // itself.
    if (flight->result) {
      lock.unlock();
      fire();
      return;
    }
    flight->waiters.push_back(fire);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  std::optional<Result<Account>> copy;
  {
    std::lock_guard lock(flight->m);
    // Copied, not moved, since every waiter of the flight reads the same result.
    if (flight->result) copy.emplace(*flight->result);
  }
  // No result means the caller's own cancellation caused the wake. If the result arrived by then
  // as well, it is returned in preference to the cancellation.
  if (!copy) {
    Error stopped(tr("Operace byla zrušena", "The operation was cancelled"));
    stopped.canceled = true;
    co_return stopped;
  }
  co_return std::move(*copy);
}

}  // namespace

}  // namespace zarvo::accounts
