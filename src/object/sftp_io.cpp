// Reading and writing files of the SFTP store: pipelined ranged reads that
// return exactly the bytes asked for, and uploads that never leave a partial
// or missing file under the key.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "object/copy_pool.h"
#include "object/sftp.h"
#include "utils/log.h"

namespace velk::object {

namespace {

// About 512 KiB of reads in flight: below libssh's receive window, so the
// server never stalls on it, and enough to cover the round trip.
constexpr int kDefaultReadAhead = 16;
// 2 MiB of 64 KiB writes in flight: the window OpenSSH's sshd grants.
constexpr int kDefaultWriteAhead = 32;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A body that reads an open remote file through a window of read requests
// in flight. It holds its connection until it is closed: a session serves
// one operation at a time.
class SftpBody final : public Reader {
 public:
  SftpBody(SftpLease lease, std::string handle, std::string path, uint64_t off, uint64_t end,
           uint64_t sizeHint, uint32_t chunk, int ahead)
      : lease_(std::move(lease)),
        handle_(std::move(handle)),
        path_(std::move(path)),
        next_(off),
        end_(end),
        sizeHint_(sizeHint),
        chunk_(chunk),
        ahead_(ahead) {}
  ~SftpBody() override { Close(); }

  Result<size_t> Read(char* p, size_t n) override {
    if (closed_) return Status(Code::kClosed, "read of a closed body");
    if (!err_.ok()) return err_;
    if (n == 0 || ended_) return size_t{0};
    for (;;) {
      Status st = fill();
      if (!st.ok()) return setErr(st);
      if (inflight_.empty()) return size_t{0};
      Req& f = inflight_.front();
      if (f.done) {
        if (f.eof) {
          // The body ends here. Later requests lie past this end; should one
          // of them find bytes (the file grew meanwhile), they would follow
          // a gap, so their replies are dropped unread by Close.
          eofSeen_ = true;
          ended_ = true;
          inflight_.pop_front();
          return size_t{0};
        }
        size_t left = f.len - f.used;
        if (left == 0) {
          inflight_.pop_front();
          continue;
        }
        size_t k = std::min(n, left);
        std::memcpy(p, f.reply.body().data() + f.dataAt + f.used, k);
        f.used += k;
        if (f.used == f.len) inflight_.pop_front();
        return k;
      }
      st = receiveOne();
      if (!st.ok()) return setErr(st);
    }
  }

  Status Close() override {
    if (closed_) return Status();
    closed_ = true;
    sftp::Client& c = lease_.client();
    // Replies still on their way must be taken off the session before
    // anyone else uses it; the server's error for one read does not stop
    // the others' replies.
    while (!c.broken() && std::any_of(inflight_.begin(), inflight_.end(),
                                      [](const Req& r) { return !r.done; })) {
      (void)receiveOne();
    }
    inflight_.clear();
    if (!c.broken()) c.CloseNoWait(handle_);
    lease_.Release();
    return Status();
  }

 private:
  struct Req {
    uint32_t id = 0;
    uint64_t off = 0;
    uint32_t len = 0;  // asked for; after the reply, bytes received
    bool done = false;
    bool eof = false;
    sftp::Reply reply;  // holds the data at dataAt
    size_t dataAt = 0;
    size_t used = 0;
  };

  Status setErr(Status st) {
    err_ = st;
    return st;
  }

  // Keeps the window of requests full, cut at the range's end and at the
  // size seen when the file was opened (so that the last request ends there
  // and one more confirms the end of the file).
  Status fill() {
    sftp::Client& c = lease_.client();
    while (!eofSeen_ && static_cast<int>(inflight_.size()) < ahead_ && next_ < end_) {
      uint64_t len = std::min<uint64_t>(chunk_, end_ - next_);
      if (next_ < sizeHint_) len = std::min<uint64_t>(len, sizeHint_ - next_);
      auto id = c.SendRead(handle_, next_, static_cast<uint32_t>(len));
      if (!id.ok()) return id.status();
      Req r;
      r.id = *id;
      r.off = next_;
      r.len = static_cast<uint32_t>(len);
      inflight_.push_back(std::move(r));
      next_ += len;
    }
    return Status();
  }

  Status receiveOne() {
    sftp::Client& c = lease_.client();
    auto rep = c.Receive();
    if (!rep.ok()) return rep.status();
    auto it = std::find_if(inflight_.begin(), inflight_.end(),
                           [&](const Req& r) { return r.id == rep->id && !r.done; });
    if (it == inflight_.end()) {
      c.Abandon();
      return Errorf(Code::kNetwork, "sftp: unexpected reply {} while reading {}", rep->id, path_);
    }
    // Answered, even when the answer is an error: nothing more comes for it.
    it->done = true;
    bool eof = false;
    auto data = c.ReplyData(*rep, &eof, path_);
    if (!data.ok()) return data.status();
    if (eof) {
      it->eof = true;
      it->len = 0;
      return Status();
    }
    if (data->size() > it->len) {
      c.Abandon();
      return Errorf(Code::kNetwork, "sftp: the server sent {} bytes for a read of {} at {} of {}",
                    data->size(), it->len, it->off, path_);
    }
    const uint32_t asked = it->len;
    const uint64_t off = it->off;
    it->dataAt = static_cast<size_t>(data->data() - rep->body().data());
    it->len = static_cast<uint32_t>(data->size());
    it->reply = std::move(*rep);
    if (it->len < asked) {
      // A short reply (the server caps reads, or the file changed): ask for
      // the rest right behind it, so that the bytes stay in order.
      auto id = c.SendRead(handle_, off + it->len, asked - it->len);
      if (!id.ok()) return id.status();
      Req r;
      r.id = *id;
      r.off = off + it->len;
      r.len = asked - it->len;
      inflight_.insert(it + 1, std::move(r));
    }
    return Status();
  }

  SftpLease lease_;
  std::string handle_;
  std::string path_;
  uint64_t next_;
  uint64_t end_;
  uint64_t sizeHint_;
  uint32_t chunk_;
  int ahead_;
  bool eofSeen_ = false;
  bool ended_ = false;  // the end of the file was delivered
  bool closed_ = false;
  Status err_;
  std::deque<Req> inflight_;
};

}  // namespace

Result<Body> SftpStore::Get(const std::string& key, int64_t off, int64_t limit) {
  VELK_RETURN_IF_ERROR(checkSftpKey(key));
  if (off < 0) return Errorf(Code::kInvalid, "get {}: negative offset {}", key, off);
  const std::string path = pathOf(key);
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Get();
    if (!lease.ok()) return lease.status();
    sftp::Client& c = lease->client();
    // Open and stat travel together: one round trip.
    auto openId = c.SendOpen(path, sftp::kRead, sftp::Attrs{});
    Result<uint32_t> statId = openId.ok() ? c.SendStat(path) : openId;
    Status st = statId.status();
    Result<std::string> handle = st;
    Result<sftp::Attrs> attrs = st;
    for (int i = 0; st.ok() && i < 2; ++i) {
      auto rep = c.Receive();
      if (!rep.ok()) {
        st = rep.status();
        break;
      }
      if (rep->id == *openId) {
        handle = c.ReplyHandle(*rep, "open", path);
      } else if (rep->id == *statId) {
        attrs = c.ReplyAttrs(*rep, "stat", path);
      } else {
        c.Abandon();
        st = Errorf(Code::kNetwork, "sftp: unexpected reply {} to open {}", rep->id, path);
      }
    }
    if (st.ok() && !handle.ok()) st = handle.status();
    if (st.ok() && !attrs.ok()) st = attrs.status();
    if (!st.ok()) {
      if (handle.ok() && !c.broken()) c.CloseNoWait(*handle);
      if (attempt < 2 && lease->reused() && c.broken()) continue;
      return st;
    }
    if (attrs->isDir()) {
      c.CloseNoWait(*handle);
      return Body(std::make_unique<BytesReader>());
    }
    uint64_t sizeNow = (attrs->flags & sftp::kAttrSize) ? attrs->size : UINT64_MAX;
    if (limit > 0 && static_cast<uint64_t>(off) >= sizeNow) {
      // A range that starts at the end has nothing to give (as one read
      // there would say).
      c.CloseNoWait(*handle);
      return Wrapf(ErrEndOfData(), "read {}: EOF", path);
    }
    uint64_t end = limit > 0 ? static_cast<uint64_t>(off) + static_cast<uint64_t>(limit) : UINT64_MAX;
    uint64_t sizeHint = sizeNow;
    int ahead = opts_.readAhead > 0 ? opts_.readAhead : kDefaultReadAhead;
    return Body(std::make_unique<SftpBody>(std::move(*lease), std::move(*handle), path,
                                           static_cast<uint64_t>(off), end, sizeHint, readChunk_,
                                           ahead));
  }
}

// ---- Put ----

Status SftpStore::Put(const std::string& key, Reader& in) {
  VELK_RETURN_IF_ERROR(checkSftpKey(key));
  const std::string path = pathOf(key);
  if (!key.empty() && key.back() == '/') {
    return withConn(true, [&](sftp::Client& c) { return sftpMkdirAll(c, path); });
  }
  if (key.empty() && !ep_.root.empty() && ep_.root.back() == '/') {
    return withConn(true, [&](sftp::Client& c) { return sftpMkdirAll(c, path); });
  }
  auto lease = pool_->Get();
  if (!lease.ok()) return lease.status();
  Status st = putFile(lease->client(), path, in);
  return st;
}

Status SftpStore::putFile(sftp::Client& c, const std::string& path, Reader& in) {
  size_t slash = path.rfind('/');
  const std::string dirPrefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = path.substr(dirPrefix.size());
  if (base.empty() || base == "." || base == "..") {
    return Errorf(Code::kInvalid, "put {}: not a file name", path);
  }
  const std::string tmp = dirPrefix + makeSftpTempName(base, nowSeconds(), false);

  // A fresh name, created exclusively: no user's file is ever opened here.
  const uint32_t flags = sftp::kWrite | sftp::kCreate | sftp::kExcl | sftp::kTrunc;
  auto h = c.Open(tmp, flags, sftp::Attrs{});
  if (!h.ok() && IsNotExist(h.status()) && !c.broken()) {
    std::string dir = dirPrefix.empty() ? "." : dirPrefix;
    VELK_RETURN_IF_ERROR(sftpMkdirAll(c, dir));
    h = c.Open(tmp, flags, sftp::Attrs{});
  }
  if (!h.ok()) return h.status();

  // Pipelined writes: up to `ahead` requests in flight, each checked.
  const int ahead = opts_.writeAhead > 0 ? opts_.writeAhead : kDefaultWriteAhead;
  const size_t chunk = writeChunk_;
  auto copyBuf = copyBufferPool().Get();
  uint64_t off = 0;
  int inflight = 0;
  Status werr;   // first write failure reported by the server
  Status rerr;   // failure reading the body
  uint32_t closeId = 0;  // set once the close is on its way behind the writes
  Status cst;            // the close's result
  auto takeReply = [&]() -> Status {
    auto rep = c.Receive();
    if (!rep.ok()) return rep.status();
    if (closeId != 0 && rep->id == closeId) {
      cst = c.ReplyStatus(*rep, "close", tmp);
      closeId = 0;
      return c.broken() ? cst : Status();
    }
    --inflight;
    Status s = c.ReplyStatus(*rep, "write", tmp);
    if (!s.ok() && werr.ok()) werr = s;
    return c.broken() ? s : Status();
  };
  for (;;) {
    // Fill one request from the body through the pooled copy buffer; the
    // request is built in place once the window has room for it.
    while (inflight >= ahead && werr.ok()) {
      Status s = takeReply();
      if (!s.ok()) return s;  // the session broke; the temporary file stays for cleanup
    }
    if (!werr.ok()) break;
    std::string& pkt = c.BeginWrite(*h, off);
    size_t n = 0;
    bool eof = false;
    while (n < chunk) {
      size_t want = std::min(chunk - n, copyBuf.size());
      auto r = in.Read(copyBuf.data(), want);
      if (!r.ok()) {
        if (IsEndOfData(r.status())) {
          eof = true;
          break;
        }
        rerr = r.status();
        break;
      }
      if (*r == 0) {
        eof = true;
        break;
      }
      pkt.append(copyBuf.data(), *r);
      n += *r;
    }
    if (!rerr.ok()) break;
    if (n > 0) {
      auto id = c.EndWrite();
      if (!id.ok()) return id.status();
      ++inflight;
      off += n;
    }
    if (eof) break;
  }
  // The close travels right behind the writes: the server handles the
  // requests of one handle in order.
  auto cid = c.SendClose(*h);
  if (!cid.ok()) return cid.status();
  closeId = *cid;
  while (inflight > 0 || closeId != 0) {
    Status s = takeReply();
    if (!s.ok()) return s;
  }
  Status failed = !rerr.ok() ? rerr : (!werr.ok() ? werr : cst);
  if (!failed.ok()) {
    c.Remove(tmp);
    return failed;
  }

  if (c.hasPosixRename() && opts_.usePosixRename) {
    Status rn = c.PosixRename(tmp, path);
    if (!rn.ok() && !c.broken()) c.Remove(tmp);
    return rn;
  }
  // Without an atomic replace: a plain rename works when nothing is there;
  // otherwise the old file is set aside under a fresh name, the new one
  // moved in, and the old one restored if that fails.
  Status rn = c.Rename(tmp, path);
  if (rn.ok() || c.broken()) return rn;
  auto existing = c.LStat(path);
  if (!existing.ok() || existing->isDir()) {
    if (!c.broken()) c.Remove(tmp);
    return rn;
  }
  const std::string aside = dirPrefix + makeSftpTempName(base, nowSeconds(), true);
  Status mv = c.Rename(path, aside);
  if (!mv.ok()) {
    if (!c.broken()) c.Remove(tmp);
    return mv;
  }
  Status in2 = c.Rename(tmp, path);
  if (!in2.ok()) {
    Status back = c.Rename(aside, path);
    if (!back.ok()) {
      LOG_ERROR("put {}: the previous file could not be put back and is kept as {}: {}", path,
                aside, back.message());
    }
    if (!c.broken()) c.Remove(tmp);
    return in2;
  }
  Status rm = c.Remove(aside);
  if (!rm.ok()) LOG_WARN("put {}: removing the previous file {}: {}", path, aside, rm.message());
  return Status();
}

}  // namespace velk::object
