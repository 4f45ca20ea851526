// The voice pack: the speech library and one model per language, fetched,
// checked against their SHA-256 and unpacked into the voice folder.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include "clips/voice.hpp"
#include "contract/event_names.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"

namespace zarvo::clips {

namespace fs = std::filesystem;

namespace {

// Accepts lowercase only, as the digest is compared as text further on or shown as such nowhere
// else; an empty or shortened value fails on its length.
bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

// Takes a file or a whole tree. A missing path is no error, and a failed removal is ignored
// because the callers only clean up.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// The path is joined to the host by install. The last number is the nominal size in bytes, which
// serves only the progress figures; the digest is what the download is checked against.
VoicePackJob library_job(const Endpoints& endpoints) {
  return {true, "/alphacep/vosk-api/releases/download/v0.3.45/vosk-linux-x86_64-0.3.45.zip",
          endpoints.at("voice.library.sha256"), 7185065};
}

// Every language other than "cs" gets the English model.
VoicePackJob model_job(const Endpoints& endpoints, std::string_view lang) {
  if (lang == "cs")
    return {false, "/vosk/models/vosk-model-small-cs-0.4-rhasspy.zip", endpoints.at("voice.model-cs.sha256"),
            46088666};
  return {false, "/vosk/models/vosk-model-small-en-us-0.15.zip", endpoints.at("voice.model-en.sha256"), 41205931};
}

// Maps a stored name to its path below the target. An empty optional means the entry is skipped,
// an error refuses the whole pack. The names are checked before the library filter, so a bad name
// counts even on a file that would have been left out.
Result<std::optional<std::string>> voice_pack_entry_path(std::string_view raw, bool library) {
  if (raw.empty() || raw.back() == '/' || raw.back() == '\\') return std::optional<std::string>();
  std::string name(raw);
  for (char& c : name)
    if (c == '\\') c = '/';
  const size_t slash = name.find('/');
  // Drops the archive's top folder: "pack/am/final.mdl" becomes "am/final.mdl". A name without a
  // slash is kept whole.
  std::string kept = slash == std::string::npos ? name : name.substr(slash + 1);
  if (kept.empty()) return std::optional<std::string>();
  // A name that climbs out or starts at a root marks a hostile archive: the
  // whole pack is refused rather than unpacked around it.
  auto refused = [&] { return Error("the archive holds an unsafe name: " + std::string(raw)); };
  // The test looks for two dots anywhere, so even a file called "a..b" is refused.
  if (kept.find("..") != std::string::npos || kept.front() == '/') return refused();
  for (size_t start = 0;;) {
    const size_t end = kept.find('/', start);
    const std::string_view part = std::string_view(kept).substr(start, end == std::string::npos ? end : end - start);
    // An empty part comes from a doubled slash, as in "pack/a//b".
    if (part.empty() || part == ".") return refused();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (library) {
    if (!kept.ends_with(".so") && !kept.ends_with(".dll")) return std::optional<std::string>();
    const size_t last = kept.rfind('/');
    // The library files end up side by side whatever folder they were stored in: "pack/lib/x.so"
    // becomes "x.so".
    if (last != std::string::npos) kept = kept.substr(last + 1);
  }
  return std::optional<std::string>(std::move(kept));
}

// Works in two passes: every name is checked and mapped before a single byte is unpacked, then the
// archive is extracted aside and the wanted files are renamed into the target. A failure may leave
// the target partly filled, so the caller passes a folder of its own and removes it.
Status install_voice_pack(const fs::path& zip, const fs::path& target, bool library, std::stop_token stop) {
  // The archive reader refuses the whole archive for absolute names, "..",
  // links and devices, and writes only beneath its own staging folder.
  const fs::path staging = fs::path(target.native() + ".unzip");
  // Leftovers of an interrupted run would otherwise mix with the new files.
  remove_quietly(staging);
  std::vector<std::pair<std::string, std::string>> moves;  // stored name -> kept path
  // A refusal returns straight from here; nothing has been unpacked yet, so there is nothing to
  // clean up.
  ZV_TRY_STATUS(archive::for_each_entry(zip, {}, [&](const archive::Entry& e) -> Status {
    if (e.type != archive::EntryType::file && e.type != archive::EntryType::dir)
      return Error("the archive holds a link or a device: " + e.name);
    if (e.type != archive::EntryType::file) return {};
    auto kept = voice_pack_entry_path(e.name, library);
    if (!kept) return std::move(kept).error();
    // Both names are kept, since the file is unpacked under its stored name and moved to the
    // mapped one. Entries without a mapping are unpacked too and vanish with the staging folder.
    if (*kept) moves.emplace_back(e.name, **kept);
    return {};
  }));
  if (auto s = archive::extract_into(zip, staging, {}, std::move(stop)); !s) {
    remove_quietly(staging);
    return s;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    remove_quietly(staging);
    return Error::from_code(ec).context(path_to_utf8(target));
  }
  for (const auto& [stored, kept] : moves) {
    const fs::path from = staging / stored;
    const fs::path to = target / kept;
    fs::create_directories(to.parent_path(), ec);
    // The staging folder lies beside the target, so this is a rename and not a copy. If two
    // library files share a name, the later one replaces the earlier.
    if (!ec) fs::rename(from, to, ec);
    if (ec) {
      remove_quietly(staging);
      return Error::from_code(ec).context(path_to_utf8(to));
    }
  }
  remove_quietly(staging);
  return {};
}

// Runs the download and a progress ticker side by side for one job. finished holds the nominal
// sizes of the jobs before it, so the bar runs once over the whole pack.
rt::Task<Status> VoiceService::download_job(const VoicePackJob& job, const std::string& url, const fs::path& file,
                                            uint64_t finished, uint64_t total) {
  using namespace rt::asio::experimental::awaitable_operators;
  // Shared because the download writes the counter while the ticker reads it.
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto report = [this, finished, total](uint64_t bytes) {
    // For an English pack the total is 7185065 + 41205931 = 48390996; one million bytes into the
    // model, done is 8185065.
    deps_.events.emit_raw(event::kVoiceProgress, fmt::format(R"({{"done":{},"total":{}}})", finished + bytes, total));
  };
  report(0);
  // What the coroutine needs comes in as parameters, which live in its own frame.
  auto ticker = [](std::shared_ptr<std::atomic<uint64_t>> counter, std::function<void(uint64_t)> emit,
                   std::chrono::milliseconds every) -> rt::Task<void> {
    uint64_t last = 0;
    for (;;) {
      rt::asio::steady_timer t(co_await rt::asio::this_coro::executor, every);
      co_await t.async_wait(rt::asio::use_awaitable);
      const uint64_t now = counter->load();
      // Silent while the count stands still, so a stalled download sends no repeated events.
      if (now != last) emit(last = now);
    }
  };
  net::DownloadTarget target;
  target.url = url;
  target.path = file;
  // Hashed as the bytes stream in: a file that does not match is never put
  // in place.
  target.sha256 = job.sha256;
  net::RequestOptions opts;
  opts.https_only = true;
  auto fetch = [](net::HttpClient& client, net::DownloadTarget t, std::shared_ptr<std::atomic<uint64_t>> counter,
                  net::RequestOptions o) -> rt::Task<Status> {
    co_return co_await net::download_file_with_progress(client, t, counter, o);
  };
  // The first to finish cancels the other. The ticker loops without end, so the download decides,
  // and its result is the first alternative.
  auto raced = co_await (fetch(*deps_.http, target, done, opts) || ticker(done, report, deps_.timings.progress_every));
  Status got = std::get<0>(std::move(raced));
  if (!got) {
    // This error code is how the checksum mismatch arrives; the user gets a plain message in its
    // place.
    if (got.error().sys == std::errc::illegal_byte_sequence)
      co_return Error("download is corrupted (checksum mismatch), try again");
    co_return got;
  }
  // The ticker may have been cancelled between two ticks, so the last bytes are reported here.
  report(done->load());
  co_return Status{};
}

rt::Task<Status> VoiceService::install(std::string lang) {
  if (!deps_.http) co_return Error("no HTTP client");
  // The exchange tests and sets in one step, so two calls cannot both pass.
  if (installing_.exchange(true))
    co_return Error(tr("Hlasový balíček se už instaluje", "The voice pack is already being installed"));
  // Created only after the flag was won: a refused second call must not clear the flag of the
  // first. It clears on every way out, cancellation included.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{installing_};
  const fs::path dir = voice_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return Error::from_code(ec).context(path_to_utf8(dir));
  struct stat_probe {
    // A path that cannot be examined counts as missing, and that part is fetched again.
    static bool file(const fs::path& p) {
      std::error_code e;
      return fs::is_regular_file(p, e);
    }
  };
  // Only what is missing is fetched. With both parts present the list stays empty and the call
  // goes straight on to the update at the end.
  std::vector<std::pair<VoicePackJob, std::string>> jobs;
  if (!stat_probe::file(dir / "libvosk.so"))
    jobs.emplace_back(library_job(deps_.endpoints), deps_.endpoints.at("voice.library"));
  const fs::path model = model_dir(lang);
  if (!stat_probe::file(model / "am" / "final.mdl"))
    jobs.emplace_back(model_job(deps_.endpoints, lang), deps_.endpoints.at("voice.models"));
  uint64_t total = 0;
  for (const auto& j : jobs) total += j.first.nominal;
  uint64_t finished = 0;
  const fs::path file = dir / "download.zip";
  // Nothing is fetched that could not be checked, and nothing at all when
  // one part of the pack could not be: a library alone serves no language.
  for (const auto& j : jobs)
    if (!is_digest(j.first.sha256))
      co_return Error(tr("Kontrolní součet hlasového balíčku není známý", "The voice pack's checksum is not known"));
  for (const auto& [job, host] : jobs) {
    // The same file name serves each job in turn, so an old download must be gone first.
    fs::remove(file, ec);
    ZV_CO_TRY_STATUS(co_await download_job(job, host + job.path, file, finished, total));
    // Both the library and the model are unpacked aside and put in place
    // last, so a failure never leaves half of either under its final name.
    const fs::path staging = job.library ? dir / "library.part" : fs::path(model.native() + ".part");
    // A folder left by an interrupted install must not add files to this one.
    remove_quietly(staging);
    const bool library = job.library;
    const fs::path* zip = &file;
    const fs::path* into = &staging;
    // Stops between entries when the install's job is cancelled.
    auto unpack_job = [zip, into, library](std::stop_token stop) {
      // The pointers stay valid because the coroutine that owns the paths waits for this job.
      return install_voice_pack(*zip, *into, library, std::move(stop));
    };
    // Unpacking is long and blocking, so it runs off the event loop.
    Status unpacked = co_await rt::run_blocking(unpack_job);
    if (!unpacked) {
      remove_quietly(staging);
      fs::remove(file, ec);
      co_return unpacked;
    }
    if (library) {
      // libvosk.so goes last: it is what marks the library as installed.
      std::vector<fs::path> files;
      // The paths are collected first because the renames below change the folder being walked.
      // One level is enough: install_voice_pack has flattened the library.
      for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
      std::stable_partition(files.begin(), files.end(), [](const fs::path& p) { return p.filename() != "libvosk.so"; });
      for (const fs::path& from : files) {
        std::error_code rec;
        fs::rename(from, dir / from.filename(), rec);
        if (rec) {
          remove_quietly(staging);
          // Stopping here leaves libvosk.so out of place, as it is moved last, so the next install
          // fetches the library again.
          co_return Error::from_code(rec).context(path_to_utf8(dir / from.filename()));
        }
      }
      remove_quietly(staging);
    } else {
      // A rename cannot replace a folder that still holds files, and one without its final.mdl may
      // be there.
      remove_quietly(model);
      fs::rename(staging, model, ec);
      if (ec) co_return Error::from_code(ec).context(path_to_utf8(model));
    }
    fs::remove(file, ec);
    // The nominal size and not the bytes received, so that the sum ends at the announced total.
    finished += job.nominal;
  }
  log_info("zarvo_client_lib::clips", "clips: voice recognition ({}) installed", lang);
  // Comes after the last part is in place.
  update();
  emit_status();
  co_return Status{};
}

}  // namespace zarvo::clips
