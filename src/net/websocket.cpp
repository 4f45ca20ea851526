// The WebSocket client on Beast. Kept in this one file: Beast's websocket
// headers cost a long compile, and nothing else includes them. Plain and TLS
// links share one WebSocket stream type (net/erased_stream.hpp), so that its
// operations are compiled once.
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <optional>

#include "core/runtime.hpp"
#include "net/erased_stream.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Link = ErasedStream<beast::tcp_stream>;
using PlainTransport = Link::Of<beast::tcp_stream>;
// Asio's TLS stream rather than Beast's ssl_stream wrapper: Beast 1.81 declares
// the wrapper's websocket teardown twice in forms clang 16 finds ambiguous.
using TlsTransport = Link::Of<asio::ssl::stream<beast::tcp_stream>>;
using Ws = websocket::stream<Link>;

}  // namespace

// Allocated by connect() before open() runs, and handed to the WebSocket by pointer, so the
// stream, its buffer and the TLS context keep their addresses while coroutines hold references to
// them.
struct WebSocket::Impl {
  // The TLS context outlives the stream that uses it (declared first).
  std::optional<asio::ssl::context> tls;
  // Empty until open() has resolved the name. close() checks for that; read() and the senders
  // don't, and rely on connect() giving out a WebSocket only after a successful upgrade.
  std::optional<Ws> ws;
  beast::flat_buffer buffer;
  std::chrono::milliseconds limit{15000};
  bool binary_messages = false;
  // The control callback inside ws holds its own shares of both counters. Members are destroyed in
  // reverse order, so the stream outlives these two pointers, and the counters must not go with
  // them.
  std::shared_ptr<std::atomic<uint64_t>> pongs = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> pings = std::make_shared<std::atomic<uint64_t>>(0);
};

namespace {

// Words a failed step for the caller, with `during` naming the host or layer it happened at. A
// canceled operation is flagged rather than reworded, so callers can tell their own stop from a
// broken link.
Error link_error(const error_code& ec, std::string_view during) {
  Error e = Error::from_code(ec);
  if (ec == asio::error::operation_aborted) e.canceled = true;
  if (ec == beast::error::timeout)
    e = Error(tr("Server neodpověděl včas", "The server didn't answer in time"));
  if (ec == websocket::error::message_too_big)
    e = Error(tr("Zpráva serveru je větší, než je dovoleno", "The server's message is larger than allowed"));
  // Set last: the two replacements above build a fresh Error, which would lose it.
  e.sys = ec;
  return std::move(e).context(std::string(during));
}

// Parsing is the whole test, with no name lookup. An IPv6 host must come without its brackets, as
// Target::host keeps it.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A URL cut up for the later steps: host and port go to the resolver, host also to the certificate
// check and SNI, host_header and resource to the upgrade request.
struct Target {
  bool secure = false;
  std::string host;      // without brackets
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  const Error bad(tr("Neplatná adresa spojení", "Invalid connection address"));
  if (!parsed) return bad;
  Target t;
  const std::string scheme = parsed->scheme();
  if (scheme == "wss")
    t.secure = true;
  else if (scheme != "ws")
    return bad;
  // A user name or password in the URL is refused rather than dropped, since nothing below would
  // send it.
  if (!parsed->has_authority() || parsed->host().empty() || parsed->has_userinfo()) return bad;
  // The encoded form of an IPv6 host has brackets, which the resolver and is_ip_literal() don't
  // take; host_address() comes without them.
  t.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                : std::string(parsed->encoded_host());
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.resource = std::string(parsed->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
}

Status make_tls(asio::ssl::context& ctx, const std::string* trusted_ca_file) {
  error_code ec;
  // An OpenSSL client doesn't insist on a valid certificate by default; without this the handshake
  // would go through whatever chain the server shows.
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return link_error(ec, "TLS");
  // As the HTTP client does: a test CA, when named, is the whole trust store.
  if (trusted_ca_file && !trusted_ca_file->empty())
    ctx.load_verify_file(*trusted_ca_file, ec);
  else
    ctx.set_default_verify_paths(ec);
  if (ec) return link_error(ec, "TLS");
  return {};
}

// Ties the certificate to this host. Verifying the chain alone would also accept a trusted
// certificate issued for another name. OpenSSL makes the check during the handshake, so this has
// to come before it.
Status bind_host(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(host)) {
    // An address is matched against the certificate's IP entries, not its DNS names, and no SNI is
    // sent, as that carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error("TLS: bad address");
  } else {
    // A wildcard inside a label, such as "w*", then matches nothing; a whole "*" label still does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return Error("TLS: bad host");
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error("TLS: SNI");
  }
  return {};
}

// Sets what holds for the stream's whole life and can be set before it is connected. upgrade()
// replaces the timeouts later, with the same idle and ping choices.
void configure(Ws& ws, const WebSocketOptions& options, WebSocket::Impl& impl) {
  ws.read_message_max(options.max_message_bytes);
  // Each write goes out as one frame instead of being split.
  ws.auto_fragment(false);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.connect_limit;  // also bounds the closing handshake
  // A silent link is no error here. A caller who wants to notice a dead peer uses ping() and the
  // pong counter.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.control_callback([pongs = impl.pongs, pings = impl.pings](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongs->fetch_add(1);
    if (kind == websocket::frame_type::ping) pings->fetch_add(1);
  });
}

// Runs the HTTP upgrade on a link that is connected and, for wss, encrypted. It gets what is left
// of the limit: with 15000 ms allowed and 4000 ms already spent, the handshake may take 11000 ms.
rt::Task<Status> upgrade(Ws& ws, const Target& t, std::chrono::steady_clock::time_point deadline,
                         std::chrono::milliseconds limit) {
  // From here the WebSocket's own timeouts rule. Left running, the expiry that open() set would
  // cut the link at the deadline even after a good upgrade.
  ws.next_layer().lowest().expires_never();
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero())
    co_return Error(tr("Server neodpověděl včas", "The server didn't answer in time"));
  websocket::stream_base::timeout t_out{};
  t_out.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  t_out.idle_timeout = websocket::stream_base::none();
  t_out.keep_alive_pings = false;
  ws.set_option(t_out);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.resource, asio::as_tuple(asio::use_awaitable));
  // The server did answer, only not with a switch of protocols, so its status is there to report.
  if (ec == websocket::error::upgrade_declined) {
    Error e(tr("Server odmítl spojení (", "The server refused the connection (") + status_text(res.result_int()) +
            ")");
    e.http_status = static_cast<int>(res.result_int());
    co_return e;
  }
  if (ec) co_return link_error(ec, "WebSocket");
  // The closing handshake gets a whole limit of its own.
  t_out.handshake_timeout = limit;
  ws.set_option(t_out);
  co_return Status{};
}

// Builds the stream from the bottom up: name, TCP, TLS for wss, then upgrade(). The deadline is
// taken before the lookup, so time spent there is missing from the later steps. After a failure
// impl may be half built; connect() then destroys it.
rt::Task<Status> open(WebSocket::Impl& impl, Target t, WebSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.connect_limit;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return link_error(rec, t.host);

  if (!t.secure) {
    // The stream is made before the connect because the socket to be connected lives inside its
    // transport.
    auto& ws = impl.ws.emplace(std::make_unique<PlainTransport>(ex));
    configure(ws, options, impl);
    auto& tcp_stream = ws.next_layer().lowest();
    tcp_stream.expires_at(deadline);
    auto [cec, ep] = co_await tcp_stream.async_connect(found, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return link_error(cec, t.host);
    // Small messages leave at once instead of waiting to be joined. A failure here is let pass, as
    // the link works without the option.
    tcp_stream.socket().set_option(tcp::no_delay(true), cec);
    co_return co_await upgrade(ws, t, deadline, options.connect_limit);
  }

  impl.tls.emplace(asio::ssl::context::tls_client);
  ZV_CO_TRY_STATUS(make_tls(*impl.tls, options.trusted_ca_file));
  auto transport = std::make_unique<TlsTransport>(ex, *impl.tls);
  // Taken while the transport's type is still known; behind Link the TLS layer can't be reached by
  // name. Moving the unique_ptr leaves the object in place, so the reference holds.
  auto& tls = transport->stream;
  auto& ws = impl.ws.emplace(std::move(transport));
  configure(ws, options, impl);
  ZV_CO_TRY_STATUS(bind_host(tls.native_handle(), t.host));
  auto& tcp_stream = ws.next_layer().lowest();
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(found, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return link_error(cec, t.host);
  tcp_stream.socket().set_option(tcp::no_delay(true), cec);
  // Asio's TLS stream reads and writes through the tcp_stream, so the expiry set above bounds this
  // handshake too.
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return link_error(hec, "TLS");
  co_return co_await upgrade(ws, t, deadline, options.connect_limit);
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl. No close frame is sent;
// that takes close().
WebSocket::~WebSocket() = default;

// The URL is checked before anything is allocated or sent, and the WebSocket is made only once
// open() has succeeded, so no caller ever holds a half-open link.
rt::Task<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(std::string url, WebSocketOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();
  auto impl = std::make_unique<Impl>();
  impl->limit = options.connect_limit;
  impl->binary_messages = options.binary_messages;
  // The limit is the TCP stream's expiry for the connect and TLS, then the
  // WebSocket's own handshake timeout for what is left of it; each step also
  // ends on the caller's cancellation.
  Status opened = co_await open(*impl, std::move(*target), options);
  if (!opened) co_return std::move(opened).error();
  // The constructor is private, out of reach for make_unique.
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

// Loops until there is something to hand over. Pings, pongs and the close frame are handled within
// async_read and don't come out as messages.
rt::Task<Result<WebSocket::Incoming>> WebSocket::read() {
  Impl& impl = *impl_;
  Ws& ws = *impl.ws;
  for (;;) {
    // Beast appends to the buffer, so a skipped binary message would otherwise end up in front of
    // the next text.
    impl.buffer.clear();
    auto [ec, n] = co_await ws.async_read(impl.buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A close frame, a plain end of the TCP stream and a TLS stream cut without its closing notice
    // all count as Closed. Other codes, cancellation among them, are errors.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated)
      co_return Incoming{Incoming::Kind::Closed, {}};
    if (ec) co_return link_error(ec, "WebSocket");
    if (ws.got_text()) co_return Incoming{Incoming::Kind::Text, beast::buffers_to_string(impl.buffer.data())};
    if (impl.binary_messages) co_return Incoming{Incoming::Kind::Binary, beast::buffers_to_string(impl.buffer.data())};
    // Otherwise binary messages mean nothing here.
  }
}

// The text is taken by value and lives in the coroutine's frame, so the buffer over it stays valid
// until the write ends.
rt::Task<Status> WebSocket::send_text(std::string text) {
  Ws& ws = *impl_->ws;
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return link_error(ec, "WebSocket");
  co_return Status{};
}

rt::Task<Status> WebSocket::send_binary(std::string bytes) {
  Ws& ws = *impl_->ws;
  // The kind is a setting of the stream that stays for later messages, so both senders set it each
  // time.
  ws.binary(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return link_error(ec, "WebSocket");
  co_return Status{};
}

// Done once the ping is written, not when it is answered: the pong shows in pongs_received(), and
// only while a read() is running.
rt::Task<Status> WebSocket::ping(std::string payload) {
  if (payload.size() > 125) payload.resize(125);  // a control frame's limit
  auto [ec] = co_await impl_->ws->async_ping(websocket::ping_data(payload.c_str(), payload.size()),
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return link_error(ec, "WebSocket");
  co_return Status{};
}

// The result of the close frame is dropped because the socket is closed in either case. The wait
// for the server's frame is bounded by the handshake timeout that upgrade() left behind.
rt::Task<void> WebSocket::close() {
  if (!impl_->ws) co_return;
  Ws& ws = *impl_->ws;
  if (ws.is_open()) {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  error_code ignored;
  ws.next_layer().lowest().socket().close(ignored);
}

uint64_t WebSocket::pongs_received() const { return impl_->pongs->load(); }
uint64_t WebSocket::pings_answered() const { return impl_->pings->load(); }

}  // namespace zarvo::net
