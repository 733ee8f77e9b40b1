// The sync engine's progress display: a count bar for scanned objects and
// spinners for the other counters, drawn on standard output by one renderer
// thread while workers update atomic counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::utils {

class ProgressRenderer;

// One line of the display. Every operation is safe from any thread; the
// renderer reads the values while workers change them.
class Bar {
 public:
  // `name` is shown with its control characters escaped.
  Bar(std::string name, int kind, int64_t total);
  void Incr(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Current() const { return value_.load(std::memory_order_relaxed); }
  void SetCurrent(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  // Raises the expected total by n (the bar is not complete afterwards).
  void IncrTotal(int64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void SetTotal(int64_t t) { total_.store(t, std::memory_order_relaxed); }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // The leading part of the bar drawn as refilled ("+").
  void SetRefill(int64_t n) { refill_.store(n, std::memory_order_relaxed); }
  int64_t Refill() const { return refill_.load(std::memory_order_relaxed); }
  // Marks the bar complete at its current value.
  void Done() { done_.store(true, std::memory_order_release); }
  bool Completed() const { return done_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }
  int kind() const { return kind_; }

 private:
  std::string name_;
  int kind_;
  // Counters sit on their own cache lines: workers hammer value_ while the
  // producer raises total_.
  alignas(64) std::atomic<int64_t> value_{0};
  alignas(64) std::atomic<int64_t> total_{0};
  std::atomic<int64_t> refill_{0};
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

// True when the display is hidden: quiet, or DISPLAY_PROGRESSBAR exactly "false".
bool ProgressHidden(bool quiet, std::string_view displayProgressbar);

// How a display draws. The defaults draw on standard output; tests give a
// buffer, a fake clock and a fixed width, and redraw by hand.
struct ProgressOptions {
  bool quiet = false;
  bool showSpeed = false;
  // Frames and the log lines shown above them; standard output when empty.
  std::function<void(std::string_view)> write;
  // Log lines that arrive after the final frame; standard error when empty.
  std::function<void(std::string_view)> writeAfterDone;
  // On a terminal frames are redrawn often; elsewhere (a pipe, a file) at
  // most about once a second so a long run does not fill a disk.
  bool terminal = false;
  std::chrono::milliseconds interval{0};  // 0: 150 ms on a terminal, 1 s otherwise
  std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when empty
  std::function<int()> columns;  // terminal width, 0 when unknown
  bool routeLogs = true;         // show the sync engine's log lines above the bars
  bool background = true;        // redraw from a thread of its own
  bool announce = false;         // write "NewProgress into N" through `write`
};

class Progress {
 public:
  // Writes the diagnostic line to standard output and, unless hidden (quiet,
  // or DISPLAY_PROGRESSBAR exactly "false"), starts drawing and routes the
  // sync engine's log lines above the bars.
  Progress(bool quiet, bool showSpeed);
  explicit Progress(const ProgressOptions& opts);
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
  // Draws one frame now (tests drive displays without a thread this way).
  void Redraw();
  // CPU time the renderer thread used, known once Done has returned.
  double RendererCpuSeconds() const;

  enum Kind { kCountBar = 0, kCountSpinner = 1, kByteSpinner = 2, kIoSpeedBar = 3 };

 private:
  Bar* add(const std::string& name, int kind, int64_t total);

  bool quiet_;
  bool showSpeed_;
  bool routeLogs_ = false;
  bool done_ = false;
  std::vector<std::unique_ptr<Bar>> bars_;
  std::shared_ptr<ProgressRenderer> renderer_;
};

std::unique_ptr<Progress> NewProgress(bool quiet, bool showSpeed);

}  // namespace velk::utils
