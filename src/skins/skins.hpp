#pragma once
// Skins and capes of the user's accounts, the local skin library and the skin
// lookup of other players. Accounts and the social service are reached only
// through the two ports below, so this module builds without them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/module_clock.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
class SettingsStore;
}

namespace zarvo::skins {

// What the skin operations need of one stored account. The token is only ever
// put into an Authorization header.
struct SkinAccount {
  std::string id;
  std::string kind;  // "msa" for a Microsoft account
  std::string username;
  std::string uuid;
  std::string access_token;
  std::string skin_url;
  std::string skin_variant;
  bool microsoft() const { return kind == "msa"; }
};

// The accounts module, as far as skins need it.
struct AccountPort {
  // The account with that id whose token can be used now (a refresh when due).
  std::function<rt::Task<Result<SkinAccount>>(std::string id)> fresh;
  // Stores url and variant as the account's skin; answers the updated account.
  std::function<Result<SkinAccount>(const std::string& id, const std::string& url, const std::string& variant)>
      save_skin;
};
// Answers every request with the texts of a missing account.
AccountPort no_accounts();

// The social service, as far as skins need it. Defaults do nothing.
struct SocialPort {
  // The local cached file behind a social-service skin address, when there is one.
  std::function<std::optional<std::filesystem::path>(const std::string& url)> skin_cache_path;
  // Publishes an offline account's skin; failures are the social module's to log.
  std::function<rt::Task<void>(SkinAccount account)> sync_skin;
  // Forgets the cached list of skins, so the next read asks the service.
  std::function<void()> clear_skins_cache;
};
// The social service's defaults. skin_cache_path is the local skin cache of
// the settings' data folder (local_skin_file); the others do nothing.
SocialPort no_social(const SettingsStore& settings, Endpoints endpoints);
// <data>/skins/<file> for a skin address of the social service (its current
// or former host) whose file is there, so offline skins show without a
// request; none otherwise. The hosts are the endpoints "zarvo.skins" and
// "torvane.skins".
std::optional<std::filesystem::path> local_skin_file(const Endpoints& endpoints, const std::filesystem::path& data,
                                                     const std::string& url);

inline constexpr uint64_t kMaxSkinBytes = 65536;

// The user-facing text of a picture that is not an acceptable skin; none when fine.
std::optional<std::string> validate_skin_png(std::string_view png);

// Reads a file the page named: it must be a regular file (never a device, a
// pipe or a link to one) and is read with a cap just above the skin limit, so
// that an oversized file still fails with the size text. The library's own
// pictures are read without following a link.
Result<std::string> read_skin_file(const std::filesystem::path& path, bool follow_links = true);

std::string md5_hex(std::string_view bytes);
// "slim" exactly when the word is slim in any case, else "classic".
std::string library_variant(std::string_view word);

// One library entry as stored in skin-library/index.json.
struct SkinEntry {
  std::string id;
  std::string name;
  std::string variant;
  int64_t added = 0;
  bool operator==(const SkinEntry&) const = default;
};

struct CapeInfo {
  std::string id, alias, url;
  bool active = false;
};
std::vector<CapeInfo> collect_cape_infos(const Json& capes);
// A JSON array of objects keyed id, alias, url, active in that order.
std::string cape_infos_json(const std::vector<CapeInfo>& capes);

// (url, variant) of the profile's worn skin; empty url: the default skin.
std::pair<std::string, std::string> active_skin_of_profile(const Json& profile);

struct PlayerSkin {
  std::string png;
  std::string variant;  // "classic" or "slim"
};

class SkinLibrary;

class SkinsModule final : public CommandModule, public std::enable_shared_from_this<SkinsModule> {
 public:
  // settings: the data folder of the skin library and the skin cache;
  // outlives the module. Without a social port, no_social(settings).
  // endpoints: the game's services and the skin hosts.
  // Requests go through http, which outlives the module. clock: the time a
  // library entry is added and the pause before a rate-limited profile is
  // asked again; outlives the module.
  static std::shared_ptr<SkinsModule> create(SettingsStore& settings, net::HttpClient& http, Endpoints endpoints,
                                             AccountPort accounts = no_accounts());
  static std::shared_ptr<SkinsModule> create(SettingsStore& settings, net::HttpClient& http, Endpoints endpoints,
                                             AccountPort accounts, SocialPort social, Clock& clock = real_clock());
  ~SkinsModule();

  // Binding for the App once the accounts and social modules exist; before
  // the first command.
  void set_accounts(AccountPort accounts) { accounts_ = std::move(accounts); }
  void set_social(SocialPort social) { social_ = std::move(social); }

  // The skin library of the current data folder.
  std::vector<SkinEntry> load_library();
  // A JSON array (text) of the entries whose picture exists, keyed id, name,
  // variant, added, file in that order.
  std::string list_library();
  Result<std::string> add_png(std::string_view png, std::string_view name, std::string_view variant_word);
  Status rename(const std::string& id, std::string_view name);
  Status remove(const std::string& id);
  Result<std::string> read_base64(const std::string& id);

  rt::Task<Status> upload_account_skin(std::string account_id, std::string png, std::string variant_word);
  rt::Task<Status> apply_library_skin(std::string account_id, std::string entry_id);
  rt::Task<Result<std::vector<CapeInfo>>> get_capes(std::string account_id);
  rt::Task<Status> set_cape(std::string account_id, std::optional<std::string> cape);
  rt::Task<Status> reset_skin(std::string account_id);
  rt::Task<Result<PlayerSkin>> fetch_player_skin(std::string name);
  rt::Task<Result<std::string>> add_current(std::string account_id, std::string name);

  // The operations behind the page's commands that are more than one call
  // above; a page command and any other caller (a route of the in-game
  // bridge) call the same function with the arguments decoded.
  // skinlib_add_file: the picture file the caller named into the library; its id.
  Result<std::string> add_file(const std::filesystem::path& path, std::string_view name, std::string_view variant_word);
  // skinlib_save: a picture into the library, worn by the account when one is
  // named (the cached list of skins is then forgotten); its id.
  rt::Task<Result<std::string>> save_to_library(std::string png, std::string name, std::string variant_word,
                                                std::optional<std::string> account_id);
  // upload_skin: the picture file the caller named, worn by the account.
  rt::Task<Status> upload_skin_file(std::string account_id, std::filesystem::path path, std::string variant_word);
  // skin_from_player: another player's skin, worn by the account.
  rt::Task<Status> wear_player_skin(std::string account_id, std::string player);
  // skinlib_add_player: another player's skin into the library, named `name`
  // (or the player's name when that is blank); its id.
  rt::Task<Result<std::string>> add_player(std::string player, std::string name);

  // skinlib_*, get_capes, set_cape, upload_skin, reset_skin, skin_from_player.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  SkinsModule(SettingsStore& settings, net::HttpClient& http, Endpoints endpoints, AccountPort accounts,
              SocialPort social, Clock& clock);
  SettingsStore& settings_;
  net::HttpClient& http_;
  const Endpoints endpoints_;
  Clock& clock_;
  std::shared_ptr<SkinLibrary> library();

  AccountPort accounts_;
  SocialPort social_;
  std::mutex library_mutex_;
  std::shared_ptr<SkinLibrary> library_;
};

}  // namespace zarvo::skins
