// Reference-counted pages: slices, the single return of a block to its pool,
// the leak report and use from many threads.
#include "chunk/page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/doubles.h"
#include "utils/log.h"
#include "utils/pool.h"

namespace velk::chunk {
namespace {

using test_support::CaptureLog;

// A block is returned exactly once when the next two requests of its class
// get it once and something else once.
void expectReturnedOnce(char* block, size_t size) {
  utils::PoolBuffer a = utils::Alloc(size);
  // Both buffers must be held at once. Were the first freed before this request, the pool could
  // hand out the same block again and a double return would go unseen.
  utils::PoolBuffer b = utils::Alloc(size);
  EXPECT_EQ(a.data, block);
  EXPECT_NE(b.data, block);
  utils::Free(a);
  utils::Free(b);
}

TEST(Page, NewOffPageTakesAPooledBlock) {
  PagePtr p = Page::NewOffPage(100);
  EXPECT_EQ(p->Refs(), 1);
  EXPECT_EQ(p->Len(), 100u);
  // The capacity is that of the pooled block: 100 rounds up to 128. All of it may be written, not
  // just the first 100 bytes.
  EXPECT_EQ(p->Cap(), 128u);
  std::memset(p->Data(), 1, p->Cap());
  p->Release();
  // The page object outlives its block. The last release clears the data pointer and the length,
  // while the PagePtr keeps the object itself valid.
  EXPECT_EQ(p->Refs(), 0);
  EXPECT_EQ(p->Data(), nullptr);
  EXPECT_EQ(p->Len(), 0u);
}

TEST(Page, SlicesShareTheBlockUntilTheLastRelease) {
  // 3145733 bytes round up to 4194304, which is 2 to the power 22. No other test here uses this
  // class, so their blocks cannot disturb the check at the end.
  constexpr size_t kSize = 3 * 1048576 + 5;  // class 22
  PagePtr p = Page::NewOffPage(kSize);
  char* block = p->Data();
  for (size_t i = 0; i < p->Cap(); ++i) block[i] = static_cast<char>(i);

  PagePtr s1 = p->Slice(10, 20);
  PagePtr s2 = p->Slice(1000, 4096);
  // Each slice takes one reference on its parent, so 1 becomes 3, and starts its own count at 1.
  EXPECT_EQ(p->Refs(), 3);
  EXPECT_EQ(s1->Refs(), 1);
  EXPECT_EQ(s1->Data(), block + 10);
  EXPECT_EQ(s1->Len(), 20u);
  // A slice may grow to the end of the parent's block, so its capacity depends on the offset and
  // not on its length.
  EXPECT_EQ(s1->Cap(), p->Cap() - 10);
  EXPECT_EQ(s2->Data()[0], static_cast<char>(1000));

  // A slice of a slice keeps both ancestors.
  PagePtr s3 = s2->Slice(5, 5);
  EXPECT_EQ(s2->Refs(), 2);
  // Offsets add up: 1000 for s2 and 5 for s3. The new slice refers to s2, so the count of p stays
  // at 3.
  EXPECT_EQ(s3->Data(), block + 1005);

  // The creator may let go first. This release and that of s1 take p from 3 to 1, and the last one
  // is held by s2.
  p->Release();
  s1->Release();
  EXPECT_EQ(p->Refs(), 1);
  s2->Release();
  EXPECT_EQ(p->Refs(), 1);  // s3 still holds s2, which holds p
  EXPECT_NE(p->Data(), nullptr);
  // Ends the chain: s3 reaches zero and releases s2, which then releases p, and only then does the
  // block go back.
  s3->Release();
  EXPECT_EQ(s2->Refs(), 0);
  EXPECT_EQ(p->Refs(), 0);
  EXPECT_EQ(p->Data(), nullptr);
  expectReturnedOnce(block, kSize);
}

TEST(Page, SliceAtTheEndOfTheCapacity) {
  PagePtr p = Page::NewOffPage(60);
  // The block has 64 bytes although 60 were asked for, and an offset equal to the capacity is
  // still accepted for an empty slice.
  PagePtr s = p->Slice(64, 0);
  EXPECT_EQ(s->Cap(), 0u);
  s->Release();
  p->Release();
}

TEST(Page, ConcurrentAcquireAndReleaseReturnTheBlockOnce) {
  constexpr size_t kSize = 5 * 1048576;  // class 23
  for (int round = 0; round < 20; ++round) {
    PagePtr p = Page::NewOffPage(kSize);
    char* block = p->Data();
    constexpr int kThreads = 8;
    p->Acquire();  // kept by this thread until every worker is done
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Taken before the thread starts, so the count cannot fall to zero before the worker runs.
      p->Acquire();
      threads.emplace_back([p, t] {
        for (int i = 0; i < 200; ++i) {
          // Worker t writes only bytes from t * 100 to t * 100 + 99, so no two workers touch the
          // same memory.
          PagePtr s = p->Slice(static_cast<size_t>(t) * 100, 100);
          std::memset(s->Data(), t, s->Len());
          s->Acquire();
          s->Release();
          // The slice's count goes 1, 2, 1, 0; this second release gives back its reference on p.
          s->Release();
        }
        p->Release();
      });
    }
    p->Release();  // the creator's own reference
    for (auto& th : threads) th.join();
    EXPECT_EQ(p->Refs(), 1);
    p->Release();
    EXPECT_EQ(p->Refs(), 0);
    expectReturnedOnce(block, kSize);
  }
}

TEST(Page, DroppedWhileReferencedIsReportedAndReleasedOnce) {
  auto capture = std::make_shared<CaptureLog>();
  utils::SetOutput(capture);
  constexpr size_t kSize = 700000;  // class 20
  char* block;
  {
    PagePtr p = Page::NewOffPage(kSize);
    block = p->Data();
  }
  // The capture must stay in place until the inner scope has ended, because the report is written
  // when the page is destroyed.
  utils::SetOutput(nullptr);
  EXPECT_NE(capture->text.find("refcount of page 0x"), std::string::npos) << capture->text;
  EXPECT_NE(capture->text.find("(1048576 bytes) is not zero: 1, created by: "), std::string::npos)
      << capture->text;
  expectReturnedOnce(block, kSize);
}

TEST(Page, SliceDroppedWhileReferencedReleasesItsParent) {
  auto capture = std::make_shared<CaptureLog>();
  utils::SetOutput(capture);
  PagePtr p = Page::NewOffPage(1000);
  { PagePtr s = p->Slice(0, 10); }
  utils::SetOutput(nullptr);
  EXPECT_NE(capture->text.find("is not zero: 1"), std::string::npos);
  // The dropped slice gave back its reference on p, taking it from 2 to 1.
  EXPECT_EQ(p->Refs(), 1);
  p->Release();
}

TEST(Page, StackTrackingRecordsEachOperation) {
  // The switch is global, so it is turned off again below. Pages made while it was on keep their
  // record; q, made afterwards, has none.
  SetStackTracking(true);
  PagePtr p = Page::NewOffPage(10);
  p->Acquire();
  p->Release();
  PagePtr s = p->Slice(0, 1);
  s->Release();
  p->Release();
  SetStackTracking(false);
  std::string st = p->Stack();
  EXPECT_NE(st.find("created:"), std::string::npos) << st;
  EXPECT_NE(st.find("acquire:"), std::string::npos);
  EXPECT_NE(st.find("slice:"), std::string::npos);
  EXPECT_NE(st.find("release:"), std::string::npos);
  PagePtr q = Page::NewOffPage(10);
  EXPECT_EQ(q->Stack(), "");
  q->Release();
}

TEST(PageDeathTest, ZeroSizeStopsTheProcess) {
  EXPECT_EXIT(Page::NewOffPage(0), ::testing::ExitedWithCode(1), "size of page should > 0");
}

}  // namespace
}  // namespace velk::chunk
