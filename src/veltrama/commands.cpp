// The page's commands of the link.
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/desktop.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"
#include "veltrama/veltrama.hpp"

namespace zarvo::veltrama {

// The handlers hold only weak pointers, so a registered command does not keep the link alive; each
// locks its own when it runs. weak_from_this needs a link already owned by a shared_ptr, as create
// returns it.
void VeltramaLink::register_commands(Dispatcher& d) {
  std::weak_ptr<VeltramaLink> weak = weak_from_this();
  d.add("veltrama_status", sync([weak](Invocation& inv) {
          auto self = weak.lock();
          // Once the link is gone, the page still gets an answer: a default-made status.
          inv.responder.resolve_raw(status_json(self ? self->status_for_page() : VeltramaStatus{}));
        }));
  d.add("open_music_app", sync([weak](Invocation&) -> Status {
          auto self = weak.lock();
          if (!self) return Error::stopped();
          return self->open_music_app();
        }));
  d.add("veltrama_connect", task([weak](Invocation&, Job&) -> rt::Task<Status> {
          // The locked pointer stays in the coroutine, so the link outlives the whole registration
          // wait.
          auto self = weak.lock();
          if (!self) co_return Error::stopped();
          co_return co_await self->register_app();
        }));
  d.add("veltrama_disconnect", task([weak](Invocation& inv, Job&) -> rt::Task<void> {
          if (auto self = weak.lock()) co_await self->disconnect();
          // Answers null even when the link is gone, since nothing is left to disconnect.
          inv.responder.resolve(nullptr);
        }));
  d.add("veltrama_call", task([weak](Invocation& inv, Job&) -> rt::Task<Result<Json>> {
          auto a = decode_args<args::VeltramaCall>(inv);
          if (!a) co_return Json();
          auto self = weak.lock();
          if (!self) co_return Error::stopped();
          co_return co_await self->call(std::move(a->method), std::move(a->params));
        }));
}

}  // namespace zarvo::veltrama
