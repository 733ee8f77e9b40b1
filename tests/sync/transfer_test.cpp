// Object transfers: part sizes, multipart copies and their abort, the plain
// and parallel single copies, vanished sources, content comparison.
#include <gtest/gtest.h>

#include <random>

#include "sync/mem_store.h"
#include "sync/sync.h"
#include "sync/test_support.h"
#include "sync/worker.h"

namespace velk::sync {
namespace {

using testing::LogCapture;
using testing::MemStore;
using testing::NoSleep;
using testing::QuietConfig;

// Runs whole syncs between two in-memory stores and judges them by the stored data, the stores'
// call counters and the Summary. A test builds a pair with stores(), fills it with Add, may
// install a fault function that makes chosen operations fail, and then calls Sync. The store names
// and the multipart option decide which copy path is taken. Tests that provoke retries hold a
// NoSleep, which must be alive while Sync runs. The part size table is the exception and calls
// PartSize directly.
constexpr int64_t MiB = 1048576;

// The same size and seed give the same bytes, so a test can build the expected data again instead
// of keeping it. Random content also makes swapped or repeated blocks show up in a comparison.
std::string bytes(int64_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(static_cast<size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(SyncPartSize, Table) {
  // When the minimum would need too many parts, the size grows in whole MiB. 60000 MiB over 10000
  // parts is exactly 6 MiB (6291456). One byte more no longer fits, so the size becomes 7 MiB
  // (7340032) and 8572 parts are enough.
  struct Case {
    int64_t size, minPart, maxCount, partSize, parts;
  } cases[] = {
      {25 * MiB, 5 * MiB, 10000, 5 * MiB, 5},
      {10 * MiB, 5 * MiB, 10000, 5 * MiB, 2},
      {10 * MiB + 1, 5 * MiB, 10000, 5 * MiB, 3},
      {60000 * MiB, 5 * MiB, 10000, 6291456, 10000},
      {60000 * MiB + 1, 5 * MiB, 10000, 7340032, 8572},
      {60001 * MiB, 5 * MiB, 10000, 7340032, 8572},
      {25 * MiB, 0, 10000, 5 * MiB, 5},   // no minimum given: 5 MiB
      {100 * MiB, 5 * MiB, 4, 25 * MiB, 4},
      {100 * MiB + 1, 5 * MiB, 4, 26 * MiB, 4},
  };
  for (const auto& c : cases) {
    int64_t ps = PartSize(c.size, c.minPart, c.maxCount);
    EXPECT_EQ(ps, c.partSize) << c.size;
    // Division rounded up: a remainder takes a part of its own, so 10 MiB + 1 in parts of 5 MiB
    // makes 3.
    EXPECT_EQ((c.size + ps - 1) / ps, c.parts) << c.size;
    EXPECT_LE((c.size + ps - 1) / ps, c.maxCount) << c.size;
  }
}

struct Stores {
  std::shared_ptr<MemStore> src, dst;
};
Stores stores(MemStore::Options srcOpt, MemStore::Options dstOpt) {
  return {std::make_shared<MemStore>(srcOpt), std::make_shared<MemStore>(dstOpt)};
}
MemStore::Options named(const std::string& name, bool multipart = false) {
  MemStore::Options o;
  o.name = name;
  o.multipart = multipart;
  return o;
}

TEST(SyncMultipart, LargeObjectIsCopiedInPartsAndBoundedBySlots) {
  auto s = stores(named("mem://src/"), named("mem://dst/", true));
  std::string data = bytes(25 * MiB);
  s.src->Add("big", data, 10);
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  conf.Threads = 2;
  Summary sum;
  ASSERT_TRUE(Sync(s.src, s.dst, conf, &sum).ok());
  EXPECT_EQ(s.dst->Data("big"), data);
  // 25 MiB in parts of 5 MiB.
  EXPECT_EQ(s.dst->parts.load(), 5);
  EXPECT_EQ(s.dst->completes.load(), 1);
  EXPECT_EQ(sum.copiedBytes, 25 * MiB);
  EXPECT_LE(s.src->maxInFlight.load() + 0, 2);
  // The slots bound the calls in flight at a store, so five parts of one object still run at most
  // two at a time.
  EXPECT_LE(s.dst->maxInFlight.load(), 2);
  EXPECT_TRUE(s.dst->PendingUploads().empty());
}

TEST(SyncMultipart, ThresholdIsTenMiBAndSmallerObjectsUseOnePut) {
  for (int64_t size : {10 * MiB - 1, 10 * MiB}) {
    auto s = stores(named("mem://src/"), named("mem://dst/", true));
    s.src->Add("o", bytes(size), 10);
    auto conf = QuietConfig();
    conf.ForceUpdate = true;
    ASSERT_TRUE(Sync(s.src, s.dst, conf).ok());
    // At exactly 10 MiB the object goes up as two parts of 5 MiB with no Put; one byte less and it
    // is a single Put with no parts.
    EXPECT_EQ(s.dst->parts.load(), size >= 10 * MiB ? 2 : 0) << size;
    EXPECT_EQ(s.dst->puts.load(), size >= 10 * MiB ? 0 : 1) << size;
    EXPECT_EQ(s.dst->Data("o").size(), static_cast<size_t>(size));
  }
}

TEST(SyncMultipart, FailingPartAbortsTheUploadAndCountsOneFailure) {
  NoSleep ns;
  LogCapture log;
  auto s = stores(named("mem://src/"), named("mem://dst/", true));
  s.src->Add("big", bytes(25 * MiB), 10);
  std::atomic<int> thirdPartTries{0};
  // The function is asked for each operation with its name, key and part number. An OK status lets
  // the operation go on, any other becomes its result.
  s.dst->SetFault([&](const std::string& op, const std::string&, int64_t num) {
    if (op == "part" && num == 3) {
      ++thirdPartTries;
      return Status(Code::kRemote, "SlowDown");
    }
    return Status();
  });
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  conf.Threads = 1;  // parts in order: the third one fails, later ones never start
  Summary sum;
  Status st = Sync(s.src, s.dst, conf, &sum);
  EXPECT_EQ(st.message(), "Failed to handle 1 objects");
  EXPECT_EQ(sum.failed, 1);
  EXPECT_EQ(thirdPartTries.load(), 3);
  EXPECT_EQ(s.dst->aborts.load(), 1);
  EXPECT_TRUE(s.dst->PendingUploads().empty());
  EXPECT_FALSE(s.dst->Has("big"));
  EXPECT_EQ(s.dst->completes.load(), 0);
  // Failed tries count too: parts 1 and 2 once each, then three tries of part 3. Parts 4 and 5 add
  // nothing.
  EXPECT_EQ(s.dst->parts.load(), 2 + 3);
  EXPECT_EQ(log.Grep("Failed to copy data of big in").size(), 1u);
  // The store numbers parts from 1 and the message from 0, so the part that failed as 3 is
  // reported as part 2.
  EXPECT_EQ(log.Grep("multipart: part 2: SlowDown").size(), 2u);  // copy and object lines
}

TEST(SyncMultipart, FailingCompleteAbortsToo) {
  NoSleep ns;
  auto s = stores(named("mem://src/"), named("mem://dst/", true));
  s.src->Add("big", bytes(11 * MiB), 10);
  s.dst->SetFault([](const std::string& op, const std::string&, int64_t) {
    return op == "complete" ? Status(Code::kRemote, "InternalError") : Status();
  });
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  EXPECT_FALSE(Sync(s.src, s.dst, conf).ok());
  // Completing is tried three times like any other step. After that the upload is aborted once, or
  // its parts would stay pending at the destination.
  EXPECT_EQ(s.dst->completes.load(), 3);
  EXPECT_EQ(s.dst->aborts.load(), 1);
  EXPECT_TRUE(s.dst->PendingUploads().empty());
}

// Which copy path an object takes, by size and by the stores' kinds.
TEST(SyncSingleCopy, PathsBySizeAndStoreKind) {
  struct Case {
    const char* src;
    const char* dst;
    int64_t size;
    int gets;  // Get calls at the source
  } cases[] = {
      {"mem://src/", "mem://dst/", 10 * MiB, 1},               // plain, whole object
      {"mem://src/", "mem://dst/", 10 * MiB + 1, 2},           // parallel, two blocks, spooled
      {"mem://src/", "file:///dst/", 25 * MiB, 3},             // parallel straight into Put
      {"file:///src/", "mem://dst/", 25 * MiB, 1},             // local sources stream
      {"mem://src/", "mem://dst/", 0, 0},                      // empty: never read
  };
  // The Get count tells the paths apart. Parallel reads use blocks of 10 MiB, so 10 MiB + 1 takes
  // two Gets and 25 MiB takes three (10 + 10 + 5), while a streamed source is opened once whatever
  // its size.
  for (const auto& c : cases) {
    auto s = stores(named(c.src), named(c.dst));
    std::string data = bytes(c.size, 7);
    s.src->Add("o", data, 10);
    auto conf = QuietConfig();
    conf.ForceUpdate = true;
    conf.Threads = 2;
    Summary sum;
    ASSERT_TRUE(Sync(s.src, s.dst, conf, &sum).ok());
    EXPECT_EQ(s.dst->Data("o"), data) << c.src << " " << c.dst << " " << c.size;
    EXPECT_EQ(s.src->gets.load(), c.gets) << c.src << " " << c.dst << " " << c.size;
    EXPECT_EQ(sum.copiedBytes, c.size);
    EXPECT_EQ(sum.copied, 1);
    // The copy carries the source's modification time, not the time of the run.
    EXPECT_EQ(s.dst->MtimeOf("o"), 10);
  }
}

TEST(SyncSingleCopy, VanishedSourceIsNeitherCopiedNorFailed) {
  NoSleep ns;
  // 5 bytes take the plain copy and 25 MiB the parallel one; both must notice that the source is
  // gone.
  for (int64_t size : {int64_t{5}, 25 * MiB}) {
    auto s = stores(named("mem://src/"), named("mem://dst/"));
    s.src->Add("gone", bytes(size), 10);
    s.src->Add("kept", "k", 10);
    // A raw pointer, because the function is stored inside this very store: a captured shared_ptr
    // would make the store own itself and it would not be freed.
    auto* src = s.src.get();
    s.src->SetFault([src](const std::string& op, const std::string& key, int64_t) {
      if (op == "get" && key == "gone") {
        // The object was listed and disappears at its first read, so a later look finds nothing
        // either.
        src->Remove("gone");
        return ErrNotExist();
      }
      return Status();
    });
    auto conf = QuietConfig();
    conf.ForceUpdate = true;
    Summary sum;
    Status st = Sync(s.src, s.dst, conf, &sum);
    EXPECT_TRUE(st.ok()) << size << " " << st.ToString();
    EXPECT_EQ(sum.failed, 0);
    // Just "kept" counts; the vanished object appears in neither number.
    EXPECT_EQ(sum.copied, 1);
    EXPECT_FALSE(s.dst->Has("gone"));
    EXPECT_TRUE(s.dst->Has("kept"));
  }
}

// A key whose body and head answer "does not exist" while something still
// stands under it (a dangling link at a local source): nothing was copied,
// so moving must not delete it.
TEST(SyncSingleCopy, VanishedSourceIsNotDeletedWhenMoving) {
  NoSleep ns;
  for (int64_t size : {int64_t{5}, 25 * MiB}) {
    auto s = stores(named("mem://src/"), named("mem://dst/"));
    s.src->Add("dangling", bytes(size), 10);
    s.src->Add("kept", "k", 10);
    s.src->SetFault([](const std::string& op, const std::string& key, int64_t) {
      // Unlike the test above, nothing is removed here: both answers are faked and the object
      // stays in the store, so a wrong delete would be seen by Has below.
      if ((op == "get" || op == "head") && key == "dangling") return ErrNotExist();
      return Status();
    });
    auto conf = QuietConfig();
    conf.ForceUpdate = true;
    conf.DeleteSrc = true;
    Summary sum;
    Status st = Sync(s.src, s.dst, conf, &sum);
    EXPECT_TRUE(st.ok()) << size << " " << st.ToString();
    EXPECT_EQ(sum.failed, 0);
    // The one deletion is "kept", which was copied first.
    EXPECT_EQ(sum.deleted, 1) << size;
    EXPECT_TRUE(s.src->Has("dangling")) << size;
    EXPECT_FALSE(s.dst->Has("dangling"));
    EXPECT_FALSE(s.src->Has("kept"));
    EXPECT_TRUE(s.dst->Has("kept"));
  }
}

TEST(SyncSingleCopy, FailingPutIsRetriedThreeTimes) {
  NoSleep ns;
  auto s = stores(named("mem://src/"), named("mem://dst/"));
  s.src->Add("a", "x", 10);
  std::atomic<int> tries{0};
  s.dst->SetFault([&](const std::string& op, const std::string&, int64_t) {
    // The name is tested first, so the counter moves for puts alone. Tries 1 and 2 fail, and the
    // third makes 3 < 3 false and goes through.
    return op == "put" && ++tries < 3 ? Status(Code::kNetwork, "reset") : Status();
  });
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  Summary sum;
  EXPECT_TRUE(Sync(s.src, s.dst, conf, &sum).ok());
  EXPECT_EQ(tries.load(), 3);
  EXPECT_EQ(s.dst->Data("a"), "x");
}

TEST(SyncSingleCopy, ParallelBlocksNeverExceedTheSlots) {
  auto s = stores(named("mem://src/"), named("mem://dst/"));
  // Each object of 31 MiB is read in four blocks (10 + 10 + 10 + 1), so 16 reads compete for three
  // slots. The seed differs per object, so a block that lands in the wrong one is noticed.
  for (int i = 0; i < 4; ++i) s.src->Add(fmt::format("o{}", i), bytes(31 * MiB, i), 10);
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  conf.Threads = 3;
  ASSERT_TRUE(Sync(s.src, s.dst, conf).ok());
  EXPECT_LE(s.src->maxInFlight.load(), 3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.dst->Data(fmt::format("o{}", i)), bytes(31 * MiB, i));
  }
}

TEST(SyncCompare, EqualDifferentAndLargeObjects) {
  struct Case {
    int64_t size;
    bool differ;
  } cases[] = {{0, false}, {100, false}, {100, true}, {12 * MiB, false}, {12 * MiB, true}};
  for (const auto& c : cases) {
    auto s = stores(named("mem://src/"), named("mem://dst/"));
    std::string data = bytes(c.size, 3);
    std::string other = data;
    // Flips one bit of the last byte, so the comparison has to read to the very end to find it.
    // The cases that differ must not be empty, or size() - 1 would wrap around.
    if (c.differ) other[other.size() - 1] ^= 1;
    s.src->Add("o", data, 10);
    s.dst->Add("o", other, 10);
    auto conf = QuietConfig();
    // Both objects have the same size and time, so just their content can tell them apart.
    conf.Update = true;
    conf.CheckAll = true;
    Summary sum;
    ASSERT_TRUE(Sync(s.src, s.dst, conf, &sum).ok());
    // A different object is compared again after its copy.
    EXPECT_EQ(sum.checkedBytes, c.differ ? 2 * c.size : c.size) << c.size;
    EXPECT_EQ(sum.copied, c.differ ? 1 : 0) << c.size;
    EXPECT_EQ(sum.skipped, c.differ ? 0 : 1) << c.size;
    EXPECT_EQ(s.dst->Data("o"), data);
  }
}

TEST(SyncCompare, ReadFailureIsAFailureNotADifference) {
  NoSleep ns;
  auto s = stores(named("mem://src/"), named("mem://dst/"));
  s.src->Add("o", "abc", 10);
  s.dst->Add("o", "abc", 10);
  // Reads fail at the destination alone, on every try.
  s.dst->SetFault([](const std::string& op, const std::string&, int64_t) {
    return op == "get" ? Status(Code::kNetwork, "reset") : Status();
  });
  auto conf = QuietConfig();
  conf.Update = true;
  conf.CheckAll = true;
  Summary sum;
  EXPECT_EQ(Sync(s.src, s.dst, conf, &sum).message(), "Failed to handle 1 objects");
  // Had the failure been taken for a difference, the source would have been written over the
  // destination.
  EXPECT_EQ(s.dst->puts.load(), 0);
}

TEST(SyncCompare, AfterCopyMismatchFailsTheTask) {
  auto s = stores(named("mem://src/"), named("mem://dst/"));
  s.src->Add("o", "abc", 10);
  // The destination keeps something else than it was given.
  class Corrupting : public MemStore {
   public:
    using MemStore::MemStore;
    Status Put(const std::string& key, Reader& in) override {
      std::string data = ReadAll(in).value();
      // Keeps the length and changes one bit, so "abc" is stored as "`bc" and a look at the size
      // would not notice. Put still reports success, which leaves the comparison after the copy to
      // find it.
      if (!data.empty()) data[0] ^= 1;
      Add(key, data, 0);
      return Status();
    }
  };
  auto bad = std::make_shared<Corrupting>(named("mem://dst/"));
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  // Asks for the content of new copies to be compared; the mismatch then turns the finished copy
  // into a failed task.
  conf.CheckNew = true;
  NoSleep ns;
  Summary sum;
  EXPECT_FALSE(Sync(s.src, bad, conf, &sum).ok());
  EXPECT_EQ(sum.failed, 1);
}

}  // namespace
}  // namespace velk::sync
