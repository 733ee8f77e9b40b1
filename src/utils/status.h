// The one error type of velk-cli: a code, a message and an optional cause,
// returned beside results (Status, Result<T>) and never thrown across modules.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace velk {

// Codes identify errors; callers test codes (IsNotExist, IsNotSupported),
// never message texts.
enum class Code {
  kOk = 0,
  kNotSupported,  // an optional operation a store lacks ("not supported")
  kNotExist,      // a missing object or path ("file does not exist")
  kEndOfData,     // a reader is exhausted
  kClosed,        // a reader or queue was closed
  kAborted,       // a cooperative abort (multipart parts, comparisons)
  kInvalid,       // bad input: an address, an option, a key, a reply
  kIO,            // an operating-system failure; errno() holds the cause
  kNetwork,       // a connection, resolution or protocol failure
  kTimeout,
  kAuth,          // credentials refused, host key refused
  kRemote,        // an error reply of a remote service
  kInternal,
};

class Status {
 public:
  Status() = default;  // success

  Status(Code code, std::string message, int sys_errno = 0)
      : rep_(std::make_shared<Rep>(Rep{code, std::move(message), sys_errno, nullptr})) {}

  static Status OK() { return Status(); }

  // A new error that says `message` and keeps `cause` (and its code) so that
  // identity tests see through the added context.
  static Status Wrap(const Status& cause, std::string message) {
    if (cause.ok()) return Status(Code::kInternal, std::move(message));
    Status s(cause.code(), std::move(message), cause.sys_errno());
    s.rep_->cause = cause.rep_;
    return s;
  }

  // An operating-system error: "<what>: <strerror>", with ENOENT mapped to
  // the not-exist code so that it is recognised like any missing object.
  static Status FromErrno(int err, const std::string& what);

  bool ok() const { return rep_ == nullptr; }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  int sys_errno() const { return rep_ ? rep_->sys_errno : 0; }
  const std::string& message() const;
  std::string ToString() const { return ok() ? std::string("OK") : message(); }

  // True when this error or any error in its cause chain has `code`.
  bool Is(Code code) const;
  // The error this one wraps, if any.
  Status cause() const {
    Status s;
    if (rep_) s.rep_ = rep_->cause;
    return s;
  }

 private:
  struct Rep {
    Code code;
    std::string message;
    int sys_errno;
    std::shared_ptr<Rep> cause;
  };
  std::shared_ptr<Rep> rep_;
};

// The shared sentinels. Both are recognised by code, never by text.
Status ErrNotSupported();  // "not supported"
Status ErrNotExist();      // "file does not exist"
Status ErrEndOfData();     // "EOF"

inline bool IsNotExist(const Status& s) { return s.Is(Code::kNotExist); }
inline bool IsNotSupported(const Status& s) { return s.Is(Code::kNotSupported); }
inline bool IsEndOfData(const Status& s) { return s.code() == Code::kEndOfData; }

// Errorf-style helper: a new error of `code` whose message is formatted.
template <typename... Args>
Status Errorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Status(code, fmt::format(f, std::forward<Args>(args)...));
}
// Context around an error: the message is formatted, the cause is kept.
template <typename... Args>
Status Wrapf(const Status& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Status::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}     // NOLINT
  Result(Code code, std::string msg) : v_(Status(code, std::move(msg))) {}

  bool ok() const { return v_.index() == 0; }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace velk

template <>
struct fmt::formatter<velk::Status> : fmt::formatter<std::string> {
  auto format(const velk::Status& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(s.ToString(), ctx);
  }
};

// Early return on error, for functions that return Status or Result<T>.
#define VELK_RETURN_IF_ERROR(expr)          \
  do {                                      \
    ::velk::Status _velk_st = (expr);       \
    if (!_velk_st.ok()) return _velk_st;    \
  } while (0)
