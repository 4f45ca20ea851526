#pragma once
// The content module's installs as other modules call them. The single
// installs and the content files are ports the instances module owns; the
// default installer answers that installing is not available, so no caller can
// report an install that never happened.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "instances/ports.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

// The installer's port and the content files' port are the instances
// module's (instances/ports.hpp); content implements them under these names.
using Kind = instances::ContentKind;
using InstallReport = instances::InstallReport;
using Installer = instances::ContentInstaller;
using UnavailableInstaller = instances::UnavailableInstaller;
using instances::installs_not_available;
using ContentItem = instances::ContentItem;
using instances::content_base_name;
using ModFiles = instances::ModFiles;

// One entry of a modpack's content: a Modrinth version and the kind that
// decides its folder.
struct PackContentItem {
  std::string version_id;
  Kind kind = Kind::Mod;
  bool operator==(const PackContentItem&) const = default;
};

struct PackContentResult {
  InstallReport report;  // installed: the titles recorded, in list order; nothing else
  std::vector<std::string> missing_dependencies;  // required projects not in the instance, ascending, once each
  std::vector<PackContentItem> failed;            // entries left unplaced, in the order they failed
};

// Puts a modpack's Modrinth versions into an instance in one pass (batched
// catalogue requests, parallel downloads), without following dependencies.
class PackInstaller {
 public:
  virtual ~PackInstaller() = default;
  // Reports its downloads' progress through the job that runs it.
  virtual rt::Task<Result<PackContentResult>> install_pack_content(std::string instance_id,
                                                                   std::vector<PackContentItem> items,
                                                                   const Job& job) = 0;
};

}  // namespace zarvo::content
