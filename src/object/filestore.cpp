// The local-file store: keys to paths, reads, deletes, attributes and the
// sorted listing.
#include "object/filestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "object/fsutil.h"
#include "object/fswalk.h"
#include "object/names.h"
#include "utils/log.h"
#include "utils/quote.h"
#include "utils/path.h"

namespace velk::object {

namespace {

std::atomic<bool> g_sameDevice{false};

constexpr size_t kListQueueSize = 10240;

bool startsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

Time mtimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::shared_ptr<file> entryOf(std::string key, const struct stat& st, bool isSymlink) {
  auto [owner, group] = getOwnerGroup(st.st_uid, st.st_gid);
  bool dir = S_ISDIR(st.st_mode);
  return std::make_shared<file>(std::move(key), dir ? 0 : static_cast<int64_t>(st.st_size),
                                mtimeOf(st), dir, std::move(owner), std::move(group),
                                static_cast<uint32_t>(st.st_mode), isSymlink);
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  if (S_ISLNK(m)) return "symbolic link";
  return "irregular file";
}

// A path error in which a file standing where a directory should be (ENOTDIR)
// also means the key does not exist: "f/x" when f is a file is as absent as
// any other missing key.
Status pathError(int err, const std::string& what) {
  Status s = Status::FromErrno(err, what);
  if (err == ENOTDIR) return Status(Code::kNotExist, s.message(), err);
  return s;
}

Status notRegular(const std::string& p, mode_t m) {
  return Errorf(Code::kInvalid, "open {}: not a regular file ({})", p, kindOf(m));
}

// One listing, run on the store's listing thread. It holds copies of what
// it needs, never the store itself.
void runListing(const std::string& root, const std::string& prefix, const std::string& marker,
                bool rootEnsured, const ListStream& q) {
  const bool dirRoot = !root.empty() && root.back() == '/';
  const std::string start = dirRoot ? root : utils::path::Dir(root);
  auto visit = [&](const std::string& path, const struct stat* st, bool isSymlink,
                   const Status& err) -> fs::Answer {
    if (!err.ok()) {
      if (path == start && st == nullptr && IsNotExist(err) && !rootEnsured) {
        // A missing root is not an empty tree: listing it as empty would
        // let a sync delete everything on the other side.
        LOG_ERROR("list {}: no such file or directory", path);
        q->Push(nullptr);
        return fs::Answer::Stop;
      }
      if (IsNotExist(err)) {
        LOG_WARN("skip not exist file or directory: {}", path);
        return fs::Answer::Continue;
      }
      LOG_ERROR("list {}: {}", path, err);
      return q->Push(nullptr) ? fs::Answer::Continue : fs::Answer::Stop;
    }
    const bool isDir = S_ISDIR(st->st_mode);
    if (startsWith(path, root)) {
      std::string key = path.substr(root.size());
      if (startsWith(key, prefix) && (marker.empty() || key > marker)) {
        return q->Push(entryOf(std::move(key), *st, isSymlink)) ? fs::Answer::Continue
                                                               : fs::Answer::Stop;
      }
      if (isDir && !startsWith(prefix, key) && !startsWith(marker, key)) {
        return fs::Answer::SkipDir;
      }
      return fs::Answer::Continue;
    }
    // Only a prefix root walks its parent: other directories there are not
    // ours, other files are ignored.
    if (isDir && path != start) return fs::Answer::SkipDir;
    return fs::Answer::Continue;
  };
  Status s = fs::Walk(start, visit);
  if (!s.ok() && s.code() != Code::kAborted) {
    LOG_ERROR("list {}: {}", start, s);
    q->Push(nullptr);
  }
  q->Close();
}

}  // namespace

void SetSameDeviceMode(bool on) { g_sameDevice.store(on); }
bool SameDeviceMode() { return g_sameDevice.load(); }

filestore::filestore(std::string root) : root_(std::move(root)) {}

filestore::~filestore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : listings_) {
      if (auto q = w.lock()) q->Cancel();
    }
  }
  tasks_.Wait();
}

Result<std::string> filestore::path(const std::string& key) const {
  VELK_RETURN_IF_ERROR(fsutil::CheckKey(key));
  if (!root_.empty() && root_.back() == '/') return utils::path::Join(root_, key);
  return root_ + key;
}

Status filestore::Create() {
  const std::string dir = (!root_.empty() && root_.back() == '/') ? root_ : utils::path::Dir(root_);
  LOG_DEBUG("Ensure directory {}", dir);
  Status s = fsutil::MkdirAll(dir, 0755);
  if (!s.ok()) {
    return Wrapf(s, "Creating directory {} failed: {}", dir, utils::Quote(s.message()));
  }
  rootEnsured_.store(true);
  return Status();
}

Result<ObjectPtr> filestore::Head(const std::string& key) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return pathError(errno, "stat " + *p);
  return ObjectPtr(entryOf(key, st, false));
}

Result<Body> filestore::Get(const std::string& key, int64_t off, int64_t limit) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  // Only a directory's key (ending with "/", or the empty key of a directory
  // root) reads as an empty body. A file's key that now finds a directory
  // was replaced since it was listed: an empty body would overwrite the
  // other side's copy with nothing.
  const bool dirKey = (!key.empty() && key.back() == '/') ||
                      (key.empty() && !root_.empty() && root_.back() == '/');
  auto dirBody = [&]() -> Result<Body> {
    if (!dirKey) return Status::FromErrno(EISDIR, "read " + *p);
    return Body(std::make_unique<BytesReader>());
  };
  // Look before opening: opening a device can have effects of its own, and
  // a named pipe would block.
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return pathError(errno, "open " + *p);
  if (S_ISDIR(st.st_mode)) return dirBody();
  if (!S_ISREG(st.st_mode)) return notRegular(*p, st.st_mode);
  int fd = ::open(p->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return pathError(errno, "open " + *p);
  fsutil::Fd guard(fd);
  // The path may have been replaced since the look above.
  if (::fstat(fd, &st) != 0) return Status::FromErrno(errno, "stat " + *p);
  if (S_ISDIR(st.st_mode)) return dirBody();
  if (!S_ISREG(st.st_mode)) return notRegular(*p, st.st_mode);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (off > 0 && ::lseek(fd, off, SEEK_SET) < 0) return Status::FromErrno(errno, "seek " + *p);
  if (off < 0) return Errorf(Code::kInvalid, "seek {}: invalid argument", *p);
  if (limit < 1) return Body(std::make_unique<FdReader>(guard.release()));

  // A ranged read fills the whole range: a single read may return less.
  std::string data;
  int64_t left = st.st_size - std::max<int64_t>(off, 0);
  data.reserve(static_cast<size_t>(std::clamp<int64_t>(left, 0, limit)));
  char buf[65536];
  while (static_cast<int64_t>(data.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - data.size()));
    ssize_t k = ::read(fd, buf, want);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno, "read " + *p);
    }
    if (k == 0) break;
    data.append(buf, static_cast<size_t>(k));
  }
  if (data.empty()) return Wrapf(ErrEndOfData(), "read {}: EOF", *p);
  return Body(std::make_unique<BytesReader>(std::move(data)));
}

Status filestore::Delete(const std::string& key) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  // The directory to start from and the elements below it. The root itself
  // may be a link (the user named it); anything below it is opened without
  // following links.
  std::string base, rel;
  const bool dirRoot = !root_.empty() && root_.back() == '/';
  if (dirRoot) {
    base = root_;
    rel = key;
  } else if (!key.empty() && key[0] == '/') {
    base = root_;
    rel = key.substr(1);
  } else {
    base = utils::path::Dir(root_);
    rel = utils::path::Base(root_) + key;
  }
  std::vector<std::string> elems = fsutil::SplitElements(rel);
  if (elems.empty()) return fsutil::RemovePath(*p);
  return fsutil::RemoveBelow(base, elems, *p);
}

Status filestore::Chtimes(const std::string& key, Time mtime) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, p->c_str(), ts, 0) != 0) return Status::FromErrno(errno, "chtimes " + *p);
  return Status();
}

Status filestore::Chmod(const std::string& key, uint32_t mode) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  if (::chmod(p->c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return Status::FromErrno(errno, "chmod " + *p);
  }
  return Status();
}

Status filestore::Chown(const std::string& key, const std::string& owner, const std::string& group) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  int64_t uid = lookupUser(owner);
  int64_t gid = lookupGroup(group);
  if (::chown(p->c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return Status::FromErrno(errno, "chown " + *p);
  }
  return Status();
}

Status filestore::Symlink(const std::string& target, const std::string& key) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  const std::string dir = utils::path::Dir(*p);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::FromErrno(errno, "stat " + dir);
    VELK_RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0755));
  }
  if (target.find('\0') != std::string::npos) {
    return Errorf(Code::kInvalid, "symlink {}: target contains a NUL byte", *p);
  }
  if (::symlink(target.c_str(), p->c_str()) != 0) {
    return Status::FromErrno(errno, "symlink " + target + " " + *p);
  }
  return Status();
}

Result<std::string> filestore::Readlink(const std::string& key) {
  auto p = path(key);
  if (!p.ok()) return p.status();
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(p->c_str(), buf.data(), buf.size());
    if (n < 0) return Status::FromErrno(errno, "readlink " + *p);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Status filestore::Copy(const std::string& dst, const std::string& src) {
  auto body = Get(src, 0, -1);
  if (!body.ok()) return body.status();
  Status s = Put(dst, **body);
  (*body)->Close();
  return s;
}

Result<ListStream> filestore::ListAll(const std::string& prefix, const std::string& marker) {
  auto q = std::make_shared<ListQueue>(kListQueueSize);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Forget listings that have ended.
    std::erase_if(listings_, [](const std::weak_ptr<ListQueue>& w) { return w.expired(); });
    listings_.push_back(q);
  }
  if (!tasks_.TryGo([root = root_, prefix, marker, ensured = rootEnsured_.load(), q] {
        runListing(root, prefix, marker, ensured, q);
      })) {
    return utils::NoThread();
  }
  return ListStream(q);
}

Result<StoragePtr> newDisk(const std::string& endpoint, const std::string&, const std::string&,
                           const std::string&) {
  return StoragePtr(std::make_shared<filestore>(endpoint));
}

void registerFileStore() { Register("file", newDisk); }

}  // namespace velk::object
