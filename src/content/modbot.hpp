#pragma once
// Brimkit, the mod assistant: the conversation goes to the social service's
// "/modbot" path, each proposed mod (a search query with a reason) becomes a
// Modrinth project by one catalogue search, and the chosen projects become a
// new instance or join an existing one through the slug installer.
//
// The assistant reaches accounts, the social service, the catalogue and the
// instances only through the ports below, which the App binds; this module
// knows none of them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "content/search.hpp"
#include "content/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "instances/instance.hpp"

namespace zarvo {
class Dispatcher;
class Job;
}  // namespace zarvo

namespace zarvo::content {

struct ModbotMsg {
  std::string role;
  std::string content;
};

struct ModbotPick {
  SearchHit hit;
  std::string reason;
};

struct ModbotChatResult {
  std::string reply;
  bool limited = false;
  std::vector<ModbotPick> mods;
};

// What the assistant needs of the rest of the launcher.
struct ModbotPorts {
  // The active account after a refresh, as its kind ("msa", "offline");
  // an error when there is none or its refresh failed.
  std::function<rt::Task<Result<std::string>>()> fresh_account_kind;
  // Whether the social service holds a session for the active account.
  std::function<bool()> social_has_token;
  std::function<rt::Task<Status>()> social_sign_in;
  // An authenticated request to the social service (method, path, body).
  std::function<rt::Task<Result<Json>>(std::string, std::string, Json)> social_request;
  std::function<rt::Task<Result<SearchResult>>(SearchRequest)> search;
  // InstanceStore::create; blocking, run off the command strand.
  std::function<Result<instances::Instance>(instances::Instance)> create_instance;
  std::function<rt::Task<Result<InstallReport>>(std::string, std::vector<std::string>, const Job&)> install_slugs;
  std::function<void()> instances_changed;
  // The settings' language, read when a request is made.
  std::function<std::string()> language;
};

// The body of the "/modbot" request; written with its keys sorted (lang,
// loader, mc, messages), each message as {"content","role"}.
Json modbot_request_body(std::string_view language, const std::string& mc, const std::string& loader,
                         const std::vector<ModbotMsg>& messages);

// {"reply","limited","mods":[{"id","slug","title","description","iconUrl","downloads","reason"}...]}
std::string serialize_modbot_chat_result(const ModbotChatResult& result);

// The new instance's name: the argument when it holds any character that is
// not Unicode white space, else "Brimkit <mc>".
std::string modbot_instance_name(const std::string& name, const std::string& mc);

// One turn of a chat: the account signed in to the social service, the
// conversation asked, each proposed mod looked up.
rt::Task<Result<ModbotChatResult>> modbot_chat(const ModbotPorts& ports, std::string mc, std::string loader,
                                               std::vector<ModbotMsg> messages);

// The assistant's operations and its commands (modbot_chat, modbot_build,
// modbot_add) over the ports the App binds.
class Modbot final : public CommandModule {
 public:
  explicit Modbot(ModbotPorts ports);

  rt::Task<Result<ModbotChatResult>> chat(std::string mc, std::string loader, std::vector<ModbotMsg> messages) const;
  // A new instance (named by modbot_instance_name, Fabric unless a loader is
  // given) with the chosen mods; it is the answer even when some mods did
  // not install, which the log then names.
  rt::Task<Result<instances::Instance>> build(std::string name, std::string mc, std::string loader,
                                              std::vector<std::string> slugs, Job& job) const;
  // The chosen mods into an existing instance.
  rt::Task<Result<InstallReport>> add(std::string instance_id, std::vector<std::string> slugs, Job& job) const;

  void register_commands(Dispatcher& dispatcher) override;

 private:
  std::shared_ptr<const ModbotPorts> ports_;
};

}  // namespace zarvo::content
