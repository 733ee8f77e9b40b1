// The front-end logger family on spdlog, with the optional system-log hook.
#include "utils_old/log.h"

#include "utils/io.h"
#include "utils/spd_level.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace velk::utils_old {

namespace {

// Atomic because the sink reads it on whichever thread is logging. Nothing here sets it back to
// false.
std::atomic<bool> g_syslog{false};

// Fatal and Panic both arrive as critical, since ToSpdLevel merges them, and so share LOG_CRIT.
int syslogSeverity(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::critical:
      return LOG_CRIT;
    case spdlog::level::err:
      return LOG_ERR;
    case spdlog::level::warn:
      return LOG_WARNING;
    case spdlog::level::info:
      return LOG_INFO;
    case spdlog::level::debug:
      return LOG_DEBUG;
    default:
      return -1;  // trace entries are not sent
  }
}

// Standard error, plus the system log once InitLoggers(true) succeeded. The
// payload is a whole formatted line; the system log gets it without the
// 26-character time stamp and the space after it.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so lines from loggers that share the sink are
  // written one at a time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view line(msg.payload.data(), msg.payload.size());
    WriteAll(STDERR_FILENO, line);
    if (g_syslog.load(std::memory_order_relaxed)) {
      int sev = syslogSeverity(msg.level);
      // The size test keeps substr in range and skips lines with nothing after the time stamp. The
      // copy into body supplies the terminating zero that "%s" needs.
      if (sev >= 0 && line.size() > 27) {
        std::string body(line.substr(27));
        ::syslog(LOG_USER | sev, "%s", body.c_str());
      }
    }
  }
  void flush_() override {}
};

// One sink serves all loggers of the family. mu guards the map; holding the loggers by unique_ptr
// keeps their addresses fixed, so GetLogger can hand out raw pointers.
struct Family {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>();
};

Family& family() {
  // Never deleted, so code that logs during static destruction still finds its logger and sink.
  static Family* f = [] {
    auto* fam = new Family();
    fam->sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    return fam;
  }();
  return *f;
}

}  // namespace

Logger::Logger(std::string name, int pid) : name_(std::move(name)), pid_(pid) {
  impl_ = std::make_shared<spdlog::logger>(name_, family().sink);
  impl_->set_level(spdlog::level::info);
  impl_->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

bool Logger::Enabled(Level level) const { return impl_->should_log(utils::ToSpdLevel(level)); }

void Logger::SetLevel(Level level) { impl_->set_level(utils::ToSpdLevel(level)); }

// Builds the complete line, newline included, which the sink writes as it is. The time stamp must
// come first, because the sink cuts a fixed length off the front for the system log.
std::string Logger::Format(Level level, std::chrono::system_clock::time_point t,
                           std::string_view msg) const {
  std::string out = fmt::format("{} {}[{}] <{}>: {}", utils::FormatTimestamp(t), name_, pid_,
                                utils::LevelName(static_cast<int>(level)), msg);
  out.push_back('\n');
  return out;
}

void Logger::Write(Level level, const char* /*file*/, int /*line*/, std::string_view msg) {
  if (Enabled(level)) {
    std::string text = Format(level, std::chrono::system_clock::now(), msg);
    // The finished text is passed as a message, not as a format string, so braces in msg are not
    // interpreted.
    impl_->log(utils::ToSpdLevel(level), std::string_view(text));
  }
  // Outside the Enabled test: a fatal or panic entry calls ExitAfterFatal even when its line is
  // filtered out.
  if (level == Level::Fatal || level == Level::Panic) utils::ExitAfterFatal();
}

void Logger::Fatal(const char* file, int line, std::string_view msg) {
  Write(Level::Fatal, file, line, msg);
  utils::ExitAfterFatal();
}

Logger* GetLogger(const std::string& name, int pid) {
  Family& f = family();
  std::lock_guard<std::mutex> lock(f.mu);
  auto it = f.loggers.find(name);
  // The pid counts only when the name is first seen; later calls get the existing logger with its
  // first pid.
  if (it != f.loggers.end()) return it->second.get();
  auto lg = std::make_unique<Logger>(name, pid);
  Logger* raw = lg.get();
  f.loggers.emplace(name, std::move(lg));
  return raw;
}

void SetLogLevel(Level level) {
  Family& f = family();
  std::lock_guard<std::mutex> lock(f.mu);
  // Reaches only the loggers created so far; one created later starts at info, set by its
  // constructor.
  for (auto& [_, lg] : f.loggers) lg->SetLevel(level);
}

void InitLoggers(bool use_syslog) {
  if (!use_syslog) return;
  ::openlog("velk-cli", LOG_PID, LOG_USER);
  // Set after openlog, so that the first entry the sink sends already carries the name and process
  // id.
  g_syslog.store(true);
}

Logger* Log() {
  // Looked up once; later calls skip the map and its lock, and the process id stays the one read
  // here.
  static Logger* lg = GetLogger("velk-cli", static_cast<int>(::getpid()));
  return lg;
}

}  // namespace velk::utils_old
