// A bounded multi-producer multi-consumer queue with close() and cancel().
// Capacity 0 makes a hand-off queue: Push waits until a consumer takes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace velk::utils {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while full. Returns false (dropping the item) when the queue was
  // closed or cancelled: the consumer is gone or the producer is done.
  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    // A hand-off queue (capacity 0) holds one item while a consumer takes it.
    size_t limit = cap_ == 0 ? 1 : cap_;
    if (!(closed_ || cancelled_ || items_.size() < limit)) {
      ++pushers_waiting_;
      not_full_.wait(lock, [&] { return closed_ || cancelled_ || items_.size() < limit; });
      --pushers_waiting_;
    }
    if (closed_ || cancelled_) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    bool wake = poppers_waiting_ > 0;
    if (cap_ == 0) {
      if (wake) not_empty_.notify_one();
      uint64_t mine = pushed_;
      taken_cv_.wait(lock, [&] { return cancelled_ || taken_ >= mine; });
      return !(cancelled_ && taken_ < mine);
    }
    lock.unlock();
    // Woken outside the lock, so the consumer does not wake into a held mutex.
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Waits for an item. Returns nothing when the queue is closed and drained,
  // or cancelled.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!(cancelled_ || !items_.empty() || closed_)) {
      ++poppers_waiting_;
      not_empty_.wait(lock, [&] { return cancelled_ || !items_.empty() || closed_; });
      --poppers_waiting_;
    }
    if (cancelled_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    if (cap_ == 0) {
      taken_cv_.notify_all();
      if (pushers_waiting_ > 0) not_full_.notify_one();
      return item;
    }
    bool wake = pushers_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return item;
  }

  // No more items will be pushed; consumers drain what is queued.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Both sides give up at once: queued items are dropped, blocked calls return.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    items_.clear();
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
  uint64_t pushed_ = 0, taken_ = 0;
  int pushers_waiting_ = 0, poppers_waiting_ = 0;
};

}  // namespace velk::utils
