// Skins and capes on the game's services, the lookup of other players' skins,
// and the commands of the page.
#include "skins/skins.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/accounts.hpp"
#include "core/base64.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "skins/skins_internal.hpp"

namespace zarvo::skins {

namespace {

// Both texts are picked at run time, so fmt cannot check them while compiling. Each may use the
// single argument at most through one kind of plain "{}"; a second "{}" would throw when the text
// is formatted.
std::string fmt_tr(std::string_view cs, std::string_view en, std::string_view arg) {
  return fmt::format(fmt::runtime(tr(cs, en)), arg);
}

// Documents from the game's services are small; a longer body is refused.
constexpr uint64_t kMaxDocumentBytes = uint64_t{4} << 20;
// A picture is fetched with room above the skin limit, so that a picture a
// little too large is refused with the size text rather than a transfer error.
constexpr uint64_t kMaxPictureBytes = uint64_t{1} << 20;

bool success(int status) { return status >= 200 && status <= 299; }

// One request to the Minecraft services API with the account's bearer token.
// The token goes only into the header: never into a text, a log line or a URL.
// (Requests are built outside co_await expressions: g++ 12 destroys
// temporaries there twice.)
net::HttpRequest services_request(const Endpoints& endpoints, std::string_view method, std::string_view path,
                                  const std::string& token,
                                  std::string body = {}, std::string_view content_type = {}) {
  // The paths given here begin with a slash, so the "minecraft.services" entry has to come without
  // a trailing one. The token is taken per call and nothing here keeps it once the request is
  // built.
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = endpoints.at("minecraft.services") + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // Requests without a body, the GET and DELETE ones, pass no content type and so carry no such
  // header.
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  req.body = std::move(body);
  return req;
}

// Every request here is small: it has the document time limit and a cap.
rt::Task<Result<net::HttpResponse>> send_request(net::HttpClient& http, net::HttpRequest req, uint64_t max_bytes,
                                                 std::optional<net::RetryPolicy> retry = std::nullopt) {
  // Starts from the shared document options and then overrides two of them. The retry field is
  // assigned even when the caller gave none, so a request is repeated under a policy only if its
  // caller passed one.
  net::RequestOptions opts = net::document_options(http);
  opts.max_body_bytes = max_bytes;
  opts.retry = retry;
  co_return co_await net::send(http, std::move(req), std::move(opts));
}

// The nesting limit makes a deeply nested body fail as a parse error, which callers hand on like a
// transport error.
Result<Json> parse_body(const net::HttpResponse& resp) {
  return parse_json(resp.body, JsonReadOptions{.max_depth = 64});
}

// The game profile of the token's owner.
rt::Task<Result<Json>> fetch_mc_profile(net::HttpClient& http, const Endpoints* endpoints, std::string token) {
  // The endpoints come as a pointer and the client as a reference, so both must outlive the task;
  // the token is a copy held in the coroutine's own frame.
  net::HttpRequest req = services_request(*endpoints, "GET", "/minecraft/profile", token);
  auto resp = co_await send_request(http, std::move(req), kMaxDocumentBytes);
  if (!resp) co_return std::move(resp).error();
  // Tested ahead of the general status check, because 404 here has a meaning of its own and would
  // otherwise be shown as a bare status number.
  if (resp->status == 404)
    co_return Error(tr("Tento účet nevlastní Minecraft Java Edition.", "This account doesn't own Minecraft Java Edition."));
  if (!success(resp->status))
    co_return Error(fmt_tr("Nepodařilo se načíst profil ({})", "Couldn't load the profile ({})",
                           net::status_text(resp->status)));
  co_return parse_body(*resp);
}

// A multipart boundary must not occur inside a part, so it is made afresh for each upload from two
// unique suffixes.
std::string multipart_boundary() { return "zarvo-" + unique_suffix() + unique_suffix(); }

// Keeps letters, digits and - _ . ~ and turns each other byte into % and two hex digits: "a/b c"
// becomes "a%2Fb%20c". The loop variable is unsigned because std::isalnum is undefined for
// negative values, and bytes above 127 would be negative where char is signed.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Accepts 3 to 16 ASCII letters, digits or underscores. fetch_player_skin puts the name into a URL
// unescaped on the strength of this check, so widening the set would mean encoding the name there.
bool valid_player_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string too_many_requests() {
  return tr("Mojang teď dostává moc požadavků. Zkus to znovu za minutu.",
            "Mojang is getting too many requests right now. Try again in a minute.");
}

// The status goes into the error as a number besides the text, so code further up can tell
// failures apart without reading a translated message.
Error mojang_status(int status) {
  Error e(fmt_tr("Mojang neodpověděl ({})", "Mojang didn't answer ({})", net::status_text(status)));
  e.http_status = status;
  return e;
}

Error http_status_error(int status) {
  Error e("HTTP " + net::status_text(status));
  e.http_status = status;
  return e;
}

// The textures object of a session profile, when it carries a readable one.
std::optional<Json> textures_of(const Json& profile) {
  // The value of the "textures" property is itself a JSON document in base64, so it is decoded and
  // then parsed a second time. Whatever goes wrong on the way gives nullopt rather than an error,
  // and fetch_player_skin treats that the same as a player without a skin of their own.
  const Json& props = json_member(profile, "properties");
  if (!props.is_array()) return std::nullopt;
  for (const Json& p : props) {
    if (!p.is_object() || json_text_ptr(p, "name") == nullptr || json_text(p, "name") != "textures") continue;
    const std::string* value = json_text_ptr(p, "value");
    // The first property named "textures" settles the result: if its value can't be read, the
    // search ends here and later properties are not tried.
    if (!value) return std::nullopt;
    auto decoded = base64_decode(*value);
    if (!decoded) return std::nullopt;
    auto parsed = parse_json(*decoded, JsonReadOptions{.max_depth = 16});
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  return std::nullopt;
}

void answer_error(Invocation& inv, const Error& e) { respond(inv, CommandResult<Unit>(error_text(e))); }

// Answers an error text without the ERROR line (failures the page expects).
void answer_quietly(Invocation& inv, const Error& e) { inv.responder.reject(e.render()); }

}  // namespace

// Stands in where there is no account store. The module's operations that need an account call
// fresh before anything else done with it, so they stop with its error and never get as far as
// save_skin.
AccountPort no_accounts() {
  AccountPort p;
  p.fresh = [](std::string) -> rt::Task<Result<SkinAccount>> {
    co_return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)"));
  };
  p.save_skin = [](const std::string&, const std::string&, const std::string&) -> Result<SkinAccount> {
    return Error(tr("Účet neexistuje", "That account doesn't exist"));
  };
  return p;
}

// Turns a skin URL under one of the two own prefixes into the cached file it names: with the
// prefix "P/", the URL "P/ab12.png" gives data/skins/ab12.png. A nullopt makes add_current
// download the URL instead.
std::optional<fs::path> local_skin_file(const Endpoints& endpoints, const fs::path& data, const std::string& url) {
  for (const char* row : {"zarvo.skins", "torvane.skins"}) {
    const std::string prefix = endpoints.at(row);
    // Every string starts with an empty prefix, so an unset row has to be skipped or it would
    // claim all URLs. Once a row matches, it decides: a bad name or missing file returns at once
    // and the other row is not tried.
    if (prefix.empty() || !url.starts_with(prefix)) continue;
    const std::string_view file = std::string_view(url).substr(prefix.size());
    // One plain name: it becomes a path under the cache folder.
    if (file.empty() || file.front() == '.') return std::nullopt;
    // With no slash in the allowed set and a leading dot already refused, the name can't step out
    // of the skins folder, neither by ".." nor by a subfolder.
    for (char c : file)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'))
        return std::nullopt;
    fs::path path = data / "skins" / std::string(file);
    struct stat st {};
    // lstat doesn't follow a link in the last component, so a symbolic link fails the regular-file
    // test just as a directory does.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

// The lookup closure keeps a reference to the settings store, which must therefore outlive the
// port, but owns its endpoints. The data folder is asked for on each lookup rather than
// remembered.
SocialPort no_social(const SettingsStore& settings, Endpoints endpoints) {
  SocialPort p;
  p.skin_cache_path = [&settings, endpoints = std::move(endpoints)](const std::string& url) {
    return local_skin_file(endpoints, settings.data_dir(), url);
  };
  p.sync_skin = [](SkinAccount) -> rt::Task<void> { co_return; };
  p.clear_skins_cache = [] {};
  return p;
}

// Anything but an array, including a profile without capes, yields an empty list rather than an
// error. A cape counts as active only when its state is exactly "ACTIVE".
std::vector<CapeInfo> collect_cape_infos(const Json& capes) {
  std::vector<CapeInfo> out;
  if (!capes.is_array()) return out;
  for (const Json& c : capes)
    out.push_back(CapeInfo{json_text(c, "id"), json_text(c, "alias"), json_text(c, "url"),
                           json_text_ptr(c, "state") != nullptr && json_text(c, "state") == "ACTIVE"});
  return out;
}

// The ordered JSON type writes the keys in the order given here. The replace handler matters
// because dump throws on invalid UTF-8 by default; with it, a bad byte in an alias becomes a
// replacement character and the list still goes out.
std::string cape_infos_json(const std::vector<CapeInfo>& capes) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& c : capes)
    arr.push_back({{"id", c.id}, {"alias", c.alias}, {"url", c.url}, {"active", c.active}});
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives the URL and variant of the first skin marked "ACTIVE". Two empty strings mean no active
// skin, and since callers save the pair as it is, an empty URL on an account is what add_current
// later reads as the default skin.
std::pair<std::string, std::string> active_skin_of_profile(const Json& profile) {
  const Json& skins = json_member(profile, "skins");
  if (!skins.is_array()) return {};
  for (const Json& s : skins) {
    if (!s.is_object() || json_text_ptr(s, "state") == nullptr || json_text(s, "state") != "ACTIVE") continue;
    auto variant = json_opt_text(s, "variant");
    return {json_text(s, "url"), variant ? *variant : "CLASSIC"};
  }
  return {};
}

SkinsModule::SkinsModule(SettingsStore& settings, net::HttpClient& http, Endpoints endpoints, AccountPort accounts,
                         SocialPort social, Clock& clock)
    : settings_(settings),
      http_(http),
      endpoints_(std::move(endpoints)),
      clock_(clock),
      accounts_(std::move(accounts)),
      social_(std::move(social)) {}
SkinsModule::~SkinsModule() = default;

std::shared_ptr<SkinsModule> SkinsModule::create(SettingsStore& settings, net::HttpClient& http, Endpoints endpoints,
                                                 AccountPort accounts) {
  // The port must be built before the next line moves the endpoints away; here they are still
  // copied.
  SocialPort social = no_social(settings, endpoints);
  return create(settings, http, std::move(endpoints), std::move(accounts), std::move(social));
}

std::shared_ptr<SkinsModule> SkinsModule::create(SettingsStore& settings, net::HttpClient& http, Endpoints endpoints,
                                                 AccountPort accounts, SocialPort social, Clock& clock) {
  // The operations use shared_from_this, which throws unless a shared_ptr already owns the object,
  // so a module has to be made through create and not on the stack.
  return std::shared_ptr<SkinsModule>(
      new SkinsModule(settings, http, std::move(endpoints), std::move(accounts), std::move(social), clock));
}

// Puts a picture on an account in one of two ways. For a Microsoft account it is posted to the
// services API and the resulting profile is read back; for the others it is stored in the local
// skins folder under its hash. Both ways end with save_skin recording the URL and variant. The
// picture is validated first, so a bad one costs no account refresh or request.
rt::Task<Status> SkinsModule::upload_account_skin(std::string account_id, std::string png, std::string variant_word) {
  if (auto bad = validate_skin_png(png)) co_return Error(*bad);
  auto acct = co_await accounts_.fresh(account_id);
  if (!acct) co_return std::move(acct).error();
  if (acct->microsoft()) {
    // The body follows the multipart layout: each part opens with "--" and the boundary, a blank
    // line divides its headers from its data, and the last boundary ends in another "--". The line
    // break before a boundary belongs to the delimiter and not to the picture.
    std::string boundary = multipart_boundary();
    std::string body;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"variant\"\r\n\r\n";
    body += variant_word + "\r\n";
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"skin.png\"\r\n"
            "Content-Type: image/png\r\n\r\n";
    body += png + "\r\n--" + boundary + "--\r\n";
    net::HttpRequest req = services_request(endpoints_, "POST", "/minecraft/profile/skins", acct->access_token,
                                            std::move(body),
                                            "multipart/form-data; boundary=" + boundary);
    auto resp = co_await send_request(http_, std::move(req), kMaxDocumentBytes);
    if (!resp) co_return std::move(resp).error();
    if (!success(resp->status))
      co_return Error(fmt_tr("Nahrání skinu selhalo ({})", "Uploading the skin failed ({})",
                             net::status_text(resp->status)));
    // The upload's own response is checked only for its status. The URL to save comes from the
    // profile read afterwards, and so does the variant, which is the service's word and not
    // variant_word.
    auto profile = co_await fetch_mc_profile(http_, &endpoints_, acct->access_token);
    if (!profile) co_return std::move(profile).error();
    auto [url, variant] = active_skin_of_profile(*profile);
    auto save = accounts_.save_skin;
    std::string id = acct->id;
    // The job captures copies, the callable included, so it depends on neither this frame nor the
    // module while it runs on the blocking side.
    auto save_job = [save, id, url, variant] { return save(id, url, variant); };
    auto saved = co_await rt::run_blocking(std::move(save_job));
    if (!saved) co_return std::move(saved).error();
    co_return Status{};
  }
  // Naming the file by its content means the same picture always lands on the same file and URL.
  // The name is hex digits plus ".png", which passes the character check of local_skin_file, so
  // the URL saved below can be mapped back to this file.
  std::string md5 = md5_hex(png);
  fs::path cache = settings_.data_dir() / "skins" / (md5 + ".png");
  auto write_job = [cache, png] { return write_file_atomic(cache, png, 0644); };
  auto written = co_await rt::run_blocking(std::move(write_job));
  // The picture is on disk before the account is pointed at it, so a failed write leaves the saved
  // skin as it was.
  if (!written) co_return std::move(written).error();
  std::string url = endpoints_.at("zarvo.skins") + md5 + ".png";
  // Any word other than "slim", in whatever case, counts as classic here: "Slim" gives "SLIM", and
  // "wide" or an empty word gives "CLASSIC".
  std::string variant = iequals(variant_word, "slim") ? "SLIM" : "CLASSIC";
  auto save = accounts_.save_skin;
  std::string id = acct->id;
  auto save_job = [save, id, url, variant] { return save(id, url, variant); };
  auto saved = co_await rt::run_blocking(std::move(save_job));
  if (!saved) co_return std::move(saved).error();
  SkinAccount updated = std::move(*saved);
  // The sync gets the account as save_skin returned it, with the new skin in it. It yields no
  // result, so it can't turn the finished save into a failure.
  co_await social_.sync_skin(std::move(updated));
  co_return Status{};
}

rt::Task<Status> SkinsModule::apply_library_skin(std::string account_id, std::string entry_id) {
  // The job keeps the module alive through self, since the library it reads belongs to the module.
  auto self = shared_from_this();
  // (picture, variant) of the entry.
  auto read_job = [self, entry_id]() -> Result<std::pair<std::string, std::string>> {
    // lib is only a reference reached through held, so held must stay in scope for as long as lib
    // is used.
    auto held = self->library();
    SkinLibrary& lib = *held;
    for (const auto& e : lib.index().snapshot()->entries)
      if (e.id == entry_id) {
        auto bytes = read_skin_file(lib.picture(e.id), false);
        if (!bytes) return std::move(bytes).error();
        return std::pair{std::move(*bytes), e.variant};
      }
    return Error("skin not in library");
  };
  auto got = co_await rt::run_blocking(std::move(read_job));
  if (!got) co_return std::move(got).error();
  std::string bytes = std::move(got->first);
  std::string variant = std::move(got->second);
  // From here the entry is treated like any other upload, so the stored picture is validated again
  // before it goes out.
  co_return co_await upload_account_skin(std::move(account_id), std::move(bytes), std::move(variant));
}

rt::Task<Result<std::vector<CapeInfo>>> SkinsModule::get_capes(std::string account_id) {
  auto acct = co_await accounts_.fresh(account_id);
  if (!acct) co_return std::move(acct).error();
  // Other accounts have no Minecraft capes, so the answer is an empty list without a request, not
  // an error. set_cape, in contrast, refuses them with a text.
  if (!acct->microsoft()) co_return std::vector<CapeInfo>{};
  auto profile = co_await fetch_mc_profile(http_, &endpoints_, acct->access_token);
  if (!profile) co_return std::move(profile).error();
  co_return collect_cape_infos(json_member(*profile, "capes"));
}

rt::Task<Status> SkinsModule::set_cape(std::string account_id, std::optional<std::string> cape) {
  auto acct = co_await accounts_.fresh(account_id);
  if (!acct) co_return std::move(acct).error();
  if (!acct->microsoft())
    co_return Error(tr("Minecraft capes má jen Microsoft účet — offline účet si vybere Zarvo plášť v profilu u přátel",
                       "Only Microsoft accounts have Minecraft capes — offline accounts pick a Zarvo cape in their "
                       "friends profile"));
  net::HttpRequest req =
      cape ? services_request(endpoints_, "PUT", "/minecraft/profile/capes/active", acct->access_token,
                              Json{{"capeId", *cape}}.dump(), "application/json")
           : services_request(endpoints_, "DELETE", "/minecraft/profile/capes/active", acct->access_token);
  auto resp = co_await send_request(http_, std::move(req), kMaxDocumentBytes);
  if (!resp) co_return std::move(resp).error();
  if (!success(resp->status))
    co_return Error(fmt_tr("Změna capes selhala ({})", "Changing the cape failed ({})", net::status_text(resp->status)));
  co_return Status{};
}

rt::Task<Status> SkinsModule::reset_skin(std::string account_id) {
  auto acct = co_await accounts_.fresh(account_id);
  if (!acct) co_return std::move(acct).error();
  // These stay empty for an account that isn't a Microsoft one, and saving the empty pair is the
  // whole reset there. For a Microsoft account they are filled from the profile after the service
  // has dropped the skin, as that profile may still name an active one.
  std::string url, variant;
  if (acct->microsoft()) {
    net::HttpRequest req =
        services_request(endpoints_, "DELETE", "/minecraft/profile/skins/active", acct->access_token);
    auto resp = co_await send_request(http_, std::move(req), kMaxDocumentBytes);
    if (!resp) co_return std::move(resp).error();
    if (!success(resp->status))
      co_return Error(fmt_tr("Reset skinu selhal ({})", "Resetting the skin failed ({})", net::status_text(resp->status)));
    auto profile = co_await fetch_mc_profile(http_, &endpoints_, acct->access_token);
    if (!profile) co_return std::move(profile).error();
    std::tie(url, variant) = active_skin_of_profile(*profile);
  }
  auto save = accounts_.save_skin;
  std::string id = acct->id;
  auto save_job = [save, id, url, variant] { return save(id, url, variant); };
  auto saved = co_await rt::run_blocking(std::move(save_job));
  if (!saved) co_return std::move(saved).error();
  // Only accounts kept outside Microsoft are synced, the same split as in upload_account_skin.
  if (!acct->microsoft()) {
    SkinAccount updated = std::move(*saved);
    co_await social_.sync_skin(std::move(updated));
  }
  co_return Status{};
}

// Goes through three requests: the name gives a profile id, the id gives the session profile with
// its encoded textures, and those give the URL of the picture. Each step needs the one before, so
// the first failure ends the lookup. The picture is returned as received; upload_account_skin
// validates it when it is to be worn.
rt::Task<Result<PlayerSkin>> SkinsModule::fetch_player_skin(std::string given) {
  // Trimmed before the check, so that blanks around a pasted name neither count towards its length
  // nor fail the character test.
  std::string name(trim(given));
  if (!valid_player_name(name))
    co_return Error(tr("Zadej herní jméno (3–16 znaků)", "Enter a player name (3–16 characters)"));

  net::HttpRequest lookup_req;
  lookup_req.url = endpoints_.at("mojang.api") + "/users/profiles/minecraft/" + name;
  auto lookup = co_await send_request(http_, std::move(lookup_req), kMaxDocumentBytes);
  if (!lookup) co_return std::move(lookup).error();
  // This has to precede the success test: 204 lies in the 2xx range but has no body, so it would
  // otherwise surface as a parse error instead of an unknown player.
  if (lookup->status == 404 || lookup->status == 204)
    co_return Error(fmt_tr("Hráč {} neexistuje (nebo nemá koupený Minecraft)",
                           "Player {} doesn't exist (or doesn't own Minecraft)", name));
  if (lookup->status == 429) co_return Error(too_many_requests());
  if (!success(lookup->status)) co_return mojang_status(lookup->status);
  auto found = parse_body(*lookup);
  if (!found) co_return std::move(found).error();
  std::string profile_id = json_text(*found, "id");

  // The id comes out of a response, not from a checked input, so it is encoded to stay a single
  // path segment.
  std::string session_url =
      endpoints_.at("mojang.sessionserver") + "/session/minecraft/profile/" + percent_encode(profile_id);
  net::HttpRequest session_req;
  session_req.url = session_url;
  // A rate-limited profile is asked once more, four seconds later.
  net::RetryPolicy twice;
  // Two attempts in all, with a fixed pause: the server's Retry-After is not consulted and a 503
  // does not trigger the repeat. The wait runs on the module's clock, so whoever passes a clock to
  // create controls it.
  twice.attempts = 2;
  twice.backoff = std::chrono::seconds(4);
  twice.growing = false;
  twice.honour_retry_after = false;
  twice.on_503 = false;
  twice.clock = &clock_;
  auto session = co_await send_request(http_, std::move(session_req), kMaxDocumentBytes, twice);
  if (!session) co_return std::move(session).error();
  // Reached with 429 only when the second attempt was limited too.
  if (session->status == 429) co_return Error(too_many_requests());
  if (!success(session->status)) co_return mojang_status(session->status);
  auto profile = parse_body(*session);
  if (!profile) co_return std::move(profile).error();

  std::optional<Json> textures = textures_of(*profile);
  // skin is a reference, so the case without textures needs an object that outlives the
  // expression. Both branches being const lvalues also avoids a copy, and url below points
  // straight into textures, which must stay alive until the picture request is built.
  static const Json kAbsent;
  const Json& skin = textures ? json_member(json_member(*textures, "textures"), "SKIN") : kAbsent;
  const std::string* url = skin.is_object() ? json_text_ptr(skin, "url") : nullptr;
  if (!url) co_return Error(fmt_tr("{} má výchozí skin", "{} uses a default skin", name));
  const std::string* model = json_text_ptr(json_member(skin, "metadata"), "model");
  // Slim has to be stated in the metadata; a missing metadata object or model, or any other model,
  // means classic.
  std::string variant = model && *model == "slim" ? "slim" : "classic";

  net::HttpRequest picture_req;
  picture_req.url = *url;
  auto picture = co_await send_request(http_, std::move(picture_req), kMaxPictureBytes);
  if (!picture) co_return std::move(picture).error();
  if (picture->status >= 400 && picture->status <= 599) co_return http_status_error(picture->status);
  co_return PlayerSkin{std::move(picture->body), std::move(variant)};
}

rt::Task<Result<std::string>> SkinsModule::add_current(std::string account_id, std::string name) {
  auto acct = co_await accounts_.fresh(account_id);
  if (!acct) co_return std::move(acct).error();
  // An empty URL is how reset_skin and a profile without an active skin are recorded, so there is
  // no picture to add.
  if (acct->skin_url.empty()) co_return Error(tr("Tenhle účet má výchozí skin", "This account uses the default skin"));
  std::string variant = library_variant(acct->skin_variant);
  std::string url = acct->skin_url;
  // A skin from the own prefixes that is still in the cache is read from disk; for any other URL
  // the picture is downloaded.
  std::optional<fs::path> local = social_.skin_cache_path(url);
  std::string png;
  if (local) {
    fs::path file = *local;
    auto read_job = [file] { return read_skin_file(file); };
    auto bytes = co_await rt::run_blocking(std::move(read_job));
    if (!bytes) co_return std::move(bytes).error();
    png = std::move(*bytes);
  } else {
    net::HttpRequest req;
    req.url = url;
    auto resp = co_await send_request(http_, std::move(req), kMaxPictureBytes);
    if (!resp) co_return std::move(resp).error();
    if (resp->status >= 400 && resp->status <= 599) co_return http_status_error(resp->status);
    png = std::move(resp->body);
  }
  auto self = shared_from_this();
  auto add_job = [self, png, name, variant] { return self->add_png(png, name, variant); };
  co_return co_await rt::run_blocking(std::move(add_job));
}

// Reads and adds on the calling thread, unlike the coroutine operations, which hand such work to
// run_blocking. Its command is registered as a sync one.
Result<std::string> SkinsModule::add_file(const fs::path& path, std::string_view name, std::string_view variant_word) {
  auto png = read_skin_file(path);
  if (!png) return std::move(png).error();
  return add_png(*png, name, variant_word);
}

// Adds the picture and, when an account is given, also puts it on. The second step goes by the new
// id and reads the picture back from the library. If it fails, the caller gets that error although
// the entry has already been added and stays.
rt::Task<Result<std::string>> SkinsModule::save_to_library(std::string png, std::string name, std::string variant_word,
                                                           std::optional<std::string> account_id) {
  auto self = shared_from_this();
  auto add_job = [self, png = std::move(png), name, variant_word] { return self->add_png(png, name, variant_word); };
  auto id = co_await rt::run_blocking(std::move(add_job));
  // Covers two endings with one return: a failed add hands on its error, and without an account
  // the new id is the final result.
  if (!id || !account_id) co_return id;
  auto applied = co_await apply_library_skin(std::move(*account_id), *id);
  if (!applied) co_return std::move(applied).error();
  // Done only after the skin was applied; merely adding to the library changes no account's skin.
  social_.clear_skins_cache();
  co_return id;
}

rt::Task<Status> SkinsModule::upload_skin_file(std::string account_id, fs::path path, std::string variant_word) {
  auto read_job = [path] { return read_skin_file(path); };
  auto png = co_await rt::run_blocking(std::move(read_job));
  if (!png) co_return std::move(png).error();
  co_return co_await upload_account_skin(std::move(account_id), std::move(*png), std::move(variant_word));
}

rt::Task<Status> SkinsModule::wear_player_skin(std::string account_id, std::string player) {
  // The lookup runs before the account is touched, so an unknown player leaves the current skin
  // alone.
  auto skin = co_await fetch_player_skin(std::move(player));
  if (!skin) co_return std::move(skin).error();
  PlayerSkin got = std::move(*skin);
  co_return co_await upload_account_skin(std::move(account_id), std::move(got.png), std::move(got.variant));
}

rt::Task<Result<std::string>> SkinsModule::add_player(std::string player, std::string name) {
  // player is copied, not moved, because it may still be needed below as the entry's name.
  auto skin = co_await fetch_player_skin(player);
  if (!skin) co_return std::move(skin).error();
  std::string display = trim_unicode(name);
  // A name of blanks only counts as none: for the name "  " and the player " Alex_1 " the entry is
  // called "Alex_1".
  if (display.empty()) display = trim_unicode(player);
  PlayerSkin got = std::move(*skin);
  auto self = shared_from_this();
  auto add_job = [self, got = std::move(got), display] { return self->add_png(got.png, display, got.variant); };
  co_return co_await rt::run_blocking(std::move(add_job));
}

// ---- Commands ----

void SkinsModule::register_commands(Dispatcher& d) {
  // Every handler captures this shared pointer, so the module lives at least as long as the
  // dispatcher holds its commands.
  auto self = shared_from_this();
  // Each body decodes its call, runs the module's operation and answers it;
  // where each runs (the library's own lane for skinlib_*) is the contract's.

  d.add("skinlib_list", sync([self](Invocation& inv) { inv.responder.resolve_raw(self->list_library()); }));

  d.add("skinlib_add_file", sync([self](Invocation& inv) {
          auto a = decode_args<args::SkinlibAddFile>(inv);
          // A failed decode ends the handler with nothing sent from here; the handlers below
          // follow the same pattern.
          if (!a) return;
          respond(inv, command_result_string(self->add_file(a->path, a->name, a->variant)));
        }));

  d.add("skinlib_read", sync([self](Invocation& inv) {
          auto a = decode_args<args::SkinlibRead>(inv);
          if (!a) return;
          auto r = self->read_base64(a->id);
          if (!r) return answer_quietly(inv, r.error());
          // The base64 text is wrapped as a JSON string before it is sent. resolve_raw, used for
          // the lists, takes text that is already JSON.
          inv.responder.resolve(Json(*r));
        }));

  d.add("skinlib_rename", sync([self](Invocation& inv) {
          auto a = decode_args<args::SkinlibRename>(inv);
          if (!a) return;
          answer(inv, self->rename(a->id, a->name));
        }));

  d.add("skinlib_remove", sync([self](Invocation& inv) {
          auto a = decode_args<args::SkinlibRemove>(inv);
          if (!a) return;
          answer(inv, self->remove(a->id));
        }));

  // Handlers that return a value, such as the new id, are void tasks and send the answer
  // themselves. Those that only succeed or fail hand back a Status and send nothing of their own.
  d.add("skinlib_save", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::SkinlibSave>(inv);
          if (!a) co_return;
          // The picture travels as base64: part of decoding the call.
          auto png = base64_decode(a->png);
          if (!png) co_return answer_quietly(inv, png.error());
          auto id = co_await self->save_to_library(std::move(*png), std::move(a->name), std::move(a->variant),
                                                   std::move(a->account));
          // Checked before answering: if the job reports that this error is its own stop, the
          // handler leaves without a response. The other void tasks do the same.
          if (!id && job.stopped_by(id.error())) co_return;
          respond(inv, command_result_string(std::move(id)));
        }));

  d.add("skinlib_apply", task([self](Invocation& inv, Job&) -> rt::Task<Status> {
          auto a = decode_args<args::SkinlibApply>(inv);
          if (!a) co_return Status{};
          co_return co_await self->apply_library_skin(std::move(a->account), std::move(a->id));
        }));

  d.add("get_capes", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::GetCapes>(inv);
          if (!a) co_return;
          auto capes = co_await self->get_capes(std::move(a->id));
          // The stop test comes first, so that a stopped job is not answered as an ordinary
          // failure by the next line.
          if (!capes && job.stopped_by(capes.error())) co_return;
          if (!capes) co_return answer_error(inv, capes.error());
          inv.responder.resolve_raw(cape_infos_json(*capes));
        }));

  d.add("set_cape", task([self](Invocation& inv, Job&) -> rt::Task<Status> {
          auto a = decode_args<args::SetCape>(inv);
          if (!a) co_return Status{};
          // The cape is optional in the call, and leaving it out takes the current one off.
          co_return co_await self->set_cape(std::move(a->id), std::move(a->cape));
        }));

  d.add("upload_skin", task([self](Invocation& inv, Job&) -> rt::Task<Status> {
          auto a = decode_args<args::UploadSkin>(inv);
          if (!a) co_return Status{};
          co_return co_await self->upload_skin_file(std::move(a->id), fs::path(a->path), std::move(a->variant));
        }));

  d.add("reset_skin", task([self](Invocation& inv, Job&) -> rt::Task<Status> {
          auto a = decode_args<args::ResetSkin>(inv);
          if (!a) co_return Status{};
          co_return co_await self->reset_skin(std::move(a->id));
        }));

  d.add("skin_from_player", task([self](Invocation& inv, Job&) -> rt::Task<Status> {
          auto a = decode_args<args::SkinFromPlayer>(inv);
          if (!a) co_return Status{};
          co_return co_await self->wear_player_skin(std::move(a->id), std::move(a->name));
        }));

  d.add("skinlib_add_player", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::SkinlibAddPlayer>(inv);
          if (!a) co_return;
          auto id = co_await self->add_player(std::move(a->player), std::move(a->name));
          if (!id && job.stopped_by(id.error())) co_return;
          // A lookup failure and a library failure arrive in the same result, so one respond
          // covers both as well as the new id.
          respond(inv, command_result_string(std::move(id)));
        }));

  d.add("skinlib_add_current", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::SkinlibAddCurrent>(inv);
          if (!a) co_return;
          auto id = co_await self->add_current(std::move(a->account), std::move(a->name));
          if (!id && job.stopped_by(id.error())) co_return;
          respond(inv, command_result_string(std::move(id)));
        }));
}

}  // namespace zarvo::skins
