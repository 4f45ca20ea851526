// Costs of the foundation's hot paths: reading the settings from every thread
// (is_english, data_dir) while the page keeps a large `ui` value, and logging
// from many threads at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"
#include "support/temp_home.hpp"

namespace {

zarvo::test::TempHome* g_home = nullptr;

void with_big_ui() {
  if (g_home) return;
  g_home = new zarvo::test::TempHome;
  zarvo::Settings s = *zarvo::load_settings();
  nlohmann::json ui = nlohmann::json::object();
  for (int i = 0; i < 10000; ++i) ui["key" + std::to_string(i)] = std::string(90, 'x');  // ~1 MB
  s.ui = std::make_shared<const nlohmann::json>(std::move(ui));
  if (!zarvo::store_settings(s)) std::abort();
}

void BM_IsEnglish(benchmark::State& state) {
  with_big_ui();
  for (auto _ : state) benchmark::DoNotOptimize(zarvo::is_english());
}
BENCHMARK(BM_IsEnglish)->Threads(1)->Threads(8);

void BM_DataDir(benchmark::State& state) {
  with_big_ui();
  for (auto _ : state) benchmark::DoNotOptimize(zarvo::data_dir());
}
BENCHMARK(BM_DataDir)->Threads(1)->Threads(8);

// What a deep copy of the record would cost, for comparison.
void BM_DeepCopyForComparison(benchmark::State& state) {
  with_big_ui();
  auto snapshot = zarvo::load_settings();
  for (auto _ : state) {
    nlohmann::json copy = *snapshot->ui;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyForComparison);

void BM_WriteLogLine(benchmark::State& state) {
  with_big_ui();
  static int devnull = [] {
    int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 2);  // only the file matters here
    return fd;
  }();
  (void)devnull;
  const std::string message(120, 'm');
  for (auto _ : state) zarvo::write_log_line("INFO", "zarvo_client_lib::bench", message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
