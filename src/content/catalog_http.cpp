/*
 * Turns a CatalogCall into an HTTP request, sends it and logs how it ended. catalog_send refuses a
 * URL that is not https before it builds anything, then adds the body cap and the retry policy to
 * the options and hands both to net::send. Whatever status arrives counts as success here; judging
 * it is left to the caller.
 */
#include "content/catalog_http.hpp"

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::content::detail {

namespace {
constexpr std::string_view kNetTarget = "zarvo_client_lib::net";

// A busy catalogue is asked again after its Retry-After, else after 1 s and
// then 2 s; a longer pause than we wait leaves its answer as it is.
net::RetryPolicy catalog_retry() {
  // attempts includes the first try, so two retries mean at most three requests.
  net::RetryPolicy p;
  p.attempts = 1 + kCatalogRetries;
  p.max_wait = kMaxCatalogWait;
  p.longer_gives_up = true;
  return p;
}
}  // namespace

bool is_https(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

rt::Task<Result<net::HttpResponse>> catalog_send(net::HttpClient& http, CatalogCall call) {
  // Holds just the method and the URL, so headers such as the API key stay out of the error
  // context and the log lines.
  const std::string what = call.method + " " + call.url;
  if (!is_https(call.url))
    co_return Error(tr("Katalog je dostupný jen přes https", "The catalogue is only reachable over https"))
        .context(what);
  net::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  req.headers = std::move(call.headers);
  if (!call.body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(call.body);
  }
  net::RequestOptions options = net::document_options(http);
  options.max_body_bytes = kCatalogBodyCap;
  options.https_only = true;
  options.follow_redirects = call.follow_redirects;
  options.retry = catalog_retry();
  auto resp = co_await net::send(http, std::move(req), std::move(options));
  if (!resp) {
    Error e = std::move(resp).error().context(what);
    log_warn(kNetTarget, "{}", e.render());
    co_return e;
  }
  log_debug(kNetTarget, "{} -> {}", what, net::status_text(resp->status));
  co_return std::move(*resp);
}

}  // namespace zarvo::content::detail
