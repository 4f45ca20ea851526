#pragma once
// The name and pictures of the game update ("drop") each release belongs to,
// drawn from the launcher-content feed, a built-in table and the maker's
// title-art list; built once per module (the App keeps one for the process).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/command_module.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
}

namespace zarvo::art {

struct VersionArt {
  std::string name;
  std::string image;
  std::optional<std::string> wide;
  std::optional<std::string> hd;
  bool operator==(const VersionArt&) const = default;
};

using ArtMap = std::map<std::string, VersionArt>;

// The update name in a release note's short text, or empty.
std::string headline_name(const std::string& short_text);

// "1.21.4" -> "1.21".
std::string split_version(const std::string& version);

// The map from the three documents (news and art.json may be null when they
// could not be had). content_base: launcher-content base without a trailing
// slash; art_base: title-art base with one.
ArtMap build_art_map(const Json& patch_notes, const Json& news, const Json& art_list,
                     const std::string& content_base, const std::string& art_base);

// {"<version>": {"name","image","wide","hd"}, ...} as JSON text.
std::string encode_art_map(const ArtMap& map);

// The map behind the version_art command, built from the documents at the
// endpoints table's addresses on first use and then kept.
class ArtModule : public CommandModule, public std::enable_shared_from_this<ArtModule> {
 public:
  // Fetches its documents through http, which outlives the module, from the
  // addresses of endpoints ("mojang.launcher_content", "zarvo.art").
  static std::shared_ptr<ArtModule> create(net::HttpClient& http, Endpoints endpoints);
  ArtModule(const ArtModule&) = delete;
  ArtModule& operator=(const ArtModule&) = delete;

  // The command's work: the kept map, or a fresh build. Calls that arrive
  // during a build wait for its answer (no lock is held while its documents
  // are fetched); a failed build keeps nothing.
  rt::Task<Result<std::string>> version_art();

  // version_art.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  struct Flight;
  class Landing;
  ArtModule(net::HttpClient& http, Endpoints endpoints) : http_(http), endpoints_(std::move(endpoints)) {}

  net::HttpClient& http_;
  const Endpoints endpoints_;
  std::mutex mutex_;  // never held across a request
  ArtMap map_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace zarvo::art
