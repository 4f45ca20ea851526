#pragma once
// The compatibility module's repair of an instance's mod set as other modules
// call it. Until the checks exist, the default answers that it is not
// available yet.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "settings/settings.hpp"

namespace zarvo::compat {

struct FixReport {
  std::vector<std::string> fixed;
  std::vector<std::string> failed;
};

class Fixer {
 public:
  virtual ~Fixer() = default;
  virtual rt::Task<Result<FixReport>> fix_mod_compat(std::string instance_id) = 0;
};

class UnavailableFixer final : public Fixer {
 public:
  rt::Task<Result<FixReport>> fix_mod_compat(std::string) override {
    co_return Error(tr("Oprava kompatibility modů zatím není k dispozici",
                       "Repairing mod compatibility is not available yet"));
  }
};

}  // namespace zarvo::compat
