// The fake server checked with plain libcurl, so that its behaviour does not rest on
// the client it is used to test.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {
namespace {

// The defaults stand when no answer arrives: libcurl reports response code 0 then, so a failed
// connection or certificate check shows in code while status stays 0 and body empty.
struct Got {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Used for both the body and the header callback, each with its own string as ud. The return value
// must equal s * n, since libcurl takes any other count as a write error and ends the transfer.
// Data is appended because one body can arrive in many calls.
size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Works on the caller's handle, so options set beforehand (such as a POST body) and the handle's
// open connection carry over. The write targets point into the local g, so they are set anew on
// each call. CAINFO is only added here: once set, it stays on the handle.
Got fetch(CURL* h, const std::string& url, bool trust_test_ca = false) {
  Got g;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &g.headers);
  if (trust_test_ca) curl_easy_setopt(h, CURLOPT_CAINFO, FakeServer::ca_file().c_str());
  g.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &g.status);
  return g;
}

// A new handle per call starts with default options and no cached connection, which is why the
// certificate test can fetch first with the test CA and then without it.
Got fetch(const std::string& url, bool trust_test_ca = false) {
  CURL* h = curl_easy_init();
  Got g = fetch(h, url, trust_test_ca);
  curl_easy_cleanup(h);
  return g;
}

TEST(FakeServer, RoutesSequencesPrefixesAndLog) {
  FakeServer server;
  std::string base = server.start();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  server.route("GET", "/a", FakeResponse::ok("alpha"));
  server.route("GET", "/seq", {FakeResponse::code(500), FakeResponse::ok("second")});
  server.prefix_route("GET", "/obj/", [](const FakeRequest& r) { return FakeResponse::ok("p:" + r.path); });
  // /obj/deep/z matches both prefixes; the longer one, here also the later one, is expected to
  // answer.
  server.prefix_route("GET", "/obj/deep/", [](const FakeRequest&) { return FakeResponse::ok("deep"); });

  EXPECT_EQ(fetch(base + "/a").body, "alpha");
  EXPECT_EQ(fetch(base + "/nothing").status, 404);
  EXPECT_EQ(fetch(base + "/seq").status, 500);
  EXPECT_EQ(fetch(base + "/seq").body, "second");
  EXPECT_EQ(fetch(base + "/seq").body, "second");  // the last answer repeats
  EXPECT_EQ(fetch(base + "/obj/x/y?q=1").body, "p:/obj/x/y");
  EXPECT_EQ(fetch(base + "/obj/deep/z").body, "deep");

  EXPECT_EQ(server.count("GET", "/seq"), 3u);
  auto log = server.requests();
  // Seven fetches were made: /a, /nothing, three of /seq and two under /obj/. The unrouted one is
  // logged too, so index 5 is /obj/x/y, whose query is kept apart from the path.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[5].query, "q=1");
  EXPECT_EQ(log[5].header("HOST"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(FakeServer, BodyShapes) {
  FakeServer server;
  std::string base = server.start();
  std::string big(300'000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto chunked = FakeResponse::ok(big);
  chunked.chunked = true;
  server.route("GET", "/chunked", chunked);
  auto cut = FakeResponse::ok(big);
  cut.cut_after = 1000;
  server.route("GET", "/cut", cut);
  auto slow = FakeResponse::ok(std::string(200, 's'));
  // 200 bytes at 1000 bytes per second take about 200 ms; the check below asks for 150 ms to leave
  // some slack.
  slow.bytes_per_second = 1000;
  server.route("GET", "/slow", slow);
  server.route("GET", "/busy", FakeResponse::retry_after(429, "7"));
  server.route("GET", "/moved", FakeResponse::redirect("/chunked", 301));

  Got c = fetch(base + "/chunked");
  EXPECT_EQ(c.code, CURLE_OK);
  EXPECT_EQ(c.body, big);
  EXPECT_NE(c.headers.find("Transfer-Encoding: chunked"), std::string::npos);

  Got k = fetch(base + "/cut");
  EXPECT_EQ(k.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(k.body.size(), 1000u);

  auto t0 = std::chrono::steady_clock::now();
  Got s = fetch(base + "/slow");
  EXPECT_EQ(s.body.size(), 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

  Got b = fetch(base + "/busy");
  EXPECT_EQ(b.status, 429);
  EXPECT_NE(b.headers.find("Retry-After: 7"), std::string::npos);

  // libcurl does not follow redirects unless told to, so the 301 itself is seen rather than the
  // chunked body.
  Got m = fetch(base + "/moved");
  EXPECT_EQ(m.status, 301);
  EXPECT_NE(m.headers.find("Location: /chunked"), std::string::npos);
}

TEST(FakeServer, KeepAliveReusesOneConnection) {
  FakeServer server;
  std::string base = server.start();
  server.route("GET", "/k", FakeResponse::ok("k"));
  CURL* h = curl_easy_init();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(h, base + "/k").body, "k");
  curl_easy_cleanup(h);
  EXPECT_EQ(server.connections_accepted(), 1u);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[2].connection);
}

TEST(FakeServer, HttpsWithTheTestCa) {
  FakeServer server({.tls = true});
  std::string base = server.start();
  ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u);
  server.route("GET", "/t", FakeResponse::ok("secret"));
  Got trusted = fetch(base + "/t", true);
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.body, "secret");
  // Without the test CA the certificate is refused.
  Got untrusted = fetch(base + "/t", false);
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
  // localhost is in the certificate too.
  Got by_name = fetch("https://localhost:" + std::to_string(server.port()) + "/t", true);
  EXPECT_EQ(by_name.body, "secret");
}

TEST(FakeServer, PostBodyIsLogged) {
  FakeServer server;
  std::string base = server.start();
  server.route("POST", "/p", [](const FakeRequest& r) { return FakeResponse::json("{\"len\":" + std::to_string(r.body.size()) + "}"); });
  CURL* h = curl_easy_init();
  // Setting the fields makes the request a POST. libcurl keeps only the pointer, which a literal
  // outlives.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "hello=1");
  Got g = fetch(h, base + "/p");
  curl_easy_cleanup(h);
  EXPECT_EQ(g.body, "{\"len\":7}");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "hello=1");
}

}  // namespace
}  // namespace zarvo::testing
