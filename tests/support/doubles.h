// Small doubles shared by the unit tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/io.h"
#include "utils/log.h"

namespace velk::test_support {

// Collects every log line written to it (install with utils::SetOutput).
// Read `text` once the writers are done.
class CaptureLog : public utils::LogOutput {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(line);
  }
  std::mutex mu;
  std::string text;
};

// A body that cannot seek, as a pipe would be.
class StreamOnly final : public Reader {
 public:
  explicit StreamOnly(std::string d) : d_(std::move(d)) {}
  Result<size_t> Read(char* p, size_t n) override {
    size_t k = std::min(n, d_.size() - pos_);
    std::memcpy(p, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// A body that hands out `good` bytes and then fails, as a dropped
// connection would.
class FailingBody final : public Reader {
 public:
  explicit FailingBody(size_t good) : good_(good) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (given_ >= good_) return Status(Code::kIO, "read: connection reset by peer");
    size_t k = std::min(n, good_ - given_);
    std::memset(p, 'n', k);
    given_ += k;
    return k;
  }

 private:
  size_t good_;
  size_t given_ = 0;
};

}  // namespace velk::test_support
