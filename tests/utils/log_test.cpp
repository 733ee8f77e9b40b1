// Line formats, levels and routing of both logger families.
#include <regex>

#include <gtest/gtest.h>

#include "utils/log.h"
#include "utils_old/log.h"

namespace velk::utils {
namespace {

using Clock = std::chrono::system_clock;

// 2017/07/14 02:40:00.123456 in local time, whatever the zone.
Clock::time_point fixedTime() {
  // tm_year counts from 1900 and tm_mon from 0, so 117 and 6 mean July 2017.
  struct tm tm {};
  tm.tm_year = 117;
  tm.tm_mon = 6;
  tm.tm_mday = 14;
  tm.tm_hour = 2;
  tm.tm_min = 40;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so a formatter that prints local time shows the same
  // digits in any zone. The microseconds are added afterwards because time_t has no place for them
  // here.
  return Clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(123456);
}

TEST(LogFormat, SyncEngineLines) {
  Logger plain("velk-cli", false), colour("velk-cli", true);
  // This logger prints the id of the running process, so the expected text must be built at run
  // time; the front end logger below is given a fixed one.
  std::string pid = std::to_string(::getpid());
  struct Case {
    Logger* lg;
    Level level;
    std::string msg;
    std::string want;
  } cases[] = {
      {&plain, Level::Info, "copied", "<INFO>: copied [sync.go:12]\n"},
      {&plain, Level::Warning, "w", "<WARNING>: w [sync.go:12]\n"},
      {&plain, Level::Debug, "two newlines\n\n", "<DEBUG>: two newlines [sync.go:12]\n"},
      {&plain, Level::Fatal, "f", "<FATAL>: f [sync.go:12]\n"},
      {&colour, Level::Info, "copied", "<\x1b[1;34mINFO\x1b[0m>: copied [sync.go:12]\n"},
      {&colour, Level::Error, "e", "<\x1b[1;31mERROR\x1b[0m>: e [sync.go:12]\n"},
      {&colour, Level::Warning, "w", "<\x1b[1;33mWARNING\x1b[0m>: w [sync.go:12]\n"},
      {&colour, Level::Debug, "d", "<\x1b[1;35mDEBUG\x1b[0m>: d [sync.go:12]\n"},
      {&colour, Level::Trace, "t", "<\x1b[1;35mTRACE\x1b[0m>: t [sync.go:12]\n"},
  };
  for (const auto& c : cases) {
    // The directory in the path must vanish from the line, leaving sync.go, and trailing newlines
    // in the message must collapse into the single one that ends the line.
    std::string line = c.lg->Format(c.level, fixedTime(), c.msg, "/some/dir/sync.go", 12);
    EXPECT_EQ(line, "2017/07/14 02:40:00.123456 velk-cli[" + pid + "] " + c.want) << c.msg;
  }
  // The date, time and following space take 26 + 1 = 27 characters, so substr(27) starts at the
  // program name. An empty file name is shown as ".".
  EXPECT_EQ(plain.Format(Level::Info, fixedTime(), "x", "", 3).substr(27),
            "velk-cli[" + pid + "] <INFO>: x [.:3]\n");
}

TEST(LogFormat, FrontEndLinesKeepTheMessageAndAddANewline) {
  // Unlike the engine's logger, this one keeps the newlines of the message and adds its own, so
  // "two\n\n" ends in three, and it prints no source location. A level outside the known ones is
  // named UNKNOWN.
  utils_old::Logger lg("velk-cli", 4242);
  struct Case {
    Level level;
    std::string msg, want;
  } cases[] = {
      {Level::Warning, "w", "velk-cli[4242] <WARNING>: w\n"},
      {Level::Error, "two\n\n", "velk-cli[4242] <ERROR>: two\n\n\n"},
      {Level::Panic, "p", "velk-cli[4242] <PANIC>: p\n"},
      {static_cast<Level>(9), "u", "velk-cli[4242] <UNKNOWN>: u\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lg.Format(c.level, fixedTime(), c.msg), "2017/07/14 02:40:00.123456 " + c.want);
  }
}

class Capture : public LogOutput {
 public:
  // The view is copied into a string of its own, because the characters behind it need not outlive
  // the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogRouting, LevelsOutputAndRegistry) {
  auto cap = std::make_shared<Capture>();
  SetOutput(cap);
  Logger* a = GetLogger("velk-cli");
  EXPECT_EQ(a, GetLogger("velk-cli"));
  EXPECT_EQ(a, Log());
  // Output and level are process-wide, so the test sets the level back to Info and the output to
  // null before it ends; otherwise later tests would inherit them.
  SetLogLevel(Level::Error);
  LOG_INFO("hidden {}", 1);
  LOG_WARN("hidden");
  LOG_ERROR("shown {}", 2);
  SetLogLevel(Level::Debug);
  LOG_DEBUG("debug now");
  SetLogLevel(Level::Info);
  LOG_DEBUG("hidden again");
  SetOutput(nullptr);
  LOG_INFO("to stderr, not the capture");
  // Only the error and the first debug line got through. ASSERT stops the test here if the count
  // is wrong, before the indexing below could run past the end.
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(cap->lines[0], std::regex(R"(<ERROR>: shown 2 \[log_test\.cpp:\d+\]\n$)")));
  EXPECT_TRUE(std::regex_search(cap->lines[1], std::regex(R"(<DEBUG>: debug now \[log_test\.cpp:\d+\]\n$)")));
}

TEST(LogRouting, LineWriterLogsEachCompleteLine) {
  auto cap = std::make_shared<Capture>();
  SetOutput(cap);
  {
    // The inner scope destroys the writer before the final checks, and that is what logs the
    // unfinished last line.
    LineWriter w(Log(), Level::Info);
    w.Write("first li");
    w.Write("ne\nsecond\r\nthi");
    // "first li" and "ne" have been joined and "second" has lost its carriage return, while "thi"
    // is still held back for want of a newline.
    EXPECT_EQ(cap->lines.size(), 2u);
    w.Write("rd");
  }
  SetOutput(nullptr);
  ASSERT_EQ(cap->lines.size(), 3u);
  EXPECT_NE(cap->lines[0].find("<INFO>: first line ["), std::string::npos);
  EXPECT_NE(cap->lines[1].find("<INFO>: second ["), std::string::npos);
  EXPECT_NE(cap->lines[2].find("<INFO>: third ["), std::string::npos);
}

TEST(LogRouting, FatalFlushesAndExitsWithStatusOne) {
  // The statement runs in a child process, so neither the exit nor the hook reaches the test
  // process. The pattern also fixes the order: the message first, then the hook's output.
  EXPECT_EXIT(
      {
        SetFatalHook([] { fprintf(stderr, "hook ran\n"); });
        LOG_FATAL("stop {}", "now");
      },
      ::testing::ExitedWithCode(1), "<FATAL>: stop now \\[log_test.cpp:[0-9]+\\]\n(.|\n)*hook ran");
  EXPECT_EXIT(utils_old::Log()->Fatal(__FILE__, __LINE__, "front end stop"), ::testing::ExitedWithCode(1),
              "<FATAL>: front end stop\n");
}

TEST(EscapeControl, NeutralisesTerminalSequences) {
  // Printable text, multi-byte characters included, passes through unchanged; the later cases turn
  // control characters into visible backslash text.
  EXPECT_EQ(EscapeControl("plain é"), "plain é");
  EXPECT_EQ(EscapeControl("a\x1b[2Jb"), "a\\x1b[2Jb");
  EXPECT_EQ(EscapeControl("tab\tnl\ncr\r"), "tab\\tnl\\ncr\\r");
  EXPECT_EQ(EscapeControl("del\x7f"), "del\\x7f");
  // The bytes c2 9b encode U+009B, a single character that some terminals treat like ESC [, so it
  // has to be escaped as well.
  EXPECT_EQ(EscapeControl("csi\xc2\x9b"), "csi\\u009b");
}

}  // namespace
}  // namespace velk::utils
