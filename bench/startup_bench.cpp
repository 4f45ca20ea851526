// Start-up of the real program to the first paint of its page, and the round
// trip of a quick command as the page sees it, in milliseconds: the median of
// several cold starts, each on a private X server and session bus with a fresh
// home. The test page reports its first paint and times commands itself; the
// built page is timed until the window reports its page loaded.
#include <algorithm>
#include <cstdio>

#include "platform/window_harness.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::Desktop;
using zarvo::testing::read_text;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> first_paint, round_trip, round_trip_mean;
  for (int i = 0; i < runs; ++i) {
    {
      zarvo::testing::WindowSession session("zarvo-bench");
      if (!session.ok()) {
        std::fprintf(stderr, "startup_bench: Xvfb or dbus-daemon did not start\n");
        return 1;
      }
      const Desktop& desktop = session.desktop();
      const fs::path& home = session.home();
      Child app;
      const auto t0 = std::chrono::steady_clock::now();
      app.start({ZARVO_CLIENT_FIXTURE}, desktop.env(), -1, home / "out.txt");
      bool painted = false;
      while (std::chrono::steady_clock::now() - t0 < 30s) {
        if (read_text(desktop.log_file()).find("fixture[main] painted") != std::string::npos) {
          painted = true;
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!painted || !desktop.wait_for_log({"fixture[main] roundtrip median_ms="}, 20s)) {
        std::fprintf(stderr, "startup_bench: the page did not report\n%s", read_text(home / "out.txt").c_str());
        return 1;
      }
      first_paint.push_back(ms);
      const std::string log = read_text(desktop.log_file());
      const std::string marker = "fixture[main] roundtrip median_ms=";
      if (auto pos = log.find(marker); pos != std::string::npos) {
        auto mean = log.find("mean_ms=", pos);
        round_trip.push_back(std::stod(log.substr(pos + marker.size())));
        if (mean != std::string::npos) round_trip_mean.push_back(std::stod(log.substr(mean + 8)));
      }
      app.stop();
    }
  }
  // The built page: from the start of the process until its page has loaded.
  std::vector<double> real_load;
  for (int i = 0; i < runs; ++i) {
    {
      zarvo::testing::WindowSession session("zarvo-bench");
      if (!session.ok()) return 1;
      const Desktop& desktop = session.desktop();
      const fs::path& home = session.home();
      Child app;
      const auto t0 = std::chrono::steady_clock::now();
      app.start({ZARVO_CLIENT}, desktop.env(), -1, home / "out.txt");
      if (!desktop.wait_for_log({"window main loaded its page in"}, 40s)) {
        std::fprintf(stderr, "startup_bench: the built page did not load\n%s", read_text(home / "out.txt").c_str());
        return 1;
      }
      real_load.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      app.stop();
    }
  }
  std::printf("built page: start to page loaded: median %.1f ms over %d runs\n", median(real_load), runs);
  std::printf("start-up to first paint: median %.1f ms over %d runs (", median(first_paint), runs);
  for (size_t i = 0; i < first_paint.size(); ++i) std::printf("%s%.1f", i ? ", " : "", first_paint[i]);
  std::printf(")\ncommand round trip (get_settings, page side, 25 calls per run): median %.3f ms, mean %.3f ms\n",
              median(round_trip), median(round_trip_mean));
  return 0;
}
