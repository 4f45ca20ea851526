#pragma once
// The user's accounts: Microsoft accounts signed in by device code through
// Xbox Live to the game's services, and offline names. They live in
// <data>/accounts.json (mode 0600) behind one store, so a refresh, a sign-in
// and the page's changes never lose each other's write. Tokens never leave
// this module except through get_fresh_account / fresh_active_session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_module.hpp"
#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "core/state_file.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
class SettingsStore;
struct Settings;
}

namespace zarvo::accounts {

struct Account {
  std::string id;           // "msa-<profile id>" or "offline-<offline uuid>"
  std::string kind;         // "msa" or "offline"
  std::string username;
  std::string uuid;         // 32 lower-case hex digits
  std::string accessToken;  // game token; "0" for offline accounts
  std::string refreshToken;
  int64_t expiresAt = 0;    // Unix seconds from which accessToken counts as expired
  std::string xuid;
  std::string skinUrl;
  std::string skinVariant;
  bool operator==(const Account&) const = default;
};

struct AccountStore {
  std::string active;
  std::vector<Account> accounts;
  bool operator==(const AccountStore&) const = default;
};

// The file's layout: keys sorted, two-space indent. A record that cannot be
// decoded is skipped with a WARN; a file whose outer shape is wrong (or that
// repeats a key) is not decodable at all and is kept aside by the store.
struct AccountStoreCodec {
  static AccountStore fresh() { return {}; }
  static std::string encode(const AccountStore& store);
  static Result<AccountStore> decode(const Json& json);
};

// The page's view of one account, without tokens: the compact object
// {id, kind, username, uuid, skinUrl, skinVariant, active}.
std::string account_info_json(const Account& account, bool active);

// 32 hex digits: MD5 of "OfflinePlayer:<name>" as a version 3 UUID.
std::string offline_uuid(std::string_view name);

// True when the game token carries the Java Edition profile claim. Read
// without checking any signature: a hint for whether to refresh early, never
// a security decision.
bool token_has_java_profile(std::string_view token);

// The settings' msClientId when set, else the product's own id.
// The Microsoft application id the settings name, else the product's own.
std::string ms_client_id(const Settings& settings);

// What accounts need of the social service. Each defaults to doing nothing
// until the social service installs its own.
struct SocialHooks {
  // The active account changed (or a sign-in completed): follow it.
  std::function<void()> account_changed;
};

// The game identity of an account, ready to use now.
struct Session {
  std::string kind;  // "msa" or "offline"
  std::string uuid;
  std::string name;
  std::string access_token;
};

class Accounts final : public Service, public CommandModule {
 public:
  // list_accounts, add_offline_account, set_active_account, remove_account,
  // ms_login_start, ms_login_poll, ms_login_cancel.
  void register_commands(Dispatcher& dispatcher) override;

  // settings: where accounts.json lives (the data folder) and the Microsoft
  // application id; http: where the sign-in requests go; clock: what the
  // sign-in's polls wait on and the tokens' lifetimes are read from. All
  // outlive the module. endpoints: the sign-in services' addresses.
  Accounts(SettingsStore& settings, net::HttpClient& http, Clock& clock, Endpoints endpoints);
  ~Accounts() override;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  void set_social_hooks(SocialHooks hooks);

  std::string_view service_name() const override { return "accounts"; }
  // Cancels a running token refresh and waits for it; a refresh asked for
  // later fails as cancelled.
  bool stop(std::chrono::milliseconds limit) override;

  // The store of <data>/accounts.json, opened on first use (blocking: off the
  // window's thread) and again when the data folder moved.
  std::shared_ptr<StateFile<AccountStore, AccountStoreCodec>> store();
  std::shared_ptr<const AccountStore> load();
  // The active account's stored record (its token as stored, not refreshed);
  // none when no account is active.
  std::optional<Account> active_account();

  // Replaces the record with the same id, moves it to the end and makes it active.
  Status store_account(const Account& account);
  // Removes every record with the id; the first remaining one becomes active
  // when the active one went.
  Status delete_account(const std::string& id);
  Status create_offline_account(std::string_view name);
  Status set_active(const std::string& id);
  // Runs a change of the page; the social service follows when it moved the
  // active account.
  Status change_and_notify(const std::function<Status()>& change);
  // The page's list, in file order.
  std::string account_list_json();

  // The account with this id (the active one when none is given) with a token
  // usable now: an expired or claim-less Microsoft token is refreshed once,
  // and concurrent callers for one account share that one refresh. The
  // refreshed record replaces the stored one in place: neither the active
  // account nor the order changes.
  rt::Task<Result<Account>> get_fresh_account(std::optional<std::string> id = std::nullopt);
  // The active account's {kind, uuid, name, access token}, refreshed when needed.
  rt::Task<Result<Session>> fresh_active_session();

  // Sign-in by device code, in the commands' steps.
  rt::Task<Result<std::string>> login_start();               // DeviceCodeInfo as JSON text
  rt::Task<Result<std::string>> login_poll(std::string device_code, uint64_t interval);  // AccountInfo
  void login_cancel() { cancel_flag_.store(true); }

  // One running refresh that callers for the same account share.
  struct Flight;

 private:
  rt::Task<Result<Account>> refresh(Account account);
  void social_changed();

  SettingsStore& settings_;
  net::HttpClient& http_;
  Clock& clock_;
  const Endpoints endpoints_;
  std::mutex mutex_;  // guards store_ and flights_
  std::filesystem::path store_path_;
  std::shared_ptr<StateFile<AccountStore, AccountStoreCodec>> store_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  SocialHooks hooks_;
  std::atomic<bool> cancel_flag_{false};
  // The token refreshes; last, so it stops before the members they use go.
  rt::TaskScope scope_{"accounts"};
};

// The Microsoft token chain after the Microsoft token reply: Xbox Live user
// token, XSTS, game token and profile. Stores nothing.
rt::Task<Result<Account>> xbox_minecraft_login(net::HttpClient& http, Clock& clock, Endpoints endpoints, Json ms_reply);

// The game profile of a Minecraft access token (asked at profile_url, the
// endpoint "minecraft.profile"), and the skin it wears.
rt::Task<Result<Json>> fetch_mc_profile(net::HttpClient& http, std::string profile_url, std::string access_token);
std::pair<std::string, std::string> active_skin_of_profile(const Json& profile);


}  // namespace zarvo::accounts
