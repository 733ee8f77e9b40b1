// System-call helpers of the local-file store.
#include "object/fsutil.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "object/copy_pool.h"
#include "object/fswalk.h"
#include "utils/quote.h"
#include "utils/path.h"

namespace velk::object::fsutil {

// Wraps the raw system calls that write, copy and delete local files, and turns errno values into
// Status results. A write runs through TempFile: Create opens a temporary file in a directory,
// CopyBody can fill its descriptor, and Commit names the file if it has no name yet and renames it
// into place. Deletes end in removeAt, either straight on a path or after RemoveBelow has opened
// the directories on the way. Two process-wide atomics hold whether unnamed files are tried and
// whether linking by descriptor still works.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status CheckKey(const std::string& key) {
  // c_str() ends at the first NUL, so a system call would act on a shorter name than the key says.
  if (key.find('\0') != std::string::npos) {
    return Errorf(Code::kInvalid, "invalid key {}: contains a NUL byte", utils::Quote(key));
  }
  size_t i = 0;
  // Elements are compared whole: "a/../b" is refused, while "a/..b" passes. After the last element
  // i becomes key.size() + 1, which ends the loop.
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    if (j - i == 2 && key.compare(i, 2, "..") == 0) {
      return Errorf(Code::kInvalid, "invalid key {}: a \"..\" element would leave the root",
                    utils::Quote(key));
    }
    i = j + 1;
  }
  return Status();
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return Status::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  const std::string parent = utils::path::Dir(dir);
  // The recursion stops at ".", at "/" or where Dir gives back its input.
  if (parent != dir && parent != "." && parent != "/") {
    VELK_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat below overwrites errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return Status::FromErrno(err, "mkdir " + dir);
  }
  return Status();
}

// "a//./b/" gives "a" and "b". A ".." element is kept as it stands, so CheckKey has to refuse it
// beforehand.
std::vector<std::string> SplitElements(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string e = rel.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(std::move(e));
    i = j + 1;
  }
  return out;
}

namespace {

// Removes `name` in the directory `dirfd`: a file or link itself, or an
// empty directory.
Status removeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Status();
  int err = errno;
  if (err == ENOENT) return Status();
  // Unlinking a directory gives EISDIR on Linux and EPERM by POSIX. EPERM can also be a real
  // refusal, so the type is checked before trying again with AT_REMOVEDIR.
  if (err == EISDIR || err == EPERM) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return Status();
      err = errno;
      if (err == ENOENT) return Status();
    }
  }
  return Status::FromErrno(err, "remove " + shown);
}

}  // namespace

Status RemovePath(const std::string& path) {
  return removeAt(AT_FDCWD, path, path);
}

// `elems` must not be empty, since the last step uses elems.back(). Directories are opened
// relative to the descriptor of the one before: for elems a, b, c it opens base, a and b, then
// removes c inside b. An element swapped for a link after it was opened cannot redirect the
// delete.
Status RemoveBelow(const std::string& base, const std::vector<std::string>& elems,
                   const std::string& shown) {
  int first = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (first < 0) {
    if (errno == ENOENT) return Status();
    return Status::FromErrno(errno, "remove " + shown);
  }
  Fd dir(first);
  std::string walked = utils::path::Clean(base);
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    walked = utils::path::Join(walked, elems[i]);
    int next = ::openat(dir.get(), elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      if (err == ENOENT) return Status();
      struct stat st {};
      // A link refused by these open flags can show up as either error, so fstatat tells it from a
      // plain file.
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(dir.get(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Errorf(Code::kInvalid, "remove {}: {} is a symbolic link; not deleting through it",
                      shown, walked);
      }
      // A file where a directory should be: the key does not exist.
      if (err == ENOTDIR) return Status();
      return Status::FromErrno(err, "remove " + shown);
    }
    // The move assignment closes the directory held so far.
    dir = Fd(next);
  }
  return removeAt(dir.get(), elems.back(), shown);
}

std::string TempName(const std::string& dir, const std::string& base) {
  uint64_t v = 0;
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  // Dropping the top bit keeps the number to 19 digits at most.
  std::string num = std::to_string(v & static_cast<uint64_t>(INT64_MAX));
  // "." + base + ".tmp" + number must stay within NAME_MAX bytes.
  std::string b = base;
  // With a NAME_MAX of 255 and 19 digits, 255 - 1 - 4 - 19 leaves 231 bytes for the base.
  const size_t room = NAME_MAX - 1 - 4 - num.size();
  if (b.size() > room) b.resize(room);
  return utils::path::Join(dir, "." + b + ".tmp" + num);
}

namespace {
std::atomic<bool> g_unnamedTemp{true};
}

void SetUnnamedTempFiles(bool on) { g_unnamedTemp.store(on); }

Result<TempFile> TempFile::Create(const std::string& dir, const std::string& base) {
  int fd = -1;
  if (g_unnamedTemp.load()) {
    // An unnamed file vanishes by itself if the process dies before the
    // rename, so no half-written temporary file is ever left behind.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) return TempFile(dir, base, Fd(fd), "");
    int err = errno;
    // A named file would fail here too, so the not-exist error goes back at once. Other errors
    // fall through to the named file.
    if (err == ENOENT || err == ENOTDIR) return Status::FromErrno(err, "open " + dir);
  }
  // The filesystem has no unnamed files: a named one, created exclusively.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TempName(dir, base);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return TempFile(dir, base, Fd(fd), name);
    if (errno != EEXIST) return Status::FromErrno(errno, "open " + name);
  }
  return Status(Code::kIO, "open " + dir + ": no free temporary file name");
}

TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::move(o.dir_)), base_(std::move(o.base_)), fd_(std::move(o.fd_)), name_(std::move(o.name_)) {
  // A moved-from string may keep its text, and the old object's destructor would then unlink the
  // file its new owner holds.
  o.name_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held until now was never committed; once name_ is overwritten nothing could remove
    // it.
    if (!name_.empty()) ::unlink(name_.c_str());
    dir_ = std::move(o.dir_);
    base_ = std::move(o.base_);
    fd_ = std::move(o.fd_);
    name_ = std::move(o.name_);
    o.name_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

namespace {
// Linking by descriptor needs a capability the process either has or not:
// once refused, every later file goes straight to the /proc path.
std::atomic<bool> g_linkByFd{true};
}  // namespace

// linkat cannot replace an existing file, so the unnamed file first gets a temporary name and the
// rename in Commit does the replacing.
Status TempFile::linkName() {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TempName(dir_, base_);
    // Starting from ENOENT leads straight to the /proc branch when linking by descriptor is
    // switched off.
    int err = ENOENT;
    if (g_linkByFd.load(std::memory_order_relaxed)) {
      if (::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        name_ = name;
        return Status();
      }
      err = errno;
      if (err == EEXIST) continue;
      if (err == ENOENT || err == EPERM) g_linkByFd.store(false, std::memory_order_relaxed);
    }
    if (err == ENOENT || err == EPERM) {
      // The /proc entry is itself a symbolic link; AT_SYMLINK_FOLLOW makes linkat link the open
      // file behind it.
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = name;
        return Status();
      }
      err = errno;
      if (err == EEXIST) continue;
    }
    return Status::FromErrno(err, "link " + name);
  }
  return Status(Code::kIO, "link " + dir_ + ": no free temporary file name");
}

Status TempFile::Commit(const std::string& target) {
  if (name_.empty()) VELK_RETURN_IF_ERROR(linkName());
  int fd = fd_.release();
  // Closing before the rename lets a late write error stop the commit while the target is
  // untouched. name_ stays set on failure, so the destructor unlinks the file.
  if (::close(fd) != 0) return Status::FromErrno(errno, "close " + name_);
  if (::rename(name_.c_str(), target.c_str()) != 0) return Status::FromErrno(errno, "rename " + name_ + " " + target);
  name_.clear();
  return Status();
}

namespace {

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno, "write");
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Status();
}

}  // namespace

Status CopyBody(Reader& in, int fd, bool kernel) {
  if (kernel && in.Fd() >= 0) {
    for (;;) {
      // Null offsets make the kernel use and advance the descriptors' own positions, with up to 1
      // GiB asked for per call.
      ssize_t k = ::copy_file_range(in.Fd(), nullptr, fd, nullptr, size_t{1} << 30, 0);
      if (k > 0) continue;  // a short copy: go on from where it stopped
      if (k == 0) return Status();
      int err = errno;
      if (err == EINTR) continue;
      if (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF) {
        break;  // both offsets moved together: the buffered copy goes on from there
      }
      return Status::FromErrno(err, "copy_file_range");
    }
  }
  auto buf = copyBufferPool().Get();
  for (;;) {
    auto k = in.Read(buf.data(), buf.size());
    if (!k.ok()) return k.status();
    if (*k == 0) return Status();
    VELK_RETURN_IF_ERROR(writeAll(fd, buf.data(), *k));
  }
}

}  // namespace velk::object::fsutil
