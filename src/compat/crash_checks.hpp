#pragma once
// The compatibility checks as the crash repair asks for them (its ModChecks
// port): jar metadata, version order, the conflicts of a fresh scan, and the
// fixer and mixin repair run inside the repair's own hold of the instance.
#include <functional>
#include <memory>
#include <string>

#include "core/task.hpp"
#include "crash/repair.hpp"

namespace zarvo::compat {

class CompatModule;
class InstanceLocks;

// The module must outlive the returned checks (the App stops the crash module
// first).
std::shared_ptr<crash::ModChecks> crash_checks(CompatModule& compat);

// The crash repair's wait for an instance's lock of mods-folder changes: the
// guard it answers holds the lock until it goes. locks must outlive it.
std::function<rt::Task<std::shared_ptr<void>>(std::string)> crash_lock(InstanceLocks& locks);

}  // namespace zarvo::compat
