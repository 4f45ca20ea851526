#pragma once
// The modpack module: turns a pack archive on disk (a Modrinth .mrpack, a
// CurseForge zip or a Dawn pack) into a new instance and binds the import
// command.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "content/catalogs.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"
#include "net/http.hpp"
#include "packs/lunar.hpp"
#include "packs/pack_files.hpp"

namespace zarvo {
class Dispatcher;
class DownloadsModule;
class SaveTargets;
class Job;
}
namespace zarvo::content {
class TrackedStore;
class PackInstaller;
}

namespace zarvo::packs {

namespace fs = std::filesystem;

struct PackInstance;

struct PacksDeps {
  instances::InstanceStore* store = nullptr;
  content::TrackedStore* tracked = nullptr;
  // Installs a CurseForge pack's files through the catalogue.
  std::shared_ptr<instances::ContentInstaller> installer;
  // The download list, where background imports show as entries.
  DownloadsModule* downloads = nullptr;
  // Where the pack files and catalogue documents are fetched. Required.
  net::HttpClient* http = nullptr;
  // Installs a PackSpec's Modrinth versions in one bulk step.
  content::PackInstaller* pack_installer = nullptr;
  // The user's CurseForge key, asked for every catalogue request.
  std::function<std::string()> curseforge_key = {};
  // Where export_pack may write. None: no existing file is replaced.
  std::shared_ptr<const SaveTargets> save_targets = {};
  // The catalogues' addresses.
  Endpoints endpoints = {};
};

// How one import reports: progress events (task, label, done, total) and the
// control that cancels its transfers.
struct ImportHooks {
  std::function<void(std::string_view task, std::string_view label, uint64_t done, uint64_t total)> progress;
  net::Control control;
  // A background import's download-list entry: pack files count their bytes
  // into it and obey its pause and cancel.
  std::optional<EntryCounters> entry;
  // The job the import runs in; catalogue installs report through it.
  const Job* job = nullptr;
  // Names the new instance as the job's task, so that installs reporting
  // through the job report under it (unset: they report under no task).
  std::function<void(const std::string& id)> instance_made;
};

// Hooks of an import that runs in the foreground in job: progress under the
// import's task through the job, transfers cancelled with it.
ImportHooks foreground_hooks(Job& job);

struct Imported {
  instances::Instance instance;
  // What the pack holds that could not be installed, one text each.
  std::vector<std::string> problems;
};

// The page's form of an import's outcome: the instance's members and
// "problems".
std::string imported_json(const Imported& imported);

// The file stem of an archive path as text ("" without a usable last part).
std::string pack_fallback_name(const fs::path& archive);

class PacksModule final : public Service, public CommandModule {
 public:
  explicit PacksModule(PacksDeps deps);
  std::string_view service_name() const override { return "packs"; }
  // Removes what earlier runs left to remove (see discard_scratch).
  void start() override;
  bool stop(std::chrono::milliseconds limit) override { return scope_.stop(limit); }

  // Imports one archive into a new instance. Every import unpacks into a
  // scratch folder of its own under <data>/cache, discarded after every outcome.
  // made receives the new instance's id as soon as it exists, so a caller can
  // announce it also when a later step fails (the instance stays).
  rt::Task<Result<Imported>> import_archive(fs::path archive, ImportHooks hooks, std::string* made);

  // A new instance from a PackSpec, then its content: the Modrinth versions it
  // names in one bulk step, then one by one the CurseForge and versionless
  // references, what the bulk step could not place and the missing required
  // dependencies. Installs without asking: a caller that got the pack from
  // someone else shows its content first. Fails only when "v" is missing or
  // the instance cannot be made; what could not be installed is in problems.
  rt::Task<Result<Imported>> create_instance_from_pack_spec(Json spec, ImportHooks hooks, std::string* made);

  // The operations the module's commands call, as any other caller (a route
  // of the in-game bridge) calls them: the commands only decode and answer.

  // "ZARVO1:" and the instance's PackSpec, compressed.
  Result<std::string> share_code(const std::string& instance_id);
  // A new instance from a share code, as create_instance_from_pack_spec.
  rt::Task<Result<Imported>> import_code(std::string code, ImportHooks hooks);
  // The instance as a pack zip at dest, written on the blocking pool to a
  // part file renamed over dest when whole; only a file the user chose (the
  // save targets) is replaced. The job's cancel or the module's stop ends it
  // between files, leaving dest as it was.
  rt::Task<Status> export_pack(std::string instance_id, fs::path dest);
  // Lunar Client's profiles of the user's home (none without a home), walked
  // on the blocking pool.
  rt::Task<Result<std::vector<LunarProfile>>> find_lunar_profiles();
  // A Fabric instance from a Lunar profile's mods folder; its mods are then
  // looked up on Modrinth (a failed lookup leaves them untracked, logged).
  rt::Task<Result<instances::Instance>> import_lunar(fs::path mods, std::string mc_version, std::string name);
  // An archive, or a catalogue's modpack (downloaded first), imported in the
  // caller's job; the page hears of the new instance even when a later step
  // fails (the instance stays).
  rt::Task<Result<Imported>> import_pack(fs::path archive, ImportHooks hooks);
  rt::Task<Result<Imported>> install_modpack(std::string source, std::string project,
                                             std::optional<std::string> version, ImportHooks hooks);
  // The same as entries of the download list: `listed` gets the entry's id
  // as soon as it exists, then the work goes on in `job`; the entry, a toast
  // and the answer carry the outcome.
  rt::Task<Result<Imported>> import_pack_listed(fs::path archive, const Job& job,
                                                std::function<void(uint64_t entry)> listed);
  rt::Task<Result<Imported>> install_modpack_listed(std::string source, std::string project,
                                                    std::optional<std::string> version, std::string name,
                                                    const Job& job, std::function<void(uint64_t entry)> listed);

  // share_code, import_code, export_pack, lunar_profiles, import_lunar,
  // import_pack, install_modpack, import_pack_bg and download_modpack.
  void register_commands(Dispatcher& d) override;
  DownloadsModule* downloads() const { return deps_.downloads; }

  fs::path data_root() const { return deps_.store->data_root(); }
  // Raised when the module stops: blocking steps of its imports end early.
  std::stop_token stop_token() const { return scope_.stop_token(); }
  // The client its requests go through (the App's).
  net::HttpClient& http() const { return *deps_.http; }
  content::Catalogs catalogs() const { return content::Catalogs{*deps_.http, deps_.curseforge_key, deps_.endpoints}; }

 private:
  rt::Task<Result<Imported>> import_mrpack(fs::path scratch, std::string fallback, ImportHooks hooks,
                                           std::string* made);
  rt::Task<Result<Imported>> import_curseforge(fs::path scratch, std::string fallback, ImportHooks hooks,
                                               std::string* made);
  rt::Task<Result<Imported>> import_dawn(fs::path scratch, std::string fallback, ImportHooks hooks,
                                         std::string* made);
  rt::Task<Result<Imported>> import_own_export(fs::path scratch, ImportHooks hooks, std::string* made);
  rt::Task<Result<instances::Instance>> create_instance(const PackInstance& spec);
  // Moves a scratch folder aside at once and removes it in the module's own
  // work: removing tens of thousands of unpacked files can take a minute on a
  // disk that discards freed blocks, and neither the import's answer nor a
  // stop should wait for it. What a stop leaves is removed at the next start.
  void discard_scratch(const fs::path& scratch);

  PacksDeps deps_;
  rt::TaskScope scope_{"packs"};  // last: its work ends before deps_ goes
};

}  // namespace zarvo::packs
