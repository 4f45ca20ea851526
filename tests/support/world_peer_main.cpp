// A player of world sharing as a process of its own, signed in to the social
// service that an endpoints file names (its test CA trusted through
// ZARVO_EXTRA_CA_FILE), for tests that put host and guest apart: the page's
// tests and the network-namespace tests. Commands on standard input, one
// answer line each on standard output:
//   zarvo-world-peer <endpoints.json> <token>
//     host                  -> hosted <json reply of host_world> | failed <text>
//                              (the game's LAN world: an echo server on 127.0.0.1)
//     join <world>          -> joined <port> | failed <text>
//     echo <port> <bytes>   -> echo ok <ms> | echo bad <why>
//                              (that many bytes through 127.0.0.1:<port>, both ways at once)
//     relay <world> <bytes> -> relay ok | relay bad <why>
//                              (as a guest the relay carries: that many bytes to the
//                              host's game and back through the relay's guest link)
//     stop                  -> stopped (hosting ends)
// It ends at the end of its input.
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/run_task.hpp"
#include "world/fixture.hpp"
#include "world/world.hpp"

namespace zarvo {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
using asio::ip::tcp;

world::SocialRequest as_player(net::HttpClient& http, std::string base, std::string token) {
  return [&http, base, token](std::string method, std::string path, std::optional<json> body) -> rt::Task<Result<json>> {
    net::HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (body) req.body = body->dump();
    auto got = co_await net::send(http, std::move(req));
    if (!got) co_return std::move(got).error();
    auto parsed = json::parse(got->body, nullptr, false);
    if (got->status < 200 || got->status > 299)
      co_return Error(parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                          ? parsed["error"].get<std::string>()
                          : net::status_text(got->status));
    co_return parsed.is_discarded() ? json() : parsed;
  };
}

std::string echo_through(uint16_t port, size_t bytes) {
  std::vector<uint8_t> out(bytes), back(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i % 251);
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "echo bad connect: " + ec.message();
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    boost::system::error_code wec;
    asio::write(s, asio::buffer(out), wec);
  });
  const size_t n = asio::read(s, asio::buffer(back), ec);
  writer.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (ec) return "echo bad " + std::to_string(n) + " bytes came back: " + ec.message();
  if (back != out) return "echo bad bytes differ";
  return "echo ok " + std::to_string(ms.count());
}

rt::Task<std::string> relay_echo(std::string url, size_t bytes) {
  // The test CA the environment names, as the program's own client trusts it.
  static const std::string ca = net::extra_ca_from_environment();
  auto ws = co_await net::WebSocket::connect(
      std::move(url), net::WebSocketOptions{.connect_limit = std::chrono::milliseconds(15000),
                                            .max_message_bytes = 1u << 20,
                                            .binary_messages = true,
                                            .trusted_ca_file = &ca});
  if (!ws) co_return "relay bad connect: " + ws.error().render();
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i % 251);
  constexpr size_t kPiece = 32 * 1024;
  for (size_t at = 0; at < bytes; at += kPiece) {
    auto sent = co_await (*ws)->send_binary(out.substr(at, kPiece));
    if (!sent) co_return "relay bad send: " + sent.error().render();
  }
  std::string back;
  while (back.size() < bytes) {
    auto got = co_await (*ws)->read();
    if (!got) co_return "relay bad read: " + got.error().render();
    if (got->kind == net::WebSocket::Incoming::Kind::Closed) break;
    if (got->kind == net::WebSocket::Incoming::Kind::Binary) back += got->text;
  }
  co_await (*ws)->close();
  if (back != out) co_return "relay bad " + std::to_string(back.size()) + " bytes came back";
  co_return std::string("relay ok");
}

int run(const Endpoints& endpoints, const std::string& token) {
  net::HttpClient http(real_clock(), net::ClientOptions{.extra_ca_file = net::extra_ca_from_environment()});
  auto social = as_player(http, endpoints.at("social.base"), token);
  world::WorldDeps deps;
  deps.stun_servers = world::split_servers(endpoints.at("p2p.stun_servers"));
  deps.local_ip_probe = endpoints.at("p2p.local_ip_probe");
  deps.hosting.social_request = social;
  deps.hosting.social_token = [token] { return std::optional<std::string>(token); };
  deps.hosting.relay_base = endpoints.at("social.relay");
  deps.hosting.trusted_ca_file = http.extra_ca_file();
  deps.hosting.clock = &real_clock();
  deps.join.social = social;
  world::WorldSharing world(std::move(deps));
  rt::TaskScope lan_scope("lan");
  test::EchoServer game(lan_scope);
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "host") {
      auto hosted = test::run_task(world.hosting().host_world("World", "1.21.4", "vanilla", game.port()));
      std::cout << (hosted ? "hosted " + hosted->dump() : "failed " + hosted.error().render()) << std::endl;
    } else if (cmd == "join") {
      std::string id;
      in >> id;
      auto joined = test::on_scope(world.scope(), world.join_world(id));
      std::cout << (joined ? "joined " + std::to_string(*joined) : "failed " + joined.error().render()) << std::endl;
    } else if (cmd == "echo") {
      unsigned port = 0;
      size_t bytes = 0;
      in >> port >> bytes;
      std::cout << echo_through(static_cast<uint16_t>(port), bytes) << std::endl;
    } else if (cmd == "relay") {
      std::string id;
      size_t bytes = 0;
      in >> id >> bytes;
      // The relay's guest link, as the service names it (the token unescaped, as the host's).
      std::cout << test::run_task(relay_echo(endpoints.at("social.relay") + "/guest?token=" + token + "&world=" + id, bytes))
                << std::endl;
    } else if (cmd == "stop") {
      world.hosting().stop_hosting();
      std::cout << "stopped" << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  world.hosting().stop_hosting();
  world.stop(std::chrono::seconds(10));
  lan_scope.stop(std::chrono::seconds(5));
  http.stop();
  return 0;
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zarvo-world-peer <endpoints.json> <token>\n";
    return 2;
  }
  auto loaded = zarvo::Endpoints::from_file(argv[1]);
  if (!loaded.ok) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  return zarvo::run(loaded.endpoints, argv[2]);
}
