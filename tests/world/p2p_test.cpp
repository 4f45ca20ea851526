// Both ends of a direct connection on loopback: the pinned certificate, the
// handshake's protocol and version, the host's endpoint per guest, the guest's
// connection and the streams that carry TCP connections.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"
#include "support/wait_until.hpp"
#include "world/fixture.hpp"
#include "world/world.hpp"

namespace zarvo::world {
namespace {

namespace asio = boost::asio;
using test::on_scope;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold. Digits pass through unchanged, so "ab12" becomes "AB12".
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The pin is compared as exact text. Of the rows below only the first passes, with the fingerprint
// just as cert_fingerprint wrote it. The upper-case row relies on the digest having at least one
// letter; 64 random hex digits with none have a chance of (10/16)^64, about 1 in 10^13.
TEST(PinnedCertificate, AcceptsOnlyTheLowerCaseDigestOfTheDerBytes) {
  auto creds = make_host_credentials();
  ASSERT_TRUE(creds) << creds.error().render();
  const auto der = der_of(**creds);
  const auto fp = cert_fingerprint(der);
  // A second real certificate gives a digest that is well formed but belongs to other bytes, so
  // that row can fail only on the comparison.
  auto other = make_host_credentials();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string fp;
    bool accepted;
  } cases[] = {
      {"lower-case digest", fp, true},
      {"upper-case digest", upper(fp), false},
      {"empty", "", false},
      {"another certificate's", cert_fingerprint(der_of(**other)), false},
      {"digest with a separator", fp.substr(0, 2) + ":" + fp.substr(2), false},
  };
  for (const auto& c : cases) {
    auto st = verify_pinned_certificate(c.fp, der);
    EXPECT_EQ(st.ok(), c.accepted) << c.name;
    // The refusals share one text, so a caller cannot tell an empty pin from a wrong one.
    if (!st.ok()) {
      EXPECT_EQ(st.error().render(), "certificate doesn't match the host") << c.name;
    }
  }
}

TEST(HostCertificate, IsAFreshSelfSignedP256CertificateForTorvane) {
  auto a = make_host_credentials();
  auto b = make_host_credentials();
  ASSERT_TRUE(a && b);
  // Two calls must not share a certificate, since a pin is meant to name a single host endpoint.
  EXPECT_NE(fingerprint_of(**a), fingerprint_of(**b));
  const auto der = der_of(**a);
  // One digest comes from the credentials, the other from the exported DER bytes. They must agree,
  // or a guest checking the DER would refuse the fingerprint the host announced. The 64 hex digits
  // stand for 32 bytes.
  EXPECT_EQ(fingerprint_of(**a), cert_fingerprint(der));
  EXPECT_EQ(fingerprint_of(**a).size(), 64u);
  EXPECT_EQ(fingerprint_of(**a).find_first_not_of("0123456789abcdef"), std::string::npos);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // gnutls_datum_t has a non-const pointer, hence the cast; the import only reads the bytes.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  // GnuTLS allocates both coordinates, so they must go back through gnutls_free. Only the curve is
  // checked.
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  char san[64];
  // An in-out value: the buffer's capacity going in, the name's length coming out.
  size_t san_len = sizeof san;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, san, &san_len, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_len), "torvane");
  // The capacity must be set again, because the call above left the length 7 of "torvane" here.
  // With that, a longer second name would give a short-buffer error, which is negative too, and
  // the next check would take it for no second name.
  san_len = sizeof san;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, san, &san_len, &critical), 0) << "exactly one name";
  gnutls_x509_crt_deinit(crt);
}

// Each row after the first changes one thing in a setup that is known to connect, so a refusal can
// be put down to that one change. The client is configured by hand instead of through
// connect_to_host, which lets the test set protocol and TLS versions and see the handshake's own
// error.
TEST(Handshake, NeedsTheOneProtocolTls13AndThePinnedCertificate) {
  test::LoopbackP2p t;
  test::EchoServer echo(t.scope);
  struct Case {
    const char* name;
    std::string alpn;
    std::string priority;
    bool pin_right;
    bool connects;
  } cases[] = {
      {"as configured", "", "", true, true},
      {"other protocol", "other-p2p/1", "", true, false},
      {"TLS 1.2 only", "", "NORMAL:-VERS-ALL:+VERS-TLS1.2", true, false},
      {"wrong fingerprint", "", "", false, false},
  };
  for (const auto& c : cases) {
    // The lambda captures nothing and takes its state as parameters, because a coroutine copies
    // parameters into its frame while captures stay behind in the closure object.
    auto outcome = on_scope(t.scope, [](test::LoopbackP2p* t, const Case* c, uint16_t port) -> rt::Task<Status> {
      auto guest = co_await gather(t->p2p);
      if (!guest) co_return guest.error();
      // The host is given no guest candidates here. On loopback there is no router to open, so the
      // guest reaches it anyway.
      auto host = co_await start_host_endpoint(t->p2p, c->name, nlohmann::json::array(), port);
      if (!host) co_return host.error();
      auto ex = co_await asio::this_coro::executor;
      // The endpoint gets a duplicate descriptor of the gathered socket, so it uses the same local
      // port while `guest` keeps its own descriptor. Each owner closes its own, and none is closed
      // twice.
      auto ep = Endpoint::create(ex, UniqueFd(::dup(guest->socket.get())), nullptr);
      if (!ep) co_return ep.error();
      auto cfg = std::make_shared<ClientConfig>();
      // The wrong pin has the length and alphabet of a real one, so it is refused for not matching
      // and not for its form.
      cfg->fp = c->pin_right ? host->fingerprint : std::string(64, 'a');
      cfg->transport = transport_config();
      cfg->alpn_override = c->alpn;
      cfg->priority_override = c->priority;
      (*ep)->set_client_config(cfg);
      auto conn = (*ep)->connect(*parse_addr_text(host->addrs.at(0)), "torvane");
      if (!conn) co_return conn.error();
      // connect only starts the attempt; the refusals this test looks for come out of this wait,
      // which is bounded at 8 seconds a row.
      co_return co_await (*conn)->wait_handshake(std::chrono::seconds(8));
    }(&t, &c, echo.port()));
    EXPECT_EQ(outcome.ok(), c.connects) << c.name << ": " << (outcome ? "" : outcome.error().render());
    // Only the wrong pin has a fixed text to check. The protocol and version rows just have to
    // fail.
    if (!c.pin_right && !outcome.ok()) {
      EXPECT_EQ(outcome.error().render(), "certificate doesn't match the host");
    }
  }
}

TEST(SelfTest, ConnectsThroughTheHostEndpointAndRefusesTheWrongCertificate) {
  test::LoopbackP2p t;
  std::ostringstream out;
  auto st = on_scope(t.scope, p2p_selftest(t.p2p, out));
  ASSERT_TRUE(st) << st.error().render() << "\n" << out.str();
  const std::string text = out.str();
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u) << text;
  // rfind with position 0 tests for a prefix, which leaves out the parts that change from run to
  // run, such as ports and the round-trip time.
  EXPECT_EQ(got[0].rfind("guest candidates: [\"127.0.0.1:", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("host candidates:  [\"127.0.0.1:", 0), 0u) << got[1];
  EXPECT_EQ(got[2].rfind("connected to 127.0.0.1:", 0), 0u) << got[2];
  EXPECT_EQ(got[3].rfind("100 kB round trip OK, rtt ", 0), 0u) << got[3];
  EXPECT_EQ(got[4], "wrong certificate refused: true");
}

TEST(HostEndpoint, EachPunchRequestGetsItsOwnSocketAndCertificate) {
  test::LoopbackP2p t;
  test::EchoServer echo(t.scope);
  auto outcome = on_scope(t.scope, [](test::LoopbackP2p* t, uint16_t port) -> rt::Task<Result<std::string>> {
    // Only the first entry is an address; the number and the bare word must not keep the endpoint
    // from starting. The second request passes JSON null in place of a list, and must start as
    // well.
    const auto guests = nlohmann::json::array({"127.0.0.1:9", 7, "x"});
    auto h1 = co_await start_host_endpoint(t->p2p, "one", guests, port);
    auto h2 = co_await start_host_endpoint(t->p2p, "two", nullptr, port);
    if (!h1 || !h2) co_return Error("host endpoint failed");
    if (h1->fingerprint == h2->fingerprint) co_return Error("same fingerprint");
    if (h1->addrs.empty() || h1->addrs == h2->addrs) co_return Error("same socket");
    // A guest that pins the first certificate cannot complete a handshake
    // with the second endpoint.
    auto g = co_await gather(t->p2p);
    if (!g) co_return g.error();
    // The second endpoint's address is paired with the first one's fingerprint. The address is
    // reachable, so what stops the connection is the pin.
    nlohmann::json reply{{"addrs", h2->addrs}, {"cert", h1->fingerprint}};
    auto link = co_await connect_to_host(t->p2p, reply, std::move(*g));
    if (link) co_return Error("connected with the other endpoint's fingerprint");
    // The expected failure is returned as a value, so that an Error from this task means one of
    // the steps before it went wrong.
    co_return link.error().render();
  }(&t, echo.port()));
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->rfind("Direct connection failed", 0), 0u) << *outcome;
}

TEST(ConnectToHost, ReadsTheReplyBeforeConnecting) {
  test::LoopbackP2p t;
  test::EchoServer echo(t.scope);
  // Expected both when the certificate is absent and when no entry of the address list can be
  // used.
  const std::string no_address = "Hostitel neposlal svou adresu";
  struct Case {
    const char* name;
    // A function and not ready JSON, because the addresses and the fingerprint exist only once the
    // row's host endpoint has started.
    std::function<nlohmann::json(const HostAnswer&)> reply;
    std::string want;  // empty: connects; "*": the direct-connection failure
    bool exact = true;
  } cases[] = {
      {"error text", [](const HostAnswer&) { return nlohmann::json{{"error", "world closed"}}; }, "world closed"},
      {"empty error text", [](const HostAnswer& h) { return nlohmann::json{{"error", ""}, {"addrs", h.addrs}, {"cert", h.fingerprint}}; }, ""},
      {"numeric error ignored",
       [](const HostAnswer& h) { return nlohmann::json{{"error", 5}, {"addrs", h.addrs}, {"cert", h.fingerprint}}; }, ""},
      {"no cert", [](const HostAnswer& h) { return nlohmann::json{{"addrs", h.addrs}}; }, no_address},
      {"no valid address", [](const HostAnswer& h) { return nlohmann::json{{"addrs", {"x", 1}}, {"cert", h.fingerprint}}; },
       no_address},
      {"upper-case fingerprint",
       [](const HostAnswer& h) { return nlohmann::json{{"addrs", h.addrs}, {"cert", upper(h.fingerprint)}}; }, "*"},
  };
  for (auto& c : cases) {
    auto got = on_scope(t.scope, [](test::LoopbackP2p* t, Case* c, uint16_t port) -> rt::Task<Result<std::string>> {
      // Each row gathers anew, since connect_to_host takes the candidate set by move and uses it
      // up.
      auto g = co_await gather(t->p2p);
      if (!g) co_return g.error();
      auto h = co_await start_host_endpoint(t->p2p, c->name, nlohmann::json(g->addrs), port);
      if (!h) co_return h.error();
      auto link = co_await connect_to_host(t->p2p, c->reply(*h), std::move(*g));
      // A refused reply is the result under test, so its text goes back as a value; the assertion
      // after the task then fails only when gathering or the host's start failed.
      if (!link) co_return link.error().render();
      link->conn->close(0, "done");
      co_await link->endpoint->wait_idle();
      co_return std::string("connected");
    }(&t, &c, echo.port()));
    ASSERT_TRUE(got) << c.name;
    // An empty `want` normally means the row connects. This row needs a case of its own: its error
    // text is empty, yet it still counts as an error and wins over the valid address and
    // fingerprint beside it.
    const bool is_empty_error = std::string(c.name) == "empty error text";
    if (is_empty_error)
      EXPECT_EQ(*got, "") << c.name;
    else if (c.want.empty())
      EXPECT_EQ(*got, "connected") << c.name;
    else if (c.want == "*")
      EXPECT_EQ(got->rfind("Direct connection failed", 0), 0u) << c.name << ": " << *got;
    else
      EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::world

namespace zarvo::world {
namespace {

// A free loopback TCP port: nothing listens there once this returns.
uint16_t closed_port() {
  asio::ip::tcp::acceptor a(rt::workers());
  a.open(asio::ip::tcp::v4());
  // Port 0 lets the kernel choose a free port, read back below. listen is not called, and the
  // acceptor's destructor closes the socket on return.
  a.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Writes `data` and finishes, reading everything the other end sends until
// it finishes; what came back.
rt::Task<Result<std::vector<uint8_t>>> round_trip(std::shared_ptr<Stream> s, std::vector<uint8_t> data) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> back;
  Status wrote;
  Status read_ok;
  // Writing and reading must run side by side. The echo sends bytes back while more are still
  // being written, and with nobody reading them a large transfer would fill the buffers and stall.
  // The lanes share this frame's variables, which stay alive because the frame waits for both.
  co_await rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
    if (lane == 0) {
      wrote = co_await s->write(data);
      // Ends the sending side even after a failed write. Without it the echo server would wait for
      // more input and the reading lane would not see an end.
      s->finish();
      co_return;
    }
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto got = co_await s->read(buf);
      if (!got) {
        read_ok = std::move(got).error();
        break;
      }
      // Zero bytes is the orderly end of the stream, unlike an error, which is kept in read_ok.
      if (*got == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
    }
  });
  // When both lanes failed, the write error is the one reported.
  if (!wrote) co_return std::move(wrote).error();
  if (!read_ok) co_return std::move(read_ok).error();
  co_return back;
}

// Does the whole exchange for the forwarding tests: the guest gathers, the host answers, the guest
// connects, and the first error ends it. The host's answer is dropped on return while the link
// goes on working. The caller has to close the connection and wait for the endpoint to go idle.
rt::Task<Result<GuestLink>> connected(test::LoopbackP2p* t, uint16_t lan_port) {
  auto g = co_await gather(t->p2p);
  if (!g) co_return g.error();
  auto h = co_await start_host_endpoint(t->p2p, "guest", nlohmann::json(g->addrs), lan_port);
  if (!h) co_return h.error();
  nlohmann::json reply = nlohmann::json::object();
  reply["addrs"] = h->addrs;
  reply["cert"] = h->fingerprint;
  auto link = co_await connect_to_host(t->p2p, reply, std::move(*g));
  co_return link;
}

TEST(Forwarding, ParallelStreamsBecomeIndependentConnectionsToTheLanWorld) {
  test::LoopbackP2p t;
  test::EchoServer echo(t.scope);
  auto outcome = on_scope(t.scope, [](test::LoopbackP2p* t, uint16_t port) -> rt::Task<Status> {
    auto link = co_await connected(t, port);
    if (!link) co_return link.error();
    auto ex = co_await asio::this_coro::executor;
    constexpr size_t kStreams = 8;
    // One slot for each lane, sized beforehand, so no two lanes touch the same string and the
    // vector does not move under them.
    std::vector<std::string> faults(kStreams);
    co_await rt::all_lanes(ex, kStreams, [&](size_t i) -> rt::Task<void> {
      auto s = co_await link->conn->open_stream();
      if (!s) {
        faults[i] = s.error().render();
        co_return;
      }
      // Larger than the 1 MB a stream queues for sending, so the writer
      // also waits for acknowledgements.
      std::vector<uint8_t> data(1'500'000 + i);
      // Stream 0 starts 0, 7, 14 and stream 1 starts 1, 8, 15, so bytes landing in the wrong
      // stream show at once. The pattern repeats every 253 bytes, which does not divide the
      // 8192-byte read buffer, so a lost or doubled block shows too.
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>((k * 7 + i) % 253);
      auto back = co_await round_trip(std::move(*s), data);
      if (!back)
        faults[i] = back.error().render();
      else if (*back != data)
        faults[i] = "stream " + std::to_string(i) + ": " + std::to_string(back->size()) + " bytes came back, differing";
    });
    // Reports the first fault by stream number, not by time.
    for (const auto& f : faults)
      if (!f.empty()) co_return Error(f);
    link->conn->close(0, "done");
    co_await link->endpoint->wait_idle();
    co_return Status{};
  }(&t, echo.port()));
  EXPECT_TRUE(outcome) << outcome.error().render();
}

TEST(Forwarding, AClosedWorldEndsOnlyThatStreamAndTheConnectionStays) {
  test::LoopbackP2p t;
  auto outcome = on_scope(t.scope, [](test::LoopbackP2p* t, uint16_t port) -> rt::Task<Status> {
    auto link = co_await connected(t, port);
    if (!link) co_return link.error();
    // The second round is what shows that the connection outlived the first stream's failed
    // forwarding.
    for (int i = 0; i < 2; ++i) {
      auto s = co_await link->conn->open_stream();
      if (!s) co_return s.error();
      auto back = co_await round_trip(std::move(*s), std::vector<uint8_t>(100, 1));
      // Either an error or an empty answer is fine here; only returned bytes are wrong.
      if (back && !back->empty()) co_return Error("bytes came back from a closed port");
      if (link->conn->ended()) co_return Error("the connection ended: " + link->conn->error_text());
    }
    link->conn->close(0, "done");
    co_await link->endpoint->wait_idle();
    co_return Status{};
  }(&t, closed_port()));
  EXPECT_TRUE(outcome) << outcome.error().render();
}

TEST(HostEndpoint, AGuestThatNeverComesReleasesTheEndpointAfterTheLimit) {
  test::LoopbackP2p t;
  // Must be set before the host endpoint starts, so that its wait for a guest uses the short
  // limit.
  t.p2p.accept_limit = std::chrono::milliseconds(300);
  auto port = on_scope(t.scope, [](test::LoopbackP2p* t) -> rt::Task<Result<uint16_t>> {
    // No guest connects, so nothing is forwarded and the LAN port 1 is just a filler.
    auto h = co_await start_host_endpoint(t->p2p, "ghost", nlohmann::json::array(), 1);
    if (!h) co_return h.error();
    co_return parse_addr_text(h->addrs.at(0))->port();
  }(&t));
  ASSERT_TRUE(port) << port.error().render();
  // Once the accept task and the punching ended, the socket is closed: its
  // port can be bound again.
  EXPECT_TRUE(test::wait_until(
      [&] {
        // A new socket for each try, closed again when the try ends, so the probe does not hold
        // the port itself.
        asio::ip::udp::socket s(rt::workers());
        boost::system::error_code ec;
        s.open(asio::ip::udp::v4(), ec);
        // Binding to any address conflicts with a socket on this port at whichever local address.
        // If open failed, bind fails as well and sets ec, so the try counts as not yet free.
        s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), *port), ec);
        return !ec;
      },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace zarvo::world
