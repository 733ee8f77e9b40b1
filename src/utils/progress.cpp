// Progress display (counters only for now; drawing comes with the renderer).
#include "utils/progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace velk::utils {

class ProgressRenderer {};

Bar::Bar(std::string name, int kind, int64_t total) : name_(std::move(name)), kind_(kind) {
  total_.store(total);
}

Progress::Progress(bool quiet, bool showSpeed) : quiet_(true), showSpeed_(showSpeed) {
  const char* env = std::getenv("DISPLAY_PROGRESSBAR");
  std::string value = env ? env : "";
  bool notTerminal = ::isatty(STDOUT_FILENO) != 1;
  std::printf("quiet:%s, DISPLAY_PROGRESSBAR:%s, !isTerminal:%s", quiet ? "true" : "false", value.c_str(),
              notTerminal ? "true" : "false");
  std::printf("NewProgress into 1\n");
  std::fflush(stdout);
}

Progress::~Progress() { Done(); }

Bar* Progress::AddCountBar(const std::string& name, int64_t total) {
  bars_.push_back(std::make_unique<Bar>(name, kCountBar, total));
  return bars_.back().get();
}
Bar* Progress::AddCountSpinner(const std::string& name) {
  bars_.push_back(std::make_unique<Bar>(name, kCountSpinner, 0));
  return bars_.back().get();
}
Bar* Progress::AddByteSpinner(const std::string& name) {
  bars_.push_back(std::make_unique<Bar>(name, kByteSpinner, 0));
  return bars_.back().get();
}
Bar* Progress::AddIoSpeedBar(const std::string& name, int64_t total) {
  bars_.push_back(std::make_unique<Bar>(name, kIoSpeedBar, total));
  return bars_.back().get();
}
DoubleSpinner Progress::AddDoubleSpinner(const std::string& name) {
  DoubleSpinner d;
  d.count = AddCountSpinner(name);
  d.bytes = AddByteSpinner(name);
  return d;
}

void Progress::Done() {
  if (done_) return;
  done_ = true;
  for (auto& b : bars_) b->Done();
}

std::unique_ptr<Progress> NewProgress(bool quiet, bool showSpeed) {
  return std::make_unique<Progress>(quiet, showSpeed);
}

}  // namespace velk::utils
