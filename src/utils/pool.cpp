// Size-class pools and fixed-size buffer pools.
#include "utils/pool.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace velk::utils {

namespace {

// Recycles memory blocks in two ways. Alloc and Free share one process-wide table of idle lists,
// one list and one mutex per power-of-two class, which ReclaimPools empties; BufferPool keeps its
// own list of equal buffers, and its handles return them through put.
constexpr int kClasses = 30;
// Equals the size of the last class, 29, so the size check in Alloc also keeps the class index
// below kClasses.
constexpr size_t kMaxAlloc = size_t{1} << 29;
// Idle bytes kept per class before buffers are released at once.
constexpr size_t kIdleBytesPerClass = size_t{256} << 20;

struct SizeClasses {
  std::array<std::mutex, kClasses> mu;
  std::array<std::vector<char*>, kClasses> idle;
};

SizeClasses& classes() {
  // Left allocated on purpose of lifetime: the detached reclaimer thread may still use the table
  // while static objects are destroyed.
  static auto* c = new SizeClasses();
  return *c;
}

}  // namespace

int SizeClass(size_t n) {
  int i = 0;
  while ((size_t{1} << i) < n) ++i;
  return i;
}

PoolBuffer Alloc(size_t n) {
  if (n > kMaxAlloc) return PoolBuffer{};
  int c = SizeClass(n);
  size_t cap = size_t{1} << c;
  char* p = nullptr;
  {
    auto& sc = classes();
    std::lock_guard<std::mutex> lock(sc.mu[c]);
    if (!sc.idle[c].empty()) {
      p = sc.idle[c].back();
      sc.idle[c].pop_back();
    }
  }
  if (p == nullptr) p = static_cast<char*>(std::malloc(cap));
  if (p == nullptr) return PoolBuffer{};
  return PoolBuffer{p, n, cap};
}

void Free(PoolBuffer buf) {
  if (buf.data == nullptr) return;
  int c = SizeClass(buf.capacity);
  // Only a capacity that is exactly a class size may be pooled, because Alloc hands out idle
  // blocks without checking their length.
  if (c >= kClasses || (size_t{1} << c) != buf.capacity) {
    std::free(buf.data);
    return;
  }
  auto& sc = classes();
  {
    std::lock_guard<std::mutex> lock(sc.mu[c]);
    // For 1 MiB blocks this keeps 256. A 512 MiB block exceeds the limit alone, so the empty test
    // lets that class keep one.
    if ((sc.idle[c].size() + 1) * buf.capacity <= kIdleBytesPerClass || sc.idle[c].empty()) {
      sc.idle[c].push_back(buf.data);
      return;
    }
  }
  std::free(buf.data);
}

void ReclaimPools() {
  auto& sc = classes();
  for (int c = 0; c < kClasses; ++c) {
    std::vector<char*> drop;
    {
      std::lock_guard<std::mutex> lock(sc.mu[c]);
      // Swapping the list out keeps the lock short; the blocks are freed after it is released.
      drop.swap(sc.idle[c]);
    }
    for (char* p : drop) std::free(p);
  }
}

void StartPoolReclaimer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only a saving: without a thread to spare idle blocks stay pooled.
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(600));
          ReclaimPools();
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  });
}

BufferPool::Handle BufferPool::Get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto b = std::move(idle_.back());
      idle_.pop_back();
      return Handle(this, std::move(b));
    }
  }
  return Handle(this, std::unique_ptr<char[]>(new char[size_]));
}

void BufferPool::put(std::unique_ptr<char[]> buf) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(buf));
}

}  // namespace velk::utils
