// The SFTP store: construction, the connection pool and the path operations.
#include "object/sftp.h"
#include "utils/path.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "object/concurrency.h"
#include "object/names.h"
#include "utils/log.h"

namespace velk::object {

namespace {

// Uses the effective uid, so a process running under a changed identity gets that user's name.
// getpwuid_r returns 0 with a null result when no entry exists, hence both tests; either failure
// gives "".
std::string currentUserName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    return res->pw_name;
  }
  return "";
}

// HOME wins over the password database, so the environment can redirect the lookup; an empty HOME
// counts as unset.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    return res->pw_dir;
  }
  return "";
}

// Whether the agent socket answers a connection at all.
Status probeAgent(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::FromErrno(errno, "socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path as long as sun_path is already one byte
  // too long.
  if (path.size() >= sizeof sa.sun_path) {
    close(fd);
    return Errorf(Code::kInvalid, "dial unix {}: path too long", path);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) return Status::FromErrno(err, "dial unix " + path + ": connect");
  return Status();
}

// All but the last element of a path (Go's path.Dir).
std::string parentDir(const std::string& p) {
  // The slash stays in the part passed to Clean, so "/a" gives "/" rather than an empty string. A
  // trailing slash counts as a separator: "a/b/" gives "a/b", not "a".
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return utils::path::Clean(p.substr(0, slash + 1));
}

}  // namespace

// Tries the full path first and walks up only when needed, so the common cases cost one or two
// round trips. With only "/a" present, "/a/b/c" fails, recurses to create "/a/b", then creates
// "c".
Status sftpMkdirAll(sftp::Client& c, const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/" || dir == "//") return Status();
  Status st = c.Mkdir(dir, 0);
  if (st.ok()) return st;
  // On a lost connection further requests would only hide the first error, so it is returned at
  // once.
  if (c.broken()) return st;
  auto a = c.Stat(dir);
  // A failed Mkdir does not tell whether the directory already exists, so Stat decides. An
  // existing directory is success, while a file in its place is an error.
  if (a.ok()) {
    if (a->isDir()) return Status();
    return Errorf(Code::kInvalid, "mkdir {}: a file of that name is in the way", dir);
  }
  // Only a missing path is worth creating parents for; other failures, such as denied access, go
  // back to the caller.
  if (!IsNotExist(a.status())) return a.status();
  // Without trimming, parentDir("/a/b/") would give "/a/b", the same directory, and the recursion
  // would waste a step on it.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = parentDir(trimmed);
  if (parent != trimmed) VELK_RETURN_IF_ERROR(sftpMkdirAll(c, parent));
  st = c.Mkdir(dir, 0);
  if (st.ok() || c.broken()) return st;
  // Someone else may have made it meanwhile.
  a = c.Stat(dir);
  if (a.ok() && a->isDir()) return Status();
  return st;
}

namespace {

constexpr const char* kDefaultCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";

}  // namespace

// ---- lease and pool ----

SftpLease& SftpLease::operator=(SftpLease&& o) noexcept {
  // The connection already held goes back to its pool before the new one is taken over. The
  // self-assignment test keeps a lease from giving up its own connection.
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    reused_ = o.reused_;
  }
  return *this;
}

void SftpLease::Release() {
  // A moved-from or already released lease has no connection, so calling this again does nothing.
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// At least one handshake slot is kept, as with none a dial would have no slot to take.
SftpPool::SftpPool(SshSettings settings, const SftpOptions& opts)
    : settings_(std::move(settings)), opts_(opts), handshakes_(std::max(1, opts.maxHandshakes)) {}

// Without a configured limit the pool allows one connection more than there are transfer threads,
// and at least two: 20 threads give 21, 0 threads give 2.
int SftpPool::cap() const {
  if (opts_.maxConnections > 0) return opts_.maxConnections;
  return static_cast<int>(std::max<int64_t>(2, TransferThreads() + 1));
}

// Counts idle and leased connections as well as those still being dialed, since Get reserves its
// place before dialing.
int SftpPool::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

// Brings a connection made by a direct Dial call into the count, which Dial itself leaves alone.
// Put then makes it idle, or takes it off the count again if it has died. The cap is not checked
// here.
void SftpPool::Adopt(std::unique_ptr<SshConnection> c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++open_;
    maxOpen_ = std::max(maxOpen_.load(), open_);
  }
  Put(std::move(c));
}

// Prefers an idle connection, dials a new one while below the cap, and otherwise waits without a
// time limit until another caller returns a connection or frees a place. The lease records whether
// its connection was reused, which withConn needs for its retry decision.
Result<SftpLease> SftpPool::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      // Put appends at the back, so taking the front rotates through the connections instead of
      // leaving some idle for long.
      auto c = std::move(idle_.front());
      idle_.pop_front();
      // The liveness check runs without the lock so that it cannot hold up other callers. The idle
      // list may change meanwhile, which is why the loop tests it afresh.
      lock.unlock();
      if (c->Alive()) return SftpLease(shared_from_this(), std::move(c), true);
      c.reset();  // closed outside the lock
      dropped_.fetch_add(1);
      lock.lock();
      --open_;
    }
    if (open_ < cap()) break;
    cv_.wait(lock);
  }
  // The place is reserved before the lock is released. If it were counted after the dial, several
  // callers could pass the cap test together and exceed it.
  ++open_;
  maxOpen_ = std::max(maxOpen_.load(), open_);
  lock.unlock();
  auto c = Dial();
  if (!c.ok()) {
    lock.lock();
    // A failed dial gives its place back and wakes one waiter, which may now dial itself.
    --open_;
    lock.unlock();
    cv_.notify_one();
    return c.status();
  }
  return SftpLease(shared_from_this(), std::move(*c), false);
}

// `c` must not be null. A dead connection is destroyed before the lock is taken, so teardown does
// not block the pool.
void SftpPool::Put(std::unique_ptr<SshConnection> c) {
  bool alive = c->Alive();
  if (!alive) {
    c.reset();
    dropped_.fetch_add(1);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (alive) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  // Both outcomes can help a waiter: it finds an idle connection or a free place under the cap.
  cv_.notify_one();
}

// Makes a connection without touching the open count; callers reserve a place first or hand the
// result to Adopt.
Result<std::unique_ptr<SshConnection>> SftpPool::Dial(AuthFailure* failure) {
  Status last;
  for (int attempt = 0; attempt < std::max(1, opts_.dialAttempts); ++attempt) {
    if (attempt > 0) {
      // sshd drops connections beyond MaxStartups before the handshake;
      // back off and try again rather than fail the operation.
      static const int kPauseMs[] = {100, 300, 1000, 2000, 4000};
      thread_local std::mt19937 rng{std::random_device{}()};
      int pause = kPauseMs[std::min(attempt - 1, 4)];
      // The random part is below the base pause, so the first retry waits 100 to 199 ms and the
      // fifth and later ones 4000 to 7999 ms.
      pause += static_cast<int>(rng() % static_cast<unsigned>(pause));  // spread the callers out
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    Result<std::unique_ptr<SshConnection>> c = Status();
    {
      // The slot covers just the handshake. Holding it through the pause above would keep other
      // callers from dialing.
      utils::SlotGuard slot(&handshakes_);
      c = SshConnection::Dial(settings_, nullptr, failure);
    }
    if (c.ok()) {
      dials_.fetch_add(1);
      return c;
    }
    last = c.status();
    // Only network errors and timeouts may pass with time. Others, such as a refused login, end
    // the loop at once, so a wrong password is not sent repeatedly.
    if (last.code() != Code::kNetwork && last.code() != Code::kTimeout) break;
    LOG_DEBUG("dial {}: {} (attempt {})", hostForDisplay(settings_.host, settings_.port),
              last.message(), attempt + 1);
  }
  return last;
}

// ---- construction ----

Result<std::shared_ptr<SftpStore>> SftpStore::Open(const std::string& endpoint,
                                                   const std::string& accessKey,
                                                   const std::string& secretKey,
                                                   const SftpOptions& opts) {
  auto ep = parseSftpEndpoint(endpoint);
  if (!ep.ok()) return ep.status();
  std::shared_ptr<SftpStore> st(new SftpStore());
  st->ep_ = *ep;
  st->opts_ = opts;
  st->startedAt_ = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();

  SshSettings cfg;
  cfg.host = ep->host;
  cfg.port = std::stoi(ep->port);
  // Without an access key the local user name is used, as ssh does. User and password may be
  // URL-escaped; text that does not unescape is used as given.
  std::string user = accessKey.empty() ? currentUserName() : accessKey;
  if (auto u = queryUnescape(user)) {
    cfg.user = *u;
  } else {
    LOG_WARN("unescape({}) error: invalid URL escape", user);
    cfg.user = user;
  }
  if (!secretKey.empty()) {
    auto p = queryUnescape(secretKey);
    cfg.password = p ? *p : secretKey;
    // Kept apart from the text itself, so that an empty password entered at the prompt still
    // counts as given.
    cfg.hasPassword = true;
  }
  st->user_ = cfg.user;
  std::string home = homeDir();
  cfg.sshDir = home + "/.ssh";
  cfg.knownHostsFile = cfg.sshDir + "/known_hosts";
  cfg.ciphers = opts.ciphers.empty() ? kDefaultCiphers : opts.ciphers;
  VELK_RETURN_IF_ERROR(loadSshKeys(cfg.sshDir, &cfg));
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock != nullptr && *sock != '\0') {
    // An SSH_AUTH_SOCK left over from an ended session is common. It is logged and the agent
    // skipped, so keys and passwords still get their chance.
    Status a = probeAgent(sock);
    if (a.ok()) {
      cfg.useAgent = true;
    } else {
      LOG_ERROR("Failed to open SSH_AUTH_SOCK: {}", a.message());
    }
  }
  const char* keyPath = std::getenv("SSH_PRIVATE_KEY_PATH");
  const bool hasKeyPath = keyPath != nullptr && *keyPath != '\0';

  st->pool_ = std::make_shared<SftpPool>(std::move(cfg), opts);
  // `cfg` has been moved from, so later changes must go through this reference. A password stored
  // here is used by each later dial of the pool.
  SshSettings& s = st->pool_->settings();

  AuthFailure failure;
  auto first = st->pool_->Dial(&failure);
  // Asking for a password is the last resort: only after a rejected login, and only when neither a
  // password nor a key path was supplied. Network failures skip this block.
  if (!first.ok() && first.status().code() == Code::kAuth &&
      first.status().message().find("unable to authenticate") != std::string::npos &&
      !s.hasPassword && !hasKeyPath) {
    Terminal* term = currentTerminal();
    if (!term->Available()) {
      first = Wrapf(first.status(),
                    "{}; no terminal to ask for a password on (give the password in the "
                    "address, a key in ~/.ssh, SSH_PRIVATE_KEY_PATH or an agent)",
                    first.status().message());
    } else if (failure.serverAllowsInteractive && !failure.serverAllowsPassword) {
      // The pool's Dial passes no terminal, so the interactive login connects directly. The
      // learned answer is stored as the password, letting later pool connections log in without
      // asking.
      std::string learned;
      first = SshConnection::Dial(s, term, nullptr, &learned);
      if (first.ok() && !learned.empty()) {
        s.password = std::move(learned);
        s.hasPassword = true;
      }
    } else {
      term->Print(fmt::format("{}@{}'s password: ", s.user, s.host));
      auto pw = term->ReadSecret();
      if (!pw.ok()) return Wrapf(pw.status(), "Read password: {}", pw.status().message());
      s.password = std::move(*pw);
      s.hasPassword = true;
      // The password is asked for once; if this dial fails too, the error below ends the open.
      first = st->pool_->Dial();
    }
  }
  if (!first.ok()) {
    LOG_ERROR("connect to {} failed: {}", s.host, first.status().message());
    return first.status();
  }
  std::unique_ptr<SshConnection> conn = std::move(*first);
  sftp::Client& c = conn->sftp();
  // A server limit is held to 1 MiB, and 32768 stands in when none is reported.
  const uint32_t serverRead = c.maxRead() > 0 ? static_cast<uint32_t>(std::min<uint64_t>(c.maxRead(), 1u << 20)) : 32768;
  const uint32_t serverWrite = c.maxWrite() > 0 ? static_cast<uint32_t>(std::min<uint64_t>(c.maxWrite(), 1u << 20)) : 32768;
  // A read reply of 32755 bytes plus its 13-byte header fills one SSH channel
  // packet of OpenSSH (32 KiB); larger replies span two packets, which costs
  // libssh a buffer shift per packet and about twice the CPU per byte.
  st->readChunk_ = std::min(opts.readChunk > 0 ? opts.readChunk : 32755u, serverRead);
  // The smaller of wish and server limit wins: the default 65536 drops to 32768 when the server
  // reports no limit.
  st->writeChunk_ = std::min(opts.writeChunk > 0 ? opts.writeChunk : 65536u, serverWrite);
  // A test may ask for reads beyond the server's cap, to see short replies.
  if (opts.readChunk > serverRead) st->readChunk_ = opts.readChunk;

  // A root without a trailing slash is a key prefix, so only its parent must exist: "/data/pre"
  // needs "/data", while "/data/" is created itself.
  std::string dir = st->ep_.root.ends_with("/") ? st->ep_.root : parentDir(st->ep_.root);
  LOG_DEBUG("Ensure directory {}", dir);
  Status mk = sftpMkdirAll(c, dir);
  // Adopted before the result is checked, so the pool owns the connection on both paths. `c` must
  // not be used after this, as another caller may lease the connection.
  st->pool_->Adopt(std::move(conn));
  if (!mk.ok()) {
    return Wrapf(mk, "Creating directory {} failed: {}", dir, quoteText(mk.message()));
  }
  return st;
}

SftpStore::~SftpStore() {
  {
    std::lock_guard<std::mutex> lock(listMu_);
    for (auto& w : listings_) {
      // The list holds weak references; listings that have already ended fail to lock and are
      // skipped.
      if (auto q = w.lock()) q->Cancel();
    }
  }
  // Cancelling comes first so that running listings can stop early. The lock is released before
  // waiting, so a task needing listMu_ can still finish.
  tasks_.Wait();
}

std::string SftpStore::String() const { return fmt::format("{}@{}:{}", user_, ep_.host, ep_.root); }

// Runs `op` on a leased connection, up to three times if idempotent. `op` may therefore start over
// after partial work and must tolerate that. A failure on a fresh connection, or one that leaves
// the connection intact, is returned at once.
Status SftpStore::withConn(bool idempotent, const std::function<Status(sftp::Client&)>& op) {
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Get();
    if (!lease.ok()) return lease.status();
    Status st = op(lease->client());
    // A pooled connection that the server closed while it lay idle fails the
    // first request; that says nothing about the operation.
    if (st.ok() || !idempotent || !lease->reused() || !lease->client().broken() || attempt >= 2) {
      return st;
    }
    LOG_DEBUG("sftp {}: pooled connection lost ({}), retrying", String(), st.message());
  }
}

// ---- entries ----

namespace {

ObjectPtr fileInfo(const std::string& key, const sftp::Attrs& a) {
  auto f = std::make_shared<file>();
  f->key = key;
  f->isDir = a.isDir();
  // Directory keys end in "/", except the empty key of the root, which stays empty.
  if (f->isDir && !f->key.empty() && f->key.back() != '/') f->key += "/";
  f->size = f->isDir ? 0 : static_cast<int64_t>(a.size);
  f->mtime = Time(std::chrono::seconds(a.mtime));
  // Without this flag the server sent no ids, and the owner and group stay unset instead of being
  // looked up from meaningless values.
  if (a.flags & sftp::kAttrUidGid) {
    auto [o, g] = getOwnerGroup(a.uid, a.gid);
    f->owner = std::move(o);
    f->group = std::move(g);
  }
  f->mode = a.permissions;
  f->isSymlink = a.hasType() && !a.isDir() && !a.isRegular();
  return f;
}

}  // namespace

ObjectPtr sftpFileInfo(const std::string& key, const sftp::Attrs& a) { return fileInfo(key, a); }

Result<ObjectPtr> SftpStore::Head(const std::string& key) {
  // Checked before a connection is leased, so a rejected key costs no round trip.
  VELK_RETURN_IF_ERROR(checkSftpKey(key));
  ObjectPtr out;
  Status st = withConn(true, [&](sftp::Client& c) {
    auto a = c.Stat(pathOf(key));
    if (!a.ok()) return a.status();
    out = fileInfo(key, *a);
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

// The type of the entry is unknown, so it is removed as a file first and then as a directory. A
// missing entry counts as deleted, which also makes a repeat after a lost connection succeed.
Status SftpStore::Delete(const std::string& key) {
  VELK_RETURN_IF_ERROR(checkSftpKey(key));
  const std::string path = pathOf(key);
  return withConn(true, [&](sftp::Client& c) {
    Status st = c.Remove(path);
    if (st.ok() || IsNotExist(st) || c.broken()) return IsNotExist(st) ? Status() : st;
    Status rd = c.Rmdir(path);
    if (rd.ok() || IsNotExist(rd) || c.broken()) return IsNotExist(rd) ? Status() : rd;
    // Both attempts failed, so the type decides which error is useful: a directory reports the
    // Rmdir error, such as not being empty, and anything else the Remove error. LStat does not
    // follow links, so a link to a directory counts as a link.
    auto a = c.LStat(path);
    if (a.ok() && a->isDir()) return rd;
    return st;
  });
}

Result<std::vector<ObjectPtr>> SftpStore::List(const std::string&, const std::string&,
                                               const std::string&, int64_t) {
  return ErrNotSupported();
}

// Marked idempotent because it sets absolute values; applying them twice gives the same result.
// The flags in `a` tell the server which fields count.
Status SftpStore::setstat(const std::string& key, const sftp::Attrs& a) {
  VELK_RETURN_IF_ERROR(checkSftpKey(key));
  return withConn(true, [&](sftp::Client& c) { return c.SetStat(pathOf(key), a); });
}

Status SftpStore::Chtimes(const std::string& key, Time mtime) {
  int64_t secs = UnixSeconds(mtime);
  // SFTP carries these times as unsigned 32-bit seconds, so -1 or 4294967296 is refused rather
  // than wrapped to another date.
  if (secs < 0 || secs > 0xffffffffLL) {
    return Errorf(Code::kInvalid, "chtimes {}: time {} cannot be set over SFTP", key, secs);
  }
  sftp::Attrs a;
  a.flags = sftp::kAttrTimes;
  // One flag covers both times, so the access time has to be sent too and is overwritten with the
  // same value.
  a.atime = a.mtime = static_cast<uint32_t>(secs);
  return setstat(key, a);
}

Status SftpStore::Chmod(const std::string& key, uint32_t mode) {
  sftp::Attrs a;
  a.flags = sftp::kAttrPerms;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  a.permissions = mode & 07777;
  return setstat(key, a);
}

Status SftpStore::Chown(const std::string& key, const std::string& owner,
                        const std::string& group) {
  int64_t uid = lookupUser(owner);
  int64_t gid = lookupGroup(group);
  sftp::Attrs a;
  // Both ids travel under one flag, so neither can be omitted; the one to keep needs a special
  // value.
  a.flags = sftp::kAttrUidGid;
  // -1 travels as all bits set: the server leaves that id alone.
  a.uid = uid < 0 ? 0xffffffffu : static_cast<uint32_t>(uid);
  a.gid = gid < 0 ? 0xffffffffu : static_cast<uint32_t>(gid);
  return setstat(key, a);
}

Result<StoragePtr> newSftp(const std::string& endpoint, const std::string& accessKey,
                           const std::string& secretKey, const std::string& /*token*/) {
  auto s = SftpStore::Open(endpoint, accessKey, secretKey);
  if (!s.ok()) return s.status();
  return StoragePtr(std::move(*s));
}

void registerSftp() { Register("sftp", newSftp); }

}  // namespace velk::object
