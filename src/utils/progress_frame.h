// Text of the progress display: turns a snapshot of the bars and the time
// since the display started into the lines of one frame. No terminal, no
// clock and no threads here, so frames can be checked exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::utils {

// What a line shows; the numbers match Progress::Kind.
enum class BarKind { kCountBar = 0, kCountSpinner = 1, kByteSpinner = 2, kIoSpeedBar = 3 };

// One bar as read at one moment.
struct BarSnapshot {
  BarKind kind = BarKind::kCountBar;
  std::string name;  // shown as given: escape outside text before it gets here
  int64_t current = 0;
  int64_t total = 0;
  int64_t refill = 0;  // leading part of a bar drawn with "+"
  bool done = false;
};

struct FrameInput {
  std::vector<BarSnapshot> bars;
  std::chrono::nanoseconds elapsed{0};  // since the display started
  uint64_t tick = 0;                    // picks the spinner frame
  int columns = 0;                      // terminal width; 0 when unknown
};

// "% .2f"-style binary size: a blank, the value scaled to B, KiB, MiB ...
// with `decimals` digits, a blank and the unit (" 1.50 MiB").
std::string FormatBinarySize(double bytes, int decimals);
// Whole seconds in compact form: "45s", "1m30s", "2h0m5s".
std::string FormatCompactDuration(int64_t seconds);
// Escapes control characters in a log line bound for the display, keeping
// colour sequences ("\33[...m") intact and dropping trailing newlines.
std::string SanitizeLogLine(std::string_view line);
// Display columns of a line (colour sequences take none).
int VisibleWidth(std::string_view line);
// Cuts a line to `columns` display columns, closing any colour left open.
std::string TruncateVisible(std::string_view line, int columns);

// Lays out frames. Column widths are shared by all lines and never shrink
// from one frame to the next, so numbers do not jump left and right.
class FrameRenderer {
 public:
  static constexpr int kWidth = 64;  // bar width, brackets included

  explicit FrameRenderer(bool showSpeed) : showSpeed_(showSpeed) {}
  // The lines of one frame, without newlines.
  std::vector<std::string> Render(const FrameInput& in);

 private:
  bool showSpeed_;
  int nameW_ = 0;   // name and its " count: " / " bytes: " / ": "
  int firstW_ = 0;  // byte spinners' size column
  int secondW_ = 0; // byte spinners' "(%d Bytes)" column
  int spanW_ = 0;   // values spanning both columns (counts, bar counters)
  int speedW_ = 0;
};

}  // namespace velk::utils
