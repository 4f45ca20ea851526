#pragma once
// Updates of catalogue content: which tracked files of an instance have a
// newer version (check_updates), and installing the ones the user picked
// after a snapshot of the instance (apply_updates).
//
// The check reads files and asks the catalogues; it changes nothing. Modrinth
// is asked once per kind for every file of that kind (by SHA-1); CurseForge
// has no batched lookup of a project's files for a game version and loader,
// so it is asked per project, a few at a time, and the answers are put back
// in key order. A catalogue that answers with an error status never passes
// for "no updates": it reaches the user as an error toast beside the answer,
// or as the command's error when nothing could be checked at all.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_module.hpp"
#include "content/catalogs.hpp"
#include "content/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
class Job;
}  // namespace zarvo
namespace zarvo::instances {
class InstanceStore;
class Fixer;
}

namespace zarvo::content {

class TrackedStore;

// One available update; every member is text.
struct UpdateInfo {
  std::string file;          // the content.json key without its folder
  std::string kind;          // "mod", "resourcepack", "shader", "modpack"
  std::string title;
  std::string source;        // "modrinth" or "curseforge"
  std::string projectId;
  std::string newVersionId;  // a Modrinth version id, or a CurseForge file id in decimal
  std::string newVersion;    // its display text, empty when the catalogue gave none

  bool operator==(const UpdateInfo&) const = default;
};

// A catalogue that could not be asked about some of the content.
struct UpdateProblem {
  std::string source;  // "modrinth" or "curseforge"
  std::string text;    // in the user's language
};

struct UpdateCheck {
  // Mods, then resource packs, then shaders (each by ascending SHA-1), then
  // the CurseForge updates in key order.
  std::vector<UpdateInfo> updates;
  // At most one per catalogue.
  std::vector<UpdateProblem> problems;
};

// The check. Fails when the instance cannot be loaded, when the job is
// cancelled, when Modrinth cannot be reached at all or answers something
// other than JSON, and when every catalogue request failed (the problems'
// texts); otherwise an error status of either catalogue is a problem entry.
rt::Task<Result<UpdateCheck>> find_content_updates(Catalogs catalogs, instances::InstanceStore& store, TrackedStore& tracked,
                                                   std::string instance_id);

// The command's answer: a JSON array of UpdateInfo objects only (keys file,
// kind, title, source, projectId, newVersionId, newVersion in that order).
// The command sends each problem as a "toast" event of kind "error".
std::string serialize_update_check(const UpdateCheck& check);

// One picked update as the page sends it back.
struct UpdateReq {
  std::string source;        // "curseforge", anything else Modrinth
  std::string projectId;
  std::string kind;          // a kind name; anything else is a mod
  std::string newVersionId;
};

// The "updates" argument: an array whose elements are objects with the four
// string members (others ignored) or arrays of the four strings in the order
// source, projectId, kind, newVersionId. The error is the reason text.
Result<std::vector<UpdateReq>> decode_update_reqs(const Json& updates);

struct UpdatesDeps {
  // Where the catalogues are asked for newer versions. Required.
  net::HttpClient* http = nullptr;
  // The user's CurseForge key, asked for every request (see Catalogs).
  std::function<std::string()> curseforge_key = {};
  // The catalogues' addresses.
  Endpoints endpoints = {};
  instances::InstanceStore* store = nullptr;
  TrackedStore* tracked = nullptr;
  // A snapshot labelled "pred-aktualizaci" and a backup of the recent worlds;
  // the snapshot's path or its error. Blocking: it runs on the blocking pool.
  std::function<Result<std::string>(const std::string& instance_id)> pre_update_backup;
  std::shared_ptr<Installer> installer;
  std::shared_ptr<instances::Fixer> fixer;
};

// The snapshot first (its failure is the error and nothing is installed),
// then each update in order through the installer, then the compatibility
// fix. The problems in order: per update, its failure "{projectId}: {error}"
// or the required projects it skipped and the files to fetch by hand; then
// the conflicts the fix left. Ends with the progress (instance, "", 1, 0).
rt::Task<Result<std::vector<std::string>>> apply_content_updates(const UpdatesDeps& deps, std::string instance_id,
                                                                 std::vector<UpdateReq> updates, Job& job);

// The content updates of instances: their operations and commands
// (check_updates, apply_updates).
class ContentUpdates final : public CommandModule {
 public:
  // Throws std::invalid_argument without the client, the stores or the backup.
  explicit ContentUpdates(UpdatesDeps deps);

  // The updates of an instance's content the page can send back; what could
  // not be checked is told as error toasts through the job's events.
  rt::Task<Result<UpdateCheck>> check(std::string instance_id, const Job& job) const;
  // apply_content_updates with these dependencies.
  rt::Task<Result<std::vector<std::string>>> apply(std::string instance_id, std::vector<UpdateReq> updates,
                                                   Job& job) const;

  void register_commands(Dispatcher& dispatcher) override;

 private:
  std::shared_ptr<const UpdatesDeps> deps_;
};

}  // namespace zarvo::content
