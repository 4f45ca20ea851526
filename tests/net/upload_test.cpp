// Request bodies streamed from an open file (send_file) against the loopback
// fake server, which hashes what arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/digest.hpp"
#include "net/http.hpp"
#include "net/upload.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using zarvo::test::run_task;
using zarvo::test::TempDir;

// Holds a descriptor for one scope. send_file is given only the bare number, so the object has to
// outlive the run_task call that reads from it.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

// The generator is seeded with the length, so a given size yields the same bytes on every run and
// a failing size can be repeated. Each char keeps the low 8 bits of one draw.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(static_cast<unsigned>(n));
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(SendFile, StreamsTheFileWithItsLengthForEachMethod) {
  FakeServer server;
  server.start();
  server.digest_bodies("/up");
  for (const char* m : {"POST", "PUT"})
    server.route(m, "/up", [](const testing::FakeRequest& r) {
      // Echoes what the server saw, so the client's side can check it: a PUT of 4097 bytes is
      // answered "PUT 4097 ", where the trailing space is followed by an empty expect value.
      return FakeResponse::ok(r.method + " " + r.header("content-length") + " " + r.header("expect"));
    });
  TempDir dir;
  // Sizes around the 4 KiB piece and the 256 KiB read-ahead window.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{262'144}, size_t{300'000},
                      size_t{3'000'001}}) {
    for (std::string method : {"POST", "PUT"}) {
      SCOPED_TRACE(method + " " + std::to_string(size));
      // Emptied each round, so that the log size of 1 below also shows that this body was sent in
      // a single request.
      server.clear_log();
      const auto file = dir.path() / "f.bin";
      const std::string bytes = random_bytes(size);
      zarvo::test::spit(file, bytes);
      OpenFile f(file);
      HttpRequest req{.method = method, .url = server.url("/up")};
      auto r = run_task(send_file(zarvo::test::http(), req, f.fd, size));
      ASSERT_TRUE(r.ok()) << r.error().render();
      EXPECT_EQ(r->body, method + " " + std::to_string(size) + " ");
      auto log = server.requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].body_size, size);
      EXPECT_EQ(log[0].body_sha256, digest::hex(digest::Algo::sha256, bytes));
    }
  }
}

TEST(SendFile, AFileShorterThanItsSizeFailsTheRequest) {
  FakeServer server;
  server.start();
  server.digest_bodies("/up");
  server.route("POST", "/up", FakeResponse::ok("stored"));
  TempDir dir;
  const auto file = dir.path() / "short.bin";
  zarvo::test::spit(file, random_bytes(10'000));
  OpenFile f(file);
  HttpRequest req{.method = "POST", .url = server.url("/up")};
  // Promises 20,000 bytes from a file of 10,000, so the data ends halfway through the announced
  // body. The loop below accepts an empty log as well as a partial body.
  auto r = run_task(send_file(zarvo::test::http(), req, f.fd, 20'000));
  ASSERT_FALSE(r.ok());
  // Nothing was answered as stored.
  for (const auto& logged : server.requests()) EXPECT_NE(logged.body_size, 20'000u);
}

TEST(SendFile, AnUnreadableDescriptorFailsWithItsError) {
  FakeServer server;
  server.start();
  server.route("POST", "/up", FakeResponse::ok("stored"));
  TempDir dir;
  HttpRequest req{.method = "POST", .url = server.url("/up")};
  // Linux lets a folder be opened read-only but fails read() on it with EISDIR, so the error
  // arises while the body is read, not at open.
  OpenFile folder(dir.path());
  auto r = run_task(send_file(zarvo::test::http(), req, folder.fd, 10));
  ASSERT_FALSE(r.ok());
  // Error codes are equal only if value and category both match, so sys has to carry the generic
  // category here.
  EXPECT_EQ(r.error().sys, std::make_error_code(std::errc::is_a_directory)) << r.error().render();
}

TEST(SendFile, ADeadlineEndsIt) {
  FakeServer server;
  server.start();
  FakeResponse slow = FakeResponse::ok("late");
  // Longer than both the 300 ms deadline and the 20 s bound below, so an end within that bound
  // can't be the late answer arriving.
  slow.delay = std::chrono::seconds(30);
  server.route("POST", "/up", slow);
  TempDir dir;
  const auto file = dir.path() / "f.bin";
  zarvo::test::spit(file, random_bytes(1000));
  OpenFile f(file);
  HttpRequest req{.method = "POST", .url = server.url("/up")};
  RequestOptions opts;
  opts.within(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(send_file(zarvo::test::http(), req, f.fd, 1000, opts));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys, std::make_error_code(std::errc::timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zarvo::net
