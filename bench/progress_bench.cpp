// Cost of the progress display: counter increments from many threads with
// the renderer drawing versus hidden, the renderer thread's own CPU time,
// and the cost of laying out one frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "utils/progress.h"
#include "utils/progress_frame.h"

namespace {

using velk::utils::Bar;
using velk::utils::Progress;
using velk::utils::ProgressOptions;

constexpr int64_t kIncrements = 10'000'000;

std::unique_ptr<Progress> display;
Bar* counter = nullptr;
std::chrono::steady_clock::time_point started;
int devNull = -1;

// Args: 0 renderer off (hidden display), 1 renderer on (terminal redraw
// rate, frames written to /dev/null). Every iteration is 10^7 increments
// of one counter spread over the benchmark's threads.
void BM_CounterIncrements(benchmark::State& state) {
  const bool renderer = state.range(0) == 1;
  if (state.thread_index() == 0) {
    if (devNull < 0) devNull = ::open("/dev/null", O_WRONLY);
    ProgressOptions o;
    o.quiet = !renderer;
    o.showSpeed = true;
    o.terminal = true;
    o.routeLogs = false;
    o.columns = [] { return 160; };
    o.write = [](std::string_view s) {
      if (::write(devNull, s.data(), s.size()) < 0) std::abort();
    };
    display = std::make_unique<Progress>(o);
    counter = display->AddCountBar("Scanned objects", 0);
    display->AddCountSpinner("Copied objects");
    display->AddByteSpinner("Copied objects");
    display->AddByteSpinner("Checked objects");
    display->AddCountSpinner("Deleted objects");
    display->AddCountSpinner("Skipped objects");
    display->AddCountSpinner("Failed objects");
    started = std::chrono::steady_clock::now();
  }
  const int64_t perThread = kIncrements / state.threads();
  for (auto _ : state) {
    for (int64_t i = 0; i < perThread; ++i) counter->Incr();
  }
  // Reported time is per thread-iteration; items give increments per second.
  state.SetItemsProcessed(state.iterations() * perThread);
  if (state.thread_index() == 0) {
    display->Done();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["renderer_cpu_pct"] = 100.0 * display->RendererCpuSeconds() / wall;
    display.reset();
  }
}
BENCHMARK(BM_CounterIncrements)
    ->Arg(0)
    ->Arg(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Laying out one frame of the sync engine's seven counters.
void BM_RenderFrame(benchmark::State& state) {
  velk::utils::FrameRenderer r(true);
  velk::utils::FrameInput in;
  in.bars = {
      {velk::utils::BarKind::kCountBar, "Scanned objects", 1500, 2000, 0, false},
      {velk::utils::BarKind::kCountSpinner, "Copied objects", 1200, 0, 0, false},
      {velk::utils::BarKind::kByteSpinner, "Copied objects", 1572864, 0, 0, false},
      {velk::utils::BarKind::kByteSpinner, "Checked objects", 0, 0, 0, false},
      {velk::utils::BarKind::kCountSpinner, "Deleted objects", 0, 0, 0, false},
      {velk::utils::BarKind::kCountSpinner, "Skipped objects", 290, 0, 0, false},
      {velk::utils::BarKind::kCountSpinner, "Failed objects", 10, 0, 0, false},
  };
  in.columns = 160;
  for (auto _ : state) {
    in.elapsed += std::chrono::milliseconds(150);
    ++in.tick;
    in.bars[0].current++;
    benchmark::DoNotOptimize(r.Render(in));
  }
}
BENCHMARK(BM_RenderFrame);

}  // namespace

BENCHMARK_MAIN();
