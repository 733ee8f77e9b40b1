// Workers: one task at a time from the task queue, by its mark.
#include "sync/worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/downloader.h"
#include "utils/log.h"

namespace velk::sync {

namespace {

using Clock = std::chrono::steady_clock;

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
// Asked about the source to decide whether a parallel download is used, and about the destination
// to decide whether that download needs a temporary file.
bool isLocalLike(const std::string& storeName) {
  return startsWith(storeName, "file://") || startsWith(storeName, "hdfs://");
}

// The attempt failed; when the source no longer has the key the object
// vanished while it was copied, which is not a failure. `vanished` tells the
// caller that nothing was copied.
bool sourceVanished(Engine& e, const object::StoragePtr& src, const std::string& key,
                    const Status& err, bool* vanished) {
  // Only a clear "does not exist" counts as vanished. If Head succeeds or fails in another way,
  // the original error stands and the attempt may be retried.
  auto h = src->Head(key);
  if (h.ok() || !IsNotExist(h.status())) return false;
  LOG_DEBUG("Head src {}: {}", key, err);
  // The caller sees success and adds 1 to the copied count for this object, so taking 1 away here
  // leaves the sum unchanged.
  e.c.Copied->Incr(-1);
  if (vanished) *vanished = true;
  return true;
}

// An unnamed file in the system's temporary directory.
int spoolFile() {
  const char* dir = std::getenv("TMPDIR");
  // mkstemp writes the chosen name over the X characters, so it needs a writable buffer of our
  // own. An empty TMPDIR is treated like an unset one.
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/repXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return -1;
  ::unlink(tmpl.c_str());
  // The name is already unlinked, so the system frees the space once the last descriptor is
  // closed, even if the process dies.
  return fd;
}

// Reads until the reader reports 0 bytes; a read or write error ends the copy and leaves what was
// written so far in the file.
Status copyToFd(Engine& e, Reader& in, int fd) {
  auto buf = e.pool.Get();
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (n.value() == 0) return Status();
    size_t done = 0;
    // write may take less than it was given: if 20000 of 32768 bytes go out, the next round sends
    // the remaining 12768 from offset 20000.
    while (done < n.value()) {
      ssize_t w = ::write(fd, buf.data() + done, n.value() - done);
      if (w < 0) {
        // An interrupted call wrote nothing, so `done` stays and the same range is sent again.
        if (errno == EINTR) continue;
        return Status::FromErrno(errno, "write temp file");
      }
      done += static_cast<size_t>(w);
    }
  }
}

// The parallel path; `fellBack` is set when no temporary file could be made
// and the plain path has to copy the object.
Status copyParallel(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                    const std::string& key, int64_t size, bool* fellBack, bool* vanished) {
  // Fetches the object through the downloader and feeds it straight to a file or HDFS destination.
  // For other stores it is spooled to a temporary file first, and Put then reads that file.
  parallelDownloader dl(e, src, key, size, kMaxBlock, &e.sem);
  Status st;
  if (isLocalLike(dst->String())) {
    st = dst->Put(key, dl);
  } else {
    int fd = spoolFile();
    if (fd < 0) {
      LOG_WARN("create temp file: {}", Status::FromErrno(errno, ""));
      dl.Close();
      *fellBack = true;
      // This success means only that nothing went wrong yet: no data was copied, and the caller
      // has to look at `fellBack` before it trusts the status.
      return Status();
    }
    FdReader spool(fd);
    st = copyToFd(e, dl, fd);
    // Writing left the file offset at the end, so it must go back to 0 before Put reads the spool.
    if (st.ok()) st = spool.Seek(0);
    if (st.ok()) st = dst->Put(key, spool);
    spool.Close();
  }
  dl.Close();
  if (!st.ok() && sourceVanished(e, src, key, st, vanished)) return Status();
  return st;
}

Status copyPlain(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                 const std::string& key, int64_t size, bool* vanished) {
  // Waits for bandwidth before taking a slot, so that a throttled copy does not keep a transfer
  // slot from others while it sleeps.
  e.WaitTokens(size);
  utils::SlotGuard slot(&e.sem);
  Body body;
  if (size > 0) {
    auto r = src->Get(key, 0, -1);
    if (!r.ok()) {
      if (sourceVanished(e, src, key, r.status(), vanished)) return Status();
      return r.status();
    }
    body = std::move(r.value());
  } else {
    // An empty object needs no Get; Put receives an empty reader and the source is not contacted.
    body = std::make_unique<BytesReader>();
  }
  Status st = dst->Put(key, *body);
  // Counted only after Put succeeded, so failed attempts that are retried add nothing.
  if (st.ok()) e.c.CopiedBytes->Incr(size);
  body->Close();
  return st;
}

}  // namespace

// Octal 0100644 gives "-rw-r--r--" and 040755 gives "drwxr-xr-x". Setuid, setgid and sticky bits
// do not show in the result.
std::string ModeString(uint32_t mode) {
  char type = '-';
  switch (mode & S_IFMT) {
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'L'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 'S'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'D'; break;
    default: break;
  }
  std::string out(1, type);
  const char* rwx = "rwxrwxrwx";
  // Bit 8 is the owner's read permission and bit 0 the execute permission of others, so i walks
  // the bits from left to right as printed.
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// Counts the object once, after the last attempt, as deleted or failed. A dry run only logs and
// leaves both counters alone.
void deleteObj(Engine& e, const object::StoragePtr& store, const std::string& key, bool dry) {
  if (dry) {
    LOG_INFO("Will delete {} from {}", key, store->String());
    return;
  }
  auto t0 = Clock::now();
  Status st = tryN(kAttempts, [&] { return store->Delete(key); });
  if (st.ok()) {
    e.c.Deleted->Incr(1);
    LOG_DEBUG("Deleted {} from {} in {}", key, store->String(), Since(t0));
  } else {
    e.c.Failed->Incr(1);
    LOG_ERROR("Failed to delete {} from {} in {}: {}", key, store->String(), Since(t0), st);
  }
}

// Grows the part size only when `maxCount` parts of the minimum would not hold the object. For 100
// GiB, a 5 MiB minimum and 10000 parts, the minimum covers about 48.8 GiB, so the quotient
// 10737419 is rounded up to 11 MiB, which makes 9310 parts. Rounding up can only lower the count.
// A `maxCount` of 0 or less sets no cap.
int64_t PartSize(int64_t size, int64_t minPartSize, int64_t maxCount) {
  int64_t partSize = minPartSize > 0 ? minPartSize : kDefaultPartSize;
  if (maxCount > 0 && partSize * maxCount < size) {
    partSize = (size + maxCount - 1) / maxCount;
    constexpr int64_t kMiB = 1048576;
    partSize = (partSize + kMiB - 1) / kMiB * kMiB;
  }
  return partSize;
}

Status doCopySingle(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                    const std::string& key, int64_t size, bool* vanished) {
  if (vanished) *vanished = false;
  // An object of exactly kMaxBlock bytes takes the plain path here, although copyData already
  // tries multipart at that size.
  if (size > kMaxBlock && !isLocalLike(src->String())) {
    bool fellBack = false;
    Status st = copyParallel(e, src, dst, key, size, &fellBack, vanished);
    if (!fellBack) return st;
  }
  return copyPlain(e, src, dst, key, size, vanished);
}

Status doCopyMultiple(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                      const std::string& key, int64_t size, const object::MultipartUpload& mp) {
  int64_t partSize = PartSize(size, mp.MinPartSize, mp.MaxCount);
  // Rounds up, so 12 MiB in 5 MiB parts makes 3 parts, the last one 2 MiB long.
  int64_t count = (size + partSize - 1) / partSize;
  LOG_DEBUG("Copying data of {} as {} parts (size: {}): {}", key, count, partSize, mp.UploadID);

  // Sized up front so that each runner writes only its own element and needs no lock, and
  // CompleteUpload gets the parts in order whatever order they finished in.
  std::vector<std::shared_ptr<object::Part>> parts(static_cast<size_t>(count));
  utils::Abort abort(&e.sem);

  auto runPart = [&](int64_t i) -> Status {
    int64_t off = i * partSize;
    int64_t len = std::min(partSize, size - off);
    e.WaitTokens(len);
    // Fails when the upload is aborted; no slot is held then, so the guard must come after this
    // check and adopt the slot rather than take a second one.
    if (!e.sem.Acquire(abort)) return Status(Code::kAborted, "aborted");
    utils::SlotGuard slot = utils::SlotGuard::Adopt(&e.sem);
    utils::PoolBuffer buf = utils::Alloc(static_cast<size_t>(len));
    if (buf.data == nullptr) return Errorf(Code::kInternal, "no memory for a part of {} bytes", len);
    // Each attempt reads the range again before uploading it, and once another part has raised the
    // abort no further attempt is made.
    Status st = tryN(
        kAttempts,
        [&]() -> Status {
          auto body = src->Get(key, off, len);
          if (!body.ok()) return body.status();
          auto n = ReadFull(*body.value(), buf.data, static_cast<size_t>(len));
          body.value()->Close();
          if (!n.ok()) return n.status();
          // A short read has to fail here, since the upload below always sends `len` bytes and
          // would pass on buffer contents that were never read.
          if (static_cast<int64_t>(n.value()) != len) {
            return Errorf(Code::kIO, "unexpected EOF: read {} of {} bytes", n.value(), len);
          }
          // Part numbers start at 1, while i and the `parts` vector start at 0.
          auto part = dst->UploadPart(key, mp.UploadID, static_cast<int>(i + 1),
                                      std::span<const char>(buf.data, static_cast<size_t>(len)));
          if (!part.ok()) return part.status();
          parts[static_cast<size_t>(i)] = part.value();
          return Status();
        },
        [&] { return abort.raised(); });
    utils::Free(buf);
    if (st.ok()) {
      e.c.CopiedBytes->Incr(len);
      LOG_DEBUG("Copied data of {} part {}", key, i);
    }
    return st;
  };

  Status err = RunParts(count, e.sem.total(), abort, [&](int64_t i) -> Status {
    Status st = runPart(i);
    if (st.ok()) return st;
    // Parts that stopped because of another part's failure are not logged, so the warning shows
    // the cause and not its echoes.
    if (st.code() != Code::kAborted || !abort.raised()) {
      LOG_WARN("Failed to copy data of {} part {}: {}", key, i, st);
    }
    return Wrapf(st, "part {}: {}", i, st);
  });
  if (err.ok()) {
    err = tryN(kAttempts, [&] { return dst->CompleteUpload(key, mp.UploadID, parts); });
  }
  if (!err.ok()) {
    // Every part task has ended, so no part can land after the abort.
    dst->AbortUpload(key, mp.UploadID);
    return Wrapf(err, "multipart: {}", err);
  }
  return Status();
}

Status copyData(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                const std::string& key, int64_t size, bool* vanished) {
  if (vanished) *vanished = false;
  auto t0 = Clock::now();
  Status st;
  bool done = false;
  // An error or an empty answer from CreateMultipartUpload is not a failure of the copy: `done`
  // stays false and the single copy below takes over. Once an upload was created, its result is
  // final, because its parts had their own retries.
  if (size >= kMaxBlock) {
    auto mp = dst->CreateMultipartUpload(key);
    if (mp.ok() && mp.value()) {
      st = doCopyMultiple(e, src, dst, key, size, *mp.value());
      done = true;
    }
  }
  if (!done) st = tryN(kAttempts, [&] { return doCopySingle(e, src, dst, key, size, vanished); });
  if (!st.ok()) {
    LOG_ERROR("Failed to copy data of {} in {}: {}", key, Since(t0), st);
  } else {
    LOG_DEBUG("Copied data of {} ({} bytes) in {}", key, size, Since(t0));
  }
  return st;
}

// Does nothing unless the destination is a file system and the entry a File. Errors are only
// logged, so the caller cannot learn of them and Chown is tried even when Chmod failed.
void copyPerms(Engine& e, const object::StoragePtr& dst, const object::Object& srcEntry) {
  (void)e;
  auto* fs = dynamic_cast<object::FileSystem*>(dst.get());
  auto* f = dynamic_cast<const object::File*>(&srcEntry);
  if (fs == nullptr || f == nullptr) return;
  auto t0 = Clock::now();
  const std::string& key = srcEntry.Key();
  Status st = fs->Chmod(key, f->Mode());
  if (!st.ok()) LOG_WARN("Chmod {} to {}: {}", key, f->Mode(), st);
  st = fs->Chown(key, f->Owner(), f->Group());
  if (!st.ok()) LOG_WARN("Chown {} to ({},{}): {}", key, f->Owner(), f->Group(), st);
  LOG_DEBUG("Copied permissions ({}:{}:{}) for {} in {}", f->Owner(), f->Group(),
            ModeString(f->Mode()), key, Since(t0));
}

Status copyLink(const object::StoragePtr& src, const object::StoragePtr& dst,
                const std::string& key) {
  auto* s = dynamic_cast<object::SupportSymlink*>(src.get());
  auto* d = dynamic_cast<object::SupportSymlink*>(dst.get());
  // Both stores must support links; the check comes before the delete, so an unsupported pair
  // leaves the destination as it was.
  if (s == nullptr || d == nullptr) return ErrNotSupported();
  auto target = s->Readlink(key);
  if (!target.ok()) return target.status();
  // Removes whatever holds the key, because a symlink cannot be created over an existing name. The
  // target was read first, so a failing Readlink deletes nothing.
  VELK_RETURN_IF_ERROR(dst->Delete(key));
  return d->Symlink(target.value(), key);
}

void deleteDeferredDirs(Engine& e, const object::StoragePtr& src) {
  auto dirs = e.TakeDeferredDirs();
  // A directory's key is a prefix of its entries' keys, so in descending
  // order every directory comes after everything below it.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  // unique drops only neighbours, which the sort has made of equal keys; a repeated key would
  // otherwise be deleted twice.
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& key : dirs) {
    // The root of the store itself is never removed.
    if (key.empty() || key == "/") continue;
    auto t0 = Clock::now();
    bool notEmpty = false;
    Status st = tryN(kAttempts, [&]() -> Status {
      Status s = src->Delete(key);
      // Trying again would not empty the directory, so success is returned to end the retries and
      // `notEmpty` carries the outcome. Such a directory counts neither as deleted nor as failed.
      if (!s.ok() && (s.sys_errno() == ENOTEMPTY || s.sys_errno() == EEXIST)) {
        notEmpty = true;
        return Status();
      }
      return s;
    });
    if (notEmpty) {
      LOG_WARN("Keep directory {} of {}: directory not empty", key, src->String());
    } else if (st.ok()) {
      e.c.Deleted->Incr(1);
      LOG_DEBUG("Deleted {} from {} in {}", key, src->String(), Since(t0));
    } else {
      e.c.Failed->Incr(1);
      LOG_ERROR("Failed to delete {} from {} in {}: {}", key, src->String(), Since(t0), st);
    }
  }
}

}  // namespace velk::sync
