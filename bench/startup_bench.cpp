// Start-up of the real program beside references the benchmark builds itself,
// so that ratios hold on a busy machine: each round starts, on a private X
// server and session bus with a fresh home,
//   - a minimal WebKitGTK program (baseline_webview: one window, one small
//     page that reports its first paint two animation frames on), as the
//     platform runs it by default,
//   - the same minimal program with the renderer switches the real program
//     sets for itself on this machine (the platform's floor for our set-up), and
//   - the real program with the built page,
// and times from the process start to its first frame, to its page loaded and
// to the page's own first-paint report; then, all left idle, the memory of
// each process tree: PSS, split by process (UI, network, web), and the
// tree's distinct resident pages. PSS shares a library page among every
// process on the machine that maps it, so it falls while other WebKit
// programs run; distinct pages count each page the tree holds once, whatever
// else runs (they need the page frame numbers of /proc/<pid>/pagemap, which
// only a privileged reader sees). With the real program still running it times
// second starts (`zarvo-client zarvo://…`, start to exit) interleaved with a
// GIO-only hand-over to a running GIO program (baseline_handover). Last, the
// small test page times a quick command's round trip.
//
// Every figure is a median over the rounds; ratios are medians of the
// per-round ratios. The machine's load average is printed with them.
//
// Usage: startup_bench [rounds] [second starts per round]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "lib/webview_env.hpp"
#include "platform/window_harness.hpp"
#include "bench_util.hpp"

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

// A process and all its descendants (the web and network processes).
std::set<pid_t> process_tree(pid_t root) {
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
  return tree;
}

// Resident pages of the processes, each physical page counted once, in MB;
// nothing when the page frame numbers are hidden from this reader.
std::optional<double> distinct_resident_mb(const std::set<pid_t>& pids) {
  std::unordered_set<uint64_t> frames;
  bool any_present = false;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::ifstream maps(dir + "/maps");
    std::string line;
    std::vector<uint64_t> entries;
    while (std::getline(maps, line)) {
      unsigned long from = 0, to = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || line.find("[vsyscall]") != std::string::npos)
        continue;
      entries.resize((to - from) / 4096);
      const ssize_t got = ::pread(fd, entries.data(), entries.size() * 8, static_cast<off_t>(from / 4096 * 8));
      for (ssize_t i = 0; i < got / 8; ++i) {
        if (!(entries[i] >> 63)) continue;  // not resident
        any_present = true;
        if (const uint64_t frame = entries[i] & ((uint64_t{1} << 55) - 1)) frames.insert(frame);
      }
    }
    ::close(fd);
  }
  if (!any_present || frames.empty()) return std::nullopt;
  return frames.size() * 4096.0 / (1024 * 1024);
}

struct TreeMemory {
  double ui = 0, network = 0, web = 0, other = 0;  // PSS, MB
  std::optional<double> distinct;
  double total() const { return ui + network + web + other; }
};

double pss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024;
  return 0;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory m;
  const std::set<pid_t> tree = process_tree(root);
  for (pid_t pid : tree) {
    std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
    const double mb = pss_mb(pid);
    if (pid == root)
      m.ui += mb;
    else if (comm.rfind("WebKitWebProces", 0) == 0)
      m.web += mb;
    else if (comm.rfind("WebKitNetworkPr", 0) == 0)
      m.network += mb;
    else
      m.other += mb;
  }
  m.distinct = distinct_resident_mb(tree);
  return m;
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

// Memory of one program over the rounds.
struct MemorySeries {
  Series total, ui, network, web, distinct;
  void add(const TreeMemory& m) {
    total.add(m.total());
    ui.add(m.ui);
    network.add(m.network);
    web.add(m.web);
    distinct.add(m.distinct);
  }
  std::string split() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f / %.0f / %.0f MB", median(ui.v), median(network.v), median(web.v));
    return buf;
  }
};

// Idle: after the first paint the page loads its content, and the web
// process checks its memory every 30 s (releasing what it need not hold);
// every program is left this long before its memory is read.
const auto kSettle = zarvo::bench::smoke() ? std::chrono::seconds(1) : 35s;

struct MinimalRun {
  std::optional<double> frame, paint;
  TreeMemory memory;
};

// One start of the minimal WebKitGTK program on a fresh desktop; nothing when
// it never painted.
std::optional<MinimalRun> run_minimal(const std::vector<std::string>& extra_env) {
  zarvo::testing::WindowSession session("zarvo-bench");
  if (!session.ok()) {
    std::fprintf(stderr, "startup_bench: Xvfb or dbus-daemon did not start\n");
    return std::nullopt;
  }
  const fs::path out = session.home() / "baseline.out";
  std::vector<std::string> env = session.desktop().env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  Child app;
  MinimalRun run;
  const auto t0 = Clock::now();
  app.start({ZARVO_BASELINE_WEBVIEW}, env, -1, out);
  run.frame = wait_text(out, "first frame", t0, 30s);
  run.paint = wait_text(out, "first paint", t0, 30s);
  if (!run.paint) {
    std::fprintf(stderr, "startup_bench: the minimal page did not paint\n%s", read_text(out).c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  run.memory = tree_memory(app.pid());
  app.stop();
  return run;
}

// The renderer switches the real program sets for itself on this machine, as
// environment entries for the minimal program.
std::vector<std::string> own_renderer_switches() {
  zarvo::prepare_webview_env();
  std::vector<std::string> env;
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_GL", "WEBKIT_WEB_RENDER_DEVICE_FILE", "GST_PLUGIN_FEATURE_RANK"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

std::string switches_text(const std::vector<std::string>& env) {
  std::string text;
  for (const auto& e : env) {
    if (e.rfind("GST_", 0) == 0) continue;  // decoders: no part in a page without media
    text += (text.empty() ? "" : " ") + e;
  }
  return text.empty() ? "none" : text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int second_starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string load_before = load_average();
  const std::vector<std::string> switches = own_renderer_switches();

  Series base_frame, base_paint, same_frame, same_paint, frame, loaded, paint, handover, gio_handover;
  MemorySeries base_mem, same_mem, mem;
  Series paint_ratio, same_paint_ratio, handover_ratio, pss_ratio, same_pss_ratio;
  for (int round = 0; round < rounds; ++round) {
    // The minimal WebKitGTK program, as the platform runs it and with our switches.
    const auto base = run_minimal({});
    const auto same = run_minimal(switches);
    if (!base || !same) return 1;
    base_frame.add(base->frame);
    base_paint.add(base->paint);
    base_mem.add(base->memory);
    same_frame.add(same->frame);
    same_paint.add(same->paint);
    same_mem.add(same->memory);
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
      if (p) paint_ratio.add(*p / *base->paint);
      if (p) same_paint_ratio.add(*p / *same->paint);
      std::this_thread::sleep_for(kSettle);
      const TreeMemory m = tree_memory(app.pid());
      mem.add(m);
      pss_ratio.add(m.total() / base->memory.total());
      same_pss_ratio.add(m.total() / same->memory.total());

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
  std::printf("  minimal WebKitGTK page: \"default\" as the platform runs it; \"same switches\" with ours (%s)\n",
              switches_text(switches).c_str());
  std::printf("  process start -> first frame:         Zarvo %s | minimal page default %s, same switches %s\n",
              frame.text().c_str(), base_frame.text().c_str(), same_frame.text().c_str());
  std::printf("  process start -> page loaded:         Zarvo %s\n", loaded.text().c_str());
  std::printf("  process start -> page's first paint:  Zarvo %s | minimal page default %s (ratio %s), same switches %s (ratio %s)\n",
              paint.text().c_str(), base_paint.text().c_str(), ratio_text(paint_ratio).c_str(),
              same_paint.text().c_str(), ratio_text(same_paint_ratio).c_str());
  std::printf("  idle PSS, whole process tree:         Zarvo %s | minimal page default %s (ratio %s), same switches %s (ratio %s)\n",
              mem.total.text("MB").c_str(), base_mem.total.text("MB").c_str(), ratio_text(pss_ratio).c_str(),
              same_mem.total.text("MB").c_str(), ratio_text(same_pss_ratio).c_str());
  std::printf("    by process, UI / network / web:     Zarvo %s | minimal page default %s, same switches %s\n",
              mem.split().c_str(), base_mem.split().c_str(), same_mem.split().c_str());
  if (mem.distinct.v.empty())
    std::printf("    distinct resident pages:            not readable here (page frame numbers need privilege)\n");
  else
    std::printf("    distinct resident pages (each once, whatever else runs): Zarvo %s | minimal page default %s, same switches %s\n",
                mem.distinct.text("MB").c_str(), base_mem.distinct.text("MB").c_str(),
                same_mem.distinct.text("MB").c_str());
  std::printf("  second start (%d per round), to exit: Zarvo %s | GIO-only hand-over %s | ratio %s\n", second_starts,
              handover.text().c_str(), gio_handover.text().c_str(), ratio_text(handover_ratio).c_str());
  std::printf("  command round trip (test page, get_settings, 25 calls): median %.3f ms\n",
              round_trip.v.empty() ? 0.0 : median(round_trip.v));
  return 0;
}
