/*
 * Answers the bridge's requests: bridge_route() takes a method, a path and a decoded body, picks a
 * handler and returns its JSON or an Error. It tries the reads passed straight to the social
 * service first, then the POST routes that copy fields across, and last kRoutes, where available()
 * hides what RouteDeps cannot do. Handlers read their fields leniently, call an operation of
 * RouteDeps or the social service, and move blocking work to the pool. RouteDeps travels by
 * reference or pointer through the coroutines, so it must outlive them, including a modpack
 * install that goes on after its reply.
 */
#include "bridge/routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <limits>

#include "bridge/protocol.hpp"
#include "bridge/shots.hpp"
#include "core/base64.hpp"
#include "core/endpoints.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"
#include "skins/skins.hpp"
#include "social/social.hpp"

namespace zarvo::bridge {

namespace {

using Route = rt::Task<Result<Json>> (*)(const RouteDeps&, const Json& body, std::string_view query);

// ---- request fields: looked up only in an object body ----

const Json* field(const Json& body, const char* key) {
  // A null body, as decode_body() gives for malformed text, ends here as well, so handlers need no
  // check of their own. A key that is present with the value null gives a pointer to that null,
  // not nullptr. The pointer is valid only as long as `body`.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}
// Copied into a request of the social service as it came (null when missing).
Json copied(const Json& body, const char* key) {
  const Json* f = field(body, key);
  return f ? *f : Json();
}
// A field of the wrong type counts as missing: both give an empty text, so callers cannot tell 5
// from an absent key.
std::string text_field(const Json& body, const char* key) {
  const Json* f = field(body, key);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

Json ok_reply() { return Json{{"ok", true}}; }

// The keys are present whether or not anyone is signed in; uuid, name and world are null when
// there is nothing to tell.
rt::Task<Result<Json>> state_route(const RouteDeps& deps, const Json&, std::string_view) {
  Json reply = Json::object();
  const auto identity = deps.social->identity();
  reply["signedIn"] = identity.has_value();
  reply["uuid"] = identity ? Json(identity->first) : Json();
  reply["name"] = identity ? Json(identity->second) : Json();
  Json world;
  if (auto w = deps.hosted_world ? deps.hosted_world() : std::nullopt)
    world = Json{{"direct", w->direct ? Json(*w->direct) : Json()}, {"id", w->id}, {"name", w->name}};
  reply["world"] = std::move(world);
  reply["dnd"] = deps.social->dnd_active();
  co_return reply;
}

rt::Task<Result<Json>> media_route(const RouteDeps& deps, const Json&, std::string_view) {
  // No reader and a reader that finds nothing give the same reply, so the client sees one shape
  // for "nothing is playing".
  if (!deps.now_playing) co_return Json{{"playing", false}, {"title", ""}};
  // The reader is copied into the closure, so the pool thread does not go back to deps for it.
  auto reading = rt::run_blocking([read = deps.now_playing](std::stop_token stop) { return read(stop); });
  auto got = co_await std::move(reading);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return Json{{"playing", false}, {"title", ""}};
  co_return media::serialize_now_playing(**got);
}

// get_cached() yields plain JSON rather than a Result, so the pet and cape lists have no error
// reply of their own here.
rt::Task<Result<Json>> cached_route(const RouteDeps& deps, social::SocialService::CachedList list) {
  auto asking = deps.social->get_cached(list);
  Json reply = co_await std::move(asking);
  co_return reply;
}

// Not a coroutine itself: it returns the task of cached_route(), and so does the cape route.
rt::Task<Result<Json>> pets_route(const RouteDeps& deps, const Json&, std::string_view) {
  return cached_route(deps, social::SocialService::CachedList::pets);
}
rt::Task<Result<Json>> capes_route(const RouteDeps& deps, const Json&, std::string_view) {
  return cached_route(deps, social::SocialService::CachedList::capes);
}

// The service's skin list, with the player's own offline skin as the local
// copy shows it (or without it when there is no local copy).
rt::Task<Result<Json>> skins_route(const RouteDeps& deps, const Json&, std::string_view) {
  auto asking = deps.social->get_cached(social::SocialService::CachedList::skins);
  Json skins = co_await std::move(asking);
  // Setting a key by name on a JSON array or a number would throw, so a list that is not an object
  // is replaced by an empty one first.
  if (!skins.is_object()) skins = Json::object();
  const auto account = deps.active_account ? deps.active_account() : std::nullopt;
  // An account of kind "msa", or none at all, gets the service's list unchanged; the correction
  // below is for the other kinds.
  if (!account || account->kind == "msa") co_return skins;
  std::string key = account->uuid;
  // The entry is keyed by the uuid without its dashes, so they must go before the key is used to
  // set or erase it.
  std::erase(key, '-');
  const std::string url = account->skinUrl;
  const auto file = deps.skin_cache_path ? deps.skin_cache_path(url) : std::nullopt;
  if (file)
    skins[key] = Json{{"file", file->string()}, {"slim", account->skinVariant == "SLIM"}, {"url", url}};
  else
    skins.erase(key);
  co_return skins;
}

// The path is taken by value so that it lives in the coroutine's own frame instead of pointing
// into the caller's.
rt::Task<Result<Json>> social_get(const RouteDeps& deps, std::string path) {
  auto asking = deps.social->request("GET", std::move(path));
  auto reply = co_await std::move(asking);
  co_return reply;
}

// Waits for the next social event after `epoch`, at most `limit`.
rt::Task<void> next_event_or_limit(social::SocialService* social, uint64_t epoch, std::chrono::milliseconds limit,
                                   Clock* clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other. Which one it was is not reported, because
  // events_route() reads the log again either way.
  auto pushed = social->event_pushed(epoch);
  auto passed = rt::sleep_for(clock ? *clock : real_clock(), limit);
  (void)co_await (std::move(pushed) || std::move(passed));
}

// A long poll: events newer than `after` are returned at once, otherwise the route waits one time
// and reads again. The second reading may still be empty, and then the reply carries an empty list
// with the current seq.
rt::Task<Result<Json>> events_route(const RouteDeps& deps, const Json&, std::string_view query) {
  const uint64_t after = parse_unsigned(query_param(query, "after")).value_or(0);
  // The epoch is read before the log, so a push in between ends the wait at once.
  const uint64_t epoch = deps.social->event_epoch();
  auto [seq, events] = deps.social->events_after(after);
  // A client whose number is ahead of the log, say after=50 when seq is 10, is not made to wait;
  // it gets the current seq at once and can go on from there.
  if (events.empty() && after <= seq) {
    auto wait = next_event_or_limit(deps.social, epoch, deps.events_wait, deps.clock);
    // The wait gets a strand of its own, so its event branch and its timer branch do not run at
    // the same time.
    co_await rt::on_own_strand(std::move(wait));
    std::tie(seq, events) = deps.social->events_after(after);
  }
  Json list = Json::array();
  for (auto& e : events) list.push_back(std::move(e));
  co_return Json{{"events", std::move(list)}, {"seq", seq}};
}

rt::Task<Result<Json>> clips_mine_route(const RouteDeps& deps, const Json&, std::string_view) {
  std::vector<clips::Clip> library;
  // Without a library operation the reply is the serialised form of an empty list, not an error.
  if (deps.clip_library) {
    auto loading = rt::run_blocking([load = deps.clip_library] { return load(); });
    library = co_await std::move(loading);
  }
  co_return Json{{"clips", clips::serialize_clip_for_bridge(library)}};
}

rt::Task<Result<Json>> clips_feed_route(const RouteDeps& deps, const Json&, std::string_view query) {
  const uint64_t raw = parse_unsigned(query_param(query, "offset")).value_or(0);
  // A number past 32 bits starts the feed from the beginning. A bare cast would turn 4294967297
  // into 1 and skip an entry without a word.
  const uint32_t offset = raw > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(raw);
  return social_get(deps, social::feed_path(offset, "", "", false));
}

rt::Task<Result<Json>> offline_guest_route(const RouteDeps& deps, const Json&, std::string_view query) {
  const std::string name = query_param(query, "name");
  // A bridge built without this check answers false for each name.
  const bool offline = deps.is_offline_guest && deps.is_offline_guest(name);
  co_return Json{{"offline", offline}};
}


// ---- the companion's actions ----

// The social service's POST routes whose body is fields copied from the
// request: the bridge route, the service path and the copied keys.
struct SocialPost {
  std::string_view route;
  std::string_view path;
  // Unused places hold nullptr, which copied_post() skips.
  std::array<const char*, 2> keys;
};
// bridge_route() searches this table before kRoutes and does not ask available(), as these routes
// need nothing but the social service.
constexpr SocialPost kSocialPosts[] = {
    {"/send", "/messages", {"body", "to"}},
    {"/friends/request", "/friends/request", {"name", nullptr}},
    {"/friends/respond", "/friends/respond", {"accept", "uuid"}},
    {"/friends/remove", "/friends/remove", {"uuid", nullptr}},
    {"/friends/block", "/friends/block", {"uuid", nullptr}},
    {"/party/accept", "/party/accept", {"id", nullptr}},
    {"/party/decline", "/party/decline", {"id", nullptr}},
    {"/party/invite", "/party/invite", {"uuid", nullptr}},
    {"/party/leave", "/party/leave", {nullptr, nullptr}},
    {"/announcements", "/announcements", {"body", nullptr}},
    {"/clips/like", "/clips/like", {"id", nullptr}},
};

rt::Task<Result<Json>> social_post(const RouteDeps& deps, std::string path, Json body) {
  auto asking = deps.social->request("POST", std::move(path), std::move(body));
  auto reply = co_await std::move(asking);
  co_return reply;
}

// The body is built before the task is returned and handed over by value, so nothing refers to the
// request later. Missing fields are sent as null: {"to":"x"} on "/send" becomes body null, to "x"
// and kind "text".
rt::Task<Result<Json>> copied_post(const RouteDeps& deps, const SocialPost& post, const Json& body) {
  Json sent = Json::object();
  for (const char* key : post.keys)
    if (key) sent[key] = copied(body, key);
  if (post.route == "/send") sent["kind"] = "text";
  return social_post(deps, std::string(post.path), std::move(sent));
}

// The announcement's id only as a JSON integer within the signed 64-bit
// range; anything else asks about announcement 0.
rt::Task<Result<Json>> announcement_like_route(const RouteDeps& deps, const Json& body, std::string_view) {
  int64_t id = 0;
  if (const Json* f = field(body, "id")) {
    // The unsigned test has to come first, because the JSON library counts unsigned numbers as
    // integers too. A value such as 9223372036854775808 is one too large for the signed type and
    // leaves the id at 0; negative numbers take the second branch.
    if (f->is_number_unsigned()) {
      const uint64_t u = f->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) id = static_cast<int64_t>(u);
    } else if (f->is_number_integer()) {
      id = f->get<int64_t>();
    }
  }
  return social_post(deps, fmt::format("/announcements/{}/like", id), Json::object());
}

rt::Task<Result<Json>> party_warp_route(const RouteDeps& deps, const Json&, std::string_view) {
  auto warping = deps.social->party_warp();
  auto reply = co_await std::move(warping);
  co_return reply;
}

rt::Task<Result<Json>> presence_server_route(const RouteDeps& deps, const Json& body, std::string_view) {
  std::string server = text_field(body, "server");
  // A missing or empty server clears the presence instead of setting it to an empty name.
  deps.social->set_presence_server(server.empty() ? std::nullopt : std::optional<std::string>(std::move(server)));
  co_return ok_reply();
}

rt::Task<Result<Json>> emote_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // Nothing is awaited, so the reply says that the emote was handed over, not that it arrived.
  deps.social->send_emote(text_field(body, "id"));
  co_return ok_reply();
}

rt::Task<Result<Json>> stats_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // The file is written on the blocking pool; concurrent reports wait for
  // each other on the store's own lock.
  auto recording = rt::run_blocking([record = deps.record_pvp_stats, report = body] { return record(report); });
  auto totals = co_await std::move(recording);
  co_return totals;
}

rt::Task<Result<Json>> auto_clip_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // False means either that the operation declined or that there is none.
  const bool saved = deps.auto_clip && deps.auto_clip(text_field(body, "reason"));
  co_return Json{{"saved", saved}};
}

rt::Task<Result<Json>> clips_open_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // Both operations are optional and the reply is ok without them. The id and path are passed on
  // as they came, null when missing.
  if (deps.open_clip) deps.open_clip(Json{{"id", copied(body, "id")}, {"path", copied(body, "path")}});
  if (deps.show_main_window) deps.show_main_window();
  co_return ok_reply();
}

rt::Task<Result<Json>> open_shared_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto opening = deps.social->open_shared_clip(text_field(body, "url"));
  Status opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  co_return ok_reply();
}

rt::Task<Result<Json>> open_url_route(const RouteDeps& deps, const Json& body, std::string_view) {
  std::string url = text_field(body, "url");
  // The prefix check has to stay ahead of both ways of opening, as nothing further down in this
  // file looks at the address again.
  if (!openable_link(deps.link_prefixes, url)) co_return Error("not a Zarvo link");
  // An operation given in deps replaces the desktop openers altogether; they are not tried after
  // it fails.
  auto opening = deps.open_url ? deps.open_url(std::move(url)) : open_with_desktop(std::move(url), desktop_openers());
  Status opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  co_return ok_reply();
}

rt::Task<Result<Json>> media_command_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // Only a JSON number counts as a value; the text "0.5" leaves it unset, and the command still
  // runs.
  std::optional<double> value;
  if (const Json* f = field(body, "value"); f && f->is_number()) value = f->get<double>();
  // D-Bus blocks: the command runs on the blocking pool.
  auto running = rt::run_blocking([control = deps.media_control, command = text_field(body, "command"),
                                   value](std::stop_token stop) { return control(command, value, stop); });
  Status done = co_await std::move(running);
  if (!done) co_return std::move(done).error();
  co_return ok_reply();
}

rt::Task<Result<Json>> world_join_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto port = co_await deps.join_world(text_field(body, "world"));
  if (!port) co_return std::move(port).error();
  co_return Json{{"port", *port}};
}

// ---- hosting a world ----

// The LAN port only as a non-negative JSON integer, taken modulo 65536; zero
// is no port.
std::optional<uint16_t> lan_port(const Json& body) {
  const Json* f = field(body, "port");
  if (!f || !f->is_number_unsigned()) return std::nullopt;
  // 25565 stays as it is, 65537 becomes 1, and 65536 becomes 0 and is refused below. The JSON
  // library stores a parsed negative integer as signed, and 25565.0 as a float, so neither gets
  // this far.
  const auto port = static_cast<uint16_t>(f->get<uint64_t>() & 0xFFFF);
  if (port == 0) return std::nullopt;
  return port;
}

rt::Task<Result<Json>> world_host_route(const RouteDeps& deps, const Json& body, std::string_view) {
  const auto port = lan_port(body);
  if (!port) co_return Error("missing port");
  // Only a missing name or one that is not text becomes "World"; an empty text is passed on as it
  // is.
  const Json* name = field(body, "name");
  auto hosting = deps.host_world(name && name->is_string() ? name->get<std::string>() : std::string("World"),
                                 text_field(body, "mc"), text_field(body, "loader"), *port);
  auto reply = co_await std::move(hosting);
  co_return reply;
}

rt::Task<Result<Json>> world_stop_route(const RouteDeps& deps, const Json&, std::string_view) {
  deps.stop_hosting();
  co_return ok_reply();
}

rt::Task<Result<Json>> world_invite_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // The world's id becomes part of the service path, so there must be an open world before
  // anything is sent. A missing uuid goes out as an empty text.
  auto world = deps.hosted_world ? deps.hosted_world() : std::nullopt;
  if (!world) co_return Error(tr("Nemáš otevřený svět", "You don't have a world open"));
  auto asking = social_post(deps, "/worlds/" + world->id + "/invite", Json{{"uuid", text_field(body, "uuid")}});
  auto reply = co_await std::move(asking);
  co_return reply;
}

// ---- screenshots ----

rt::Task<Result<std::string>> screenshot(const RouteDeps& deps, const Json& body) {
  // The four routes that take a screenshot path come through here first and go on with the path
  // the check returns, not with the text of the request. Without an instances directory the check
  // is given an empty base.
  const std::filesystem::path instances = deps.instances_dir ? deps.instances_dir() : std::filesystem::path();
  // Canonical paths and metadata touch the disk: off the run time's threads.
  auto checking = rt::run_blocking(
      [instances, path = text_field(body, "path")] { return check_screenshot_path(instances, path); });
  co_return co_await std::move(checking);
}

rt::Task<Result<Json>> open_path_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto checking = screenshot(deps, body);
  auto path = co_await std::move(checking);
  if (!path) co_return std::move(path).error();
  auto opening = deps.open_file ? deps.open_file(std::move(*path)) : open_with_desktop(std::move(*path), desktop_openers());
  Status opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  co_return ok_reply();
}

rt::Task<Result<Json>> shots_copy_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto checking = screenshot(deps, body);
  auto path = co_await std::move(checking);
  if (!path) co_return std::move(path).error();
  // The presence of the variable decides, even when its value is empty, unless deps supplies an
  // answer.
  const bool wayland = deps.wayland ? deps.wayland() : std::getenv("WAYLAND_DISPLAY") != nullptr;
  auto copying = copy_to_clipboard(clipboard_uri_list(*path), wayland, deps.clipboard_env);
  Status copied = co_await std::move(copying);
  if (!copied) co_return std::move(copied).error();
  co_return ok_reply();
}

rt::Task<Result<Json>> shots_upload_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto checking = screenshot(deps, body);
  auto path = co_await std::move(checking);
  if (!path) co_return std::move(path).error();
  auto uploading = deps.social->upload_file(std::move(*path));
  auto uploaded = co_await std::move(uploading);
  co_return uploaded;
}

// Uploads first and then sends a message that points to the result. A failed upload sends no
// message; when the message fails, nothing here takes the upload back.
rt::Task<Result<Json>> shots_send_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto checking = screenshot(deps, body);
  auto path = co_await std::move(checking);
  if (!path) co_return std::move(path).error();
  // Has to be read before the upload, which moves the path away.
  std::string name = path_to_utf8(std::filesystem::path(*path).filename());
  auto uploading = deps.social->upload_file(std::move(*path));
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::move(uploaded).error();
  Json message{{"body", std::move(name)},
               {"kind", "shot"},
               {"meta", {{"size", json_member(*uploaded, "size")}, {"url", json_member(*uploaded, "url")}}},
               {"to", copied(body, "to")}};
  auto sending = deps.social->request("POST", "/messages", std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent;
}

// ---- the wardrobe ----

struct Cosmetic {
  // Each row ties a cosmetic to the achievement that unlocks it. The first text becomes a key of
  // the locked list, the second must equal an entry of the profile's achievements exactly, and the
  // third is the value shown for the key while it is locked.
  const char* cosmetic;
  const char* achievement;
  const char* hint;
};
constexpr Cosmetic kCosmeticUnlocks[] = {
    {"inferno", "kill1", "Kill your first player"}, {"starfall", "clip1", "Save your first clip"},
    {"rainbow", "inst5", "Have 5 instances"},       {"matrix", "clip25", "Save 25 clips"},
    {"ender", "h100", "Play 100 hours"},            {"tide", "h10", "Play 10 hours"},
    {"heartbeat", "friend1", "Add your first friend"},
};

Error no_account() { return Error(tr("Nejdřív přidej účet (vpravo nahoře)", "Add an account first (top right)")); }

// The skin library as the companion lists it; blocking reads off the run
// time's threads.
rt::Task<Json> skin_library(const RouteDeps& deps) {
  auto listing = rt::run_blocking([skins = deps.skins] { return skins->list_library(); });
  // The library arrives as JSON text. Text that does not parse, or is not an array, becomes an
  // empty list, so a bad library does not fail the route that asked.
  const std::string text = co_await std::move(listing);
  auto parsed = parse_json(text);
  co_return parsed && parsed->is_array() ? *parsed : Json::array();
}

// The library entry's picture and whether it is slim; none when it is not
// listed (any more).
std::pair<Json, bool> library_entry(const Json& library, const std::string& id) {
  // The first entry with this id wins. The entries must be JSON objects, because value() throws on
  // anything else.
  for (const Json& e : library)
    if (e.value("id", "") == id) return {json_member(e, "file"), e.value("variant", "") == "slim"};
  return {Json(), false};
}

rt::Task<Result<Json>> wardrobe_route(const RouteDeps& deps, const Json&, std::string_view) {
  Json reply = Json::object();
  const auto account = deps.active_account ? deps.active_account() : std::nullopt;
  reply["account"] = account ? Json{{"id", account->id}, {"kind", account->kind}, {"name", account->username},
                                    {"uuid", account->uuid}}
                             : Json();
  // Without a session or a reply the wardrobe shows what it has.
  auto asking = deps.social->request("GET", "/me");
  auto me = co_await std::move(asking);
  const Json profile = me ? json_member(*me, "profile") : Json();
  const Json cape = json_member(profile, "cape");
  reply["cape"] = cape;
  // Achievements that are not an array unlock nothing, so the whole table is then listed with its
  // hints.
  reply["locked"] = locked_cosmetics(json_member(profile, "achievements"));
  auto listing = skin_library(deps);
  reply["skins"] = co_await std::move(listing);
  co_return reply;
}

rt::Task<Result<Json>> wardrobe_skin_route(const RouteDeps& deps, const Json& body, std::string_view) {
  const auto account = deps.active_account ? deps.active_account() : std::nullopt;
  if (!account) co_return no_account();
  const std::string id = text_field(body, "id");
  auto applying = deps.skins->apply_library_skin(account->id, id);
  Status applied = co_await std::move(applying);
  if (!applied) co_return std::move(applied).error();
  // Follows a successful change only. Otherwise a later "/skins" request could still be answered
  // with the list cached before it.
  deps.social->clear_skins_cache();
  auto listing = skin_library(deps);
  const Json library = co_await std::move(listing);
  // Looked up after the skin is applied, so an id the library does not list still gets ok true,
  // with a null file and slim false.
  auto [file, slim] = library_entry(library, id);
  co_return Json{{"file", std::move(file)}, {"ok", true}, {"slim", slim}};
}

// Reads the player's profile, changes the cape and writes the whole profile back, so the other
// fields survive. A failed read must end the route, since writing then would replace the record by
// one that holds nothing but a cape.
rt::Task<Result<Json>> wardrobe_cape_route(const RouteDeps& deps, const Json& body, std::string_view) {
  auto asking = deps.social->request("GET", "/me");
  auto me = co_await std::move(asking);
  if (!me) co_return std::move(me).error();
  Json profile = json_member(*me, "profile");
  if (!profile.is_object()) profile = Json::object();
  // A request without a cape sets null here, which is also how a client takes the cape off.
  profile["cape"] = copied(body, "cape");
  // The module's change of the player's record forgets the cached capes.
  auto putting = deps.social->put("/me", std::move(profile));
  auto put = co_await std::move(putting);
  if (!put) co_return std::move(put).error();
  co_return ok_reply();
}

rt::Task<Result<Json>> wardrobe_save_route(const RouteDeps& deps, const Json& body, std::string_view) {
  // Text that is not valid base64 ends the route before anything is stored.
  auto png = base64_decode(text_field(body, "png"));
  if (!png) co_return std::move(png).error();
  const Json* name = field(body, "name");
  const Json* variant = field(body, "variant");
  std::optional<std::string> account_id;
  const Json* apply = field(body, "apply");
  // Only the JSON value true asks for the skin to be worn; 1 or the text "true" just saves it.
  const bool applying = apply && apply->is_boolean() && apply->get<bool>();
  // The decoded picture is moved into the closure rather than copied, and the name and variant get
  // their defaults there when they are missing or not text.
  auto adding = rt::run_blocking([skins = deps.skins, png = std::move(*png),
                                  name = name && name->is_string() ? name->get<std::string>() : std::string("Edited skin"),
                                  variant = variant && variant->is_string() ? variant->get<std::string>()
                                                                            : std::string("classic")] {
    return skins->add_png(png, name, variant);
  });
  auto id = co_await std::move(adding);
  if (!id) co_return std::move(id).error();
  if (applying) {
    // The picture stays in the library whatever happens next.
    const auto account = deps.active_account ? deps.active_account() : std::nullopt;
    if (!account) co_return no_account();
    auto wearing = deps.skins->apply_library_skin(account->id, *id);
    Status worn = co_await std::move(wearing);
    if (!worn) co_return std::move(worn).error();
    deps.social->clear_skins_cache();
  }
  auto listing = skin_library(deps);
  const Json library = co_await std::move(listing);
  co_return Json{{"file", library_entry(library, *id).first}, {"id", *id}};
}

// ---- modpack installs ----

// Runs to its end on its own; the result reaches the companion as an event.
rt::Task<void> install_shared_code(const RouteDeps* deps, std::string code, std::string name) {
  // This task outlives the request that started it, so it takes code and name by value and deps by
  // pointer; whatever deps points to must still exist when the install ends.
  auto installing = deps->install_code(std::move(code));
  Result<std::string> made = co_await std::move(installing);
  if (!made) write_log_line("WARN", kBridgeTarget, fmt::format("bridge: modpack install failed: {}", made.error().render()));
  // Called after a failure as well as after a success, before the event goes out.
  if (deps->instances_changed) deps->instances_changed();
  // Sent for both outcomes. "request" repeats the name the client gave, so it can match the event
  // to its request, while "name" is the installed name on success and the requested one on
  // failure.
  deps->social->push_event(Json{{"type", "pack-installed"},
                                {"request", name},
                                {"name", made ? *made : name},
                                {"ok", made.ok()},
                                {"error", made ? Json() : Json(made.error().render())}});
}

rt::Task<Result<Json>> pack_install_route(const RouteDeps& deps, const Json& body, std::string_view) {
  std::string code = text_field(body, "code");
  if (code.empty()) co_return Error("missing code");
  // The ok reply means only that the install was started; how it went is told later by the event.
  auto task = install_shared_code(&deps, std::move(code), text_field(body, "name"));
  if (!deps.spawn || !deps.spawn(std::move(task))) co_return Error(tr("Zrušeno", "Canceled"));
  co_return ok_reply();
}

struct Row {
  std::string_view method;
  std::string_view route;
  Route run;
};

// Method and route must both match exactly, and no pair occurs twice, so the order of the rows
// does not matter. A GET route listed in kSocialReads or placed below "/messages/" would not be
// reached here, as bridge_route() answers those earlier.
constexpr Row kRoutes[] = {
    {"GET", "/state", &state_route},
    {"GET", "/media", &media_route},
    {"GET", "/pets", &pets_route},
    {"GET", "/capes", &capes_route},
    {"GET", "/skins", &skins_route},
    {"GET", "/events", &events_route},
    {"GET", "/clips/mine", &clips_mine_route},
    {"GET", "/clips/feed", &clips_feed_route},
    {"GET", "/world/offline-guest", &offline_guest_route},
    {"POST", "/announcements/like", &announcement_like_route},
    {"POST", "/party/warp", &party_warp_route},
    {"POST", "/presence/server", &presence_server_route},
    {"POST", "/emote", &emote_route},
    {"POST", "/stats", &stats_route},
    {"POST", "/clip/auto", &auto_clip_route},
    {"POST", "/clips/open", &clips_open_route},
    {"POST", "/open", &open_shared_route},
    {"POST", "/open-url", &open_url_route},
    {"POST", "/media/command", &media_command_route},
    {"POST", "/world/join", &world_join_route},
    {"POST", "/world/host", &world_host_route},
    {"POST", "/world/stop", &world_stop_route},
    {"POST", "/world/invite", &world_invite_route},
    {"POST", "/open-path", &open_path_route},
    {"POST", "/shots/copy", &shots_copy_route},
    {"POST", "/shots/send", &shots_send_route},
    {"POST", "/shots/upload", &shots_upload_route},
    {"GET", "/wardrobe", &wardrobe_route},
    {"POST", "/wardrobe/skin", &wardrobe_skin_route},
    {"POST", "/wardrobe/cape", &wardrobe_cape_route},
    {"POST", "/wardrobe/skin/save", &wardrobe_save_route},
    {"POST", "/pack/install", &pack_install_route},
};

// Routes whose operation the bridge was built without (the PvP totals, the
// media players) match nothing.
bool available(const RouteDeps& deps, std::string_view route) {
  // Handlers such as stats_route() and world_host_route() call their operation without testing it,
  // so these lines are what keeps an unset one from being called. A new route with an optional
  // operation needs a line here or a test of its own.
  if (route == "/stats") return static_cast<bool>(deps.record_pvp_stats);
  if (route == "/media/command") return static_cast<bool>(deps.media_control);
  if (route == "/world/join") return static_cast<bool>(deps.join_world);
  if (route == "/world/host") return static_cast<bool>(deps.host_world);
  if (route == "/world/stop") return static_cast<bool>(deps.stop_hosting);
  // Inviting comes with hosting.
  if (route == "/world/invite") return static_cast<bool>(deps.host_world);
  // Covers the four wardrobe routes by their shared prefix, since each of them uses deps.skins
  // directly.
  if (route.starts_with("/wardrobe")) return deps.skins != nullptr;
  if (route == "/pack/install") return static_cast<bool>(deps.install_code);
  return true;
}

// Passed to the social service as they are (the query dropped), as is every
// route below "/messages/".
constexpr std::string_view kSocialReads[] = {"/party", "/friends", "/announcements"};
// With the slash at the end, "/messages" alone does not match and falls through to the
// unknown-endpoint error.
constexpr std::string_view kMessagesPrefix = "/messages/";

}  // namespace

// An achievement list of ["clip1"] leaves "starfall" out of the result and lists the other six
// with their hints. Entries that are not text are passed over.
Json locked_cosmetics(const Json& achievements) {
  Json locked = Json::object();
  for (const Cosmetic& c : kCosmeticUnlocks) {
    bool unlocked = false;
    if (achievements.is_array())
      for (const Json& a : achievements)
        if (a.is_string() && a.get_ref<const std::string&>() == c.achievement) unlocked = true;
    if (!unlocked) locked[c.cosmetic] = c.hint;
  }
  return locked;
}

bool openable_link(const std::vector<std::string>& prefixes, std::string_view url) {
  for (const std::string& prefix : prefixes) {
    // Every text starts with an empty prefix, so an empty entry in the list would let any link
    // through; it is skipped.
    if (!prefix.empty() && url.starts_with(prefix)) return true;
  }
  return false;
}

// Tries the openers in order until one exits with code 0, giving the link as the last argument.
// One that cannot start or exits otherwise hands over to the next, and the last such error is the
// one reported.
rt::Task<Status> open_with_desktop(std::string url, std::vector<std::vector<std::string>> openers,
                                   std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Stays the answer when the list is empty or holds only empty entries.
  Error last("no desktop opener");
  for (const auto& words : openers) {
    if (words.empty()) continue;
    proc::Command cmd;
    cmd.program = words[0];
    cmd.args.assign(words.begin() + 1, words.end());
    cmd.args.push_back(url);
    // The browser it starts may outlive us: it shares our output, not a pipe.
    cmd.inherit_stdio = true;
    auto started = proc::spawn(cmd);
    if (!started) {
      last = std::move(started).error();
      continue;
    }
    proc::Process child = std::move(*started);
    std::optional<proc::ExitStatus> status;
    try {
      auto exited = child.wait();
      auto passed = rt::sleep_for(real_clock(), limit);
      // Index 0 means that the opener exited and index 1 that the time ran out; the branch that
      // lost is canceled.
      auto first = co_await (std::move(exited) || std::move(passed));
      if (first.index() == 1) {
        // Without a desktop an opener may run the browser in the foreground.
        log_warn("bridge", "{} still running after {} ms: ended, what it started keeps running", words[0],
                 limit.count());
        // The wait after the kill collects the child's exit status, so no zombie is left. The
        // result counts as success: trying the next opener could open the same link a second time.
        child.kill(SIGKILL);
        child.wait_blocking();
        co_return Status{};
      }
      status = std::get<0>(first);
    } catch (...) {
      // Reached when the wait is canceled or fails by an exception. The child is ended and
      // collected before the exception goes on, because nobody would wait for it afterwards.
      child.kill(SIGKILL);
      child.wait_blocking();
      throw;
    }
    if (status && status->exited() && status->code() == 0) co_return Status{};
    last = Error(fmt::format("{}: {}", words[0], status ? status->describe() : std::string("waiting failed")));
    log_debug("bridge", "opener failed: {}", last.render());
  }
  // The error keeps the last opener's reason and adds a message for the player in front of or
  // around it.
  co_return std::move(last).context(tr("Odkaz se nepodařilo otevřít", "Couldn't open the link"));
}

// The body, route and query live in this coroutine's frame, and the handlers borrow them by
// reference or view. Each handler's task is therefore awaited here instead of being passed on to
// the caller.
rt::Task<Result<Json>> bridge_route(const RouteDeps& deps, Json body, std::string method, std::string path) {
  const std::string route(route_of(path));
  const std::string query(query_of(path));
  if (method == "GET") {
    if (std::find(std::begin(kSocialReads), std::end(kSocialReads), route) != std::end(kSocialReads) ||
        route.starts_with(kMessagesPrefix)) {
      auto asking = social_get(deps, route);
      auto reply = co_await std::move(asking);
      co_return reply;
    }
  }
  if (method == "POST") {
    for (const SocialPost& post : kSocialPosts) {
      if (post.route != route) continue;
      auto asking = copied_post(deps, post, body);
      auto reply = co_await std::move(asking);
      co_return reply;
    }
  }
  if (method == "GET" || method == "POST") {
    for (const Row& row : kRoutes) {
      // An unavailable route is treated like one that does not exist: the loop goes on and the
      // request ends with the unknown-endpoint error.
      if (row.method != method || row.route != route || !available(deps, route)) continue;
      auto running = row.run(deps, body, query);
      auto reply = co_await std::move(running);
      co_return reply;
    }
  }
  // Methods other than GET and POST come straight here, whatever their path.
  co_return Error(fmt::format("unknown endpoint {} {}", method, route));
}

}  // namespace zarvo::bridge
