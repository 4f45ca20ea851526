#pragma once
// Running tasks to their end from a test, and a throw-away folder.
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/runtime.hpp"
#include "net/http.hpp"

namespace zarvo::test {

template <class T>
T run_task(rt::Task<T> task) {
  // Shared with the task: the waiting caller may return while set_value is
  // still running on the worker.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  rt::asio::co_spawn(
      rt::workers(),
      [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
        try {
          p->set_value(co_await std::move(t));
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), promise),
      rt::asio::detached);
  return future.get();
}

// Starts a download in the background; the task owns its target. Without a
// counter it is a plain download_file.
inline std::future<Status> start_download(net::DownloadTarget target, net::DoneCounter done = {},
                                          net::Control control = {}) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  rt::spawn([](net::DownloadTarget t, net::DoneCounter d, net::Control c,
               std::shared_ptr<std::promise<Status>> p) -> rt::Task<void> {
    if (d) p->set_value(co_await net::download_file_with_progress(t, d, c));
    else p->set_value(co_await net::download_file(t));
  }(std::move(target), std::move(done), std::move(control), promise));
  return future;
}

// Waits (up to 5 s) until the first body bytes have been counted.
inline void wait_for_first_bytes(const net::DoneCounter& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done->load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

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
