// An in-memory store for engine tests: streaming or paged listings, optional
// multipart uploads, modification times, and hooks that inject faults
// (failing reads, writes and pages, objects that vanish, bad listings).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "object/storage.h"
#include "utils/task_group.h"

namespace velk::testing {

class MemStore : public object::DefaultObjectStorage, public object::MtimeChanger {
 public:
  struct Options {
    std::string name = "mem://test/";  // String(); "file://..." makes it look local
    bool streaming = true;              // ListAll; otherwise List pages only
    bool multipart = false;
    int64_t minPartSize = 5242880;
    int64_t maxCount = 10000;
    bool chtimes = true;
  };

  MemStore() : MemStore(Options{}) {}
  explicit MemStore(Options opt) : opt_(std::move(opt)) {}
  ~MemStore() override { listers_.Wait(); }

  // Fault hook: called before each operation ("get", "put", "delete",
  // "list", "head", "part", "complete") with the key (the marker for
  // "list") and offset; a non-OK answer is returned by the operation.
  using Fault = std::function<Status(const std::string& op, const std::string& key, int64_t off)>;
  void SetFault(Fault f) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = std::move(f);
  }
  // Replaces what the listings return (to feed bad orders or failure
  // markers: a nullptr entry).
  void SetListing(std::vector<object::ObjectPtr> entries) {
    std::lock_guard<std::mutex> lock(mu_);
    override_ = std::move(entries);
    hasOverride_ = true;
  }

  void Add(const std::string& key, std::string data, int64_t mtimeSec);
  void AddDir(const std::string& key, int64_t mtimeSec);
  bool Has(const std::string& key) const;
  std::string Data(const std::string& key) const;
  int64_t MtimeOf(const std::string& key) const;
  void Remove(const std::string& key);
  std::vector<std::string> Keys() const;

  // Statistics.
  std::atomic<int> gets{0}, puts{0}, deletes{0}, lists{0}, parts{0}, completes{0}, aborts{0};
  std::atomic<int> inFlight{0}, maxInFlight{0};  // concurrent Get bodies and uploads
  std::vector<std::string> Aborted() const;
  std::vector<std::pair<std::string, std::string>> PendingUploads() const;

  // ObjectStorage.
  std::string String() const override { return opt_.name; }
  Result<object::ObjectPtr> Head(const std::string& key) override;
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override;
  Status Put(const std::string& key, Reader& in) override;
  Status Delete(const std::string& key) override;
  Result<std::vector<object::ObjectPtr>> List(const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int64_t limit) override;
  Result<object::ListStream> ListAll(const std::string& prefix, const std::string& marker) override;
  Result<std::shared_ptr<object::MultipartUpload>> CreateMultipartUpload(
      const std::string& key) override;
  Result<std::shared_ptr<object::Part>> UploadPart(const std::string& key,
                                                   const std::string& uploadID, int num,
                                                   std::span<const char> body) override;
  void AbortUpload(const std::string& key, const std::string& uploadID) override;
  Status CompleteUpload(const std::string& key, const std::string& uploadID,
                        const std::vector<std::shared_ptr<object::Part>>& parts) override;
  Status Chtimes(const std::string& key, object::Time mtime) override;


 private:
  struct Entry {
    std::string data;
    int64_t mtime = 0;
    bool dir = false;
  };
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
  };
  Status fault(const std::string& op, const std::string& key, int64_t off);
  std::vector<object::ObjectPtr> entries(const std::string& prefix, const std::string& marker);
  object::ObjectPtr entryOf(const std::string& key, const Entry& e) const;

  Options opt_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> objects_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> aborted_;
  int nextUpload_ = 0;
  Fault fault_;
  std::vector<object::ObjectPtr> override_;
  bool hasOverride_ = false;
  utils::TaskGroup listers_;
};

// A plain entry for listings built by hand.
object::ObjectPtr Entry(const std::string& key, int64_t size, int64_t mtimeSec, bool dir = false);

}  // namespace velk::testing
