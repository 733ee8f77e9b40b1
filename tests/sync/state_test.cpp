// Engine state: retries, task marks, bandwidth bucket, size texts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sync/state.h"
#include "utils/retry.h"

namespace velk::sync {
namespace {

using namespace std::chrono_literals;

// Checks the engine's small parts without running a sync: the retry helper, the size marks, the
// bandwidth bucket, the thread count and the size texts. No test waits in real time. The retry
// tests put a recorder in place of the process-wide sleeper, and the bucket test passes in its own
// clock. A recorder must live for the whole tryN call, because the installed function writes into
// it through `this`.
class SleepRecorder {
 public:
  SleepRecorder() {
    utils::SetSleeper([this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      pauses.push_back(d);
    });
  }
  // Takes the function out before the mutex and list it writes to are destroyed.
  ~SleepRecorder() { utils::SetSleeper(nullptr); }
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST(SyncTry, AlwaysFailingStepRunsThreeTimesWithGrowingPauses) {
  SleepRecorder sleeps;
  int calls = 0;
  Status st = tryN(kAttempts, [&] {
    ++calls;
    return Errorf(Code::kRemote, "attempt {}", calls);
  });
  EXPECT_EQ(calls, 3);
  // The status of the last attempt is what comes back; the earlier ones are dropped.
  EXPECT_EQ(st.message(), "attempt 3");
  // Each failed call is followed by a pause, the last one included: 0 s, 2 s, then 6 s.
  EXPECT_EQ(sleeps.pauses, (std::vector<std::chrono::milliseconds>{0s, 2s, 6s}));
}

TEST(SyncTry, StopsAtFirstSuccess) {
  SleepRecorder sleeps;
  int calls = 0;
  Status st = tryN(kAttempts, [&] { return ++calls == 2 ? Status() : Status(Code::kIO, "x"); });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 2);
  // The single failure brings one pause, and the success after it brings none.
  EXPECT_EQ(sleeps.pauses.size(), 1u);
}

TEST(SyncTry, StoppedStepIsNotRetried) {
  SleepRecorder sleeps;
  int calls = 0;
  bool stop = false;
  // The last argument is asked after a failure. The step sets `stop` itself, so its first failure
  // ends the loop with no pause, and its own error is handed back unchanged.
  Status st = tryN(
      kAttempts,
      [&] {
        ++calls;
        stop = true;
        return Status(Code::kIO, "boom");
      },
      [&] { return stop; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.message(), "boom");
  EXPECT_TRUE(sleeps.pauses.empty());
}

TEST(SyncTaskMarks, WithSizeAnswersTheMarkAndTheEntryOtherwise) {
  auto t = object::Time(std::chrono::seconds(1500000000));
  auto entry = std::make_shared<object::obj>("dir/x", 5, t, false);
  // The wrapper answers Size() with a negative mark, here -2, and takes the key, time and kind
  // from the entry.
  withSize w(entry, kDeleteDst);
  EXPECT_EQ(w.Size(), -2);
  EXPECT_EQ(w.Key(), "dir/x");
  EXPECT_EQ(w.Mtime(), t);
  EXPECT_FALSE(w.IsDir());
  // The real size, 5, is hidden behind the mark, so it has to be read from the unwrapped entry.
  EXPECT_EQ(Unwrap(std::make_shared<withSize>(entry, kCompare))->Size(), 5);

  auto f = std::make_shared<object::file>("f", 7, t, false, "alice", "staff", 0100644, true);
  withFSize wf(f, kCopyPerms);
  EXPECT_EQ(wf.Size(), -3);
  EXPECT_EQ(wf.Owner(), "alice");
  EXPECT_EQ(wf.Group(), "staff");
  EXPECT_EQ(wf.Mode(), 0100644u);
  EXPECT_TRUE(wf.IsSymlink());
}

TEST(SyncTaskMarks, NeedCopyPerms) {
  auto t = object::Time{};
  object::file a("k", 1, t, false, "u", "g", 0100644, false);
  object::file sameAsA("k", 1, t, false, "u", "g", 0100644, false);
  object::file otherMode("k", 1, t, false, "u", "g", 0100600, false);
  object::file otherOwner("k", 1, t, false, "v", "g", 0100644, false);
  object::file otherGroup("k", 1, t, false, "u", "h", 0100644, false);
  object::obj plain("k", 1, t, false);
  EXPECT_FALSE(needCopyPerms(a, sameAsA));
  EXPECT_TRUE(needCopyPerms(a, otherMode));
  EXPECT_TRUE(needCopyPerms(a, otherOwner));
  EXPECT_TRUE(needCopyPerms(a, otherGroup));
  // A plain entry is built without owner, group or mode, so there is nothing to copy.
  EXPECT_FALSE(needCopyPerms(a, plain));
}

TEST(SyncBandwidth, OneMegabitGivesEightyFivePercentOfItsBytes) {
  // One megabit is 1024 * 1024 / 8 = 131072 bytes, and 85% of that is 111411.2 bytes a second. The
  // capacity is three seconds' worth with the fraction cut off first: 3 * 111411 = 334233.
  EXPECT_DOUBLE_EQ(BandwidthRate(1), 131072 * 0.85);
  EXPECT_EQ(BandwidthCapacity(1), 3 * static_cast<int64_t>(131072 * 0.85));
  EXPECT_EQ(BandwidthCapacity(100), 3 * static_cast<int64_t>(13107200 * 0.85));
  // An absurd limit is no limit, never a rate that overflowed to a crawl.
  for (int64_t huge : {int64_t{1} << 50, INT64_MAX}) {
    // 2^50 * 131072 is 2^67, more than an int64_t holds, so the checks ask for a very large lower
    // bound.
    EXPECT_GE(BandwidthRate(huge), 1e17) << huge;
    EXPECT_GE(BandwidthCapacity(huge), int64_t{300000000000000000}) << huge;
  }

  config_old::Config conf;
  conf.Quiet = true;
  conf.BWLimit = 1;
  Engine e(conf);
  ASSERT_NE(e.bucket, nullptr);
  EXPECT_DOUBLE_EQ(e.bucket->rate(), 131072 * 0.85);
  EXPECT_EQ(e.bucket->capacity(), BandwidthCapacity(1));
  conf.BWLimit = 0;
  Engine unlimited(conf);
  // A limit of 0 leaves the pointer null, so it must be tested before use.
  EXPECT_EQ(unlimited.bucket, nullptr);
}

TEST(SyncBandwidth, RequestAboveCapacityWaitsItsShareAndReturns) {
  // This clock moves just when the sleep function below moves it, so the bucket sees its wait as
  // done at once.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::nanoseconds> slept;
  utils::TokenBucket b(
      BandwidthRate(1), BandwidthCapacity(1), [&] { return now; },
      [&](std::chrono::nanoseconds d) {
        slept.push_back(d);
        now += d;
      });
  // Ten times the capacity: the bucket pays the debt at its rate instead of
  // failing or waiting for tokens that can never all be there at once.
  int64_t big = 10 * b.capacity();
  b.Wait(big);
  ASSERT_EQ(slept.size(), 1u);
  // The bucket starts full, so one capacity is free and nine are owed: 9 * 334233 / 111411.2,
  // about 27 seconds.
  double expected = static_cast<double>(big - b.capacity()) / b.rate();
  EXPECT_NEAR(std::chrono::duration<double>(slept[0]).count(), expected, 0.01);
}

TEST(SyncEngine, ThreadsBelowOneStillGiveOneWorkerAndSlot) {
  config_old::Config conf;
  conf.Quiet = true;
  conf.Threads = 0;
  Engine e(conf);
  // The count is raised to 1 in e.conf and the semaphore has the same size.
  EXPECT_EQ(e.conf.Threads, 1);
  EXPECT_EQ(e.sem.total(), 1);
}

TEST(SyncFormatSize, Table) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1024.00  iB"},
      {1025, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048576, "1024.00 KiB"},
      {1048577, "1.00 MiB"},
      {int64_t{5} << 40, "5.00 TiB"},
  };
  // A unit changes just past its boundary: 1048576 still reads 1024.00 KiB, one byte more reads
  // 1.00 MiB.
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace velk::sync
