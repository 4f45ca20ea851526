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

  d.add("party_warp_here", task([self](Invocation&, Job&) -> rt::Task<Result<Json>> {
          co_return co_await self->party_warp();
        }));
}

}  // namespace zarvo::social
