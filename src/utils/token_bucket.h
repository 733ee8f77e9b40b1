// A token bucket with a debt model: Wait(n) takes n tokens at once, going
// into debt when fewer are there, and sleeps until the debt is paid. A
// request larger than the capacity therefore neither fails nor hangs, and
// the long-run rate is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velk::utils {

class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

  // `rate` tokens per second, at most `capacity` tokens saved up; the bucket
  // starts full.
  TokenBucket(double rate, int64_t capacity, Clock clock = nullptr, Sleep sleep = nullptr);

  void Wait(int64_t n);
  // The delay Wait(n) would sleep, taking the tokens (for tests and callers
  // that sleep themselves).
  std::chrono::nanoseconds Reserve(int64_t n);

  double rate() const { return rate_; }
  int64_t capacity() const { return capacity_; }

 private:
  const double rate_;
  const int64_t capacity_;
  Clock clock_;
  Sleep sleep_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace velk::utils
