// A system at its thread limit: the engine reports it or works with fewer
// threads, and never aborts the process. Each case runs in a child process
// that may start a handful of threads only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "object/filestore.h"
#include "object/prefix.h"
#include "sync/filter.h"
#include "sync/listing.h"
#include "sync/downloader.h"
#include "sync/mem_store.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace velk::sync {
namespace {

using testing::MemStore;
using testing::QuietConfig;

// Leaves the process room for `n` threads: it becomes a user of its own whose
// thread count is capped. The limit counts every thread of that user, so each
// case passes its own `uid`: ctest runs the cases side by side. Needs root.
void limitThreads(rlim_t n, uid_t uid) {
  rlimit r{n, n};
  if (setrlimit(RLIMIT_NPROC, &r) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
}

#define NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under a thread limit"

std::string bytes(int64_t n) {
  std::mt19937 rng(7);
  std::string s(static_cast<size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(SyncThreadLimitDeathTest, WorkersThatCannotStartAreAnError) {
  NEEDS_ROOT();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto src = std::make_shared<MemStore>();
        auto dst = std::make_shared<MemStore>();
        src->Add("a", "a", 1);
        auto conf = QuietConfig();
        conf.Threads = 100;
        limitThreads(8, 54321);
        Status st = Sync(src, dst, conf);
        bool said = st.message().find("cannot start worker") != std::string::npos;
        _exit(!st.ok() && said && !dst->Has("a") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SyncThreadLimitDeathTest, PartsRunOnTheRunnersThatStarted) {
  NEEDS_ROOT();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        utils::Semaphore sem(100);
        utils::Abort abort(&sem);
        std::atomic<int64_t> done{0};
        limitThreads(8, 54322);
        Status st = RunParts(100, 100, abort, [&](int64_t) {
          done.fetch_add(1);
          return Status();
        });
        _exit(st.ok() && done.load() == 100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SyncThreadLimitDeathTest, DownloaderWithFewerFetchersReadsEverything) {
  NEEDS_ROOT();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto conf = QuietConfig();
        conf.Threads = 100;
        Engine e(conf);
        auto s = std::make_shared<MemStore>();
        const std::string data = bytes(1024 * 500);
        s->Add("o", data, 0);
        limitThreads(8, 54323);
        std::string got;
        Status err;
        {
          parallelDownloader dl(e, s, "o", static_cast<int64_t>(data.size()), 1024, &e.sem);
          std::string buf(65536, '\0');
          for (;;) {
            auto n = dl.Read(buf.data(), buf.size());
            if (!n.ok()) {
              err = n.status();
              break;
            }
            if (n.value() == 0) break;
            got.append(buf.data(), n.value());
          }
        }
        if (!err.ok()) fprintf(stderr, "%s\n", err.ToString().c_str());
        _exit(err.ok() && got == data && e.sem.available() == 100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// More threads than the kernel allows in the whole system is refused before
// any thread starts (finding out one thread at a time costs seconds and
// memory), and nothing is touched.
TEST(SyncThreads, MoreThanTheSystemAllowsIsRefusedAtOnce) {
  auto src = std::make_shared<MemStore>();
  auto dst = std::make_shared<MemStore>();
  src->Add("a", "a", 1);
  auto conf = QuietConfig();
  conf.Threads = INT64_MAX;
  Status st = Sync(src, dst, conf);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("the system allows at most"), std::string::npos) << st.message();
  EXPECT_FALSE(dst->Has("a"));
}

// A store whose listing is ready at once, without a thread of its own.
class ReadyListing : public object::DefaultObjectStorage {
 public:
  std::string String() const override { return "ready"; }
  Result<Body> Get(const std::string&, int64_t, int64_t) override { return ErrNotExist(); }
  Status Put(const std::string&, Reader&) override { return Status(); }
  Status Delete(const std::string&) override { return Status(); }
  Result<object::ListStream> ListAll(const std::string&, const std::string&) override {
    auto q = std::make_shared<object::ListQueue>(4);
    q->Close();
    return q;
  }
};

// Starts each kind of listing in a process that may not start a thread;
// answers a bit for each one that did not fail as it should.
int listingsWithoutThreads(const std::string& dir) {
  auto conf = QuietConfig();
  Engine e(conf);
  MemStore::Options paging;
  paging.streaming = false;
  auto paged = std::make_shared<MemStore>(paging);
  paged->Add("a", "a", 0);
  object::filestore local(dir);
  object::withPrefix prefixed(std::make_shared<ReadyListing>(), "p/");
  limitThreads(1, 54324);
  auto said = [](const Status& st) { return st.message().find("no more threads") != std::string::npos; };
  int bad = 0;
  auto l1 = local.ListAll("", "");
  if (l1.ok() || !said(l1.status())) bad |= 1;
  auto l2 = prefixed.ListAll("", "");
  if (l2.ok() || !said(l2.status())) bad |= 2;
  auto l3 = ListAll(e, paged, "", "");
  if (l3.ok() || !said(l3.status())) bad |= 4;
  auto in = std::make_shared<object::ListQueue>(4);
  in->Push(std::make_shared<object::obj>("a", 1, object::Time{}, false));
  in->Close();
  FilterSpec spec;
  spec.include = std::make_shared<Matchers>();
  spec.exclude = std::make_shared<Matchers>();
  utils::TaskGroup tasks;
  auto out = filter(tasks, in, spec, 4);
  auto first = out->Pop();
  if (!first || *first != nullptr) bad |= 8;
  return bad;
}

// With no thread to spare at all, every listing that needs one says so
// instead of aborting the process, and a filtered listing that cannot start
// ends with the failure marker (so nothing is deleted on its account).
TEST(SyncThreadLimitDeathTest, ListingsThatCannotStartAreErrors) {
  NEEDS_ROOT();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/velk-threads-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  EXPECT_EXIT(_exit(listingsWithoutThreads(dir)), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace velk::sync
