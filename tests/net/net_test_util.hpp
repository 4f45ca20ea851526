#pragma once
// Running tasks to their end from a test, and a throw-away folder.
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/sanitizers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"
#include "support/fake_server/fake_server.hpp"
#include "core/task_scope.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"
#include "support/test_http.hpp"

namespace zarvo::test {

// Starts a download in the background, in the test's scope (which ends it at
// the latest when the test's scope goes); the task owns its target. Without a
// counter it is a plain download_file.
// On client, else the program's (test::http()).
inline std::future<Status> start_download(rt::TaskScope& scope, net::DownloadTarget target,
                                          net::DoneCounter done = {}, net::Control control = {},
                                          net::HttpClient* client = nullptr) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  net::HttpClient& on = client ? *client : zarvo::test::http();
  const bool started = scope.spawn([](net::HttpClient* h, net::DownloadTarget t, net::DoneCounter d, net::Control c,
               std::shared_ptr<std::promise<Status>> p) -> rt::Task<void> {
    if (d) p->set_value(co_await net::download_file_with_progress(*h, t, d, c));
    else p->set_value(co_await net::download_file(*h, t));
  }(&on, std::move(target), std::move(done), std::move(control), promise));
  if (!started) {
    Error refused("the test's scope stops");
    refused.canceled = true;
    promise->set_value(std::move(refused));
  }
  return future;
}

// ThreadSanitizer makes every step 5 to 15 times slower, the HTTP client's
// start on first use included, and AddressSanitizer about 2 to 3 times; limits
// on how soon something ends stretch by this much there, and still fail when
// it never ends. The release build holds the plain figures.
#if defined(ZARVO_TEST_THREAD_SANITIZER)
inline constexpr int kSlowdown = 10;
#elif defined(ZARVO_TEST_ADDRESS_SANITIZER)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// Waits until the first body bytes have been counted.
inline void wait_for_first_bytes(const net::DoneCounter& done) {
  wait_until([&] { return done->load() > 0; });
}

inline std::string sha1_of(std::string_view bytes) { return digest::hex(digest::Algo::sha1, bytes); }

// A body the fake server trickles out at `bytes_per_second` under `path`;
// the body is returned for comparison.
inline std::string route_slow_body(testing::FakeServer& server, const std::string& path, size_t size,
                                   size_t bytes_per_second, char fill = 's') {
  std::string body(size, fill);
  auto r = testing::FakeResponse::ok(body);
  r.bytes_per_second = bytes_per_second;
  server.route("GET", path, r);
  return body;
}

// A held transfer gets nothing: waits until the server has written `more`
// bytes beyond what the client had counted, which it can only have buffered.
inline void wait_while_server_sends(const testing::FakeServer& server, uint64_t more) {
  uint64_t from = server.body_bytes_sent();
  wait_until([&] { return server.body_bytes_sent() >= from + more; });
}

// A task started with a cancellation slot of the test's own: cancel() emits
// on the task's strand, the way a parent operation would.
template <class T>
class CancellableTask {
 public:
  explicit CancellableTask(rt::Task<T> task) : strand_(rt::asio::make_strand(rt::workers())) {
    auto promise = std::make_shared<std::promise<T>>();
    future_ = promise->get_future();
    rt::asio::co_spawn(strand_,
                       [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
                         try {
                           p->set_value(co_await std::move(t));
                         } catch (...) {
                           p->set_exception(std::current_exception());
                         }
                       }(std::move(task), promise),
                       // The completion keeps the signal alive until the slot is done with it.
                       rt::asio::bind_cancellation_slot(signal_->slot(), [s = signal_](std::exception_ptr) {}));
  }
  void cancel() {
    rt::asio::post(strand_, [s = signal_] { s->emit(rt::asio::cancellation_type::terminal); });
  }
  T get() { return future_.get(); }
  std::future<T>& future() { return future_; }

 private:
  rt::asio::strand<rt::asio::thread_pool::executor_type> strand_;
  std::shared_ptr<rt::asio::cancellation_signal> signal_ = std::make_shared<rt::asio::cancellation_signal>();
  std::future<T> future_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarvo-net-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Files in a folder whose name contains ".part".
inline int count_part_files(const std::filesystem::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.path().filename().string().find(".part") != std::string::npos) ++n;
  return n;
}

}  // namespace zarvo::test
