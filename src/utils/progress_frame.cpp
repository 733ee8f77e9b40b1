// Frame layout of the progress display: names, counters, sizes, rates,
// percentages, remaining times, bar fillers and spinner frames.
#include "utils/progress_frame.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "utils/log.h"

namespace velk::utils {

namespace {

// Turns snapshots of bars into lines of text and leaves the writing to the caller. Render makes
// two passes: the first formats the cells of each bar and widens the shared columns, the second
// pads the cells to those widths and adds a filler or a spinner. The column widths and spinner
// speed width stay in the FrameRenderer between calls, so concurrent calls on one renderer need a
// common lock. Padding and cutting rely on VisibleWidth, which leaves out the colour sequences
// that sgrLength recognises.
constexpr const char* kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr int kPercentWidth = 5;
constexpr int kEtaWidth = 6;
constexpr int kMinBarWidth = 10;

// Length of a colour sequence ("\33[" digits and semicolons, then "m") at
// the start of s, or 0.
size_t sgrLength(std::string_view s) {
  // For "\x1b[1;32m" the result is 7. An unfinished sequence, or one ending in another letter,
  // gives 0 and is then treated as plain text.
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  for (size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    if (c == 'm') return i + 1;
    if (!(c >= '0' && c <= '9') && c != ';') return 0;
  }
  return 0;
}

std::string padRight(const std::string& s, int width) {
  int w = VisibleWidth(s);
  return w >= width ? s : s + std::string(static_cast<size_t>(width - w), ' ');
}

std::string padLeft(const std::string& s, int width) {
  int w = VisibleWidth(s);
  return w >= width ? s : std::string(static_cast<size_t>(width - w), ' ') + s;
}

void trimRight(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

std::string barFiller(int width, int64_t current, int64_t total, int64_t refill, bool done) {
  // The two brackets take two columns. With width 12, current 45, total 100 and refill 20, inner
  // is 10, filled 4 and refilled 2, which draws "[++=>------]".
  int inner = std::max(width - 2, 1);
  int filled = 0;
  if (done) {
    filled = inner;
  } else if (total > 0 && current > 0) {
    double ratio = std::min(1.0, static_cast<double>(current) / static_cast<double>(total));
    filled = static_cast<int>(ratio * inner);
  }
  int refilled = 0;
  if (total > 0 && refill > 0) {
    double ratio = std::min(1.0, static_cast<double>(refill) / static_cast<double>(total));
    refilled = std::min(static_cast<int>(ratio * inner), filled);
  }
  bool tip = filled > 0 && filled < inner;
  // The tip takes the last filled cell, so refilled must leave room for it; otherwise the count of
  // "=" below would go negative and wrap to a huge size_t.
  if (tip) refilled = std::min(refilled, filled - 1);
  std::string out = "[";
  out.append(static_cast<size_t>(refilled), '+');
  out.append(static_cast<size_t>(filled - refilled - (tip ? 1 : 0)), '=');
  if (tip) out.push_back('>');
  out.append(static_cast<size_t>(inner - filled), '-');
  out.push_back(']');
  return out;
}

std::string percentText(int64_t current, int64_t total, bool done) {
  if (done) return "done";
  int64_t pct = 0;
  if (total > 0) {
    // Rounding down keeps 999 of 1000 at "99 %", so "100 %" appears only once current reaches
    // total.
    double p = std::floor(static_cast<double>(current) * 100.0 / static_cast<double>(total));
    pct = static_cast<int64_t>(std::clamp(p, 0.0, 100.0));
  }
  return fmt::format("{} %", pct);
}

// Remaining time at the average rate so far; blank while no rate is known.
std::string etaText(int64_t current, int64_t total, bool done, double secs) {
  if (done) return "";
  if (total > 0 && current >= total) return "0s";
  if (current <= 0 || total <= 0 || secs <= 0) return "";
  // With 25 of 100 after 10 seconds, 75 * 10 / 25 leaves 30 seconds. The checks above rule out a
  // division by zero.
  double remaining = static_cast<double>(total - current) * secs / static_cast<double>(current);
  return FormatCompactDuration(std::llround(remaining));
}

struct Cells {
  BarKind kind;
  std::string name;
  std::string first, second;  // byte spinners
  std::string span;           // everything else
  std::string speed;
  bool done;
  int64_t current, total, refill;
};

}  // namespace

std::string FormatBinarySize(double bytes, int decimals) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = bytes;
  size_t unit = 0;
  // The second condition stops at the last unit, so larger values just grow in front of "EiB".
  while (std::fabs(v) >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  // The space flag puts a blank where a minus sign would stand: 1536 with one decimal gives " 1.5
  // KiB".
  return fmt::format("{: .{}f} {}", v, decimals, kUnits[unit]);
}

std::string FormatCompactDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // 3725 seconds split into 1, 2 and 5, giving "1h2m5s"; once a larger unit is shown, smaller ones
  // are kept even at zero.
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string SanitizeLogLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string out;
  out.reserve(line.size());
  size_t plainStart = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = line[i] == '\x1b' ? sgrLength(line.substr(i)) : 0;
    // An escape byte that starts no colour sequence stays in the plain run and so goes through
    // EscapeControl with it.
    if (n == 0) {
      ++i;
      continue;
    }
    out += EscapeControl(line.substr(plainStart, i - plainStart));
    out.append(line.substr(i, n));
    i += n;
    plainStart = i;
  }
  out += EscapeControl(line.substr(plainStart));
  return out;
}

int VisibleWidth(std::string_view line) {
  int w = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = line[i] == '\x1b' ? sgrLength(line.substr(i)) : 0;
    if (n > 0) {
      i += n;
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte spinner
    // character counts as one column.
    if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++w;
    ++i;
  }
  return w;
}

std::string TruncateVisible(std::string_view line, int columns) {
  if (VisibleWidth(line) <= columns) return std::string(line);
  std::string out;
  bool open = false;  // a colour is on at the cut
  int w = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = line[i] == '\x1b' ? sgrLength(line.substr(i)) : 0;
    if (n > 0) {
      std::string_view seq = line.substr(i, n);
      out.append(seq);
      open = seq != "\x1b[0m" && seq != "\x1b[m";
      i += n;
      continue;
    }
    bool lead = (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80;
    // Stopping only at a lead byte keeps a multi-byte character whole, and lets a colour reset
    // right after the last fitting character still be copied.
    if (lead && w == columns) break;
    if (lead) ++w;
    out.push_back(line[i]);
    ++i;
  }
  if (open) out += "\x1b[0m";
  return out;
}

std::vector<std::string> FrameRenderer::Render(const FrameInput& in) {
  double secs = std::chrono::duration<double>(in.elapsed).count();
  std::vector<Cells> cells;
  cells.reserve(in.bars.size());
  int spanNeed = 0;
  bool anyBytes = false;
  for (const BarSnapshot& b : in.bars) {
    Cells c{b.kind, {}, {}, {}, {}, {}, b.done, b.current, b.total, b.refill};
    // A completed bar is complete at its current value.
    if (b.done && (b.kind == BarKind::kCountBar || b.kind == BarKind::kIoSpeedBar)) c.total = b.current;
    // This is the average since the display started, not a momentary speed; it is 0 before any
    // time has passed.
    double rate = secs > 0 ? static_cast<double>(b.current) / secs : 0.0;
    switch (b.kind) {
      case BarKind::kCountBar:
        c.name = b.name + " count: ";
        c.span = fmt::format("{} / {}", c.current, c.total);
        break;
      case BarKind::kIoSpeedBar:
        c.name = b.name + ": ";
        c.span = FormatBinarySize(static_cast<double>(c.current), 1) + " / " +
                 FormatBinarySize(static_cast<double>(c.total), 1);
        break;
      case BarKind::kCountSpinner:
        c.name = b.name + " count: ";
        c.span = fmt::format("{}", b.current);
        if (showSpeed_) c.speed = fmt::format("  {:.2f}/s", rate);
        break;
      case BarKind::kByteSpinner:
        c.name = b.name + " bytes: ";
        c.first = FormatBinarySize(static_cast<double>(b.current), 2);
        c.second = fmt::format("({} Bytes)", b.current);
        if (showSpeed_) c.speed = "  " + FormatBinarySize(rate, 2) + "/s";
        anyBytes = true;
        break;
    }
    // These widths only grow, so columns do not jump back when a later frame has shorter text.
    nameW_ = std::max(nameW_, VisibleWidth(c.name));
    // The byte length serves as the width here because numbers, units and punctuation are plain
    // ASCII.
    firstW_ = std::max(firstW_, static_cast<int>(c.first.size()));
    secondW_ = std::max(secondW_, static_cast<int>(c.second.size()));
    spanNeed = std::max(spanNeed, static_cast<int>(c.span.size()));
    speedW_ = std::max(speedW_, static_cast<int>(c.speed.size()));
    cells.push_back(std::move(c));
  }
  // Counts span both columns of the byte spinners so that all numbers end
  // in the same column; a wider count widens the second column.
  if (anyBytes || firstW_ > 0) {
    int both = firstW_ + 1 + secondW_;
    // With firstW_ 9 and secondW_ 13 the pair spans 23 columns; a count of 25 characters raises
    // secondW_ to 15.
    if (spanNeed > both) secondW_ += spanNeed - both;
    spanW_ = firstW_ + 1 + secondW_;
  } else {
    spanW_ = std::max(spanW_, spanNeed);
  }

  int prefixW = nameW_ + 1 + spanW_;
  int barW = kWidth;
  if (in.columns > 0) {
    // Subtracts the free last column, the prefix, three separating blanks and the two fixed cells.
    // With 80 columns and a prefix of 30, 35 remain for the bar.
    int avail = in.columns - 1 - prefixW - 1 - 1 - kPercentWidth - 1 - kEtaWidth;
    barW = std::clamp(avail, kMinBarWidth, kWidth);
  }

  std::vector<std::string> lines;
  lines.reserve(cells.size());
  for (const Cells& c : cells) {
    std::string line = padRight(c.name, nameW_) + " ";
    if (c.kind == BarKind::kByteSpinner) {
      line += padLeft(c.first, firstW_) + " " + padLeft(c.second, secondW_);
    } else {
      line += padLeft(c.span, spanW_);
    }
    if (c.kind == BarKind::kCountBar || c.kind == BarKind::kIoSpeedBar) {
      line += " " + barFiller(barW, c.current, c.total, c.refill, c.done);
      line += " " + padLeft(percentText(c.current, c.total, c.done), kPercentWidth);
      line += " " + padLeft(etaText(c.current, c.total, c.done, secs), kEtaWidth);
    } else {
      if (showSpeed_) line += padLeft(c.speed, speedW_);
      if (!c.done) {
        line += " \x1b[1;32m";
        // The tick selects the character, wrapping after ten: tick 23 shows index 3.
        line += kSpinnerFrames[in.tick % std::size(kSpinnerFrames)];
        line += "\x1b[0m";
      }
    }
    // A blank remaining time would otherwise leave trailing padding that counts towards the cut
    // below.
    trimRight(line);
    // The progress renderer moves the cursor up by the number of lines, so a line that wrapped
    // onto a second row would upset the next redraw. Without a known width nothing is cut.
    if (in.columns > 0) line = TruncateVisible(line, in.columns - 1);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace velk::utils
