// The run's parallelism hint.
#include "object/concurrency.h"

#include <atomic>

namespace velk::object {

namespace {
std::atomic<int64_t> g_threads{10};
}

void SetTransferThreads(int64_t threads) { g_threads = threads < 1 ? 1 : threads; }
int64_t TransferThreads() { return g_threads.load(); }

}  // namespace velk::object
