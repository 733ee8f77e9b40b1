// A whole run: state, workers, producer, summary and result.
#include "sync/sync.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "sync/producer.h"
#include "sync/state.h"
#include "sync/worker.h"
#include "utils/log.h"
#include "utils/task_group.h"

namespace velk::sync {

namespace {

constexpr const char* kFilePrefix = "file://";

std::pair<int, int> kernelVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return {0, 0};
  std::string rel = u.release;
  auto dot = rel.find('.');
  if (dot == std::string::npos) return {0, 0};
  auto isNum = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string major = rel.substr(0, dot);
  std::string rest = rel.substr(dot + 1);
  std::string minor = rest.substr(0, rest.find('.'));
  if (!isNum(major)) return {0, 0};
  return {std::stoi(major), isNum(minor) ? std::stoi(minor) : 0};
}

int64_t deviceOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_dev);
}

// Both stores local, on one device, and a kernel that copies file ranges
// between files itself (newer than 5.2).
bool sameDevice(const object::StoragePtr& src, const object::StoragePtr& dst) {
  std::string s = src->String(), d = dst->String();
  if (s.rfind(kFilePrefix, 0) != 0 || d.rfind(kFilePrefix, 0) != 0) return false;
  auto [major, minor] = kernelVersion();
  if (!(major > 5 || (major == 5 && minor > 2))) return false;
  int64_t sd = deviceOf(s.substr(7));
  return sd != -1 && sd == deviceOf(d.substr(7));
}

}  // namespace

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

Status Sync(const object::StoragePtr& src, const object::StoragePtr& dst,
            const config_old::Config& conf, Summary* summary) {
  Engine e(conf);
  e.args = ProcessArgs();
  if (sameDevice(src, dst)) {
    // VELK-MERGE: switch the local-file store's same-device mode on here.
  }

  auto tasks = std::make_shared<TaskQueue>(kTaskQueueSize);
  utils::TaskGroup workers;
  for (int64_t i = 0; i < e.conf.Threads; ++i) {
    workers.Go([&e, tasks, &src, &dst] { worker(e, *tasks, src, dst); });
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
