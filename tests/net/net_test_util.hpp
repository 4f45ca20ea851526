#pragma once
// Running tasks to their end from a test, and a throw-away folder.
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <unistd.h>

#include "core/runtime.hpp"

namespace zarvo::test {

template <class T>
T run_task(rt::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  rt::asio::co_spawn(
      rt::workers(),
      [](rt::Task<T> t, std::promise<T>& p) -> rt::Task<void> {
        try {
          p.set_value(co_await std::move(t));
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      }(std::move(task), promise),
      rt::asio::detached);
  return future.get();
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
