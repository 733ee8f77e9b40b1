// The process-wide pool of 32 KiB copy buffers shared by checksums and the
// stores' Put paths.
#pragma once

#include "utils/pool.h"

namespace velk::object {

constexpr size_t kCopyBufferSize = 32768;

// Buffers of exactly kCopyBufferSize bytes; a handle gives its buffer back
// when it goes out of scope. Safe to use from any thread.
utils::BufferPool& copyBufferPool();

}  // namespace velk::object
