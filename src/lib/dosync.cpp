// The sync engine's entry: both addresses opened as stores, then one run.
#include "lib/dosync.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include "lib/address.h"
#include "object/concurrency.h"
#include "lib/sync_storage.h"
#include "sync/filter.h"
#include "sync/sync.h"
#include "utils/log.h"

namespace velk::lib {

namespace {

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// The real path of `path`, resolving the longest part that exists and
// keeping the rest as written.
std::string resolveExisting(const std::string& path) {
  std::string head = path, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string r = buf;
      if (tail.empty()) return r;
      return r == "/" ? "/" + tail : r + "/" + tail;
    }
    auto slash = head.rfind('/');
    if (head == "/" || slash == std::string::npos) return path;
    std::string elem = head.substr(slash + 1);
    tail = tail.empty() ? elem : elem + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The part of the file system a local root covers: a directory root covers
// the paths below it, a prefix root every path that begins with it.
std::string coverage(const std::string& root) {
  bool dir = endsWithSlash(root);
  std::string p = root;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string r = resolveExisting(p);
  if (dir && !endsWithSlash(r)) r += "/";
  return r;
}

// A local source must be there: its store would otherwise create it and list
// nothing, and a run with --delete-dst would empty the destination.
Status checkLocalSource(const std::string& root, const std::string& display) {
  std::string dir = root;
  if (!endsWithSlash(root)) {
    auto slash = root.rfind('/');
    dir = slash == 0 ? "/" : root.substr(0, slash);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    Status err = Status::FromErrno(errno, dir);
    if (IsNotExist(err)) return Wrapf(err, "source {} does not exist ({})", display, dir);
    return Wrapf(err, "source {}: {}", display, err);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Errorf(Code::kInvalid, "source {}: {} is not a directory", display, dir);
  }
  if (endsWithSlash(root) || ::lstat(root.c_str(), &st) == 0) return Status();
  // A name prefix: it must match something in its directory, or a mistyped
  // name would list as an empty source.
  std::string base = root.substr(root.rfind('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    Status err = Status::FromErrno(errno, dir);
    return Wrapf(err, "source {}: {}", display, err);
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != ".." && name.substr(0, base.size()) == base) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) {
    return Wrapf(Status::FromErrno(ENOENT, root), "source {} does not exist (nothing in {} begins with {})", display,
                 dir, base);
  }
  return Status();
}

// A tree copied to a local destination written without the trailing "/"
// lands beside that name, as a name prefix: `sync s/ d` writes da, db/...
// next to d, and with --delete-dst it deletes what is inside d (its files
// list as "/x", which no source key matches). When d is a directory that is
// never what was meant.
Status checkLocalDestination(const std::string& srcAddr, const std::string& root,
                             const std::string& display) {
  if (!endsWithSlash(srcAddr) || endsWithSlash(root)) return Status();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status();
  return Errorf(Code::kInvalid,
                "destination {} is a directory: write it with a trailing \"/\" to copy into it "
                "(without it, it is a name prefix: files would go beside it and --delete-dst would "
                "delete inside it)",
                display);
}

Status checkLocalPair(const std::string& srcRoot, const std::string& dstRoot) {
  std::string a = coverage(srcRoot), b = coverage(dstRoot);
  if (a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0) {
    return Errorf(Code::kInvalid,
                  "source {} and destination {} are the same directory or one lies inside the "
                  "other",
                  srcRoot, dstRoot);
  }
  return Status();
}

}  // namespace

Status DoSync(std::shared_ptr<config_old::Config> conf, const std::string& src,
              const std::string& dstIn, int mode) {
  // The family's level applies to the loggers registered so far: make sure
  // the engine's own logger is one of them.
  utils::Log();
  if (conf->Verbose) {
    utils::SetLogLevel(utils::Level::Debug);
  } else if (conf->Quiet) {
    utils::SetLogLevel(utils::Level::Error);
  }
  conf->ForceUpdate = mode != 0;
  // Stores that keep connection pools size them by the run's parallelism.
  object::SetTransferThreads(conf->Threads);

  std::string dst = dstIn;
  if (!endsWithSlash(src) && endsWithSlash(dst)) dst += DestinationName(src);

  // A pattern that does not compile would end the run only after both stores
  // were opened, a destination directory or bucket perhaps created.
  VELK_RETURN_IF_ERROR(sync::CheckPatterns(conf->Exclude, conf->Suffix));
  VELK_RETURN_IF_ERROR(sync::CheckPatterns(conf->Include, conf->Suffix));
  auto srcSpec = ResolveAddress(src, *conf);
  if (!srcSpec.ok()) return srcSpec.status();
  auto dstSpec = ResolveAddress(dst, *conf);
  if (!dstSpec.ok()) return dstSpec.status();
  // Plain paths and file:// addresses alike.
  if (dstSpec.value().scheme == "file") {
    VELK_RETURN_IF_ERROR(checkLocalDestination(src, dstSpec.value().endpoint, dstSpec.value().display));
  }
  if (srcSpec.value().scheme == "file") {
    VELK_RETURN_IF_ERROR(checkLocalSource(srcSpec.value().endpoint, srcSpec.value().display));
    if (dstSpec.value().scheme == "file") {
      VELK_RETURN_IF_ERROR(checkLocalPair(srcSpec.value().endpoint, dstSpec.value().endpoint));
    }
  }

  auto srcStore = openStorage(srcSpec.value(), *conf);
  if (!srcStore.ok()) return srcStore.status();
  auto dstStore = openStorage(dstSpec.value(), *conf);
  if (!dstStore.ok()) return dstStore.status();
  // A local destination is made when missing, so that its listing is an
  // empty one rather than a failed one. Object stores are left as they are:
  // creating a bucket needs rights a sync does not.
  if (dstSpec.value().scheme == "file") {
    Status st = dstStore.value()->Create();
    if (!st.ok()) return Wrapf(st, "create file {}: {}", dstSpec.value().endpoint, st);
  }

  conf->Limit = -1;
  LOG_DEBUG("config:{}", conf->Describe());
  return sync::Sync(srcStore.value(), dstStore.value(), *conf);
}

}  // namespace velk::lib
