// The parallel ranged downloader: blocks, reads at block edges, slots,
// failures and closing.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "sync/downloader.h"
#include "sync/mem_store.h"
#include "sync/test_support.h"

namespace velk::sync {
namespace {

using testing::MemStore;
using testing::NoSleep;
using testing::QuietConfig;

constexpr int64_t MiB = 1048576;

std::string bytes(int64_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  std::string s(static_cast<size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

config_old::Config threads(int n) {
  auto c = QuietConfig();
  c.Threads = n;
  return c;
}

std::string readAll(Reader& r, size_t chunk, Status* err) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      *err = n.status();
      return out;
    }
    // A successful read of zero bytes is the end of the data. On an error the bytes read so far
    // are still returned, and err is written only in that case.
    if (n.value() == 0) return out;
    out.append(buf.data(), n.value());
  }
}

TEST(SyncDownloader, BlocksOfTenMiBAtTheirOffsets) {
  Engine e(threads(4));
  auto s = std::make_shared<MemStore>();
  std::string data = bytes(25 * MiB);
  s->Add("o", data, 0);
  std::mutex mu;
  std::vector<int64_t> offsets;
  s->SetFault([&](const std::string& op, const std::string&, int64_t off) {
    // Several blocks can be fetched at once, so the hook may run on more than one thread and the
    // list needs a lock.
    std::lock_guard<std::mutex> lock(mu);
    if (op == "get") offsets.push_back(off);
    return Status();
  });
  parallelDownloader dl(e, s, "o", 25 * MiB, 10 * MiB, &e.sem);
  Status err;
  EXPECT_EQ(readAll(dl, 32768, &err), data);
  EXPECT_TRUE(err.ok());
  dl.Close();
  // Parallel fetches reach the store in no fixed order, so only the sorted offsets can be
  // compared. 25 MiB in 10 MiB blocks gives three requests, the last for 5 MiB.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 10485760, 20971520}));
  EXPECT_EQ(e.c.CopiedBytes->Current(), 25 * MiB);
  EXPECT_EQ(e.sem.available(), 4);
}

TEST(SyncDownloader, ReadsStopAtBlockEdges) {
  Engine e(threads(2));
  auto s = std::make_shared<MemStore>();
  std::string data = bytes(10000);
  s->Add("o", data, 0);
  parallelDownloader dl(e, s, "o", 10000, 4096, &e.sem);
  std::string buf(32768, '\0');
  auto n = dl.Read(buf.data(), 3072);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 3072u);
  // The buffer has room for 32768 bytes, but only 4096 - 3072 = 1024 remain in the first block,
  // and a read does not run on into the next.
  n = dl.Read(buf.data(), buf.size());  // 1 KiB before the block's end
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1024u);
  EXPECT_EQ(buf.substr(0, 1024), data.substr(3072, 1024));
  // A zero-length read returns 0 without moving the position or ending the stream, so the reads
  // below continue at 4096.
  n = dl.Read(buf.data(), 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  Status err;
  EXPECT_EQ(readAll(dl, 32768, &err), data.substr(4096));
}

TEST(SyncDownloader, OneFreeSlotFetchesOneBlockAtATime) {
  Engine e(threads(1));
  auto s = std::make_shared<MemStore>();
  std::string data = bytes(5 * 4096);
  s->Add("o", data, 0);
  parallelDownloader dl(e, s, "o", static_cast<int64_t>(data.size()), 4096, &e.sem);
  std::string out, buf(4096, '\0');
  for (int block = 0; block < 5; ++block) {
    // All but the block's last byte: the next block must not be fetched yet.
    size_t want = 4095;
    while (want > 0) {
      auto n = dl.Read(buf.data(), want);
      ASSERT_TRUE(n.ok());
      out.append(buf.data(), n.value());
      want -= n.value();
    }
    // The pause gives a fetch that started too early time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s->gets.load(), block + 1);
    // Reading the block's last byte frees the only slot, which lets the next block be fetched. The
    // read asks for 4096 bytes but gets 1, since it stops at the block edge.
    auto n = dl.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n.value(), 1u);
    out.append(buf.data(), 1);
  }
  EXPECT_EQ(out, data);
}

TEST(SyncDownloader, FailedBlockAfterAGoodOne) {
  NoSleep ns;
  Engine e(threads(4));
  auto s = std::make_shared<MemStore>();
  std::string data = bytes(3 * 4096);
  s->Add("o", data, 0);
  std::atomic<int> tries{0};
  s->SetFault([&](const std::string& op, const std::string&, int64_t off) {
    // Only the second block fails, and it does so on each attempt, so the counter shows how often
    // one block is tried.
    if (op == "get" && off == 4096) {
      ++tries;
      return Status(Code::kNetwork, "connection reset");
    }
    return Status();
  });
  parallelDownloader dl(e, s, "o", static_cast<int64_t>(data.size()), 4096, &e.sem);
  Status err;
  std::string got = readAll(dl, 1000, &err);
  // The first block is delivered whole before the error appears. The third is never handed out,
  // even if its fetch succeeded, because that would leave a gap.
  EXPECT_EQ(got, data.substr(0, 4096));
  EXPECT_EQ(err.message(), "connection reset");
  EXPECT_EQ(tries.load(), 3);
  dl.Close();
  EXPECT_EQ(e.sem.available(), 4);
}

TEST(SyncDownloader, ShortBodyIsAnError) {
  Engine e(threads(2));
  auto s = std::make_shared<MemStore>();
  s->Add("o", bytes(6000), 0);
  // The listing said 8192 bytes; the object has fewer.
  parallelDownloader dl(e, s, "o", 8192, 4096, &e.sem);
  Status err;
  std::string got = readAll(dl, 1000, &err);
  // The second block can supply only 6000 - 4096 = 1904 of its 4096 bytes. It is refused as a
  // whole, so the reader gets the first block and then an error.
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_FALSE(err.ok());
  dl.Close();
  EXPECT_EQ(e.sem.available(), 2);
}

TEST(SyncDownloader, CloseGivesFetchedBlocksBack) {
  Engine e(threads(2));
  auto s = std::make_shared<MemStore>();
  s->Add("o", bytes(8 * 4096), 0);
  parallelDownloader dl(e, s, "o", 8 * 4096, 4096, &e.sem);
  // Two blocks fetched and held, none read: every slot is taken.
  for (int i = 0; i < 1000 && (s->gets.load() < 2 || e.sem.available() != 0); ++i) {
    // Fetching runs in the background, so the test polls for up to about two seconds instead of
    // relying on one fixed pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(e.sem.available(), 0);
  dl.Close();
  EXPECT_EQ(e.sem.available(), 2);
  std::string buf(10, '\0');
  auto n = dl.Read(buf.data(), buf.size());
  // After Close a read must report an error; returning 0 would look like a normal end of the
  // object.
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "closed");
  EXPECT_EQ(s->gets.load(), 2);  // nothing fetched after the close
}

TEST(SyncDownloader, ObjectOfExactlyOneBlock) {
  Engine e(threads(3));
  auto s = std::make_shared<MemStore>();
  std::string data = bytes(4096);
  s->Add("o", data, 0);
  parallelDownloader dl(e, s, "o", 4096, 4096, &e.sem);
  Status err;
  EXPECT_EQ(readAll(dl, 100000, &err), data);
  std::string buf(10, '\0');
  auto n = dl.Read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  // The object ends exactly at the block edge, so no second request may be made for an empty block
  // at offset 4096.
  EXPECT_EQ(s->gets.load(), 1);
}

TEST(SyncDownloader, DroppedWithoutReadingJoinsAndReturnsSlots) {
  Engine e(threads(3));
  auto s = std::make_shared<MemStore>();
  // With 50 blocks and 3 slots, fetching cannot finish unless blocks are read. The destructor
  // therefore has to stop unfinished work and return the slots without a call to Close.
  s->Add("o", bytes(50 * 4096), 0);
  { parallelDownloader dl(e, s, "o", 50 * 4096, 4096, &e.sem); }
  EXPECT_EQ(e.sem.available(), 3);
}

}  // namespace
}  // namespace velk::sync
