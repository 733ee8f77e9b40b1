// Buffer pools: 30 power-of-two size classes (Alloc/Free) for large blocks,
// and fixed-size pools of small copy buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velk::utils {

// A pooled byte buffer: `size` bytes in use out of `capacity`, the class size.
struct PoolBuffer {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
};

// A buffer of `n` bytes from the smallest class of at least `n` bytes (class
// 0 for 0 or 1). Requests above 2^29 bytes are refused (data == nullptr).
PoolBuffer Alloc(size_t n);
// Gives a buffer from Alloc back to its class.
void Free(PoolBuffer buf);
// The class index for a capacity (smallest i with 2^i >= n).
int SizeClass(size_t n);

// Idle buffers kept per class are bounded; the rest are released at once, and
// a background task releases every idle buffer every 600 seconds.
void StartPoolReclaimer();
// Releases every idle pooled buffer now.
void ReclaimPools();

// A pool of equal buffers (the 32 KiB copy buffers of stores and engine).
class BufferPool {
 public:
  explicit BufferPool(size_t bufSize, size_t maxIdle = 256) : size_(bufSize), maxIdle_(maxIdle) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of exactly bufSize bytes, returned to the pool by the handle.
  class Handle {
   public:
    Handle(BufferPool* pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = default;
    ~Handle() {
      if (buf_) pool_->put(std::move(buf_));
    }
    char* data() { return buf_.get(); }
    size_t size() const { return pool_->size_; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buf_;
  };

  Handle Get();
  size_t bufSize() const { return size_; }

 private:
  void put(std::unique_ptr<char[]> buf);
  const size_t size_;
  const size_t maxIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

}  // namespace velk::utils
