#include "contract/event_names.hpp"
#include "update/module.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/module_work.hpp"
#include "commands/results.hpp"
#include "contract/args/startup.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "update/install.hpp"
#include "update/release.hpp"
#include "update/release_key.hpp"

namespace zarvo::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The public half of the publisher's release key, a build setting
// (ZARVO_RELEASE_PUBKEY). Releases are signed with its secret half by
// packaging/sign-release.sh.
const char* const kReleaseKey = ZARVO_RELEASE_PUBKEY;

namespace {

constexpr std::string_view kLogTarget = "zarvo_client_lib";

Error busy_error() { return Error(tr("Aktualizace už běží", "An update is already running")); }

Error corrupted_error() {
  return Error(tr("Stažená aktualizace je poškozená (nesedí kontrolní součet), zkus to znovu",
                  "The downloaded update is corrupted (checksum mismatch), try again"));
}

// Every address of the download site is fetched over https only, redirects
// included.
net::RequestOptions site_options(const net::HttpClient& http) {
  net::RequestOptions o = net::document_options(http);
  o.https_only = true;
  return o;
}

// A file of the site as bytes; a status from 400 to 599 is a failure.
rt::Task<Result<std::string>> fetch_bytes(net::HttpClient& http, std::string url) {
  net::HttpRequest req;
  req.url = url;
  auto resp = co_await net::send(http, std::move(req), site_options(http));
  if (!resp) co_return std::move(resp).error();
  if (resp->status >= 400 && resp->status <= 599) {
    Error e(fmt::format("{} ({})", net::status_text(resp->status), url));
    e.http_status = resp->status;
    co_return e;
  }
  co_return std::move(resp->body);
}

// The exact length a HEAD request announces; none when it fails or names none.
rt::Task<std::optional<uint64_t>> announced_size(net::HttpClient& http, std::string url) {
  net::HttpRequest req;
  req.method = "HEAD";
  req.url = std::move(url);
  auto resp = co_await net::send(http, std::move(req), site_options(http));
  if (!resp) co_return std::nullopt;
  auto it = resp->headers.find("content-length");
  if (it == resp->headers.end() || it->second.empty() || it->second.size() > 19) co_return std::nullopt;
  uint64_t n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') co_return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  co_return n;
}

// Progress runs in real time: a test's fake clock must not spin it.
rt::Task<void> real_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// An announced size the download already passed was wrong: from then on the
// size is unknown rather than smaller than what arrived.
std::optional<uint64_t> shown_total(uint64_t done, std::optional<uint64_t> total) {
  if (total && done > *total) return std::nullopt;
  return total;
}

// "update-progress" {done, total} at once and then every period, until the
// download it races ends; a total of 0 when the size is unknown.
rt::Task<void> update_progress_ticker(Events events, net::DoneCounter done, uint64_t total,
                                      std::chrono::milliseconds period) {
  for (;;) {
    const uint64_t now = done->load(std::memory_order_relaxed);
    events.emit_raw(event::kUpdateProgress,
                    fmt::format("{{\"done\":{},\"total\":{}}}", now, shown_total(now, total).value_or(0)));
    co_await real_sleep(period);
  }
}

std::string channel_payload(uint64_t done, std::optional<uint64_t> total) {
  total = shown_total(done, total);
  return fmt::format("[{},{}]", done, total ? std::to_string(*total) : std::string("null"));
}

// "channel-progress" [received, size or null] as bytes arrive: the first
// block's at once, then at most one per period; the caller sends the last.
rt::Task<void> channel_progress_ticker(Events events, net::DoneCounter done, std::optional<uint64_t> total,
                                       std::chrono::milliseconds period, std::shared_ptr<uint64_t> sent) {
  const auto poll = std::min(period, std::chrono::milliseconds(10));
  std::optional<std::chrono::steady_clock::time_point> last;
  for (;;) {
    co_await real_sleep(poll);
    const uint64_t now = done->load(std::memory_order_relaxed);
    const auto at = std::chrono::steady_clock::now();
    if (now == *sent || (last && at - *last < period)) continue;
    events.emit_raw(event::kChannelProgress, channel_payload(now, total));
    *sent = now;
    last = at;
  }
}

// The download raced against its ticker, on a strand of its own.
rt::Task<Status> download_with(net::HttpClient* http, net::DownloadTarget target, net::DoneCounter done,
                               net::RequestOptions options, rt::Task<void> ticker) {
  auto raced = co_await (net::download_file_with_progress(*http, target, done, std::move(options)) || std::move(ticker));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return Error("the progress ended before the download");
}

struct Staged {
  fs::path dir;
  fs::path file;
};

}  // namespace

UpdateModule::UpdateModule(UpdateDeps deps) : deps_(std::move(deps)) {}

UpdateModule::~UpdateModule() { scope_.stop(std::chrono::seconds(10)); }

Result<std::shared_ptr<void>> UpdateModule::one_at_a_time() {
  if (installing_.exchange(true)) return busy_error();
  return std::shared_ptr<void>(nullptr, [this](void*) { installing_.store(false); });
}

rt::Task<Result<std::string>> UpdateModule::check_manual() {
  const std::string base = site_base(deps_.site);
  const std::string url = base + std::string(kStableFeed);
  log_debug(kLogTarget, "update check (manual) -> {}", url);
  auto feed = co_await net::get_json(*deps_.http, url, site_options(*deps_.http));
  if (!feed) co_return std::move(feed).error();
  const std::string latest = feed_text(*feed, "version");
  log_info(kLogTarget, "update check: current {}, latest {}", deps_.running_version, latest);
  if (!is_newer(latest, deps_.running_version)) co_return std::string("null");
  nlohmann::ordered_json out;
  out["version"] = latest;
  out["notes"] = feed_text(*feed, "notes");
  out["url"] = base;
  out["kind"] = install_kind(deps_.root, deps_.appimage ? deps_.appimage() : std::nullopt);
  co_return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

rt::Task<Status> UpdateModule::install_linux(const Job& job) {
  auto turn = one_at_a_time();
  if (!turn) co_return std::move(turn).error();
  const std::optional<std::string> appimage = deps_.appimage ? deps_.appimage() : std::nullopt;
  const std::string kind = install_kind(deps_.root, appimage);
  const auto file = package_file(kind);
  if (!file) co_return cannot_update_itself();
  auto key = parse_public_key(deps_.release_key);
  if (!key) co_return std::move(key).error().context("release key");
  const std::string base = site_base(deps_.site);

  // The list counts only when the release key signed it for a newer release.
  auto sums = co_await fetch_bytes(*deps_.http, base + std::string(kChecksums));
  if (!sums) co_return std::move(sums).error();
  auto sums_signature = co_await fetch_bytes(*deps_.http, base + std::string(kChecksumsSignature));
  if (!sums_signature) co_return std::move(sums_signature).error();
  auto comment = verify_minisign(*key, *sums_signature, *sums);
  if (!comment) co_return std::move(comment).error();
  // Signed as this very list, for a stable release: a developer build's list,
  // or another file the key signed, served in its place vouches for nothing.
  const auto signed_for = signed_version(*comment);
  if (signed_file(*comment) != kChecksums || !signed_for || !fits_channel("stable", *signed_for) ||
      !is_newer(*signed_for, deps_.running_version)) {
    log_warn(kLogTarget, "checksum list signed as \"{}\", running {}", *comment, deps_.running_version);
    co_return signature_mismatch();
  }
  const std::string listed = utf8_lossy(*sums);
  const auto digest = expected_digest(listed, *file);
  if (!digest) co_return Error(fmt::format("no checksum for {}", *file));

  auto make = [parent = deps_.staging_parent](std::stop_token) { return make_staging_dir(parent); };
  auto dir = co_await on_pool<fs::path>(scope_, std::move(make));
  if (!dir) co_return std::move(dir).error();
  const fs::path package = *dir / *file;

  Delivery d;
  d.url = base + *file;
  d.package = package;
  d.sha256 = *digest;
  d.size = listed_size(listed, *file);
  d.kind = kind;
  d.appimage = appimage;
  auto delivering = deliver(job, std::move(d));
  Status outcome = co_await std::move(delivering);

  // The folder was this attempt's alone: nothing in it serves a later one.
  auto clean = [dir = *dir](std::stop_token) -> Result<bool> {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return true;
  };
  (void)co_await on_pool<bool>(scope_, std::move(clean));
  co_return outcome;
}

rt::Task<Status> UpdateModule::deliver(const Job& job, Delivery d) {
  // The signed size when the list gives one; the site's word otherwise.
  std::optional<uint64_t> total = d.size;
  if (!total) total = co_await announced_size(*deps_.http, d.url);
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto sent = std::make_shared<uint64_t>(0);
  const bool channel = !d.signature.empty();
  net::DownloadTarget target;
  target.url = d.url;
  target.path = d.package;
  // The download stops at the signed size, else at the most a package may
  // be: an endless answer never fills the cache.
  target.size = d.size.value_or(kMaxPackageBytes);
  // Hashed as it streams: a package that differs from the list never lands.
  if (!channel) target.sha256 = d.sha256;
  net::RequestOptions options;
  options.https_only = true;
  auto ticker = channel ? channel_progress_ticker(deps_.events, done, total, deps_.channel_period, sent)
                        : update_progress_ticker(deps_.events, done, total.value_or(0), deps_.progress_period);
  auto racing = download_with(deps_.http, std::move(target), done, std::move(options), std::move(ticker));
  Status fetched = co_await rt::on_own_strand(std::move(racing));
  if (const uint64_t now = done->load(); channel && fetched && now != *sent)
    deps_.events.emit_raw(event::kChannelProgress, channel_payload(now, total));
  if (!fetched) {
    if (fetched.error().sys == std::errc::illegal_byte_sequence) co_return corrupted_error();
    co_return std::move(fetched).error();
  }

  if (channel) {
    // The package counts only when the release key signed it as this very
    // version; checked on the file that is then installed.
    auto check = [k = d.key, sig = d.signature, package = d.package](std::stop_token) -> Result<std::string> {
      return verify_minisign_file(k, sig, package);
    };
    auto comment = co_await on_pool<std::string>(scope_, std::move(check));
    if (!comment) co_return std::move(comment).error();
    // Signed as the very file this install takes, as this version, in the
    // channel's form: a checksum list, another kind's package or another
    // channel's build signed by the same key is refused.
    if (signed_version(*comment) != d.version || signed_file(*comment) != path_to_utf8(d.package.filename()) ||
        !fits_channel(d.channel, d.version)) {
      log_warn(kLogTarget, "channel {}: package signed as \"{}\", offered {} as {}", d.channel, *comment, d.version,
               path_to_utf8(d.package.filename()));
      co_return signature_mismatch();
    }
  } else {
    // Checked again just before it is handed to the installer.
    auto rehash = [package = d.package](std::stop_token stop) {
      return digest::file_hex(digest::Algo::sha256, package, stop);
    };
    auto again = co_await on_pool<std::string>(scope_, std::move(rehash));
    if (!again) co_return std::move(again).error();
    if (*again != d.sha256) co_return corrupted_error();
    log_info(kLogTarget, "linux update: {} downloaded, installing ({})", path_to_utf8(d.package.filename()), d.kind);
  }
  if (job.cancelled()) co_return Error::stopped();
  if (d.kind == "appimage") {
    auto swap = [appimage = d.appimage, package = d.package](std::stop_token) -> Result<bool> {
      if (Status s = replace_appimage(appimage, package); !s) return std::move(s).error();
      return true;
    };
    auto swapped = co_await on_pool<bool>(scope_, std::move(swap));
    if (!swapped) co_return std::move(swapped).error();
    co_return Status{};
  }
  auto installing = install_with_pkexec(deps_.pkexec, d.kind, d.package);
  co_return co_await std::move(installing);
}

rt::Task<Result<std::optional<ChannelRelease>>> UpdateModule::channel_check(std::string channel) {
  const std::string url = channel_feed_url(deps_.site, channel);
  auto feed = co_await net::get_json(*deps_.http, url, site_options(*deps_.http));
  if (!feed) co_return std::move(feed).error();
  const std::optional<std::string> appimage = deps_.appimage ? deps_.appimage() : std::nullopt;
  auto release = channel_release(*feed, install_kind(deps_.root, appimage));
  if (!release) co_return std::move(release).error();
  auto applies = channel_applies(deps_.running_version, release->version);
  if (!applies) co_return std::move(applies).error();
  if (!*applies) co_return std::optional<ChannelRelease>();
  co_return std::optional<ChannelRelease>(std::move(*release));
}

std::string UpdateModule::channel_update_json(const std::optional<ChannelRelease>& release,
                                              const std::string& current) {
  if (!release) return "null";
  nlohmann::ordered_json out;
  out["version"] = release->version;
  out["current"] = current;
  out["notes"] = release->notes;
  out["date"] = release->date ? nlohmann::ordered_json(*release->date) : nlohmann::ordered_json(nullptr);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

rt::Task<Result<bool>> UpdateModule::channel_install(std::string channel, const Job& job) {
  auto turn = one_at_a_time();
  if (!turn) co_return std::move(turn).error();
  auto offered = co_await channel_check(channel);
  if (!offered) co_return std::move(offered).error();
  if (!*offered) co_return false;
  const ChannelRelease release = std::move(**offered);
  auto key = parse_public_key(deps_.release_key);
  if (!key) co_return std::move(key).error().context("release key");
  const std::optional<std::string> appimage = deps_.appimage ? deps_.appimage() : std::nullopt;
  const std::string kind = install_kind(deps_.root, appimage);
  if (!package_file(kind)) co_return cannot_update_itself();
  log_info(kLogTarget, "channel {}: installing {}", channel, release.version);

  auto make = [parent = deps_.staging_parent](std::stop_token) { return make_staging_dir(parent); };
  auto dir = co_await on_pool<fs::path>(scope_, std::move(make));
  if (!dir) co_return std::move(dir).error();
  const fs::path package = *dir / *package_file(kind);

  Delivery d;
  d.url = release.url;
  d.package = package;
  d.signature = release.signature;
  d.version = release.version;
  d.channel = channel;
  d.kind = kind;
  d.appimage = appimage;
  d.key = *key;
  auto delivering = deliver(job, std::move(d));
  Status outcome = co_await std::move(delivering);

  auto clean = [dir = *dir](std::stop_token) -> Result<bool> {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return true;
  };
  (void)co_await on_pool<bool>(scope_, std::move(clean));
  if (!outcome) co_return std::move(outcome).error();
  co_return true;
}

struct UpdateModule::Commands {
  static rt::Task<void> check_update_manual(UpdateModule* self, Invocation& inv, Job& job) {
    auto out = co_await self->check_manual();
    respond_raw(inv, job, std::move(out));
  }

  static rt::Task<void> install_update_linux(UpdateModule* self, Invocation& inv, Job& job) {
    Status s = co_await self->install_linux(job);
    if (!s && job.stopped_by(s.error())) co_return;
    answer(inv, std::move(s));
  }

  static rt::Task<void> channel_check(UpdateModule* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::ChannelCheck>(inv);
    if (!a) co_return;
    auto offered = co_await self->channel_check(a->channel);
    if (!offered) {
      respond_raw(inv, job, std::move(offered).error());
      co_return;
    }
    inv.responder.resolve_raw(channel_update_json(*offered, self->deps_.running_version));
  }

  static rt::Task<void> channel_install(UpdateModule* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::ChannelInstall>(inv);
    if (!a) co_return;
    auto installed = co_await self->channel_install(a->channel, job);
    if (!installed) {
      if (job.stopped_by(installed.error())) co_return;
      answer(inv, Status(std::move(installed).error()));
      co_return;
    }
    if (!*installed) {
      // The user's choice of channel, not a fault: answered, not logged.
      inv.responder.reject("No build to download");
      co_return;
    }
    if (!self->deps_.restart) {
      answer(inv, Status(Error(tr("Aktualizace je nainstalovaná, spusť launcher znovu",
                                  "The update is installed, start the launcher again"))));
      co_return;
    }
    log_info(kLogTarget, "restarting into the new build");
    self->deps_.restart();
    // The page follows the install through its events; this answer may never arrive.
    inv.responder.resolve(nullptr);
  }
};

void UpdateModule::register_commands(Dispatcher& d) {
  d.add("check_update_manual",
        task([this](Invocation& inv, Job& job) { return Commands::check_update_manual(this, inv, job); }));
  d.add("install_update_linux",
        task([this](Invocation& inv, Job& job) { return Commands::install_update_linux(this, inv, job); }));
  d.add("channel_check", task([this](Invocation& inv, Job& job) { return Commands::channel_check(this, inv, job); }));
  d.add("channel_install",
        task([this](Invocation& inv, Job& job) { return Commands::channel_install(this, inv, job); }));
}

}  // namespace zarvo::update
