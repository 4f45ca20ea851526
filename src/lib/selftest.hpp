#pragma once
// The headless launch self-test: a test instance, an account, a real launch
// through the launch module, the game's log watched for a known point of its
// start-up, a verdict line, and everything it made cleaned up again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo {
class App;
class Job;
namespace instances {
class Presets;
}

// The waits of one run; the program's values are the defaults.
struct SelftestTimings {
  std::chrono::milliseconds bridge_check{100};
  int bridge_checks = 20;
  std::chrono::milliseconds poll{1000};
  int polls = 180;
  // How long the game must stay up after entering the named world.
  std::chrono::milliseconds world_stay{20000};
  // One second of VQ_HOLD.
  std::chrono::milliseconds hold_unit{1000};
  std::chrono::milliseconds after_verdict{2000};
};

struct SelftestOptions {
  std::string version = "1.21.4";
  std::string loader = "fabric";
  std::optional<std::string> preset;
  // VQ_WORLD: a world to open at launch (may be empty).
  std::optional<std::string> world;
  // VQ_HOLD, in seconds.
  uint64_t hold = 3;
  // VQ_KEEP: the test instance stays.
  bool keep = false;
  SelftestTimings timings;
  // The preset lists; none: the program's own (packs::PresetLists).
  std::shared_ptr<instances::Presets> presets;
  // Whether the companion bridge has published its address; none: there is no
  // bridge to wait for.
  std::function<bool()> bridge_ready;
  // Where the report's lines go (standard output in the program).
  std::function<void(std::string_view)> print;
};

// The marker file in the test instance's folder: only an instance carrying it
// is the test's own, to reuse and remove.
inline constexpr std::string_view kSelftestMarker = ".zarvo-selftest";

// The mode's inputs from its arguments (mode first) and the environment.
SelftestOptions selftest_options(const std::vector<std::string>& args,
                                 const std::function<std::optional<std::string>(const char*)>& getenv);

// VQ_HOLD as seconds: an unsigned decimal number, "+" allowed in front; 3 for
// anything else (absent, empty, a lone sign, other characters, too large).
uint64_t parse_hold(const std::optional<std::string>& raw);

// The verdict once it was printed ("SELFTEST OK": true, "SELFTEST FAILED":
// false); an error when the test could not get there. What the test made
// (its instance unless kept, its account) is gone again on every path.
rt::Task<Result<bool>> launch_selftest(App& app, Job& job, SelftestOptions options);

// The "--selftest" mode: 0 after "SELFTEST OK", 1 after "SELFTEST FAILED",
// and 1 with "SELFTEST ERROR: ..." on standard error otherwise.
int run_selftest_mode(App& app, const std::vector<std::string>& args);

}  // namespace zarvo
