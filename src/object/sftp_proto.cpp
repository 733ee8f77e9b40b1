// The SFTP version 3 client: packet framing, the attribute codec, plain
// requests and the pipelining primitives.
#include "object/sftp_proto.h"

#include <fmt/format.h>

#include <cstring>

namespace velk::object::sftp {

namespace {

// Replies larger than this are a broken or hostile server, not data.
constexpr uint32_t kMaxReply = 4u << 20;

// Covers codes 0 to 8; a higher one, such as 9, becomes SSH_FX_UNKNOWN, so the number itself does
// not show up in the error.
const char* codeName(uint32_t code) {
  switch (code) {
    case kOK: return "SSH_FX_OK";
    case kEOF: return "SSH_FX_EOF";
    case kNoSuchFile: return "SSH_FX_NO_SUCH_FILE";
    case kPermissionDenied: return "SSH_FX_PERMISSION_DENIED";
    case kFailure: return "SSH_FX_FAILURE";
    case kBadMessage: return "SSH_FX_BAD_MESSAGE";
    case kNoConnection: return "SSH_FX_NO_CONNECTION";
    case kConnectionLost: return "SSH_FX_CONNECTION_LOST";
    case kOpUnsupported: return "SSH_FX_OP_UNSUPPORTED";
    default: return "SSH_FX_UNKNOWN";
  }
}

// Fallback wording for servers that send no message. kOK and kNoSuchFile have no case because
// ReplyStatus and statusError return before they need a text for them.
const char* codeText(uint32_t code) {
  switch (code) {
    case kEOF: return "end of file";
    case kPermissionDenied: return "permission denied";
    case kFailure: return "failure";
    case kBadMessage: return "bad message";
    case kNoConnection: return "no connection";
    case kConnectionLost: return "connection lost";
    case kOpUnsupported: return "operation unsupported";
    default: return "unknown error";
  }
}

// Starts a packet: room for the length, the type and the request id.
std::string& begin(std::string& b, uint8_t type, uint32_t id) {
  // The callers pass wbuf_, so starting a packet wipes the one before it: one request must be sent
  // before the next is begun.
  b.clear();
  b.append(4, '\0');
  b.push_back(static_cast<char>(type));
  putU32(b, id);
  return b;
}

}  // namespace

void putU32(std::string& b, uint32_t v) {
  // Big-endian by shifts, whatever the host's byte order. Each cast keeps the low 8 bits: for
  // 0x01020304, v >> 16 is 0x0102 and yields 0x02.
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  b.append(c, 4);
}

void putU64(std::string& b, uint64_t v) {
  putU32(b, static_cast<uint32_t>(v >> 32));
  putU32(b, static_cast<uint32_t>(v));
}

void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

void putAttrs(std::string& b, const Attrs& a) {
  // The extended bit is masked because no extended pairs are written below; with it set, the
  // server would expect a pair count that never comes. Attrs decoded from a reply can therefore be
  // passed back in.
  putU32(b, a.flags & ~kAttrExtended);
  if (a.flags & kAttrSize) putU64(b, a.size);
  if (a.flags & kAttrUidGid) {
    putU32(b, a.uid);
    putU32(b, a.gid);
  }
  if (a.flags & kAttrPerms) putU32(b, a.permissions);
  if (a.flags & kAttrTimes) {
    putU32(b, a.atime);
    putU32(b, a.mtime);
  }
}

// The getters check the remaining bytes before touching the output, so a failed read of a single
// value leaves *v as it was.
bool Decoder::u8(uint8_t* v) {
  if (remaining() < 1) return false;
  *v = static_cast<uint8_t>(b_[pos_++]);
  return true;
}

bool Decoder::u32(uint32_t* v) {
  if (remaining() < 4) return false;
  // Read as unsigned: a plain char of 0x80 or more could be negative, and the brace conversion to
  // uint32_t is meant for unsigned bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
  *v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  pos_ += 4;
  return true;
}

bool Decoder::u64(uint64_t* v) {
  uint32_t hi = 0, lo = 0;
  // If only the high half is present, the cursor has already moved 4 bytes. Callers give up on the
  // packet after a failed getter and do not retry.
  if (!u32(&hi) || !u32(&lo)) return false;
  *v = (uint64_t{hi} << 32) | lo;
  return true;
}

bool Decoder::str(std::string_view* v) {
  uint32_t n = 0;
  // Comparing n with what remains, not pos_ + n with the size, means a huge length cannot wrap
  // around and pass.
  if (!u32(&n) || remaining() < n) return false;
  *v = b_.substr(pos_, n);
  // The view points into the packet's bytes without a copy, so it is good only as long as the
  // Reply that holds them.
  pos_ += n;
  return true;
}

bool Decoder::attrs(Attrs* a) {
  *a = Attrs{};
  // The flags decide which fields follow, in the same order as putAttrs writes them. Fields whose
  // flag is clear keep the zero from the reset above.
  if (!u32(&a->flags)) return false;
  if ((a->flags & kAttrSize) && !u64(&a->size)) return false;
  if ((a->flags & kAttrUidGid) && (!u32(&a->uid) || !u32(&a->gid))) return false;
  if ((a->flags & kAttrPerms) && !u32(&a->permissions)) return false;
  if ((a->flags & kAttrTimes) && (!u32(&a->atime) || !u32(&a->mtime))) return false;
  // The pairs are dropped but must be walked: in a directory batch the next entry starts right
  // after them. A false count ends at the first str that runs out of bytes.
  if (a->flags & kAttrExtended) {
    uint32_t n = 0;
    if (!u32(&n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view k, v;
      if (!str(&k) || !str(&v)) return false;
    }
  }
  return true;
}

Status statusError(uint32_t code, std::string_view serverText, std::string_view op,
                   std::string_view path) {
  // Callers get the shared not-exist error, without the server's text, the operation or the path.
  if (code == kNoSuchFile) return ErrNotExist();
  std::string text(serverText.empty() ? codeText(code) : serverText);
  // The text comes from the server and ends up in log lines, so control characters such as
  // newlines become spaces. Bytes from 0x80 up stay, which keeps UTF-8 intact.
  for (auto& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return Errorf(Code::kRemote, "sftp: {} {}: {} ({})", op, path, text, codeName(code));
}

// rbuf_ keeps this size for good. It holds at most 3 leftover bytes plus one read of up to 4096,
// so it never has to grow.
Client::Client(std::unique_ptr<Transport> t) : t_(std::move(t)), rbuf_(8192) {}

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    // The buffer has one owner: free the one held, take the other's, then empty the source so that
    // its destructor frees nothing.
    if (buf_.data != nullptr) utils::Free(buf_);
    type = o.type;
    id = o.id;
    buf_ = o.buf_;
    len_ = o.len_;
    o.buf_ = utils::PoolBuffer{};
    o.len_ = 0;
  }
  return *this;
}

Reply::~Reply() {
  if (buf_.data != nullptr) utils::Free(buf_);
}

Status Client::fail(Status s) {
  // Nothing in Client clears this again. It is for stream and protocol faults only; an ordinary
  // error status from the server leaves the session usable.
  broken_ = true;
  return s;
}

Status Client::send(std::string& packet) {
  if (broken_) return Status(Code::kNetwork, "sftp: session is broken");
  // The length leaves out its own 4 bytes. An OPENDIR for "/a" is 4 + 1 + 4 + 4 + 2 = 15 bytes, so
  // n is 11.
  uint32_t n = static_cast<uint32_t>(packet.size() - 4);
  packet[0] = static_cast<char>(n >> 24);
  packet[1] = static_cast<char>(n >> 16);
  packet[2] = static_cast<char>(n >> 8);
  packet[3] = static_cast<char>(n);
  Status st = t_->Write(packet.data(), packet.size());
  // Part of the packet may already be on the stream, so the server could no longer find where the
  // next one starts.
  if (!st.ok()) return fail(st);
  return Status();
}

Result<Reply> Client::Receive() {
  for (;;) {
    auto r = receiveRaw();
    if (!r.ok()) return r;
    auto it = std::find(ignored_.begin(), ignored_.end(), r->id);
    if (it == ignored_.end()) return r;
    // Each id is answered once, so it leaves the list here. The reply is freed unread, even if it
    // reports an error.
    ignored_.erase(it);
  }
}

Result<Reply> Client::receiveRaw() {
  if (broken_) return Status(Code::kNetwork, "sftp: session is broken");
  // Small reads gather many short replies at once; the payload of a large
  // reply goes from the channel straight into its own buffer.
  while (rend_ - rbeg_ < 4) {
    // Fewer than 4 bytes are left at this point. Moving them to the front makes room for a full
    // read behind them.
    if (rbeg_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
      rend_ -= rbeg_;
      rbeg_ = 0;
    }
    auto n = t_->Read(rbuf_.data() + rend_, std::min<size_t>(4096, rbuf_.size() - rend_));
    if (!n.ok()) return fail(n.status());
    rend_ += *n;
  }
  uint32_t len = 0;
  Decoder(std::string_view(rbuf_.data() + rbeg_, 4)).u32(&len);
  // Type and id take 5 bytes; a smaller length would make len - 5 below wrap around. The upper
  // bound is checked before the allocation, which trusts this number for its size.
  if (len < 5 || len > kMaxReply) {
    return fail(Errorf(Code::kNetwork, "sftp: bad reply length {} from the server", len));
  }
  rbeg_ += 4;
  utils::PoolBuffer pb = utils::Alloc(len);
  // Bytes beyond this packet stay in rbuf_ for the next call. For a reply of 32777 bytes and a
  // first read of 4096, have is 4092 and the other 28685 are read straight into pb.
  size_t have = std::min<size_t>(rend_ - rbeg_, len);
  std::memcpy(pb.data, rbuf_.data() + rbeg_, have);
  rbeg_ += have;
  if (rbeg_ == rend_) rbeg_ = rend_ = 0;
  while (have < len) {
    auto n = t_->Read(pb.data + have, len - have);
    if (!n.ok()) {
      // No Reply owns pb yet, so this path has to free it by hand.
      utils::Free(pb);
      return fail(n.status());
    }
    have += *n;
  }
  Reply r;
  Decoder d(std::string_view(pb.data, len));
  // Neither getter can fail, since len is at least 5. From the assignment of buf_ on, the Reply
  // frees the buffer.
  d.u8(&r.type);
  d.u32(&r.id);
  r.buf_ = pb;
  r.len_ = len - 5;
  return r;
}

Result<Reply> Client::call(std::string& packet, uint32_t id) {
  // No pipelined request may be outstanding here, as its reply could come first and break the
  // session. Closes from CloseNoWait are fine, because Receive skips their replies.
  VELK_RETURN_IF_ERROR(send(packet));
  auto r = Receive();
  if (!r.ok()) return r.status();
  // Plain calls run one at a time, so any other id is a protocol fault.
  if (r->id != id) {
    return fail(Errorf(Code::kNetwork, "sftp: reply for request {} while waiting for {}", r->id, id));
  }
  return r;
}

Status Client::ReplyStatus(const Reply& r, std::string_view op, std::string_view path) {
  if (r.type != kFxpStatus) {
    return fail(Errorf(Code::kNetwork, "sftp: {} {}: unexpected reply type {}", op, path, r.type));
  }
  Decoder d(r.body());
  uint32_t code = 0;
  if (!d.u32(&code)) return fail(Status(Code::kNetwork, "sftp: short status reply"));
  if (code == kOK) return Status();
  std::string_view msg;
  // The result is ignored on purpose: when the message is missing, msg stays empty and statusError
  // uses its own text.
  d.str(&msg);
  return statusError(code, msg, op, path);
}

Result<std::string_view> Client::ReplyData(const Reply& r, bool* eof, std::string_view path) {
  *eof = false;
  if (r.type == kFxpStatus) {
    Decoder d(r.body());
    uint32_t code = 0;
    // End of file is a normal outcome, told apart from an empty DATA reply only by *eof.
    if (d.u32(&code) && code == kEOF) {
      *eof = true;
      return std::string_view();
    }
    Status st = ReplyStatus(r, "read", path);
    // OK carries no bytes, so it does not answer a read. The reply no longer fits the request and
    // the session is given up.
    if (st.ok()) return fail(Status(Code::kNetwork, "sftp: read answered with a bare OK status"));
    return st;
  }
  if (r.type != kFxpData) {
    return fail(Errorf(Code::kNetwork, "sftp: read {}: unexpected reply type {}", path, r.type));
  }
  Decoder d(r.body());
  std::string_view data;
  if (!d.str(&data)) return fail(Status(Code::kNetwork, "sftp: short data reply"));
  // A view into r's buffer: the caller must use or copy the bytes before r is destroyed or
  // assigned to.
  return data;
}

Result<std::string> Client::ReplyHandle(const Reply& r, std::string_view op, std::string_view path) {
  if (r.type == kFxpHandle) {
    Decoder d(r.body());
    std::string_view h;
    if (!d.str(&h) || h.size() > 256) return fail(Status(Code::kNetwork, "sftp: bad handle reply"));
    // Copied, because the handle is needed long after the reply is gone. It is opaque and may hold
    // any bytes.
    return std::string(h);
  }
  Status st = ReplyStatus(r, op, path);
  if (st.ok()) return fail(Errorf(Code::kNetwork, "sftp: {} answered with a bare OK status", op));
  return st;
}

Result<Attrs> Client::ReplyAttrs(const Reply& r, std::string_view op, std::string_view path) {
  if (r.type == kFxpAttrs) {
    Decoder d(r.body());
    Attrs a;
    if (!d.attrs(&a)) return fail(Status(Code::kNetwork, "sftp: bad attributes reply"));
    return a;
  }
  Status st = ReplyStatus(r, op, path);
  if (st.ok()) return fail(Errorf(Code::kNetwork, "sftp: {} answered with a bare OK status", op));
  return st;
}

Status Client::statusCall(std::string& packet, uint32_t id, std::string_view op,
                          std::string_view path) {
  auto r = call(packet, id);
  if (!r.ok()) return r.status();
  return ReplyStatus(*r, op, path);
}

Result<std::string> Client::handleCall(std::string& packet, uint32_t id, std::string_view op,
                                       std::string_view path) {
  auto r = call(packet, id);
  if (!r.ok()) return r.status();
  return ReplyHandle(*r, op, path);
}

Status Client::Init() {
  std::string& b = wbuf_;
  b.clear();
  // Built by hand because INIT has no request id: the version number stands where begin would put
  // one. For the same reason the answer is taken with Receive, not call.
  b.append(4, '\0');
  b.push_back(static_cast<char>(kFxpInit));
  putU32(b, 3);
  VELK_RETURN_IF_ERROR(send(b));
  auto r = Receive();
  if (!r.ok()) return r.status();
  if (r->type != kFxpVersion) {
    return fail(Errorf(Code::kNetwork, "sftp: the server answered the version request with type {}",
                       r->type));
  }
  // The VERSION packet carries the version where other replies carry an id.
  if (r->id < 3) return fail(Errorf(Code::kNetwork, "sftp: server speaks version {}", r->id));
  Decoder d(r->body());
  while (d.remaining() > 0) {
    std::string_view name, data;
    // A malformed tail only ends the scan; extensions found before it still count.
    if (!d.str(&name) || !d.str(&data)) break;
    if (name == "posix-rename@openssh.com" && data == "1") posixRename_ = true;
    if (name == "limits@openssh.com" && data == "1") limits_ = true;
  }
  if (limits_) {
    uint32_t id = nextId();
    begin(b, kFxpExtended, id);
    putString(b, "limits@openssh.com");
    auto lr = call(b, id);
    if (!lr.ok()) return lr.status();
    // A server that refuses the request does not fail Init: both limits stay 0, which means
    // unknown.
    if (lr->type == kFxpExtendedReply) {
      Decoder ld(lr->body());
      uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
      // The fields have no tags, so maxPacket must be read to reach the two in use. Nothing is
      // stored unless all four are there.
      if (ld.u64(&maxPacket) && ld.u64(&maxRead) && ld.u64(&maxWrite) && ld.u64(&maxHandles)) {
        maxRead_ = maxRead;
        maxWrite_ = maxWrite;
      }
    }
  }
  return Status();
}

Result<Attrs> Client::attrsCall(uint8_t type, const std::string& arg, std::string_view op) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, type, id);
  putString(b, arg);
  auto r = call(b, id);
  if (!r.ok()) return r.status();
  return ReplyAttrs(*r, op, arg);
}

Result<Attrs> Client::Stat(const std::string& path) { return attrsCall(kFxpStat, path, "stat"); }
Result<Attrs> Client::LStat(const std::string& path) { return attrsCall(kFxpLstat, path, "lstat"); }

Status Client::SetStat(const std::string& path, const Attrs& a) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpSetstat, id);
  putString(b, path);
  // Only the fields whose flags are set in a are sent, so the others are left out of the request.
  putAttrs(b, a);
  return statusCall(b, id, "setstat", path);
}

Result<std::string> Client::Open(const std::string& path, uint32_t pflags, const Attrs& a) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpOpen, id);
  putString(b, path);
  putU32(b, pflags);
  putAttrs(b, a);
  return handleCall(b, id, "open", path);
}

Result<std::string> Client::OpenDir(const std::string& path) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpOpendir, id);
  putString(b, path);
  return handleCall(b, id, "opendir", path);
}

Result<bool> Client::ReadDir(const std::string& handle, std::vector<NameEntry>* out) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpReaddir, id);
  putString(b, handle);
  auto r = call(b, id);
  if (!r.ok()) return r.status();
  if (r->type == kFxpStatus) {
    Decoder d(r->body());
    uint32_t code = 0;
    // The regular end of a listing, so it is checked before ReplyStatus would turn it into an
    // error.
    if (d.u32(&code) && code == kEOF) return false;
    Status st = ReplyStatus(*r, "readdir", "(open directory)");
    if (st.ok()) return fail(Status(Code::kNetwork, "sftp: readdir answered with a bare OK status"));
    return st;
  }
  if (r->type != kFxpName) {
    return fail(Errorf(Code::kNetwork, "sftp: readdir: unexpected reply type {}", r->type));
  }
  Decoder d(r->body());
  uint32_t count = 0;
  if (!d.u32(&count)) return fail(Status(Code::kNetwork, "sftp: short name reply"));
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, longname;
    NameEntry e;
    // longname is decoded only to get past it to the attributes. Entries appended before a short
    // one stay in *out; ReadDirAll drops them by returning the error.
    if (!d.str(&name) || !d.str(&longname) || !d.attrs(&e.attrs)) {
      return fail(Status(Code::kNetwork, "sftp: short name reply"));
    }
    e.name = std::string(name);
    out->push_back(std::move(e));
  }
  return true;
}

Result<std::vector<NameEntry>> Client::ReadDirAll(const std::string& path) {
  auto h = OpenDir(path);
  if (!h.ok()) return h.status();
  std::vector<NameEntry> all;
  Status err;
  for (;;) {
    auto more = ReadDir(*h, &all);
    if (!more.ok()) {
      // Kept instead of returned at once, so that the handle is still closed on a session that
      // works.
      err = more.status();
      break;
    }
    if (!*more) break;
  }
  // Nothing rides on closing a directory: no need to wait for it.
  Status cst = broken_ ? Status() : CloseNoWait(*h);
  // The listing's own error goes before one from the close.
  if (!err.ok()) return err;
  if (!cst.ok()) return cst;
  // Callers join these names to the directory's path and descend into directories. "." would make
  // such a walk endless, and a name with a slash is not a direct child.
  std::erase_if(all, [](const NameEntry& e) {
    return e.name == "." || e.name == ".." || e.name.empty() ||
           e.name.find('/') != std::string::npos;
  });
  return all;
}

Status Client::Remove(const std::string& path) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpRemove, id);
  putString(b, path);
  return statusCall(b, id, "remove", path);
}

Status Client::Mkdir(const std::string& path, uint32_t mode) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpMkdir, id);
  putString(b, path);
  Attrs a;
  // Without a mode the server applies its own default and umask.
  a.flags = mode != 0 ? kAttrPerms : 0;
  // Without kAttrPerms in the flags putAttrs skips this field, so a mode of 0 is never sent.
  a.permissions = mode;
  putAttrs(b, a);
  return statusCall(b, id, "mkdir", path);
}

Status Client::Rmdir(const std::string& path) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpRmdir, id);
  putString(b, path);
  return statusCall(b, id, "rmdir", path);
}

Status Client::Rename(const std::string& from, const std::string& to) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpRename, id);
  putString(b, from);
  putString(b, to);
  // Errors name the destination only, not the source.
  return statusCall(b, id, "rename", to);
}

Status Client::PosixRename(const std::string& from, const std::string& to) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpExtended, id);
  // An extended request starts with its name, then its own fields. The flag from Init is not
  // consulted here, so callers check hasPosixRename() first.
  putString(b, "posix-rename@openssh.com");
  putString(b, from);
  putString(b, to);
  return statusCall(b, id, "rename", to);
}

// Returns once the request is written. The caller keeps the id to match the reply from Receive,
// then decodes it with ReplyData.
Result<uint32_t> Client::SendRead(const std::string& handle, uint64_t off, uint32_t len) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpRead, id);
  putString(b, handle);
  putU64(b, off);
  putU32(b, len);
  VELK_RETURN_IF_ERROR(send(b));
  return id;
}

std::string& Client::BeginWrite(const std::string& handle, uint64_t off) {
  // The id is kept for EndWrite. Until then the packet lives in wbuf_, so any other request on
  // this client would overwrite it.
  writeId_ = nextId();
  std::string& b = begin(wbuf_, kFxpWrite, writeId_);
  putString(b, handle);
  putU64(b, off);
  putU32(b, 0);  // the payload length, set by EndWrite
  // With a 4-byte handle the header is 4 + 1 + 4 + 8 + 8 + 4 = 29 bytes: the payload starts at 29
  // and its length field at 25.
  writeDataAt_ = b.size();
  return b;
}

Result<uint32_t> Client::EndWrite() {
  std::string& b = wbuf_;
  // Whatever the caller appended is the payload. The pointer is taken only now, as appending may
  // have moved the string's memory.
  uint32_t n = static_cast<uint32_t>(b.size() - writeDataAt_);
  char* p = b.data() + writeDataAt_ - 4;
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
  VELK_RETURN_IF_ERROR(send(b));
  return writeId_;
}

Result<uint32_t> Client::SendClose(const std::string& handle) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpClose, id);
  putString(b, handle);
  VELK_RETURN_IF_ERROR(send(b));
  return id;
}

// The pipelined form of Open: the reply goes to ReplyHandle, and the handle in it must still be
// closed.
Result<uint32_t> Client::SendOpen(const std::string& path, uint32_t pflags, const Attrs& a) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpOpen, id);
  putString(b, path);
  putU32(b, pflags);
  putAttrs(b, a);
  VELK_RETURN_IF_ERROR(send(b));
  return id;
}

Result<uint32_t> Client::SendStat(const std::string& path) {
  uint32_t id = nextId();
  std::string& b = begin(wbuf_, kFxpStat, id);
  putString(b, path);
  VELK_RETURN_IF_ERROR(send(b));
  return id;
}

Status Client::CloseNoWait(const std::string& handle) {
  auto id = SendClose(handle);
  if (!id.ok()) return id.status();
  // Recorded only after the send succeeded, since a request that never left gets no reply. The
  // reply is dropped by a later Receive.
  ignored_.push_back(*id);
  return Status();
}

}  // namespace velk::object::sftp
