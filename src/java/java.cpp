/*
 * Finds a Java runtime under the data folder and installs one when there is none. ensure_java
 * drives it: it looks for a binary, takes a lock for the major version, asks the Adoptium service
 * for a package, downloads the archive, checks its SHA-256, unpacks it into a staging folder and
 * renames that into place. The order matters: nothing is unpacked before the checksum matches, and
 * the staging folder gets the runtime's name only once a java was found in it. Cleanup, hashing
 * and unpacking are handed to rt::run_blocking, which keeps slow file work out of the coroutine.
 */
#include "java/java.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/job.hpp"
#include "core/archive.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "minecraft/files_state.hpp"
#include "minecraft/tasks.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::java {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

Error download_failed(uint32_t major, std::string_view why) {
  return Error(tr(fmt::format("Java {} se nepodařilo stáhnout ({})", major, why),
                  fmt::format("Couldn't download Java {} ({})", major, why)));
}

// Accepts digits in either case. The cast is needed because std::isxdigit is undefined for a
// negative char.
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

struct Package {
  std::string link;
  std::string sha256;  // lower case
  std::optional<uint64_t> size;
};

// The JRE package of the service's answer for this platform.
std::optional<Package> pick_package(const Json& answer) {
  // The first entry that fits wins. One with a missing or unsuitable field is skipped rather than
  // reported, so a later entry can still serve.
  if (!answer.is_array()) return std::nullopt;
  for (const Json& release : answer) {
    if (!release.is_object()) continue;
    auto bin_it = release.find("binary");
    if (bin_it == release.end() || !bin_it->is_object()) continue;
    const Json& bin = *bin_it;
    if (json_text(bin, "os") != "linux" || json_text(bin, "architecture") != "x64" ||
        json_text(bin, "image_type") != "jre")
      continue;
    // These two fields may be absent; they rule an entry out only when present with another value.
    if (bin.contains("heap_size") && json_text(bin, "heap_size") != "normal") continue;
    if (bin.contains("jvm_impl") && json_text(bin, "jvm_impl") != "hotspot") continue;
    auto pkg_it = bin.find("package");
    if (pkg_it == bin.end() || !pkg_it->is_object()) continue;
    Package p;
    p.link = json_text(*pkg_it, "link");
    p.sha256 = lower(json_text(*pkg_it, "checksum"));
    // Without a full 64-digit checksum the download could not be verified, so such a package is
    // never picked.
    if (p.link.empty() || !is_hex(p.sha256, 64)) continue;
    auto size = pkg_it->find("size");
    // The size is optional: a negative number or a text leaves it unset, and the package is still
    // used.
    if (size != pkg_it->end() && size->is_number_unsigned()) p.size = size->get<uint64_t>();
    return p;
  }
  return std::nullopt;
}

// Loops without an end of its own; the race in ensure_java cancels it once the download is done.
// job is a plain pointer and must outlive the race, which holds because ensure_java awaits it.
rt::Task<void> report_while_downloading(const Job* job, std::string label, net::DoneCounter done,
                                        std::optional<uint64_t> expected) {
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(rt::asio::use_awaitable);
    const uint64_t got = done->load();
    // The total never falls below what has arrived: 42 MB received of an expected 40 shows as 42
    // of 42. With no expected size the total simply follows the count.
    job->progress(label, got, std::max(expected.value_or(0), got));
  }
}

// Also for folders an unpack left without permissions for their owner.
void remove_quietly(const fs::path& p) { (void)archive::remove_tree(p); }

}  // namespace

// Java 5 becomes 8, 11 becomes 17, and 21 stays 21, so several requested versions share one folder
// and one lock.
uint32_t normalize_major(uint32_t major) {
  if (major < 9) return 8;
  if (major <= 17) return 17;
  return major;
}

fs::path runtime_dir(const fs::path& data_root, uint32_t major) { return data_root / "java" / std::to_string(major); }

// Looks in dir itself, then one level down, because an archive may unpack into a single top folder
// of its own. A missing dir gives none instead of throwing. With several matching subfolders the
// first one listed wins, and that order is unspecified.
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

// Takes a folder or the binary itself: /opt/jre/bin becomes /opt/jre/bin/java when that exists,
// and any other path comes back unchanged and unchecked.
fs::path java_binary_for(const fs::path& path) {
  fs::path java = path / "java";
  return exists_quiet(java) ? java : path;
}

Status extract_java_archive(const fs::path& archive_path, const fs::path& dest, std::stop_token stop) {
  Status s = archive::extract_into(archive_path, dest, {}, std::move(stop));
  if (!s) return std::move(s).error().context("extract java");
  return {};
}

// files and job are references used across suspensions, so the caller must keep both alive until
// the task ends.
rt::Task<Result<fs::path>> ensure_java(const minecraft::GameFiles& files, const Job& job, uint32_t requested) {
  net::HttpClient& http = *files.http;
  const fs::path data_root = files.data_root();
  const uint32_t major = normalize_major(requested);
  const fs::path runtime = runtime_dir(data_root, major);
  // Needs no lock: a runtime appears under this name by a rename of the finished staging folder,
  // so a half-unpacked one isn't found here.
  if (auto found = find_java_binary(runtime)) co_return *found;

  // The App's own lock for this runtime: two Apps (two data folders) never
  // wait for each other.
  auto guard = co_await files.state->installs.of(fmt::format("java-{}", major)).lock();
  // Someone may have installed it while this call waited.
  if (auto found = find_java_binary(runtime)) co_return *found;

  const std::string label = tr(fmt::format("Stahuji Javu {}", major), fmt::format("Downloading Java {}", major));
  job.progress(label, 0, 1);

  // The package with its published checksum: the archive is trusted only once
  // its SHA-256 matches.
  net::HttpRequest req;
  req.url = fmt::format("{}/assets/latest/{}/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse",
                        files.endpoints.at("adoptium.api"), major);
  auto resp = co_await net::send(http, req);
  if (!resp) co_return std::move(resp).error();
  if (resp->status < 200 || resp->status > 299) co_return download_failed(major, net::status_text(resp->status));
  auto answer = parse_json(resp->body, {.max_depth = 64});
  if (!answer) co_return std::move(answer).error().context(download_failed(major, "assets").message());
  auto pkg = pick_package(*answer);
  if (!pkg) co_return download_failed(major, tr("služba nenabídla žádný balík", "the service offered no package"));

  const fs::path archive = data_root / "cache" / fmt::format("java-{}.{}", major, "tar.gz");
  // A file left by an earlier attempt would count as already downloaded; part
  // files and unpack folders of a killed run would stay for ever.
  auto clean_job = [archive, runtime] {
    std::error_code ec;
    fs::remove(archive, ec);
    const auto start = leftovers::process_start();
    leftovers::sweep_parts_of(archive, start);
    leftovers::sweep_folder(runtime.parent_path(), false, start);
  };
  co_await rt::run_blocking(std::move(clean_job));
  net::DownloadTarget target;
  target.url = pkg->link;
  target.path = archive;
  target.size = pkg->size;
  // Shared by the download, which counts into it, and the reporter, which polls it; the final
  // value is read after both have ended.
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  net::Control control;
  // Everything comes in as a parameter and nothing is captured: a coroutine keeps its parameters
  // in its own frame, while captures stay in the lambda object and would die with it.
  auto race = [](net::HttpClient* http, net::DownloadTarget target, net::DoneCounter done, net::Control control,
                 const Job* job, std::string label, std::optional<uint64_t> size) -> rt::Task<Status> {
    auto raced = co_await (net::download_file_with_progress(*http, target, done, control) ||
                           report_while_downloading(job, label, done, size));
    // The reporter doesn't return by itself, so a finished race holds the download's status in
    // slot 0.
    co_return std::get<0>(std::move(raced));
  };
  auto racing = race(&http, target, done, control, &job, label, pkg->size);
  // The `||` cancels one side from the other, so both have to run on the same strand.
  Status fetched = co_await rt::on_own_strand(std::move(racing));
  const uint64_t got = done->load();
  // The reporter may have been cancelled up to 100 ms after its last line, so the final count is
  // shown once more.
  job.progress(label, got, std::max(pkg->size.value_or(0), got));
  if (!fetched) {
    // Only an HTTP status is reworded for the user; other failures pass through as they are.
    if (fetched.error().http_status)
      co_return download_failed(major, net::status_text(fetched.error().http_status));
    co_return std::move(fetched).error();
  }

  // Hashes the file on disk, the same one the unpack reads next.
  auto hash_job = [archive](std::stop_token stop) { return digest::file_hex(digest::Algo::sha256, archive, stop); };
  auto digest = co_await rt::run_blocking(std::move(hash_job));
  if (!digest) co_return std::move(digest).error();
  if (*digest != pkg->sha256) {
    log_warn(kLogTarget, "java {} archive sha256 {} != {}", major, *digest, pkg->sha256);
    std::error_code ec;
    fs::remove(archive, ec);
    co_return Error(tr(fmt::format("Stažený archiv Javy {} je poškozený (kontrolní součet nesedí)", major),
                       fmt::format("The downloaded Java {} archive is damaged (checksum mismatch)", major)));
  }

  job.progress(tr(fmt::format("Rozbaluji Javu {}", major), fmt::format("Unpacking Java {}", major)), 0, 1);
  // The staging folder has to be on the runtime's file system, since a rename can't cross to
  // another.
  const fs::path staging = archive::staging_path_for(runtime);
  // The unpack stops between entries when the launch's job is cancelled.
  auto place_job = [archive, staging, runtime, major](std::stop_token stop) -> Status {
    Status unpacked = extract_java_archive(archive, staging, std::move(stop));
    if (!unpacked) {
      remove_quietly(staging);
      return std::move(unpacked).error().context(
          tr(fmt::format("Javu {} se nepodařilo rozbalit", major), fmt::format("Couldn't unpack Java {}", major)));
    }
    // Checked before the present runtime folder is touched, so an archive without a java leaves
    // that folder as it was.
    if (!find_java_binary(staging)) {
      remove_quietly(staging);
      return Error(tr(fmt::format("Java {} se po rozbalení nenašla", major),
                      fmt::format("Java {} wasn't found after unpacking", major)));
    }
    // A folder left without a java (by hand, or by an older version) is moved
    // aside so the complete runtime can take its place in one rename.
    std::error_code ec;
    fs::path aside;
    // symlink_status doesn't follow links, so even a link to nowhere counts as present and is
    // moved aside.
    if (fs::exists(fs::symlink_status(runtime, ec))) {
      aside = runtime.parent_path() / ("." + temp_name(std::to_string(major), "old"));
      fs::rename(runtime, aside, ec);
      if (ec) {
        remove_quietly(staging);
        return Error::from_code(ec).context(fmt::format("move {} aside", path_to_utf8(runtime)));
      }
    }
    fs::rename(staging, runtime, ec);
    if (ec) {
      Error err = Error::from_code(ec).context(fmt::format("move {} into place", path_to_utf8(runtime)));
      // Puts the earlier folder back. This call overwrites ec, which is why err is built first.
      if (!aside.empty()) fs::rename(aside, runtime, ec);
      remove_quietly(staging);
      return err;
    }
    // The earlier folder is deleted only now that the new runtime has its place; until then it is
    // the way back.
    if (!aside.empty()) remove_quietly(aside);
    return {};
  };
  auto placed = co_await rt::run_blocking(std::move(place_job));
  if (!placed) co_return std::move(placed).error();

  std::error_code ec;
  // Reached only after success; when unpacking fails, the archive stays until clean_job removes it
  // on the next attempt.
  fs::remove(archive, ec);
  // Searched again because the path found in staging stopped being valid with the rename.
  if (auto found = find_java_binary(runtime)) co_return *found;
  co_return Error(tr(fmt::format("Java {} se po rozbalení nenašla", major),
                     fmt::format("Java {} wasn't found after unpacking", major)));
}

}  // namespace zarvo::java
