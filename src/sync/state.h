// The state one sync run shares among its listings, producer, workers and
// downloaders (counters, transfer semaphore, bandwidth bucket, buffer pool),
// the task entries with their marks, and the retry helper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_old/config.h"
#include "object/storage.h"
#include "utils/pool.h"
#include "utils/progress.h"
#include "utils/queue.h"
#include "utils/parse.h"
#include "utils/semaphore.h"
#include "utils/status.h"
#include "utils/task_group.h"
#include "utils/token_bucket.h"

namespace velk::sync {

// Sizes that switch transfer strategies.
inline constexpr int64_t kMaxBlock = 10485760;        // multipart, parallel downloads, comparisons
inline constexpr int64_t kDefaultPartSize = 5242880;  // multipart and comparison parts
inline constexpr int64_t kCompareReadSize = 32768;    // comparison reads
inline constexpr size_t kTaskQueueSize = 10240;

// Task marks: what Size() of a task entry answers when the task is not a copy.
inline constexpr int64_t kDeleteSrc = -1;
inline constexpr int64_t kDeleteDst = -2;
inline constexpr int64_t kCopyPerms = -3;
inline constexpr int64_t kCompare = -4;

// The seven counters, shown as progress bars in this order.
struct Counters {
  utils::Bar* Scanned = nullptr;
  utils::Bar* Copied = nullptr;
  utils::Bar* CopiedBytes = nullptr;
  utils::Bar* CheckedBytes = nullptr;
  utils::Bar* Deleted = nullptr;
  utils::Bar* Skipped = nullptr;
  utils::Bar* Failed = nullptr;
};

// The queue between the producer and the workers.
using TaskQueue = utils::BoundedQueue<object::ObjectPtr>;

// One run's shared state, prepared before any task starts and only read
// afterwards (the counters, semaphore and bucket are safe to use from every
// task at once).
class Engine {
 public:
  explicit Engine(const config_old::Config& conf);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  config_old::Config conf;  // the run's own copy (the producer lowers Limit)
  int64_t maxResults = 1000;
  std::unique_ptr<utils::Progress> progress;
  Counters c;
  utils::Semaphore sem;                        // one slot per transfer, part or block in flight
  std::unique_ptr<utils::TokenBucket> bucket;  // present when a bandwidth limit is set
  utils::BufferPool pool{32768};
  // The process arguments, scanned for include and exclude rules.
  std::vector<std::string> args;
  // The listing, filter and producer tasks of the run.
  utils::TaskGroup tasks;

  // Waits until n bytes may move (nothing to wait for without a limit).
  void WaitTokens(int64_t n) {
    if (bucket && n > 0) bucket->Wait(n);
  }

  // Set when either listing failed part-way: the run is incomplete.
  void MarkListingFailed() { listingFailed_.store(true); }
  bool ListingFailed() const { return listingFailed_.load(); }

  // Source directories to remove once every object below them was handled.
  void DeferDirDelete(const std::string& key);
  std::vector<std::string> TakeDeferredDirs();

 private:
  std::atomic<bool> listingFailed_{false};
  std::mutex mu_;
  std::vector<std::string> deferredDirs_;
};

// The bucket's rate for a limit in megabits per second: the bytes per second
// (integer quotient), times 0.85.
double BandwidthRate(int64_t mbps);
// Three times the rate's integer part.
int64_t BandwidthCapacity(int64_t mbps);

// A task entry that answers `nsize` to Size() and everything else as the
// wrapped entry.
class withSize : public object::Object {
 public:
  withSize(object::ObjectPtr o, int64_t nsize) : o_(std::move(o)), nsize_(nsize) {}
  bool IsDir() const override { return o_->IsDir(); }
  bool IsSymlink() const override { return o_->IsSymlink(); }
  const std::string& Key() const override { return o_->Key(); }
  object::Time Mtime() const override { return o_->Mtime(); }
  int64_t Size() const override { return nsize_; }
  const object::ObjectPtr& Wrapped() const { return o_; }

 private:
  object::ObjectPtr o_;
  int64_t nsize_;
};

// The same for a filesystem entry (keeps File's owner, group and mode).
class withFSize : public object::File {
 public:
  withFSize(std::shared_ptr<object::File> f, int64_t nsize) : f_(std::move(f)), nsize_(nsize) {}
  bool IsDir() const override { return f_->IsDir(); }
  bool IsSymlink() const override { return f_->IsSymlink(); }
  const std::string& Key() const override { return f_->Key(); }
  object::Time Mtime() const override { return f_->Mtime(); }
  int64_t Size() const override { return nsize_; }
  const std::string& Owner() const override { return f_->Owner(); }
  const std::string& Group() const override { return f_->Group(); }
  uint32_t Mode() const override { return f_->Mode(); }
  const std::shared_ptr<object::File>& Wrapped() const { return f_; }

 private:
  std::shared_ptr<object::File> f_;
  int64_t nsize_;
};

// The entry inside a marked task (the task itself for a copy task).
object::ObjectPtr Unwrap(const object::ObjectPtr& task);

// True when mode, owner or group differ; false unless both are File entries.
bool needCopyPerms(const object::Object& src, const object::Object& dst);

// Every remote step is tried this many times.
inline constexpr int kAttempts = 3;
// Runs `step` up to `attempts` times, pausing i*(i+1) seconds after failed
// attempt i; returns the last error.
Status tryN(int attempts, const std::function<Status()>& step);
// The same, giving up without a further attempt or pause once `stopped`
// answers true (an aborted multipart copy, a closed downloader).
Status tryN(int attempts, const std::function<Status()>& step,
            const std::function<bool()>& stopped);

// Runs part(i) for every i from 0 to count-1, in order, on at most `runners`
// threads (more would only wait for transfer slots). The first failure
// raises `abort`, no further part starts, and that failure is returned once
// every running part has ended.
Status RunParts(int64_t count, int64_t runners, utils::Abort& abort,
                const std::function<Status(int64_t)>& part);

// "1023 B", "1.50 KiB", "1024.00  iB" (the blank unit for exactly 1024).
std::string FormatSize(int64_t bytes);

// Elapsed time since `start`, formatted.
inline std::string Since(std::chrono::steady_clock::time_point start) {
  return utils::FormatDuration(std::chrono::steady_clock::now() - start);
}

}  // namespace velk::sync
