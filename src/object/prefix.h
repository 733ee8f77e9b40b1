// A key prefix inside a store, seen as a store of its own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "object/storage.h"
#include "utils/task_group.h"

namespace velk::object {

// Passes every call to the wrapped store with `prefix` put in front of the
// key, and cuts it off the keys that come back. The prefix is used exactly
// as given: "dir" (without "/") makes dir/a appear as /a and dir2/b as 2/b.
//
// An entry whose key does not begin with the prefix (a store that answered
// outside what was asked) is never cut: it is skipped with a warning. The
// failure marker of a listing passes through at its place.
//
// Each ListAll runs one relay thread, owned by the wrapper and joined when
// it is destroyed (listings still running then are cancelled). A consumer
// that stops reading early cancels its stream; the relay then cancels the
// wrapped store's stream too.
class withPrefix : public ObjectStorage, public FileSystem, public SupportSymlink {
 public:
  withPrefix(StoragePtr os, std::string prefix) : os_(std::move(os)), prefix_(std::move(prefix)) {}
  ~withPrefix() override;

  std::string String() const override { return os_->String() + prefix_; }
  Status Create() override { return os_->Create(); }
  Result<ObjectPtr> Head(const std::string& key) override;
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override {
    return os_->Get(prefix_ + key, off, limit);
  }
  Status Put(const std::string& key, Reader& in) override { return os_->Put(prefix_ + key, in); }
  Status Delete(const std::string& key) override { return os_->Delete(prefix_ + key); }
  Result<std::vector<ObjectPtr>> List(const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int64_t limit) override;
  Result<ListStream> ListAll(const std::string& prefix, const std::string& marker) override;
  Result<std::shared_ptr<MultipartUpload>> CreateMultipartUpload(const std::string& key) override {
    return os_->CreateMultipartUpload(prefix_ + key);
  }
  Result<std::shared_ptr<Part>> UploadPart(const std::string& key, const std::string& uploadID,
                                           int num, std::span<const char> body) override {
    return os_->UploadPart(prefix_ + key, uploadID, num, body);
  }
  void AbortUpload(const std::string& key, const std::string& uploadID) override {
    os_->AbortUpload(prefix_ + key, uploadID);
  }
  Status CompleteUpload(const std::string& key, const std::string& uploadID,
                        const std::vector<std::shared_ptr<Part>>& parts) override {
    return os_->CompleteUpload(prefix_ + key, uploadID, parts);
  }
  Result<UploadList> ListUploads(const std::string& marker) override;

  Status Chtimes(const std::string& key, Time mtime) override;
  Status Chmod(const std::string& key, uint32_t mode) override;
  Status Chown(const std::string& key, const std::string& owner, const std::string& group) override;
  Status Symlink(const std::string& target, const std::string& key) override;
  Result<std::string> Readlink(const std::string& key) override;

  const StoragePtr& wrapped() const { return os_; }
  const std::string& prefix() const { return prefix_; }

 private:
  // Cuts the prefix off an entry's key in place; false when the key does
  // not begin with the prefix.
  bool cut(Object* o) const;

  StoragePtr os_;
  const std::string prefix_;
  std::mutex mu_;
  std::vector<std::pair<std::weak_ptr<ListQueue>, std::weak_ptr<ListQueue>>> relays_;
  utils::TaskGroup tasks_;  // last member: joined first on destruction
};

// The wrapper of `os` with `prefix`.
StoragePtr newWithPrefix(StoragePtr os, std::string prefix);

}  // namespace velk::object
