// The parallel ranged downloader: a scheduler that takes one slot per block
// in block order, a few fetchers, and the reader that consumes blocks in the
// same order (so the lowest unconsumed block always holds a slot).
#include "sync/downloader.h"

#include <algorithm>
#include <cstring>

#include "utils/log.h"

namespace velk::sync {

namespace {
int64_t blocksOf(int64_t fsize, int64_t bs) { return fsize <= 0 ? 0 : (fsize + bs - 1) / bs; }
}  // namespace

parallelDownloader::parallelDownloader(Engine& e, object::StoragePtr src, std::string key,
                                       int64_t fsize, int64_t blockSize,
                                       utils::Semaphore* concurrent)
    : e_(e),
      src_(std::move(src)),
      key_(std::move(key)),
      fsize_(fsize),
      blockSize_(blockSize),
      concurrent_(concurrent),
      stop_(concurrent),
      started_(static_cast<size_t>(std::max<int64_t>(1, concurrent->total()))) {
  if (blockSize_ <= 0 || concurrent_ == nullptr) {
    LOG_FATAL("Concurrent and blockSize must be positive integer");
  }
  // A system at its thread limit: fewer fetchers only fetch less at once;
  // without the scheduler or any fetcher the reader gets an error, never a
  // wait for blocks nobody fetches.
  const bool scheduling = group_.TryGo([this] { download(); });
  int64_t fetchers = std::min(blocksOf(fsize_, blockSize_), concurrent_->total());
  int64_t started = 0;
  while (scheduling && started < fetchers && group_.TryGo([this] { fetcher(); })) ++started;
  if (!scheduling || (fetchers > 0 && started == 0)) {
    setErr(0, utils::NoThread());
    stop_.Raise();
    started_.Close();
    group_.Wait();
    // Blocks the scheduler handed over before it stopped: nobody fetches them.
    while (auto off = started_.Pop()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        inFlight_.erase(*off);
      }
      concurrent_->Release();
    }
  }
}

parallelDownloader::~parallelDownloader() { Close(); }

bool parallelDownloader::hasErr() {
  std::lock_guard<std::mutex> lock(mu_);
  return !err_.ok();
}

bool parallelDownloader::failedBefore(int64_t off) {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ || (!err_.ok() && failedAt_ < off);
}

void parallelDownloader::setErr(int64_t off, Status st) {
  std::lock_guard<std::mutex> lock(mu_);
  err_ = std::move(st);
  failedAt_ = std::min(failedAt_, off);
}

void parallelDownloader::download() {
  for (int64_t off = 0; off < fsize_; off += blockSize_) {
    // Once an error is recorded or the reader closed, no further block is
    // worth a slot.
    if (hasErr() || !concurrent_->Acquire(stop_)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inFlight_.insert(off);
    }
    if (!started_.Push(off)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        inFlight_.erase(off);
      }
      concurrent_->Release();
      notify_.notify_all();
      break;
    }
  }
  started_.Close();
}

void parallelDownloader::fetcher() {
  while (auto off = started_.Pop()) fetchBlock(*off);
}

void parallelDownloader::fetchBlock(int64_t off) {
  int64_t len = std::min(blockSize_, fsize_ - off);
  auto finish = [this, off] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      inFlight_.erase(off);
    }
    notify_.notify_all();
  };
  // Blocks after a failed one are of no use; blocks before it still are,
  // since the reader gets every byte up to the failure.
  if (failedBefore(off)) {
    concurrent_->Release();
    finish();
    return;
  }
  e_.WaitTokens(len);
  Body body;
  Status st = tryN(
      kAttempts,
      [&]() -> Status {
        auto r = src_->Get(key_, off, len);
        if (!r.ok()) return r.status();
        body = std::move(r.value());
        return Status();
      },
      [this, off] { return failedBefore(off); });
  if (!st.ok()) {
    // A block that gave up because of an earlier failure keeps that error.
    if (!failedBefore(off)) setErr(off, st);
    concurrent_->Release();
    finish();
    return;
  }
  chunk::PagePtr page = chunk::Page::NewOffPage(len);
  Status readErr;
  auto n = ReadFull(*body, page->Data(), static_cast<size_t>(len));
  if (!n.ok()) {
    readErr = n.status();
  } else if (static_cast<int64_t>(n.value()) != len) {
    readErr = Errorf(Code::kIO, "unexpected EOF: block at {} of {} ended after {} of {} bytes", off,
                     key_, n.value(), len);
  }
  body->Close();
  if (!readErr.ok()) {
    page->Release();
    setErr(off, readErr);
    concurrent_->Release();
    finish();
    return;
  }
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      buffers_[off] = page;
      kept = true;
    }
  }
  if (!kept) {
    page->Release();
    concurrent_->Release();
  }
  finish();
}

Result<size_t> parallelDownloader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (off_ >= fsize_) return size_t{0};
  int64_t blockStart = off_ - off_ % blockSize_;
  int64_t blockEnd = std::min(blockStart + blockSize_, fsize_);
  chunk::PagePtr page;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A block still being fetched is waited for even when a later block has
    // already failed, so the reader gets every byte before the error.
    notify_.wait(lock, [&] {
      return buffers_.count(blockStart) > 0 || closed_ || (!err_.ok() && inFlight_.count(blockStart) == 0);
    });
    auto it = buffers_.find(blockStart);
    if (it == buffers_.end()) return err_.ok() ? Status(Code::kClosed, "closed") : err_;
    page = it->second;
  }
  size_t count = std::min<size_t>(n, static_cast<size_t>(blockEnd - off_));
  std::memcpy(p, page->Data() + (off_ - blockStart), count);
  off_ += static_cast<int64_t>(count);
  if (off_ == blockEnd) {
    bool release = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = buffers_.find(blockStart);
      if (it != buffers_.end()) {
        buffers_.erase(it);
        release = true;
      }
    }
    if (release) {
      page->Release();
      concurrent_->Release();
    }
  }
  e_.c.CopiedBytes->Incr(static_cast<int64_t>(count));
  return count;
}

Status parallelDownloader::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      for (auto& [off, page] : buffers_) {
        page->Release();
        concurrent_->Release();
      }
      buffers_.clear();
      closed_ = true;
      if (err_.ok()) err_ = Status(Code::kClosed, "closed");
    }
  }
  stop_.Raise();
  notify_.notify_all();
  std::call_once(joined_, [this] { group_.Wait(); });
  return Status();
}

}  // namespace velk::sync
