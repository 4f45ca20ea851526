/*
 * Asks a game server for its status over TCP and turns the answer into a compact JSON text. An
 * address is split into host and port; without a port, an SRV lookup over HTTPS may supply another
 * target. The exchange then connects, sends handshake and request together, and reads the
 * length-prefixed reply, racing a timer. The status is parsed last, outside that deadline. Network
 * failures travel as error values through the tasks, with cancellation kept apart from the rest.
 */
#include "servers/ping.hpp"

#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "net/http.hpp"
#include "servers/saved.hpp"
#include "settings/settings.hpp"

namespace zarvo::servers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string varint(int32_t value) {
  // Shifting an unsigned value fills with zeros, so the loop ends for negative numbers too: -1
  // becomes ff ff ff ff 0f.
  auto v = static_cast<uint32_t>(value);
  std::string out;
  do {
    auto byte = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
    // The top bit says that another byte follows, lowest seven bits first. For 300 the first byte
    // is 2c with that bit set, ac, and the second is 02.
    if (v) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (v);
  return out;
}

std::string frame_packet(std::string_view payload) {
  // The one added is the packet id byte, which the length covers. An empty payload gives the two
  // bytes 01 00.
  std::string out = varint(static_cast<int32_t>(payload.size() + 1));
  out += '\0';
  out += payload;
  return out;
}

std::string status_request_bytes(std::string_view host, uint16_t port) {
  std::string hs = varint(-1);
  hs += varint(static_cast<int32_t>(host.size()));
  hs += host;
  // The port goes out high byte first, unlike the VarInts: 25565 is sent as 63 dd.
  hs += static_cast<char>(port >> 8);
  hs += static_cast<char>(port & 0xff);
  hs += varint(1);
  return frame_packet(hs) + frame_packet({});
}

// The view is shortened only when a value is complete, so a caller that gets none can append more
// bytes and start again from the same place. The bytes ac 02 give 44 + (2 << 7) = 300.
std::optional<Result<int32_t>> take_varint(std::string_view& bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Bits past the 32nd (the fifth byte's top ones) are dropped.
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      bytes.remove_prefix(i + 1);
      return Result<int32_t>(static_cast<int32_t>(value));
    }
  }
  return Result<int32_t>(Error("varint too long"));
}

std::optional<uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The limit of five characters is checked after the "+" is gone and keeps the number at 99999 or
  // less, so the conversion can't overflow. Leading zeros count towards it: "00080" is 80,
  // "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

HostPort split_address(std::string_view address) {
  address = trim_blank(address);
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    // When what follows the colon isn't a port, as in "host:abc", the colon stays part of the
    // host. For ":25570" the host is empty, which ping_server turns down later.
    if (auto port = port_number(address.substr(colon + 1)))
      return HostPort{std::string(address.substr(0, colon)), *port, true};
  }
  return HostPort{std::string(address), kDefaultGamePort, false};
}

std::string trim_dns_dot(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

std::optional<HostPort> srv_target(const Json& reply) {
  const Json& answers = json_member(reply, "Answer");
  if (!answers.is_array()) return std::nullopt;
  for (const Json& a : answers) {
    if (!a.is_object()) continue;
    const Json& type = json_member(a, "type");
    // Answers of other types, such as a CNAME listed before the SRV record, are passed over.
    if (!type.is_number_integer() || type.get<int64_t>() != 33) continue;
    // The first SRV answer decides, usable or not.
    const std::string* data = json_text_ptr(a, "data");
    if (!data) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = *data;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty()) {
      while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() && !blank(rest[n])) ++n;
      if (n) fields.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // SRV data reads priority, weight, port, target, so "0 5 25570 a.b." gives host a.b and port
    // 25570. The fields are views into the reply's string and are copied into the result before
    // returning.
    if (fields.size() < 4) return std::nullopt;
    auto port = port_number(fields[2]);
    if (!port) return std::nullopt;
    return HostPort{trim_dns_dot(fields[3]), *port, true};
  }
  return std::nullopt;
}

namespace {

char colour_code(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, char>, 16> kColours{{
      {"black", '0'}, {"dark_blue", '1'}, {"dark_green", '2'}, {"dark_aqua", '3'},
      {"dark_red", '4'}, {"dark_purple", '5'}, {"gold", '6'}, {"gray", '7'},
      {"dark_gray", '8'}, {"blue", '9'}, {"green", 'a'}, {"aqua", 'b'},
      {"red", 'c'}, {"light_purple", 'd'}, {"yellow", 'e'}, {"white", 'f'},
  }};
  for (const auto& [n, c] : kColours)
    if (n == name) return c;
  // Zero stands for an unknown name, such as a "#rrggbb" colour. It can't be confused with black,
  // whose code is the character '0'.
  return 0;
}

void flatten_into(const Json& v, std::string& out, int depth) {
  // The reader's depth limit already holds nesting down; this keeps a
  // hand-built value from recursing without end.
  if (depth > 256) return;
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_array()) {
    for (const Json& e : v) flatten_into(e, out, depth + 1);
  } else if (v.is_object()) {
    // The colour is written before bold because a colour code in the game's text resets the
    // formatting before it. A gold, bold "Hi" becomes "§6§lHi", followed by whatever "extra"
    // holds. Numbers, booleans and null add nothing.
    if (const std::string* colour = json_text_ptr(v, "color")) {
      if (char c = colour_code(*colour)) {
        out += "\u00a7";
        out += c;
      }
    }
    if (const Json& bold = json_member(v, "bold"); bold.is_boolean() && bold.get<bool>()) out += "\u00a7l";
    if (const std::string* text = json_text_ptr(v, "text")) out += *text;
    if (const Json* extra = json_find(v, "extra")) flatten_into(*extra, out, depth + 1);
  }
}

uint64_t count_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    // A negative count becomes 0 instead of wrapping to a huge unsigned number; a missing or
    // fractional one falls through to 0 as well.
    return n >= 0 ? static_cast<uint64_t>(n) : 0;
  }
  return 0;
}

}  // namespace

std::string flatten_chat_component(const Json& value) {
  std::string out;
  flatten_into(value, out, 0);
  return out;
}

std::string ping_result_text(const Json& status, uint64_t ping_ms) {
  const Json& players = json_member(status, "players");
  nlohmann::ordered_json o;
  o["online"] = count_of(json_member(players, "online"));
  o["max"] = count_of(json_member(players, "max"));
  o["motd"] = flatten_chat_component(json_member(status, "description"));
  o["version"] = json_text(json_member(status, "version"), "name");
  if (const std::string* icon = json_text_ptr(status, "favicon"))
    o["icon"] = *icon;
  else
    o["icon"] = nullptr;
  o["pingMs"] = ping_ms;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
  // The ordered type keeps the members in the order they were set above.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

Error system_error(const boost::system::error_code& ec) {
  Error e(ec.message());
  e.sys = std::error_code(ec.value(), std::system_category());
  // Marks an aborted operation so that callers can tell a cancellation from a network failure.
  if (ec == asio::error::operation_aborted) e.canceled = true;
  return e;
}

Error end_of_file() { return Error(tr("spojení skončilo předčasně", "end of file")); }

// Reads what the server sends in pieces; VarInts are taken off the front.
struct Reader {
  tcp::socket& socket;
  std::string buf;
  // Bytes before pos are used up; those from pos to the end of buf are still unread. The socket is
  // borrowed and must outlive the Reader.
  size_t pos = 0;

  rt::Task<Status> more() {
    std::array<char, 4096> chunk{};
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return end_of_file();
    if (ec) co_return system_error(ec);
    // The buffer is emptied only when nothing in it is unread, so the first bytes of a split
    // VarInt survive until the rest arrives.
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    buf.append(chunk.data(), n);
    co_return Status{};
  }

  rt::Task<Result<int32_t>> read_varint() {
    for (;;) {
      // The view is made afresh in each round because appending may move the buffer's memory. Its
      // shrunken size afterwards shows how far pos has to advance.
      std::string_view view(buf.data() + pos, buf.size() - pos);
      if (auto got = take_varint(view)) {
        pos = buf.size() - view.size();
        co_return std::move(*got);
      }
      if (Status st = co_await more(); !st) co_return std::move(st).error();
    }
  }
};

rt::Task<Result<StatusReply>> exchange(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  tcp::socket socket(ex);
  boost::system::error_code numeric_ec;
  const auto numeric = asio::ip::make_address(host, numeric_ec);
  if (!numeric_ec) {
    // An address needs no resolver (its lookup runs on a thread of its own).
    auto [cec] = co_await socket.async_connect(tcp::endpoint(numeric, port), asio::as_tuple(asio::use_awaitable));
    if (cec) co_return system_error(cec);
  } else {
    tcp::resolver resolver(ex);
    auto [ec, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return system_error(ec);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return system_error(cec);
  }
  const std::string request = status_request_bytes(host, port);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return system_error(wec);

  Reader reader{socket, {}, 0};
  for (int i = 0; i < 2; ++i) {  // the packet's length and its id
    auto skipped = co_await reader.read_varint();
    if (!skipped) co_return std::move(skipped).error();
  }
  auto length = co_await reader.read_varint();
  if (!length) co_return std::move(length).error();
  // Read as unsigned, a negative length turns huge, -1 being 4294967295, and fails the limit
  // below. That check has to come before the resize, which would otherwise allocate whatever the
  // server asked for.
  const auto size = static_cast<uint32_t>(*length);
  if (size > kMaxStatusBytes) co_return Error(tr("odpověď je moc velká", "the response is too large"));

  StatusReply reply;
  reply.text.resize(size);
  // Reading the VarInts may already have brought in part of the text. With a size of 10000 and
  // 4091 bytes left over, those are copied and the other 5909 are read straight into place. The
  // minimum keeps surplus bytes from running past the end of the text.
  const size_t have = std::min<size_t>(size, reader.buf.size() - reader.pos);
  std::copy_n(reader.buf.data() + reader.pos, have, reply.text.data());
  if (have < size) {
    auto [rec, got] = co_await asio::async_read(socket, asio::buffer(reply.text.data() + have, size - have),
                                                asio::as_tuple(asio::use_awaitable));
    if (rec == asio::error::eof) co_return end_of_file();
    if (rec) co_return system_error(rec);
  }
  reply.ping_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return reply;
}

rt::Task<Result<StatusReply>> exchange_within(std::string host, uint16_t port, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto op = exchange(std::move(host), port);
  // Whichever side finishes first cancels the other. Index 0 is the exchange, and since it returns
  // its errors as values, a refused connection also wins the race and is reported at once.
  auto got = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  // A wait that ended with an error was cancelled from outside; one without an error means the
  // deadline passed.
  if (const auto [ec] = std::get<1>(got); ec) co_return Error::stopped();
  co_return Error(tr("Server neodpovídá", "The server isn't responding"));
}

std::string query_value(std::string_view text) {
  std::string out;
  // The unsigned type matters for bytes above 7f, which would be negative in a signed char. An "é"
  // in UTF-8 becomes %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The SRV record's target, when the resolver gives a usable one. Any failure
// leaves the address's own host and port.
rt::Task<Result<std::optional<HostPort>>> lookup_srv(net::HttpClient& http, std::string doh_url, std::string host) {
  net::HttpRequest req;
  // A resolver URL that already has a query gets "&", so its own parameters are kept.
  req.url = doh_url + (doh_url.find('?') == std::string::npos ? "?" : "&") + "name=" +
            query_value(std::string(kSrvLabel) + host) + "&type=SRV";
  req.headers.emplace_back("accept", "application/dns-json");
  net::RequestOptions options = net::document_options(http);
  auto res = co_await net::send(http, std::move(req), std::move(options));
  if (!res) {
    // A cancellation is the caller's, not a failed lookup.
    if (res.error().canceled) co_return std::move(res).error();
    co_return std::optional<HostPort>();
  }
  auto doc = parse_json(res->body, {.max_depth = 32});
  if (!doc) co_return std::optional<HostPort>();
  co_return srv_target(*doc);
}

}  // namespace

rt::Task<Result<StatusReply>> status_exchange(std::string host, uint16_t port, std::chrono::milliseconds deadline) {
  // The race with the timer runs on a strand of its own (see rt::on_own_strand).
  auto task = exchange_within(std::move(host), port, deadline);
  co_return co_await rt::on_own_strand(std::move(task));
}

rt::Task<Result<std::string>> ping_server(net::HttpClient& http, std::string address, PingOptions options) {
  HostPort target = split_address(address);
  if (!target.explicit_port) {
    auto srv = co_await lookup_srv(http, options.doh_url, target.host);
    if (!srv) co_return std::move(srv).error();
    if (*srv) target = std::move(**srv);
  }
  // Checked after the lookup, so that it also covers an SRV target made up of dots alone, which
  // trimming leaves empty.
  if (target.host.empty()) co_return Error(tr("Zadej adresu serveru", "Enter a server address"));
  auto reply = co_await status_exchange(std::move(target.host), target.port, options.deadline);
  if (!reply) co_return std::move(reply).error();
  auto status = parse_json(reply->text, {.max_depth = 128});
  if (!status) co_return std::move(status).error();
  co_return ping_result_text(*status, reply->ping_ms);
}

}  // namespace zarvo::servers
