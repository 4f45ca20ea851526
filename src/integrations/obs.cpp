/*
 * Runs one exchange with the OBS WebSocket server as a coroutine: connect, wait for the Hello,
 * answer with an Identify, then send the requests and gather responses until there are as many as
 * requests. obs_request takes the address and password from the settings and runs exchange on a
 * strand of its own, because the connect and the reads there race a timer. ObsCommands builds on
 * it with a single scene list request and turns the response into names. Failures travel up as
 * Error values, and the first one ends the exchange.
 */
#include "integrations/obs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "net/websocket.hpp"
#include "settings/settings.hpp"

namespace zarvo::integrations {

namespace asio = boost::asio;

namespace {

// What a wait ended with: the operation's value, or the limit passed first
// (none). A cancellation of the caller gives Error::stopped() through the
// operation itself or here.
template <class T>
rt::Task<Result<std::optional<T>>> within(rt::Task<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The `||` cancels the slower side and waits for it to end, so op is no longer running when this
  // returns. as_tuple hands the timer's error over as a value instead of an exception.
  auto got = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 0) co_return std::optional<T>(std::move(std::get<0>(got)));
  const auto [ec] = std::get<1>(got);
  // An error from the timer means its wait was cancelled, not that the time ran out.
  if (ec) co_return Error::stopped();
  co_return std::optional<T>();
}

Error didnt_respond() { return Error(tr("OBS neodpověděl", "OBS didn't respond")); }

// The 32 raw bytes rather than hex digits, because obs_authentication encodes them as Base64.
std::string sha256_raw(std::string_view bytes) {
  digest::Hasher h(digest::Algo::sha256);
  h.update(bytes);
  return h.finish_raw();
}

// The Identify's bytes, in the protocol's own key order.
std::string identify_text(const Json& hello, const std::string& password) {
  const Json& auth = json_member(json_member(hello, "d"), "authentication");
  // A Hello without an authentication object asks for no password, so one that is set stays
  // unused.
  if (!auth.is_object()) return R"({"op":1,"d":{"rpcVersion":1}})";
  const std::string proof = obs_authentication(password, json_text(auth, "salt"), json_text(auth, "challenge"));
  // dump_json adds the quotes and any escapes around the proof; the doubled braces are fmt's way
  // to write single ones.
  return fmt::format(R"({{"op":1,"d":{{"rpcVersion":1,"authentication":{}}}}})", dump_json(Json(proof)));
}

// The position in the list serves as requestId, which keeps the ids distinct within one exchange:
// "0", "1" and so on.
std::string request_text(const ObsRequest& request, size_t index) {
  return fmt::format(R"({{"op":6,"d":{{"requestType":{},"requestId":"{}","requestData":{}}}}})",
                     dump_json(Json(request.type)), index, dump_json(request.data));
}

// The arguments are taken by value, so they live in the coroutine's frame and stay valid across
// its suspensions.
rt::Task<Result<std::vector<Json>>> exchange(std::string url, std::string password, std::vector<ObsRequest> requests,
                                             ObsLimits limits) {
  net::WebSocketOptions options;
  // Our own limit ends the connect first; the client's bounds its closing
  // handshake.
  options.connect_limit = limits.connect + std::chrono::seconds(1);
  auto connected = co_await within(net::WebSocket::connect(std::move(url), options), limits.connect);
  // Three layers to peel, here and after the reads: the outer Result fails on cancellation, an
  // empty optional means the limit passed, and the inner Result is the operation's own.
  if (!connected) co_return std::move(connected).error();
  if (!*connected)
    co_return Error(tr("OBS neodpovídá — je spuštěný a má zapnutý WebSocket server?",
                       "OBS isn't responding — is it running with the WebSocket server enabled?"));
  if (!**connected) co_return std::move(**connected).error();
  std::unique_ptr<net::WebSocket> ws = std::move(***connected);

  // The first text message is the Hello, whatever its op. The Part leaves
  // this wait unbounded; the game hooks await it, so it gets the silence limit.
  auto hello_in = co_await within(ws->read(), limits.silence);
  if (!hello_in) co_return std::move(hello_in).error();
  if (!*hello_in) co_return didnt_respond();
  if (!**hello_in) co_return std::move(**hello_in).error();
  if ((***hello_in).kind == net::WebSocket::Incoming::Kind::Closed)
    co_return Error(tr("OBS ukončil spojení", "OBS closed the connection"));
  auto hello = parse_json((***hello_in).text);
  if (!hello) co_return std::move(hello).error();

  Status sent = co_await ws->send_text(identify_text(*hello, password));
  if (!sent) co_return std::move(sent).error();

  std::vector<Json> responses;
  bool identified = false;
  bool requests_sent = false;
  // With no requests the loop is skipped and the empty list returned, without waiting for OBS to
  // confirm the Identify.
  while (responses.size() < requests.size()) {
    // Requests may go out only after op 2 has confirmed the Identify. All are sent before the next
    // read, and requests_sent keeps a repeated op 2 from sending them again.
    if (identified && !requests_sent) {
      for (size_t i = 0; i < requests.size(); ++i) {
        Status out = co_await ws->send_text(request_text(requests[i], i));
        if (!out) co_return std::move(out).error();
      }
      requests_sent = true;
    }
    auto in = co_await within(ws->read(), limits.silence);
    if (!in) co_return std::move(in).error();
    if (!*in) co_return didnt_respond();
    if (!**in) co_return std::move(**in).error();
    // OBS ends the link right after an Identify with a wrong password.
    if ((***in).kind == net::WebSocket::Incoming::Kind::Closed)
      co_return Error(tr("OBS odmítl připojení — zkontroluj heslo.", "OBS refused the connection — check the password."));
    auto message = parse_json((***in).text);
    if (!message) co_return std::move(message).error();
    const Json& op = json_member(*message, "op");
    // A message without a numeric op is passed over, as are ops other than 2 and 7 below. Each
    // still starts a new silence limit, so the limit bounds the gaps and not the whole exchange.
    if (!op.is_number()) continue;
    if (op == 2) {
      identified = true;
    } else if (op == 7) {
      // A response without "d" is kept as null, because the loop counts responses and would
      // otherwise wait for one more.
      const Json* d = json_find(*message, "d");
      responses.push_back(d ? *d : Json(nullptr));
    }
  }
  co_await ws->close();
  co_return responses;
}

}  // namespace

std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge) {
  // The challenge is appended to the Base64 text, 44 characters for 32 bytes, not to the raw
  // digest.
  const std::string secret = base64_encode(sha256_raw(std::string(password) + std::string(salt)));
  return base64_encode(sha256_raw(secret + std::string(challenge)));
}

Json obs_scene_names(const Json& response) {
  Json names = Json::array();
  const Json& data = json_member(response, "responseData");
  const Json& scenes = json_member(data, "scenes");
  if (!scenes.is_array()) return names;
  // Scenes A, B, C come out as C, B, A; an entry without a text sceneName is left out.
  for (auto it = scenes.rbegin(); it != scenes.rend(); ++it)
    if (const std::string* name = json_text_ptr(*it, "sceneName")) names.push_back(*name);
  return names;
}

rt::Task<Result<std::vector<Json>>> obs_request(SettingsStore& settings, std::vector<ObsRequest> requests,
                                                ObsLimits limits) {
  // One snapshot supplies both address and password, so a settings change in between can't pair
  // the old one with the new other.
  const SettingsPtr s = settings.snapshot();
  std::string url(trim(s->obsUrl));
  // The time limits race the link's operations with `||`, which needs a strand.
  co_return co_await rt::on_own_strand(exchange(std::move(url), s->obsPassword, std::move(requests), limits));
}

rt::Task<Result<Json>> ObsCommands::scene_names() const {
  std::vector<ObsRequest> list;
  list.push_back(ObsRequest{"GetSceneList", Json::object()});
  auto got = co_await obs_request(*settings_, std::move(list), limits_);
  if (!got) co_return std::move(got).error();
  // A successful exchange with one request brings a response, so this only keeps front() off an
  // empty list.
  if (got->empty()) co_return Json::array();
  co_return obs_scene_names(got->front());
}

void ObsCommands::register_commands(Dispatcher& d) {
  // A copy in the body: the command needs nothing of this object once bound.
  d.add("obs_test", task([obs = *this](Invocation&, Job&) -> rt::Task<Result<Json>> {
          co_return co_await obs.scene_names();
        }));
}

}  // namespace zarvo::integrations
