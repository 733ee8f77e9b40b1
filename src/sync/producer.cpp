// Starting the listings and filters, and the merge of the two listings.
#include "sync/producer.h"

#include "sync/filter.h"
#include "sync/listing.h"
#include "utils/log.h"

namespace velk::sync {

namespace {

std::string describe(const object::Object& o) {
  return fmt::format("{{key:{} size:{} mtime:{} dir:{}}}", o.Key(), o.Size(),
                     object::UnixSeconds(o.Mtime()), o.IsDir());
}

// The root of a store (the empty key) or the directory a prefix root names
// ("/"): never copied or deleted as an entry of its own.
bool isRootKey(const std::string& key) { return key.empty() || key == "/"; }

class Producer {
 public:
  Producer(Engine& e, TaskQueue& tasks, object::ListStream srcQ, object::ListStream dstQ)
      : e_(e), conf_(e.conf), tasks_(tasks), srcQ_(std::move(srcQ)), dstQ_(std::move(dstQ)) {}

  void Run() {
    merge();
    tasks_.Close();
    // Listings and filters still running must not wait on queues nobody reads.
    srcQ_->Cancel();
    dstQ_->Cancel();
  }

 private:
  void listingFailed() {
    LOG_ERROR("Listing Failed, stop syncing, waiting for pending ones");
    e_.MarkListingFailed();
  }

  bool push(object::ObjectPtr task) { return tasks_.Push(std::move(task)); }

  // Lowers the limit; false when it ran out. A negative limit is no limit.
  bool takeLimit() {
    if (conf_.Limit < 0) return true;
    if (conf_.Limit == 0) return false;
    --conf_.Limit;
    return true;
  }

  // Queues the deletion of a destination entry; false means stop.
  bool deleteFromDst(const object::ObjectPtr& d) {
    if (d->IsDir() && !conf_.Dirs) {
      LOG_DEBUG("Ignore deleting dst directory {}", d->Key());
      return true;
    }
    if (!takeLimit()) return false;
    if (!push(std::make_shared<withSize>(d, kDeleteDst))) return false;
    e_.c.Scanned->IncrTotal(1);
    return true;
  }

  void skipped() {
    e_.c.Skipped->Incr(1);
    e_.c.Scanned->Incr(1);
  }

  // The source listing ended: what is left at the destination is not in the
  // source. Nothing is deleted once either listing has failed.
  void finishDestination(object::ObjectPtr pending) {
    if (!conf_.DeleteDst) return;
    if (pending && !deleteFromDst(pending)) return;
    while (auto d = dstQ_->Pop()) {
      if (!*d) {
        listingFailed();
        return;
      }
      if (!deleteFromDst(*d)) return;
    }
  }

  void merge() {
    object::ObjectPtr D;
    for (;;) {
      auto next = srcQ_->Pop();
      if (!next) {
        finishDestination(D);
        return;
      }
      object::ObjectPtr S = *next;
      if (!S) {
        listingFailed();
        return;
      }
      LOG_DEBUG("obj:{}", describe(*S));
      if (S->IsDir() && !conf_.Dirs) {
        if (!conf_.DeleteSrc || isRootKey(S->Key())) {
          LOG_DEBUG("Ignore directory: {}", S->Key());
          continue;
        }
        LOG_DEBUG("If deleteSrc oss directory: {}, Don't Ignore delete directory: {}",
                  conf_.DeleteSrc, S->Key());
      }
      if (!takeLimit()) return;
      e_.c.Scanned->IncrTotal(1);

      if (D && S->Key() > D->Key()) {
        if (conf_.DeleteDst && !deleteFromDst(D)) return;
        D = nullptr;
      }
      if (!D) {
        while (auto d = dstQ_->Pop()) {
          if (!*d) {
            listingFailed();
            return;
          }
          if ((*d)->Key() >= S->Key()) {
            D = *d;
            break;
          }
          if (conf_.DeleteDst && !deleteFromDst(*d)) return;
        }
      }
      if (!D || S->Key() < D->Key()) {
        if (!push(S)) return;
        continue;
      }
      object::ObjectPtr dst = std::move(D);
      D = nullptr;
      switch (decide(*S, *dst, conf_)) {
        case Decision::Copy:
          if (!push(S)) return;
          break;
        case Decision::Compare:
          if (!push(std::make_shared<withSize>(S, kCompare))) return;
          break;
        case Decision::DeleteSource:
          if (!push(std::make_shared<withSize>(S, kDeleteSrc))) return;
          break;
        case Decision::CopyPerms:
          if (!push(std::make_shared<withFSize>(std::dynamic_pointer_cast<object::File>(S),
                                                kCopyPerms)))
            return;
          break;
        case Decision::Skip:
          // A moved directory goes once it is empty, even when the
          // destination's copy of it is newer (its time changes with every
          // file written into it).
          if (S->IsDir() && conf_.DeleteSrc && !conf_.Dry) e_.DeferDirDelete(S->Key());
          skipped();
          break;
      }
    }
  }

  Engine& e_;
  config_old::Config& conf_;
  TaskQueue& tasks_;
  object::ListStream srcQ_, dstQ_;
};

}  // namespace

Decision decide(const object::Object& S, const object::Object& D, const config_old::Config& conf) {
  int64_t st = object::UnixSeconds(S.Mtime()), dt = object::UnixSeconds(D.Mtime());
  if (conf.ForceUpdate) return Decision::Copy;
  if (conf.Update && dt < st) return Decision::Copy;
  if (!conf.Update && S.Size() != D.Size()) return Decision::Copy;
  if (conf.Update && st < dt) return Decision::Skip;
  if (conf.CheckAll) return Decision::Compare;
  // Moving deletes the source as already there; with the same time but
  // another size it is not, and is copied first.
  if (conf.DeleteSrc) return S.Size() != D.Size() ? Decision::Copy : Decision::DeleteSource;
  if (!conf.Perms) return Decision::Skip;
  if (needCopyPerms(S, D)) return Decision::CopyPerms;
  return Decision::Skip;
}

void produce(Engine& e, TaskQueue& tasks, object::ListStream srcQ, object::ListStream dstQ) {
  Producer(e, tasks, std::move(srcQ), std::move(dstQ)).Run();
}

Status startProducer(Engine& e, const std::shared_ptr<TaskQueue>& tasks,
                     const object::StoragePtr& src, const object::StoragePtr& dst) {
  const auto& conf = e.conf;
  LOG_INFO("Syncing from {} to {}", src->String(), dst->String());
  if (!conf.Start.empty()) LOG_INFO("first key: {:?}", conf.Start);
  if (!conf.End.empty()) LOG_INFO("last key: {:?}", conf.End);
  LOG_DEBUG("maxResults: {}, defaultPartSize: {}, maxBlock: {}", e.maxResults, kDefaultPartSize,
            kMaxBlock);

  // Patterns are compiled before anything starts: a bad one ends the run.
  // Filtering follows the patterns the command line parsed, whatever form
  // the option took; the rules in the raw arguments are only reported.
  bool filtering = !conf.Exclude.empty() || !conf.Include.empty();
  FilterSpec spec;
  if (filtering) {
    auto rules = parseIncludeRules(e.args);
    LOG_INFO("rules : {}+", FormatRules(rules));
    spec.include = std::make_shared<Matchers>(RegexpEngine(conf.Include, conf.Suffix));
    spec.exclude = std::make_shared<Matchers>(RegexpEngine(conf.Exclude, conf.Suffix));
    spec.suffix = conf.Suffix;
  }

  auto srcQ = ListAll(e, src, conf.Start, conf.End);
  if (!srcQ.ok()) return Wrapf(srcQ.status(), "list {}: {}", src->String(), srcQ.status());
  auto dstQ = ListAll(e, dst, conf.Start, conf.End);
  if (!dstQ.ok()) {
    srcQ.value()->Cancel();
    return Wrapf(dstQ.status(), "list {}: {}", dst->String(), dstQ.status());
  }
  object::ListStream s = srcQ.value(), d = dstQ.value();
  if (filtering) {
    size_t cap = static_cast<size_t>(e.maxResults);
    s = filter(e.tasks, s, spec, cap);
    d = filter(e.tasks, d, spec, cap);
  }
  if (!e.tasks.TryGo([&e, tasks, s, d] { produce(e, *tasks, s, d); })) {
    s->Cancel();
    d->Cancel();
    return utils::NoThread();
  }
  return Status();
}

}  // namespace velk::sync
