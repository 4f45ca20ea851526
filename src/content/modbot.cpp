/*
 * Runs the mod assistant's three operations, a chat turn, building an instance and adding to one,
 * and binds them to commands. A chat turn is a chain in which each step guards the next: account
 * kind, session, request to the service, then one catalogue search per proposed pick. Building
 * creates the instance first and then hands the slugs to the installer port, while adding goes
 * straight to it. The ports are shared and constant, and each operation takes its own reference
 * before it first suspends. A command resolves on success and rejects on failure, except that a
 * stopped job is not rejected by the chat and build bodies.
 */
#include "content/modbot.hpp"

#include <fmt/format.h>

#include <set>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "content/installer.hpp"
#include "contract/args/content.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

constexpr std::string_view kModbotTarget = "zarvo_client_lib::content";

Error brimkit_needs_microsoft() {
  return Error(tr("Brimkit je jen pro účty s koupeným Minecraftem (Microsoft). Přepni si účet nahoře vpravo.",
                  "Brimkit is only for accounts that own Minecraft (Microsoft). Switch accounts in the top right."));
}

// The type is checked before get, which would throw on a number or null; such a member reads as
// empty text instead.
std::string modbot_text(const Json& obj, std::string_view key) {
  const Json& v = json_member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The messages as the contract reads them: each an object with a string
// "role" and "content"; the first that is not fails like any argument.
std::optional<std::string> read_modbot_messages(const std::vector<Json>& raw, std::vector<ModbotMsg>& out) {
  constexpr std::string_view kCommand = args::ModbotChat::kCommand;
  // After an error, out still holds the messages before the bad one, so a caller must drop it
  // unless nothing is returned.
  out.clear();
  out.reserve(raw.size());
  for (const Json& m : raw) {
    if (!m.is_object()) return arg_error(kCommand, "messages", arg_type_error(m, "struct Msg"));
    ModbotMsg msg;
    // Role is tried before content, so an empty object is reported as missing "role". The field
    // pointers let one loop body check and fill both members.
    for (auto [key, field] : {std::pair{"role", &msg.role}, std::pair{"content", &msg.content}}) {
      auto it = m.find(key);
      if (it == m.end()) return arg_error(kCommand, "messages", fmt::format("missing field `{}`", key));
      if (auto reason = arg_convert(*it, *field)) return arg_error(kCommand, "messages", *reason);
    }
    out.push_back(std::move(msg));
  }
  return std::nullopt;
}

// Written by hand to keep a fixed key order, which a sorted Json object would not. Every text
// passes through dump_json for its quotes and escapes.
void write_modbot_pick(std::string& out, const ModbotPick& pick) {
  // Ends each member with a comma, so it suits only members that have another after them; "reason"
  // comes last and is written without it.
  auto field = [&](std::string_view key, const std::string& value) {
    out += dump_json(Json(std::string(key)));
    out += ':';
    out += dump_json(Json(value));
    out += ',';
  };
  out += '{';
  field("id", pick.hit.id);
  field("slug", pick.hit.slug);
  field("title", pick.hit.title);
  field("description", pick.hit.description);
  field("iconUrl", pick.hit.iconUrl);
  out += "\"downloads\":" + std::to_string(pick.hit.downloads) + ',';
  out += "\"reason\":" + dump_json(Json(pick.reason));
  out += '}';
}

}  // namespace

Json modbot_request_body(std::string_view language, const std::string& mc, const std::string& loader,
                         const std::vector<ModbotMsg>& messages) {
  // nlohmann's objects keep their keys sorted, which is the order the
  // service reads: lang, loader, mc, messages; content before role.
  Json list = Json::array();
  // nlohmann turns a braced list of pairs that each start with a string into an object, not an
  // array.
  for (const ModbotMsg& m : messages) list.push_back(Json{{"content", m.content}, {"role", m.role}});
  Json body = Json::object();
  // The service gets one of two languages: anything but exactly "en" is sent as "cs".
  body["lang"] = language == "en" ? "en" : "cs";
  body["loader"] = loader;
  body["mc"] = mc;
  body["messages"] = std::move(list);
  return body;
}

std::string serialize_modbot_chat_result(const ModbotChatResult& result) {
  std::string out = "{\"reply\":" + dump_json(Json(result.reply));
  out += ",\"limited\":";
  out += result.limited ? "true" : "false";
  out += ",\"mods\":[";
  for (size_t i = 0; i < result.mods.size(); ++i) {
    if (i) out += ',';
    write_modbot_pick(out, result.mods[i]);
  }
  out += "]}";
  return out;
}

// White space only decides whether the name counts as given; it is not trimmed from the result. "
// Pack " stays as it is, while "  " with mc "1.20.1" gives "Brimkit 1.20.1".
std::string modbot_instance_name(const std::string& name, const std::string& mc) {
  if (!trim_unicode_space(name).empty()) return name;
  return "Brimkit " + mc;
}

// ports is held by reference across every suspension, so the caller must keep it alive until the
// task ends, as Modbot::chat does. The other arguments are owned by the frame.
rt::Task<Result<ModbotChatResult>> modbot_chat(const ModbotPorts& ports, std::string mc, std::string loader,
                                               std::vector<ModbotMsg> messages) {
  Json body = modbot_request_body(ports.language(), mc, loader, messages);

  // The account's own error (none, a failed refresh) is not the user's
  // concern here: only a Microsoft account may ask, and nothing is sent
  // for any other.
  auto kind_task = ports.fresh_account_kind();
  Result<std::string> kind = co_await std::move(kind_task);
  if (!kind) {
    // A cancellation keeps its own error so that the command can still recognise a stopped job;
    // other account errors become the refusal below.
    if (kind.error().canceled) co_return kind.error();
    co_return brimkit_needs_microsoft();
  }
  if (*kind != "msa") co_return brimkit_needs_microsoft();

  // Signing in happens only without a session, and its failure ends the turn before the
  // conversation is sent.
  if (!ports.social_has_token()) {
    auto sign_in_task = ports.social_sign_in();
    Status signed_in = co_await std::move(sign_in_task);
    if (!signed_in) co_return signed_in.error();
  }

  auto request_task = ports.social_request("POST", "/modbot", std::move(body));
  Result<Json> reply = co_await std::move(request_task);
  if (!reply) co_return reply.error();

  ModbotChatResult result;
  const Json& r = *reply;
  if (r.is_object()) {
    result.reply = modbot_text(r, "reply");
    const Json& limited = json_member(r, "limited");
    // Only a JSON true counts; 1 or "true" leaves the flag false.
    result.limited = limited.is_boolean() && limited.get<bool>();
  }
  // For a reply that is no object, picks just refers to r so the reference has a target. The next
  // check then returns the empty result, and an object without a picks array still returns its
  // reply text.
  const Json& picks = r.is_object() ? json_member(r, "picks") : r;
  if (!r.is_object() || !picks.is_array()) co_return result;

  // Project ids already chosen in this turn, so that two picks never lead to the same project.
  std::set<std::string> taken;
  for (const Json& pick : picks) {
    if (!pick.is_object()) continue;
    const Json& query = json_member(pick, "query");
    if (!query.is_string()) continue;
    SearchRequest request;
    request.source = "modrinth";
    request.query = query.get<std::string>();
    request.gameVersion = mc;
    // The same fallback as in build, so the projects found match the loader of an instance built
    // without one.
    request.loader = loader.empty() ? "fabric" : loader;
    request.sort = "relevance";
    request.offset = 0;
    request.kind = Kind::Mod;
    auto search_task = ports.search(request);
    Result<SearchResult> found = co_await std::move(search_task);
    if (!found) {
      // A cancelled search ends the whole turn, whereas another failure costs only this pick.
      if (found.error().canceled) co_return found.error();
      // The answer leaves the pick out as it should; the line says why a
      // proposal the service made never reached the user.
      write_log_line("WARN", kModbotTarget,
                     fmt::format("modbot: search for pick \"{}\" failed: {}", request.query, found.error().render()));
      continue;
    }
    for (SearchHit& hit : found->hits) {
      // Takes the best hit not yet used. If two picks both find A then B, the first gets A and the
      // second B; if both find only A, the second adds nothing. The set stores a copy of the id,
      // so moving the hit afterwards is fine.
      if (!taken.insert(hit.id).second) continue;
      result.mods.push_back(ModbotPick{std::move(hit), modbot_text(pick, "reason")});
      break;
    }
  }
  co_return result;
}

Modbot::Modbot(ModbotPorts ports) : ports_(std::make_shared<const ModbotPorts>(std::move(ports))) {}

rt::Task<Result<ModbotChatResult>> Modbot::chat(std::string mc, std::string loader,
                                                std::vector<ModbotMsg> messages) const {
  auto ports = ports_;  // the frame keeps them while the turn runs
  co_return co_await modbot_chat(*ports, std::move(mc), std::move(loader), std::move(messages));
}

rt::Task<Result<instances::Instance>> Modbot::build(std::string name, std::string mc, std::string loader,
                                                    std::vector<std::string> slugs, Job& job) const {
  auto ports = ports_;
  instances::Instance draft;
  draft.name = modbot_instance_name(name, mc);
  draft.icon = "modpack";
  draft.mcVersion = mc;
  draft.loader = loader.empty() ? "fabric" : loader;
  // The closure owns the ports and a copy of the draft, so it depends on nothing in this frame
  // while it runs elsewhere.
  auto create = [ports, draft] { return ports->create_instance(draft); };
  Result<instances::Instance> made = co_await rt::run_blocking(std::move(create));
  if (made) {
    // The id exists only once the instance is made, so the job can't be tied to it earlier.
    job.set_task(made->id);
    auto install = ports->install_slugs(made->id, std::move(slugs), job);
    Result<InstallReport> report = co_await std::move(install);
    // The answer is the instance; what could not be installed would
    // otherwise leave no trace at all.
    if (!report) {
      // A stop during the install becomes the answer, but the instance already exists, so the
      // change is announced before leaving.
      if (job.stopped_by(report.error())) {
        ports->instances_changed();
        co_return std::move(report).error();
      }
      write_log_line("WARN", kModbotTarget, fmt::format("modbot_build {}: {}", made->id, report.error().render()));
    } else if (!report->skipped.empty()) {
      std::string skipped;
      for (const std::string& s : report->skipped) skipped += (skipped.empty() ? "" : "; ") + s;
      write_log_line("WARN", kModbotTarget, fmt::format("modbot_build {}: not installed: {}", made->id, skipped));
    }
  }
  // Reached after a failed creation too; made then carries that error to the caller.
  ports->instances_changed();
  co_return made;
}

rt::Task<Result<InstallReport>> Modbot::add(std::string instance_id, std::vector<std::string> slugs,
                                            Job& job) const {
  auto ports = ports_;
  // Must come before the call below, which moves instance_id away.
  job.set_task(instance_id);
  co_return co_await ports->install_slugs(std::move(instance_id), std::move(slugs), job);
}

void Modbot::register_commands(Dispatcher& d) {
  // Each body holds a copy: the ports stay while it runs.
  d.add("modbot_chat", task([self = *this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ModbotChat>(inv);
          if (!a) co_return;
          std::vector<ModbotMsg> messages;
          // Messages are checked before the turn starts, so a malformed one costs neither a
          // sign-in nor a request.
          if (auto error = read_modbot_messages(a->messages, messages)) {
            inv.responder.reject(*error);
            co_return;
          }
          auto result = co_await self.chat(std::move(a->mc), std::move(a->loader), std::move(messages));
          if (result)
            inv.responder.resolve_raw(serialize_modbot_chat_result(*result));
          else if (!job.stopped_by(result.error()))
            inv.responder.reject(error_to_text(result.error()));
        }));
  d.add("modbot_build", task([self = *this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ModbotBuild>(inv);
          if (!a) co_return;
          auto made = co_await self.build(std::move(a->name), std::move(a->mc), std::move(a->loader), std::move(a->slugs), job);
          if (made)
            inv.responder.resolve_raw(instances::instance_command_json(*made));
          else if (!job.stopped_by(made.error()))
            inv.responder.reject(error_to_text(made.error()));
        }));
  d.add("modbot_add", task([self = *this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ModbotAdd>(inv);
          if (!a) co_return;
          answer_install_report(inv, job, co_await self.add(std::move(a->instance), std::move(a->slugs), job));
        }));
}

}  // namespace zarvo::content
