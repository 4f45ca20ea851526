#pragma once
// The program's own updates, a module the App owns: the stable release
// checked against the running build and installed the way this copy was
// installed (check_update_manual, install_update_linux), and the developer
// and stable channels, offered whenever their build differs and restarted
// into (channel_check, channel_install). Nothing installs unless the release
// key's signature and the checksum list vouch for it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_module.hpp"
#include "commands/events.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "update/feed.hpp"
#include "update/release.hpp"

namespace zarvo {
class Dispatcher;
class Job;
namespace net {
class HttpClient;
}
}  // namespace zarvo

namespace zarvo::update {

// The maker's release key (minisign public key), which the App hands the
// module; a build of the program trusts no other.
extern const char* const kReleaseKey;

// The most bytes a package may bring when no signed size is known.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{512} << 20;

struct UpdateDeps {
  // Required: the client every request goes through.
  net::HttpClient* http = nullptr;
  Events events;
  // The running build's version.
  std::string running_version;
  // The download site's base address (https, path "/zarvo/").
  std::string site;
  // The minisign public key releases are signed with (key file text or its
  // base64 line).
  std::string release_key;
  // pkexec, by absolute path only.
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // Stands for "/" where the package databases are looked up.
  std::filesystem::path root = "/";
  // The APPIMAGE variable, read at each use; none when unset.
  std::function<std::optional<std::string>()> appimage;
  // Where each attempt makes its private staging folder (the user's cache).
  std::filesystem::path staging_parent;
  // Restarts the program into the build now installed; none: a channel
  // install fails after installing, asking for a manual restart.
  std::function<void()> restart;
  // "update-progress" period, and the shortest gap between "channel-progress"
  // events (the first and the last always go out).
  std::chrono::milliseconds progress_period{250};
  std::chrono::milliseconds channel_period{100};
};

class UpdateModule final : public Service, public CommandModule {
 public:
  explicit UpdateModule(UpdateDeps deps);
  ~UpdateModule() override;
  UpdateModule(const UpdateModule&) = delete;
  UpdateModule& operator=(const UpdateModule&) = delete;

  // check_update_manual, install_update_linux, channel_check, channel_install.
  void register_commands(Dispatcher& dispatcher) override;

  std::string_view service_name() const override { return "update"; }
  bool stop(std::chrono::milliseconds limit) override { return scope_.stop(limit); }

  // The ManualUpdate {version, notes, url, kind} as JSON text, or "null".
  rt::Task<Result<std::string>> check_manual();
  // Downloads, verifies and installs the stable release's package.
  rt::Task<Status> install_linux(const Job& job);
  // The build a channel offers, or none when it is the running one.
  rt::Task<Result<std::optional<ChannelRelease>>> channel_check(std::string channel);
  // The ChannelUpdate {version, current, notes, date} as JSON text, or "null".
  static std::string channel_update_json(const std::optional<ChannelRelease>& release, const std::string& current);
  // Downloads, verifies and installs the channel's build; true when it did
  // (the caller restarts), false when the channel offers none.
  rt::Task<Result<bool>> channel_install(std::string channel, const Job& job);

  struct Commands;

 private:
  // "An update is already running" while another install holds it.
  Result<std::shared_ptr<void>> one_at_a_time();

  // One package on its way in: downloaded into its private folder, checked
  // (its SHA-256 from the signed list, or the release key's signature of
  // this version) and installed the way this copy was installed.
  struct Delivery {
    std::string url;
    std::filesystem::path package;
    std::string kind;
    std::optional<std::string> appimage;
    std::string sha256;     // the stable release
    std::optional<uint64_t> size;  // the stable package's, from the signed list
    std::string signature;  // a channel's build: its minisign signature text
    std::string version;
    std::string channel;
    PublicKey key;
  };
  rt::Task<Status> deliver(const Job& job, Delivery d);

  UpdateDeps deps_;
  std::atomic<bool> installing_{false};
  // Last: it stops before the members its work uses go.
  rt::TaskScope scope_{"update"};
};

}  // namespace zarvo::update
