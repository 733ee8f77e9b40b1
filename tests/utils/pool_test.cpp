// Size-class pools and fixed-size buffer pools: classes, reuse, and use from
// many threads at once (run under the sanitizer builds too).
#include "utils/pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace velk::utils {
namespace {

// Checks the two kinds of memory pool, first on one thread and then under contention. Alloc rounds
// a request up to a power of two, 2 to the power of its class, and Free returns the block for
// reuse by that class; BufferPool hands out handles to buffers of one size, which go back when the
// handle is destroyed. The threaded tests fill a buffer with the thread's own mark, yield, and
// then look for foreign bytes.
TEST(SizeClassPool, CapacityIsTheSmallestClassThatHoldsTheRequest) {
  struct Case {
    size_t n;
    size_t cap;
    int cls;
  };
  const Case cases[] = {
      {0, 1, 0},           {1, 1, 0},          {2, 2, 1},
      {3, 4, 2},           {4096, 4096, 12},   {4097, 8192, 13},
      {10485760, 16777216, 24},                {size_t{1} << 29, size_t{1} << 29, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    PoolBuffer b = Alloc(c.n);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.size, c.n);
    EXPECT_EQ(b.capacity, c.cap);
    EXPECT_EQ(SizeClass(b.capacity), c.cls);
    // A capacity is never twice the request or more.
    if (c.n > 1) {
      // A request of 0 still gets a capacity of 1, which is not below 2 * 0, hence the guard.
      EXPECT_LT(b.capacity, 2 * c.n);
    }
    // The whole capacity is usable.
    std::memset(b.data, 0x5a, b.capacity);
    Free(b);
  }
}

TEST(SizeClassPool, RefusesRequestsAboveTheLargestClass) {
  // The largest class holds 2^29 bytes, so one byte more is refused with null data.
  PoolBuffer b = Alloc((size_t{1} << 29) + 1);
  EXPECT_EQ(b.data, nullptr);
  Free(b);  // a refused buffer may be given back harmlessly
}

TEST(SizeClassPool, FreedBlockIsReusedByItsClass) {
  PoolBuffer big = Alloc(10485760);
  ASSERT_NE(big.data, nullptr);
  // The address is kept only for comparison; the block must not be touched through it after Free.
  char* p = big.data;
  Free(big);
  // 9 MiB and 10 MiB both round up to 16 MiB, so the second request can be served by the block
  // just freed.
  PoolBuffer again = Alloc(9 * 1048576);
  EXPECT_EQ(again.data, p);
  EXPECT_EQ(again.capacity, size_t{16777216});
  EXPECT_EQ(again.size, size_t{9 * 1048576});
  // A block is handed out once: the next request of the class gets another.
  PoolBuffer other = Alloc(9 * 1048576);
  EXPECT_NE(other.data, again.data);
  Free(again);
  Free(other);
}

TEST(SizeClassPool, ReclaimDropsIdleBlocks) {
  PoolBuffer b = Alloc(3000);
  Free(b);
  ReclaimPools();
  PoolBuffer c = Alloc(3000);
  ASSERT_NE(c.data, nullptr);
  // The address is not compared with the earlier one, since the system allocator may return the
  // same memory again; writing the full capacity shows that the new block is usable.
  std::memset(c.data, 1, c.capacity);
  Free(c);
}

TEST(SizeClassPool, ManyThreadsNeverShareABlock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> corrupted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &corrupted] {
      // Seeding with the thread number gives each thread its own repeatable series of sizes.
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        // The size is a power of two up to 65536 plus a remainder smaller than itself, so it
        // ranges from 1 to 131071 and reaches many classes.
        size_t n = size_t{1} << (rng() % 17);
        n += rng() % n;
        PoolBuffer b = Alloc(n);
        if (b.data == nullptr) {
          corrupted++;
          continue;
        }
        // Adding 1 keeps the mark from being zero, so zeroed memory cannot pass for this thread's
        // data.
        const char mark = static_cast<char>(t + 1);
        std::memset(b.data, mark, b.size);
        // Yielding gives other threads a chance to write while this one still holds the block.
        std::this_thread::yield();
        for (size_t k = 0; k < b.size; k += 997) {
          if (b.data[k] != mark) {
            corrupted++;
            break;
          }
        }
        Free(b);
      }
    });
  }
  // The counter is read only after the threads have been joined, so no late failure is missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupted.load(), 0);
}

TEST(BufferPool, HandsOutBuffersOfItsSizeAndReusesReturnedOnes) {
  BufferPool pool(32768, 2);
  char* first;
  {
    auto h = pool.Get();
    ASSERT_NE(h.data(), nullptr);
    EXPECT_EQ(h.size(), size_t{32768});
    std::memset(h.data(), 7, h.size());
    first = h.data();
  }
  auto again = pool.Get();
  EXPECT_EQ(again.data(), first);
  // The first buffer is still held by again, so the pool has to supply a different one.
  auto second = pool.Get();
  EXPECT_NE(second.data(), first);
}

TEST(BufferPool, ConcurrentUsersGetDistinctBuffers) {
  BufferPool pool(4096);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        auto h = pool.Get();
        std::memset(h.data(), t, h.size());
        std::this_thread::yield();
        if (h.data()[h.size() - 1] != static_cast<char>(t)) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velk::utils
