// Pictures from other hosts for the page, handed over as data addresses.
#include <openssl/evp.h>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "downloads/downloads.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

// A picture the page waits for; a crawling server must not keep it waiting.
constexpr std::chrono::seconds kImageTimeout{30};

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> data_url(std::string_view bytes) {
  auto type = image_type_of(bytes);
  if (!type) return Error(tr("Adresa nevede na obrázek", "The address doesn't lead to a picture"));
  return "data:image/" + *type + ";base64," + base64(bytes);
}

Result<std::string> read_local_image(const std::filesystem::path& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxImageBytes) return Error(tr("Obrázek je příliš velký", "The picture is too large"));
  auto bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  return data_url(*bytes);
}

}  // namespace

std::optional<std::string> image_type_of(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

rt::Task<Result<std::string>> DownloadsModule::fetch_image_data_url(std::string url) {
  std::optional<std::filesystem::path> local;
  if (deps_.local_image) {
    const LocalImageLookup& lookup = deps_.local_image;
    auto find = [&lookup, &url] { return lookup(url); };
    local = co_await rt::run_blocking(find);
  }
  if (local) {
    // run_blocking needs a default-constructible value.
    // Captures by reference only: rt::run_blocking's closure is a temporary inside
    // co_await, which g++ 12 destroys twice when it owns heap memory.
    const std::filesystem::path& path = *local;
    auto reader = [&path] { return std::optional<Result<std::string>>(read_local_image(path)); };
    auto read = co_await rt::run_blocking(reader);
    co_return std::move(*read);
  }

  // Named first: g++ 12 mishandles aggregate temporaries inside co_await expressions.
  net::HttpRequest request;
  request.url = url;
  net::RequestOptions options;
  options.max_body_bytes = kMaxImageBytes;
  options.within(kImageTimeout);
  net::HttpClient& client = *deps_.http;
  auto resp = co_await client.send(std::move(request), options);
  if (!resp) co_return std::move(resp).error();
  if (resp->status < 200 || resp->status > 299) {
    Error e(tr("Obrázek se nepodařilo stáhnout (" + net::status_text(resp->status) + ")",
               "Couldn't download the picture (" + net::status_text(resp->status) + ")"));
    e.http_status = resp->status;
    co_return e;
  }
  co_return data_url(resp->body);
}

}  // namespace zarvo
