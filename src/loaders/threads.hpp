#pragma once
// How many processor threads this process may use: its CPU affinity, limited
// by a cgroup CPU quota where one applies (a container or a systemd slice
// granting 2 CPUs on a 16-thread machine gets 2). The one count the game
// files, the hardware probe and the optimiser share.
#include <filesystem>
#include <optional>

namespace zarvo::loaders {

// Where the count is read from; tests point these at folders of their own.
struct ThreadSources {
  std::filesystem::path proc_self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  // Unset: the process's affinity mask (sched_getaffinity), else the online
  // processors.
  std::optional<unsigned> affinity;
};

// The smallest CPU quota (quota / period, rounded up) of the process's cgroup
// and its ancestors: cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us". None when no quota applies or none can be read.
std::optional<unsigned> cgroup_cpu_limit(const ThreadSources& from);

// The affinity count limited by the cgroup quota; none when unknown.
std::optional<unsigned> processor_threads(const ThreadSources& from);
// The same from the machine's own files.
std::optional<unsigned> processor_threads();

}  // namespace zarvo::loaders
