// Helpers of the engine tests: captured log lines, no retry pauses, and a
// quiet run configuration.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_old/config.h"
#include "utils/log.h"
#include "utils/retry.h"

namespace velk::testing {

// Guards that replace process-wide hooks for the length of a test: one collects log lines, the
// other makes retry pauses return at once. Both reset their hook to nullptr when destroyed, so two
// guards of one kind must not overlap: the first to go ends the effect for both.
class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<Out>()) { utils::SetOutput(out_); }
  ~LogCapture() { utils::SetOutput(nullptr); }
  std::vector<std::string> Lines() const {
    // Returns a copy made under the lock, since worker threads may still be logging.
    std::lock_guard<std::mutex> lock(out_->mu);
    return out_->lines;
  }
  // Lines that contain `text`.
  std::vector<std::string> Grep(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  struct Out : utils::LogOutput {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Out> out_;
};

struct NoSleep {
  NoSleep() { utils::SetSleeper([](std::chrono::milliseconds) {}); }
  ~NoSleep() { utils::SetSleeper(nullptr); }
};

inline config_old::Config QuietConfig() {
  config_old::Config c;
  c.Quiet = true;
  c.Limit = -1;
  return c;
}

}  // namespace velk::testing
