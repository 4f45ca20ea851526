/*
 * Keeps the launcher's accounts in accounts.json under the data folder and serves the page's
 * commands for listing, adding, choosing and removing them. Reads take a snapshot of one shared
 * state file, while changes run as an update callback on it, with the codec turning records into
 * JSON and back. Commands that can change the active account go through a wrapper that compares
 * the active id before and after and calls a hook if it moved. The two login commands run as
 * coroutine jobs and answer with JSON text that is already written.
 */
#include "accounts/accounts.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "contract/args/accounts.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::accounts {

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::accounts";

// Each field's check; the reason names the field, never its value (a token).
std::optional<std::string> decode_record(const Json& j, Account& a) {
  if (!j.is_object()) return "not an object";
  auto text = [&](const char* key, std::string& out) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (!it->is_string()) return fmt::format("{} is not a string", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  // An absent key leaves the field at its default, and the first key of the wrong type ends the
  // check. The account may be half filled by then, so the caller must drop it.
  for (auto [key, field] : {std::pair{"id", &a.id}, {"kind", &a.kind}, {"username", &a.username},
                            {"uuid", &a.uuid}, {"accessToken", &a.accessToken},
                            {"refreshToken", &a.refreshToken}, {"xuid", &a.xuid}, {"skinUrl", &a.skinUrl},
                            {"skinVariant", &a.skinVariant}})
    if (auto bad = text(key, *field)) return bad;
  if (auto it = j.find("expiresAt"); it != j.end()) {
    // The library counts unsigned numbers as integers too, so the signed case is picked out first.
    // -5 is taken here; 9223372036854775807 passes the range check below, and 9223372036854775808
    // is refused instead of wrapping to a negative time.
    if (it->is_number_integer() && !it->is_number_unsigned()) a.expiresAt = it->get<int64_t>();
    else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      a.expiresAt = static_cast<int64_t>(it->get<uint64_t>());
    else return "expiresAt is not a 64-bit integer";
  }
  return std::nullopt;
}

// Includes both tokens, so this form is for the file; account_info_json builds the one without
// them.
Json record_json(const Account& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["kind"] = a.kind;
  j["username"] = a.username;
  j["uuid"] = a.uuid;
  j["accessToken"] = a.accessToken;
  j["refreshToken"] = a.refreshToken;
  j["expiresAt"] = a.expiresAt;
  j["xuid"] = a.xuid;
  j["skinUrl"] = a.skinUrl;
  j["skinVariant"] = a.skinVariant;
  return j;
}

// The data folder is private when we are the ones who make it.
void make_private_parents(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks up from the file's folder and stops at the first folder that exists. A root is its own
  // parent, so the check inside the loop keeps a missing root from looping forever.
  for (auto p = file.parent_path(); !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // The list runs from deepest to shallowest, and mkdir needs the parent first, hence the reverse
  // order. Folders that already exist keep their mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

// Only ASCII passes, so the byte count is also the character count.
bool valid_offline_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void answer_raw(Invocation& inv, Result<std::string> r) {
  if (r) inv.responder.resolve_raw(std::move(*r));
  else respond(inv, CommandResult<Json>(error_text(r.error())));
}

}  // namespace

std::string AccountStoreCodec::encode(const AccountStore& store) {
  Json j = Json::object();
  j["active"] = store.active;
  j["accounts"] = Json::array();
  for (const auto& a : store.accounts) j["accounts"].push_back(record_json(a));
  return dump_json(j, 2);
}

// A wrong shape at the top level fails the whole read, but a bad record costs only itself. A
// missing list reads as no accounts.
Result<AccountStore> AccountStoreCodec::decode(const Json& json) {
  if (!json.is_object()) return Error("accounts.json is not an object");
  AccountStore out;
  if (auto it = json.find("active"); it != json.end()) {
    if (!it->is_string()) return Error("accounts.json: active is not a string");
    out.active = it->get<std::string>();
  }
  auto it = json.find("accounts");
  if (it == json.end()) return out;
  if (!it->is_array()) return Error("accounts.json: accounts is not a list");
  size_t index = 0;
  for (const auto& rec : *it) {
    Account a;
    if (auto bad = decode_record(rec, a)) {
      write_log_line("WARN", kTarget, fmt::format("accounts.json: account {} skipped: {}", index, *bad));
    } else {
      out.accounts.push_back(std::move(a));
    }
    // Counts skipped records too, so the logged number is the zero-based position in the file.
    ++index;
  }
  return out;
}

// The form sent to the page: neither token, nor xuid or expiry. Invalid UTF-8 is replaced, since
// the library's default would throw on it.
std::string account_info_json(const Account& a, bool active) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["kind"] = a.kind;
  j["username"] = a.username;
  j["uuid"] = a.uuid;
  j["skinUrl"] = a.skinUrl;
  j["skinVariant"] = a.skinVariant;
  j["active"] = active;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The MD5 name-based UUID as 32 hex digits without dashes. It depends on the name alone, case
// included, so the same name gives the same id on every machine.
std::string offline_uuid(std::string_view name) {
  std::string input = "OfflinePlayer:" + std::string(name);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
  // Sets the version to 3 and, in the next line, the variant bits to binary 10. For example, 0xAB
  // in byte 6 becomes 0x3B and 0xFF in byte 8 becomes 0xBF.
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x30);
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

std::string ms_client_id(const Settings& settings) {
  std::string_view id = trim(settings.msClientId);
  return id.empty() ? std::string(kDefaultMsClientId) : std::string(id);
}

Accounts::Accounts(SettingsStore& settings, net::HttpClient& http, Clock& clock, Endpoints endpoints)
    : settings_(settings), http_(http), clock_(clock), endpoints_(std::move(endpoints)) {}
Accounts::~Accounts() = default;

bool Accounts::stop(std::chrono::milliseconds limit) { return scope_.stop(limit); }

void Accounts::set_social_hooks(SocialHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void Accounts::social_changed() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and called after its release, because it may come back
    // into methods that take mutex_, such as store().
    hook = hooks_.account_changed;
  }
  if (hook) hook();
}

std::shared_ptr<StateFile<AccountStore, AccountStoreCodec>> Accounts::store() {
  std::filesystem::path path = settings_.data_dir() / "accounts.json";
  std::lock_guard lock(mutex_);
  // The path is worked out on each call, so a changed data folder gets a new state file. Callers
  // still holding the old one keep it alive through their shared pointer.
  if (!store_ || store_path_ != path) {
    StateFileOptions opts;
    // The file holds access and refresh tokens, so only its owner may read it.
    opts.mode = 0600;
    opts.json = JsonReadOptions{.max_depth = 32, .reject_duplicates = true};
    opts.english = [] { return is_english(); };
    store_ = std::make_shared<StateFile<AccountStore, AccountStoreCodec>>(path, std::move(opts));
    store_path_ = path;
  }
  return store_;
}

std::shared_ptr<const AccountStore> Accounts::load() { return store()->snapshot(); }

Status Accounts::store_account(const Account& account) {
  auto file = store();
  make_private_parents(file->path());
  return file->update([&](AccountStore& s) {
    // Erasing by id first makes this an insert or a replace: a known account moves to the end with
    // its new data and is never listed twice. Either way it becomes the active one.
    std::erase_if(s.accounts, [&](const Account& a) { return a.id == account.id; });
    s.accounts.push_back(account);
    s.active = account.id;
  });
}

// Gives nothing when the active id is empty or matches no record.
std::optional<Account> Accounts::active_account() {
  auto snap = load();
  for (const auto& a : snap->accounts)
    if (a.id == snap->active) return a;
  return std::nullopt;
}

Status Accounts::delete_account(const std::string& id) {
  auto file = store();
  make_private_parents(file->path());
  return file->update([&](AccountStore& s) {
    std::erase_if(s.accounts, [&](const Account& a) { return a.id == id; });
    // Removing the active account hands the role to the first one left, or clears it when none is.
    // An unknown id removes nothing and is no error.
    if (s.active == id) s.active = s.accounts.empty() ? std::string() : s.accounts.front().id;
  });
}

Status Accounts::create_offline_account(std::string_view raw) {
  std::string_view name = trim(raw);
  if (!valid_offline_name(name))
    return Error(tr("Jméno musí mít 3–16 znaků (písmena, čísla, _)",
                    "The name must be 3–16 characters (letters, numbers, _)"));
  Account a;
  a.uuid = offline_uuid(name);
  // The id comes from the name's UUID, so adding the same name again replaces the record.
  a.id = "offline-" + a.uuid;
  a.kind = "offline";
  a.username = std::string(name);
  a.accessToken = "0";
  return store_account(a);
}

Status Accounts::set_active(const std::string& id) {
  auto file = store();
  make_private_parents(file->path());
  return file->update([&](AccountStore& s) -> Status {
    for (const auto& a : s.accounts)
      if (a.id == id) {
        s.active = id;
        return {};
      }
    // Reached before anything in the store was touched, so the active id stays as it was.
    return Error(tr("Účet neexistuje", "That account doesn't exist"));
  });
}

std::string Accounts::account_list_json() {
  auto snap = load();
  std::string out = "[";
  for (size_t i = 0; i < snap->accounts.size(); ++i) {
    if (i) out += ',';
    // The list and the active id come from the same snapshot, so they can't disagree.
    out += account_info_json(snap->accounts[i], snap->accounts[i].id == snap->active);
  }
  out += ']';
  return out;
}

Status Accounts::change_and_notify(const std::function<Status()>& change) {
  // Copied as a string, because the snapshot is only a temporary here. Removing an inactive
  // account, or adding again the one already active, leaves the id equal and the hook uncalled.
  std::string before = load()->active;
  Status st = change();
  if (!st) return st;
  if (load()->active != before) social_changed();
  return {};
}

void Accounts::register_commands(Dispatcher& d) {
  // The handlers capture this bare pointer, so the object must outlive their last call.
  Accounts* self = this;
  d.add("list_accounts", sync([self](Invocation& inv) { inv.responder.resolve_raw(self->account_list_json()); }));
  d.add("add_offline_account", sync([self](Invocation& inv) {
          auto a = decode_args<args::AddOfflineAccount>(inv);
          // decode_args has already answered the page with the argument error, so the handler only
          // leaves.
          if (!a) return;
          auto name = std::move(a->name);
          answer(inv, self->change_and_notify([&] { return self->create_offline_account(name); }));
        }));
  d.add("set_active_account", sync([self](Invocation& inv) {
          auto a = decode_args<args::SetActiveAccount>(inv);
          if (!a) return;
          auto id = std::move(a->id);
          answer(inv, self->change_and_notify([&] { return self->set_active(id); }));
        }));
  d.add("remove_account", sync([self](Invocation& inv) {
          auto a = decode_args<args::RemoveAccount>(inv);
          if (!a) return;
          auto id = std::move(a->id);
          answer(inv, self->change_and_notify([&] { return self->delete_account(id); }));
        }));
  d.add("ms_login_cancel", sync([self](Invocation& inv) {
          self->login_cancel();
          inv.responder.resolve(Json());
        }));
  d.add("ms_login_start", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          Result<std::string> r = co_await self->login_start();
          // When the job counts the error as its own stop, the coroutine ends without answering
          // here; other errors go to the page.
          if (!r && job.stopped_by(r.error())) co_return;
          answer_raw(inv, std::move(r));
        }));
  d.add("ms_login_poll", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::MsLoginPoll>(inv);
          if (!a) co_return;
          auto code = std::move(a->deviceCode);
          auto interval = a->interval;
          Result<std::string> r = co_await self->login_poll(std::move(code), interval);
          if (!r && job.stopped_by(r.error())) co_return;
          answer_raw(inv, std::move(r));
        }));
}

}  // namespace zarvo::accounts
