// Frames of the progress display against a fake clock: counts, sizes, rates,
// percentages, remaining times, alignment, spinners and escaping.
#include "utils/progress_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utils/log.h"
#include "utils/progress.h"

namespace velk::utils {
namespace {

using std::chrono::seconds;

// Checks the text of progress display lines, from number formats up to whole frames, and the
// escaping that keeps foreign control characters off the terminal. A test fills a FrameInput with
// bars, elapsed time, tick and terminal width, and Render returns one line per bar, so frames need
// no running display. A renderer remembers its column widths between calls, so tests that expect
// exact text start with a new one. These glyphs are the spinner's frames in the order it must show
// them.
const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

bool hasSpinnerFrame(const std::string& s) {
  for (const char* f : kFrames) {
    if (s.find(f) != std::string::npos) return true;
  }
  return false;
}

// The engine's seven counters, in its order.
std::vector<BarSnapshot> engineBars() {
  // The fields are kind, name, current, total, refill and done. Tests pick lines by index, so the
  // order matters. The figures agree with each other: 1200 copied, 290 skipped and 10 failed make
  // the 1500 scanned.
  return {
      {BarKind::kCountBar, "Scanned objects", 1500, 2000, 0, false},
      {BarKind::kCountSpinner, "Copied objects", 1200, 0, 0, false},
      {BarKind::kByteSpinner, "Copied objects", 1572864, 0, 0, false},
      {BarKind::kByteSpinner, "Checked objects", 0, 0, 0, false},
      {BarKind::kCountSpinner, "Deleted objects", 0, 0, 0, false},
      {BarKind::kCountSpinner, "Skipped objects", 290, 0, 0, false},
      {BarKind::kCountSpinner, "Failed objects", 10, 0, 0, false},
  };
}

TEST(ProgressTextTest, BinarySizes) {
  // The unit changes at 1024, so 1023 stays in bytes, and 1572864 is 1.5 * 1048576. The leading
  // blank is the place of the sign, which a negative size fills with "-".
  struct Case {
    double bytes;
    int decimals;
    const char* want;
  } cases[] = {
      {0, 2, " 0.00 B"},
      {1023, 2, " 1023.00 B"},
      {1024, 2, " 1.00 KiB"},
      {1572864, 2, " 1.50 MiB"},
      {1.5 * 1024 * 1024 * 1024, 2, " 1.50 GiB"},
      {3145728, 1, " 3.0 MiB"},
      {5.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, 2, " 5.00 EiB"},
      {-1024, 2, "-1.00 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBinarySize(c.bytes, c.decimals), c.want) << c.bytes;
}

TEST(ProgressTextTest, CompactDurations) {
  // Zero units after the largest one are kept, hours are not turned into days, and a negative time
  // is shown as zero. 3725 is 3600 + 2*60 + 5, hence "1h2m5s".
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {{0, "0s"}, {45, "45s"}, {60, "1m0s"}, {90, "1m30s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"},
               {100 * 3600 + 1, "100h0m1s"}, {-3, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatCompactDuration(c.secs), c.want) << c.secs;
}

TEST(ProgressFrameTest, CountBarTexts) {
  // The bar has 62 cells between its brackets. Half of them is 31, of which the last is drawn as
  // the ">" head, leaving 30 "=" before it and 31 "-" after it.
  const std::string bar50 = "[" + std::string(30, '=') + ">" + std::string(31, '-') + "]";
  const std::string empty = "[" + std::string(62, '-') + "]";
  const std::string full = "[" + std::string(62, '=') + "]";
  // Remaining time follows from the average pace: 100 done in 90 seconds leaves 100 for another
  // 1m30s, and 1 done in a second leaves 3600 for 1h0m0s. Nothing is estimated while the count is
  // 0. A completed bar is drawn full and takes its current count as the total, so 150 of 200 ends
  // as 150 / 150.
  struct Case {
    const char* what;
    int64_t current, total;
    bool done;
    seconds elapsed;
    std::string want;
  } cases[] = {
      {"half way after 90s", 100, 200, false, seconds(90),
       "Scanned objects count:  100 / 200 " + bar50 + "  50 %  1m30s"},
      {"no total yet", 0, 0, false, seconds(5), "Scanned objects count:  0 / 0 " + empty + "   0 %"},
      {"nothing done yet", 0, 10, false, seconds(5), "Scanned objects count:  0 / 10 " + empty + "   0 %"},
      {"reached its total", 10, 10, false, seconds(5), "Scanned objects count:  10 / 10 " + full + " 100 %     0s"},
      {"completed", 200, 200, true, seconds(5), "Scanned objects count:  200 / 200 " + full + "  done"},
      {"completed short of its total", 150, 200, true, seconds(5),
       "Scanned objects count:  150 / 150 " + full + "  done"},
      {"completed with total 0", 0, 0, true, seconds(5), "Scanned objects count:  0 / 0 " + full + "  done"},
      {"hours left", 1, 3601, false, seconds(1), "Scanned objects count:  1 / 3601 " + empty + "   0 % 1h0m0s"},
  };
  for (const auto& c : cases) {
    // A new renderer for each case, because widths remembered from a longer line would pad the
    // next one.
    FrameRenderer r(true);
    FrameInput in;
    in.bars = {{BarKind::kCountBar, "Scanned objects", c.current, c.total, 0, c.done}};
    in.elapsed = c.elapsed;
    auto lines = r.Render(in);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want) << c.what;
  }
}

TEST(ProgressFrameTest, IoSpeedBarAndRefill) {
  FrameRenderer r(false);
  FrameInput in;
  in.bars = {{BarKind::kIoSpeedBar, "download", 1572864, 3145728, 786432, false}};
  in.elapsed = seconds(3);
  auto lines = r.Render(in);
  ASSERT_EQ(lines.size(), 1u);
  // Half of the bytes are done, which fills 31 cells as before. The refill of 786432 is a quarter
  // of the total, 15.5 cells, shown as 15 "+" at the start; 15 "=" and the head make up the rest.
  // The other half needs another 3 seconds.
  std::string fill = "[" + std::string(15, '+') + std::string(15, '=') + ">" + std::string(31, '-') + "]";
  EXPECT_EQ(lines[0], "download:   1.5 MiB /  3.0 MiB " + fill + "  50 %     3s");
}

TEST(ProgressFrameTest, EngineFrameAlignsNamesAndNumbers) {
  FrameRenderer r(true);
  FrameInput in;
  in.bars = engineBars();
  // Two seconds give the rates checked below: 1572864 bytes make 768 KiB/s, 1200 objects 600/s and
  // 10 objects 5/s. The 1500 scanned make 750/s, so the 500 left need about 0.67 seconds, shown as
  // 1s.
  in.elapsed = seconds(2);
  auto lines = r.Render(in);
  ASSERT_EQ(lines.size(), 7u);
  // Two bars share the name "Copied objects"; the suffix the renderer adds for the kind, count or
  // bytes, tells them apart.
  EXPECT_EQ(lines[1].find("Copied objects count: "), 0u);
  EXPECT_EQ(lines[2].find("Copied objects bytes: "), 0u);
  // Names are left-aligned to one width, so every value starts after it.
  for (const auto& l : lines) EXPECT_EQ(l[22], ' ') << l;
  // All numbers end in one column: the counters, each count and "(... Bytes)".
  auto endOf = [](const std::string& l, const std::string& text) { return l.find(text) + text.size(); };
  // The byte line sets the column the others are measured against, ending at its closing bracket.
  size_t col = endOf(lines[2], "(1572864 Bytes)");
  EXPECT_EQ(endOf(lines[0], "1500 / 2000"), col);
  EXPECT_EQ(endOf(lines[1], "1200"), col);
  EXPECT_EQ(endOf(lines[3], "(0 Bytes)"), col);
  EXPECT_EQ(endOf(lines[6], "10"), col);
  // Sizes, exact bytes and average rates.
  EXPECT_NE(lines[2].find(" 1.50 MiB (1572864 Bytes)   768.00 KiB/s "), std::string::npos) << lines[2];
  EXPECT_NE(lines[1].find("  600.00/s "), std::string::npos) << lines[1];
  EXPECT_NE(lines[6].find("    5.00/s "), std::string::npos) << lines[6];
  // Bar remaining time: 500 left at 750/s.
  EXPECT_NE(lines[0].find("  75 %     1s"), std::string::npos) << lines[0];
  // Spinners show a bold green frame.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\x1b[1;32m⠋\x1b[0m"), std::string::npos) << lines[i];
  }
}

TEST(ProgressFrameTest, SpeedsOnlyWhenAsked) {
  FrameRenderer r(false);
  FrameInput in;
  in.bars = engineBars();
  in.elapsed = seconds(2);
  // No bar name contains "/s", so a match could only come from a rate.
  for (const auto& l : r.Render(in)) EXPECT_EQ(l.find("/s"), std::string::npos) << l;
}

TEST(ProgressFrameTest, SpinnerFramesTurnInOrderAndStopWhenDone) {
  FrameRenderer r(true);
  FrameInput in;
  in.bars = {{BarKind::kCountSpinner, "Copied objects", 3, 0, 0, false}};
  // Twelve ticks run past the ten frames, so ticks 10 and 11 must show the first two again.
  for (uint64_t t = 0; t < 12; ++t) {
    in.tick = t;
    auto lines = r.Render(in);
    std::string want = std::string("\x1b[1;32m") + kFrames[t % 10] + "\x1b[0m";
    EXPECT_NE(lines[0].find(want), std::string::npos) << t;
  }
  in.bars = engineBars();
  // With every bar done, no line may contain an escape character at all, which rules out leftover
  // colour codes as well as spinner glyphs.
  for (auto& b : in.bars) b.done = true;
  for (const auto& l : r.Render(in)) {
    EXPECT_FALSE(hasSpinnerFrame(l)) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

TEST(ProgressFrameTest, WidthsNeverShrink) {
  FrameRenderer r(true);
  FrameInput in;
  in.bars = engineBars();
  // Close to the int64_t limit of about 9.22e18, but still within it.
  in.bars[0].total = 9000000000000000000;  // counters wider than the byte columns
  in.bars[1].current = 123456789;           // a wider speed
  in.elapsed = seconds(1);
  auto wide = r.Render(in);
  // The same renderer now gets short values, so equal widths can only come from the widths it kept
  // from the first frame.
  in.bars[0].total = 2000;
  in.bars[1].current = 1;
  auto later = r.Render(in);
  for (size_t i : {2, 3, 4, 5, 6}) {
    EXPECT_EQ(VisibleWidth(later[i]), VisibleWidth(wide[i])) << later[i];
  }
  EXPECT_EQ(later[1].find("\x1b"), wide[1].find("\x1b")) << later[1];
}

TEST(ProgressFrameTest, FitsANarrowTerminal) {
  for (int cols : {40, 80, 100, 200}) {
    FrameRenderer r(true);
    FrameInput in;
    in.bars = engineBars();
    in.elapsed = seconds(3);
    in.columns = cols;
    // The comparison is strict: a line must leave at least one column free, since filling the last
    // one can make a terminal wrap and upset the row count.
    for (const auto& l : r.Render(in)) EXPECT_LT(VisibleWidth(l), cols) << cols << ": " << l;
  }
  // Wide enough: the bar keeps its full width.
  FrameRenderer r(true);
  FrameInput in;
  in.bars = engineBars();
  in.columns = 300;
  auto lines = r.Render(in);
  // 62 cells and two brackets make 64. The bar is plain ASCII, so byte positions can be used to
  // measure it.
  EXPECT_EQ(lines[0].find(']') - lines[0].find('[') + 1, 64u) << lines[0];
}

TEST(ProgressFrameTest, TruncationClosesColours) {
  std::string line = "abc \x1b[1;32m⠋\x1b[0m tail";
  // Colour sequences take no columns: "abc " is 4, the spinner 1 and " tail" 5.
  EXPECT_EQ(VisibleWidth(line), 10);
  EXPECT_EQ(TruncateVisible(line, 5), "abc \x1b[1;32m⠋\x1b[0m");
  // The cut falls before the spinner, yet the zero-width colour code has already been copied, so a
  // reset must follow or the colour would run into later output.
  EXPECT_EQ(TruncateVisible(line, 4), "abc \x1b[1;32m\x1b[0m");
  // A line that fits exactly comes back unchanged.
  EXPECT_EQ(TruncateVisible(line, 10), line);
}

TEST(ProgressFrameTest, ControlCharactersInNamesAreEscaped) {
  // The name is escaped when the bar is built, so bar.name() is already harmless text when it goes
  // into the frame.
  Bar bar("evil\x1b[2J\rname\n", Progress::kCountSpinner, 0);
  EXPECT_EQ(bar.name(), "evil\\x1b[2J\\rname\\n");
  FrameRenderer r(false);
  FrameInput in;
  // The bar is marked done so that no spinner colour is drawn; an escape character in the line
  // could then only come from the name.
  in.bars = {{BarKind::kCountSpinner, bar.name(), 1, 0, 0, true}};
  auto lines = r.Render(in);
  EXPECT_EQ(lines[0].find_first_of("\x1b\r\n"), std::string::npos);
}

TEST(ProgressFrameTest, LogLinesKeepColoursButNotInjectedControls) {
  // Only complete colour sequences, ESC [ ... m, survive. Cursor moves, clears, title changes and
  // a sequence without its final letter become visible text. Line breaks at the end are removed,
  // while one inside the line is written as \n so that an entry stays on one row.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain line\n\n", "plain line"},
      {"t \x1b[1;33mWARNING\x1b[0m: ok [a.cpp:1]\n", "t \x1b[1;33mWARNING\x1b[0m: ok [a.cpp:1]"},
      {"name \x1b[2J\x1b[H wiped\n", "name \\x1b[2J\\x1b[H wiped"},
      {"title \x1b]0;pwned\x07 set\n", "title \\x1b]0;pwned\\x07 set"},
      {"two\nlines\r\n", "two\\nlines"},
      {"cursor \x1b[5A up\n", "cursor \\x1b[5A up"},
      {"c1 \xc2\x9b" "2J\n", "c1 \\u009b2J"},
      {"unterminated \x1b[1;3", "unterminated \\x1b[1;3"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeLogLine(c.in), c.want) << c.in;
}

TEST(LogFormatTest, MessageControlsEscapedLevelColourKept) {
  Logger coloured("velk-cli", true);
  auto t = std::chrono::system_clock::now();
  // The message is escaped but the colour around the level is not, since the logger adds that
  // itself. The time is the current one, so the checks search for the part after it.
  std::string line = coloured.Format(Level::Warning, t, "cannot read bad\x1b[2J\rname\n\n", "dir/sync.cpp", 12);
  EXPECT_NE(line.find("<\x1b[1;33mWARNING\x1b[0m>: cannot read bad\\x1b[2J\\rname [sync.cpp:12]\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.back(), '\n');
  // The first newline is also the last character, so the two at the end of the message were
  // trimmed and the entry takes one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Logger plain("velk-cli", false);
  std::string p = plain.Format(Level::Info, t, "copied", "a/b/sync.go", 12);
  EXPECT_NE(p.find(" <INFO>: copied [sync.go:12]\n"), std::string::npos) << p;
}

}  // namespace
}  // namespace velk::utils
