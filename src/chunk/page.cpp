// Reference-counted pages over pooled blocks, with optional stack tracking
// for finding pages that are never released.
#include "chunk/page.h"

#include <execinfo.h>

#include <cstdlib>

#include "utils/log.h"

namespace velk::chunk {

namespace {

std::atomic<bool>& trackingFlag() {
  static std::atomic<bool> on = [] {
    const char* v = std::getenv("ZEB_PAGE_STACK");
    return v != nullptr && v[0] != '\0';
  }();
  return on;
}

// Touch the flag during static initialisation, so that the variable is read
// at start-up as documented, not whenever the first page happens to be made.
const bool kTrackingAtStart = trackingFlag().load();

std::string currentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** syms = backtrace_symbols(frames, n);
  if (syms == nullptr) return out;
  // Frame 0 is this function and frame 1 the page operation itself.
  for (int i = 2; i < n; ++i) {
    out += syms[i];
    out += '\n';
  }
  std::free(syms);
  return out;
}

}  // namespace

bool StackTracking() { return trackingFlag().load(std::memory_order_relaxed); }
void SetStackTracking(bool on) { trackingFlag().store(on, std::memory_order_relaxed); }

PagePtr Page::NewOffPage(int64_t size) {
  (void)kTrackingAtStart;
  if (size <= 0) LOG_FATAL("size of page should > 0");
  utils::PoolBuffer b = utils::Alloc(static_cast<size_t>(size));
  if (b.data == nullptr) LOG_FATAL("size of page too large: {}", size);
  PagePtr p(new Page());
  p->offheap_ = true;
  p->block_ = b;
  p->data_ = b.data;
  p->len_ = b.size;
  p->cap_ = b.capacity;
  if (StackTracking()) p->track("created");
  return p;
}

PagePtr Page::Slice(size_t off, size_t len) {
  if (StackTracking()) track("slice");
  if (off > cap_ || len > cap_ - off) {
    LOG_FATAL("slice [{}, {}) beyond the capacity {} of page {}", off, off + len, cap_,
              fmt::ptr(this));
  }
  refs_.fetch_add(1, std::memory_order_acq_rel);
  PagePtr p(new Page());
  p->data_ = data_ + off;
  p->len_ = len;
  p->cap_ = cap_ - off;
  // The parent is kept alive through the slice's own pointer; the reference
  // taken above is what keeps its bytes.
  p->dep_ = shared_from_this();
  if (StackTracking()) p->track("created");
  return p;
}

void Page::Acquire() {
  if (StackTracking()) track("acquire");
  refs_.fetch_add(1, std::memory_order_acq_rel);
}

void Page::Release() {
  if (StackTracking()) track("release");
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) releaseBytes();
}

void Page::releaseBytes() {
  if (offheap_) utils::Free(block_);
  block_ = utils::PoolBuffer{};
  PagePtr dep = std::move(dep_);
  data_ = nullptr;
  len_ = 0;
  cap_ = 0;
  if (dep) dep->Release();
}

std::string Page::Stack() const {
  std::lock_guard<std::mutex> lock(stackMu_);
  return stack_;
}

void Page::track(const char* what) {
  std::string s = currentStack();
  std::lock_guard<std::mutex> lock(stackMu_);
  stack_ += what;
  stack_ += ":\n";
  stack_ += s;
}

Page::~Page() {
  int32_t refs = refs_.load(std::memory_order_acquire);
  if (refs == 0) return;
  LOG_ERROR("refcount of page {} ({} bytes) is not zero: {}, created by: {}", fmt::ptr(this), cap_,
            refs, Stack());
  if (refs > 0 && refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) releaseBytes();
}

}  // namespace velk::chunk
