#include "commands/dispatcher.hpp"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/runtime.hpp"

namespace zarvo {

namespace {

constexpr CommandInfo kCommands[] = {
#include "contract/command_table.inc"
};

constexpr size_t kCount = std::size(kCommands);
static_assert(kCount == 161);

constexpr size_t kMinLen = 8;
constexpr size_t kMaxLen = 23;

// Row indices grouped by name length, so that finding a name costs one branch
// on its length and a group's worth of comparisons, and allocates nothing.
struct ByLength {
  std::array<std::array<uint8_t, 32>, kMaxLen + 1> rows{};
  std::array<uint8_t, kMaxLen + 1> count{};
};

constexpr ByLength build_index() {
  ByLength idx{};
  for (size_t i = 0; i < kCount; ++i) {
    size_t n = kCommands[i].name.size();
    idx.rows[n][idx.count[n]++] = static_cast<uint8_t>(i);
  }
  return idx;
}

constexpr ByLength kIndex = build_index();

std::array<std::atomic<Handler>, kCount> g_handlers{};

int find_row(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  const size_t n = name.size();
  for (uint8_t k = 0; k < kIndex.count[n]; ++k) {
    uint8_t row = kIndex.rows[n][k];
    if (kCommands[row].name == name) return row;
  }
  return -1;
}

}  // namespace

std::span<const CommandInfo> command_table() { return {kCommands, kCount}; }

void register_command(std::string_view name, Handler handler) {
  int row = find_row(name);
  if (row < 0) throw std::logic_error("no such command: " + std::string(name));
  g_handlers[static_cast<size_t>(row)].store(handler, std::memory_order_release);
}

std::vector<std::string_view> registered_commands() {
  std::vector<std::string_view> names;
  for (size_t i = 0; i < kCount; ++i)
    if (g_handlers[i].load(std::memory_order_acquire)) names.push_back(kCommands[i].name);
  return names;
}

bool invoke_handler(Invocation& inv) {
  int row = find_row(inv.name);
  if (row < 0) return false;
  Handler handler = g_handlers[static_cast<size_t>(row)].load(std::memory_order_acquire);
  if (!handler) return false;
  if (kCommands[row].mode == Mode::Async) {
    handler(std::move(inv));
    return true;
  }
  // Even quick commands touch files; none of them may hold up the window.
  rt::post_blocking([handler, inv = std::make_shared<Invocation>(std::move(inv))]() mutable {
    handler(std::move(*inv));
  });
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void dispatch(Invocation&& inv) {
  if (!invoke_handler(inv)) inv.responder.reject(command_not_found_text(inv.name));
}

}  // namespace zarvo
