// Start-up of the real program beside references the benchmark builds itself,
// so that ratios hold on a busy machine: each round starts, on a private X
// server and session bus with a fresh home,
//   - a minimal WebKitGTK program (baseline_webview: one window, one small
//     page that reports its first paint two animation frames on), and
//   - the real program with the built page,
// and times from the process start to its first frame, to its page loaded and
// to the page's own first-paint report; then, both left idle, the memory of
// each process tree (PSS). With the real program still running it times
// second starts (`zarvo-client zarvo://…`, start to exit) interleaved with a
// GIO-only hand-over to a running GIO program (baseline_handover). Last, the
// small test page times a quick command's round trip.
//
// Every figure is a median over the rounds; ratios are medians of the
// per-round ratios. The machine's load average is printed with them.
//
// Usage: startup_bench [rounds] [second starts per round]
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "platform/window_harness.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::Desktop;
using zarvo::testing::read_text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Milliseconds from t0 until the file holds text; none past the limit.
std::optional<double> wait_text(const fs::path& file, const std::string& text, Clock::time_point t0,
                                std::chrono::milliseconds limit) {
  while (Clock::now() - t0 < limit) {
    if (read_text(file).find(text) != std::string::npos) return ms_since(t0);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// PSS of a process and all its descendants (the web and network processes), in MB.
double tree_pss_mb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
    }
    closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  double kb = 0;
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Pss:", 0) == 0) kb += std::atof(line.c_str() + 4);
  }
  return kb / 1024;
}

struct Series {
  std::vector<double> v;
  void add(std::optional<double> x) {
    if (x) v.push_back(*x);
  }
  std::string text(const char* unit = "ms") const {
    if (v.empty()) return "not reported";
    return fmt(median(v), unit) + " [" + fmt(*std::min_element(v.begin(), v.end()), "") + "-" +
           fmt(*std::max_element(v.begin(), v.end()), "") + "]";
  }
  static std::string fmt(double x, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f%s%s", x, *unit ? " " : "", unit);
    return buf;
  }
};

std::string ratio_text(const Series& ratios) {
  if (ratios.v.empty()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", median(ratios.v));
  return buf;
}

// Idle: after the first paint the page loads its content; both programs are
// left this long before their memory is read.
constexpr auto kSettle = 6s;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int second_starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string load_before = load_average();

  Series base_frame, base_paint, base_pss, frame, loaded, paint, pss, handover, gio_handover;
  Series paint_ratio, handover_ratio, pss_ratio;
  for (int round = 0; round < rounds; ++round) {
    // The minimal WebKitGTK program.
    std::optional<double> b_paint;
    std::optional<double> b_pss;
    {
      zarvo::testing::WindowSession session("zarvo-bench");
      if (!session.ok()) {
        std::fprintf(stderr, "startup_bench: Xvfb or dbus-daemon did not start\n");
        return 1;
      }
      const fs::path out = session.home() / "baseline.out";
      Child app;
      const auto t0 = Clock::now();
      app.start({ZARVO_BASELINE_WEBVIEW}, session.desktop().env(), -1, out);
      base_frame.add(wait_text(out, "first frame", t0, 30s));
      b_paint = wait_text(out, "first paint", t0, 30s);
      if (!b_paint) {
        std::fprintf(stderr, "startup_bench: the minimal page did not paint\n%s", read_text(out).c_str());
        return 1;
      }
      base_paint.add(b_paint);
      std::this_thread::sleep_for(kSettle);
      b_pss = tree_pss_mb(app.pid());
      base_pss.add(b_pss);
      app.stop();
    }
    // The real program, then second starts beside the GIO-only hand-over.
    {
      zarvo::testing::WindowSession session("zarvo-bench");
      if (!session.ok()) return 1;
      const Desktop& desktop = session.desktop();
      const fs::path& home = session.home();
      Child app;
      const auto t0 = Clock::now();
      app.start({ZARVO_CLIENT}, desktop.env(), -1, home / "out.txt");
      frame.add(wait_text(desktop.log_file(), "window main drew its first frame", t0, 30s));
      loaded.add(wait_text(desktop.log_file(), "window main loaded its page in", t0, 60s));
      auto p = wait_text(desktop.log_file(), " ui] first paint", t0, 60s);
      if (!p) std::fprintf(stderr, "startup_bench: the built page did not report its first paint\n");
      paint.add(p);
      if (p) paint_ratio.add(*p / *b_paint);
      std::this_thread::sleep_for(kSettle);
      const double mb = tree_pss_mb(app.pid());
      pss.add(mb);
      pss_ratio.add(mb / *b_pss);

      Child gio_primary;
      const fs::path gio_out = home / "gio.out";
      gio_primary.start({ZARVO_BASELINE_HANDOVER, "cz.zarvo.BenchBaseline"}, desktop.env(), -1, gio_out);
      if (!wait_text(gio_out, "ready", Clock::now(), 20s)) {
        std::fprintf(stderr, "startup_bench: the GIO reference did not start\n");
        return 1;
      }
      std::vector<double> ours, theirs;
      for (int i = 0; i < second_starts; ++i) {
        Child second;
        auto s0 = Clock::now();
        second.start({ZARVO_CLIENT, "zarvo://bench/" + std::to_string(i)}, desktop.env(), -1, home / "second.out");
        auto st = second.wait_exit(30s);
        if (!st || *st != 0) {
          std::fprintf(stderr, "startup_bench: a second start failed\n%s", read_text(home / "second.out").c_str());
          return 1;
        }
        ours.push_back(ms_since(s0));
        Child gio;
        s0 = Clock::now();
        gio.start({ZARVO_BASELINE_HANDOVER, "cz.zarvo.BenchBaseline", "x"}, desktop.env(), -1, home / "gio2.out");
        st = gio.wait_exit(30s);
        if (!st || *st != 0) return 1;
        theirs.push_back(ms_since(s0));
      }
      handover.add(median(ours));
      gio_handover.add(median(theirs));
      handover_ratio.add(median(ours) / median(theirs));
      gio_primary.stop();
      app.stop();
    }
  }

  // The small test page: a quick command's round trip as the page sees it.
  Series round_trip;
  for (int i = 0; i < std::min(rounds, 3); ++i) {
    zarvo::testing::WindowSession session("zarvo-bench");
    if (!session.ok()) return 1;
    Child app;
    app.start({ZARVO_CLIENT_FIXTURE}, session.desktop().env(), -1, session.home() / "out.txt");
    const std::string marker = "fixture[main] roundtrip median_ms=";
    if (session.desktop().wait_for_log({marker}, 40s)) {
      const std::string log = read_text(session.desktop().log_file());
      round_trip.add(std::stod(log.substr(log.find(marker) + marker.size())));
    }
    app.stop();
  }

  const std::string load_after = load_average();
  std::printf("start-up, %d rounds, medians [min-max]; load average %s before, %s after (8 cores)\n", rounds,
              load_before.c_str(), load_after.c_str());
  std::printf("  process start -> first frame:         Zarvo %s | minimal WebKitGTK page %s\n", frame.text().c_str(),
              base_frame.text().c_str());
  std::printf("  process start -> page loaded:         Zarvo %s\n", loaded.text().c_str());
  std::printf("  process start -> page's first paint:  Zarvo %s | minimal WebKitGTK page %s | ratio %s\n",
              paint.text().c_str(), base_paint.text().c_str(), ratio_text(paint_ratio).c_str());
  std::printf("  idle PSS, whole process tree:         Zarvo %s | minimal WebKitGTK page %s | ratio %s\n",
              pss.text("MB").c_str(), base_pss.text("MB").c_str(), ratio_text(pss_ratio).c_str());
  std::printf("  second start (%d per round), to exit: Zarvo %s | GIO-only hand-over %s | ratio %s\n", second_starts,
              handover.text().c_str(), gio_handover.text().c_str(), ratio_text(handover_ratio).c_str());
  std::printf("  command round trip (test page, get_settings, 25 calls): median %.3f ms\n",
              round_trip.v.empty() ? 0.0 : median(round_trip.v));
  std::printf("  WEBKIT_DISABLE_DMABUF_RENDERER: %s for the minimal page; Zarvo decides itself (render node: %s)\n",
              std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") ? std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") : "unset",
              fs::exists("/dev/dri") ? "see /dev/dri" : "none, /dev/dri absent");
  return 0;
}
