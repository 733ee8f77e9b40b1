// A system at its thread limit: the engine reports it or works with fewer
// threads, and never aborts the process. Each case runs in a child process
// that may start a handful of threads only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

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

}  // namespace
}  // namespace velk::sync
