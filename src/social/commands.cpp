// The page's commands of the social session, presence and party warp.
#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/social.hpp"
#include "social/social.hpp"

namespace zarvo::social {

namespace {

// The page reads no token: a login reply goes to it without one.
Result<Json> for_page(Result<Json> reply) {
  // Only a successful reply that is a JSON object is changed, and only its top-level "token" key
  // goes. Errors and other JSON values pass through as they came.
  if (reply && reply->is_object()) reply->erase("token");
  return reply;
}

// The page's arguments are the request's fields; a left-out `unlisted` is a
// listed clip.
SocialService::Publish publish_request(args::ClipsPublish a) {
  // The arguments are taken by value and their strings moved out, so the caller hands over its
  // decoded struct and must not read it afterwards.
  SocialService::Publish p;
  p.path = std::move(a.path);
  p.title = std::move(a.title);
  p.description = std::move(a.description);
  p.tags = std::move(a.tags);
  p.hashtags = std::move(a.hashtags);
  p.duration_ms = a.durationMs;
  p.captured = a.captured;
  p.unlisted = a.unlisted.value_or(false);
  return p;
}

}  // namespace

// sign_in() yields the reply with whatever token it carries. The token is taken out on the way to
// the caller, so code that needs it has to call sign_in() itself.
rt::Task<Result<Json>> SocialService::login() { co_return for_page(co_await sign_in()); }

// Same split as login(): login_password() does the work and for_page() strips the reply. The flag
// is passed on unchanged.
rt::Task<Result<Json>> SocialService::login_with_password(std::string password, bool register_account) {
  co_return for_page(co_await login_password(std::move(password), register_account));
}

rt::Task<Result<Json>> SocialService::put(std::string path, Json body) {
  // Compared before `path` is moved into the request below. The match is exact: "/me" counts,
  // "/me/" or "/me?x=1" does not.
  const bool own_record = path == "/me";
  std::optional<Json> payload(std::move(body));
  auto reply = co_await request("PUT", std::move(path), std::move(payload));
  // A changed own record may change what the capes list should show, so the next get_cached() for
  // capes has to ask the service. A failed PUT leaves the cached list in place.
  if (reply && own_record) clear_capes_cache();
  co_return reply;
}

rt::Task<Result<Json>> SocialService::clip_feed(uint32_t offset, std::string hashtag, std::string player, bool mine) {
  // The path is a complete string before the first suspension. feed_path() sees the hashtag and
  // the player only as views into this coroutine's own parameters.
  std::string path = feed_path(offset, hashtag, player, mine);
  co_return co_await request("GET", std::move(path));
}

// The id travels in the JSON body, not in the path, so it needs no percent-encoding here.
rt::Task<Result<Json>> SocialService::like_clip(std::string id) {
  Json body = Json::object();
  body["id"] = std::move(id);
  co_return co_await request("POST", "/clips/like", std::move(body));
}

// The reason is forwarded as given, also when it is empty; nothing here checks it.
rt::Task<Result<Json>> SocialService::report_clip(std::string id, std::string reason) {
  Json body = Json::object();
  body["id"] = std::move(id);
  body["reason"] = std::move(reason);
  co_return co_await request("POST", "/clips/report", std::move(body));
}

// A POST with the id in its body, not an HTTP DELETE. Only the service's entry is addressed; no
// local clip file is touched.
rt::Task<Result<Json>> SocialService::delete_feed_clip(std::string id) {
  Json body = Json::object();
  body["id"] = std::move(id);
  co_return co_await request("POST", "/clips/delete", std::move(body));
}

void SocialService::register_commands(Dispatcher& d) {
  // The bodies below capture this bare pointer, so the service must outlive every command that can
  // still run. A body whose arguments do not decode returns at once and calls no operation.
  SocialService* self = this;
  // Each body decodes its call, runs the service's operation and answers it.

  d.add("social_login", task([self](Invocation&, Job&) -> rt::Task<Result<Json>> { co_return co_await self->login(); }));

  // The trailing underscore in `register_` is needed because `register` is a reserved word in C++.
  d.add("social_login_password", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialLoginPassword>(inv);
          if (!a) co_return;
          answer(inv, co_await self->login_with_password(std::move(a->password), a->register_));
        }));

  // logout() gives nothing back to check, so this command succeeds once it has returned.
  d.add("social_logout", sync([self](Invocation&) -> Status {
          self->logout();
          return {};
        }));

  d.add("social_status", sync([self](Invocation&) -> Result<Json> { return self->status(); }));

  // Resolved with null as soon as typing() returns; there is no result that could reject the call.
  d.add("social_typing", sync([self](Invocation& inv) {
          auto a = decode_args<args::SocialTyping>(inv);
          if (!a) return;
          self->typing(a->to);
          inv.responder.resolve(nullptr);
        }));

  // `until` goes to set_dnd() as decoded, without a range check in this body.
  d.add("social_set_dnd", sync([self](Invocation& inv) {
          auto a = decode_args<args::SocialSetDnd>(inv);
          if (!a) return;
          self->set_dnd(a->until);
          inv.responder.resolve(nullptr);
        }));

  // The page's own calls to the service; social_request checks each path.
  d.add("social_get", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialGet>(inv);
          if (!a) co_return;
          answer(inv, co_await self->request("GET", std::move(a->path)));
        }));
  d.add("social_delete", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialDelete>(inv);
          if (!a) co_return;
          answer(inv, co_await self->request("DELETE", std::move(a->path)));
        }));
  d.add("social_post", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialPost>(inv);
          if (!a) co_return;
          std::optional<Json> body(std::move(a->body));
          answer(inv, co_await self->request("POST", std::move(a->path), std::move(body)));
        }));
  // Goes through put() instead of request(), so that a page's write to "/me" also drops the cached
  // capes.
  d.add("social_put", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialPut>(inv);
          if (!a) co_return;
          answer(inv, co_await self->put(std::move(a->path), std::move(a->body)));
        }));
  // Must stay on upload_from_page(): upload_file() opens whatever path it is given and does not
  // ask page_may_upload.
  d.add("social_upload", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialUpload>(inv);
          if (!a) co_return;
          answer(inv, co_await self->upload_from_page(std::move(a->path)));
        }));
  // For pictures that exist only in the page, such as a paste. The name decides the extension
  // alone; the bytes pass through a temporary file.
  d.add("social_upload_bytes", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialUploadBytes>(inv);
          if (!a) co_return;
          answer(inv, co_await self->upload_bytes(std::move(a->name), std::move(a->data)));
        }));
  // The link is checked in open_shared_clip(), and a refusal or a failed download comes back as
  // the command's error.
  d.add("social_open_clip", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialOpenClip>(inv);
          if (!a) co_return;
          answer(inv, co_await self->open_shared_clip(std::move(a->url)));
        }));
  d.add("clips_publish", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsPublish>(inv);
          if (!a) co_return;
          // The decoded arguments are moved out as a whole here, so `a` must not be used after
          // this line.
          auto r = co_await self->publish_clip(publish_request(std::move(*a)));
          // The page shows the failure itself; the clip tools log none.
          if (r)
            inv.responder.resolve(std::move(*r));
          else
            inv.responder.reject(r.error().message());
        }));
  d.add("clips_feed", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsFeed>(inv);
          if (!a) co_return;
          answer(inv, co_await self->clip_feed(a->offset, std::move(a->hashtag), std::move(a->player), a->mine));
        }));
  d.add("clips_like", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsLike>(inv);
          if (!a) co_return;
          answer(inv, co_await self->like_clip(std::move(a->id)));
        }));
  d.add("clips_report", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsReport>(inv);
          if (!a) co_return;
          answer(inv, co_await self->report_clip(std::move(a->id), std::move(a->reason)));
        }));
  d.add("clips_feed_delete", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsFeedDelete>(inv);
          if (!a) co_return;
          answer(inv, co_await self->delete_feed_clip(std::move(a->id)));
        }));

  // Takes no arguments, so the body never touches the invocation and just returns the result for
  // the wrapper to answer with.
  d.add("party_warp_here", task([self](Invocation&, Job&) -> rt::Task<Result<Json>> {
          co_return co_await self->party_warp();
        }));
}

}  // namespace zarvo::social
