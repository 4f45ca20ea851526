// One end of a direct connection as a process of its own, for the tests that
// put host and guest into different network namespaces. Commands on standard
// input, one answer line each on standard output:
//   zarvo-p2p-peer host <stun host:port> <probe address>
//     guest <json addrs>          -> answer <json {"addrs","cert"}>
//   zarvo-p2p-peer guest <stun host:port> <probe address>
//     gather                      -> addrs <json addrs>
//     connect <bytes> <json reply> -> echo ok | echo bad <why> | failed <text>
//     drop                        -> dropped (the gathered set is released)
// The host's LAN world is an echo server on 127.0.0.1 in its own process.
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "world/fixture.hpp"
#include "logger/log.hpp"
#include "world/world.hpp"

namespace zarvo {
namespace {

using namespace world;
namespace asio = boost::asio;

rt::Task<std::string> exchange(P2p& p, std::shared_ptr<Stream> stream, size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> payload(bytes);
  for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> back;
  back.reserve(bytes);
  Status wrote;
  co_await rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
    if (lane == 0) {
      wrote = co_await stream->write(payload);
      stream->finish();
      co_return;
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = co_await stream->read(buf);
      if (!got || *got == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
    }
  });
  (void)p;
  if (!wrote) co_return "echo bad write: " + wrote.error().render();
  if (back.size() != bytes) co_return "echo bad " + std::to_string(back.size()) + " bytes came back";
  if (back != payload) co_return std::string("echo bad bytes differ");
  co_return std::string("echo ok");
}

int run(const std::string& role, P2p& p, rt::TaskScope& scope) {
  std::unique_ptr<test::EchoServer> echo;
  if (role == "host") echo = std::make_unique<test::EchoServer>(scope);
  std::optional<CandidateSet> gathered;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (role == "host" && cmd == "guest") {
      std::string rest;
      std::getline(in, rest);
      auto addrs = nlohmann::json::parse(rest, nullptr, false);
      auto h = test::on_scope(scope, start_host_endpoint(p, "peer", addrs, echo->port()));
      if (!h) {
        std::cout << "failed " << h.error().render() << std::endl;
        continue;
      }
      std::cout << "answer " << nlohmann::json{{"addrs", h->addrs}, {"cert", h->fingerprint}}.dump() << std::endl;
    } else if (role == "guest" && cmd == "gather") {
      auto g = test::on_scope(scope, gather(p));
      if (!g) {
        std::cout << "failed " << g.error().render() << std::endl;
        continue;
      }
      std::cout << "addrs " << nlohmann::json(g->addrs).dump() << std::endl;
      gathered = std::move(*g);
    } else if (role == "guest" && cmd == "drop") {
      gathered.reset();
      std::cout << "dropped" << std::endl;
    } else if (role == "guest" && cmd == "connect" && gathered) {
      size_t bytes = 0;
      in >> bytes;
      std::string rest;
      std::getline(in, rest);
      auto reply = nlohmann::json::parse(rest, nullptr, false);
      auto set = std::move(*gathered);
      gathered.reset();
      auto out = test::on_scope(scope, [](P2p* p, nlohmann::json reply, CandidateSet set, size_t bytes) -> rt::Task<std::string> {
        auto link = co_await connect_to_host(*p, reply, std::move(set));
        if (!link) co_return "failed " + link.error().render();
        auto stream = co_await link->conn->open_stream();
        if (!stream) co_return "failed " + stream.error().render();
        auto said = co_await exchange(*p, std::move(*stream), bytes);
        link->conn->close(0, "bye");
        co_await link->endpoint->wait_idle();
        co_return said;
      }(&p, reply, std::move(set), bytes));
      std::cout << out << std::endl;
    } else {
      std::cout << "unknown " << cmd << std::endl;
    }
  }
  return 0;
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zarvo-p2p-peer host|guest <stun> <probe>\n";
    return 2;
  }
  zarvo::reset_log_for_tests({});
  zarvo::rt::TaskScope scope("peer");
  zarvo::world::P2p p;
  p.discovery.stun_servers = {argv[2]};
  p.discovery.local_ip_probe = argv[3];
  p.scope = &scope;
  const int rc = zarvo::run(argv[1], p, scope);
  scope.stop(std::chrono::seconds(5));
  zarvo::rt::shutdown();
  return rc;
}
