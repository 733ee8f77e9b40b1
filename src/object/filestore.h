// The local-file store: a local directory tree seen as a bucket of keys,
// registered under the scheme "file".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/storage.h"
#include "utils/task_group.h"

namespace velk::object {

// Same-device mode: when on, Put lets the kernel copy between files
// (copy_file_range) when the body is itself a local file. The engine sets it
// once, before its workers start, when both ends are local directories on
// one device.
void SetSameDeviceMode(bool on);
bool SameDeviceMode();

// A directory tree below `root`. A root that ends with "/" names a
// directory, and a key is a path below it (root /data/ and key a/b give
// /data/a/b). A root without it is a name prefix in its parent directory
// (root /data/x and key a/b give /data/xa/b; key /a gives /data/x/a).
//
// Keys that hold ".." as a path element or a NUL byte are refused before
// any system call.
//
// The root is not created when the store is opened, so a missing source
// directory is never mistaken for an empty one:
// - Create() makes the root (or a prefix root's parent directory). A store
//   that is written to is prepared with Create(); Put also creates missing
//   directories on its own.
// - ListAll of a root that does not exist, on a store whose Create() was
//   never called, logs "list <root>: no such file or directory" and puts the
//   failure marker into the stream, so that the engine stops before
//   deciding any deletion. After Create(), a missing root lists nothing.
//
// Put writes an unnamed temporary file (or, where the filesystem lacks
// those, a new ".<base>.tmp<random>" file created exclusively) and renames
// it over the key, so readers see the old file or the whole new one, and a
// killed process leaves no partial file under the key.
//
// Get reads regular files only (and links that resolve to one); a
// directory's key gives an empty body, a file's key that finds a directory
// is refused (EISDIR), and devices, sockets and named pipes are refused
// without being opened for reading.
//
// Delete never acts through a symbolic link to a directory below the root:
// a key reached through one is refused with an error.
//
// The store's listing threads are joined when the store is destroyed;
// listings still running then are cancelled.
class filestore : public DefaultObjectStorage, public FileSystem, public SupportSymlink {
 public:
  explicit filestore(std::string root);
  ~filestore() override;

  std::string String() const override { return "file://" + root_; }
  Status Create() override;
  Result<ObjectPtr> Head(const std::string& key) override;
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override;
  Status Put(const std::string& key, Reader& in) override;
  Status Delete(const std::string& key) override;
  Result<ListStream> ListAll(const std::string& prefix, const std::string& marker) override;

  Status Chtimes(const std::string& key, Time mtime) override;
  Status Chmod(const std::string& key, uint32_t mode) override;
  Status Chown(const std::string& key, const std::string& owner, const std::string& group) override;
  Status Symlink(const std::string& target, const std::string& key) override;
  Result<std::string> Readlink(const std::string& key) override;

  // Get of the source to its end, then Put under the destination.
  Status Copy(const std::string& dst, const std::string& src);

  const std::string& root() const { return root_; }
  // The file-system path of a key, or the error that refuses the key.
  Result<std::string> path(const std::string& key) const;

 private:
  const std::string root_;
  std::atomic<bool> rootEnsured_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<ListQueue>> listings_;
  utils::TaskGroup tasks_;  // last member: joined first on destruction
};

// The Creator of the scheme "file": the endpoint is the root directory; the
// keys and the token are ignored.
Result<StoragePtr> newDisk(const std::string& endpoint, const std::string& accessKey,
                           const std::string& secretKey, const std::string& token);

// Enters "file" into the registry (called by RegisterStores).
void registerFileStore();

}  // namespace velk::object
