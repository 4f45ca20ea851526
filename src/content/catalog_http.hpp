#pragma once
// The transport both catalogue clients share: https only, capped bodies, a
// 429 or 503 retried after its Retry-After, one DEBUG line per answer.
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"

namespace zarvo::content::detail {

// Catalogue documents are small; search pages and version lists stay far below.
inline constexpr uint64_t kCatalogBodyCap = 8u * 1024 * 1024;
// A busy catalogue is asked again at most this often, and only when it asks
// for a pause no longer than kMaxCatalogWait.
inline constexpr int kCatalogRetries = 2;
inline constexpr std::chrono::seconds kMaxCatalogWait{30};

struct CatalogCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as application/json when not empty
  bool follow_redirects = true;
};

// The final answer (any status) or the transport's error with "{METHOD} {url}"
// as its context. A URL that is not https fails before anything is sent.
rt::Task<Result<net::HttpResponse>> catalog_send(net::HttpClient& http, CatalogCall call);

// "https://" at the start, in any letter case.
bool is_https(std::string_view url);

}  // namespace zarvo::content::detail
