#include "platform/ipc_intake.hpp"

#include <map>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/args_body.hpp"
#include "contract/args/startup.hpp"
#include "core/runtime.hpp"

namespace zarvo::platform {

namespace {

struct Request {
  std::string name, label, body;
  Responder responder{[](bool, std::string) {}};
  std::optional<std::string> failure;
};

// Judged as the command decodes its arguments: a report it would refuse is
// answered at once rather than held for the window.
bool is_first_paint(const Invocation& inv) {
  if (inv.name != args::LogFrontend::kCommand) return false;
  args::LogFrontend report;
  return !args::LogFrontend::read(inv.args, report) && report.message == "first paint";
}

}  // namespace

struct IpcIntake::Impl : std::enable_shared_from_this<IpcIntake::Impl> {
  explicit Impl(IntakeHooks h) : hooks(std::move(h)) {}

  IntakeHooks hooks;
  // Decoding, one request after the other, in the order they were released.
  rt::asio::strand<rt::asio::thread_pool::executor_type> strand{rt::asio::make_strand(rt::blocking_pool().get_executor())};
  // Main thread only.
  uint64_t next_ticket = 0;
  uint64_t next_release = 0;
  std::map<uint64_t, Request> whole;  // ready, waiting for an earlier one

  void ready(uint64_t ticket, Request request) {
    whole.emplace(ticket, std::move(request));
    for (auto it = whole.find(next_release); it != whole.end(); it = whole.find(next_release)) {
      Request next = std::move(it->second);
      whole.erase(it);
      ++next_release;
      release(std::move(next));
    }
  }

  void release(Request request) {
    auto shared = std::make_shared<Request>(std::move(request));
    rt::asio::post(strand, [self = shared_from_this(), shared] { self->decode(std::move(*shared)); });
  }

  // On the strand, so answers to failed requests keep their turn as well.
  void decode(Request request) {
    if (request.failure) {
      request.responder.reject(*request.failure);
      return;
    }
    auto args = read_command_args(request.name, request.body);
    if (!args) {
      request.responder.reject(args.error().render());
      return;
    }
    auto inv = std::make_shared<Invocation>();
    inv->name = std::move(request.name);
    inv->args = std::move(*args);
    inv->window = std::move(request.label);
    inv->responder = std::move(request.responder);
    if (is_first_paint(*inv)) {
      // The report is dispatched (and logged) once the window shows the page;
      // meanwhile the requests behind it are decoded and dispatched.
      const std::string label = inv->window;
      hooks.first_paint(label, [self = shared_from_this(), inv] {
        rt::asio::post(self->strand, [self, inv] { self->hooks.dispatch(std::move(*inv)); });
      });
      return;
    }
    if (inv->name.starts_with("plugin:") && inv->name.find('|') != std::string::npos) {
      hooks.builtin(std::move(*inv));
      return;
    }
    hooks.dispatch(std::move(*inv));
  }
};

IpcIntake::IpcIntake(IntakeHooks hooks) : impl_(std::make_shared<Impl>(std::move(hooks))) {}

IpcIntake::~IpcIntake() = default;

uint64_t IpcIntake::arrive() { return impl_->next_ticket++; }

void IpcIntake::complete(uint64_t ticket, std::string name, std::string label, std::string body,
                         Responder responder) {
  impl_->ready(ticket, Request{std::move(name), std::move(label), std::move(body), std::move(responder), {}});
}

void IpcIntake::fail(uint64_t ticket, Responder responder, std::string text) {
  impl_->ready(ticket, Request{{}, {}, {}, std::move(responder), std::move(text)});
}

}  // namespace zarvo::platform
