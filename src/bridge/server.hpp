#pragma once
// The in-game companion bridge: a small HTTP/1.1 server on 127.0.0.1 for the
// companion mod inside a running game and for the page's clip player. One
// request per connection; every JSON request carries the per-start secret in
// "X-Zarvo-Secret", the video link in its query. The address and secret are
// published once the listener is bound (BridgeInfo), for the launch's bridge
// file and the page's clip links.
//
// The secret never reaches a log line: the bridge logs no request line, no
// path and no header.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/protocol.hpp"
#include "bridge/routes.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"

namespace zarvo::bridge {

struct BridgeTimings {
  // How long one read of a request waits for bytes.
  std::chrono::milliseconds read_limit{10000};
  // How long a request's head and body may take from the accept on: a client
  // that sends a byte now and then never holds a connection longer.
  std::chrono::milliseconds request_limit{30000};
  // The pause after a failed accept (no descriptors left), so the listener
  // does not spin.
  std::chrono::milliseconds accept_pause{100};
};

struct BridgeDeps {
  RouteDeps routes;
  // The clip folder the video route serves; none: no clip state yet.
  std::function<std::optional<std::filesystem::path>()> clips_dir;
  BridgeTimings timings{};
};

class BridgeServer final : public Service {
 public:
  explicit BridgeServer(BridgeDeps deps);
  ~BridgeServer() override;
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::string_view service_name() const override { return "bridge"; }
  // Closes the listener and every connection and waits for them.
  bool stop(std::chrono::milliseconds limit) override;

  // Starts the listener once (later calls do nothing) and returns at once; the
  // address is published when the socket is bound. A listener that cannot
  // bind logs a WARN line and publishes nothing.
  void listen();
  // The published address and secret; none before the bind and when it failed.
  std::optional<BridgeInfo> info() const;
  // Connections being served now (tests watch the bounds).
  size_t connections() const { return connections_.load(); }

 private:
  rt::Task<void> run_listener();

  BridgeDeps deps_;
  std::atomic<bool> listening_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex info_mutex_;
  std::optional<BridgeInfo> info_;
  rt::TaskScope scope_{"bridge"};  // last: its stop ends the connections before deps_ goes
};

}  // namespace zarvo::bridge
