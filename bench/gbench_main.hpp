#pragma once
// A Google Benchmark main that fails when a benchmark reported an error, so
// that the smoke run of the test script catches one (the library's own main
// exits 0 whatever its benchmarks said).
#include <vector>

#include <benchmark/benchmark.h>

namespace zarvo::bench {

class ErrorNotingReporter : public benchmark::ConsoleReporter {
 public:
  bool failed = false;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.error_occurred) failed = true;
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the registered benchmarks; 1 when any of them reported an error.
inline int run_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed ? 1 : 0;
}

}  // namespace zarvo::bench
