// Reference-counted pages: byte blocks taken from the size-class pools and
// shared between the ranged downloader, its readers and uploads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "utils/pool.h"

namespace velk::chunk {

class Page;
using PagePtr = std::shared_ptr<Page>;

// A page holds `Len()` bytes at `Data()` out of a buffer whose capacity
// runs to the end of the underlying pooled block. Two kinds of ownership
// meet here:
// - the page object itself is held through PagePtr, so whoever keeps a
//   pointer may look at it safely;
// - the bytes are counted with Acquire/Release: each holder that needs the
//   bytes takes a reference and releases it when done. The release that
//   brings the count to 0 returns the block to its pool (for a page from
//   NewOffPage) or drops the reference on the parent (for a slice), exactly
//   once, whichever thread it happens on. Data() is empty afterwards.
// A page object destroyed while its count is not 0 is reported as a leak
// ("refcount of page ... is not zero") and, when the count is above 0,
// released once.
class Page : public std::enable_shared_from_this<Page> {
 public:
  // A page of `size` bytes (above 0) from the pools, with one reference.
  // A size of 0 or below, or above the largest pool class, is a programming
  // error that stops the process.
  static PagePtr NewOffPage(int64_t size);

  // A page over [off, off+len) of this page's buffer, with one reference of
  // its own; it holds one reference on this page until it is released.
  // off+len must not exceed Cap().
  PagePtr Slice(size_t off, size_t len);

  void Acquire();
  void Release();

  char* Data() const { return data_; }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }
  // The call stacks recorded while stack tracking is on.
  std::string Stack() const;

  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

 private:
  Page() = default;
  void track(const char* what);
  void releaseBytes();

  std::atomic<int32_t> refs_{1};
  bool offheap_ = false;
  PagePtr dep_;
  utils::PoolBuffer block_;  // the pooled block of an off-heap page
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  mutable std::mutex stackMu_;
  std::string stack_;
};

// Whether pages record call stacks: on when ZEB_PAGE_STACK was non-empty at
// start-up. Tests may switch it.
bool StackTracking();
void SetStackTracking(bool on);

}  // namespace velk::chunk
