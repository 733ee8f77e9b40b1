// Content comparison of one object at both stores, in parallel parts for
// large objects.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "sync/worker.h"
#include "utils/log.h"

namespace velk::sync {

namespace {

using Clock = std::chrono::steady_clock;
// Decides whether an object has the same bytes at both stores, with retries. checkSum repeats
// doCheckSum on errors, and doCheckSum runs compareRange once for a small object or once per part
// for a large one, each run holding a slot of the engine's semaphore. A mismatch travels up as a
// status with exactly this message, which doCheckSum turns into false; wrapping that status on the
// way would make it look like a failure.
const char* const kNotEqual = "bytes not equal";

Status compareRange(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                    const std::string& key, int64_t off, int64_t len, const utils::Abort* abort) {
  e.WaitTokens(len);
  if (abort) {
    if (!e.sem.Acquire(*abort)) return Status(Code::kAborted, "aborted");
  } else {
    e.sem.Acquire();
  }
  // From here the guard owns the slot taken above, so each return below gives it back.
  utils::SlotGuard slot = utils::SlotGuard::Adopt(&e.sem);
  auto a = src->Get(key, off, len);
  if (!a.ok()) return Wrapf(a.status(), "src get: {}", a.status());
  Body srcBody = std::move(a.value());
  auto b = dst->Get(key, off, len);
  if (!b.ok()) {
    srcBody->Close();
    return Wrapf(b.status(), "dest get: {}", b.status());
  }
  Body dstBody = std::move(b.value());
  auto bufA = e.pool.Get();
  auto bufB = e.pool.Get();
  Status st;
  // A mismatch or a short read ends the loop but still reaches the two Close calls. With len 0
  // nothing is read and the range counts as equal once both Gets succeed.
  for (int64_t left = len; left > 0 && st.ok();) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kCompareReadSize));
    auto na = ReadFull(*srcBody, bufA.data(), want);
    if (!na.ok() || na.value() != want) {
      Status err = na.ok() ? Status(Code::kIO, "unexpected EOF") : na.status();
      st = Wrapf(err, "src read: {}", err);
      break;
    }
    auto nb = ReadFull(*dstBody, bufB.data(), want);
    if (!nb.ok() || nb.value() != want) {
      Status err = nb.ok() ? Status(Code::kIO, "unexpected EOF") : nb.status();
      st = Wrapf(err, "dest read: {}", err);
      break;
    }
    if (std::memcmp(bufA.data(), bufB.data(), want) != 0) st = Status(Code::kInvalid, kNotEqual);
    left -= static_cast<int64_t>(want);
  }
  srcBody->Close();
  dstBody->Close();
  return st;
}

}  // namespace

// Compares only the first size bytes, so a longer object at either store is not noticed here; the
// sizes have to be matched elsewhere.
Result<bool> doCheckSum(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                        const std::string& key, int64_t size) {
  Status st;
  if (size < kMaxBlock) {
    st = compareRange(e, src, dst, key, 0, size, nullptr);
  } else {
    // Rounds up, so a size of two and a half parts gives three, the last one cut short by the
    // std::min below.
    int64_t count = (size + kDefaultPartSize - 1) / kDefaultPartSize;
    // Shared by the parts, so that one still waiting for a slot can give up when the run is
    // aborted.
    utils::Abort abort(&e.sem);
    st = RunParts(count, e.sem.total(), abort, [&](int64_t i) {
      int64_t off = i * kDefaultPartSize;
      return compareRange(e, src, dst, key, off, std::min(kDefaultPartSize, size - off), &abort);
    });
  }
  if (st.ok()) return true;
  if (st.message() == kNotEqual) return false;
  return st;
}

Result<bool> checkSum(Engine& e, const object::StoragePtr& src, const object::StoragePtr& dst,
                      const std::string& key, int64_t size) {
  auto t0 = Clock::now();
  bool equal = false;
  Status st = tryN(kAttempts, [&]() -> Status {
    auto r = doCheckSum(e, src, dst, key, size);
    if (!r.ok()) return r.status();
    // A mismatch is an answer and not an error: the attempt returns success, so differing objects
    // are not compared again.
    equal = r.value();
    return Status();
  });
  if (!st.ok()) {
    LOG_ERROR("Failed to check {} in {}: {}", key, Since(t0), st);
    return st;
  }
  // Counted once after the attempts succeed, with the full size even when a mismatch ended the
  // comparison early.
  e.c.CheckedBytes->Incr(size);
  if (equal) {
    LOG_DEBUG("Checked {} OK (and equal) in {},", key, Since(t0));
  } else {
    LOG_WARN("Checked {} OK (but NOT equal) in {},", key, Since(t0));
  }
  return equal;
}

}  // namespace velk::sync
