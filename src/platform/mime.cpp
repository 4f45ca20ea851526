/*
 * Picks a content type in two steps: a known extension wins outright, otherwise the first bytes
 * are tried against signatures in order. The returned views point at string literals, so they
 * outlive the call.
 */
#include "platform/mime.hpp"

#include <array>
#include <cctype>
#include <string>

namespace zarvo::platform {

namespace {

// Only the part after the last slash counts, so "a.b/c" has no extension.
std::string lower_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// A head shorter than the signature simply compares unequal.
bool starts(std::string_view head, std::string_view sig) { return head.substr(0, sig.size()) == sig; }

}  // namespace

std::string_view mime_type_for(std::string_view path, std::string_view head) {
  const std::string ext = lower_extension(path);
  // Types that must be exact for the webview to run or style the page.
  struct ByName {
    std::string_view ext, mime;
  };
  static constexpr std::array<ByName, 9> kByName{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"mp4", "video/mp4"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& b : kByName)
    if (ext == b.ext) return b.mime;

  using namespace std::string_view_literals;
  if (starts(head, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  // Bytes 4 to 7 hold the RIFF size, so the format name sits at 8. The length test also keeps
  // substr(8) from throwing.
  if (head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WAVE") return "audio/wav";
  if (starts(head, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return "image/gif";
  // The sv suffix keeps the NUL bytes; as a plain literal this would be an empty signature that
  // matches everything.
  if (starts(head, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts(head, "wOFF")) return "font/woff";
  if (starts(head, "wOF2")) return "font/woff2";
  if (starts(head, "\x00\x01\x00\x00"sv) || starts(head, "true")) return "font/ttf";
  if (starts(head, "OTTO")) return "font/otf";
  if (starts(head, "ID3")) return "audio/mpeg";
  // Eleven set bits start an MPEG audio frame: ff fb matches, while ff d8 leaves 0xc0 after the
  // mask and does not.
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
      (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0)
    return "audio/mpeg";
  if (starts(head, "OggS")) return "audio/ogg";
  if (starts(head, "fLaC")) return "audio/flac";
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return "video/mp4";
  // Matroska shares this signature, so mkv files are also reported as video/webm.
  if (starts(head, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace zarvo::platform
