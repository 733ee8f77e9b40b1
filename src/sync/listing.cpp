// Ordered listing: the relay over a store's stream and the pager.
#include "sync/listing.h"

#include <chrono>
#include <optional>

#include "utils/log.h"
#include "utils/retry.h"

namespace velk::sync {

namespace {

using Clock = std::chrono::steady_clock;
// Counts repeats after a first failed call, so one page is requested at most 4 times, with at
// least 300 ms of pauses in between.
constexpr int kPageRetries = 3;
constexpr auto kPageRetryPause = std::chrono::milliseconds(100);

// Keys must strictly increase: the merge decides deletions from the order.
class OrderCheck {
 public:
  // `last` carries the start key when ListAll has already found it, so the first listed key is
  // checked against it too; without it any first key passes.
  explicit OrderCheck(std::optional<std::string> last) : last_(std::move(last)) {}
  bool Accept(const std::string& key, const std::string& marker) {
    // Equality fails as well: after "a", "b" a second "b" is refused. std::string compares bytes,
    // so "Z" sorts before "a", and a store that sorts by locale would be rejected here.
    if (last_ && key <= *last_) {
      LOG_ERROR("The keys are out of order: marker {:?}, last {:?} current {:?}", marker, *last_,
                key);
      return false;
    }
    last_ = key;
    return true;
  }

 private:
  std::optional<std::string> last_;
};

// Forwards a store's own stream and stops at the first key past `end`. Unlike the pager it does
// not strip a repeated start key: if ListAll has already queued that key, seeing it again counts
// as out of order.
void relay(object::ListStream from, object::ListStream out, std::string end,
           std::optional<std::string> last) {
  OrderCheck order(std::move(last));
  while (auto o = from->Pop()) {
    const auto& obj = *o;
    if (obj) {
      // An empty `end` has to be tested first, since every non-empty key compares greater than "".
      if (!end.empty() && obj->Key() > end) break;
      if (!order.Accept(obj->Key(), "")) {
        out->Push(nullptr);
        break;
      }
    }
    // A null entry skips the checks above and is passed on as the failure marker; the loop then
    // runs on until the store's stream ends.
    if (!out->Push(obj)) break;
  }
  // Ending early (end key, bad order, consumer gone) must also end the
  // store's own listing task.
  from->Cancel();
  out->Close();
}

// Each round pushes one page, then fetches the next from the last key. With keys a, b, c and pages
// of 2 from a store that repeats the marker: [a, b], then [b, c] gives c, then [c] becomes empty
// and ends the listing.
void pager(Engine& e, object::StoragePtr store, object::ListStream out, std::string start,
           std::string end, std::vector<object::ObjectPtr> page, std::optional<std::string> last) {
  OrderCheck order(std::move(last));
  std::string marker = start;
  // A store may return the marker itself first.
  bool dropMarker = !start.empty();
  for (;;) {
    if (dropMarker && !page.empty() && page[0] && page[0]->Key() == marker) {
      page.erase(page.begin());
    }
    // Only an empty page marks the end; a page shorter than maxResults still leads to another
    // request.
    if (page.empty()) break;
    for (size_t i = 0; i < page.size(); ++i) {
      const auto& obj = page[i];
      if (!obj) continue;
      if (!order.Accept(obj->Key(), marker)) {
        out->Push(nullptr);
        out->Close();
        return;
      }
      if (!end.empty() && obj->Key() > end) {
        out->Close();
        return;
      }
      if (!out->Push(obj)) {
        out->Close();
        return;
      }
    }
    if (!page.back() || page.back()->Key().empty()) break;
    marker = page.back()->Key();
    dropMarker = true;
    LOG_DEBUG("Continue listing objects from {} marker {:?}", store->String(), marker);
    auto t0 = Clock::now();
    auto r = store->List("", marker, "", e.maxResults);
    for (int retry = 0; !r.ok() && retry < kPageRetries; ++retry) {
      // A failed List may repeat for a consumer that has left, so cancellation cuts the retries
      // short.
      if (out->cancelled()) break;
      LOG_WARN("Fail to list: {}, retry again", r.status());
      utils::SleepFor(kPageRetryPause);
      r = store->List("", marker, "", e.maxResults);
    }
    if (!r.ok()) {
      out->Push(nullptr);
      LOG_ERROR("Fail to list after {}: {}", marker, r.status());
      break;
    }
    page = std::move(r.value());
    LOG_DEBUG("Found {} object from {} in {}", page.size(), store->String(), Since(t0));
  }
  out->Close();
}

}  // namespace

Result<object::ListStream> ListAll(Engine& e, const object::StoragePtr& store,
                                   const std::string& start, const std::string& end) {
  LOG_DEBUG("Iterating objects from {} start {:?}", store->String(), start);
  // The start key is pushed below before the caller holds the queue, so the capacity must leave
  // room for it.
  auto out = std::make_shared<object::ListQueue>(static_cast<size_t>(e.maxResults) * 10);
  std::optional<std::string> last;
  if (!start.empty()) {
    auto t0 = Clock::now();
    auto h = store->Head(start);
    if (h.ok() && h.value()) {
      LOG_DEBUG("Found start key: {} from {} in {}", start, store->String(), Since(t0));
      if (end.empty() || start <= end) out->Push(h.value());
      // Set even when the start key lies past `end` and was not queued.
      last = h.value()->Key();
    } else if (!h.ok() && !IsNotExist(h.status())) {
      // The listing below begins after the start key: a start key that
      // could not be looked at would be missing from it, and taken as
      // absent by the merge (deleting it at the other side).
      return Wrapf(h.status(), "head {}: {}", start, h.status());
    }
  }

  auto stream = store->ListAll("", start);
  if (stream.ok()) {
    // Captured by value because the task outlives this call.
    if (!e.tasks.TryGo([from = stream.value(), out, end, last] { relay(from, out, end, last); })) {
      stream.value()->Cancel();
      return utils::NoThread();
    }
    return out;
  }
  // Only "not supported" leads to paging; any other error is returned to the caller.
  if (!IsNotSupported(stream.status())) return stream.status();

  LOG_DEBUG("Listing objects from {} marker {:?}", store->String(), start);
  auto t0 = Clock::now();
  // Fetched in the caller's thread, so a failure here comes back as a status, without retries,
  // instead of as a marker in the queue.
  auto first = store->List("", start, "", e.maxResults);
  if (!first.ok()) {
    LOG_ERROR("Can't list {}: {}", store->String(), first.status());
    return first.status();
  }
  LOG_DEBUG("Found {} object from {} in {}", first.value().size(), store->String(), Since(t0));
  // `e` is held by reference and must outlive the task; `mutable` lets the page be moved out of
  // the closure.
  if (!e.tasks.TryGo([&e, store, out, start, end, page = std::move(first.value()), last]() mutable {
        pager(e, store, out, start, end, std::move(page), last);
      })) {
    return utils::NoThread();
  }
  return out;
}

}  // namespace velk::sync
