// The shared concurrency primitives: queue, semaphore, token bucket, retries.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "utils/queue.h"
#include "utils/retry.h"
#include "utils/semaphore.h"
#include "utils/task_group.h"
#include "utils/token_bucket.h"

namespace velk::utils {
namespace {

// Exercises the queue, semaphore, token bucket, retry helper and status type, using a TaskGroup
// where a second thread is needed. Here a queue of 4 slots carries 1000 values, so the producer
// depends on the consumer making room. Close lets the consumer drain what is left, after which Pop
// returns nothing and the loop ends.
TEST(BoundedQueue, DeliversEverythingInOrderThenEnds) {
  BoundedQueue<int> q(4);
  TaskGroup g;
  g.Go([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Push(i));
    q.Close();
  });
  int want = 0;
  while (auto v = q.Pop()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 1000);
}

TEST(BoundedQueue, CancelReleasesABlockedProducer) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> returned{false};
  bool pushed = true;
  TaskGroup g;
  g.Go([&] {
    // Cancel may run before this call or while it is blocked; Push must return false either way.
    pushed = q.Push(2);  // blocks: full
    returned = true;
  });
  q.Cancel();
  // pushed is a plain bool, so it may be read only after the task has finished.
  g.Wait();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(pushed);
  // Cancel also discards what was queued: the 1 pushed earlier is not delivered.
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(BoundedQueue, HandOffQueueWaitsForTheConsumer) {
  // With capacity 0, Push returns only once a consumer has taken the value.
  BoundedQueue<int> q(0);
  std::atomic<int> stage{0};
  TaskGroup g;
  g.Go([&] {
    q.Push(7);
    stage = 1;
  });
  // The pause gives the producer time to reach Push. If it has not started yet, stage is still 0,
  // so a slow machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 0);  // nobody took it yet
  EXPECT_EQ(*q.Pop(), 7);
  g.Wait();
  EXPECT_EQ(stage.load(), 1);
}

TEST(Semaphore, BoundsHoldersAndAbortWakesWaiters) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  {
    TaskGroup g;
    for (int i = 0; i < 16; ++i) {
      g.Go([&] {
        for (int k = 0; k < 200; ++k) {
          SlotGuard slot(&sem);
          int now = ++inside;
          int p = peak.load();
          // Raises peak to now without losing a higher value from another thread: a failed
          // exchange reloads p, and the loop stops once p is at least now.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          --inside;
        }
      });
    }
  }
  // Scheduling may never bring three holders together, so only the upper bound is checked.
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3);

  Semaphore one(1);
  // The only slot is taken first, so the waiter can come back only through the abort.
  one.Acquire();
  Abort abort(&one);
  bool got = true;
  TaskGroup g;
  g.Go([&] { got = one.Acquire(abort); });
  abort.Raise();
  g.Wait();
  EXPECT_FALSE(got);
  one.Release();
  // A count of 1 shows that the aborted Acquire took no slot.
  EXPECT_EQ(one.available(), 1);
}

TEST(TokenBucket, RateCapacityAndDebt) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  nanoseconds slept{0};
  // Sleeping only moves the fake clock on, so the test takes no real time and the pauses can be
  // checked as numbers.
  TokenBucket b(1000.0, 3000, [&] { return now; }, [&](nanoseconds d) {
    slept += d;
    now += d;
  });
  b.Wait(3000);  // the full bucket pays at once
  EXPECT_EQ(slept.count(), 0);
  b.Wait(10000);  // larger than the capacity: ten seconds of debt, no failure, no hang
  EXPECT_NEAR(duration<double>(slept).count(), 10.0, 1e-6);
  // At 1000 tokens a second the pause would earn 100000, but the bucket holds 3000. The next 3000
  // are therefore free, and 500 more cost half a second.
  now += seconds(100);  // a long pause refills at most the capacity
  slept = nanoseconds(0);
  b.Wait(3000);
  EXPECT_EQ(slept.count(), 0);
  b.Wait(500);
  EXPECT_NEAR(duration<double>(slept).count(), 0.5, 1e-6);
}

TEST(Try, PausesGrowAndTheLastErrorIsReturned) {
  std::vector<int64_t> pauses;
  SetSleeper([&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  int calls = 0;
  Status st = Try(3, [&] { return Errorf(Code::kIO, "attempt {}", ++calls); });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(st.message(), "attempt 3");
  // A pause follows each failed attempt, the last one included, and the first is zero. In the
  // second run attempt 2 succeeds, so only the zero pause is recorded.
  EXPECT_EQ(pauses, (std::vector<int64_t>{0, 2000, 6000}));
  pauses.clear();
  calls = 0;
  st = Try(3, [&] { return ++calls == 2 ? Status() : Status(Code::kIO, "x"); });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pauses, (std::vector<int64_t>{0}));
  // The sleeper refers to the local vector, so it must be removed before the test returns.
  SetSleeper(nullptr);
}

TEST(Status, IdentityThroughContext) {
  Status missing = Status::FromErrno(ENOENT, "open /x");
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  // The kind of error comes from the status passed first; the format arguments only shape the
  // text.
  Status wrapped = Wrapf(missing, "list {}: {}", "file:///x/", missing);
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_FALSE(IsNotSupported(wrapped));
  EXPECT_TRUE(IsNotSupported(Wrapf(ErrNotSupported(), "ctx")));
  EXPECT_FALSE(IsNotExist(Status(Code::kIO, "file does not exist")));  // text alone is not identity
  EXPECT_EQ(ErrNotExist().message(), "file does not exist");
  EXPECT_EQ(ErrNotSupported().message(), "not supported");
}

}  // namespace
}  // namespace velk::utils
