// Token bucket with debt: see token_bucket.h.
#include "utils/token_bucket.h"

#include <algorithm>
#include <thread>

namespace velk::utils {

TokenBucket::TokenBucket(double rate, int64_t capacity, Clock clock, Sleep sleep)
    : rate_(rate > 0 ? rate : 1),
      capacity_(capacity > 0 ? capacity : 1),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); })),
      tokens_(static_cast<double>(capacity_)),
      last_(clock_()) {}

std::chrono::nanoseconds TokenBucket::Reserve(int64_t n) {
  if (n <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // When the clock has not moved forward, last_ stays put, so no stretch of time is credited
  // twice.
  if (elapsed > 0) {
    tokens_ = std::min(static_cast<double>(capacity_), tokens_ + elapsed * rate_);
    last_ = now;
  }
  // The balance may go negative, and later callers queue behind that debt. With rate and capacity
  // 100 and a full bucket, Reserve(250) leaves -150 and returns 1.5 s; Reserve(50) right after it
  // leaves -200 and returns 2 s.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
}

void TokenBucket::Wait(int64_t n) {
  auto d = Reserve(n);
  // Reserve has released the mutex by now, so other threads can reserve while this one sleeps.
  if (d.count() > 0) sleep_(d);
}

}  // namespace velk::utils
