#include "content/catalog_http.hpp"

#include <boost/system/system_error.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::content::detail {

namespace {
constexpr std::string_view kNetTarget = "zarvo_client_lib::net";

// How long the answer asks us to wait before the attempt after `attempt`
// (1-based); nothing when it asks for longer than we are willing to wait.
std::optional<std::chrono::nanoseconds> wait_for(const net::HttpResponse& r, int attempt) {
  auto it = r.headers.find("retry-after");
  if (it != r.headers.end()) {
    auto asked = net::parse_retry_after(it->second, clock().wall());
    if (asked) {
      if (*asked > kMaxCatalogWait) return std::nullopt;
      return std::chrono::nanoseconds(*asked);
    }
  }
  return std::chrono::seconds(1) * (1 << (attempt - 1));
}
}  // namespace

bool is_https(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

rt::Task<Result<net::HttpResponse>> catalog_send(CatalogCall call) {
  const std::string what = call.method + " " + call.url;
  if (!is_https(call.url))
    co_return Error(tr("Katalog je dostupný jen přes https", "The catalogue is only reachable over https"))
        .context(what);
  for (int attempt = 1;; ++attempt) {
    net::HttpRequest req;
    req.method = call.method;
    req.url = call.url;
    req.headers = call.headers;
    if (!call.body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = call.body;
    }
    net::RequestOptions options = net::document_options();
    options.max_body_bytes = kCatalogBodyCap;
    options.https_only = true;
    options.follow_redirects = call.follow_redirects;
    auto resp = co_await net::send(std::move(req), std::move(options));
    if (!resp) {
      Error e = std::move(resp).error().context(what);
      log_warn(kNetTarget, "{}", e.render());
      co_return e;
    }
    log_debug(kNetTarget, "{} -> {}", what, net::status_text(resp->status));
    const bool busy = resp->status == 429 || resp->status == 503;
    if (!busy || attempt > kCatalogRetries) co_return std::move(*resp);
    auto wait = wait_for(*resp, attempt);
    if (!wait) co_return std::move(*resp);
    try {
      co_await rt::sleep_for(*wait);
    } catch (const boost::system::system_error&) {
      Error e("canceled");
      e.canceled = true;
      co_return std::move(e).context(what);
    }
  }
}

}  // namespace zarvo::content::detail
