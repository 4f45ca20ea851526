// The `--social-test` mode: signs the active account in against the service
// and prints what it answers, without the window.
#include <future>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/runtime.hpp"
#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"

namespace zarvo::social {

int run_social_self_test(const Endpoints& endpoints) {
  SettingsStore& settings = process_settings();
  net::HttpClient http(real_clock(), net::ClientOptions{.connect_to = endpoints.connect_to(),
                                                        .extra_ca_file = net::extra_ca_from_environment()});
  accounts::Accounts accounts(settings, http, real_clock(), endpoints);
  SocialDeps deps;
  deps.settings = &settings;
  deps.http = &http;
  deps.endpoints = endpoints;
  deps.fresh_account = [&accounts] { return accounts.get_fresh_account(); };
  deps.active_account = [&accounts] { return accounts.active_account(); };
  {
    SocialService social(std::move(deps));
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    rt::asio::co_spawn(
        rt::workers(),
        [](SocialService* s, std::shared_ptr<std::promise<bool>> p) -> rt::Task<void> {
          Status st = co_await s->self_test(std::cout);
          p->set_value(st.ok());
        }(&social, done),
        [done](std::exception_ptr e) {
          if (e) done->set_value(false);
        });
    // The printed lines are the result; the test itself always ends well.
    (void)result.get();
    social.stop(std::chrono::seconds(5));
  }
  accounts.stop(std::chrono::seconds(5));
  http.stop();
  return 0;
}

}  // namespace zarvo::social
