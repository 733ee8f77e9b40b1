// The in-memory test store.
#include "sync/mem_store.h"

#include <algorithm>

namespace velk::testing {

namespace {

object::Time fromSec(int64_t s) { return object::Time(std::chrono::seconds(s)); }

// Counts a body as in flight until it is closed.
class CountedBody : public Reader {
 public:
  // Construction does not raise the counter: Get has already done so through noteFlight. The
  // counter belongs to the store, so the store must outlive its bodies.
  CountedBody(std::string data, std::atomic<int>* inFlight)
      : r_(std::move(data)), inFlight_(inFlight) {}
  // A body dropped without Close is still counted out here.
  ~CountedBody() override { Close(); }
  Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }
  Status Close() override {
    if (inFlight_) inFlight_->fetch_sub(1);
    // Clearing the pointer makes a second Close harmless; without it, an explicit Close followed
    // by the destructor would lower the count twice.
    inFlight_ = nullptr;
    return Status();
  }

 private:
  BytesReader r_;
  std::atomic<int>* inFlight_;
};

// Raises the count and then lifts the recorded maximum without a lock. A failed exchange reloads
// prev: with now 3 and prev 2, if another thread stores 4 first, prev becomes 4 and the loop ends
// without lowering the maximum.
void noteFlight(std::atomic<int>& inFlight, std::atomic<int>& maxInFlight) {
  int now = inFlight.fetch_add(1) + 1;
  int prev = maxInFlight.load();
  while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
  }
}

}  // namespace

// The size is whatever the caller states and need not match any stored data. Inside MemStore's
// methods the plain name Entry means the private struct, not this function.
object::ObjectPtr Entry(const std::string& key, int64_t size, int64_t mtimeSec, bool dir) {
  return std::make_shared<object::obj>(key, size, fromSec(mtimeSec), dir);
}

void MemStore::Add(const std::string& key, std::string data, int64_t mtimeSec) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_[key] = Entry{std::move(data), mtimeSec, false};
}

void MemStore::AddDir(const std::string& key, int64_t mtimeSec) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_[key] = Entry{"", mtimeSec, true};
}

bool MemStore::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return objects_.count(key) > 0;
}

// A missing key and an empty object both give "", so use Has to tell them apart.
std::string MemStore::Data(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? "" : it->second.data;
}

int64_t MemStore::MtimeOf(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? -1 : it->second.mtime;
}

void MemStore::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(key);
}

std::vector<std::string> MemStore::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : objects_) out.push_back(k);
  return out;
}

std::vector<std::string> MemStore::Aborted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

// Pairs are (key, upload ID). An upload leaves this list when it is completed or aborted; a
// refused completion keeps it here.
std::vector<std::pair<std::string, std::string>> MemStore::PendingUploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, u] : uploads_) out.emplace_back(u.key, id);
  return out;
}

// The hook is copied under the lock but called outside it, so it may itself use the store's
// methods, which take the same non-recursive mutex. For that reason callers must not hold mu_
// either.
Status MemStore::fault(const std::string& op, const std::string& key, int64_t off) {
  Fault f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f = fault_;
  }
  return f ? f(op, key, off) : Status();
}

// Takes no lock; callers already hold mu_.
object::ObjectPtr MemStore::entryOf(const std::string& key, const Entry& e) const {
  return std::make_shared<object::obj>(key, static_cast<int64_t>(e.data.size()), fromSec(e.mtime),
                                       e.dir);
}

// Locks mu_ itself, so call it without the lock. A listing set by SetListing is returned without
// regard to the prefix.
std::vector<object::ObjectPtr> MemStore::entries(const std::string& prefix,
                                                 const std::string& marker) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<object::ObjectPtr> out;
  if (hasOverride_) {
    // Positional: what follows the marker's place in the given listing, so
    // that bad orders reach the caller as given.
    size_t from = 0;
    if (!marker.empty()) {
      // A marker that is not in the given listing leaves this value in place, and the result is
      // empty.
      from = override_.size();
      for (size_t i = 0; i < override_.size(); ++i) {
        // Failure markers are null entries and must be stepped over while searching.
        if (override_[i] && override_[i]->Key() == marker) {
          from = i + 1;
          break;
        }
      }
    }
    out.assign(override_.begin() + static_cast<std::ptrdiff_t>(from), override_.end());
    return out;
  }
  // upper_bound starts strictly after the marker, which need not exist: with keys "a" and "c",
  // marker "b" gives "c".
  for (auto it = marker.empty() ? objects_.begin() : objects_.upper_bound(marker);
       it != objects_.end(); ++it) {
    if (it->first.rfind(prefix, 0) != 0) continue;
    out.push_back(entryOf(it->first, it->second));
  }
  return out;
}

Result<object::ObjectPtr> MemStore::Head(const std::string& key) {
  VELK_RETURN_IF_ERROR(fault("head", key, 0));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return ErrNotExist();
  return entryOf(key, it->second);
}

Result<Body> MemStore::Get(const std::string& key, int64_t off, int64_t limit) {
  // Counted before the fault hook runs, so failed attempts are included in the statistics.
  ++gets;
  VELK_RETURN_IF_ERROR(fault("get", key, off));
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return ErrNotExist();
    data = it->second.data;
  }
  // Clamping is needed because substr throws when the offset lies past the end. For 10 bytes,
  // offset 12 gives an empty body, and offset 8 with limit 5 gives the last 2 bytes. A limit of
  // zero or less reads to the end.
  if (off > static_cast<int64_t>(data.size())) off = static_cast<int64_t>(data.size());
  data = limit > 0 ? data.substr(static_cast<size_t>(off), static_cast<size_t>(limit))
                   : data.substr(static_cast<size_t>(off));
  // Raised only once the read has succeeded, since an early return has no body that would lower it
  // again.
  noteFlight(inFlight, maxInFlight);
  return Body(std::make_unique<CountedBody>(std::move(data), &inFlight));
}

Status MemStore::Put(const std::string& key, Reader& in) {
  ++puts;
  VELK_RETURN_IF_ERROR(fault("put", key, 0));
  // The input is read in full before the lock is taken: the reader may call back into this store,
  // and a failed read leaves the old object untouched.
  auto all = ReadAll(in);
  if (!all.ok()) return all.status();
  std::lock_guard<std::mutex> lock(mu_);
  bool dir = !key.empty() && key.back() == '/';
  // The time is 0 until Chtimes sets it, so tests can tell whether a run carried the source's time
  // over.
  objects_[key] = Entry{std::move(all.value()), 0, dir};
  return Status();
}

Status MemStore::Delete(const std::string& key) {
  ++deletes;
  VELK_RETURN_IF_ERROR(fault("delete", key, 0));
  std::lock_guard<std::mutex> lock(mu_);
  // Deleting a key that does not exist succeeds.
  objects_.erase(key);
  return Status();
}

Result<std::vector<object::ObjectPtr>> MemStore::List(const std::string& prefix,
                                                      const std::string& marker,
                                                      const std::string&, int64_t limit) {
  // Refused before the counter, so a probe for the unsupported kind of listing does not count in
  // lists.
  if (opt_.streaming) return ErrNotSupported();
  ++lists;
  VELK_RETURN_IF_ERROR(fault("list", marker, 0));
  auto all = entries(prefix, marker);
  if (limit > 0 && static_cast<int64_t>(all.size()) > limit) all.resize(static_cast<size_t>(limit));
  return all;
}

Result<object::ListStream> MemStore::ListAll(const std::string& prefix, const std::string& marker) {
  if (!opt_.streaming) return ErrNotSupported();
  ++lists;
  VELK_RETURN_IF_ERROR(fault("list", marker, 0));
  auto q = std::make_shared<object::ListQueue>(16);
  // The entries are a snapshot taken before the task starts; later changes to the store do not
  // show in this stream.
  auto all = entries(prefix, marker);
  listers_.Go([q, all = std::move(all)] {
    for (const auto& o : all) {
      // A refused push means the consumer has cancelled. The store's destructor waits for this
      // task, so a consumer must drain or cancel a listing longer than the queue's 16 places.
      if (!q->Push(o)) return;
    }
    q->Close();
  });
  return q;
}

Result<std::shared_ptr<object::MultipartUpload>> MemStore::CreateMultipartUpload(
    const std::string& key) {
  if (!opt_.multipart) return ErrNotSupported();
  std::lock_guard<std::mutex> lock(mu_);
  auto mp = std::make_shared<object::MultipartUpload>();
  mp->MinPartSize = opt_.minPartSize;
  mp->MaxCount = opt_.maxCount;
  mp->UploadID = "upload-" + std::to_string(++nextUpload_);
  uploads_[mp->UploadID] = Upload{key, {}};
  return mp;
}

Result<std::shared_ptr<object::Part>> MemStore::UploadPart(const std::string& key,
                                                           const std::string& uploadID, int num,
                                                           std::span<const char> body) {
  noteFlight(inFlight, maxInFlight);
  // Lowers the in-flight count on each way out, including the fault and NoSuchUpload returns.
  struct Done {
    std::atomic<int>& f;
    ~Done() { f.fetch_sub(1); }
  } done{inFlight};
  ++parts;
  // The hook receives the part number in place of an offset, so a test can fail one chosen part.
  VELK_RETURN_IF_ERROR(fault("part", key, num));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(uploadID);
  if (it == uploads_.end() || it->second.key != key) {
    return Status(Code::kRemote, "NoSuchUpload");
  }
  // Sending the same part number again replaces the earlier bytes, as a retry needs.
  it->second.parts[num] = std::string(body.data(), body.size());
  auto p = std::make_shared<object::Part>();
  p->Num = num;
  p->Size = static_cast<int64_t>(body.size());
  p->ETag = "etag-" + std::to_string(num);
  return p;
}

void MemStore::AbortUpload(const std::string&, const std::string& uploadID) {
  ++aborts;
  std::lock_guard<std::mutex> lock(mu_);
  uploads_.erase(uploadID);
  // The ID is recorded even if no such upload exists.
  aborted_.push_back(uploadID);
}

Status MemStore::CompleteUpload(const std::string& key, const std::string& uploadID,
                                const std::vector<std::shared_ptr<object::Part>>& parts) {
  ++completes;
  VELK_RETURN_IF_ERROR(fault("complete", key, 0));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(uploadID);
  if (it == uploads_.end()) return Status(Code::kRemote, "NoSuchUpload");
  std::string data;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts must be numbered 1, 2, 3 and so on without gaps: the list 1, 3 is refused at index 1,
    // where 2 is expected. The object is written only after the whole list has passed.
    if (!parts[i] || parts[i]->Num != static_cast<int>(i + 1)) {
      return Status(Code::kRemote, "InvalidPartOrder");
    }
    data += it->second.parts[parts[i]->Num];
  }
  objects_[key] = Entry{std::move(data), 0, false};
  uploads_.erase(it);
  return Status();
}

Status MemStore::Chtimes(const std::string& key, object::Time mtime) {
  if (!opt_.chtimes) return ErrNotSupported();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return ErrNotExist();
  // Stored in whole seconds; any fraction is lost.
  it->second.mtime = object::UnixSeconds(mtime);
  return Status();
}

}  // namespace velk::testing
