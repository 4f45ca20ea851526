// Session, REST calls, tokens, sign-in, the event log and the presence. The
// live socket is in socket.cpp, the commands in commands.cpp.
#include "contract/event_names.hpp"
#include "social/social.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ostream>
#include <stdexcept>

#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::social {

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::social";
// Returned as the error text itself, untranslated, when an account that isn't "msa" has no stored
// token or its token turns out unusable.
constexpr std::string_view kNeedsPassword = "ZARVO_NEEDS_PASSWORD";
struct CodeText {
  std::string_view code, en, cs;
};

// Codes are compared exactly, case included, and the first matching row wins. The row count is
// part of the type, so adding a row means raising the 22.
constexpr std::array<CodeText, 22> kCodes{{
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
     "That name belongs to a premium (bought) account, so it can't be used offline. Add an offline account with "
     "another name.",
     "Tohle jméno patří prémiovému (koupenému) účtu, offline ho použít nejde. Přidej si offline účet s jiným "
     "jménem."},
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
}};

// The cast to unsigned char matters: std::tolower on a negative char, such as a byte of a UTF-8
// letter, is undefined behaviour.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Brings both spellings of a uuid to one form, so "AB-12" and "ab12" compare equal.
std::string without_dashes(std::string s) {
  std::erase(s, '-');
  return lower_ascii(std::move(s));
}

Json text_or_null(const Json& obj, std::string_view key) {
  if (const std::string* t = json_text_ptr(obj, key)) return Json(*t);
  return nullptr;
}

std::string base_url(const Endpoints& endpoints) { return endpoints.at("social.base"); }

}  // namespace

// An unknown code comes back unchanged, so a message missing from the table still reaches the user
// in the service's own words.
std::string social_error_text(std::string_view code, bool english) {
  for (const auto& row : kCodes)
    if (row.code == code) return std::string(english ? row.en : row.cs);
  return std::string(code);
}

// Checks a path before request() appends it to the base URL. Control characters, spaces,
// backslashes and '#' are refused in the whole text, while dots, double slashes and their encoded
// forms are refused just before the '?'. So "/friends?q=a//b" passes, but "/a/../b" and
// "/a/%2E%2e/b" don't.
bool social_path_allowed(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\' || c == '#') return false;
  // Without a '?' find gives npos, and substr then takes the whole path.
  const std::string_view part = path.substr(0, path.find('?'));
  if (part.find("..") != std::string_view::npos || part.find("//") != std::string_view::npos) return false;
  const std::string lowered = lower_ascii(std::string(part));
  for (std::string_view encoded : {"%2e", "%2f", "%5c"})
    if (lowered.find(encoded) != std::string::npos) return false;
  return true;
}

// Works byte by byte, so a space becomes "%20" and "ř", two bytes in UTF-8, becomes "%C5%99". A
// '/' becomes "%2F", which social_path_allowed refuses ahead of the '?'; text that may hold a
// slash therefore belongs in the query.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Json TokenCodec::fresh() { return Json::object(); }
std::string TokenCodec::encode(const Json& value) { return dump_json(value, 2); }
// load_token and save_token look accounts up by id at the top level, so a file holding an array or
// a bare value is reported as an error instead of being used.
Result<Json> TokenCodec::decode(const Json& json) {
  if (!json.is_object()) return Error("social-sessions.json: not an object");
  return json;
}

SocialService::SocialService(SocialDeps deps)
    : deps_(std::move(deps)), page_gate_(deps_.page_events), presence_(Json{{"state", "online"}}) {
  if (!deps_.settings || !deps_.http) throw std::invalid_argument("the social service needs settings and a client");
  if (!deps_.hosted_world) deps_.hosted_world = [] { return std::optional<HostedWorld>(); };
}

// Spawned tasks hold a raw pointer to this object, so the scope is stopped before the members are
// destroyed.
SocialService::~SocialService() { scope_.stop(); }

bool SocialService::stop(std::chrono::milliseconds limit) {
  {
    // The lock covers just the reset and is released before the scope stops, so a task that needs
    // slot_mutex_ while winding down isn't blocked by this call.
    std::lock_guard lock(slot_mutex_);
    slot_.reset();
  }
  return scope_.stop(limit);
}

bool SocialService::english() const { return deps_.settings ? deps_.settings->english() : is_english(); }

// Milliseconds since the Unix epoch, the same scale set_dnd's end time is compared on. A clock in
// deps_ takes precedence over the system one.
int64_t SocialService::now_ms() const {
  if (deps_.now_ms) return deps_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

rt::Task<void> SocialService::pause(std::chrono::milliseconds d) {
  if (deps_.sleep)
    co_await deps_.sleep(d);
  else
    co_await rt::sleep_for(real_clock(), d);
}

// ---- session ----

Result<SocialSession> SocialService::session() const {
  // Hands out a copy, so a caller can keep using the token across a co_await without the lock,
  // even if clear_session runs meanwhile.
  std::lock_guard lock(session_mutex_);
  if (!session_) return Error(tr("Nejsi přihlášený do přátel", "You're not signed in to friends"));
  return *session_;
}

std::optional<std::pair<std::string, std::string>> SocialService::identity() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  return std::pair{session_->uuid, session_->name};
}

std::optional<std::string> SocialService::token() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  return session_->token;
}

std::optional<std::string> SocialService::uuid() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  return session_->uuid;
}

// Goes up on a sign-in and on a clear, so a number kept from earlier tells whether the session has
// changed since.
uint64_t SocialService::generation() const { return generation_.load(); }

// ---- REST ----

net::RetryPolicy SocialService::join_retry_policy() {
  // Three attempts 4 s and 10 s apart, or as long as a Retry-After asks up
  // to a minute; a longer one ends the sign-in with the rate-limit text at
  // once. Only 429 is waited out: any other status ends the attempts.
  net::RetryPolicy policy;
  policy.attempts = 3;
  policy.schedule = {std::chrono::seconds(4), std::chrono::seconds(10)};
  policy.on_503 = false;
  policy.max_wait = std::chrono::seconds(60);
  policy.longer_gives_up = true;
  // Waits through pause(), so a sleep supplied in deps_ also governs the retries. The lambda
  // captures this; the policy must not outlive the service.
  policy.sleep = [this](std::chrono::milliseconds d) { return pause(d); };
  policy.on_busy = [](int, int) { write_log_line("WARN", kTarget, "social: Mojang join rate-limited, retrying"); };
  return policy;
}

rt::Task<Result<net::HttpResponse>> SocialService::http_send(std::string method, std::string url,
                                                             std::optional<Json> body,
                                                             std::optional<std::string> bearer,
                                                             const net::RetryPolicy* retry) {
  // The text and body parameters are taken by value because the coroutine may suspend while the
  // caller's temporaries go away. retry is a bare pointer and must stay valid until it is copied
  // into opts below; sign_in_microsoft keeps the policy in its own frame for that.
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (body) {
    req.body = dump_json(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  net::RequestOptions opts;
  if (bearer) {
    req.headers.emplace_back("Authorization", "Bearer " + *bearer);
    // The token goes to the service alone: never over plain http, and a
    // redirect is answered as it is rather than followed to another host.
    opts.https_only = true;
    opts.follow_redirects = false;
  }
  if (retry) opts.retry = *retry;
  co_return co_await net::send(*deps_.http, std::move(req), std::move(opts));
}

Result<Json> SocialService::read_reply(const net::HttpResponse& response) const {
  // A 2xx reply whose body doesn't parse still counts as success and yields null, so callers must
  // check the fields they need. For other statuses the "error" text is translated and the status
  // is kept: 403 with {"error":"already friends"} gives "You're already friends" and http_status
  // 403.
  Json value = nullptr;
  if (auto parsed = parse_json(response.body)) value = std::move(*parsed);
  if (response.status >= 200 && response.status <= 299) return value;
  std::string code = "error";
  if (const std::string* e = json_text_ptr(value, "error")) code = *e;
  Error e(error_text(code));
  e.http_status = response.status;
  return e;
}

std::string SocialService::error_text(std::string_view code) const { return social_error_text(code, english()); }

rt::Task<Result<Json>> SocialService::request(std::string method, std::string path, std::optional<Json> body) {
  // Works on a copy of the session, taken before the path check and the network call, so no lock
  // is held while waiting.
  auto current = session();
  if (!current) co_return std::move(current).error();
  if (!social_path_allowed(path))
    co_return Error(tr("Neplatná cesta požadavku na přátele", "Invalid path of a friends request"));
  auto got = co_await http_send(std::move(method), base_url(deps_.endpoints) + path, std::move(body), current->token);
  if (!got) co_return std::move(got).error();
  // The session goes before the event is pushed, so a listener that asks for status() on
  // "signed-out" sees the signed-out state. The token in the file stays; the next sign-in tries it
  // against /me and removes it there on a 401. The caller still gets the service's error text.
  if (got->status == 401) {
    clear_session();
    push_event(Json{{"type", "signed-out"}});
  }
  co_return read_reply(*got);
}

// ---- tokens ----

std::shared_ptr<StateFile<Json, TokenCodec>> SocialService::token_store() {
  // The path is worked out on each call, so a changed data directory opens a new store. Returning
  // a shared_ptr keeps the previous store alive for a caller still in the middle of using it.
  const std::filesystem::path path = deps_.settings->data_dir() / "social-sessions.json";
  std::lock_guard lock(tokens_mutex_);
  if (!tokens_ || tokens_path_ != path) {
    StateFileOptions opts;
    // Owner read and write, nobody else: the file holds the session tokens.
    opts.mode = 0600;
    opts.log_target = std::string(kTarget);
    opts.english = [this] { return english(); };
    tokens_ = std::make_shared<StateFile<Json, TokenCodec>>(path, opts);
    tokens_path_ = path;
  }
  return tokens_;
}

std::optional<std::string> SocialService::load_token(const std::string& account_id) {
  auto snap = token_store()->snapshot();
  if (const std::string* t = json_text_ptr(*snap, account_id)) return *t;
  return std::nullopt;
}

// An empty token removes the account's entry. A failed write is logged and not returned, so the
// sign-in carries on with the session in memory and just the stored copy is out of date.
void SocialService::save_token(const std::string& account_id, const std::optional<std::string>& token) {
  Status saved = token_store()->update([&](Json& all) {
    if (token)
      all[account_id] = *token;
    else
      all.erase(account_id);
  });
  if (!saved)
    write_log_line("WARN", kTarget, "social: couldn't save the session: " + saved.error().render());
}

// ---- sign-in ----

SocialSession SocialService::signed_in(const Json& reply) {
  // The session is set first, then the generation goes up, the socket task starts with its own
  // copy, and "signed-in" is pushed last. Code reacting to the event therefore finds the session
  // in place. If the scope refuses the task, the sign-in still stands, without a live socket.
  SocialSession s{json_text(reply, "token"), json_text(reply, "uuid"), json_text(reply, "name")};
  write_log_line("INFO", kTarget,
                 fmt::format("social: signed in as {} ({})", escape_log_text(s.name), escape_log_text(s.uuid)));
  {
    std::lock_guard lock(session_mutex_);
    session_ = s;
  }
  // fetch_add returns the value before the addition, so from 4 this gives 5, the number this
  // sign-in set, even if another thread raises it right after.
  const uint64_t gen = generation_.fetch_add(1) + 1;
  if (!scope_.spawn(socket_task(s, gen))) write_log_line("WARN", kTarget, "social: the socket was not started");
  push_event(Json{{"type", "signed-in"}});
  return s;
}

bool SocialService::still_newest(const accounts::Account& account, uint64_t seq) const {
  // Two conditions: no later sign-in has taken a number, and the account is still the active one.
  // Without an active_account hook the number alone decides; with the hook but no active account
  // the answer is no.
  if (sign_in_seq_.load() != seq) return false;
  if (!deps_.active_account) return true;
  auto active = deps_.active_account();
  return active && active->id == account.id;
}

rt::Task<Result<Json>> SocialService::finish_login(const accounts::Account& account, Json reply, uint64_t seq,
                                                   bool skin) {
  // A reply without a token would make a session that every call fails with:
  // the stored token and the session stay as they were.
  if (!json_has_text(reply, "token") || json_text(reply, "token").empty())
    co_return Error(tr("Neplatná odpověď přihlášení", "bad login reply"));
  // Only the newest sign-in of the account still active may take over: an
  // older one (stuck in the join's pauses, or of an account switched away
  // from) keeps nothing.
  if (!still_newest(account, seq))
    co_return Error(tr("Přihlášení přerušilo novější přihlášení", "A newer sign-in took over"));
  // There is no co_await between the check above and the session change, so no network wait can
  // make that answer stale. The token is stored first, under the id of the account that signed in
  // and not whichever one is active by now.
  save_token(account.id, json_text(reply, "token"));
  signed_in(reply);
  if (skin) spawn_skin_sync(account);
  co_return reply;
}

rt::Task<Result<Json>> SocialService::sign_in() {
  if (!deps_.fresh_account) co_return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)"));
  // Taking a new number outdates the sign-ins already in flight; they fail at their next
  // still_newest check.
  co_return co_await sign_in_once(++sign_in_seq_);
}

rt::Task<Result<Json>> SocialService::sign_in_once(uint64_t seq) {
  // Signs in without asking for a password. An "msa" account can go through the join with Mojang;
  // another kind depends on a stored token that /me still accepts, and otherwise ends in
  // kNeedsPassword so that login_password can follow.
  auto fresh = co_await deps_.fresh_account();
  if (!fresh) co_return std::move(fresh).error();
  accounts::Account account = std::move(*fresh);
  if (account.kind == "msa") co_return co_await sign_in_microsoft(std::move(account), seq);

  auto stored = load_token(account.id);
  if (!stored) co_return Error(std::string(kNeedsPassword));
  auto me = co_await http_send("GET", base_url(deps_.endpoints) + "/me", std::nullopt, *stored);
  if (!me) co_return std::move(me).error();
  // Just a 401 costs the account its token. A failed connection or another error status returns
  // with the token kept, so an outage doesn't force the user to type the password again.
  if (me->status == 401) {
    save_token(account.id, std::nullopt);
    co_return Error(std::string(kNeedsPassword));
  }
  auto reply = read_reply(*me);
  if (!reply) co_return std::move(reply).error();
  // The token must belong to the name the account has now, ASCII case aside: "Alex" matches
  // "alex". After a rename the token would sign in as somebody else, so it is removed and the
  // password asked for.
  if (lower_ascii(json_text(*reply, "name")) != lower_ascii(account.username)) {
    save_token(account.id, std::nullopt);
    co_return Error(std::string(kNeedsPassword));
  }
  if (!still_newest(account, seq))
    co_return Error(tr("Přihlášení přerušilo novější přihlášení", "A newer sign-in took over"));
  // The stored token is put next to the uuid and name from /me, giving signed_in the same shape as
  // a login reply.
  Json result{{"token", *stored}, {"uuid", text_or_null(*reply, "uuid")}, {"name", text_or_null(*reply, "name")}};
  signed_in(result);
  spawn_skin_sync(account);
  co_return result;
}

rt::Task<Result<Json>> SocialService::sign_in_microsoft(accounts::Account account, uint64_t seq) {
  // Tries the stored token first, which spares a join with Mojang. A 401 or a uuid of another
  // account removes it; a failed connection or another error status leaves it in the file. In
  // those cases the code falls through to the full sign-in below, and a new token then overwrites
  // the old.
  if (auto stored = load_token(account.id)) {
    auto me = co_await http_send("GET", base_url(deps_.endpoints) + "/me", std::nullopt, *stored);
    if (me && me->status == 401) {
      save_token(account.id, std::nullopt);
    } else if (me) {
      if (auto reply = read_reply(*me)) {
        if (without_dashes(json_text(*reply, "uuid")) == without_dashes(account.uuid)) {
          if (!still_newest(account, seq))
            co_return Error(tr("Přihlášení přerušilo novější přihlášení", "A newer sign-in took over"));
          Json result{{"token", *stored}, {"uuid", text_or_null(*reply, "uuid")}, {"name", text_or_null(*reply, "name")}};
          signed_in(result);
          co_return result;
        }
        save_token(account.id, std::nullopt);
      }
    }
  }

  // The full sign-in has three steps: the service issues a serverId, the account joins it at the
  // session server with its access token, and /login then gets the name and the same serverId. The
  // access token itself isn't part of what the service receives.
  auto challenge = co_await http_send("GET", base_url(deps_.endpoints) + "/challenge", std::nullopt, std::nullopt);
  if (!challenge) co_return std::move(challenge).error();
  auto challenge_reply = read_reply(*challenge);
  if (!challenge_reply) co_return std::move(challenge_reply).error();
  const std::string* server_id = json_text_ptr(*challenge_reply, "serverId");
  if (!server_id) co_return Error(std::string("bad challenge"));
  const std::string sid = *server_id;

  const Json join{{"accessToken", account.accessToken}, {"selectedProfile", without_dashes(account.uuid)},
                  {"serverId", sid}};
  const std::string join_url = deps_.endpoints.at("mojang.sessionserver") + "/session/minecraft/join";
  const net::RetryPolicy retry = join_retry_policy();
  auto joined = co_await http_send("POST", join_url, join, std::nullopt, &retry);
  if (!joined) co_return std::move(joined).error().context("Mojang join");
  const int status = joined->status;
  // Reached once the retries are used up or the wait asked for is too long. It has its own text
  // because trying later helps, while another status outside 200 to 299 is shown as Mojang not
  // confirming the account.
  if (status == 429)
    co_return Error(tr("Mojang teď odmítá moc přihlášení najednou (429). Zkus to za minutu znovu.",
                       "Mojang is rate-limiting sign-ins right now (429). Try again in a minute."));
  if (status < 200 || status > 299)
    co_return Error(fmt::format("{} ({})", tr("Mojang nepotvrdil účet", "Mojang didn't confirm the account"),
                                net::status_text(status)));

  // (Braced JSON is built outside the awaited expression: g++ 12 cannot
  // keep an initializer list's array in a coroutine frame.)
  Json login_body{{"name", account.username}, {"serverId", sid}};
  auto login = co_await http_send("POST", base_url(deps_.endpoints) + "/login", std::move(login_body), std::nullopt);
  if (!login) co_return std::move(login).error();
  auto reply = read_reply(*login);
  if (!reply) co_return std::move(reply).error();
  co_return co_await finish_login(account, std::move(*reply), seq, false);
}

rt::Task<Result<Json>> SocialService::login_password(std::string password, bool register_account) {
  // Numbered before the first co_await, so the order of the user's requests decides which sign-in
  // wins, not how fast the account or the service answers.
  const uint64_t seq = ++sign_in_seq_;
  if (!deps_.fresh_account) co_return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)"));
  auto fresh = co_await deps_.fresh_account();
  if (!fresh) co_return std::move(fresh).error();
  accounts::Account account = std::move(*fresh);
  if (account.kind == "msa")
    co_return Error(tr("Microsoft účet se přihlašuje sám, heslo nepotřebuje",
                       "Microsoft accounts sign in by themselves, no password needed"));
  // Registering and signing in send the same body and differ just in the path. Both replies go
  // through finish_login, which stores the token, so later sign-ins can do without the password.
  Json body{{"name", account.username}, {"password", std::move(password)}};
  auto got = co_await http_send("POST", base_url(deps_.endpoints) + (register_account ? "/register" : "/login/password"),
                                std::move(body), std::nullopt);
  if (!got) co_return std::move(got).error();
  auto reply = read_reply(*got);
  if (!reply) co_return std::move(reply).error();
  co_return co_await finish_login(account, std::move(*reply), seq, true);
}

// Locks are taken one after the other and not nested here. Neither the token file nor sign_in_seq_
// is touched: callers that want the token gone or running sign-ins outdated do so themselves.
void SocialService::clear_session() {
  {
    std::lock_guard lock(session_mutex_);
    session_.reset();
  }
  // Raised after the session is gone, so work started under the old number can tell it is
  // outdated.
  generation_.fetch_add(1);
  // The next account never sees the lists fetched for this one.
  clear_caches();
  // The outbox is moved out under the lock and closed after it, so close_outbox runs without
  // slot_mutex_ held. With no outbox in the slot, old is null.
  std::shared_ptr<Outbox> old;
  {
    std::lock_guard lock(slot_mutex_);
    old = std::move(slot_);
  }
  close_outbox(old);
}

void SocialService::logout() {
  // Unlike account_changed or a 401 in request(), a logout also removes the active account's
  // stored token, so the next sign-in can't resume quietly from the file.
  if (deps_.active_account)
    if (auto active = deps_.active_account()) save_token(active->id, std::nullopt);
  ++sign_in_seq_;  // a sign-in still in flight keeps nothing
  clear_session();
  push_event(Json{{"type", "signed-out"}});
}

Json SocialService::status() const {
  // Read once, so signedIn and uuid in one answer agree even if the session changes meanwhile.
  auto id = uuid();
  return Json{{"signedIn", id.has_value()}, {"uuid", id ? Json(*id) : Json(nullptr)}};
}

void SocialService::account_changed() {
  // Stored tokens are left alone, so switching back to an account can sign it in again without a
  // password.
  clear_session();
  push_event(Json{{"type", "signed-out"}});
  // Numbered here, when the switch asks for it, not when its task first runs
  // on a worker: a sign-in the user asks for after the switch (a password
  // typed for the new account) is the newer one however late this task
  // starts, and this one cannot make it fail as taken over.
  const uint64_t seq = ++sign_in_seq_;
  // The lambda captures nothing and gets this and seq as parameters: captures live in the lambda
  // object, which is gone when this function returns, while parameters are kept in the coroutine's
  // frame.
  auto relogin = [](SocialService* self, uint64_t seq) -> rt::Task<void> {
    if (!self->deps_.fresh_account) co_return;
    auto r = co_await self->sign_in_once(seq);
    if (!r) write_log_line("DEBUG", kTarget, "social: sign-in after account switch skipped: " + r.error().render());
  };
  if (!scope_.spawn(relogin(this, seq))) write_log_line("DEBUG", kTarget, "social: no sign-in after the switch: stopping");
}

void SocialService::sign_in_at_start() {
  auto at_start = [](SocialService* self) -> rt::Task<void> {
    // A missing hook counts as no Microsoft account. The check goes through run_blocking because
    // it may block, and the hook is copied into the lambda so the call doesn't depend on this
    // frame's variable.
    auto has = self->deps_.has_microsoft_account;
    if (!has || !co_await rt::run_blocking([has] { return has(); })) co_return;
    auto r = co_await self->sign_in();
    if (!r) write_log_line("WARN", kTarget, "social: sign-in at start failed: " + r.error().render());
  };
  if (!scope_.spawn(at_start(this))) write_log_line("DEBUG", kTarget, "social: no sign-in at start: stopping");
}

rt::Task<Status> SocialService::self_test(std::ostream& out) {
  // Just a failed sign-in is returned as an error. A failing /me or /friends is printed and the
  // test still ends well.
  auto r = co_await sign_in();
  if (!r) {
    out << "login failed: " << r.error().render() << "\n";
    co_return std::move(r).error();
  }
  out << "login ok: " << dump_json(json_member(*r, "name")) << " " << dump_json(json_member(*r, "uuid")) << "\n";
  for (const char* path : {"/me", "/friends"}) {
    auto got = co_await request("GET", std::string(path));
    // path + 1 skips the slash, so "/me" prints as "me: ". The reply is dumped twice, which turns
    // the JSON into one quoted string: {"a":1} comes out as Ok("{\"a\":1}").
    out << (path + 1) << ": ";
    if (got)
      out << "Ok(" << dump_json(Json(dump_json(*got))) << ")\n";
    else
      out << "Err(" << dump_json(Json(got.error().render())) << ")\n";
  }
  out.flush();
  // Events of the fresh socket have a moment to arrive in the log.
  co_await pause(std::chrono::seconds(3));
  co_return Status{};
}

// ---- events ----

// By value: the socket's frames are moved in, so each is copied once (into
// the log) and the page's gate takes the original.
void SocialService::push_event(Json event) {
  {
    // The event enters the log before the epoch goes up, so a waiter that wakes and calls
    // events_after finds it there. Log, waiters and page have separate locks, taken in turn, so a
    // slow emit to the page doesn't hold up readers of the log.
    std::lock_guard lock(log_mutex_);
    events_.emplace_back(++last_seq_, event);
    while (events_.size() > kEventLogSize) events_.pop_front();
  }
  std::vector<std::shared_ptr<EventWaiter>> woken;
  {
    std::lock_guard lock(notify_mutex_);
    ++notify_epoch_;
    // Takes the whole list and wakes it after the lock is released. The list is left empty, so a
    // waiter is woken once and has to register again for the next event.
    woken.swap(event_waiters_);
  }
  notify_cv_.notify_all();
  wake_event_waiters(woken);
  // The log keeps every event for the companion mod; the page gets its share.
  std::lock_guard lock(page_mutex_);
  // Emitting happens with page_mutex_ still held, here and in flush_page_events, so events leave
  // in the order the gate decided. The mutex also gives the gate the ordering of calls it needs
  // from its caller.
  auto out = page_gate_.push(std::move(event), steady_now());
  for (const Json& e : out.now) deps_.events.emit(event::kSocialEvent, e);
  if (out.flush_later && !scope_.spawn(flush_page_events()))
    write_log_line("DEBUG", kTarget, "social: held events not sent: stopping");
}

// Real time: the window paces the page, not a retry a test would count.
rt::Task<void> SocialService::flush_page_events() {
  // One pass per window: with 120 events held and a share of 50, the passes send 50, 50 and 20,
  // and the task then ends; the next held event starts a new one. The lock lives in the inner
  // block so that it isn't held across the sleep.
  for (;;) {
    co_await rt::sleep_for(real_clock(), page_gate_.window());
    PageEventGate::Out out;
    {
      std::lock_guard lock(page_mutex_);
      out = page_gate_.flush(steady_now());
      for (const Json& e : out.now) deps_.events.emit(event::kSocialEvent, e);
    }
    if (out.dropped > 0)
      write_log_line("WARN", kTarget,
                     fmt::format("social: {} events held for the page gave way to newer ones in a burst", out.dropped));
    if (!out.flush_later) co_return;
  }
}

std::pair<uint64_t, std::vector<Json>> SocialService::events_after(uint64_t after) const {
  // The first part of the result is the newest number, to be passed as after next time: with
  // events up to 9, after 7 returns 9 and events 8 and 9. The log has a fixed length, so a caller
  // that waits too long misses those already dropped from its front.
  std::lock_guard lock(log_mutex_);
  std::vector<Json> out;
  for (const auto& [seq, event] : events_)
    if (seq > after) out.push_back(event);
  return {last_seq_, std::move(out)};
}

uint64_t SocialService::event_epoch() const {
  // Read this before events_after, then pass it to wait_for_event: an event pushed in between
  // changes the epoch and the wait returns at once.
  std::lock_guard lock(notify_mutex_);
  return notify_epoch_;
}

bool SocialService::wait_for_event(uint64_t epoch, std::chrono::milliseconds limit) const {
  std::unique_lock lock(notify_mutex_);
  // Compares numbers instead of using a flag, so several threads can wait at once and a spurious
  // wake-up goes back to waiting. False means the limit ran out without an event.
  return notify_cv_.wait_for(lock, limit, [&] { return notify_epoch_ != epoch; });
}

// ---- presence ----

bool SocialService::dnd_active() const {
  // -1 means on with no end. Other values are an end time in epoch milliseconds, so 0 is off and
  // now_ms() + 60000 lasts a minute.
  const int64_t until = dnd_until_.load();
  return until == -1 || until > now_ms();
}

void SocialService::set_presence(Json value) {
  // Overwrites whatever "dnd" the caller passed, so the stored and the sent presence both carry
  // the current state. A value that isn't an object goes through unchanged.
  if (value.is_object()) value["dnd"] = dnd_active();
  {
    std::lock_guard lock(presence_mutex_);
    presence_ = value;
  }
  socket_send(Json{{"type", "presence"}, {"presence", std::move(value)}});
}

Json SocialService::presence() const {
  std::lock_guard lock(presence_mutex_);
  return presence_;
}

// Acts just while the state is "playing", and sends nothing when the server is already the stored
// one or there is none to remove. Leaving a server sets the field to null and keeps the key.
void SocialService::set_presence_server(std::optional<std::string> server) {
  Json copy = presence();
  if (!copy.is_object() || json_text(copy, "state") != "playing" || !json_has_text(copy, "state")) return;
  const std::string* stored = json_text_ptr(copy, "server");
  if (stored) {
    if (server && *server == *stored) return;
    copy["server"] = server ? Json(*server) : Json(nullptr);
  } else {
    if (!server) return;
    copy["server"] = *server;
  }
  set_presence(std::move(copy));
}

void SocialService::set_dnd(int64_t until) {
  // Must come first: both set_presence and the event below read dnd_active(), which depends on
  // this value. An end time already past therefore turns it off and reports "on" as false.
  dnd_until_.exchange(until);
  set_presence(presence());
  push_event(Json{{"type", "dnd"}, {"on", dnd_active()}});
}

void SocialService::typing(const std::string& to) { socket_send(Json{{"type", "typing"}, {"to", to}}); }

void SocialService::send_emote(const std::string& id) { socket_send(Json{{"id", id}, {"type", "emote"}}); }

rt::Task<Result<Json>> SocialService::party_warp() {
  // One snapshot of the presence serves the whole target, so its fields belong together. A world
  // open to friends wins over a server being played on, though its mc and loader still come from
  // the presence.
  const Json p = presence();
  Json target;
  if (auto world = deps_.hosted_world()) {
    target = Json{{"kind", "world"}, {"world", world->id}, {"name", world->name},
                  {"mc", json_member(p, "mc")}, {"loader", json_member(p, "loader")}};
  } else if (json_has_text(p, "server") && json_text(p, "state") == "playing" && json_has_text(p, "state")) {
    target = Json{{"kind", "server"}, {"address", json_member(p, "server")}, {"mc", json_member(p, "mc")},
                  {"loader", json_member(p, "loader")}, {"instance", json_member(p, "instance")}};
  } else {
    co_return Error(tr("Nejdřív se připoj na server nebo otevři svět přátelům — pak k sobě přesuneš celou partu",
                       "Join a server or open your world to friends first — then you can bring the whole party"));
  }
  // Built ahead of the co_await for the same reason as the login body in sign_in_microsoft.
  Json body{{"target", std::move(target)}};
  co_return co_await request("POST", "/party/warp", std::move(body));
}

}  // namespace zarvo::social
