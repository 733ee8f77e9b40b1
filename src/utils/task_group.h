// Threads that serve one job: every thread started here is joined when the
// group is waited for or destroyed, on every path.
#pragma once

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/status.h"

namespace velk::utils {

// What a job reports when the system has no thread to give it.
inline Status NoThread() {
  return Status(Code::kInternal, "cannot start a thread: the system has no more threads");
}

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(fn));
  }

  // The same, answering false instead of throwing when the system has no
  // thread to give (a process at its thread or memory limit); `fn` is then
  // not run.
  bool TryGo(std::function<void()> fn) {
    try {
      Go(std::move(fn));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Joins every thread started so far (and any started while waiting).
  void Wait() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) {
        if (t.joinable()) t.join();
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace velk::utils
