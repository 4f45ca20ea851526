#pragma once
// The player's lifetime PvP totals in <data>/pvp.json, fed by the companion
// mod's fight reports (the bridge's POST /stats) and shown by the page.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/state_file.hpp"

namespace zarvo {
class Dispatcher;
class SettingsStore;
}  // namespace zarvo

namespace zarvo::pvp {

struct PvpTotals {
  uint64_t kills = 0;
  uint64_t deaths = 0;
  uint64_t hits = 0;
  uint64_t best_combo = 0;
};

// A value counts only as a JSON integer from 0 up; anything else is 0.
uint64_t counted(const Json& value);
// The totals after one report (the per-report caps applied).
PvpTotals add_report(PvpTotals totals, const Json& report);
Json to_json(const PvpTotals& t);

struct PvpCodec {
  static PvpTotals fresh() { return {}; }
  static std::string encode(const PvpTotals& t);
  static Result<PvpTotals> decode(const Json& json);
};

class PvpStats final : public CommandModule {
 public:
  // Blocking (reads the file): build it off the window's thread.
  explicit PvpStats(SettingsStore& settings);

  // The totals as the file holds them, all 0 without a file.
  Json load();
  // Adds one report under the lock and writes the file atomically; the
  // updated totals, or the write error (the file keeps what it had).
  Result<Json> record(const Json& report);

  void register_commands(Dispatcher& dispatcher) override;

 private:
  std::shared_ptr<StateFile<PvpTotals, PvpCodec>> store();

  SettingsStore& settings_;
  std::mutex mutex_;  // the PvP lock: one read-add-write at a time
  std::filesystem::path path_;
  std::shared_ptr<StateFile<PvpTotals, PvpCodec>> store_;
};

}  // namespace zarvo::pvp
