#pragma once
// Addresses of outside services, by role. An Endpoints value starts from the
// production table; the App builds the process's one (adding the JSON file of
// overrides ({"role": "url", ...}) named in ZARVO_ENDPOINTS_FILE, which only
// tests set) and hands it to every module in its dependencies. Tests build
// their own. The file may also hold "connectTo": {"host:port":
// "127.0.0.1:port", ...}, so that absolute addresses inside documents (pack
// files on a CDN) reach a loopback fake unchanged; the HTTP client alone
// decides when it applies.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

class Endpoints {
 public:
  using ConnectTo = std::vector<std::pair<std::string, std::string>>;

  // The production table.
  Endpoints() = default;

  // The production table with the overrides of ZARVO_ENDPOINTS_FILE when it
  // is set. ok is false (and the value the production table) when the file
  // cannot be read or names an unknown role.
  struct Loaded;
  static Loaded from_env();
  // The same for a named file.
  static Loaded from_file(const std::filesystem::path& file);

  // The address for a role; an unknown role is a programming error (throws).
  std::string at(std::string_view role) const;

  // This value with role pointed elsewhere (tests and the overrides file);
  // an unknown role throws.
  Endpoints& set(std::string_view role, std::string url);
  // This value with host:port reached at target (see ConnectTo above).
  Endpoints& connect(std::string host_port, std::string target);

  // The connect-to map, for the HTTP client.
  ConnectTo connect_to() const { return {connect_to_.begin(), connect_to_.end()}; }

  // Every role with its production value, in table order.
  static std::vector<std::pair<std::string, std::string>> defaults();

 private:
  std::map<std::string, std::string, std::less<>> overrides_;
  std::map<std::string, std::string, std::less<>> connect_to_;
};

struct Endpoints::Loaded {
  Endpoints endpoints = {};
  bool ok = true;
};

}  // namespace zarvo
