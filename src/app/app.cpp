#include "app/app.hpp"

#include <fmt/format.h>

#include "art/art.hpp"
#include "commands/builtin.hpp"
#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "core/runtime.hpp"
#include "downloads/downloads.hpp"
#include "instances/module.hpp"
#include "logger/log.hpp"
#include "minecraft/commands.hpp"
#include "net/http.hpp"

namespace zarvo {

namespace {
constexpr std::string_view kTarget = "zarvo_client_lib";

bool on_a_pool_thread() {
  return rt::workers().get_executor().running_in_this_thread() ||
         rt::blocking_pool().get_executor().running_in_this_thread();
}
}  // namespace

AppServices production_services(std::vector<std::string> process_args) {
  AppServices s;
  s.process_args = std::move(process_args);
  // The App's own client: every request of this process goes through it, and
  // stopping it ends the transfers that cancelled jobs left on the wire.
  auto client = std::make_shared<net::HttpClient>();
  net::set_http_client(client.get());
  s.stop_http = [client] {
    client->stop();
    net::set_http_client(nullptr);
  };
  s.stop_pools = [] {
    // Pending work would keep join() waiting (a periodic sampler never ends),
    // and nothing queued now can still reach a window.
    rt::workers().stop();
    rt::blocking_pool().stop();
    if (on_a_pool_thread()) {
      write_log_line("WARN", kTarget, "stopping from a pool thread: the pools are not joined");
      return;
    }
    rt::shutdown();
  };
  return s;
}

App::App(AppServices services)
    : services_(std::move(services)),
      jobs_(JobRegistry::create()),
      dispatcher_(std::make_unique<Dispatcher>(jobs_)),
      builtin_(std::make_unique<BuiltinModule>(services_.process_args)),
      instances_(std::make_unique<instances::InstancesModule>()) {
  if (services_.events) set_app_handle(services_.events);
  builtin_->register_commands(*dispatcher_);
  register_downloads_commands(*dispatcher_);
  minecraft::register_minecraft_commands(*dispatcher_);
  art::register_art_commands(*dispatcher_);
  instances_->register_commands(*dispatcher_);
  // A build whose registrations disagree with the contract still starts, but says
  // which commands the page will find missing.
  for (const std::string& fault : check_contract(*dispatcher_)) write_log_line("ERROR", kTarget, fault);
}

App::~App() {
  stop();
  if (current_) {
    set_application_stop(nullptr);
    set_current_builtin_module(nullptr);
    set_current_dispatcher(nullptr);
  }
}

void App::make_current() {
  current_ = true;
  set_current_dispatcher(dispatcher_.get());
  set_current_builtin_module(builtin_.get());
  set_application_stop([this] { stop(); });
}

void App::stop() {
  std::call_once(stopped_, [this] {
    dispatcher_->close();
    jobs_->close();
    jobs_->cancel_all();
    if (!jobs_->wait_idle(services_.drain_limit))
      write_log_line("WARN", kTarget,
                     fmt::format("{} jobs still running after {} ms", jobs_->running(), services_.drain_limit.count()));
    if (services_.stop_http) services_.stop_http();
    if (services_.stop_pools) services_.stop_pools();
  });
}

}  // namespace zarvo
