// The sync engine's progress display: a count bar for scanned objects and
// spinners for the other counters, drawn on standard output by one renderer
// thread while workers update atomic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk::utils {

class ProgressRenderer;

// One line of the display. Value operations are safe from any thread.
class Bar {
 public:
  Bar(std::string name, int kind, int64_t total);
  void Incr(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Current() const { return value_.load(std::memory_order_relaxed); }
  void SetCurrent(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  // Raises the expected total by n (the bar is not complete afterwards).
  void IncrTotal(int64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void SetTotal(int64_t t) { total_.store(t, std::memory_order_relaxed); }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // Marks the bar complete at its current value.
  void Done() { done_.store(true, std::memory_order_release); }
  bool Completed() const { return done_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }
  int kind() const { return kind_; }

 private:
  std::string name_;
  int kind_;
  std::atomic<int64_t> value_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<bool> done_{false};
};

// A count spinner and a byte spinner that advance together.
struct DoubleSpinner {
  Bar* count = nullptr;
  Bar* bytes = nullptr;
  void IncrInt64(int64_t n) {
    count->Incr(1);
    bytes->Incr(n);
  }
  void Done() {
    count->Done();
    bytes->Done();
  }
  std::pair<int64_t, int64_t> Current() const { return {count->Current(), bytes->Current()}; }
  void SetCurrent(int64_t c, int64_t b) {
    count->SetCurrent(c);
    bytes->SetCurrent(b);
  }
};

class Progress {
 public:
  // Writes the diagnostic line to standard output and, unless hidden (quiet,
  // or DISPLAY_PROGRESSBAR exactly "false"), starts drawing and routes the
  // sync engine's log lines above the bars.
  Progress(bool quiet, bool showSpeed);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  Bar* AddCountBar(const std::string& name, int64_t total);
  Bar* AddCountSpinner(const std::string& name);
  Bar* AddByteSpinner(const std::string& name);
  Bar* AddIoSpeedBar(const std::string& name, int64_t total);
  DoubleSpinner AddDoubleSpinner(const std::string& name);
  // Completes every bar, draws the final frame, stops drawing and hands the
  // log back to standard error. Called once, after all updaters ended.
  void Done();

  bool Quiet() const { return quiet_; }

  enum Kind { kCountBar = 0, kCountSpinner = 1, kByteSpinner = 2, kIoSpeedBar = 3 };

 private:
  bool quiet_;
  bool showSpeed_;
  bool done_ = false;
  std::vector<std::unique_ptr<Bar>> bars_;
  std::unique_ptr<ProgressRenderer> renderer_;
};

std::unique_ptr<Progress> NewProgress(bool quiet, bool showSpeed);

}  // namespace velk::utils
