// The SFTP store's streaming listing against the test sshd: byte order with
// directories as name + "/", markers and prefixes, the failure marker for
// unreadable directories, consumers that leave early, and the clean-up of
// Put's leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "object/sftp.h"
#include "sftp_fixture.h"

namespace velk::object {
namespace {

using namespace velk::object::testing;

struct Listed {
  std::vector<std::string> keys;
  bool failed = false;      // a failure marker arrived
  bool afterFailure = false;  // entries came after it
};

Listed drain(const ListStream& q) {
  Listed out;
  while (auto o = q->Pop()) {
    if (*o == nullptr) {
      out.failed = true;
      continue;
    }
    if (out.failed) out.afterFailure = true;
    out.keys.push_back((*o)->Key());
  }
  return out;
}

class SftpListTest : public SftpServerTest {
 protected:
  void tree() {
    for (const char* f : {"a-b", "a/x", "a/y", "a0", "b/c/d", "e f", "\xc3\xbc", "A"}) {
      fs::create_directories(fs::path(*remote_ / f).parent_path());
      writeText(*remote_ / f, f);
    }
    fs::create_directories(*remote_ / "z");
    fs::create_symlink("a0", *remote_ / "l");
    fs::create_symlink("a", *remote_ / "ldir");
  }
};

TEST_F(SftpListTest, WholeTreeInByteOrder) {
  tree();
  auto s = open();
  ASSERT_TRUE(s);
  auto q = s->ListAll("", "");
  ASSERT_TRUE(q.ok()) << q.status().message();
  Listed l = drain(*q);
  EXPECT_FALSE(l.failed);
  EXPECT_EQ(l.keys, (std::vector<std::string>{"", "A", "a-b", "a/", "a/x", "a/y", "a0", "b/", "b/c/",
                                              "b/c/d", "e f", "l", "ldir", "z/", "\xc3\xbc"}));
  EXPECT_TRUE(std::is_sorted(l.keys.begin(), l.keys.end()));
}

TEST_F(SftpListTest, EntriesCarryTypesSizesAndOwners) {
  tree();
  auto s = open();
  ASSERT_TRUE(s);
  auto q = s->ListAll("", "");
  ASSERT_TRUE(q.ok());
  std::map<std::string, ObjectPtr> byKey;
  while (auto o = (*q)->Pop()) {
    ASSERT_NE(*o, nullptr);
    byKey[(**o).Key()] = *o;
  }
  EXPECT_TRUE(byKey["a/"]->IsDir());
  EXPECT_EQ(byKey["a/"]->Size(), 0);
  EXPECT_EQ(byKey["a-b"]->Size(), 3);
  EXPECT_FALSE(byKey["a-b"]->IsSymlink());
  EXPECT_TRUE(byKey["l"]->IsSymlink());     // listed links are links
  EXPECT_TRUE(byKey["ldir"]->IsSymlink());  // and are not descended into
  EXPECT_FALSE(byKey["ldir"]->IsDir());
  auto* f = dynamic_cast<File*>(byKey["a-b"].get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Owner(), "root");
  EXPECT_EQ(f->Mode() & 0170000, 0100000u);
}

TEST_F(SftpListTest, MarkersAndPrefixes) {
  tree();
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    std::string prefix, marker;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "a/x", {"a/y", "a0", "b/", "b/c/", "b/c/d", "e f", "l", "ldir", "z/", "\xc3\xbc"}},
      // After the file a-b comes the directory a/ itself.
      {"", "a-b", {"a/", "a/x", "a/y", "a0", "b/", "b/c/", "b/c/d", "e f", "l", "ldir", "z/", "\xc3\xbc"}},
      {"", "a/", {"a/x", "a/y", "a0", "b/", "b/c/", "b/c/d", "e f", "l", "ldir", "z/", "\xc3\xbc"}},
      {"", "b/c/d", {"e f", "l", "ldir", "z/", "\xc3\xbc"}},
      {"", "\xc3\xbc", {}},
      {"b/", "", {"b/", "b/c/", "b/c/d"}},
      {"a", "", {"a-b", "a/", "a/x", "a/y", "a0"}},
      {"a", "a/x", {"a/y", "a0"}},
      {"a/", "", {"a/", "a/x", "a/y"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    auto q = s->ListAll(c.prefix, c.marker);
    ASSERT_TRUE(q.ok());
    Listed l = drain(*q);
    EXPECT_FALSE(l.failed) << c.prefix << " " << c.marker;
    EXPECT_EQ(l.keys, c.want) << "prefix " << c.prefix << " marker " << c.marker;
  }
}

TEST_F(SftpListTest, MissingStartIsAFailure) {
  auto s = open();
  ASSERT_TRUE(s);
  auto q = s->ListAll("no/such/", "");
  ASSERT_TRUE(q.ok());
  Listed l = drain(*q);
  EXPECT_TRUE(l.failed);
  EXPECT_TRUE(l.keys.empty());
}

TEST_F(SftpListTest, UnreadableDirectoryIsAFailureNeverAnEmptyDirectory) {
  // Root reads everything; the password user cannot read a directory of
  // root's with mode 0700.
  if (sshd_.pwDir.empty()) GTEST_SKIP() << "no password user";
  RemoteDir base(sshd_.pwDir);
  for (const char* f : {"a", "b/secret", "c"}) {
    fs::create_directories(fs::path(base / f).parent_path());
    writeText(base / f, f);
  }
  chmod((base / "b").c_str(), 0700);
  auto st = SftpStore::Open(endpointOf(sshd_, base.path() + "/"), sshd_.pwUser, sshd_.password);
  ASSERT_TRUE(st.ok()) << st.status().message();
  auto q = (*st)->ListAll("", "");
  ASSERT_TRUE(q.ok());
  Listed l = drain(*q);
  EXPECT_TRUE(l.failed);
  EXPECT_FALSE(l.afterFailure);
  EXPECT_EQ(l.keys, (std::vector<std::string>{"", "a", "b/"}));
}

TEST_F(SftpListTest, ConsumerThatLeavesEndsTheListing) {
  // More entries than the queue holds, so the listing blocks on a full queue.
  fs::create_directories(*remote_ / "many");
  for (int i = 0; i < 12000; ++i) {
    std::ofstream(*remote_ / ("many/f" + std::to_string(i)));
  }
  SftpOptions o;
  o.maxConnections = 1;
  auto st = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/"), sshd_.user, "", o);
  ASSERT_TRUE(st.ok());
  auto s = *st;
  {
    auto q = s->ListAll("", "");
    ASSERT_TRUE(q.ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*q)->Pop());
    (*q)->Cancel();
  }
  // The listing gave its connection back: with a pool of one, this works.
  auto h = s->Head("many/f1");
  ASSERT_TRUE(h.ok()) << h.status().message();
  // A store dropped while a listing still waits on its consumer ends it too.
  auto q2 = s->ListAll("", "");
  ASSERT_TRUE(q2.ok());
  s.reset();
  st = Status();
  SUCCEED();
}

TEST_F(SftpListTest, LeftoversOfInterruptedPutsAreClearedAndHidden) {
  const int64_t longAgo = 1600000000;
  fs::create_directories(*remote_ / "d");
  writeText(*remote_ / "d/kept", "current");
  writeText(*remote_ / "d/lost", "");  // placeholder name only
  fs::remove(*remote_ / "d/lost");
  // A temporary file of a killed run: old name time, old mtime.
  const std::string staleTmp = makeSftpTempName("kept", longAgo, false);
  writeText(*remote_ / ("d/" + staleTmp), "partial");
  struct utimbuf ut{longAgo, longAgo};
  utime((*remote_ / ("d/" + staleTmp)).c_str(), &ut);
  // One being written right now by someone else: recent time.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string liveTmp = makeSftpTempName("kept", now + 60, false);
  writeText(*remote_ / ("d/" + liveTmp), "in progress");
  // A set-aside old file whose target is present: its replacement arrived.
  const std::string doneAside = makeSftpTempName("kept", longAgo, true);
  writeText(*remote_ / ("d/" + doneAside), "older");
  // A set-aside old file whose replacement never arrived: put back.
  const std::string lostAside = makeSftpTempName("lost", longAgo, true);
  writeText(*remote_ / ("d/" + lostAside), "the only copy");
  // A user's file that merely looks similar stays visible and untouched.
  writeText(*remote_ / "d/.kept.tmp", "mine");

  auto s = open();
  ASSERT_TRUE(s);
  auto q = s->ListAll("", "");
  ASSERT_TRUE(q.ok());
  Listed l = drain(*q);
  EXPECT_FALSE(l.failed);
  EXPECT_EQ(l.keys, (std::vector<std::string>{"", "d/", "d/.kept.tmp", "d/kept", "d/lost"}));
  EXPECT_FALSE(fs::exists(*remote_ / ("d/" + staleTmp)));
  EXPECT_TRUE(fs::exists(*remote_ / ("d/" + liveTmp)));
  EXPECT_FALSE(fs::exists(*remote_ / ("d/" + doneAside)));
  EXPECT_FALSE(fs::exists(*remote_ / ("d/" + lostAside)));
  EXPECT_EQ(readText(*remote_ / "d/lost"), "the only copy");
  EXPECT_EQ(readText(*remote_ / "d/kept"), "current");
  EXPECT_EQ(readText(*remote_ / "d/.kept.tmp"), "mine");
}

}  // namespace
}  // namespace velk::object
