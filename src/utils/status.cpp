// Status: the shared error type and its sentinels.
#include "utils/status.h"

#include <cstring>

namespace velk {

namespace {
const std::string kOkText = "OK";

// Built on first use, in a thread-safe way; the copies handed out by ErrNotSupported share its one
// Rep.
const Status& notSupported() {
  static const Status s(Code::kNotSupported, "not supported");
  return s;
}
const Status& notExist() {
  static const Status s(Code::kNotExist, "file does not exist");
  return s;
}
const Status& endOfData() {
  static const Status s(Code::kEndOfData, "EOF");
  return s;
}
}  // namespace

Status ErrNotSupported() { return notSupported(); }
Status ErrNotExist() { return notExist(); }
Status ErrEndOfData() { return endOfData(); }

const std::string& Status::message() const { return rep_ ? rep_->message : kOkText; }

bool Status::Is(Code code) const {
  // Follows the chain from the outermost error inwards. A success has no Rep, so Is(Code::kOk) is
  // false even for a success.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code == code) return true;
  }
  return false;
}

Status Status::FromErrno(int err, const std::string& what) {
  Code code = Code::kIO;
  if (err == ENOENT) code = Code::kNotExist;
  char buf[256];
  // Relies on the GNU strerror_r, which returns the text and may leave buf unused.
  std::string text = strerror_r(err, buf, sizeof buf);
  // System texts read "No such file or directory"; messages here are lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // Reached only when no second capital follows, so a text that starts with an acronym keeps its
    // case.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string msg = what.empty() ? std::string(text) : what + ": " + text;
  return Status(code, std::move(msg), err);
}

}  // namespace velk
