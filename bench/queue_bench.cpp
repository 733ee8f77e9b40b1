// Micro-benchmarks of the engine's hand-over primitives: the bounded queue
// between producer and workers, and the transfer semaphore.
#include <benchmark/benchmark.h>

#include <thread>

#include "utils/queue.h"
#include "utils/semaphore.h"
#include "utils/task_group.h"

namespace {

using velk::utils::BoundedQueue;

// One producer, N consumers (range 0) doing W microseconds of work per item
// (range 1), through a queue of the engine's task queue capacity.
void BM_QueueHandOver(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(0));
  const int64_t items = 200000;
  for (auto _ : state) {
    BoundedQueue<int64_t> q(10240);
    velk::utils::TaskGroup g;
    std::atomic<int64_t> sum{0};
    for (int c = 0; c < consumers; ++c) {
      g.Go([&] {
        int64_t local = 0;
        while (auto v = q.Pop()) {
          // A few microseconds of work per task, as the smallest real copies take more.
          auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(state.range(1));
          while (std::chrono::steady_clock::now() < until) {
          }
          local += *v;
        }
        sum += local;
      });
    }
    for (int64_t i = 0; i < items; ++i) q.Push(i);
    q.Close();
    g.Wait();
    benchmark::DoNotOptimize(sum.load());
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_QueueHandOver)->Args({1, 0})->Args({10, 0})->Args({10, 20})->Args({64, 20})->UseRealTime();

void BM_SemaphoreSlot(benchmark::State& state) {
  static velk::utils::Semaphore sem(10);
  for (auto _ : state) {
    velk::utils::SlotGuard slot(&sem);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreSlot)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
