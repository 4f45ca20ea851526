#include "java/java.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "logger/log.hpp"
#include "minecraft/tasks.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::java {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

AsyncMutex& install_lock(uint32_t major) {
  static std::mutex m;
  static std::map<uint32_t, std::unique_ptr<AsyncMutex>> locks;
  std::lock_guard lock(m);
  auto& slot = locks[major];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

Error download_failed(uint32_t major, std::string_view why) {
  return Error(tr(fmt::format("Java {} se nepodařilo stáhnout ({})", major, why),
                  fmt::format("Couldn't download Java {} ({})", major, why)));
}

bool is_hex(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Package {
  std::string link;
  std::string sha256;  // lower case
  std::optional<uint64_t> size;
};

// The JRE package of the service's answer for this platform.
std::optional<Package> pick_package(const Json& answer) {
  if (!answer.is_array()) return std::nullopt;
  for (const Json& release : answer) {
    if (!release.is_object()) continue;
    auto bin_it = release.find("binary");
    if (bin_it == release.end() || !bin_it->is_object()) continue;
    const Json& bin = *bin_it;
    if (text_at(bin, "os") != "linux" || text_at(bin, "architecture") != "x64" ||
        text_at(bin, "image_type") != "jre")
      continue;
    if (bin.contains("heap_size") && text_at(bin, "heap_size") != "normal") continue;
    if (bin.contains("jvm_impl") && text_at(bin, "jvm_impl") != "hotspot") continue;
    auto pkg_it = bin.find("package");
    if (pkg_it == bin.end() || !pkg_it->is_object()) continue;
    Package p;
    p.link = text_at(*pkg_it, "link");
    p.sha256 = lower(text_at(*pkg_it, "checksum"));
    if (p.link.empty() || !is_hex(p.sha256, 64)) continue;
    auto size = pkg_it->find("size");
    if (size != pkg_it->end() && size->is_number_unsigned()) p.size = size->get<uint64_t>();
    return p;
  }
  return std::nullopt;
}

rt::Task<void> report_while_downloading(std::string task, std::string label, net::DoneCounter done,
                                        std::optional<uint64_t> expected) {
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(rt::asio::use_awaitable);
    const uint64_t got = done->load();
    emit_progress(task, label, got, std::max(expected.value_or(0), got));
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A relative archive name, normalised; nullopt when it would leave the folder.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p(name);
  if (p.is_absolute()) return std::nullopt;
  fs::path norm = p.lexically_normal();
  for (const auto& part : norm)
    if (part == "..") return std::nullopt;
  return norm;
}

Error extract_error(std::string text) { return Error(std::move(text)).context("extract java"); }

}  // namespace

uint32_t normalize_major(uint32_t major) {
  if (major < 9) return 8;
  if (major <= 17) return 17;
  return major;
}

fs::path runtime_dir(uint32_t major) { return data_dir() / "java" / std::to_string(major); }

std::optional<fs::path> find_java_binary(const fs::path& dir) {
  fs::path direct = dir / "bin" / "java";
  if (exists_quiet(direct)) return direct;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::path candidate = it->path() / "bin" / "java";
    if (exists_quiet(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path java_binary_for(const fs::path& path) {
  fs::path java = path / "java";
  return exists_quiet(java) ? java : path;
}

Status extract_java_archive(const fs::path& archive_path, const fs::path& dest_in) {
  std::error_code ec;
  fs::create_directories(dest_in, ec);
  if (ec) return Error::from_code(ec);
  // Entries are written by absolute path; with the folder's own links resolved
  // the refusal to write through links only ever concerns links of the archive.
  fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return Error::from_code(ec);
  {
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    ::close(fd);
  }

  std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Absolute names and ".." are refused below, before each name is rewritten
  // to an absolute path under dest (which the library's own absolute-path
  // refusal would reject as well).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return extract_error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open");

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* msg = archive_error_string(in.get());
      return extract_error(msg ? msg : "unreadable archive");
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto rel = safe_relative(name);
    if (!rel) return extract_error(fmt::format("unsafe entry path {:?}", utf8_lossy(name)));
    if (*rel == "." || rel->empty()) continue;  // the archive's own root

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      auto target = safe_relative(hardlink);
      if (!target || *target == ".")
        return extract_error(fmt::format("unsafe link target {:?} of {:?}", utf8_lossy(hardlink), utf8_lossy(name)));
      archive_entry_set_hardlink(entry, (dest / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      std::string target = link ? link : "";
      fs::path resolved = (rel->parent_path() / fs::path(target)).lexically_normal();
      bool escapes = target.empty() || fs::path(target).is_absolute();
      for (const auto& part : resolved)
        if (part == "..") escapes = true;
      if (escapes)
        return extract_error(fmt::format("unsafe link target {:?} of {:?}", utf8_lossy(target), utf8_lossy(name)));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return extract_error(fmt::format("unsupported entry type of {:?}", utf8_lossy(name)));
    }

    archive_entry_set_pathname(entry, (dest / *rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) {
      const char* msg = archive_error_string(out.get());
      return extract_error(msg ? msg : "cannot write entry");
    }
    if (archive_entry_size(entry) > 0 && type == AE_IFREG && !hardlink) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          const char* msg = archive_error_string(in.get());
          return extract_error(msg ? msg : "unreadable archive");
        }
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          const char* msg = archive_error_string(out.get());
          return extract_error(msg ? msg : "cannot write");
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      const char* msg = archive_error_string(out.get());
      return extract_error(msg ? msg : "cannot write");
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    const char* msg = archive_error_string(out.get());
    return extract_error(msg ? msg : "cannot finish");
  }
  return {};
}

rt::Task<Result<fs::path>> ensure_java(std::string task, uint32_t requested) {
  const uint32_t major = normalize_major(requested);
  const fs::path runtime = runtime_dir(major);
  if (auto found = find_java_binary(runtime)) co_return *found;

  auto guard = co_await install_lock(major).lock();
  // Someone may have installed it while this call waited.
  if (auto found = find_java_binary(runtime)) co_return *found;

  const std::string label = tr(fmt::format("Stahuji Javu {}", major), fmt::format("Downloading Java {}", major));
  emit_progress(task, label, 0, 1);

  // The package with its published checksum: the archive is trusted only once
  // its SHA-256 matches.
  net::HttpRequest req;
  req.url = fmt::format("{}/assets/latest/{}/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse",
                        endpoint("adoptium.api"), major);
  auto resp = co_await net::send(req);
  if (!resp) co_return std::move(resp).error();
  if (resp->status < 200 || resp->status > 299) co_return download_failed(major, net::status_text(resp->status));
  auto answer = parse_json(resp->body, {.max_depth = 64});
  if (!answer) co_return std::move(answer).error().context(download_failed(major, "assets").message());
  auto pkg = pick_package(*answer);
  if (!pkg) co_return download_failed(major, tr("služba nenabídla žádný balík", "the service offered no package"));

  const fs::path archive = data_dir() / "cache" / fmt::format("java-{}.{}", major, "tar.gz");
  // A file left by an earlier attempt would count as already downloaded.
  {
    std::error_code ec;
    fs::remove(archive, ec);
  }
  net::DownloadTarget target;
  target.url = pkg->link;
  target.path = archive;
  target.size = pkg->size;
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = std::make_shared<std::atomic<uint8_t>>(0);
  auto raced = co_await (net::download_file_with_progress(target, done, control) ||
                         report_while_downloading(task, label, done, pkg->size));
  Status fetched = std::get<0>(std::move(raced));
  const uint64_t got = done->load();
  emit_progress(task, label, got, std::max(pkg->size.value_or(0), got));
  if (!fetched) {
    if (fetched.error().http_status)
      co_return download_failed(major, net::status_text(fetched.error().http_status));
    co_return std::move(fetched).error();
  }

  auto hash_job = [archive] { return net::file_sha256(archive); };
  auto digest = co_await rt::run_blocking(std::move(hash_job));
  if (!digest) co_return std::move(digest).error();
  if (*digest != pkg->sha256) {
    log_warn(kLogTarget, "java {} archive sha256 {} != {}", major, *digest, pkg->sha256);
    std::error_code ec;
    fs::remove(archive, ec);
    co_return Error(tr(fmt::format("Stažený archiv Javy {} je poškozený (kontrolní součet nesedí)", major),
                       fmt::format("The downloaded Java {} archive is damaged (checksum mismatch)", major)));
  }

  emit_progress(task, tr(fmt::format("Rozbaluji Javu {}", major), fmt::format("Unpacking Java {}", major)), 0, 1);
  const fs::path staging = runtime.parent_path() / fmt::format(".{}.unpack-{}", major, unique_suffix());
  auto place_job = [archive, staging, runtime, major]() -> Status {
    Status unpacked = extract_java_archive(archive, staging);
    if (!unpacked) {
      remove_quietly(staging);
      return unpacked;
    }
    if (!find_java_binary(staging)) {
      remove_quietly(staging);
      return Error(tr(fmt::format("Java {} se po rozbalení nenašla", major),
                      fmt::format("Java {} wasn't found after unpacking", major)));
    }
    // A folder left without a java (by hand, or by an older version) is moved
    // aside so the complete runtime can take its place in one rename.
    std::error_code ec;
    fs::path aside;
    if (fs::exists(fs::symlink_status(runtime, ec))) {
      aside = runtime.parent_path() / fmt::format(".{}.old-{}", major, unique_suffix());
      fs::rename(runtime, aside, ec);
      if (ec) {
        remove_quietly(staging);
        return Error::from_code(ec).context(fmt::format("move {} aside", path_to_utf8(runtime)));
      }
    }
    fs::rename(staging, runtime, ec);
    if (ec) {
      Error err = Error::from_code(ec).context(fmt::format("move {} into place", path_to_utf8(runtime)));
      if (!aside.empty()) fs::rename(aside, runtime, ec);
      remove_quietly(staging);
      return err;
    }
    if (!aside.empty()) remove_quietly(aside);
    return {};
  };
  auto placed = co_await rt::run_blocking(std::move(place_job));
  if (!placed) co_return std::move(placed).error();

  std::error_code ec;
  fs::remove(archive, ec);
  if (auto found = find_java_binary(runtime)) co_return *found;
  co_return Error(tr(fmt::format("Java {} se po rozbalení nenašla", major),
                     fmt::format("Java {} wasn't found after unpacking", major)));
}

}  // namespace zarvo::java
