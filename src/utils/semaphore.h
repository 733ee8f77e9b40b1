// An abortable counting semaphore with an RAII slot guard. A thread must
// never wait for a slot while it holds one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velk::utils {

class Abort;

class Semaphore {
 public:
  explicit Semaphore(int64_t slots) : free_(slots), total_(slots) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Acquire();
  // Waits for a slot or for `abort`; false when aborted (no slot taken).
  bool Acquire(const Abort& abort);
  bool TryAcquire();
  void Release();
  int64_t total() const { return total_; }
  int64_t available() const {
    std::lock_guard<std::mutex> lock(mu_);
    return free_;
  }

 private:
  friend class Abort;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  const int64_t total_;
  // Aborts that waiters listen for are signalled through every semaphore;
  // waiters re-check their abort flag on each wake-up.
  void wakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
};

// A one-shot signal that makes waiters on a Semaphore give up.
class Abort {
 public:
  explicit Abort(Semaphore* sem) : sem_(sem) {}
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    if (sem_) sem_->wakeAll();
  }
  bool raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  Semaphore* sem_;
};

inline void Semaphore::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

inline bool Semaphore::Acquire(const Abort& abort) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || abort.raised(); });
  if (free_ > 0 && !abort.raised()) {
    --free_;
    return true;
  }
  return false;
}

inline bool Semaphore::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

inline void Semaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// Holds one slot for its lifetime (or until Release).
class SlotGuard {
 public:
  SlotGuard() = default;
  explicit SlotGuard(Semaphore* sem) : sem_(sem) { sem_->Acquire(); }
  // Adopts a slot that was already taken.
  static SlotGuard Adopt(Semaphore* sem) {
    SlotGuard g;
    g.sem_ = sem;
    return g;
  }
  SlotGuard(SlotGuard&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  SlotGuard& operator=(SlotGuard&& o) noexcept {
    if (this != &o) {
      Release();
      sem_ = o.sem_;
      o.sem_ = nullptr;
    }
    return *this;
  }
  ~SlotGuard() { Release(); }
  void Release() {
    if (sem_) sem_->Release();
    sem_ = nullptr;
  }
  bool held() const { return sem_ != nullptr; }

 private:
  Semaphore* sem_ = nullptr;
};

}  // namespace velk::utils
