// The run's parallelism as a hint for stores that size connection pools:
// the engine sets it from its thread count before opening stores.
#pragma once

#include <cstdint>

namespace velk::object {

// Transfers the engine runs at once (its "threads"); 10 until set.
void SetTransferThreads(int64_t threads);
int64_t TransferThreads();

}  // namespace velk::object
