// The prefix wrapper.
#include "object/prefix.h"

#include "utils/log.h"
#include "utils/quote.h"

namespace velk::object {

namespace {
// Adds prefix_ to keys on their way to the wrapped store, and removes it from the entries that
// come back, mostly through cut. ListAll needs a relay task for this: it pops from the wrapped
// stream, cuts, and pushes into a second queue of this size. relays_, guarded by mu_, keeps weak
// references to both queues so that the destructor can cancel them before it waits for the tasks.
constexpr size_t kRelayQueueSize = 10240;
}

StoragePtr newWithPrefix(StoragePtr os, std::string prefix) {
  return std::make_shared<withPrefix>(std::move(os), std::move(prefix));
}

// A relay may be waiting on either queue, so both are cancelled before Wait. The wait must finish
// before the members go, because the relay calls cut through this.
withPrefix::~withPrefix() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [out, in] : relays_) {
      if (auto q = out.lock()) q->Cancel();
      if (auto q = in.lock()) q->Cancel();
    }
  }
  tasks_.Wait();
}

bool withPrefix::cut(Object* o) const {
  std::string* key = MutableKey(o);
  if (key == nullptr) return true;  // entries of other kinds pass unchanged
  // A key shorter than the prefix simply compares unequal, so it is refused rather than cut.
  if (key->compare(0, prefix_.size(), prefix_) != 0) {
    LOG_WARN("skip entry {} outside the prefix {}", utils::Quote(*key), utils::Quote(prefix_));
    return false;
  }
  key->erase(0, prefix_.size());
  return true;
}

Result<ObjectPtr> withPrefix::Head(const std::string& key) {
  auto o = os_->Head(prefix_ + key);
  if (!o.ok()) return o.status();
  // A null entry is returned as it came. A failed cut leaves the key whole, so the message can
  // show it.
  if (*o && !cut(o->get())) {
    return Errorf(Code::kInternal, "head {}: the store answered with the key {}",
                  utils::Quote(prefix_ + key), utils::Quote((*o)->Key()));
  }
  return o;
}

Result<std::vector<ObjectPtr>> withPrefix::List(const std::string& prefix, const std::string& marker,
                                                const std::string& delimiter, int64_t limit) {
  // An empty marker stays empty; prefixing it would turn "from the start" into a real marker.
  auto page = os_->List(prefix_ + prefix, marker.empty() ? std::string() : prefix_ + marker,
                        delimiter, limit);
  if (!page.ok()) return page;
  std::vector<ObjectPtr> out;
  out.reserve(page->size());
  for (auto& o : *page) {
    // Null entries are kept in place. Skipped ones are not replaced, so a page can be shorter than
    // the store returned.
    if (o && !cut(o.get())) continue;
    out.push_back(std::move(o));
  }
  return out;
}

Result<ListStream> withPrefix::ListAll(const std::string& prefix, const std::string& marker) {
  auto in = os_->ListAll(prefix_ + prefix, marker.empty() ? std::string() : prefix_ + marker);
  if (!in.ok()) return in.status();
  ListStream src = *in;
  auto out = std::make_shared<ListQueue>(kRelayQueueSize);
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(relays_, [](const auto& r) { return r.first.expired() && r.second.expired(); });
    // Registered before the task starts, so the destructor can find every running relay.
    relays_.emplace_back(out, src);
  }
  const bool started = tasks_.TryGo([this, src, out] {
    for (;;) {
      auto item = src->Pop();
      if (!item) break;
      ObjectPtr o = std::move(*item);
      // Null entries and those with an empty key go through uncut.
      if (o && !o->Key().empty() && !cut(o.get())) continue;
      if (!out->Push(std::move(o))) {
        // The consumer has gone: stop the wrapped listing as well.
        src->Cancel();
        return;
      }
    }
    // A cancelled source is not a finished listing: say so rather than
    // closing as if every entry had come.
    if (src->cancelled()) {
      out->Push(nullptr);
    }
    out->Close();
  });
  if (!started) {
    // No relay will read the source, so it is cancelled here.
    src->Cancel();
    return utils::NoThread();
  }
  return ListStream(out);
}

Result<UploadList> withPrefix::ListUploads(const std::string& marker) {
  // The marker goes down and comes back without the prefix, so nextMarker can be passed in again
  // unchanged. A page may be empty while nextMarker is set.
  auto r = os_->ListUploads(marker);
  if (!r.ok()) return r;
  UploadList out;
  out.nextMarker = r->nextMarker;
  for (auto& u : r->uploads) {
    // The wrapped store lists every pending upload; only ours are shown.
    if (!u || u->Key.compare(0, prefix_.size(), prefix_) != 0) continue;
    u->Key.erase(0, prefix_.size());
    out.uploads.push_back(std::move(u));
  }
  return out;
}

Status withPrefix::Chtimes(const std::string& key, Time mtime) {
  // The optional calls find out at run time whether the wrapped store has the interface.
  if (auto* f = dynamic_cast<MtimeChanger*>(os_.get())) return f->Chtimes(prefix_ + key, mtime);
  return ErrNotSupported();
}

Status withPrefix::Chmod(const std::string& key, uint32_t mode) {
  if (auto* f = dynamic_cast<FileSystem*>(os_.get())) return f->Chmod(prefix_ + key, mode);
  return ErrNotSupported();
}

Status withPrefix::Chown(const std::string& key, const std::string& owner, const std::string& group) {
  if (auto* f = dynamic_cast<FileSystem*>(os_.get())) return f->Chown(prefix_ + key, owner, group);
  return ErrNotSupported();
}

Status withPrefix::Symlink(const std::string& target, const std::string& key) {
  // Only the link's own key gets the prefix; the target is passed as given, and Readlink likewise
  // returns it uncut.
  if (auto* s = dynamic_cast<SupportSymlink*>(os_.get())) return s->Symlink(target, prefix_ + key);
  return ErrNotSupported();
}

Result<std::string> withPrefix::Readlink(const std::string& key) {
  if (auto* s = dynamic_cast<SupportSymlink*>(os_.get())) return s->Readlink(prefix_ + key);
  return ErrNotSupported();
}

}  // namespace velk::object
