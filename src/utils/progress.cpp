// Progress display: the bars, the renderer thread that draws them, and the
// log output that prints the sync engine's lines above them.
#include "utils/progress.h"

#include "utils/io.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/progress_frame.h"
#include "utils/task_group.h"

namespace velk::utils {

namespace {

int stdoutColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

std::string cursorUp(int rows) {
  // "\33[0A" would move one row: never emit it.
  return rows > 0 ? fmt::format("\x1b[{}A", rows) : std::string();
}

}  // namespace

// Owns the drawing: one lock orders frames and log lines on the output, so a
// log line never lands in the middle of a frame.
class ProgressRenderer final : public LogOutput {
 public:
  ProgressRenderer(const ProgressOptions& o, bool showSpeed)
      : opts_(o), frames_(showSpeed) {
    if (!opts_.write) opts_.write = [](std::string_view s) { WriteAll(STDOUT_FILENO, s); };
    if (!opts_.writeAfterDone) opts_.writeAfterDone = [](std::string_view s) { WriteAll(STDERR_FILENO, s); };
    if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
    if (opts_.interval.count() <= 0) {
      opts_.interval = opts_.terminal ? std::chrono::milliseconds(150) : std::chrono::milliseconds(1000);
    }
    start_ = opts_.now();
  }

  void AddBar(Bar* b) {
    std::lock_guard<std::mutex> lock(mu_);
    bars_.push_back(b);
  }

  void Start() {
    // Without a thread of its own the display is only drawn at the end.
    if (opts_.background) group_.TryGo([this] { loop(); });
  }

  void Redraw() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) drawLocked();
  }

  // Stops the thread, then draws the final frame; later log lines go to
  // writeAfterDone.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    group_.Wait();
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) {
      drawLocked();
      finished_ = true;
      bars_.clear();
    }
  }

  // A log line: erase the bars, print the line, put the bars back. Off a
  // terminal the bars come back at the next (throttled) redraw instead, so
  // a burst of lines does not write a frame per line into a file.
  void Write(std::string_view line) override {
    std::string clean = SanitizeLogLine(line);
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) {
      opts_.writeAfterDone(clean + "\n");
      return;
    }
    if (rows_ == 0) {
      opts_.write(clean + "\n");
      return;
    }
    std::string out = cursorUp(rows_) + "\r" + clean + "\x1b[K\n";
    if (opts_.terminal) {
      appendFrame(out, last_);
    } else {
      out += "\x1b[J";
      rows_ = 0;
    }
    opts_.write(out);
  }

  // Before a fatal exit: show the counters as they are and leave the cursor
  // on a clean line below them. Bounded, in case a writer is stuck holding
  // the lock on a blocked pipe.
  void FlushForExit() {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    for (int i = 0; !lock.try_lock(); ++i) {
      if (i == 1000) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (finished_) return;
    drawLocked();
    finished_ = true;
    stop_ = true;
    bars_.clear();
  }

  void WriteText(std::string_view s) {
    std::lock_guard<std::mutex> lock(mu_);
    opts_.write(s);
  }

  double CpuSeconds() const { return cpuSeconds_.load(); }

 private:
  void loop() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stop_) {
        cv_.wait_for(lock, opts_.interval, [this] { return stop_; });
        if (stop_) break;
        drawLocked();
      }
    }
    struct rusage ru {};
    if (::getrusage(RUSAGE_THREAD, &ru) == 0) {
      cpuSeconds_.store(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    }
  }

  void appendFrame(std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      out += '\r';
      out += l;
      out += "\x1b[K\n";
    }
    out += "\x1b[J";
    rows_ = static_cast<int>(lines.size());
  }

  void drawLocked() {
    FrameInput in;
    in.bars.reserve(bars_.size());
    for (const Bar* b : bars_) {
      in.bars.push_back(BarSnapshot{static_cast<BarKind>(b->kind()), b->name(), b->Current(), b->Total(),
                                    b->Refill(), b->Completed()});
    }
    in.elapsed = opts_.now() - start_;
    in.tick = tick_++;
    in.columns = opts_.terminal && opts_.columns ? opts_.columns() : 0;
    last_ = frames_.Render(in);
    std::string out = cursorUp(rows_);
    appendFrame(out, last_);
    opts_.write(out);
  }

  ProgressOptions opts_;
  FrameRenderer frames_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bar*> bars_;
  std::vector<std::string> last_;  // the frame on screen
  int rows_ = 0;                   // rows of it below which the cursor sits
  uint64_t tick_ = 0;
  bool stop_ = false;
  bool finished_ = false;
  std::atomic<double> cpuSeconds_{0};
  TaskGroup group_;  // last: joined before the state above goes away
};

namespace {

// The display that is up, for the fatal-exit flush.
std::mutex activeMu;
std::weak_ptr<ProgressRenderer> active;

void setActive(const std::shared_ptr<ProgressRenderer>& r) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    AddFlusher([] {
      std::shared_ptr<ProgressRenderer> r;
      {
        std::lock_guard<std::mutex> lock(activeMu);
        r = active.lock();
      }
      if (r) r->FlushForExit();
    });
  });
  std::lock_guard<std::mutex> lock(activeMu);
  active = r;
}

void clearActive(const std::shared_ptr<ProgressRenderer>& r) {
  std::lock_guard<std::mutex> lock(activeMu);
  if (active.lock() == r) active.reset();
}

ProgressOptions announceOnStdout(bool quiet, bool showSpeed) {
  const char* env = std::getenv("DISPLAY_PROGRESSBAR");
  std::string value = env ? env : "";
  bool notTerminal = ::isatty(STDOUT_FILENO) != 1;
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO,
          fmt::format("quiet:{}, DISPLAY_PROGRESSBAR:{}, !isTerminal:{}", quiet, value, notTerminal));
  ProgressOptions o;
  o.quiet = ProgressHidden(quiet, value);
  o.showSpeed = showSpeed;
  o.terminal = !notTerminal;
  o.columns = stdoutColumns;
  o.announce = true;
  return o;
}

}  // namespace

bool ProgressHidden(bool quiet, std::string_view displayProgressbar) {
  return quiet || displayProgressbar == "false";
}

Bar::Bar(std::string name, int kind, int64_t total) : name_(EscapeControl(name)), kind_(kind) {
  total_.store(total);
}

Progress::Progress(bool quiet, bool showSpeed) : Progress(announceOnStdout(quiet, showSpeed)) {}

Progress::Progress(const ProgressOptions& opts) : quiet_(opts.quiet), showSpeed_(opts.showSpeed) {
  if (quiet_) {
    if (opts.announce) {
      if (opts.write) {
        opts.write("NewProgress into 1\n");
      } else {
        WriteAll(STDOUT_FILENO, "NewProgress into 1\n");
      }
    }
    return;
  }
  renderer_ = std::make_shared<ProgressRenderer>(opts, showSpeed_);
  if (opts.routeLogs) {
    SetOutput(renderer_);
    routeLogs_ = true;
  }
  setActive(renderer_);
  if (opts.announce) renderer_->WriteText("NewProgress into 2\n");
  renderer_->Start();
}

Progress::~Progress() { Done(); }

Bar* Progress::add(const std::string& name, int kind, int64_t total) {
  bars_.push_back(std::make_unique<Bar>(name, kind, total));
  Bar* b = bars_.back().get();
  if (renderer_) renderer_->AddBar(b);
  return b;
}

Bar* Progress::AddCountBar(const std::string& name, int64_t total) { return add(name, kCountBar, total); }
Bar* Progress::AddCountSpinner(const std::string& name) { return add(name, kCountSpinner, 0); }
Bar* Progress::AddByteSpinner(const std::string& name) { return add(name, kByteSpinner, 0); }
Bar* Progress::AddIoSpeedBar(const std::string& name, int64_t total) { return add(name, kIoSpeedBar, total); }

DoubleSpinner Progress::AddDoubleSpinner(const std::string& name) {
  DoubleSpinner d;
  d.count = AddCountSpinner(name);
  d.bytes = AddByteSpinner(name);
  return d;
}

void Progress::Redraw() {
  if (renderer_) renderer_->Redraw();
}

double Progress::RendererCpuSeconds() const { return renderer_ ? renderer_->CpuSeconds() : 0.0; }

void Progress::Done() {
  if (done_) return;
  done_ = true;
  for (auto& b : bars_) b->Done();
  if (!renderer_) return;
  renderer_->Finish();
  if (routeLogs_) SetOutput(nullptr);
  clearActive(renderer_);
}

std::unique_ptr<Progress> NewProgress(bool quiet, bool showSpeed) {
  return std::make_unique<Progress>(quiet, showSpeed);
}

}  // namespace velk::utils
