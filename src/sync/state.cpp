// Engine state of one run, task marks, retries and size texts.
#include "sync/state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "utils/retry.h"

namespace velk::sync {

namespace {
int64_t threadsOf(const config_old::Config& conf) { return std::max<int64_t>(1, conf.Threads); }
}  // namespace

// Limits beyond this many megabits per second are not limits; capping them
// keeps the byte counts below from overflowing (into a rate of almost 0).
constexpr int64_t kMaxMbps = int64_t{1} << 40;

double BandwidthRate(int64_t mbps) {
  mbps = std::min(mbps, kMaxMbps);
  int64_t bytesPerSecond = (mbps * 1048576) / 8;
  return static_cast<double>(bytesPerSecond) * 0.85;
}

int64_t BandwidthCapacity(int64_t mbps) {
  return 3 * static_cast<int64_t>(BandwidthRate(mbps));
}

Engine::Engine(const config_old::Config& cf) : conf(cf), sem(threadsOf(cf)) {
  conf.Threads = threadsOf(cf);
  // A page size below 1 would list nothing; the configuration refuses it, so
  // this only guards callers that build a Config by hand.
  maxResults = conf.MaxResults > 0 ? conf.MaxResults : 1000;
  if (conf.BWLimit > 0) {
    bucket = std::make_unique<utils::TokenBucket>(BandwidthRate(conf.BWLimit),
                                                  BandwidthCapacity(conf.BWLimit));
  }
  bool hidden = conf.Verbose || conf.Quiet || !conf.Manager.empty();
  progress = utils::NewProgress(hidden, true);
  c.Scanned = progress->AddCountBar("Scanned objects", 0);
  c.Copied = progress->AddCountSpinner("Copied objects");
  c.CopiedBytes = progress->AddByteSpinner("Copied objects");
  c.CheckedBytes = progress->AddByteSpinner("Checked objects");
  c.Deleted = progress->AddCountSpinner("Deleted objects");
  c.Skipped = progress->AddCountSpinner("Skipped objects");
  c.Failed = progress->AddCountSpinner("Failed objects");
}

Engine::~Engine() {
  tasks.Wait();
  if (progress) progress->Done();
}

void Engine::DeferDirDelete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  deferredDirs_.push_back(key);
}

std::vector<std::string> Engine::TakeDeferredDirs() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(deferredDirs_);
}

object::ObjectPtr Unwrap(const object::ObjectPtr& task) {
  if (auto* w = dynamic_cast<const withSize*>(task.get())) return w->Wrapped();
  if (auto* f = dynamic_cast<const withFSize*>(task.get())) return f->Wrapped();
  return task;
}

bool needCopyPerms(const object::Object& src, const object::Object& dst) {
  auto* s = dynamic_cast<const object::File*>(&src);
  auto* d = dynamic_cast<const object::File*>(&dst);
  if (s == nullptr || d == nullptr) return false;
  return s->Mode() != d->Mode() || s->Owner() != d->Owner() || s->Group() != d->Group();
}

Status tryN(int attempts, const std::function<Status()>& step) { return utils::Try(attempts, step); }

Status tryN(int attempts, const std::function<Status()>& step,
            const std::function<bool()>& stopped) {
  Status err;
  for (int i = 0; i < attempts; ++i) {
    if (stopped()) return err.ok() ? Status(Code::kAborted, "aborted") : err;
    err = step();
    if (err.ok() || stopped()) return err;
    utils::SleepFor(std::chrono::seconds(static_cast<int64_t>(i) * (i + 1)));
  }
  return err;
}

std::string FormatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {" ", "K", "M", "G", "T", "P", "E"};
  double v = static_cast<double>(bytes);
  int i = 0;
  while (v > 1024 && i < 6) {
    v /= 1024;
    ++i;
  }
  return fmt::format("{:.2f} {}iB", v, units[i]);
}

Status RunParts(int64_t count, int64_t runners, utils::Abort& abort,
                const std::function<Status(int64_t)>& part) {
  std::mutex mu;
  Status first;
  std::atomic<int64_t> next{0};
  utils::TaskGroup group;
  // Runners share the parts out, so fewer runners (the system at its thread
  // limit) only means less parallelism; none at all is a failure.
  int64_t started = 0;
  for (int64_t r = 0; r < std::min(count, runners); ++r) {
    bool ok = group.TryGo([&] {
      for (;;) {
        if (abort.raised()) return;
        int64_t i = next.fetch_add(1);
        if (i >= count) return;
        Status st = part(i);
        if (!st.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          if (first.ok()) first = st;
          abort.Raise();
          return;
        }
      }
    });
    if (!ok) break;
    ++started;
  }
  group.Wait();
  if (started == 0 && count > 0) {
    return utils::NoThread();
  }
  return first;
}

}  // namespace velk::sync
