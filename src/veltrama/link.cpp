// The link: one JSON-RPC connection to Veltrama while a token is stored, its
// writer, the requests waiting for replies, the reconnect waits, the
// registration's own connection and the programs open_music_app starts.
//
// Everything that decides whether a link runs (starting it, ending it,
// dropping its connection on a disconnect) happens on the link's strand, so a
// start that comes while a link is ending is never lost.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "contract/event_names.hpp"
#include "core/module_clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "logger/log.hpp"
#include "process/process.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"
#include "veltrama/veltrama.hpp"

namespace zarvo::veltrama {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using LinkStrand = asio::strand<asio::thread_pool::executor_type>;

namespace {

constexpr std::string_view kLinkTarget = "zarvo_client_lib::veltrama";
constexpr uint64_t kFirstBackoffMs = 1000;
constexpr uint64_t kLongestBackoffMs = 60000;

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A wait on the given clock: a fake one returns at once, having moved on.
rt::Task<void> clock_wait(Clock* c, std::chrono::milliseconds d) {
  if (c->instant()) {
    c->sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

[[noreturn]] void rethrow_abort(error_code ec) { throw boost::system::system_error(ec); }

// Lines of a stream: a carriage return before the line feed dropped, the
// text after the last line feed a line of its own at the end, each line
// valid UTF-8 and at most `max` bytes.
class LineReader {
 public:
  LineReader(Socket& socket, uint64_t max) : socket_(socket), max_(max) {}

  // The next line; none at the end of the stream.
  rt::Task<Result<std::optional<std::string>>> next() {
    for (;;) {
      size_t nl = held_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > max_) co_return too_long();
        std::string line = held_.substr(0, nl);
        held_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) co_return not_utf8();
        co_return std::optional<std::string>(std::move(line));
      }
      scanned_ = held_.size();
      if (held_.size() > max_) co_return too_long();
      if (eof_) {
        if (held_.empty()) co_return std::optional<std::string>();
        std::string line = std::move(held_);
        held_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) co_return not_utf8();
        co_return std::optional<std::string>(std::move(line));
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) rethrow_abort(ec);
      if (ec == asio::error::eof) {
        eof_ = true;
        continue;
      }
      if (ec) co_return Error::from_code(ec);
      held_.append(buf_.data(), n);
    }
  }

 private:
  Error too_long() const { return Error(fmt::format("a line longer than {} bytes", max_)); }
  static Error not_utf8() { return Error("a line that is not UTF-8"); }

  Socket& socket_;
  uint64_t max_;
  std::string held_;
  size_t scanned_ = 0;  // held_ up to here holds no line feed
  bool eof_ = false;
  std::array<char, 8192> buf_{};
};

// A connected socket to Veltrama's discovery path, only when that path is
// absolute and the peer runs as this user: the token is sent to no other.
rt::Task<Result<Socket>> connect_veltrama(const EnvFn& env) {
  auto found = read_discovery(env);
  if (!found)
    co_return Error(tr("Veltrama neběží nebo má vypnuté API", "Veltrama isn't running or its API is off"));
  const std::string what = "connect " + found->path;
  if (has_nul(found->path) || !std::filesystem::path(found->path).is_absolute())
    co_return Error("the socket path is not absolute").context(what);
  Socket socket(co_await asio::this_coro::executor);
  if (found->path.size() >= sizeof(sockaddr_un::sun_path)) co_return Error::from_errno(ENAMETOOLONG).context(what);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(found->path),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) rethrow_abort(ec);
  if (ec) co_return Error::from_code(ec).context(what);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    co_return Error::from_errno(errno).context(what);
  if (cred.uid != ::geteuid()) co_return Error("the socket belongs to another user").context(what);
  co_return std::move(socket);
}

rt::Task<Status> write_line(Socket& socket, const std::string& line) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) rethrow_abort(ec);
  if (ec) co_return Error::from_code(ec);
  co_return Status{};
}

// The outgoing lines of one connection: any thread queues, the connection's
// writer takes. The bell rings on every push and on closing.
struct Outbox {
  explicit Outbox(asio::any_io_executor ex) : bell(ex, 1) {}
  bool push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queue.push_back(std::move(line));
    }
    bell.try_send(error_code{});
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      queue.clear();
    }
    bell.try_send(error_code{});
  }
  std::optional<std::string> take(bool& ended) {
    std::lock_guard lock(mutex);
    ended = closed;
    if (closed || queue.empty()) return std::nullopt;
    std::string line = std::move(queue.front());
    queue.pop_front();
    return line;
  }
  std::mutex mutex;
  std::deque<std::string> queue;
  bool closed = false;
  asio::experimental::concurrent_channel<void(error_code)> bell;
};

// Where one request's reply lands: a value, Veltrama's error text, or
// nothing once dropped. The bell rings once either way.
struct ReplySlot {
  explicit ReplySlot(asio::any_io_executor ex) : bell(ex, 1) {}
  void settle(std::variant<Json, std::string> reply) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      got = std::move(reply);
    }
    bell.try_send(error_code{});
  }
  void drop() {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
    }
    bell.try_send(error_code{});
  }
  std::optional<std::variant<Json, std::string>> take() {
    std::lock_guard lock(mutex);
    return std::move(got);
  }
  std::mutex mutex;
  bool done = false;
  std::optional<std::variant<Json, std::string>> got;
  asio::experimental::concurrent_channel<void(error_code)> bell;
};

// How one connection of the link ended.
struct ConnEnd {
  enum class Kind { Closed, Unauthorized, Failed, Dropped } kind = Kind::Closed;
  std::string reason;  // Failed: never shown, only for the DEBUG line
};

// The link's current connection (on the strand only).
struct Conn {
  explicit Conn(Socket s) : socket(std::move(s)) {}
  Socket socket;
  // A disconnect ended it: nothing more of it is forwarded.
  bool dropped = false;
};

}  // namespace

struct VeltramaLink::Impl {
  explicit Impl(VeltramaDeps d) : deps(std::move(d)), strand(asio::make_strand(rt::workers().get_executor())) {
    if (!deps.env) deps.env = &process_env;
    if (!deps.config_dir) deps.config_dir = [] { return user_config_dir(); };
    if (!deps.clock) deps.clock = &real_clock();
    Clock* c = deps.clock;
    if (!deps.backoff_sleep) deps.backoff_sleep = [c](std::chrono::milliseconds d) { return clock_wait(c, d); };
    if (!deps.deadline) deps.deadline = [c](std::chrono::milliseconds d) { return clock_wait(c, d); };
  }

  VeltramaDeps deps;
  LinkStrand strand;
  // Written on the strand only; read anywhere.
  std::atomic<bool> running{false};
  std::shared_ptr<Conn> conn;  // on the strand

  mutable std::mutex status_mutex;
  VeltramaStatus status;
  std::mutex outbox_mutex;
  std::shared_ptr<Outbox> outbox;
  std::mutex pending_mutex;
  std::map<uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::atomic<uint64_t> next_id{1};
  rt::TaskScope scope{"veltrama"};  // last: stopped before the rest goes

  std::optional<std::filesystem::path> config_dir() const { return deps.config_dir(); }
  std::optional<std::string> token() const { return read_token(config_dir()); }
  void delete_token() const {
    if (auto path = token_path(config_dir())) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }

  template <class F>
  void update_status(F change) {
    VeltramaStatus copy;
    {
      std::lock_guard lock(status_mutex);
      change(status);
      copy = status;
    }
    deps.events.emit_raw(event::kVeltramaStatus, status_json(copy));
  }
  void set_error(std::string message, std::optional<uint64_t> retry) {
    update_status([&](VeltramaStatus& s) {
      s.pending = false;
      s.error = std::move(message);
      s.retryAfterMs = retry;
    });
  }
  void mark_disconnected() {
    update_status([](VeltramaStatus& s) {
      s.connected = false;
      s.error = "disconnected";
    });
  }
  void forward(const std::string& method, const Json& params) {
    Json payload = Json::object();
    payload["method"] = method;
    payload["params"] = params;
    deps.events.emit(event::kVeltrama, payload);
  }

  // Empties the outbox slot when it still holds `which` (any when null).
  void close_outbox(const std::shared_ptr<Outbox>& which = nullptr) {
    std::shared_ptr<Outbox> old;
    {
      std::lock_guard lock(outbox_mutex);
      if (!which || outbox == which) old = std::exchange(outbox, nullptr);
    }
    if (old) old->close();
    if (which) which->close();
  }
  void drop_pending() {
    std::map<uint64_t, std::shared_ptr<ReplySlot>> dropped;
    {
      std::lock_guard lock(pending_mutex);
      dropped.swap(pending);
    }
    for (auto& [id, slot] : dropped) slot->drop();
  }

  std::chrono::milliseconds jittered(uint64_t backoff) const {
    auto since = deps.clock->wall().time_since_epoch();
    uint64_t nanos = 0;
    if (since.count() > 0)
      nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
    double r = static_cast<double>(nanos % 1000) / 1000.0;
    return std::chrono::milliseconds(static_cast<uint64_t>(static_cast<double>(backoff) * (0.8 + 0.4 * r)));
  }

  std::optional<ConnEnd> dispatch(const Json& v);
  rt::Task<ConnEnd> read_loop(std::shared_ptr<Conn> c);
  rt::Task<void> write_loop(std::shared_ptr<Conn> c, std::shared_ptr<Outbox> out);
  rt::Task<ConnEnd> run_connection(std::string token);
  rt::Task<void> link_task();
  void decide_start();
};

namespace {

rt::Task<void> start_on_strand(VeltramaLink::Impl* impl) {
  impl->decide_start();
  co_return;
}

// A disconnect's end of the current connection, on the strand: the outbox
// goes first, then the connection stops being read.
rt::Task<void> drop_connection(VeltramaLink::Impl* impl) {
  impl->close_outbox();
  if (auto c = impl->conn) {
    c->dropped = true;
    error_code ignored;
    c->socket.shutdown(Socket::shutdown_both, ignored);
  }
  co_return;
}

rt::Task<void> reap_child(proc::Process child) {
  // Cancelled when the program ends: the child runs on, unharmed.
  (void)co_await child.wait();
}

}  // namespace

void VeltramaLink::Impl::decide_start() {
  if (running.load() || scope.stopping()) return;
  if (!token()) return;
  running.store(true);
  if (!scope.spawn_on(strand, link_task())) running.store(false);
}

std::optional<ConnEnd> VeltramaLink::Impl::dispatch(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  if (const std::string* method = json_text_ptr(v, "method")) {
    const Json& params = json_member(v, "params");
    if (*method == "session.revoked") return ConnEnd{ConnEnd::Kind::Unauthorized, {}};
    if (*method == "account.changed") {
      bool signed_in = json_flag(params, "signedIn");
      update_status([&](VeltramaStatus& s) { s.signedIn = signed_in; });
    } else if (*method == "session.scopesChanged") {
      auto scopes = json_string_array(json_member(params, "grantedScopes"));
      update_status([&](VeltramaStatus& s) { s.grantedScopes = std::move(scopes); });
    }
    forward(*method, params);
    return std::nullopt;
  }
  auto id = json_opt_u64(v, "id");
  if (!id) return std::nullopt;
  const Json* error = json_find(v, "error");
  if (error && !error->is_object()) error = nullptr;
  const Json& result = json_member(v, "result");
  if (*id == kHelloId) {
    if (error) {
      const std::string* name = json_text_ptr(json_member(*error, "data"), "name");
      if (name && (*name == "Unauthorized" || *name == "NotRegistered")) return ConnEnd{ConnEnd::Kind::Unauthorized, {}};
      const std::string* message = json_text_ptr(*error, "message");
      if (message && *message == "unauthorized") return ConnEnd{ConnEnd::Kind::Unauthorized, {}};
      return ConnEnd{ConnEnd::Kind::Failed, message ? *message : "hello failed"};
    }
    auto scopes = json_string_array(json_member(result, "grantedScopes"));
    bool signed_in = json_flag(result, "signedIn");
    std::string version = json_text(result, "appVersion");
    update_status([&](VeltramaStatus& s) {
      s.connected = true;
      s.error.reset();
      s.grantedScopes = std::move(scopes);
      s.signedIn = signed_in;
      s.appVersion = std::move(version);
    });
    return std::nullopt;
  }
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(*id);
    if (it == pending.end()) return std::nullopt;
    slot = std::move(it->second);
    pending.erase(it);
  }
  if (error) {
    const std::string* name = json_text_ptr(json_member(*error, "data"), "name");
    const std::string* message = json_text_ptr(*error, "message");
    slot->settle(std::string(name ? *name : message ? *message : "error"));
  } else {
    slot->settle(result);
  }
  return std::nullopt;
}

rt::Task<ConnEnd> VeltramaLink::Impl::read_loop(std::shared_ptr<Conn> c) {
  LineReader reader(c->socket, deps.timing.max_line_bytes);
  for (;;) {
    auto line = co_await reader.next();
    if (c->dropped) co_return ConnEnd{ConnEnd::Kind::Dropped, {}};
    if (!line) co_return ConnEnd{ConnEnd::Kind::Failed, line.error().render()};
    if (!*line) co_return ConnEnd{ConnEnd::Kind::Closed, {}};
    auto value = parse_json(**line);
    if (!value) continue;
    if (auto end = dispatch(*value)) co_return std::move(*end);
  }
}

rt::Task<void> VeltramaLink::Impl::write_loop(std::shared_ptr<Conn> c, std::shared_ptr<Outbox> out) {
  for (;;) {
    bool ended = false;
    auto line = out->take(ended);
    if (ended) break;
    if (!line) {
      co_await out->bell.async_receive(asio::use_awaitable);
      continue;
    }
    if (!co_await write_line(c->socket, *line)) break;
  }
  // The writer's end is not the connection's: it goes on being read.
  asio::steady_timer park(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await park.async_wait(asio::use_awaitable);
}

rt::Task<ConnEnd> VeltramaLink::Impl::run_connection(std::string token) {
  using namespace asio::experimental::awaitable_operators;
  auto socket = co_await connect_veltrama(deps.env);
  if (!socket) co_return ConnEnd{ConnEnd::Kind::Failed, socket.error().render()};
  auto c = std::make_shared<Conn>(std::move(*socket));
  Json hello = Json::object();
  hello["apiVersion"] = "1.0";
  hello["appId"] = std::string(kAppId);
  hello["token"] = std::move(token);
  Status sent = co_await write_line(c->socket, write_rpc_request("session.hello", kHelloId, hello));
  hello = Json();
  if (sent) {
    Json subscribe = Json::object();
    subscribe["positionHz"] = 1;
    subscribe["topics"] = Json::array({"player.state", "player.track", "player.position", "queue", "lyrics.line"});
    sent = co_await write_line(c->socket, write_rpc_request("events.subscribe", kSubscribeId, subscribe));
  }
  if (!sent) co_return ConnEnd{ConnEnd::Kind::Failed, sent.error().render()};
  // A disconnect while this connection was being made found nothing to end:
  // its token is gone, so the connection goes before it is used.
  if (!this->token()) co_return ConnEnd{ConnEnd::Kind::Dropped, {}};

  auto out = std::make_shared<Outbox>(strand);
  std::shared_ptr<Outbox> older;
  {
    std::lock_guard lock(outbox_mutex);
    older = std::exchange(outbox, out);
  }
  if (older) older->close();
  conn = c;
  write_log_line("DEBUG", kLinkTarget, "veltrama: connected");
  std::optional<ConnEnd> end;
  try {
    auto ended = co_await (read_loop(c) || write_loop(c, out));
    if (ended.index() == 0) end = std::move(std::get<0>(ended));
  } catch (...) {
    // Cancelled (the program ends): requests still learn at once.
    close_outbox(out);
    drop_pending();
    if (conn == c) conn.reset();
    throw;
  }
  // Nothing may be queued once the waiting requests are dropped, or it would
  // wait for its whole deadline.
  close_outbox(out);
  drop_pending();
  if (conn == c) conn.reset();
  error_code ignored;
  c->socket.close(ignored);
  co_return end ? std::move(*end) : ConnEnd{ConnEnd::Kind::Closed, {}};
}

rt::Task<void> VeltramaLink::Impl::link_task() {
  uint64_t backoff = kFirstBackoffMs;
  for (;;) {
    auto stored = token();
    if (!stored) {
      running.store(false);
      co_return;
    }
    ConnEnd end = co_await run_connection(std::move(*stored));
    // A connection the app had answered was up: however it ended (an orderly
    // close, or a reset when the app quits with our last line unread), the
    // app was there a moment ago, so the waits start again from the first
    // rather than from where an earlier outage had left them.
    bool was_up = false;
    {
      std::lock_guard lock(status_mutex);
      was_up = status.connected;
    }
    switch (end.kind) {
      case ConnEnd::Kind::Unauthorized:
        delete_token();
        mark_disconnected();
        close_outbox();
        running.store(false);
        write_log_line("INFO", kLinkTarget, "veltrama: the launcher's access was refused or revoked");
        co_return;
      case ConnEnd::Kind::Dropped:
        // A registration may have stored a new token meanwhile: its start
        // came while this link still ran, so this link goes on with it.
        if (!token()) {
          running.store(false);
          co_return;
        }
        backoff = kFirstBackoffMs;
        continue;
      case ConnEnd::Kind::Closed:
        backoff = kFirstBackoffMs;
        break;
      case ConnEnd::Kind::Failed:
        write_log_line("DEBUG", kLinkTarget, "veltrama: connection failed: " + end.reason);
        if (was_up) backoff = kFirstBackoffMs;
        break;
    }
    update_status([](VeltramaStatus& s) { s.connected = false; });
    close_outbox();
    co_await deps.backoff_sleep(jittered(backoff));
    backoff = std::min(backoff * 2, kLongestBackoffMs);
  }
}

// ---- the service ----

std::shared_ptr<VeltramaLink> VeltramaLink::create(VeltramaDeps deps) {
  return std::shared_ptr<VeltramaLink>(new VeltramaLink(std::move(deps)));
}

VeltramaLink::VeltramaLink(VeltramaDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

VeltramaLink::~VeltramaLink() { impl_->scope.stop(); }

bool VeltramaLink::stop(std::chrono::milliseconds limit) {
  if (impl_->scope.stop(limit)) return true;
  write_log_line("WARN", kLinkTarget, fmt::format("veltrama: still running after {} ms", limit.count()));
  return false;
}

void VeltramaLink::start_link() { (void)impl_->scope.spawn_on(impl_->strand, start_on_strand(impl_.get())); }

bool VeltramaLink::link_running() const { return impl_->running.load(); }

VeltramaStatus VeltramaLink::status_snapshot() const {
  std::lock_guard lock(impl_->status_mutex);
  return impl_->status;
}

VeltramaStatus VeltramaLink::status_for_page() const {
  VeltramaStatus s = status_snapshot();
  s.available = veltrama_available(impl_->deps.env);
  s.registered = impl_->token().has_value();
  return s;
}

rt::Task<RequestOutcome> VeltramaLink::request(std::string method, Json params, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  Impl& d = *impl_;
  std::shared_ptr<Outbox> out;
  {
    std::lock_guard lock(d.outbox_mutex);
    out = d.outbox;
  }
  if (!out) co_return RequestOutcome{RequestOutcome::Kind::NotConnected, {}, {}};
  const uint64_t id = d.next_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(d.pending_mutex);
    replaced = std::exchange(d.pending[id], slot);
  }
  if (replaced) replaced->drop();
  // The entry goes on every way out, cancellation included.
  struct Forget {
    Impl& d;
    uint64_t id;
    std::shared_ptr<ReplySlot> slot;
    ~Forget() {
      std::lock_guard lock(d.pending_mutex);
      auto it = d.pending.find(id);
      if (it != d.pending.end() && it->second == slot) d.pending.erase(it);
    }
  } forget{d, id, slot};
  if (params.is_null()) params = Json::object();
  if (!out->push(write_rpc_request(method, id, params)))
    co_return RequestOutcome{RequestOutcome::Kind::QueueClosed, {}, {}};
  (void)co_await (slot->bell.async_receive(asio::as_tuple(asio::use_awaitable)) || d.deps.deadline(deadline));
  auto got = slot->take();
  if (!got) co_return RequestOutcome{RequestOutcome::Kind::NoReply, {}, {}};
  if (got->index() == 0) co_return RequestOutcome{RequestOutcome::Kind::Replied, std::move(std::get<0>(*got)), {}};
  co_return RequestOutcome{RequestOutcome::Kind::Refused, {}, std::move(std::get<1>(*got))};
}

rt::Task<Result<Json>> VeltramaLink::call(std::string method, Json params) {
  if (!method_allowed(method)) co_return Error(fmt::format("method not allowed: {}", method));
  auto outcome = co_await request(std::move(method), std::move(params), impl_->deps.timing.call_deadline);
  switch (outcome.kind) {
    case RequestOutcome::Kind::Replied:
      co_return std::move(outcome.value);
    case RequestOutcome::Kind::Refused:
      co_return Error(std::move(outcome.error));
    case RequestOutcome::Kind::NotConnected:
      co_return Error(tr("Veltrama není připojený", "Veltrama isn't connected"));
    case RequestOutcome::Kind::QueueClosed:
      co_return Error("Veltrama isn't connected");
    case RequestOutcome::Kind::NoReply:
      break;
  }
  co_return Error("Timeout");
}

rt::Task<void> VeltramaLink::disconnect() {
  Impl& d = *impl_;
  bool linked = false;
  {
    std::lock_guard lock(d.outbox_mutex);
    linked = d.outbox != nullptr;
  }
  if (linked) (void)co_await request("app.unregister", Json::object(), d.deps.timing.unregister_deadline);
  d.delete_token();
  // Awaited without a cancellation slot: it is one short step, and Asio 1.81
  // may touch a finished co_spawn's state when a cancellation meets its end.
  co_await asio::co_spawn(d.strand, drop_connection(&d),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  d.update_status([](VeltramaStatus& s) {
    s.connected = false;
    s.grantedScopes.clear();
    s.error.reset();
  });
}

Status VeltramaLink::open_music_app() {
  for (const std::string& program : impl_->deps.programs) {
    proc::Command cmd;
    cmd.program = program;
    cmd.inherit_stdio = true;
    auto child = proc::spawn(cmd);
    if (!child) continue;
    write_log_line("INFO", kLinkTarget, fmt::format("veltrama: started {} (pid {})", program, child->pid()));
    (void)impl_->scope.spawn(reap_child(std::move(*child)));
    return {};
  }
  return Error(tr("Veltrama není nainstalovaný", "Veltrama isn't installed"));
}

// ---- registration ----

namespace {

// The value that ends a registration's wait, read from its own connection.
rt::Task<Json> read_registration_outcome(Socket& socket, uint64_t max_line) {
  LineReader reader(socket, max_line);
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return Json{{"status", "error"}, {"error", {{"message", line.error().render()}}}};
    if (!*line) co_return Json{{"status", "error"}, {"error", {{"message", "connection closed"}}}};
    auto value = parse_json(**line);
    if (!value || !value->is_object()) continue;
    if (json_opt_u64(*value, "id") == std::optional<uint64_t>(1)) {
      if (const Json* error = json_find(*value, "error")) co_return Json{{"status", "error"}, {"error", *error}};
      continue;
    }
    const std::string* method = json_text_ptr(*value, "method");
    if (method && *method == "registration.resolved") co_return json_member(*value, "params");
  }
}

rt::Task<Json> registration_expiry(std::function<rt::Task<void>(std::chrono::milliseconds)> deadline,
                                   std::chrono::milliseconds limit) {
  co_await deadline(limit);
  co_return Json{{"status", "expired"}};
}

}  // namespace

rt::Task<Status> VeltramaLink::register_app() {
  using namespace asio::experimental::awaitable_operators;
  Impl& d = *impl_;
  // Tested and set in one step: two registrations never both go ahead.
  {
    std::lock_guard lock(d.status_mutex);
    if (d.status.pending) co_return Status{};
    d.status.pending = true;
  }
  // Whatever way this ends (a failure, a cancellation), pending is cleared,
  // and the page hears of it once it heard of pending.
  struct PendingGuard {
    Impl& d;
    bool armed = true;
    bool shown = false;
    ~PendingGuard() {
      if (!armed) return;
      if (shown) {
        d.update_status([](VeltramaStatus& s) { s.pending = false; });
      } else {
        std::lock_guard lock(d.status_mutex);
        d.status.pending = false;
      }
    }
  } guard{d};

  auto path = token_path(d.config_dir());
  if (!path) co_return Error(tr("Není kam uložit token", "There is nowhere to store the token"));
  auto socket = co_await connect_veltrama(d.deps.env);
  if (!socket) co_return std::move(socket).error();
  Status sent = co_await write_line(*socket, write_rpc_request("app.register", 1, registration_params()));
  if (!sent) co_return sent;
  d.update_status([](VeltramaStatus& s) {
    s.pending = true;
    s.error.reset();
    s.retryAfterMs.reset();
  });
  guard.shown = true;

  auto raced = co_await (read_registration_outcome(*socket, d.deps.timing.max_line_bytes) ||
                         registration_expiry(d.deps.deadline, d.deps.timing.registration_deadline));
  Json outcome = raced.index() == 0 ? std::move(std::get<0>(raced)) : std::move(std::get<1>(raced));
  error_code ignored;
  socket->close(ignored);

  const std::string* word = json_text_ptr(outcome, "status");
  const std::string status = word ? *word : "error";
  if (status == "approved") {
    const std::string* token = json_text_ptr(outcome, "token");
    Status stored = token ? write_file_atomic(*path, *token, 0600) : Status(Error("no token"));
    if (!stored) {
      guard.armed = false;
      d.set_error(user_error_text(stored.error()), std::nullopt);
      co_return stored;
    }
    guard.armed = false;
    d.update_status([](VeltramaStatus& s) { s.pending = false; });
    write_log_line("INFO", kLinkTarget, "veltrama: the launcher was approved");
    start_link();
    co_return Status{};
  }
  std::string message = status;
  if (status == "error") {
    const Json& error = json_member(outcome, "error");
    const std::string* name = json_text_ptr(json_member(error, "data"), "name");
    const std::string* text = json_text_ptr(error, "message");
    if (name && *name == "RegistrationDenied") message = "denied";
    else if (name && *name == "Blocked") message = "blocked";
    else if (text) message = *text;
    else message = "error";
  }
  auto retry = rpc_retry_after_ms(json_opt_u64(outcome, "retryAfterMs"), outcome);
  guard.armed = false;
  d.set_error(message, retry);
  co_return Error(message);
}

}  // namespace zarvo::veltrama
