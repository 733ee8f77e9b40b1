// A sequential reader of one object that fetches it in fixed-size blocks
// with parallel ranged reads, each block holding one slot of the engine's
// transfer semaphore until the reader has consumed it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "chunk/page.h"
#include "object/storage.h"
#include "sync/state.h"
#include "utils/io.h"
#include "utils/queue.h"
#include "utils/semaphore.h"
#include "utils/task_group.h"

namespace velk::sync {

class parallelDownloader final : public Reader {
 public:
  // Starts fetching at once. `blockSize` must be above 0.
  parallelDownloader(Engine& e, object::StoragePtr src, std::string key, int64_t fsize,
                     int64_t blockSize, utils::Semaphore* concurrent);
  ~parallelDownloader() override;
  parallelDownloader(const parallelDownloader&) = delete;
  parallelDownloader& operator=(const parallelDownloader&) = delete;

  // Returns bytes of the current block only (a read never crosses a block
  // boundary); 0 at the end of the object; the recorded error when the block
  // at the read position could not be fetched; "closed" after Close.
  Result<size_t> Read(char* p, size_t n) override;
  // Drops fetched blocks, gives their slots back, stops fetching and joins
  // every task of the downloader.
  Status Close() override;

 private:
  void download();  // the scheduler: a slot per block, in block order
  void fetcher();   // fetches the blocks the scheduler hands over
  void fetchBlock(int64_t off);
  bool hasErr();
  // Whether a block before `off` failed, or the reader closed.
  bool failedBefore(int64_t off);
  void setErr(int64_t off, Status st);

  Engine& e_;
  object::StoragePtr src_;
  std::string key_;
  int64_t fsize_;
  int64_t blockSize_;
  utils::Semaphore* concurrent_;

  std::mutex mu_;
  std::condition_variable notify_;
  std::map<int64_t, chunk::PagePtr> buffers_;  // fetched, not yet consumed
  std::set<int64_t> inFlight_;                  // handed to a fetcher, not yet settled
  bool closed_ = false;
  Status err_;
  int64_t failedAt_ = INT64_MAX;  // the lowest block that failed

  int64_t off_ = 0;  // touched by the reader only
  utils::Abort stop_;
  utils::BoundedQueue<int64_t> started_;  // blocks that hold a slot, not yet fetched
  utils::TaskGroup group_;
  std::once_flag joined_;
};

}  // namespace velk::sync
