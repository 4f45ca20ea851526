#include "bridge/server.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "clips/library.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "logger/log.hpp"

namespace zarvo::bridge {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// What one sendfile call hands the socket at most.
constexpr size_t kSendChunk = 262144;

// How a connection ended before its reply: quietly (the peer left, the head
// grew too large, the bridge stops) or with an error for the DEBUG line.
struct Quiet {};
using Outcome = std::variant<std::monostate, Quiet, Error>;

Error io_error(const error_code& ec) { return Error(ec.message()); }

// One read of at most buffer's size, given up after `limit`: the timer cancels
// the read. Both run on the connection's strand, so the flag needs no lock and
// the socket is only touched while the read is still pending.
rt::Task<std::pair<error_code, size_t>> read_some_within(tcp::socket& socket, asio::mutable_buffer buffer,
                                                          steady::duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto state = std::make_shared<std::pair<bool, bool>>(true, false);  // pending, timed out
  timer->expires_after(limit);
  timer->async_wait([timer, state, &socket](const error_code& ec) {
    if (ec || !state->first) return;
    state->second = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  auto [ec, n] = co_await socket.async_read_some(buffer, kAwait);
  state->first = false;
  timer->cancel();
  if (state->second && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

struct Connection {
  tcp::socket socket;
  std::string secret;
  const BridgeDeps* deps;
  steady::time_point deadline;

  // The next read's limit: its own, but never past the request's deadline.
  std::optional<steady::duration> next_limit() const {
    const auto left = deadline - steady::now();
    if (left <= steady::duration::zero()) return std::nullopt;
    return std::min<steady::duration>(left, deps->timings.read_limit);
  }
  Error too_slow() const {
    return Error(fmt::format("the request was not whole after {} ms", deps->timings.request_limit.count()));
  }

  rt::Task<Outcome> write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAwait);
    (void)n;
    if (ec == asio::error::operation_aborted) co_return Quiet{};
    if (ec) co_return io_error(ec);
    co_return std::monostate{};
  }
};

// What the video route found for a link.
struct OpenedClip {
  UniqueFd fd;
  uint64_t size = 0;
};
struct ClipMissing {};
using ClipLookup = std::variant<OpenedClip, ClipMissing, Error>;

// Checks the path with the clip module's own rule, then opens what it
// resolved to. Only regular files are served: a folder or a pipe inside the
// clip folder is missing (and a pipe is never waited on).
ClipLookup open_clip(const std::filesystem::path& clips_dir, const std::string& path) {
  auto checked = clips::resolve_clip_path(clips_dir, path);
  if (!checked) return ClipMissing{};
  UniqueFd fd(::open(checked->resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return Error::from_errno(errno).context(fmt::format("open {}", checked->resolved.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno).context(fmt::format("stat {}", checked->resolved.string()));
  if (!S_ISREG(st.st_mode)) return ClipMissing{};
  return OpenedClip{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Sends `count` bytes of the file from `offset`: sendfile on the blocking
// pool (a cold disk never holds a worker), waiting on the socket whenever it
// is full. A file that became shorter ends the reply early.
rt::Task<Outcome> send_file_range(Connection& c, int file, uint64_t offset, uint64_t count) {
  const int sock = c.socket.native_handle();
  // sendfile must return when the socket is full rather than hold its thread.
  error_code nb;
  c.socket.native_non_blocking(true, nb);
  if (nb) co_return io_error(nb);
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, kSendChunk));
    const off_t from = static_cast<off_t>(offset);
    auto sending = rt::run_blocking([sock, file, from, want] {
      off_t at = from;
      const ssize_t n = ::sendfile(sock, file, &at, want);
      return std::pair<ssize_t, int>{n, n < 0 ? errno : 0};
    });
    auto [sent, err] = co_await std::move(sending);
    if (sent > 0) {
      offset += static_cast<uint64_t>(sent);
      count -= static_cast<uint64_t>(sent);
      continue;
    }
    if (sent == 0) break;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_write, kAwait);
      if (ec == asio::error::operation_aborted) co_return Quiet{};
      if (ec) co_return io_error(ec);
      continue;
    }
    co_return Error::from_errno(err);
  }
  co_return std::monostate{};
}

rt::Task<Outcome> serve_video(Connection& c, std::string path, std::string range) {
  const std::string_view query = query_of(path);
  const std::string clip = decode_clip_param(query_param(query, "p"));
  const std::string key = query_param(query, "k");
  std::optional<std::filesystem::path> dir;
  if (secret_matches(key, c.secret)) dir = c.deps->clips_dir ? c.deps->clips_dir() : std::nullopt;
  if (!dir) co_return co_await c.write(kNotFoundReply);
  auto opening = rt::run_blocking([d = *dir, clip] { return open_clip(d, clip); });
  auto found = co_await std::move(opening);
  if (std::holds_alternative<ClipMissing>(found)) co_return co_await c.write(kNotFoundReply);
  if (auto* failed = std::get_if<Error>(&found)) co_return std::move(*failed);
  OpenedClip& opened = std::get<OpenedClip>(found);
  const VideoPlan plan = plan_video(range, opened.size);
  const std::string head = video_head(plan);
  Outcome wrote = co_await c.write(head);
  if (!std::holds_alternative<std::monostate>(wrote)) co_return wrote;
  auto sending = send_file_range(c, opened.fd.get(), plan.start, plan.count);
  co_return co_await std::move(sending);
}

// Reads more of the request into `buffer` (at most kReadChunk bytes):
// the count read, 0 when the peer closed its side, or how it ended.
rt::Task<std::variant<size_t, Outcome>> read_more(Connection& c, std::string& buffer) {
  const auto limit = c.next_limit();
  if (!limit) co_return Outcome(c.too_slow());
  const size_t old = buffer.size();
  buffer.resize(old + kReadChunk);
  auto reading = read_some_within(c.socket, asio::buffer(buffer.data() + old, kReadChunk), *limit);
  auto [ec, n] = co_await std::move(reading);
  buffer.resize(old + n);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec == asio::error::operation_aborted) co_return Outcome(Quiet{});
  if (ec == asio::error::timed_out && steady::now() >= c.deadline) co_return Outcome(c.too_slow());
  if (ec) co_return Outcome(io_error(ec));
  co_return n;
}

rt::Task<Outcome> serve_request(Connection& c) {
  std::string buffer;
  buffer.reserve(kReadChunk);
  size_t head_end = 0;
  for (;;) {
    const size_t searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    auto reading = read_more(c, buffer);
    auto got = co_await std::move(reading);
    if (auto* ended = std::get_if<Outcome>(&got)) co_return std::move(*ended);
    if (std::get<size_t>(got) == 0) co_return Quiet{};
    // Only the new bytes (and the three before them) can complete the blank line.
    if (auto end = find_head_end(std::string_view(buffer).substr(searched))) {
      head_end = searched + *end;
      break;
    }
    if (buffer.size() > kMaxHead) co_return Quiet{};
  }
  RequestHead head = parse_head(std::string_view(buffer).substr(0, head_end));
  if (head.method == "GET" && head.path.starts_with("/video?")) {
    auto video = serve_video(c, std::move(head.path), std::move(head.range));
    co_return co_await std::move(video);
  }

  // The body: what came with the head, then reads until the announced length
  // (capped) has arrived or the peer closed its side.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < head.content_length) {
    auto reading = read_more(c, buffer);
    auto got = co_await std::move(reading);
    if (auto* ended = std::get_if<Outcome>(&got)) co_return std::move(*ended);
    if (std::get<size_t>(got) == 0) break;
  }
  if (!secret_matches(head.secret, c.secret)) {
    const std::string refused = json_reply(401, Json{{"error", "bad secret"}});
    co_return co_await c.write(refused);
  }
  Json body = decode_body(buffer);
  buffer = {};
  auto routing = bridge_route(c.deps->routes, std::move(body), std::move(head.method), std::move(head.path));
  auto routed = co_await std::move(routing);
  const std::string reply =
      routed ? json_reply(200, *routed) : json_reply(400, Json{{"error", routed.error().render()}});
  co_return co_await c.write(reply);
}

rt::Task<void> serve_connection(tcp::socket socket, std::string secret, const BridgeDeps* deps,
                                std::atomic<size_t>* connections) {
  struct Count {
    std::atomic<size_t>* n;
    ~Count() { n->fetch_sub(1); }
  } count{connections};
  Connection c{std::move(socket), std::move(secret), deps, steady::now() + deps->timings.request_limit};
  auto serving = serve_request(c);
  Outcome outcome = co_await std::move(serving);
  if (auto* failed = std::get_if<Error>(&outcome))
    write_log_line("DEBUG", kBridgeTarget, fmt::format("bridge: request failed: {}", failed->render()));
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
}

}  // namespace

BridgeServer::BridgeServer(BridgeDeps deps) : deps_(std::move(deps)) {
  // Installs outlive their request; they end with the bridge.
  if (!deps_.routes.spawn) deps_.routes.spawn = [this](rt::Task<void> work) { return scope_.spawn(std::move(work)); };
}

BridgeServer::~BridgeServer() { scope_.stop(); }

bool BridgeServer::stop(std::chrono::milliseconds limit) { return scope_.stop(limit); }

void BridgeServer::listen() {
  if (listening_.exchange(true)) return;
  if (!scope_.spawn(run_listener())) write_log_line("WARN", kBridgeTarget, "bridge: not started: stopping");
}

std::optional<BridgeInfo> BridgeServer::info() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

rt::Task<void> BridgeServer::run_listener() {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    write_log_line("WARN", kBridgeTarget, fmt::format("bridge: cannot listen: {}", ec.message()));
    co_return;
  }
  const uint16_t port = acceptor.local_endpoint(ec).port();
  auto secret = make_secret();
  if (ec || !secret) {
    write_log_line("WARN", kBridgeTarget,
                   fmt::format("bridge: cannot listen: {}", ec ? ec.message() : secret.error().render()));
    co_return;
  }
  {
    std::lock_guard lock(info_mutex_);
    if (!info_) info_ = BridgeInfo{port, *secret};
  }
  write_log_line("INFO", kBridgeTarget, fmt::format("bridge: listening on 127.0.0.1:{}", port));
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(kAwait);
    if (accept_ec == asio::error::operation_aborted) co_return;
    if (accept_ec) {
      // Out of descriptors, most likely: the pending connection stays queued
      // until some close, so accepting again at once would only spin.
      pause.expires_after(deps_.timings.accept_pause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    connections_.fetch_add(1);
    if (!scope_.spawn(serve_connection(std::move(socket), *secret, &deps_, &connections_))) {
      connections_.fetch_sub(1);
      co_return;
    }
  }
}

}  // namespace zarvo::bridge
