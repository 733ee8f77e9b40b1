// The storage interface through which the sync engine sees every store as a
// flat bucket of keys, its listing entries, optional capabilities, multipart
// records and the store registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/io.h"
#include "utils/queue.h"
#include "utils/status.h"

namespace velk::object {

using Time = std::chrono::system_clock::time_point;

// Whole Unix seconds of a time (times are compared at this resolution).
inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// A listing or head entry.
class Object {
 public:
  virtual ~Object() = default;
  virtual bool IsDir() const = 0;
  virtual bool IsSymlink() const = 0;
  virtual const std::string& Key() const = 0;
  virtual Time Mtime() const = 0;
  virtual int64_t Size() const = 0;
};

// An entry of a filesystem store (local directories, SFTP).
class File : public Object {
 public:
  virtual const std::string& Group() const = 0;
  virtual uint32_t Mode() const = 0;  // permission bits and type flags (st_mode)
  virtual const std::string& Owner() const = 0;
};

using ObjectPtr = std::shared_ptr<Object>;

// The plain entry.
class obj : public Object {
 public:
  obj() = default;
  obj(std::string key, int64_t size, Time mtime, bool isDir)
      : key(std::move(key)), size(size), mtime(mtime), isDir(isDir) {}
  bool IsDir() const override { return isDir; }
  bool IsSymlink() const override { return false; }
  const std::string& Key() const override { return key; }
  Time Mtime() const override { return mtime; }
  int64_t Size() const override { return size; }

  std::string key;
  int64_t size = 0;
  Time mtime{};
  bool isDir = false;
};

// The filesystem entry.
class file : public File {
 public:
  file() = default;
  file(std::string key, int64_t size, Time mtime, bool isDir, std::string owner, std::string group,
       uint32_t mode, bool isSymlink)
      : key(std::move(key)),
        size(size),
        mtime(mtime),
        isDir(isDir),
        owner(std::move(owner)),
        group(std::move(group)),
        mode(mode),
        isSymlink(isSymlink) {}
  bool IsDir() const override { return isDir; }
  bool IsSymlink() const override { return isSymlink; }
  const std::string& Key() const override { return key; }
  Time Mtime() const override { return mtime; }
  int64_t Size() const override { return size; }
  const std::string& Owner() const override { return owner; }
  const std::string& Group() const override { return group; }
  uint32_t Mode() const override { return mode; }

  std::string key;
  int64_t size = 0;
  Time mtime{};
  bool isDir = false;
  std::string owner;
  std::string group;
  uint32_t mode = 0;
  bool isSymlink = false;
};

// The key of an entry that can be renamed in place (obj and file); others
// return nullptr.
std::string* MutableKey(Object* o);

// A listing stream: entries in ascending byte order of keys. nullptr in the
// stream is the failure marker: the listing failed at that point. The store
// closes the queue when its listing ends. A consumer that stops reading
// early must Cancel() the queue so that the store's listing task ends.
using ListQueue = utils::BoundedQueue<ObjectPtr>;
using ListStream = std::shared_ptr<ListQueue>;

struct MultipartUpload {
  int64_t MinPartSize = 0;  // bytes
  int64_t MaxCount = 0;     // largest number of parts
  std::string UploadID;
};

struct Part {
  int Num = 0;  // 1-based part number
  int64_t Size = 0;
  std::string ETag;
};

struct PendingPart {
  std::string Key;
  std::string UploadID;
  Time Created{};
};

struct Limits {
  bool IsSupportMultipartUpload = false;
  bool IsSupportUploadPartCopy = false;
  int64_t MinPartSize = 0;
  int64_t MaxPartSize = 0;
  int64_t MaxPartCount = 0;
};

struct UploadList {
  std::vector<std::shared_ptr<PendingPart>> uploads;
  std::string nextMarker;
};

// Every store implements this; calls may come from many threads at once.
//
// - String names the store for log lines ("s3://bucket/", "file:///root/");
//   the engine recognises local stores by the prefix "file://".
// - Create makes the bucket or root; an existing one is success.
// - Head returns one key's entry; a missing key gives an error for which
//   IsNotExist holds.
// - Get returns the bytes from `off`: with `limit` > 0 at most that many,
//   otherwise to the end. The caller closes the body.
// - Put stores the whole body under the key, replacing what was there. A
//   seekable body may be read twice (rewound first). A key ending with "/"
//   names a directory.
// - Delete removes one key.
// - List returns one page of at most `limit` entries under `prefix` after
//   `marker`, ascending; the marker itself may come back first. Stores that
//   cannot page answer "not supported".
// - ListAll streams the entries under `prefix` after `marker` (see
//   ListStream); stores that cannot stream answer "not supported".
// - Multipart: CreateMultipartUpload gives the store's minimum part size and
//   largest part count; stores without it answer "not supported".
//
// A store whose ListAll runs background tasks waits for them in its
// destructor.
class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;
  virtual std::string String() const = 0;
  virtual Status Create() = 0;
  virtual Result<ObjectPtr> Head(const std::string& key) = 0;
  virtual Result<Body> Get(const std::string& key, int64_t off, int64_t limit) = 0;
  virtual Status Put(const std::string& key, Reader& in) = 0;
  virtual Status Delete(const std::string& key) = 0;
  virtual Result<std::vector<ObjectPtr>> List(const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int64_t limit) = 0;
  virtual Result<ListStream> ListAll(const std::string& prefix, const std::string& marker) = 0;
  virtual Result<std::shared_ptr<MultipartUpload>> CreateMultipartUpload(const std::string& key) = 0;
  virtual Result<std::shared_ptr<Part>> UploadPart(const std::string& key,
                                                   const std::string& uploadID, int num,
                                                   std::span<const char> body) = 0;
  virtual void AbortUpload(const std::string& key, const std::string& uploadID) = 0;
  virtual Status CompleteUpload(const std::string& key, const std::string& uploadID,
                                const std::vector<std::shared_ptr<Part>>& parts) = 0;
  virtual Result<UploadList> ListUploads(const std::string& marker) = 0;
};

using StoragePtr = std::shared_ptr<ObjectStorage>;

// Optional capabilities, tested with dynamic_cast.
class MtimeChanger {
 public:
  virtual ~MtimeChanger() = default;
  virtual Status Chtimes(const std::string& key, Time mtime) = 0;
};

class FileSystem : public MtimeChanger {
 public:
  virtual Status Chmod(const std::string& key, uint32_t mode) = 0;
  virtual Status Chown(const std::string& key, const std::string& owner,
                       const std::string& group) = 0;
};

class SupportSymlink {
 public:
  virtual ~SupportSymlink() = default;
  virtual Status Symlink(const std::string& target, const std::string& key) = 0;
  virtual Result<std::string> Readlink(const std::string& key) = 0;
};

// The answers of a store that lacks the optional operations.
class DefaultObjectStorage : public ObjectStorage {
 public:
  Status Create() override { return Status(); }
  Result<ObjectPtr> Head(const std::string&) override { return ErrNotSupported(); }
  Result<std::vector<ObjectPtr>> List(const std::string&, const std::string&, const std::string&,
                                      int64_t) override {
    return ErrNotSupported();
  }
  Result<ListStream> ListAll(const std::string&, const std::string&) override {
    return ErrNotSupported();
  }
  Result<std::shared_ptr<MultipartUpload>> CreateMultipartUpload(const std::string&) override {
    return ErrNotSupported();
  }
  Result<std::shared_ptr<Part>> UploadPart(const std::string&, const std::string&, int,
                                           std::span<const char>) override {
    return ErrNotSupported();
  }
  void AbortUpload(const std::string&, const std::string&) override {}
  Status CompleteUpload(const std::string&, const std::string&,
                        const std::vector<std::shared_ptr<Part>>&) override {
    return ErrNotSupported();
  }
  Result<UploadList> ListUploads(const std::string&) override { return UploadList{}; }
};

// The constructor of one store scheme: endpoint, access key, secret key,
// session token.
using Creator = std::function<Result<StoragePtr>(const std::string& endpoint,
                                                 const std::string& accessKey,
                                                 const std::string& secretKey,
                                                 const std::string& token)>;

// Registers a scheme; called from RegisterStores at start-up only.
void Register(const std::string& scheme, Creator creator);
// Opens a store of a registered scheme (exact match). Unknown schemes give
// "invalid storage: <scheme>".
Result<StoragePtr> CreateStorage(const std::string& scheme, const std::string& endpoint,
                                 const std::string& accessKey, const std::string& secretKey,
                                 const std::string& token);
// Registers every store scheme built into the program, once.
void RegisterStores();

}  // namespace velk::object
