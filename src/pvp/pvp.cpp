/*
 * Adds fight reports to lifetime totals kept in a JSON file. record passes add_report to the state
 * file's update, and load turns a snapshot into JSON. PvpCodec translates between totals and file
 * text, and counted reads the numbers of both reports and file, turning unusable values into 0.
 * store() picks the file anew on each call, so a changed data folder takes effect at the next one.
 */
#include "pvp/pvp.hpp"

#include <algorithm>

#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "settings/settings.hpp"

namespace zarvo::pvp {

namespace {
// Caps on one report, not on the totals: a report of 9999 kills adds 500.
constexpr uint64_t kKillsCap = 500, kDeathsCap = 500, kHitsCap = 20000, kComboCap = 1000;
}

uint64_t counted(const Json& value) {
  // Asked first because values above INT64_MAX fit only the unsigned type.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    return v >= 0 ? static_cast<uint64_t>(v) : 0;
  }
  // Fractions and strings land here, so 12.0 and "12" both count as 0.
  return 0;
}

PvpTotals add_report(PvpTotals t, const Json& report) {
  auto field = [&](const char* key, uint64_t cap) { return std::min(counted(json_member(report, key)), cap); };
  // Saturating: lifetime totals stop at the top rather than wrap to zero.
  auto plus = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  t.kills = plus(t.kills, field("kills", kKillsCap));
  t.deaths = plus(t.deaths, field("deaths", kDeathsCap));
  t.hits = plus(t.hits, field("hits", kHitsCap));
  // A maximum, not a sum: a stored 12 stays 12 after a report of 9.
  t.best_combo = std::max(t.best_combo, field("bestCombo", kComboCap));
  return t;
}

Json to_json(const PvpTotals& t) {
  return Json{{"kills", t.kills}, {"deaths", t.deaths}, {"bestCombo", t.best_combo}, {"hits", t.hits}};
}

std::string PvpCodec::encode(const PvpTotals& t) { return dump_json(to_json(t), 2); }

Result<PvpTotals> PvpCodec::decode(const Json& json) {
  // Anything but an object is a damaged file, kept aside rather than counted
  // as zeros and overwritten.
  if (!json.is_object()) return Error("pvp.json: not an object");
  PvpTotals t;
  // The per-report caps do not apply here, since lifetime totals may exceed them. A field of the
  // wrong type becomes 0 without failing the rest.
  t.kills = counted(json_member(json, "kills"));
  t.deaths = counted(json_member(json, "deaths"));
  t.hits = counted(json_member(json, "hits"));
  t.best_combo = counted(json_member(json, "bestCombo"));
  return t;
}

PvpStats::PvpStats(SettingsStore& settings) : settings_(settings) {}

std::shared_ptr<StateFile<PvpTotals, PvpCodec>> PvpStats::store() {
  const std::filesystem::path path = settings_.data_dir() / "pvp.json";
  // Guards the choice of file, store_ and path_, and is released on return; callers keep the old
  // file alive through their own pointer if the folder changes meanwhile.
  std::lock_guard lock(mutex_);
  if (!store_ || path_ != path) {
    StateFileOptions opts;
    opts.log_target = "zarvo_client_lib::social";
    // Captures this, so the PvpStats must outlive any use of the callback.
    opts.english = [this] { return settings_.english(); };
    store_ = std::make_shared<StateFile<PvpTotals, PvpCodec>>(path, opts);
    path_ = path;
  }
  return store_;
}

Json PvpStats::load() { return to_json(*store()->snapshot()); }

Result<Json> PvpStats::record(const Json& report) {
  auto file = store();
  PvpTotals after;
  Status written = file->update([&](PvpTotals& t) {
    t = add_report(t, report);
    // Copied inside the update, so the reply shows the totals of this report and not of a later
    // one.
    after = t;
  });
  if (!written) return std::move(written).error();
  return to_json(after);
}

void PvpStats::register_commands(Dispatcher& d) {
  // The command keeps a plain pointer, so this object must outlive the dispatcher's use of it.
  PvpStats* self = this;
  d.add("pvp_stats", sync([self](Invocation&) -> Result<Json> { return self->load(); }));
}

}  // namespace zarvo::pvp
