/*
 * Reads the processor model, thread count, memory and graphics adapters from the paths and program
 * named in HardwareSources, and writes them out as JSON. Parsing is kept apart from reading:
 * read_cpu_model and probe_gpus fetch text and hand it to cpu_model_of and parse_lspci_gpus, which
 * work on plain strings. A failed read or run yields an empty string, an empty list or a default,
 * so callers get no error from here.
 */
#include "optimizer/hardware.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "logger/log.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"
#include "optimizer/text.hpp"

namespace zarvo::optimizer {

namespace {

// Calls fn on every line, one "\r" at its end removed.
template <class F>
void each_line(std::string_view text, F fn) {
  // fn returns false to stop early. A last line without a newline is still visited, while a
  // newline at the very end adds no empty line: "a\nb\n" gives "a" and "b".
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

unsigned thread_count(const HardwareSources& from) {
  return loaders::processor_threads(from.threads).value_or(kDefaultThreads);
}

uint64_t memory_mb(const HardwareSources& from) { return total_ram_mb_from(from.meminfo); }

std::string cpu_model_of(std::string_view cpuinfo) {
  std::string model;
  each_line(cpuinfo, [&](std::string_view line) {
    if (!line.starts_with("model name")) return true;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) model = std::string(trim_space(line.substr(colon + 1)));
    return false;  // the first such line decides
  });
  return utf8_lossy(model);
}

std::string read_cpu_model(const HardwareSources& from) {
  auto text = read_file(from.cpuinfo, 16 << 20);
  return text ? cpu_model_of(*text) : std::string();
}

std::vector<std::string> parse_lspci_gpus(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::vector<std::string> out;
  each_line(text, [&](std::string_view line) {
    if (line.find("VGA compatible controller") != std::string_view::npos ||
        line.find("3D controller") != std::string_view::npos ||
        line.find("Display controller") != std::string_view::npos) {
      auto first = line.find(':');
      // The first colon sits in the slot address and the second ends the device class: in "01:00.0
      // VGA compatible controller: Acme X1" they are at 2 and 33, which leaves "Acme X1". A line
      // with fewer than two colons is dropped.
      auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
      if (second != std::string_view::npos) out.emplace_back(trim_space(line.substr(second + 1)));
    }
    return true;
  });
  return out;
}

rt::Task<std::vector<std::string>> probe_gpus(const HardwareSources& from) {
  proc::Command cmd;
  cmd.program = from.lspci;
  if (from.search_path) cmd.env.emplace_back("PATH", *from.search_path);
  proc::RunLimits limits;
  limits.time_limit = from.lspci_limit;
  // The parser is given the tail of the output, so this bounds what is kept in memory.
  limits.tail_bytes = 1 << 20;
  auto ran = co_await proc::run(std::move(cmd), limits);
  if (!ran) {
    log_debug(kLogTarget, "lspci: {}", ran.error().render());
    co_return std::vector<std::string>{};
  }
  if (ran->timed_out) {
    log_warn(kLogTarget, "lspci gave no answer within {} ms", from.lspci_limit.count());
    co_return std::vector<std::string>{};
  }
  co_return parse_lspci_gpus(ran->stdout_tail);
}

std::string serialize_hardware_info(const HardwareInfo& info) {
  // Strings go through dump_json for quoting and escaping; numbers and punctuation are written
  // directly.
  std::string out = "{\"cpu\":" + dump_json(Json(utf8_lossy(info.cpu)));
  out += ",\"threads\":" + std::to_string(info.threads) + ",\"gpus\":[";
  for (size_t i = 0; i < info.gpus.size(); ++i) {
    if (i) out += ',';
    out += dump_json(Json(utf8_lossy(info.gpus[i])));
  }
  out += "],\"totalRamMb\":" + std::to_string(info.totalRamMb) + "}";
  return out;
}

}  // namespace zarvo::optimizer
