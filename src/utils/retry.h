// The retry helper of the transfer engines, with an injectable sleeper so
// tests need not wait.
#pragma once

#include <chrono>
#include <functional>

#include "utils/status.h"

namespace velk::utils {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The process-wide sleeper used by Try (real sleeping unless a test swaps it).
void SetSleeper(Sleeper s);
void SleepFor(std::chrono::milliseconds d);

// Runs `step` at most `attempts` times until it succeeds. After failed
// attempt i (from 0) it pauses i*(i+1) seconds, also after the last one:
// 0, 2 and 6 seconds for three attempts. Returns the last error.
Status Try(int attempts, const std::function<Status()>& step);

}  // namespace velk::utils
