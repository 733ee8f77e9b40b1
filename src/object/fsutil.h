// System-call helpers of the local-file store: key checks, directory
// creation, deletes that never follow links below the root, and the
// temporary files that Put writes.
#pragma once

#include <string>
#include <vector>

#include "utils/io.h"
#include "utils/status.h"

namespace velk::object::fsutil {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Refuses keys with a NUL byte or a ".." path element.
Status CheckKey(const std::string& key);
// Creates `dir` and its missing parents with `mode`; an existing directory
// is success.
Status MkdirAll(const std::string& dir, unsigned mode);
// The non-empty, non-"." elements of a relative path.
std::vector<std::string> SplitElements(const std::string& rel);
// Removes the file, link or empty directory at `path`; missing is success.
Status RemovePath(const std::string& path);
// Removes base/elems[0]/.../elems[n-1] without following a symbolic link
// at any element but the last, which is removed itself. A missing element
// is success; a link on the way is an error. `shown` names the path in
// messages.
Status RemoveBelow(const std::string& base, const std::vector<std::string>& elems,
                   const std::string& shown);

// A temporary file for a Put into `dir`: unnamed (O_TMPFILE) where the
// filesystem allows it, else a new file ".<base>.tmp<random>" created
// exclusively without following links. Dropped unless committed.
class TempFile {
 public:
  // Fails with a not-exist error when `dir` does not exist.
  static Result<TempFile> Create(const std::string& dir, const std::string& base);
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  int fd() const { return fd_.get(); }
  // Names the file and renames it over `target`, replacing what is there.
  // On failure the temporary file is gone.
  Status Commit(const std::string& target);

 private:
  TempFile(std::string dir, std::string base, Fd fd, std::string name)
      : dir_(std::move(dir)), base_(std::move(base)), fd_(std::move(fd)), name_(std::move(name)) {}
  Status linkName();
  std::string dir_, base_;
  Fd fd_;
  std::string name_;  // full path of the named file, empty while unnamed
};

// Whether unnamed temporary files are tried first (on by default; tests
// switch it off to exercise the named files used where a filesystem lacks
// them).
void SetUnnamedTempFiles(bool on);

// The name ".<base>.tmp<random>" in `dir` (the base shortened so that the
// name fits the filesystem's limit).
std::string TempName(const std::string& dir, const std::string& base);

// Copies everything from `in` to `fd`: with copy_file_range when `kernel`
// is set and `in` is a local file (falling back to a buffer on EXDEV,
// ENOSYS, EINVAL and the like), else through a pooled 32 KiB buffer.
Status CopyBody(Reader& in, int fd, bool kernel);

}  // namespace velk::object::fsutil
