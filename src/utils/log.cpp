// The sync engine's logger family on spdlog: own registry, own line format,
// one swappable sink shared by the family.
#include "utils/log.h"

#include "utils/io.h"
#include "utils/spd_level.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace velk::utils {

namespace {

// The family's one sink: lines go to standard error unless an output was set.
class SwappableSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds while it calls sink_it_ and flush_, so the target cannot
  // change in the middle of a line.
  void SetTarget(std::shared_ptr<LogOutput> out) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::move(out);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is written as it stands, without the sink's formatter, because Logger::Format
    // has already built the whole line, newline included.
    std::string_view line(msg.payload.data(), msg.payload.size());
    if (target_) {
      target_->Write(line);
    } else {
      WriteAll(STDERR_FILENO, line);
    }
  }
  void flush_() override {
    if (target_) target_->Flush();
  }

 private:
  std::shared_ptr<LogOutput> target_;
};

struct Family {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  std::shared_ptr<SwappableSink> sink = std::make_shared<SwappableSink>();
};

Family& family() {
  static Family* f = [] {
    auto* fam = new Family();  // never destroyed: loggers outlive static teardown
    fam->sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    return fam;
  }();
  return *f;
}

struct FatalState {
  std::mutex mu;
  std::function<void()> hook;
  std::vector<std::function<void()>> flushers;
};
// Allocated once and never freed, so a fatal entry logged during static teardown still finds its
// hook and flushers.
FatalState& fatalState() {
  static FatalState* s = new FatalState();
  return *s;
}

}  // namespace

const char* LevelName(int level) {
  switch (level) {
    case 0:
      return "PANIC";
    case 1:
      return "FATAL";
    case 2:
      return "ERROR";
    case 3:
      return "WARNING";
    case 4:
      return "INFO";
    case 5:
      return "DEBUG";
    case 6:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch gives secs 0 and micros -1, corrected here to -1 and 999999.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view BaseName(std::string_view file) {
  if (file.empty()) return ".";
  auto pos = file.rfind('/');
  return pos == std::string_view::npos ? file : file.substr(pos + 1);
}

Logger::Logger(std::string name, bool colorful) : name_(std::move(name)), colorful_(colorful) {
  impl_ = std::make_shared<spdlog::logger>(name_, family().sink);
  impl_->set_level(spdlog::level::info);
  // Trace is the lowest level, so each entry is flushed as soon as it is written.
  impl_->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

bool Logger::Enabled(Level level) const { return impl_->should_log(ToSpdLevel(level)); }

void Logger::SetLevel(Level level) { impl_->set_level(ToSpdLevel(level)); }

// The way back from spdlog's levels is coarser than the way in: what has no case of its own reads
// as Fatal, and Panic is never returned.
Level Logger::level() const {
  switch (impl_->level()) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warning;
    case spdlog::level::err:
      return Level::Error;
    default:
      return Level::Fatal;
  }
}

// Builds the complete line, colour included. Trailing newlines are dropped from the message first,
// since EscapeControl would otherwise show them as a literal "\n" before the source position.
std::string Logger::Format(Level level, std::chrono::system_clock::time_point t,
                           std::string_view msg, const char* file, int line) const {
  int n = static_cast<int>(level);
  std::string lvl = LevelName(n);
  if (colorful_) {
    // Terminal colour codes: 31 (red) for errors and worse, 33 (yellow) for warnings, 34 (blue)
    // for info. 35 (magenta) is left for debug and trace.
    int color = 35;
    if (n <= 2) {
      color = 31;
    } else if (n == 3) {
      color = 33;
    } else if (n == 4) {
      color = 34;
    }
    lvl = fmt::format("\x1b[1;{}m{}\x1b[0m", color, lvl);
  }
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  // Messages carry file names and server replies: their control characters
  // are escaped so they cannot drive the terminal (the level colour above is
  // ours and stays).
  std::string out = fmt::format("{} {}[{}] <{}>: {} [{}:{}]", FormatTimestamp(t), name_, ::getpid(),
                                lvl, EscapeControl(msg), BaseName(file ? file : ""), line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

// The level decides only whether the entry is printed: a fatal or panic entry ends the process
// even when the logger's level hides it.
void Logger::Write(Level level, const char* file, int line, std::string_view msg) {
  if (!Enabled(level)) {
    if (level == Level::Fatal || level == Level::Panic) ExitAfterFatal();
    return;
  }
  std::string text = Format(level, std::chrono::system_clock::now(), msg, file, line);
  // Passed as a finished text and not as a format string, so braces in a message stay literal.
  impl_->log(ToSpdLevel(level), std::string_view(text));
  if (level == Level::Fatal || level == Level::Panic) ExitAfterFatal();
}

void Logger::Fatal(const char* file, int line, std::string_view msg) {
  Write(Level::Fatal, file, line, msg);
  // Write does not come back for Level::Fatal; this call lets the compiler see that the
  // [[noreturn]] promise holds.
  ExitAfterFatal();
}

// Creates the logger on first request, under the registry lock, so two threads asking for one name
// get the same object. Nothing here removes a logger, so callers may keep the pointer. Colour is
// settled at creation by whether standard error is a terminal, and a later SetOutput does not
// change it.
Logger* GetLogger(const std::string& name) {
  Family& f = family();
  std::lock_guard<std::mutex> lock(f.mu);
  auto it = f.loggers.find(name);
  if (it != f.loggers.end()) return it->second.get();
  auto lg = std::make_unique<Logger>(name, ::isatty(STDERR_FILENO) == 1);
  Logger* raw = lg.get();
  f.loggers.emplace(name, std::move(lg));
  return raw;
}

// Reaches only the loggers registered so far; one created afterwards starts at Info.
void SetLogLevel(Level level) {
  Family& f = family();
  std::lock_guard<std::mutex> lock(f.mu);
  for (auto& [_, lg] : f.loggers) lg->SetLevel(level);
}

// Must not be called from a LogOutput's own Write or Flush: the sink's mutex is held during those
// calls and is not recursive, so SetTarget would wait on itself.
void SetOutput(std::shared_ptr<LogOutput> out) {
  Family& f = family();
  std::lock_guard<std::mutex> lock(f.mu);
  f.sink->SetTarget(std::move(out));
}

Logger* Log() {
  // Looked up once and kept, so the LOG_ macros do not take the registry lock on every call.
  static Logger* lg = GetLogger("velk-cli");
  return lg;
}

void SetFatalHook(std::function<void()> hook) {
  FatalState& s = fatalState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hook = std::move(hook);
}

void AddFlusher(std::function<void()> flush) {
  FatalState& s = fatalState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.flushers.push_back(std::move(flush));
}

// Copies the hook and flushers under the lock but runs them after releasing it, so one that calls
// SetFatalHook or AddFlusher does not deadlock. The family's sink is flushed first, then the
// flushers run, and the hook comes last.
void ExitAfterFatal() {
  std::function<void()> hook;
  std::vector<std::function<void()>> flushers;
  {
    FatalState& s = fatalState();
    std::lock_guard<std::mutex> lock(s.mu);
    hook = s.hook;
    flushers = s.flushers;
  }
  family().sink->flush();
  for (auto& f : flushers) f();
  if (hook) hook();
  // _exit skips the stdio cleanup of a normal exit, so buffered output would be lost without these
  // two flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

LineWriter::~LineWriter() {
  if (!pending_.empty()) logger_->Write(level_, __FILE__, __LINE__, pending_);
}

// Text may arrive cut at any point, so it is gathered in pending_ and only complete lines are
// logged. After "ab\ncd" the entry "ab" is written and "cd" waits for its newline or for the
// destructor.
void LineWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.append(data);
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    // Lines ending in CRLF, as in HTTP headers, lose the carriage return, which would otherwise
    // show up escaped in the log.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (logger_->Enabled(level_)) logger_->Write(level_, __FILE__, __LINE__, line);
    start = nl + 1;
  }
  // Done once after the loop, since the views taken above point into this buffer. Lines of a
  // disabled level are dropped here too, so they do not pile up.
  pending_.erase(0, start);
}

// Turns control bytes into visible text, so ESC becomes "\x1b" and a newline cannot split an entry
// in two. Bytes from 0x80 up pass unchanged apart from the C1 pairs, which keeps other UTF-8 text
// readable.
std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C1 controls in UTF-8 (U+0080..U+009F, e.g. CSI) drive some terminals too.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])));
      ++i;
      continue;
    }
    // 0x7f is DEL, the one ASCII control character outside the range below 0x20.
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace velk::utils
