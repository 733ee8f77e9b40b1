// The SFTP store: a directory tree on an SSH server seen as a bucket of
// keys (key = root + key on the server), over a bounded pool of SSH
// connections, each carrying one SFTP session used by one operation at a
// time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/sftp_address.h"
#include "object/sftp_ssh.h"
#include "object/storage.h"
#include "utils/semaphore.h"
#include "utils/task_group.h"

namespace velk::object {

// Settings beyond the address, for tests and benchmarks.
struct SftpOptions {
  int maxHandshakes = 6;   // SSH handshakes in flight (sshd's MaxStartups starts at 10)
  int maxConnections = 0;  // 0: TransferThreads() + 1
  bool usePosixRename = true;
  uint32_t readChunk = 0;   // bytes per read request (0: default, capped by the server)
  int readAhead = 0;        // read requests in flight (0: default)
  uint32_t writeChunk = 0;  // bytes per write request (0: default, capped by the server)
  int writeAhead = 0;       // write requests in flight (0: default)
  std::string ciphers;      // cipher preference ("" : AES-GCM first)
  int dialAttempts = 5;     // tries per connection when the server refuses or drops it
};

class SftpPool;

// A connection taken from the pool; handed back (or dropped when it broke)
// when the lease ends.
class SftpLease {
 public:
  SftpLease() = default;
  SftpLease(std::shared_ptr<SftpPool> pool, std::unique_ptr<SshConnection> c, bool reused)
      : pool_(std::move(pool)), conn_(std::move(c)), reused_(reused) {}
  SftpLease(SftpLease&&) = default;
  SftpLease& operator=(SftpLease&& o) noexcept;
  ~SftpLease() { Release(); }

  sftp::Client& client() { return conn_->sftp(); }
  sftp::Client* operator->() { return &conn_->sftp(); }
  bool reused() const { return reused_; }
  void Release();

 private:
  std::shared_ptr<SftpPool> pool_;
  std::unique_ptr<SshConnection> conn_;
  bool reused_ = false;
};

// The connection pool: idle connections oldest first, at most `cap` open,
// at most `maxHandshakes` being set up at once.
class SftpPool : public std::enable_shared_from_this<SftpPool> {
 public:
  SftpPool(SshSettings settings, const SftpOptions& opts);
  Result<SftpLease> Get();
  // Takes back a connection; a dead one is closed and forgotten.
  void Put(std::unique_ptr<SshConnection> c);
  // Dials one connection (with retries for refused or dropped connections).
  Result<std::unique_ptr<SshConnection>> Dial(AuthFailure* failure = nullptr);
  // Adds a first connection made by the constructor.
  void Adopt(std::unique_ptr<SshConnection> c);

  SshSettings& settings() { return settings_; }
  int open() const;
  // Connections made, and connections closed because they had died.
  int dials() const { return dials_.load(); }
  int dropped() const { return dropped_.load(); }
  int maxOpen() const { return maxOpen_.load(); }
  int cap() const;

 private:
  SshSettings settings_;
  SftpOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<SshConnection>> idle_;
  int open_ = 0;  // idle, leased and being dialled
  std::atomic<int> dials_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> maxOpen_{0};
  utils::Semaphore handshakes_;
};

class SftpStore final : public DefaultObjectStorage, public FileSystem {
 public:
  // Builds the store: parses the endpoint, loads keys, dials the first
  // connection (asking for a password on the terminal when nothing else
  // works) and creates the root.
  static Result<std::shared_ptr<SftpStore>> Open(const std::string& endpoint,
                                                 const std::string& accessKey,
                                                 const std::string& secretKey,
                                                 const SftpOptions& opts = SftpOptions());
  ~SftpStore() override;

  std::string String() const override;
  Result<ObjectPtr> Head(const std::string& key) override;
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override;
  Status Put(const std::string& key, Reader& in) override;
  Status Delete(const std::string& key) override;
  Result<std::vector<ObjectPtr>> List(const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int64_t limit) override;
  Result<ListStream> ListAll(const std::string& prefix, const std::string& marker) override;
  Status Chtimes(const std::string& key, Time mtime) override;
  Status Chmod(const std::string& key, uint32_t mode) override;
  Status Chown(const std::string& key, const std::string& owner,
               const std::string& group) override;

  const SftpEndpoint& endpoint() const { return ep_; }
  SftpPool& pool() { return *pool_; }

 private:
  SftpStore() = default;
  std::string pathOf(const std::string& key) const { return ep_.root + key; }
  // Runs `op` on a pooled connection; an idempotent operation that meets a
  // pooled connection that died while idle runs once more on another.
  Status withConn(bool idempotent, const std::function<Status(sftp::Client&)>& op);
  Status putFile(sftp::Client& c, const std::string& path, Reader& in);
  Status setstat(const std::string& key, const sftp::Attrs& a);
  void list(std::shared_ptr<SftpLease> lease, std::shared_ptr<ListQueue> q, std::string prefix,
            std::string marker);

  SftpEndpoint ep_;
  std::string user_;
  SftpOptions opts_;
  std::shared_ptr<SftpPool> pool_;
  int64_t startedAt_ = 0;  // Unix seconds: leftovers of earlier runs are older
  uint32_t readChunk_ = 0, writeChunk_ = 0;
  std::mutex listMu_;
  std::vector<std::weak_ptr<ListQueue>> listings_;
  utils::TaskGroup tasks_;  // listing threads, joined by the destructor
};

// The Creator of the scheme "sftp".
Result<StoragePtr> newSftp(const std::string& endpoint, const std::string& accessKey,
                           const std::string& secretKey, const std::string& token);
void registerSftp();

// Temporary and set-aside names of Put: "." + name + ".velk-<unix time>-
// <16 hex>.tmp" / ".old". Parses such a name; false for any other name.
struct SftpTempName {
  std::string target;  // the name the file was written for
  int64_t created = 0;
  bool aside = false;  // ".old": the previous file set aside
  bool truncated = false;
};
bool parseSftpTempName(const std::string& name, SftpTempName* out);
std::string makeSftpTempName(const std::string& target, int64_t now, bool aside);

// Creates a directory and its missing parents.
Status sftpMkdirAll(sftp::Client& c, const std::string& dir);
// The entry of a key from its attributes ("/" appended for directories).
ObjectPtr sftpFileInfo(const std::string& key, const sftp::Attrs& a);

// Entries of a directory in listing order: by name bytes, with "/" after the
// name of each directory.
void sortSftpEntries(std::vector<sftp::NameEntry>& v);

}  // namespace velk::object
