// The sync engine's logger family: named, levelled loggers that write
// "<time> <name>[<pid>] <LEVEL>: <message> [<file>:<line>]" lines through one
// swappable output (standard error, or the progress display while it is up).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace velk::utils {

// Levels from most to least severe; an entry is written when its number is
// at most the logger's level.
enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE", else "UNKNOWN".
const char* LevelName(int level);
// Local time as "2006/01/02 15:04:05.000000" (26 characters).
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// The text after the last "/" of a source path ("." when empty).
std::string_view BaseName(std::string_view file);

// Where log lines go. Write receives whole lines, newline included.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Flush() {}
};

class Logger {
 public:
  Logger(std::string name, bool colorful);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  bool Enabled(Level level) const;
  // Writes one entry. A fatal entry flushes every sink and ends the process
  // with status 1; it never returns.
  void Write(Level level, const char* file, int line, std::string_view msg);
  [[noreturn]] void Fatal(const char* file, int line, std::string_view msg);
  void SetLevel(Level level);
  Level level() const;

  // Formats a line as this logger would (for tests and for Format users).
  std::string Format(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
                     const char* file, int line) const;

 private:
  friend class LoggerAccess;
  std::string name_;
  bool colorful_;
  std::shared_ptr<spdlog::logger> impl_;
};

// The registry: the same object for the same name.
Logger* GetLogger(const std::string& name);
// Sets the level of every registered logger.
void SetLogLevel(Level level);
// Routes every logger of this family through `out`; nullptr restores
// standard error.
void SetOutput(std::shared_ptr<LogOutput> out);
// The logger "velk-cli" of this family.
Logger* Log();

// Called after a fatal entry is written and before the process ends, so that
// displays and buffers can be flushed. Replaces any earlier hook.
void SetFatalHook(std::function<void()> hook);
// Flushes every sink of both families and runs the fatal hook; then _exit(1).
[[noreturn]] void ExitAfterFatal();
// Lets another logger family take part in ExitAfterFatal's flush.
void AddFlusher(std::function<void()> flush);

// Logs each complete line written to it at one level (for libraries that
// write text, such as the HTTP client's verbose trace). A partial last line
// is logged when the writer is destroyed.
class LineWriter {
 public:
  LineWriter(Logger* logger, Level level) : logger_(logger), level_(level) {}
  ~LineWriter();
  void Write(std::string_view data);

 private:
  std::mutex mu_;
  Logger* logger_;
  Level level_;
  std::string pending_;
};

// Escapes control characters (and the escape character) so that text from
// file names or servers cannot drive the terminal.
std::string EscapeControl(std::string_view s);

}  // namespace velk::utils

#define VELK_LOG_AT(lg, lvl, ...)                                             \
  do {                                                                        \
    ::velk::utils::Logger* _velk_lg = (lg);                                   \
    if (_velk_lg->Enabled(lvl))                                               \
      _velk_lg->Write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));   \
  } while (0)

// Shorthands on the sync engine's "velk-cli" logger.
#define LOG_DEBUG(...) VELK_LOG_AT(::velk::utils::Log(), ::velk::utils::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) VELK_LOG_AT(::velk::utils::Log(), ::velk::utils::Level::Info, __VA_ARGS__)
#define LOG_WARN(...) VELK_LOG_AT(::velk::utils::Log(), ::velk::utils::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(...) VELK_LOG_AT(::velk::utils::Log(), ::velk::utils::Level::Error, __VA_ARGS__)
#define LOG_FATAL(...) ::velk::utils::Log()->Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
