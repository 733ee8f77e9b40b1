// The worker loop: each task handled by its mark.
#include "utils/log.h"
#include "sync/worker.h"

namespace velk::sync {

namespace {

class Worker {
 public:
  Worker(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst)
      : e_(e), conf_(e.conf), src_(src), dst_(dst) {}

  void Handle(const object::ObjectPtr& task) {
    switch (task->Size()) {
      case kDeleteSrc:
        deleteSource(*Unwrap(task));
        break;
      case kDeleteDst:
        deleteObj(e_, dst_, task->Key(), conf_.Dry);
        break;
      case kCopyPerms:
        if (conf_.Dry) {
          LOG_INFO("Will copy permissions for {}", task->Key());
        } else {
          copyPerms(e_, dst_, *Unwrap(task));
          e_.c.Copied->Incr(1);
        }
        break;
      case kCompare:
        compare(Unwrap(task));
        break;
      default:
        copy(task);
        break;
    }
    e_.c.Scanned->Incr(1);
  }

 private:
  // Directories are removed after the run, once the objects below them were
  // moved: removing one now would fail while it still holds entries.
  void deleteSource(const object::Object& o) {
    if (o.IsDir() && !conf_.Dry) {
      e_.DeferDirDelete(o.Key());
      return;
    }
    deleteObj(e_, src_, o.Key(), conf_.Dry);
  }

  void compare(const object::ObjectPtr& o) {
    if (conf_.Dry) {
      LOG_INFO("Will compare checksum for {}", o->Key());
      return;
    }
    auto eq = checkSum(e_, src_, dst_, o->Key(), o->Size());
    if (!eq.ok()) {
      e_.c.Failed->Incr(1);
      return;
    }
    if (!eq.value()) {
      copy(o);
      return;
    }
    if (conf_.DeleteSrc) {
      deleteSource(*o);
    } else if (conf_.Perms) {
      auto h = dst_->Head(o->Key());
      if (!h.ok()) {
        LOG_WARN("Failed to head object {}: {}", o->Key(), h.status());
        e_.c.Failed->Incr(1);
      } else if (needCopyPerms(*o, *h.value())) {
        copyPerms(e_, dst_, *o);
        e_.c.Copied->Incr(1);
      } else {
        e_.c.Skipped->Incr(1);
      }
    } else {
      e_.c.Skipped->Incr(1);
    }
  }

  void copy(const object::ObjectPtr& o) {
    const std::string& key = o->Key();
    if (conf_.Dry) {
      LOG_INFO("Will copy {} ({} bytes), DeleteSrc: {}, DeleteDst: {}", key, o->Size(),
               conf_.DeleteSrc, conf_.DeleteDst);
      if (conf_.DeleteSrc) deleteObj(e_, src_, key, true);
      return;
    }
    Status st;
    bool vanished = false;
    if (conf_.Links && o->IsSymlink()) {
      st = copyLink(src_, dst_, key);
      if (st.ok()) {
        e_.c.Copied->Incr(1);
        return;
      }
      LOG_ERROR("copy link Failed: {}", st);
    } else {
      st = copyData(e_, src_, dst_, key, o->Size(), &vanished);
      if (st.ok() && !vanished && (conf_.CheckAll || conf_.CheckNew)) {
        auto eq = checkSum(e_, src_, dst_, key, o->Size());
        if (!eq.ok()) {
          st = eq.status();
        } else if (!eq.value()) {
          st = Errorf(Code::kInvalid, "checksums of Copied object {} don't match", key);
        }
      }
    }
    if (!st.ok()) {
      e_.c.Failed->Incr(1);
      LOG_ERROR("Failed to copy object {}: {}", key, st);
      return;
    }
    if (auto* mc = dynamic_cast<object::MtimeChanger*>(dst_.get())) {
      Status m = mc->Chtimes(key, o->Mtime());
      if (!m.ok() && !IsNotSupported(m)) LOG_WARN("Update mtime of {}: {}", key, m);
    }
    if (conf_.Perms) copyPerms(e_, dst_, *o);
    // Nothing was copied when the source vanished; what still answers to the
    // key there (a dangling link, say) is not ours to delete.
    if (conf_.DeleteSrc && !vanished) {
      if (changedSinceListed(*o)) {
        e_.c.Failed->Incr(1);
      } else {
        deleteSource(*o);
      }
    }
    e_.c.Copied->Incr(1);
  }

  // A moved object is deleted only as it was listed: one written to since
  // (a log still being appended to, an object replaced) holds data the copy
  // may not have, which deleting it would lose.
  bool changedSinceListed(const object::Object& o) {
    if (o.IsDir()) return false;
    object::ObjectPtr now;
    Status st = tryN(kAttempts, [&]() -> Status {
      auto h = src_->Head(o.Key());
      if (!h.ok()) return IsNotExist(h.status()) ? Status() : h.status();
      now = h.value();
      return Status();
    });
    if (!st.ok()) {
      LOG_ERROR("Keep {} in {}: cannot tell whether it changed: {}", o.Key(), src_->String(), st);
      return true;
    }
    if (now == nullptr) return false;  // gone already: nothing left to lose
    if (now->Size() == o.Size() && object::UnixSeconds(now->Mtime()) == object::UnixSeconds(o.Mtime())) {
      return false;
    }
    LOG_ERROR("Keep {} in {}: it changed while it was copied (size {} -> {})", o.Key(), src_->String(),
              o.Size(), now->Size());
    return true;
  }

  Engine& e_;
  const config_old::Config& conf_;
  const object::StoragePtr& src_;
  const object::StoragePtr& dst_;
};

}  // namespace

void worker(Engine& e, TaskQueue& tasks, const object::StoragePtr& src,
            const object::StoragePtr& dst) {
  Worker w(e, src, dst);
  while (auto task = tasks.Pop()) w.Handle(*task);
}

}  // namespace velk::sync
