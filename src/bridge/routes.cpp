#include "bridge/routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "bridge/protocol.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "social/social.hpp"

namespace zarvo::bridge {

namespace {

using Route = rt::Task<Result<Json>> (*)(const RouteDeps&, std::string_view query);

rt::Task<Result<Json>> state_route(const RouteDeps& deps, std::string_view) {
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

rt::Task<Result<Json>> media_route(const RouteDeps& deps, std::string_view) {
  if (!deps.now_playing) co_return Json{{"playing", false}, {"title", ""}};
  auto reading = rt::run_blocking([read = deps.now_playing](std::stop_token stop) { return read(stop); });
  auto got = co_await std::move(reading);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return Json{{"playing", false}, {"title", ""}};
  co_return media::serialize_now_playing(**got);
}

rt::Task<Result<Json>> cached_route(const RouteDeps& deps, social::SocialService::CachedList list) {
  auto asking = deps.social->get_cached(list);
  Json reply = co_await std::move(asking);
  co_return reply;
}

rt::Task<Result<Json>> pets_route(const RouteDeps& deps, std::string_view) {
  return cached_route(deps, social::SocialService::CachedList::pets);
}
rt::Task<Result<Json>> capes_route(const RouteDeps& deps, std::string_view) {
  return cached_route(deps, social::SocialService::CachedList::capes);
}

// The service's skin list, with the player's own offline skin as the local
// copy shows it (or without it when there is no local copy).
rt::Task<Result<Json>> skins_route(const RouteDeps& deps, std::string_view) {
  auto asking = deps.social->get_cached(social::SocialService::CachedList::skins);
  Json skins = co_await std::move(asking);
  if (!skins.is_object()) skins = Json::object();
  const auto account = deps.active_account ? deps.active_account() : std::nullopt;
  if (!account || account->kind == "msa") co_return skins;
  std::string key = account->uuid;
  std::erase(key, '-');
  const std::string url = account->skinUrl;
  const auto file = deps.skin_cache_path ? deps.skin_cache_path(url) : std::nullopt;
  if (file)
    skins[key] = Json{{"file", file->string()}, {"slim", account->skinVariant == "SLIM"}, {"url", url}};
  else
    skins.erase(key);
  co_return skins;
}

rt::Task<Result<Json>> social_get(const RouteDeps& deps, std::string path) {
  auto asking = deps.social->request("GET", std::move(path));
  auto reply = co_await std::move(asking);
  co_return reply;
}

// Waits for the next social event after `epoch`, at most `limit`.
rt::Task<void> next_event_or_limit(social::SocialService* social, uint64_t epoch, std::chrono::milliseconds limit,
                                   Clock* clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pushed = social->event_pushed(epoch);
  auto passed = rt::sleep_for(clock ? *clock : real_clock(), limit);
  (void)co_await (std::move(pushed) || std::move(passed));
}

rt::Task<Result<Json>> events_route(const RouteDeps& deps, std::string_view query) {
  const uint64_t after = parse_unsigned(query_param(query, "after")).value_or(0);
  // The epoch is read before the log, so a push in between ends the wait at once.
  const uint64_t epoch = deps.social->event_epoch();
  auto [seq, events] = deps.social->events_after(after);
  if (events.empty() && after <= seq) {
    auto wait = next_event_or_limit(deps.social, epoch, deps.events_wait, deps.clock);
    co_await rt::on_own_strand(std::move(wait));
    std::tie(seq, events) = deps.social->events_after(after);
  }
  Json list = Json::array();
  for (auto& e : events) list.push_back(std::move(e));
  co_return Json{{"events", std::move(list)}, {"seq", seq}};
}

rt::Task<Result<Json>> clips_mine_route(const RouteDeps& deps, std::string_view) {
  std::vector<clips::Clip> library;
  if (deps.clip_library) {
    auto loading = rt::run_blocking([load = deps.clip_library] { return load(); });
    library = co_await std::move(loading);
  }
  co_return Json{{"clips", clips::serialize_clip_for_bridge(library)}};
}

rt::Task<Result<Json>> clips_feed_route(const RouteDeps& deps, std::string_view query) {
  const uint64_t raw = parse_unsigned(query_param(query, "offset")).value_or(0);
  const uint32_t offset = raw > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(raw);
  return social_get(deps, social::feed_path(offset, "", "", false));
}

rt::Task<Result<Json>> offline_guest_route(const RouteDeps& deps, std::string_view query) {
  const std::string name = query_param(query, "name");
  const bool offline = deps.is_offline_guest && deps.is_offline_guest(name);
  co_return Json{{"offline", offline}};
}

struct Row {
  std::string_view method;
  std::string_view route;
  Route run;
};

// The routes that read. The companion's actions (POST, and GET /wardrobe)
// answer as a route that matches nothing until they are built.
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
};

// Passed to the social service as they are (the query dropped), as is every
// route below "/messages/".
constexpr std::string_view kSocialReads[] = {"/party", "/friends", "/announcements"};
constexpr std::string_view kMessagesPrefix = "/messages/";

}  // namespace

rt::Task<Result<Json>> bridge_route(const RouteDeps& deps, Json body, std::string method, std::string path) {
  (void)body;  // read by the action routes
  const std::string route(route_of(path));
  const std::string query(query_of(path));
  if (method == "GET") {
    if (std::find(std::begin(kSocialReads), std::end(kSocialReads), route) != std::end(kSocialReads) ||
        route.starts_with(kMessagesPrefix)) {
      auto asking = social_get(deps, route);
      auto reply = co_await std::move(asking);
      co_return reply;
    }
    for (const Row& row : kRoutes) {
      if (row.method != method || row.route != route) continue;
      auto running = row.run(deps, query);
      auto reply = co_await std::move(running);
      co_return reply;
    }
  }
  co_return Error(fmt::format("unknown endpoint {} {}", method, route));
}

}  // namespace zarvo::bridge
