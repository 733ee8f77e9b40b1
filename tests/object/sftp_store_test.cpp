// The SFTP store against the test sshd: reads, writes, deletes, attributes
// and the connection pool. Listing cases live in sftp_list_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "object/concurrency.h"
#include "object/sftp.h"
#include "sftp_fixture.h"
#include "support/doubles.h"
#include "utils/task_group.h"

namespace velk::object {
namespace {

using namespace velk::object::testing;

using SftpStoreTest = SftpServerTest;

using FailingReader = test_support::FailingBody;

// A body that must not be read.
class UntouchableReader : public Reader {
 public:
  Result<size_t> Read(char*, size_t) override {
    touched = true;
    return Status(Code::kInternal, "read");
  }
  bool touched = false;
};

TEST_F(SftpStoreTest, PutGetHeadRoundTrip) {
  auto s = open();
  ASSERT_TRUE(s);
  for (size_t n : {size_t{0}, size_t{1}, size_t{32754}, size_t{32755}, size_t{32756}, size_t{65536},
                   size_t{65537}, size_t{3 << 20}}) {
    std::string data = pattern(n, static_cast<uint32_t>(n));
    BytesReader in(data);
    std::string key = "dir/sub/f" + std::to_string(n);
    ASSERT_TRUE(s->Put(key, in).ok());
    EXPECT_EQ(readText(*remote_ / key), data) << n;
    auto h = s->Head(key);
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ((*h)->Key(), key);
    EXPECT_EQ((*h)->Size(), static_cast<int64_t>(n));
    EXPECT_FALSE((*h)->IsDir());
    auto b = s->Get(key, 0, -1);
    ASSERT_TRUE(b.ok()) << b.status().message();
    EXPECT_EQ(readBody(**b), data) << n;
    (*b)->Close();
  }
  EXPECT_TRUE(leftovers(remote_->path()).empty());
}

TEST_F(SftpStoreTest, NamesThatNeedCare) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::vector<std::string> keys{"with space", "plus+sign", "per%cent", "q?mark",
                                      "hash#tag",   "\xc3\xbc-ml", "a-b",      "a/b",
                                      ".hidden",    "a..b",      std::string(255, 'n')};
  for (const std::string& key : keys) {
    BytesReader in(key);
    ASSERT_TRUE(s->Put(key, in).ok()) << key;
    EXPECT_EQ(readText(*remote_ / key), key);
    auto b = s->Get(key, 0, 0);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(readBody(**b), key);
  }
}

TEST_F(SftpStoreTest, RangedGetReturnsExactlyTheRange) {
  const size_t size = (1 << 20) + 7;
  const std::string data = pattern(size, 7);
  writeText(*remote_ / "f", data);
  struct Case {
    int64_t off, limit;
    size_t wantOff, wantLen;
  };
  const Case cases[] = {
      {0, 0, 0, size},          {0, -1, 0, size},       {10, 5, 10, 5},
      {0, static_cast<int64_t>(size), 0, size},          {static_cast<int64_t>(size) - 3, 10, size - 3, 3},
      {100, 10 << 20, 100, size - 100},                   {32755, 32755, 32755, 32755},
      {1, static_cast<int64_t>(size) - 2, 1, size - 2},   {12345, -1, 12345, size - 12345},
  };
  SftpOptions normal;
  SftpOptions beyondServerCap;  // replies come back short: the store must ask again
  beyondServerCap.readChunk = 1 << 20;
  SftpOptions tiny;
  tiny.readChunk = 1000;
  tiny.readAhead = 3;
  for (const SftpOptions& o : {normal, beyondServerCap, tiny}) {
    auto s = open(o);
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
      auto b = s->Get("f", c.off, c.limit);
      ASSERT_TRUE(b.ok()) << b.status().message();
      std::string got = readBody(**b);
      EXPECT_EQ(got.size(), c.wantLen) << c.off << "+" << c.limit << " chunk " << o.readChunk;
      EXPECT_TRUE(got == data.substr(c.wantOff, c.wantLen)) << c.off << "+" << c.limit;
      (*b)->Close();
    }
    // A range that starts at or after the end has nothing to give.
    for (int64_t off : {static_cast<int64_t>(size), static_cast<int64_t>(size) + 10}) {
      auto b = s->Get("f", off, 5);
      ASSERT_FALSE(b.ok());
      EXPECT_TRUE(IsEndOfData(b.status()) || b.status().Is(Code::kEndOfData)) << b.status().message();
    }
  }
}

TEST_F(SftpStoreTest, BodyClosedEarlyLeavesAUsableConnection) {
  writeText(*remote_ / "big", pattern(4 << 20));
  SftpOptions o;
  o.maxConnections = 1;  // every operation must get the one connection back
  auto s = open(o);
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) {
    auto b = s->Get("big", 0, -1);
    ASSERT_TRUE(b.ok());
    char buf[100];
    ASSERT_TRUE((*b)->Read(buf, sizeof buf).ok());
    ASSERT_TRUE((*b)->Close().ok());
    auto h = s->Head("big");
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ((*h)->Size(), 4 << 20);
  }
  // A body dropped without Close gives its connection back as well.
  { auto b = s->Get("big", 0, -1); }
  EXPECT_TRUE(s->Head("big").ok());
  EXPECT_EQ(s->pool().open(), 1);
  // ...and it was the same connection all along: none was dropped for
  // replies that arrived while it lay idle.
  for (int i = 0; i < 3; ++i) {
    auto b = s->Get("big", 0, 10);
    ASSERT_TRUE(b.ok());
    readBody(**b);
    (*b)->Close();
    auto q = s->ListAll("", "");
    ASSERT_TRUE(q.ok());
    while ((*q)->Pop()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(s->pool().dials(), 1);
  EXPECT_EQ(s->pool().dropped(), 0);
}

TEST_F(SftpStoreTest, ReadsFailingOnTheServerLeaveAUsableConnection) {
  // The server fails every read of its own /proc/self/mem at low offsets
  // (EIO), so a whole window of read requests comes back as errors.
  writeText(*remote_ / "good", pattern(100000));
  SftpOptions o;
  o.maxConnections = 1;  // every operation must get the one connection back
  auto st = SftpStore::Open(endpointOf(sshd_, "/"), sshd_.user, "", o);
  ASSERT_TRUE(st.ok()) << st.status().message();
  auto s = *st;
  const std::string good = remote_->path().substr(1) + "/good";
  for (int i = 0; i < 3; ++i) {
    auto b = s->Get("proc/self/mem", 0, -1);
    ASSERT_TRUE(b.ok()) << b.status().message();
    char buf[100];
    EXPECT_FALSE((*b)->Read(buf, sizeof buf).ok());
    (*b)->Close();
    auto g = s->Get(good, 0, -1);
    ASSERT_TRUE(g.ok()) << g.status().message();
    EXPECT_EQ(readBody(**g), pattern(100000));
    (*g)->Close();
  }
  // The replies of the failed reads were all taken off the session: it was
  // neither dropped nor left with stray replies for the next operation.
  EXPECT_EQ(s->pool().dials(), 1);
  EXPECT_EQ(s->pool().dropped(), 0);
}

TEST_F(SftpStoreTest, MissingPathsAndDirectories) {
  auto s = open();
  ASSERT_TRUE(s);
  auto h = s->Head("nope");
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(IsNotExist(h.status()));
  auto g = s->Get("nope/deeper", 0, -1);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(IsNotExist(g.status()));

  fs::create_directories(*remote_ / "d/e");
  auto hd = s->Head("d");
  ASSERT_TRUE(hd.ok());
  EXPECT_EQ((*hd)->Key(), "d/");
  EXPECT_TRUE((*hd)->IsDir());
  EXPECT_EQ((*hd)->Size(), 0);
  auto gd = s->Get("d", 0, -1);
  ASSERT_TRUE(gd.ok()) << gd.status().message();
  EXPECT_EQ(readBody(**gd), "");

  // A symbolic link is seen as what it points to.
  writeText(*remote_ / "target", "12345");
  fs::create_symlink("target", *remote_ / "link");
  auto hl = s->Head("link");
  ASSERT_TRUE(hl.ok());
  EXPECT_EQ((*hl)->Size(), 5);
  EXPECT_FALSE((*hl)->IsSymlink());
}

TEST_F(SftpStoreTest, PutOfADirectoryKeyDoesNotReadTheBody) {
  auto s = open();
  ASSERT_TRUE(s);
  UntouchableReader r;
  ASSERT_TRUE(s->Put("x/y/z/", r).ok());
  EXPECT_FALSE(r.touched);
  EXPECT_TRUE(fs::is_directory(*remote_ / "x/y/z"));
  ASSERT_TRUE(s->Put("x/y/z/", r).ok());  // existing: still fine
}

TEST_F(SftpStoreTest, PutReplacesAndNeverLosesTheOldFile) {
  for (bool posixRename : {true, false}) {
    SCOPED_TRACE(posixRename ? "posix-rename" : "set-aside fallback");
    SftpOptions o;
    o.usePosixRename = posixRename;
    auto s = open(o);
    ASSERT_TRUE(s);
    writeText(*remote_ / "a", "old content");
    // Replacing works and leaves nothing behind.
    BytesReader in(std::string("new content"));
    ASSERT_TRUE(s->Put("a", in).ok());
    EXPECT_EQ(readText(*remote_ / "a"), "new content");
    // A body that breaks halfway fails the Put and keeps the file as it was.
    for (size_t good : {size_t{0}, size_t{10}, size_t{200000}}) {
      FailingReader bad(good);
      Status st = s->Put("a", bad);
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(readText(*remote_ / "a"), "new content");
    }
    // A directory in the way: an error, and the directory stays.
    fs::create_directories(*remote_ / "dir/inside");
    BytesReader in2(std::string("x"));
    EXPECT_FALSE(s->Put("dir", in2).ok());
    EXPECT_TRUE(fs::is_directory(*remote_ / "dir/inside"));
    EXPECT_EQ(leftovers(remote_->path()), std::vector<std::string>{});
    fs::remove_all(*remote_ / "dir");
  }
}

TEST_F(SftpStoreTest, DeleteCases) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Delete("missing").ok());
  EXPECT_TRUE(s->Delete("missing/dir/").ok());
  writeText(*remote_ / "f", "x");
  EXPECT_TRUE(s->Delete("f").ok());
  EXPECT_FALSE(fs::exists(*remote_ / "f"));
  fs::create_directories(*remote_ / "empty");
  EXPECT_TRUE(s->Delete("empty/").ok());
  EXPECT_FALSE(fs::exists(*remote_ / "empty"));
  fs::create_directories(*remote_ / "full");
  writeText(*remote_ / "full/x", "x");
  EXPECT_FALSE(s->Delete("full/").ok());
  EXPECT_FALSE(s->Delete("full").ok());
  EXPECT_TRUE(fs::exists(*remote_ / "full/x"));
}

TEST_F(SftpStoreTest, TimesModesAndOwners) {
  auto s = open();
  ASSERT_TRUE(s);
  writeText(*remote_ / "f", "x");
  Time t = Time(std::chrono::seconds(1500000000));
  ASSERT_TRUE(s->Chtimes("f", t).ok());
  struct stat sb {};
  ASSERT_EQ(stat((*remote_ / "f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1500000000);
  ASSERT_TRUE(s->Chmod("f", 0100640).ok());
  ASSERT_EQ(stat((*remote_ / "f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);

  ASSERT_TRUE(s->Chown("f", "nobody", "root").ok());
  ASSERT_EQ(stat((*remote_ / "f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_EQ(sb.st_gid, 0u);
  // An owner name unknown here leaves the owner and changes the group.
  ASSERT_TRUE(s->Chown("f", "no-such-user-velk", "nogroup").ok());
  ASSERT_EQ(stat((*remote_ / "f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
  EXPECT_EQ(sb.st_gid, 65534u);

  auto h = s->Head("f");
  ASSERT_TRUE(h.ok());
  auto* f = dynamic_cast<File*>(h->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Owner(), "nobody");
  EXPECT_EQ(f->Group(), "nogroup");
  EXPECT_EQ(f->Mode(), 0100640u);
  EXPECT_EQ(UnixSeconds(f->Mtime()), 1500000000);
  EXPECT_NE(dynamic_cast<FileSystem*>(s.get()), nullptr);
}

TEST_F(SftpStoreTest, ParentElementsNeverReachTheServer) {
  auto s = open({}, "inner/");
  ASSERT_TRUE(s);
  writeText(*remote_ / "outside", "secret");
  BytesReader in(std::string("x"));
  const std::string bad = "../outside";
  EXPECT_EQ(s->Head(bad).status().code(), Code::kInvalid);
  EXPECT_EQ(s->Get(bad, 0, -1).status().code(), Code::kInvalid);
  EXPECT_EQ(s->Put(bad, in).code(), Code::kInvalid);
  EXPECT_EQ(s->Delete(bad).code(), Code::kInvalid);
  EXPECT_EQ(s->Chmod(bad, 0777).code(), Code::kInvalid);
  EXPECT_EQ(s->Chtimes(bad, Time()).code(), Code::kInvalid);
  EXPECT_EQ(s->Chown(bad, "nobody", "nogroup").code(), Code::kInvalid);
  EXPECT_EQ(s->ListAll("../", "").status().code(), Code::kInvalid);
  EXPECT_EQ(readText(*remote_ / "outside"), "secret");
  EXPECT_TRUE(fs::exists(*remote_ / "outside"));
}

TEST_F(SftpStoreTest, RootWithoutSlashIsANamePrefix) {
  auto s = open({}, "pre");
  ASSERT_TRUE(s);
  BytesReader in(std::string("x"));
  ASSERT_TRUE(s->Put("a/b", in).ok());
  EXPECT_TRUE(fs::exists(*remote_ / "prea/b"));
  EXPECT_EQ(s->String(), sshd_.user + "@127.0.0.1:" + remote_->path() + "/pre");
}

TEST_F(SftpStoreTest, ManyThreadsStayWithinThePoolAndTheServersLimits) {
  // 64 workers against sshd's MaxStartups 10:30:100: handshakes are bounded,
  // the pool is capped near the thread count and nothing fails.
  SetTransferThreads(64);
  auto s = open();
  SetTransferThreads(10);
  ASSERT_TRUE(s);
  std::atomic<int> failed{0};
  {
    utils::TaskGroup g;
    for (int t = 0; t < 64; ++t) {
      g.Go([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string key = "p/" + std::to_string(t) + "/" + std::to_string(i);
          BytesReader in(key);
          if (!s->Put(key, in).ok()) ++failed;
          auto h = s->Head(key);
          if (!h.ok() || (*h)->Size() != static_cast<int64_t>(key.size())) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(s->pool().maxOpen(), 65);
  EXPECT_LE(s->pool().dials(), 65 + 5);
  for (int t = 0; t < 64; ++t) {
    EXPECT_EQ(readText(*remote_ / ("p/" + std::to_string(t) + "/9")), "p/" + std::to_string(t) + "/9");
  }
}

TEST_F(SftpStoreTest, PoolCapMakesCallersWait) {
  SftpOptions o;
  o.maxConnections = 2;
  auto s = open(o);
  ASSERT_TRUE(s);
  std::atomic<int> failed{0};
  {
    utils::TaskGroup g;
    for (int t = 0; t < 8; ++t) {
      g.Go([&, t] {
        for (int i = 0; i < 5; ++i) {
          BytesReader in(std::string(1000, 'a'));
          if (!s->Put("c/" + std::to_string(t * 10 + i), in).ok()) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(s->pool().maxOpen(), 2);
}

size_t openFds() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The sshd process that serves the connections of this process.
std::vector<int> serverSidePids() {
  std::vector<int> out;
  std::string self = "pid=" + std::to_string(getpid()) + ",";
  FILE* p = popen("ss -Htnp state established 2>/dev/null", "r");
  if (!p) return out;
  std::vector<std::string> lines;
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  pclose(p);
  // Our local ports, then the sshd processes whose peer is one of them.
  std::vector<std::string> ours;
  for (auto& l : lines) {
    if (l.find(self) == std::string::npos) continue;
    char local[128], peer[128];
    unsigned long rq, sq;
    if (sscanf(l.c_str(), "%lu %lu %127s %127s", &rq, &sq, local, peer) == 4) ours.emplace_back(local);
  }
  for (auto& l : lines) {
    if (l.find("sshd") == std::string::npos) continue;
    char local[128], peer[128];
    unsigned long rq, sq;
    if (sscanf(l.c_str(), "%lu %lu %127s %127s", &rq, &sq, local, peer) != 4) continue;
    if (std::find(ours.begin(), ours.end(), std::string(peer)) == ours.end()) continue;
    size_t at = l.find("pid=");
    if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + 4));
  }
  return out;
}

TEST_F(SftpStoreTest, DeadPooledConnectionsAreNoticed) {
  const size_t fds = openFds();
  auto s = open();
  ASSERT_TRUE(s);
  writeText(*remote_ / "f", "hello");
  ASSERT_TRUE(s->Head("f").ok());
  auto pids = serverSidePids();
  ASSERT_FALSE(pids.empty()) << "could not find the server side of the connection";
  for (int pid : pids) kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The idle connection is gone; the next operations dial a new one.
  auto h = s->Head("f");
  ASSERT_TRUE(h.ok()) << h.status().message();
  auto b = s->Get("f", 0, -1);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_EQ(readBody(**b), "hello");
  BytesReader in(std::string("again"));
  EXPECT_TRUE(s->Put("g", in).ok());
  b->reset();
  s.reset();
  EXPECT_EQ(openFds(), fds) << "a socket leaked or was closed twice";
}

TEST_F(SftpStoreTest, ConstructionCreatesTheRoot) {
  auto s = open({}, "new/deeper/root/");
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(*remote_ / "new/deeper/root"));
  auto s2 = open({}, "other/pre");  // a name prefix: only its parent is made
  ASSERT_TRUE(s2);
  EXPECT_TRUE(fs::is_directory(*remote_ / "other"));
  EXPECT_FALSE(fs::exists(*remote_ / "other/pre"));
  writeText(*remote_ / "file", "x");
  auto bad = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/file/sub/"), sshd_.user, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().message().starts_with("Creating directory " + remote_->path() + "/file/sub/ failed: \""))
      << bad.status().message();
}

}  // namespace
}  // namespace velk::object

namespace velk::object {
namespace {

TEST_F(SftpStoreTest, StoresLeaveNoSocketsBehind) {
  { auto warm = open(); }
  size_t before = openFds();
  for (int i = 0; i < 10; ++i) {
    auto s = open();
    ASSERT_TRUE(s);
    BytesReader in(std::string("x"));
    ASSERT_TRUE(s->Put("f", in).ok());
  }
  EXPECT_EQ(openFds(), before);
  // Failed connections too: a refused host key, a refused login, no server.
  SftpOptions quick;
  quick.dialAttempts = 1;
  writeText(home_->ssh("known_hosts"), "");
  EXPECT_FALSE(SftpStore::Open(endpointOf(sshd_, remote_->path() + "/"), sshd_.user, "", quick).ok());
  standardHome(*home_, sshd_);
  fs::remove(home_->ssh("id_ed25519"));
  EXPECT_FALSE(SftpStore::Open(endpointOf(sshd_, remote_->path() + "/"), "nobody", "", quick).ok());
  EXPECT_FALSE(SftpStore::Open("127.0.0.1:1:/x/", sshd_.user, "", quick).ok());
  EXPECT_EQ(openFds(), before);
}

// A body that stalls until told to go on, so the server can be killed
// while an upload is in flight.
class GatedReader : public Reader {
 public:
  explicit GatedReader(size_t total) : total_(total) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (sent_ >= total_) return size_t{0};
    if (sent_ >= total_ / 2) {
      halfway = true;
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t k = std::min(n, total_ - sent_);
    std::memset(p, 'z', k);
    sent_ += k;
    return k;
  }
  std::atomic<bool> halfway{false}, go{false};

 private:
  size_t total_, sent_ = 0;
};

TEST_F(SftpStoreTest, ServerGoneDuringAnUploadIsAnErrorAndTheOldFileStays) {
  const size_t fds = openFds();
  auto s = open();
  ASSERT_TRUE(s);
  writeText(*remote_ / "f", "old");
  GatedReader body(20 << 20);
  Status result;
  std::thread t([&] { result = s->Put("f", body); });
  while (!body.halfway.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int pid : serverSidePids()) kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  body.go = true;
  t.join();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(readText(*remote_ / "f"), "old");
  // The store recovers for the next operation.
  BytesReader in(std::string("new"));
  EXPECT_TRUE(s->Put("f", in).ok());
  EXPECT_EQ(readText(*remote_ / "f"), "new");
  s.reset();
  EXPECT_EQ(openFds(), fds) << "a socket leaked or was closed twice";
}

}  // namespace
}  // namespace velk::object
