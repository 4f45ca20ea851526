// The world test's read-back: the payload sent through a connection whose far
// end echoes it, alters it, ends early or stays silent.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "lib/world_test.hpp"
#include "support/run_task.hpp"

namespace zarvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class Peer { echo, altered, early_end, silent };

// A one-connection peer on 127.0.0.1 that reads everything and answers as told.
class OnePeer {
 public:
  explicit OnePeer(Peer how, size_t size) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, how, size] {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::vector<uint8_t> got(size);
      asio::read(s, asio::buffer(got), ec);
      if (how == Peer::altered) got[size / 2] ^= 0xff;
      if (how == Peer::early_end) got.resize(1000);
      if (how != Peer::silent) asio::write(s, asio::buffer(got), ec);
      if (how == Peer::silent) {
        // Holds the connection open until the reader gives up and closes it.
        uint8_t b;
        s.read_some(asio::buffer(&b, 1), ec);
      }
      s.close(ec);
    });
  }
  ~OnePeer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

rt::Task<std::string> read_back_from(uint16_t port, const std::vector<uint8_t>* payload, std::chrono::milliseconds limit) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return co_await world_test_read_back(sock, *payload, limit);
}

TEST(WorldTestReadBack, OnlyTheSameBytesInTimeCountAsARoundTrip) {
  std::vector<uint8_t> payload(200'000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  struct Case {
    Peer peer;
    std::chrono::milliseconds limit;
    std::string outcome;
  } cases[] = {
      {Peer::echo, std::chrono::seconds(20), ""},
      {Peer::altered, std::chrono::seconds(20), "200000 bytes came back, but different from those sent"},
      {Peer::early_end, std::chrono::seconds(20), "early eof after 1000 of 200000 bytes"},
      {Peer::silent, std::chrono::milliseconds(300), "nothing complete within 300ms"},
  };
  for (const auto& c : cases) {
    OnePeer peer(c.peer, payload.size());
    // On a strand, as the mode runs it in its job.
    EXPECT_EQ(test::run_task(rt::on_own_strand(read_back_from(peer.port(), &payload, c.limit))), c.outcome)
        << static_cast<int>(c.peer);
  }
}

}  // namespace
}  // namespace zarvo
