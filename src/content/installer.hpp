#pragma once
// The project installer: one catalogue project (mod, resource pack, shader or
// modpack file from Modrinth or CurseForge) into an instance's game folder with
// every project it requires, each file recorded in content.json; and the slug
// installer on top of it.
//
// Every file is fetched over https to a part file of its own and checked
// against the catalogue's SHA-512 (else SHA-1) and size before the project's
// old files are removed and the new one moved onto its name, so a failed
// download leaves the old version in place. A file already under the name is
// kept only when it matches the catalogue's digest. Runs into one instance
// through one installer (the App's) are serialised, so two installs never
// interleave their removals and records.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_module.hpp"
#include "content/catalogs.hpp"
#include "commands/results.hpp"
#include "content/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
}
namespace zarvo::instances {
class InstanceStore;
}

namespace zarvo::content {

class TrackedStore;

class ProjectInstaller final : public Installer, public CommandModule {
 public:
  // Unattached, every install answers "not available yet"; the App attaches
  // the stores once they exist, before any command runs. catalogs: where the
  // catalogues and the files are fetched (its client outlives the installer).
  explicit ProjectInstaller(Catalogs catalogs) : catalogs_(std::move(catalogs)) {}
  ProjectInstaller(Catalogs catalogs, instances::InstanceStore& instances, TrackedStore& tracked)
      : catalogs_(std::move(catalogs)) {
    attach(instances, tracked);
  }
  void attach(instances::InstanceStore& instances, TrackedStore& tracked) {
    instances_ = &instances;
    tracked_ = &tracked;
  }

  // Installs the project and, one after another, the projects it requires
  // (newest first: the last found is installed first, with its own
  // requirements). The requested project is installed again even when it is
  // recorded; a required project whose recorded file is present (in either
  // form) is left as it is. Fails when the instance cannot be loaded or the
  // requested project itself cannot be installed; a required project that
  // fails is a "{project}: {error}" line in `skipped`.
  rt::Task<Result<InstallReport>> install_projects(std::string instance_id, std::string source,
                                                   std::string project, Kind kind,
                                                   std::optional<std::string> version, const Job& job) override;

  // Modrinth slugs or ids, in order; "a|b" tries a, then b. An entry none of
  // whose alternatives installed is appended to `skipped` whole. Never fails.
  rt::Task<Result<InstallReport>> install_mod_slugs(std::string instance_id, std::vector<std::string> entries,
                                                    Kind kind, const Job& job) override;

  // install_content.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  struct Run;
  // Runs into one instance through this installer wait for each other: a
  // run removes a project's files and records its new one, which must not
  // interleave with another doing the same to that instance. The App's one
  // installer holds them; two Apps share none.
  class RunLocks;
  Catalogs catalogs_;
  instances::InstanceStore* instances_ = nullptr;
  TrackedStore* tracked_ = nullptr;
  std::shared_ptr<RunLocks> run_locks_ = new_run_locks();
  static std::shared_ptr<RunLocks> new_run_locks();
};

// {"installed":[...],"skipped":[...],"manual":[[name,address],...]}, compact,
// keys in that order.
std::string serialize_install_report(const InstallReport& report);

// The command's answer: the report's JSON form, or the error's full text with
// its causes joined by ": ", written as one ERROR line.
CommandResult<std::string> command_result_install_report(Result<InstallReport> result);

// Answers a command with the report (command_result_install_report), or
// leaves a failure the job's cancellation caused to the job.
void answer_install_report(Invocation& inv, const Job& job, Result<InstallReport> report);


}  // namespace zarvo::content
