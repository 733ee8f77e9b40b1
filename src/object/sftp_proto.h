// A client of the SFTP protocol, version 3, over one byte stream (an SSH
// channel): plain requests, and the request/reply primitives with which the
// store keeps many reads or writes in flight on one session. One session is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "utils/pool.h"
#include "utils/status.h"

namespace velk::object::sftp {

// The byte stream under a session. Read returns at least one byte, or an
// error (also at the end of the stream).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<size_t> Read(char* p, size_t n) = 0;
  virtual Status Write(const char* p, size_t n) = 0;
};

// Open flags.
constexpr uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreate = 0x08, kTrunc = 0x10,
                   kExcl = 0x20;
// Attribute flags.
constexpr uint32_t kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPerms = 0x04, kAttrTimes = 0x08,
                   kAttrExtended = 0x80000000u;
// Status codes of the server.
constexpr uint32_t kOK = 0, kEOF = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4,
                   kBadMessage = 5, kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8;
// Packet types.
enum : uint8_t {
  kFxpInit = 1, kFxpVersion = 2, kFxpOpen = 3, kFxpClose = 4, kFxpRead = 5, kFxpWrite = 6,
  kFxpLstat = 7, kFxpFstat = 8, kFxpSetstat = 9, kFxpFsetstat = 10, kFxpOpendir = 11,
  kFxpReaddir = 12, kFxpRemove = 13, kFxpMkdir = 14, kFxpRmdir = 15, kFxpRealpath = 16,
  kFxpStat = 17, kFxpRename = 18, kFxpReadlink = 19, kFxpSymlink = 20, kFxpStatus = 101,
  kFxpHandle = 102, kFxpData = 103, kFxpName = 104, kFxpAttrs = 105, kFxpExtended = 200,
  kFxpExtendedReply = 201
};

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;  // st_mode: type bits and permission bits
  uint32_t atime = 0, mtime = 0;

  bool hasType() const { return (flags & kAttrPerms) != 0; }
  bool isDir() const { return hasType() && (permissions & 0170000) == 0040000; }
  bool isRegular() const { return hasType() && (permissions & 0170000) == 0100000; }
};

struct NameEntry {
  std::string name;
  Attrs attrs;
};

// One reply of the server: its type, request id and the bytes after the id,
// held in a pooled buffer.
class Reply {
 public:
  Reply() = default;
  Reply(Reply&& o) noexcept { *this = std::move(o); }
  Reply& operator=(Reply&& o) noexcept;
  ~Reply();
  std::string_view body() const {
    return buf_.data ? std::string_view(buf_.data + 5, len_) : std::string_view();
  }

  uint8_t type = 0;
  uint32_t id = 0;

 private:
  friend class Client;
  utils::PoolBuffer buf_;  // the whole packet after its length
  size_t len_ = 0;
};

// A status reply turned into an error: the server's "no such file" is the
// shared not-exist error itself; other codes are remote errors that name
// the operation and the path.
Status statusError(uint32_t code, std::string_view serverText, std::string_view op,
                   std::string_view path);

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> t);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Version exchange and the server's limits.
  Status Init();

  // True once the byte stream failed or the server broke the protocol: the
  // session must not be used again.
  bool broken() const { return broken_; }
  // Gives the session up after its caller met a reply that makes no sense
  // (an id it never asked for, more bytes than it asked for): what else is
  // on its way cannot be told apart, so no later operation may inherit it.
  void Abandon() { broken_ = true; }

  bool hasPosixRename() const { return posixRename_; }
  // The largest read and write payloads the server takes (0: unknown).
  uint64_t maxRead() const { return maxRead_; }
  uint64_t maxWrite() const { return maxWrite_; }

  Result<Attrs> Stat(const std::string& path);
  Result<Attrs> LStat(const std::string& path);
  Status SetStat(const std::string& path, const Attrs& a);
  Result<std::string> Open(const std::string& path, uint32_t pflags, const Attrs& a);
  Result<std::string> OpenDir(const std::string& path);
  // Appends the next batch of entries; false at the end of the directory.
  Result<bool> ReadDir(const std::string& handle, std::vector<NameEntry>* out);
  // Every entry of a directory except "." and "..".
  Result<std::vector<NameEntry>> ReadDirAll(const std::string& path);
  Status Remove(const std::string& path);
  Status Mkdir(const std::string& path, uint32_t mode);
  Status Rmdir(const std::string& path);
  // Fails when `to` exists (protocol version 3).
  Status Rename(const std::string& from, const std::string& to);
  // Replaces `to` atomically (posix-rename@openssh.com).
  Status PosixRename(const std::string& from, const std::string& to);

  // Pipelining: requests sent now, replies taken later with Receive in the
  // order the server sends them.
  Result<uint32_t> SendRead(const std::string& handle, uint64_t off, uint32_t len);
  // A write request built in place: BeginWrite gives the packet with its
  // header, the caller appends up to the payload, EndWrite sends it.
  std::string& BeginWrite(const std::string& handle, uint64_t off);
  Result<uint32_t> EndWrite();
  Result<uint32_t> SendClose(const std::string& handle);
  Result<uint32_t> SendOpen(const std::string& path, uint32_t pflags, const Attrs& a);
  Result<uint32_t> SendStat(const std::string& path);
  // Closes a handle whose close result does not matter (a file that was
  // only read) without waiting: the reply is dropped when it arrives.
  Status CloseNoWait(const std::string& handle);
  size_t pendingIgnored() const { return ignored_.size(); }
  // The next reply, skipping replies nobody waits for.
  Result<Reply> Receive();
  // The status of a reply to a request that answers with a status.
  Status ReplyStatus(const Reply& r, std::string_view op, std::string_view path);
  // The bytes of a DATA reply; EOF status gives an empty view and `eof`.
  Result<std::string_view> ReplyData(const Reply& r, bool* eof, std::string_view path);
  Result<std::string> ReplyHandle(const Reply& r, std::string_view op, std::string_view path);
  Result<Attrs> ReplyAttrs(const Reply& r, std::string_view op, std::string_view path);

 private:
  uint32_t nextId() { return ++id_; }
  Status send(std::string& packet);
  Result<Reply> receiveRaw();
  Result<Reply> call(std::string& packet, uint32_t id);
  Status fail(Status s);
  Result<Attrs> attrsCall(uint8_t type, const std::string& arg, std::string_view op);
  Status statusCall(std::string& packet, uint32_t id, std::string_view op, std::string_view path);
  Result<std::string> handleCall(std::string& packet, uint32_t id, std::string_view op,
                                 std::string_view path);

  std::unique_ptr<Transport> t_;
  uint32_t id_ = 0;
  bool broken_ = false;
  bool posixRename_ = false;
  bool limits_ = false;
  uint64_t maxRead_ = 0, maxWrite_ = 0;
  std::vector<char> rbuf_;
  size_t rbeg_ = 0, rend_ = 0;
  std::string wbuf_;
  size_t writeDataAt_ = 0;
  uint32_t writeId_ = 0;
  std::vector<uint32_t> ignored_;
};

// Wire helpers, exposed for the attribute codec's tests.
void putU32(std::string& b, uint32_t v);
void putU64(std::string& b, uint64_t v);
void putString(std::string& b, std::string_view s);
void putAttrs(std::string& b, const Attrs& a);

// A cursor over reply bytes; every getter fails (false) past the end.
class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}
  bool u8(uint8_t* v);
  bool u32(uint32_t* v);
  bool u64(uint64_t* v);
  bool str(std::string_view* v);
  bool attrs(Attrs* a);
  size_t remaining() const { return b_.size() - pos_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace velk::object::sftp
