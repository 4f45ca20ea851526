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
  if (reply && reply->is_object()) reply->erase("token");
  return reply;
}

}  // namespace

void SocialService::register_commands(Dispatcher& d) {
  SocialService* self = this;

  d.add("social_login", task([self](Invocation&, Job&) -> rt::Task<Result<Json>> {
          co_return for_page(co_await self->sign_in());
        }));

  d.add("social_login_password", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialLoginPassword>(inv);
          if (!a) co_return;
          std::string password = std::move(a->password);
          const bool register_account = a->register_;
          answer(inv, for_page(co_await self->login_password(std::move(password), register_account)));
        }));

  d.add("social_logout", sync([self](Invocation&) -> Status {
          self->logout();
          return {};
        }));

  d.add("social_status", sync([self](Invocation&) -> Result<Json> { return self->status(); }));

  d.add("social_typing", sync([self](Invocation& inv) {
          auto a = decode_args<args::SocialTyping>(inv);
          if (!a) return;
          self->typing(a->to);
          inv.responder.resolve(nullptr);
        }));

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
          std::string path = std::move(a->path);
          answer(inv, co_await self->request("GET", std::move(path)));
        }));
  d.add("social_delete", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialDelete>(inv);
          if (!a) co_return;
          std::string path = std::move(a->path);
          answer(inv, co_await self->request("DELETE", std::move(path)));
        }));
  d.add("social_post", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialPost>(inv);
          if (!a) co_return;
          std::string path = std::move(a->path);
          std::optional<Json> body(std::move(a->body));
          answer(inv, co_await self->request("POST", std::move(path), std::move(body)));
        }));
  d.add("social_put", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialPut>(inv);
          if (!a) co_return;
          const std::string path = a->path;
          std::optional<Json> body(std::move(a->body));
          auto reply = co_await self->request("PUT", path, std::move(body));
          // The player's capes change only through their own record.
          if (reply && path == "/me") self->clear_capes_cache();
          answer(inv, std::move(reply));
        }));
  d.add("social_upload", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialUpload>(inv);
          if (!a) co_return;
          std::string path = std::move(a->path);
          answer(inv, co_await self->upload_from_page(std::move(path)));
        }));
  d.add("social_upload_bytes", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialUploadBytes>(inv);
          if (!a) co_return;
          std::string name = std::move(a->name);
          std::vector<uint8_t> data = std::move(a->data);
          answer(inv, co_await self->upload_bytes(std::move(name), std::move(data)));
        }));
  d.add("social_open_clip", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::SocialOpenClip>(inv);
          if (!a) co_return;
          std::string url = std::move(a->url);
          answer(inv, co_await self->open_shared_clip(std::move(url)));
        }));
  d.add("clips_publish", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsPublish>(inv);
          if (!a) co_return;
          SocialService::Publish p;
          p.path = std::move(a->path);
          p.title = std::move(a->title);
          p.description = std::move(a->description);
          p.tags = std::move(a->tags);
          p.hashtags = std::move(a->hashtags);
          p.duration_ms = a->durationMs;
          p.captured = a->captured;
          p.unlisted = a->unlisted.value_or(false);
          auto r = co_await self->publish_clip(std::move(p));
          // The page shows the failure itself; the clip tools log none.
          if (r)
            inv.responder.resolve(std::move(*r));
          else
            inv.responder.reject(r.error().message());
        }));
  d.add("clips_feed", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsFeed>(inv);
          if (!a) co_return;
          std::string path = feed_path(a->offset, a->hashtag, a->player, a->mine);
          answer(inv, co_await self->request("GET", std::move(path)));
        }));
  d.add("clips_like", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsLike>(inv);
          if (!a) co_return;
          Json body = Json::object();
          body["id"] = a->id;
          answer(inv, co_await self->request("POST", "/clips/like", std::move(body)));
        }));
  d.add("clips_report", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsReport>(inv);
          if (!a) co_return;
          Json body = Json::object();
          body["id"] = a->id;
          body["reason"] = a->reason;
          answer(inv, co_await self->request("POST", "/clips/report", std::move(body)));
        }));
  d.add("clips_feed_delete", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsFeedDelete>(inv);
          if (!a) co_return;
          Json body = Json::object();
          body["id"] = a->id;
          answer(inv, co_await self->request("POST", "/clips/delete", std::move(body)));
        }));

  d.add("party_warp_here", task([self](Invocation&, Job&) -> rt::Task<Result<Json>> {
          co_return co_await self->party_warp();
        }));
}

}  // namespace zarvo::social
