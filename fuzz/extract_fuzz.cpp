// Unpacking arbitrary tar and zip bytes into a folder of a sandbox. Whatever
// the archive holds, nothing may appear in the sandbox beside that folder
// (names with "..", links followed by later entries, chains of links), nothing
// at the absolute path the seeds aim at, the file beside the folder keeps its
// bytes, and no link written inside the folder may lead out of it, nor a hard
// link join a file outside. A failed unpack leaves nothing at all.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/archive.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fuzz_extract: %s\n", why.c_str());
  std::abort();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every link below box must resolve beneath it as the kernel resolves it,
// and no file below it may be the marker outside.
void check_inside(int box, const fs::path& dir, const fs::path& rel, const struct stat& marker, int depth) {
  if (depth > 64) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const fs::path r = rel / p.filename();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      struct open_how how {};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, box, r.c_str(), &how, sizeof how);
      if (fd < 0 && errno == EXDEV) fail("a link leads out of the folder: " + r.string());
      if (fd < 0 && errno != ENOSYS && errno != EPERM) fail("a link left dangling or looping: " + r.string());
      if (fd >= 0) ::close(static_cast<int>(fd));
      continue;
    }
    if (st.st_dev == marker.st_dev && st.st_ino == marker.st_ino) fail("a hard link to the file outside: " + r.string());
    if (S_ISDIR(st.st_mode)) check_inside(box, p, r, marker, depth + 1);
    else if (!S_ISREG(st.st_mode)) fail("a special file was written: " + r.string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path sandbox = fs::temp_directory_path() / ("zarvo-fuzz-extract-" + std::to_string(getpid()));
  // The absolute target the seeds name (and any input may).
  static const fs::path absolute = "/tmp/zarvo-fuzz-escape";
  static const std::string kMarker = "outside, keep me";
  const fs::path archive = sandbox / "input";
  const fs::path marker = sandbox / "marker";
  const fs::path box = sandbox / "box";
  std::error_code ec;
  if (fs::exists(box, ec)) (void)zarvo::archive::remove_tree(box);
  fs::create_directories(sandbox);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::ofstream m(marker, std::ios::binary | std::ios::trunc);
    m << kMarker;
    if (!out || !m) std::abort();
  }
  ::chmod(marker.c_str(), 0644);
  const std::set<std::string> before = names_in(sandbox);

  zarvo::archive::Limits limits;
  limits.max_entries = 1000;
  limits.max_total_bytes = 64ull << 20;
  limits.ratio_floor = 1ull << 20;
  const auto unpacked = zarvo::archive::extract(archive, box, limits);

  std::set<std::string> after = names_in(sandbox);
  if (unpacked) {
    if (after.erase("box") != 1) fail("the unpack succeeded without its folder");
  } else if (after.count("box")) {
    fail("a failed unpack left its folder");
  }
  if (after != before) {
    std::string extra;
    for (const auto& n : after)
      if (!before.count(n)) extra += " " + n;
    fail("something appeared beside the folder:" + extra);
  }
  if (fs::exists(fs::symlink_status(absolute, ec))) fail("something appeared at " + absolute.string());
  struct stat mst {};
  if (::lstat(marker.c_str(), &mst) != 0 || !S_ISREG(mst.st_mode) || (mst.st_mode & 07777) != 0644 ||
      bytes_of(marker) != kMarker)
    fail("the file beside the folder was changed");
  if (unpacked) {
    const int fd = ::open(box.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("the folder can't be opened");
    check_inside(fd, box, "", mst, 0);
    ::close(fd);
    (void)zarvo::archive::remove_tree(box);
  }
  return 0;
}
