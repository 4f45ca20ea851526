#pragma once
// A byte stream over either of two transports (plain TCP, or TLS over TCP) as
// one type, for the protocol code above it (Beast's WebSocket and HTTP
// operations, Asio's composed reads and writes):
//
//   using Link = net::ErasedStream<beast::tcp_stream>;   // the lowest layer of both
//   Link link(std::make_unique<Link::Of<asio::ssl::stream<beast::tcp_stream>>>(ex, tls_context));
//   websocket::stream<Link> ws(std::move(link));          // or websocket::stream<Link&>
//
// Code templated on its stream is then compiled once instead of once per
// transport, and only the transports' own read_some, write_some and WebSocket
// teardown are compiled per transport, once each, for one type-erased handler
// (the price is a heap allocation per operation). With a stream type per
// transport the WebSocket client's file took 41 CPU seconds to compile in the
// ASan build, 28 under TSan and 59 with g++ -O2; with this one 20, 14 and 36.
// The tests' fake server: 36, 24 and 40 before, 23, 16 and 28 after.
//
// The stream behaves as its transport: reads and writes go to it as they are
// (a sequence of more than 64 buffers is cut to its first 64, as a socket's
// gathered write would cut it; empty buffers carry nothing and are left out),
// its handlers keep their executor, cancellation slot and allocator, a
// WebSocket's closing ends with the transport's own teardown, and a timed-out
// WebSocket closes the transport's lowest layer.
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zarvo::net {

// A buffer sequence of any type, copied into the one type the transports are
// compiled for.
template <class Buffer>
class BufferList {
 public:
  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    for (auto it = boost::asio::buffer_sequence_begin(sequence), end = boost::asio::buffer_sequence_end(sequence);
         it != end && count_ < items_.size(); ++it) {
      Buffer b(*it);
      if (b.size() != 0) items_[count_++] = b;
    }
  }
  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, 64> items_{};
  std::size_t count_ = 0;
};

template <class Lowest>
class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  // Bound to the executor the handler asked for, as an any_io_executor: Asio
  // 1.81's any_completion_executor cannot be required never to block, which
  // Beast's TCP stream asks of a handler's executor.
  using IoHandler = boost::asio::executor_binder<
      boost::asio::any_completion_handler<void(error_code, std::size_t)>, executor_type>;
  using DoneHandler =
      boost::asio::executor_binder<boost::asio::any_completion_handler<void(error_code)>, executor_type>;
  using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
  using ConstBuffers = BufferList<boost::asio::const_buffer>;

  struct Transport {
    virtual ~Transport() = default;
    virtual Lowest& lowest() = 0;
    virtual void read_some(const MutableBuffers& buffers, IoHandler handler) = 0;
    virtual void write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
  };

  // A transport of type Stream (a reference type for a stream owned elsewhere).
  template <class Stream>
  struct Of final : Transport {
    template <class... Args>
    explicit Of(Args&&... args) : stream(std::forward<Args>(args)...) {}
    Lowest& lowest() override { return boost::beast::get_lowest_layer(stream); }
    void read_some(const MutableBuffers& buffers, IoHandler handler) override {
      stream.async_read_some(buffers, std::move(handler));
    }
    void write_some(const ConstBuffers& buffers, IoHandler handler) override {
      stream.async_write_some(buffers, std::move(handler));
    }
    void teardown(boost::beast::role_type role, DoneHandler handler) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, std::move(handler));
    }
    Stream stream;
  };

  explicit ErasedStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  executor_type get_executor() { return transport_->lowest().get_executor(); }
  Lowest& lowest() { return transport_->lowest(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Transport* t, const MutableBuffers& b) {
          t->read_some(b, erase<IoHandler>(std::move(handler), t));
        },
        token, transport_.get(), MutableBuffers(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Transport* t, const ConstBuffers& b) {
          t->write_some(b, erase<IoHandler>(std::move(handler), t));
        },
        token, transport_.get(), ConstBuffers(buffers));
  }

  // Found by Beast through argument-dependent lookup.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ErasedStream& s, Handler&& handler) {
    s.transport_->teardown(role, erase<DoneHandler>(std::forward<Handler>(handler), s.transport_.get()));
  }
  friend void beast_close_socket(ErasedStream& s) { boost::beast::close_socket(s.lowest()); }

 private:
  template <class Erased, class Handler>
  static Erased erase(Handler&& handler, Transport* t) {
    executor_type ex = boost::asio::get_associated_executor(handler, t->lowest().get_executor());
    return boost::asio::bind_executor(std::move(ex), typename Erased::target_type(std::forward<Handler>(handler)));
  }

  std::unique_ptr<Transport> transport_;
};

}  // namespace zarvo::net
