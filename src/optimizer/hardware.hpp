#pragma once
// What machine the launcher runs on: the processor's model and thread count,
// the graphics adapters `lspci` lists, and the memory. The optimiser's plan,
// its Sodium step and the hardware_info command all take the thread count
// from here, so one machine never gets two answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "loaders/threads.hpp"

namespace zarvo::optimizer {

// Used wherever the thread count cannot be told.
inline constexpr unsigned kDefaultThreads = 4;

// Where the probe reads; tests point every path at files of their own.
struct HardwareSources {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  loaders::ThreadSources threads;
  // The program listing the adapters, looked up in PATH (search_path when set).
  std::string lspci = "lspci";
  std::optional<std::string> search_path;
  std::chrono::milliseconds lspci_limit{5000};
};

// Threads the process may use (affinity within the cgroup quota); 4 when unknown.
unsigned thread_count(const HardwareSources& from);
// MemTotal in MiB; 8192 when unreadable.
uint64_t memory_mb(const HardwareSources& from);

// The text after the first ':' of the first line beginning "model name",
// trimmed; "" when there is none.
std::string cpu_model_of(std::string_view cpuinfo);
// Blocking: cpu_model_of the cpuinfo file ("" when unreadable).
std::string read_cpu_model(const HardwareSources& from);

// One name per display controller line ("VGA compatible controller",
// "3D controller", "Display controller"): the text after the second ':'.
std::vector<std::string> parse_lspci_gpus(std::string_view text);
// Runs lspci (argv only, within the time limit); none when it can't start,
// hangs or prints nothing useful. `from` must outlive the call.
rt::Task<std::vector<std::string>> probe_gpus(const HardwareSources& from);

struct HardwareInfo {
  std::string cpu;
  unsigned threads = kDefaultThreads;
  std::vector<std::string> gpus;
  uint64_t totalRamMb = 8192;
};
// {"cpu":…,"threads":…,"gpus":[…],"totalRamMb":…}
std::string serialize_hardware_info(const HardwareInfo& info);

}  // namespace zarvo::optimizer
