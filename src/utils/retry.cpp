// Retry helper and the swappable sleeper.
#include "utils/retry.h"

#include <mutex>
#include <thread>

namespace velk::utils {

namespace {
std::mutex g_mu;
Sleeper& sleeper() {
  static Sleeper s = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}
}  // namespace

void SetSleeper(Sleeper s) {
  std::lock_guard<std::mutex> lock(g_mu);
  // An empty function restores real sleeping, so SleepFor never calls an empty target.
  sleeper() = s ? std::move(s) : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void SleepFor(std::chrono::milliseconds d) {
  Sleeper s;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied under the lock and called outside it, so a long sleep does not block SetSleeper or
    // other sleeping threads.
    s = sleeper();
  }
  s(d);
}

Status Try(int attempts, const std::function<Status()>& step) {
  // Stays a success when attempts is zero or negative, as step is then never run.
  Status err;
  for (int i = 0; i < attempts; ++i) {
    err = step();
    if (err.ok()) return err;
    SleepFor(std::chrono::seconds(static_cast<int64_t>(i) * (i + 1)));
  }
  return err;
}

}  // namespace velk::utils
