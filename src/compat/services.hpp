#pragma once
// The compatibility module's repair of an instance's mod set as other modules
// call it (instance creation, the launch, content updates). The default
// answers that it is not available, for modules built alone in tests.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "settings/settings.hpp"

namespace zarvo {
class Job;
}

namespace zarvo::compat {

struct FixReport {
  std::vector<std::string> fixed;   // "id: old → new", in the order swapped
  std::vector<std::string> failed;  // the texts of the conflicts still there
};

class Fixer {
 public:
  virtual ~Fixer() = default;
  // Swaps clashing Modrinth mods of a Fabric or Quilt instance for versions
  // that fit; other loaders get the empty report. Reports its progress
  // through `job`, whose task is the instance id. Fails only when the
  // instance cannot be loaded.
  virtual rt::Task<Result<FixReport>> fix_mod_compat(std::string instance_id, const Job& job) = 0;
};

class UnavailableFixer final : public Fixer {
 public:
  rt::Task<Result<FixReport>> fix_mod_compat(std::string, const Job&) override {
    co_return Error(tr("Oprava kompatibility modů zatím není k dispozici",
                       "Repairing mod compatibility is not available yet"));
  }
};

}  // namespace zarvo::compat
