// The shared copy-buffer pool.
#include "object/copy_pool.h"

namespace velk::object {

utils::BufferPool& copyBufferPool() {
  // Never destroyed: stores may still hand buffers back while the process
  // exits.
  static auto* pool = new utils::BufferPool(kCopyBufferSize);
  return *pool;
}

}  // namespace velk::object
