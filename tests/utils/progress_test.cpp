// The progress display as a user meets it: what standard output holds when
// it is shown or hidden, log lines above the bars, the final frame, many
// updating threads, and a fatal line while the bars are up.
#include "utils/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/fake_screen.h"
#include "utils/log.h"

namespace velk::utils {
namespace {

using velk::testing::FakeScreen;

// Counts matches that do not overlap: each search resumes just past the last hit, so "aa" occurs
// once in "aaa". The needle must not be empty, because the position would then never advance.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// True if any of the ten spinner glyphs is present. The tests use it both ways: a live spinner row
// must have one, and a final frame must have none.
bool hasSpinnerFrame(const std::string& s) {
  for (const char* f : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    if (s.find(f) != std::string::npos) return true;
  }
  return false;
}

// Sends one descriptor (1 or 2) into a temporary file, or into a pseudo
// terminal, until Finish; then returns what was written.
class Capture {
 public:
  // Flushing first sends text still sitting in the stdio buffers to the old destination; otherwise
  // it would turn up in the capture.
  Capture(int fd, bool terminal) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    // This duplicate keeps the real destination open so that Finish can put it back.
    saved_ = ::dup(fd);
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      ::grantpt(master_);
      ::unlockpt(master_);
      // O_NOCTTY keeps the pseudo terminal from becoming the test process's controlling terminal.
      // After dup2 the extra descriptor is closed, which leaves fd as the way into it.
      int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
      struct termios t {};
      ::tcgetattr(slave, &t);
      ::cfmakeraw(&t);  // no newline translation: bytes arrive as written
      ::tcsetattr(slave, TCSANOW, &t);
      ::dup2(slave, fd);
      ::close(slave);
    } else {
      char path[] = "/tmp/velk-progress-capture.XXXXXX";
      // The name is unlinked straight away, but the data stays readable through file_ until that
      // descriptor is closed, so nothing is left behind in /tmp.
      file_ = ::mkstemp(path);
      ::unlink(path);
      ::dup2(file_, fd);
    }
  }
  // Restores the descriptor when a failed ASSERT leaves the test early. After an explicit Finish
  // this does nothing.
  ~Capture() { Finish(); }

  std::string Finish() {
    // A negative saved_ means the capture has already ended, so a repeated call returns the same
    // text without touching any descriptor.
    if (saved_ < 0) return out_;
    // Buffered output has to reach the capture before dup2 points the descriptor back at its old
    // destination.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    char buf[65536];
    if (master_ >= 0) {
      ::fcntl(master_, F_SETFL, O_NONBLOCK);
      // The master is non-blocking here, so read returns an error once the terminal is drained
      // instead of waiting for more; any result of zero or less ends the loop.
      for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<size_t>(n));
      ::close(master_);
    } else {
      ::lseek(file_, 0, SEEK_SET);
      for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<size_t>(n));
      ::close(file_);
    }
    return out_;
  }

 private:
  int fd_;
  // Also serves as the state flag: non-negative while the capture is running, -1 once Finish has
  // restored the descriptor.
  int saved_ = -1;
  int file_ = -1;
  int master_ = -1;
  std::string out_;
};

// Sets a variable, or unsets it when value is null, for the lifetime of the object, then restores
// the earlier state, including "was not set". Only the name pointer is kept, so the name must
// outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProgressHiddenTest, OnlyQuietOrExactlyFalseHides) {
  EXPECT_TRUE(ProgressHidden(true, ""));
  EXPECT_TRUE(ProgressHidden(true, "true"));
  EXPECT_TRUE(ProgressHidden(false, "false"));
  // Case, padding and other false-like words all leave the display visible: only the exact
  // lower-case word hides it.
  for (const char* v : {"", "FALSE", "False", "0", "no", "false ", " false", "true"}) {
    EXPECT_FALSE(ProgressHidden(false, v)) << v;
  }
}

// What standard output and standard error hold for a short display with a
// log line while it is up and one after Done.
TEST(ProgressOutputTest, StandardOutputTable) {
  struct Case {
    bool quiet;
    const char* env;  // nullptr: unset
    bool terminal;
    // The exact first line on standard output. In these cases it ends in "into 2" when the bars
    // are shown and "into 1" when they are hidden, and its !isTerminal value is the inverse of the
    // terminal column.
    const char* wantFirst;
    bool shown;
  } cases[] = {
      {false, nullptr, false, "quiet:false, DISPLAY_PROGRESSBAR:, !isTerminal:trueNewProgress into 2\n", true},
      {false, "false", false, "quiet:false, DISPLAY_PROGRESSBAR:false, !isTerminal:trueNewProgress into 1\n", false},
      {false, "false", true, "quiet:false, DISPLAY_PROGRESSBAR:false, !isTerminal:falseNewProgress into 1\n", false},
      {false, "FALSE", false, "quiet:false, DISPLAY_PROGRESSBAR:FALSE, !isTerminal:trueNewProgress into 2\n", true},
      {false, "0", true, "quiet:false, DISPLAY_PROGRESSBAR:0, !isTerminal:falseNewProgress into 2\n", true},
      {true, nullptr, false, "quiet:true, DISPLAY_PROGRESSBAR:, !isTerminal:trueNewProgress into 1\n", false},
      {true, "FALSE", true, "quiet:true, DISPLAY_PROGRESSBAR:FALSE, !isTerminal:falseNewProgress into 1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("quiet=") + (c.quiet ? "true" : "false") + " env=" + (c.env ? c.env : "(unset)") +
                 " terminal=" + (c.terminal ? "yes" : "no"));
    // The variable and both captures must be in place before NewProgress, which reads the setting
    // and prints the first line.
    EnvVar env("DISPLAY_PROGRESSBAR", c.env);
    Capture err(STDERR_FILENO, false);
    Capture out(STDOUT_FILENO, c.terminal);
    auto p = NewProgress(c.quiet, true);
    Bar* scanned = p->AddCountBar("Scanned objects", 0);
    Bar* copied = p->AddCountSpinner("Copied objects");
    // Three raises of one followed by a single Incr(3) give the "3 / 3" expected in the final
    // frame.
    for (int i = 0; i < 3; ++i) scanned->IncrTotal(1);
    scanned->Incr(3);
    copied->Incr(2);
    // Where this line lands depends on the display: on standard output above the bars when they
    // are shown, on standard error when they are hidden. After Done, log lines go to standard
    // error in both cases.
    LOG_WARN("while up");
    p->Done();
    LOG_WARN("after done");
    std::string o = out.Finish();
    std::string e = err.Finish();

    EXPECT_EQ(p->Quiet(), !c.shown);
    EXPECT_EQ(scanned->Total(), 3);
    ASSERT_EQ(o.substr(0, std::string(c.wantFirst).size()), c.wantFirst) << o;
    EXPECT_EQ(count(e, "after done"), 1u) << e;
    EXPECT_EQ(count(o, "after done"), 0u) << o;
    if (!c.shown) {
      // A hidden display writes its first line and nothing else, so the whole output is compared,
      // not just the prefix.
      EXPECT_EQ(o, c.wantFirst);
      EXPECT_EQ(count(e, "while up"), 1u) << e;
      continue;
    }
    EXPECT_EQ(count(o, "while up"), 1u) << o;
    EXPECT_EQ(count(e, "while up"), 0u) << e;
    FakeScreen screen;
    // Replaying the raw bytes gives what a user would see at the end, with redrawn frames
    // collapsed into their last state.
    screen.Feed(o);
    auto rows = screen.Rows();
    // One first line, one log line and two bars. The assertion is fatal because the checks below
    // index into rows.
    ASSERT_EQ(rows.size(), 4u) << o;
    std::string first = c.wantFirst;
    EXPECT_EQ(rows[0], first.substr(0, first.size() - 1));
    EXPECT_NE(rows[1].find("while up"), std::string::npos);
    EXPECT_NE(rows[2].find("Scanned objects count:  3 / 3 ["), std::string::npos) << rows[2];
    EXPECT_NE(rows[2].find("]  done"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3].find("Copied objects count:"), 0u) << rows[3];
    EXPECT_NE(rows[3].find(" 2  "), std::string::npos) << rows[3];
    EXPECT_FALSE(hasSpinnerFrame(rows[3])) << rows[3];
  }
}

// Collects the display's output in memory. The lock is needed because a renderer thread and
// logging threads can write at once; Get returns a copy, so callers can search it without holding
// the lock.
struct Buffer {
  std::mutex mu;
  std::string text;
  void Append(std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    text.append(s);
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
};

// The write callback holds buf by reference, so the buffer must outlive the Progress; the tests
// declare it first. With background off, no timer adds frames, and the fixed width of 120 columns
// keeps rows independent of the real terminal.
ProgressOptions bufferOptions(Buffer& buf, bool terminal) {
  ProgressOptions o;
  o.showSpeed = true;
  o.terminal = terminal;
  o.write = [&buf](std::string_view s) { buf.Append(s); };
  o.columns = [] { return 120; };
  o.background = false;
  return o;
}

// Adds seven bars, one row each, in this order: scanned is the first row and failed the last.
// Members initialise in declaration order, so reordering them would move the rows that the tests
// index.
struct EngineBars {
  Bar *scanned, *copied, *copiedBytes, *checkedBytes, *deleted, *skipped, *failed;
  explicit EngineBars(Progress& p)
      : scanned(p.AddCountBar("Scanned objects", 0)),
        copied(p.AddCountSpinner("Copied objects")),
        copiedBytes(p.AddByteSpinner("Copied objects")),
        checkedBytes(p.AddByteSpinner("Checked objects")),
        deleted(p.AddCountSpinner("Deleted objects")),
        skipped(p.AddCountSpinner("Skipped objects")),
        failed(p.AddCountSpinner("Failed objects")) {}
};

TEST(ProgressDisplayTest, LogLinesAppearAboveIntactBars) {
  Buffer buf;
  Capture err(STDERR_FILENO, false);
  auto p = std::make_unique<Progress>(bufferOptions(buf, true));
  EngineBars bars(*p);
  bars.scanned->IncrTotal(2000);
  bars.scanned->Incr(1000);
  bars.copied->Incr(999);
  bars.failed->Incr(1);
  p->Redraw();
  // The name carries escape sequences that clear the screen and move the cursor home. They must
  // come out as visible \x1b text, or they would wipe the bars.
  LOG_WARN("Failed to open {}: permission denied", "bad\x1b[2J\x1b[Hname");
  LOG_WARN("second line");
  p->Redraw();

  FakeScreen screen;
  screen.Feed(buf.Get());
  auto rows = screen.Rows();
  // Two log lines followed by the seven bars.
  ASSERT_EQ(rows.size(), 9u) << buf.Get();
  EXPECT_NE(rows[0].find("Failed to open bad\\x1b[2J\\x1b[Hname: permission denied"), std::string::npos)
      << rows[0];
  EXPECT_NE(rows[1].find("second line"), std::string::npos);
  EXPECT_EQ(rows[2].find("Scanned objects count:"), 0u) << rows[2];
  EXPECT_NE(rows[2].find("1000 / 2000"), std::string::npos);
  EXPECT_EQ(rows[8].find("Failed objects count:"), 0u) << rows[8];
  EXPECT_TRUE(hasSpinnerFrame(rows[3]));
  // Rows count from zero, so 9 is the empty line just below the last bar.
  EXPECT_EQ(screen.cursorRow(), 9);

  p->Done();
  LOG_WARN("after the final frame");
  // Get returns everything since the start, so the replay needs a fresh screen; feeding the old
  // one would draw the early frames twice.
  screen = FakeScreen();
  screen.Feed(buf.Get());
  rows = screen.Rows();
  ASSERT_EQ(rows.size(), 9u);
  // The final frame shows the total brought down to the current count: 1000 / 2000 before Done,
  // 1000 / 1000 after it.
  EXPECT_NE(rows[2].find("1000 / 1000"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("done"), std::string::npos) << rows[2];
  for (const auto& r : rows) EXPECT_FALSE(hasSpinnerFrame(r)) << r;
  EXPECT_EQ(buf.Get().find("after the final frame"), std::string::npos);
  EXPECT_NE(err.Finish().find("after the final frame"), std::string::npos);
}

TEST(ProgressDisplayTest, CountBarTotalGrowsByIncrTotal) {
  Buffer buf;
  Progress p(bufferOptions(buf, false));
  Bar* b = p.AddCountBar("Scanned objects", 0);
  p.Redraw();
  EXPECT_NE(buf.Get().find("Scanned objects count:  0 / 0 ["), std::string::npos) << buf.Get();
  // IncrTotal raises only the total, so the count stays at 0 and the bar is not completed.
  for (int i = 0; i < 3; ++i) b->IncrTotal(1);
  EXPECT_EQ(b->Total(), 3);
  EXPECT_FALSE(b->Completed());
  p.Redraw();
  EXPECT_NE(buf.Get().find("Scanned objects count:  0 / 3 ["), std::string::npos) << buf.Get();
  // SetTotal replaces the total instead of adding to it: 7, not 10.
  b->SetTotal(7);
  EXPECT_EQ(b->Total(), 7);
}

// Off a terminal a burst of log lines must not write a frame per line.
TEST(ProgressDisplayTest, PipedOutputGetsNoFramePerLogLine) {
  Buffer buf;
  auto p = std::make_unique<Progress>(bufferOptions(buf, false));
  EngineBars bars(*p);
  p->Redraw();
  for (int i = 0; i < 1000; ++i) LOG_WARN("line {}", i);
  p->Redraw();
  p->Done();
  std::string out = buf.Get();
  // One frame for each of the two Redraw calls and one for Done; the thousand log lines add none.
  EXPECT_EQ(count(out, "Scanned objects count:"), 3u);
  FakeScreen screen;
  screen.Feed(out);
  auto rows = screen.Rows();
  // 1000 log lines plus seven bars.
  ASSERT_EQ(rows.size(), 1007u);
  EXPECT_NE(rows[0].find("line 0 "), std::string::npos) << rows[0];
  EXPECT_NE(rows[999].find("line 999 "), std::string::npos) << rows[999];
  EXPECT_EQ(rows[1000].find("Scanned objects count:"), 0u);
}

// Redraws off a terminal come about once a second: a short run draws only
// its final frame.
TEST(ProgressDisplayTest, PipedOutputRedrawsRarely) {
  Buffer buf;
  ProgressOptions o = bufferOptions(buf, false);
  // The renderer thread must run here, as its slow pace off a terminal is what is being tested.
  o.background = true;
  auto p = std::make_unique<Progress>(o);
  EngineBars bars(*p);
  // Twenty sleeps of 10 ms take about 200 ms, well under the redraw period of about a second, so
  // the one frame counted below is the one from Done.
  for (int i = 0; i < 20; ++i) {
    bars.copied->Incr();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  p->Done();
  EXPECT_EQ(count(buf.Get(), "Scanned objects count:"), 1u);
}

TEST(ProgressDisplayTest, RatesFollowTheClock) {
  Buffer buf;
  ProgressOptions o = bufferOptions(buf, true);
  auto t0 = std::chrono::steady_clock::time_point{};
  auto now = t0;
  // The clock reads the local variable by reference, so assigning to now moves time forward
  // without sleeping.
  o.now = [&now] { return now; };
  Progress p(o);
  Bar* scanned = p.AddCountBar("Scanned objects", 400);
  Bar* bytes = p.AddByteSpinner("Copied objects");
  scanned->Incr(100);
  bytes->Incr(3 * 1048576);
  now = t0 + std::chrono::seconds(30);
  p.Redraw();
  FakeScreen screen;
  screen.Feed(buf.Get());
  auto rows = screen.Rows();
  ASSERT_EQ(rows.size(), 2u);
  // 100 of 400 is 25 %. At 100 objects in 30 s, the remaining 300 need 90 s, shown as 1m30s.
  EXPECT_NE(rows[0].find("  25 %  1m30s"), std::string::npos) << rows[0];
  // 3 * 1048576 is 3145728 bytes; over 30 s that is 104857.6 bytes per second, or 102.40 KiB/s.
  EXPECT_NE(rows[1].find(" 3.00 MiB (3145728 Bytes)   102.40 KiB/s"), std::string::npos) << rows[1];
}

// Many workers, a producer raising the total, readers and log lines at once:
// no increment is lost and no log line is torn by a redraw.
TEST(ProgressDisplayTest, ConcurrentUpdatesAndLogLines) {
  Buffer buf;
  ProgressOptions o = bufferOptions(buf, true);
  o.background = true;
  // Redrawing every millisecond makes frames collide with updates and log lines as often as
  // possible.
  o.interval = std::chrono::milliseconds(1);
  auto p = std::make_unique<Progress>(o);
  EngineBars bars(*p);
  constexpr int kThreads = 8, kPerThread = 50000, kLines = 200;
  std::vector<std::thread> threads;
  std::atomic<bool> sawTotalShrink{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // The total is raised before the count, so a worker never counts an object that is not yet
        // in the total.
        bars.scanned->IncrTotal(1);
        bars.scanned->Incr();
        bars.copiedBytes->Incr(10);
      }
    });
  }
  // Only IncrTotal(1) touches the total while this reader runs, so a value below the previous one
  // would mean a torn or lost update.
  threads.emplace_back([&] {
    int64_t last = 0;
    for (int i = 0; i < 100000; ++i) {
      int64_t t = bars.scanned->Total();
      if (t < last) sawTotalShrink = true;
      last = t;
    }
  });
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the thread is already running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG_WARN("worker {} line {} end", t, i);
    });
  }
  // All threads must finish before Done, since later log lines would go to standard error and be
  // missing from the rows.
  for (auto& th : threads) th.join();
  p->Done();
  EXPECT_FALSE(sawTotalShrink);
  EXPECT_EQ(bars.scanned->Total(), kThreads * kPerThread);
  EXPECT_EQ(bars.scanned->Current(), kThreads * kPerThread);
  EXPECT_EQ(bars.copiedBytes->Current(), int64_t{kThreads} * kPerThread * 10);

  FakeScreen screen;
  screen.Feed(buf.Get());
  auto rows = screen.Rows();
  // Two loggers with 200 lines each plus seven bars make 407 rows.
  ASSERT_EQ(rows.size(), 2u * kLines + 7) << buf.Get().substr(0, 2000);
  // The two loggers may interleave freely, but each one's lines must appear whole and in order, so
  // the next expected number is tracked per worker.
  int next[2] = {0, 0};
  for (int i = 0; i < 2 * kLines; ++i) {
    const std::string& r = rows[static_cast<size_t>(i)];
    int w = r.find("worker 1 ") != std::string::npos ? 1 : 0;
    EXPECT_NE(r.find(fmt::format("worker {} line {} end [", w, next[w])), std::string::npos) << r;
    ++next[w];
  }
  EXPECT_NE(rows[2 * kLines].find("400000 / 400000"), std::string::npos) << rows[2 * kLines];
  EXPECT_NE(rows[2 * kLines].find("done"), std::string::npos);
}

// A fatal line while the bars are up: the line is shown above the bars, the
// bars are drawn once more and the cursor is left on a clean line below.
// Off a terminal a log line takes the bars away until the next redraw, which
// never comes after a fatal line: the exit flush must put them back.
class ProgressDeathTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProgressDeathTest, FatalLineLeavesTerminalSane) {
  const bool terminal = GetParam();
  char path[] = "/tmp/velk-progress-fatal.XXXXXX";
  // The body of EXPECT_EXIT runs in a child process whose memory the parent cannot see, so the
  // output goes through a file rather than a Buffer.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(
      {
        ProgressOptions o;
        o.terminal = terminal;
        o.interval = std::chrono::milliseconds(5);
#if defined(__SANITIZE_THREAD__)
        // A fatal exit leaves the renderer thread running on purpose (no
        // teardown while others work); the race detector counts that as a
        // leak, so draw from this thread only under it.
        o.background = false;
#endif
        o.write = [fd](std::string_view s) {
          // A failed write exits with 3, which the expected exit code of 1 tells apart from the
          // fatal exit.
          if (::write(fd, s.data(), s.size()) < 0) _exit(3);
        };
        auto p = std::make_unique<Progress>(o);
        EngineBars bars(*p);
        bars.scanned->IncrTotal(10);
        bars.scanned->Incr(4);
        p->Redraw();
        LOG_FATAL("Mounting failed: {}", "boom");
      },
      ::testing::ExitedWithCode(1), "");
  // The child's writes move the file offset it shares with the parent, so the file is rewound
  // before it is read.
  std::string out;
  char b[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  FakeScreen screen;
  screen.Feed(out);
  auto rows = screen.Rows();
  // The fatal line and the seven bars, the same with and without a terminal.
  ASSERT_EQ(rows.size(), 8u) << out;
  EXPECT_NE(rows[0].find("FATAL"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("Mounting failed: boom"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("4 / 10"), std::string::npos) << rows[1];
  EXPECT_EQ(count(out, "Mounting failed"), 1u);
  // Row 8, column 0 is the start of the empty line under the last bar, where a shell prompt would
  // go.
  EXPECT_EQ(screen.cursorRow(), 8);
  EXPECT_EQ(screen.cursorCol(), 0);
  // Every colour that was switched on was switched off again.
  EXPECT_EQ(count(out, "\x1b[1;"), count(out, "\x1b[0m"));
}

// Runs the test with false (pipe) and with true (terminal).
INSTANTIATE_TEST_SUITE_P(TerminalOrPipe, ProgressDeathTest, ::testing::Bool());

}  // namespace
}  // namespace velk::utils
