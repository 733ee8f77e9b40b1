// A whole run: state, workers, producer, summary and result.
#include "sync/sync.h"

#include <fstream>
#include <iterator>

#include "object/filestore.h"
#include "sync/producer.h"
#include "sync/state.h"
#include "sync/worker.h"
#include "utils/log.h"
#include "utils/sysinfo.h"
#include "utils/task_group.h"

namespace velk::sync {

namespace {

// Seven characters long, which is the count that substr(7) in sameDevice cuts off to leave a bare
// path.
constexpr const char* kFilePrefix = "file://";

// Both stores local, on one device, and a kernel that copies file ranges
// between files itself (newer than 5.2).
bool sameDevice(const object::StoragePtr& src, const object::StoragePtr& dst) {
  // rfind with position 0 matches only at the start of the string. Kernel 5.2 is refused and 5.3
  // accepted, since the minor number has to exceed 2 under major 5.
  std::string s = src->String(), d = dst->String();
  if (s.rfind(kFilePrefix, 0) != 0 || d.rfind(kFilePrefix, 0) != 0) return false;
  auto [major, minor] = utils::GetKernelVersion();
  if (!(major > 5 || (major == 5 && minor > 2))) return false;
  int64_t sd = utils::GetDev(s.substr(7));
  // Without the test for -1, two lookups that both gave -1 would compare equal and pass for one
  // device.
  return sd != -1 && sd == utils::GetDev(d.substr(7));
}

}  // namespace

// The kernel separates the arguments with NUL bytes, so "a\0\0b\0" gives "a", "" and "b": an empty
// argument keeps its place. A last piece without a NUL is taken too, and an unreadable file gives
// an empty list.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Status Sync(const object::StoragePtr& src, const object::StoragePtr& dst,
            const config_old::Config& conf) {
  return Sync(src, dst, conf, nullptr);
}

namespace {

// The kernel's limit on threads in the whole system (0 when unknown): a
// --threads above it can never be met, and finding that out by starting
// threads until one fails costs seconds and much memory.
int64_t systemThreadLimit() {
  std::ifstream in("/proc/sys/kernel/threads-max");
  int64_t n = 0;
  if (!(in >> n) || n < 1) return 0;
  return n;
}

}  // namespace

// The workers hold references to the engine and both stores, so each return after the first worker
// has started joins them beforehand. `summary` is filled only when the run gets as far as its
// counters; the early error returns leave it untouched.
Status Sync(const object::StoragePtr& src, const object::StoragePtr& dst,
            const config_old::Config& conf, Summary* summary) {
  if (int64_t max = systemThreadLimit(); max > 0 && conf.Threads > max) {
    return Errorf(Code::kInvalid, "--threads {}: the system allows at most {} threads; use fewer --threads",
                  conf.Threads, max);
  }
  Engine e(conf);
  e.args = ProcessArgs();
  // Written before any worker starts, read-only afterwards.
  object::SetSameDeviceMode(sameDevice(src, dst));

  auto tasks = std::make_shared<TaskQueue>(kTaskQueueSize);
  utils::TaskGroup workers;
  for (int64_t i = 0; i < e.conf.Threads; ++i) {
    // Counts on the engine's own Threads, which its constructor raised to at least 1; with the
    // caller's value a 0 would start no worker at all.
    if (!workers.TryGo([&e, tasks, &src, &dst] { worker(e, *tasks, src, dst); })) {
      // Closing the queue ends the Pop loops of the workers already started; waiting for them
      // without it would hang. The producer has not begun yet, so e.tasks needs no wait here.
      tasks->Close();
      workers.Wait();
      e.progress->Done();
      return Errorf(Code::kInternal,
                    "cannot start worker {} of {}: the system has no more threads; use fewer "
                    "--threads",
                    i + 1, e.conf.Threads);
    }
  }

  Status st = startProducer(e, tasks, src, dst);
  if (!st.ok()) {
    tasks->Close();
    workers.Wait();
    e.tasks.Wait();
    e.progress->Done();
    return st;
  }
  workers.Wait();
  e.tasks.Wait();
  // Workers add to the deferred list while they handle tasks, so it is complete only after the
  // waits above. It also has to precede the summary, because these removals still change the
  // deleted and failed counters.
  deleteDeferredDirs(e, src);
  e.progress->Done();

  const Counters& c = e.c;
  LOG_INFO("Found: {}, copied: {}, copiedSize: {}, checked: {}, deleted: {}, Skipped: {}, failed: {}",
           c.Scanned->Current(), c.Copied->Current(), FormatSize(c.CopiedBytes->Current()),
           FormatSize(c.CheckedBytes->Current()), c.Deleted->Current(), c.Skipped->Current(),
           c.Failed->Current());
  int64_t failed = c.Failed->Current();
  if (summary) {
    *summary = Summary{c.Scanned->Current(), c.Copied->Current(),      c.CopiedBytes->Current(),
                       c.CheckedBytes->Current(), c.Deleted->Current(), c.Skipped->Current(),
                       failed,                    e.ListingFailed()};
  }
  // A failed listing takes precedence over failed objects, and the message names both when both
  // happened.
  if (e.ListingFailed()) {
    LOG_ERROR("listing failed, sync incomplete: objects after the failure were not compared");
    if (failed > 0) {
      return Errorf(Code::kIO, "Failed to handle {} objects; listing failed, sync incomplete",
                    failed);
    }
    return Status(Code::kIO, "listing failed, sync incomplete");
  }
  if (failed > 0) return Errorf(Code::kIO, "Failed to handle {} objects", failed);
  return Status();
}

}  // namespace velk::sync
