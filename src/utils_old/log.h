// The front end's and classic engines' logger family: named, levelled
// loggers writing "<time> <name>[<pid>] <LEVEL>: <message>" to standard
// error, optionally copied to the system log.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/log.h"

namespace spdlog {
class logger;
}

namespace velk::utils_old {

using Level = utils::Level;

class Logger {
 public:
  Logger(std::string name, int pid);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  int pid() const { return pid_; }
  bool Enabled(Level level) const;
  // Writes one entry; a fatal entry ends the process with status 1.
  void Write(Level level, const char* file, int line, std::string_view msg);
  [[noreturn]] void Fatal(const char* file, int line, std::string_view msg);
  void SetLevel(Level level);
  std::string Format(Level level, std::chrono::system_clock::time_point t,
                     std::string_view msg) const;

 private:
  std::string name_;
  int pid_;
  std::shared_ptr<spdlog::logger> impl_;
};

// The registry: the same object for the same name; `pid` is used when the
// logger is created.
Logger* GetLogger(const std::string& name, int pid);
void SetLogLevel(Level level);
// With `use_syslog`, copies every later entry (but trace) to the local
// system log, tagged with the program name. Without it, does nothing.
void InitLoggers(bool use_syslog);
// The logger "velk-cli" of this family.
Logger* Log();

}  // namespace velk::utils_old

#define OLOG_AT(lvl, ...)                                                             \
  do {                                                                                \
    ::velk::utils_old::Logger* _velk_olg = ::velk::utils_old::Log();                  \
    if (_velk_olg->Enabled(lvl)) _velk_olg->Write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define OLOG_DEBUG(...) OLOG_AT(::velk::utils::Level::Debug, __VA_ARGS__)
#define OLOG_INFO(...) OLOG_AT(::velk::utils::Level::Info, __VA_ARGS__)
#define OLOG_WARN(...) OLOG_AT(::velk::utils::Level::Warning, __VA_ARGS__)
#define OLOG_ERROR(...) OLOG_AT(::velk::utils::Level::Error, __VA_ARGS__)
#define OLOG_FATAL(...) ::velk::utils_old::Log()->Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
