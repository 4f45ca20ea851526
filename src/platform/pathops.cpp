/*
 * Answers the page's path operations and decides whether a file is opened or merely revealed.
 * path_operation() takes the list "paths" for join and resolve, and the text "path" for other
 * operations. The work is on the text alone, apart from reading the working directory for a
 * relative resolve, so links are not followed and a result need not exist.
 */
#include "platform/pathops.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "settings/settings.hpp"

namespace zarvo::platform {

namespace fs = std::filesystem;

namespace {

Result<std::string> string_arg(const Json& args, std::string_view op, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return Error(tr(fmt::format("plugin:path|{}: chybí text {}", op, key),
                  fmt::format("plugin:path|{}: missing text {}", op, key)));
}

Result<fs::path> joined(const Json& args, std::string_view op) {
  if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
    return Error(tr(fmt::format("plugin:path|{}: chybí seznam paths", op),
                    fmt::format("plugin:path|{}: missing list paths", op)));
  fs::path out;
  for (const auto& p : args["paths"]) {
    if (!p.is_string())
      return Error(tr(fmt::format("plugin:path|{}: cesty musí být texty", op),
                      fmt::format("plugin:path|{}: paths must be texts", op)));
    // An absolute part replaces what came before it: "/a" then "/b" gives "/b", while "a" then "b"
    // gives "a/b". An empty list gives an empty path.
    out /= p.get<std::string>();
  }
  return out;
}

}  // namespace

Result<Json> path_operation(std::string_view op, const Json& args) {
  if (op == "join") return Json(ZV_TRY(joined(args, op)).string());
  if (op == "resolve") {
    fs::path p = ZV_TRY(joined(args, op));
    if (p.is_relative()) {
      std::error_code ec;
      p = fs::current_path(ec) / p;
    }
    // In "/w", the parts "a" and "../b" become "/w/a/../b" and then "/w/b".
    return Json(p.lexically_normal().string());
  }
  // Read before the operation is known, so an unknown one without a path reports the missing text
  // first.
  fs::path p = ZV_TRY(string_arg(args, op, "path"));
  if (op == "normalize") return Json(p.lexically_normal().string());
  if (op == "is_absolute") return Json(p.is_absolute());
  if (op == "dirname") {
    // "a" has no parent, and "/" is its own parent; both are errors.
    if (!p.has_parent_path() || p.parent_path() == p)
      return Error(tr("Cesta nemá nadřazenou složku", "The path has no parent folder"));
    return Json(p.parent_path().string());
  }
  if (op == "extname") {
    auto ext = p.filename().extension().string();
    // "a." yields just "." and ".profile" yields nothing, so both count as having no extension;
    // "a.tar.gz" gives "gz".
    if (ext.size() < 2) return Error(tr("Cesta nemá příponu", "The path has no extension"));
    return Json(ext.substr(1));
  }
  if (op == "basename") {
    std::string name = p.filename().string();
    // "/a/b/" has an empty last component, so the name "b" comes from its parent.
    if (name.empty() && p.has_parent_path()) name = p.parent_path().filename().string();
    if (name.empty()) return Error(tr("Cesta nemá jméno souboru", "The path has no file name"));
    if (args.contains("ext") && args["ext"].is_string()) {
      std::string ext = args["ext"].get<std::string>();
      // The ending is cut literally: "a.png" loses ".png" to become "a", but "png" leaves "a.". A
      // name equal to the ending stays whole.
      if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    }
    return Json(name);
  }
  return Error(tr(fmt::format("Operace plugin:path|{} není k dispozici", op),
                  fmt::format("plugin:path|{} is not available", op)));
}

// Folders open whatever their name. Files open only with a listed extension in either case:
// "x.TXT" opens, while "x.sh" and a name without an extension are revealed.
OpenAction open_action_for(std::string_view path, bool is_directory) {
  if (is_directory) return OpenAction::Open;
  static constexpr std::array<std::string_view, 21> kOpenable = {
      "png", "jpg", "jpeg", "gif", "webp", "bmp", "mp4", "mkv", "webm", "mov", "avi",
      "m4v", "mp3", "ogg", "oga", "opus", "wav", "flac", "m4a", "txt", "log"};
  std::string ext = fs::path(std::string(path)).extension().string();
  if (ext.size() < 2) return OpenAction::Reveal;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kOpenable.begin(), kOpenable.end(), ext) != kOpenable.end() ? OpenAction::Open
                                                                                : OpenAction::Reveal;
}

}  // namespace zarvo::platform
