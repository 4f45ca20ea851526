#pragma once
// The compatibility checks as the crash repair asks for them (its ModChecks
// port): jar metadata, version order, the conflicts of a fresh scan, and the
// fixer and mixin repair run inside the repair's own hold of the instance.
#include <memory>

#include "crash/repair.hpp"

namespace zarvo::compat {

class CompatModule;

// The module must outlive the returned checks (the App stops the crash module
// first).
std::shared_ptr<crash::ModChecks> crash_checks(CompatModule& compat);

}  // namespace zarvo::compat
