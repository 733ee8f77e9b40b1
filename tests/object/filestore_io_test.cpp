// Reads, writes, deletes and attributes of the local-file store, with the
// hostile cases: special files, planted links, refused keys, links on the
// way of a delete, and a writer killed in the middle of a Put.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "fs_fixture.h"
#include "object/filestore.h"
#include "object/fsutil.h"

namespace velk::object {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Names in a directory, "." and ".." left out.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted to compare equal to a literal
  // list. Names beginning with a dot are kept, which is how a leftover temporary file would show.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads a range to its end. A failed open and a failed read both come back as the status, and an
// opened body is closed in either case.
Result<std::string> getAll(filestore& s, const std::string& key, int64_t off, int64_t limit) {
  auto body = s.Get(key, off, limit);
  if (!body.ok()) return body.status();
  auto data = ReadAll(**body);
  (*body)->Close();
  return data;
}

Status putText(filestore& s, const std::string& key, const std::string& data) {
  BytesReader body(data);
  return s.Put(key, body);
}

// Runs each test with unnamed temporary files and with the named ones used
// where a filesystem has none.
class FileStorePut : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is shared by the whole process, so TearDown puts it back to true for the tests that
  // follow.
  void SetUp() override { fsutil::SetUnnamedTempFiles(GetParam()); }
  void TearDown() override { fsutil::SetUnnamedTempFiles(true); }
};

INSTANTIATE_TEST_SUITE_P(TempFiles, FileStorePut, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(FileStorePut, CreatesDirectoriesAndReplacesFiles) {
  TempDir d;
  filestore s(d.path() + "/");
  // A key ending in "/" makes a directory, and the body is not stored.
  ASSERT_TRUE(putText(s, "d/e/", "ignored").ok());
  EXPECT_TRUE(std::filesystem::is_directory(d / "d/e"));
  ASSERT_TRUE(putText(s, "n/m/f", "first").ok());
  ASSERT_TRUE(putText(s, "n/m/f", "second").ok());
  EXPECT_EQ(ReadFile(d / "n/m/f"), "second");
  EXPECT_EQ(dirNames(d / "n/m"), std::vector<std::string>{"f"});
  struct stat st {};
  ASSERT_EQ(stat((d / "n/m/f").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the mode is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // A temporary name adds a dot, ".tmp" and digits. On top of 250 characters that is at least 256,
  // one more than a usual file name may have, so the base has to be shortened for this Put to
  // work.
  const std::string longKey = std::string(250, 'L');
  ASSERT_TRUE(putText(s, longKey, "long").ok());
  EXPECT_EQ(ReadFile(d / longKey), "long");
}

TEST_P(FileStorePut, FailedPutLeavesNoTemporaryFile) {
  TempDir d;
  filestore s(d.path() + "/");
  ASSERT_TRUE(putText(s, "k", "old").ok());
  class Broken : public Reader {
   public:
    Result<size_t> Read(char* p, size_t n) override {
      // Three reads succeed and the fourth fails, so data has already gone to the temporary file
      // when the Put breaks off.
      if (calls++ > 2) return Status(Code::kIO, "read: broken pipe");
      std::memset(p, 'x', n);
      return n;
    }
    int calls = 0;
  } body;
  EXPECT_FALSE(s.Put("k", body).ok());
  EXPECT_EQ(ReadFile(d / "k"), "old");
  EXPECT_EQ(dirNames(d.path()), std::vector<std::string>{"k"});
  // A directory where the file should go: the rename fails, nothing stays.
  std::filesystem::create_directories(d / "dir/inner");
  EXPECT_FALSE(putText(s, "dir", "data").ok());
  EXPECT_EQ(dirNames(d.path()), (std::vector<std::string>{"dir", "k"}));
}

TEST_P(FileStorePut, PlantedSymlinkIsReplacedNotWrittenThrough) {
  TempDir d, outside;
  WriteFile(outside / "secret", "precious");
  std::filesystem::create_directories(d / "r");
  // The key already exists as a link to a file outside the root. Opening it for writing would
  // follow the link and overwrite that file.
  ASSERT_EQ(symlink((outside / "secret").c_str(), (d / "r/key").c_str()), 0);
  filestore s(d / "r/");
  ASSERT_TRUE(putText(s, "key", "new data").ok());
  EXPECT_EQ(ReadFile(outside / "secret"), "precious");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link that was still there and report a
  // regular file just the same.
  ASSERT_EQ(lstat((d / "r/key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(d / "r/key"), "new data");
}

TEST(FileStoreTempName, KeepsItsShapeAndFitsTheNameLimit) {
  std::regex shape(R"(^/some/dir/\.base\.tmp[0-9]+$)");
  std::string a = fsutil::TempName("/some/dir", "base");
  // Two calls with the same base must differ, or two writers of one key would share a temporary
  // file.
  std::string b = fsutil::TempName("/some/dir", "base");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  std::string longName = fsutil::TempName("/d", std::string(255, 'z'));
  // The 3 is the length of "/d/", so the name alone is held to 255 bytes although the base already
  // has 255.
  EXPECT_LE(longName.size() - 3, 255u);
  EXPECT_EQ(longName.substr(0, 5), "/d/.z");
}

// A body of 2 GiB that stalls after its first 64 MiB and tells the parent
// so through a pipe, so that the kill lands in the middle of the copy.
class StallingBody : public Reader {
 public:
  explicit StallingBody(int notify) : notify_(notify) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (given_ >= (int64_t{2} << 30)) return size_t{0};
    if (given_ >= (int64_t{64} << 20)) {
      // The byte is sent only after at least 64 MiB went to the writer. If it cannot be sent, the
      // child ends with a code of its own rather than pausing for ever.
      if (write(notify_, "x", 1) != 1) _exit(3);
      // pause returns when a handler has run for a signal, so it is called again until the kill
      // arrives.
      for (;;) pause();
    }
    size_t k = std::min<size_t>(n, 1 << 20);
    std::memset(p, 'g', k);
    given_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  int notify_;
  int64_t given_ = 0;
};

TEST(FileStoreKill, KilledPutLeavesTheOldFileAndNoTemporaryFile) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "replacing" : "new key");
    TempDir d;
    if (existing) WriteFile(d / "big", "old content");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      filestore s(d.path() + "/");
      StallingBody body(pipefd[1]);
      Status st = s.Put("big", body);
      // _exit skips destructors and exit handlers. Returning from the test here would let the
      // child's copy of TempDir remove the directory that the parent is about to inspect.
      _exit(st.ok() ? 0 : 2);
    }
    // The parent only reads, so the child is left with the one write end.
    close(pipefd[1]);
    struct pollfd pfd {pipefd[0], POLLIN, 0};
    // Waits at most a minute for the byte that says the copy is under way.
    ASSERT_EQ(poll(&pfd, 1, 60000), 1) << "the child never got going";
    // SIGKILL cannot be caught, so no cleanup code runs in the child. The directory can stay clean
    // only because the unfinished data sits in an unnamed file, which the kernel drops with the
    // last descriptor.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipefd[0]);
    // Shows that the child died from the signal and had not already finished or failed its Put.
    EXPECT_TRUE(WIFSIGNALED(status));
    if (existing) {
      EXPECT_EQ(ReadFile(d / "big"), "old content");
      EXPECT_EQ(dirNames(d.path()), std::vector<std::string>{"big"});
    } else {
      EXPECT_TRUE(dirNames(d.path()).empty());
    }
  }
}

TEST(FileStoreGet, RangesAndWholeBodies) {
  TempDir d;
  WriteFile(d / "six", "abcdef");
  std::filesystem::create_directories(d / "dir");
  filestore s(d.path() + "/");
  auto whole = s.Get("six", 0, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_NE(dynamic_cast<FdReader*>(whole->get()), nullptr) << "limit 0 returns the open file";
  // A range that goes past the end is cut: offset 3 and limit 5 in a file of 6 bytes give the last
  // 3.
  EXPECT_EQ(getAll(s, "six", 3, 5).value(), "def");
  EXPECT_EQ(getAll(s, "six", 3, -1).value(), "def");
  // An offset equal to the size is reported as end of data, not as an empty body.
  auto atEnd = s.Get("six", 6, 3);
  ASSERT_FALSE(atEnd.ok());
  EXPECT_TRUE(IsEndOfData(atEnd.status())) << atEnd.status().message();
  // With the trailing "/" the key names a directory, which reads as empty with or without a limit.
  EXPECT_EQ(getAll(s, "dir/", 0, -1).value(), "");
  EXPECT_EQ(getAll(s, "dir/", 0, 10).value(), "");
  filestore atDir(d / "dir/");
  EXPECT_EQ(getAll(atDir, "", 0, -1).value(), "") << "a directory root's own key";
  // A file's key that finds a directory (the file was replaced after it was
  // listed) is refused rather than read as nothing.
  for (int64_t limit : {-1, 10}) {
    auto asFile = s.Get("dir", 0, limit);
    ASSERT_FALSE(asFile.ok()) << limit;
    EXPECT_EQ(asFile.status().sys_errno(), EISDIR) << asFile.status().message();
  }
  // A range much larger than one read is filled completely.
  std::string big(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes and would make all 4 KiB pages alike. The second term
  // makes neighbouring pages differ, so a block from the wrong page is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(d / "big", big);
  // The range starts off any block boundary and ends inside the 3 MiB file, so exactly 2 MiB must
  // come back even if single reads return less.
  auto part = getAll(s, "big", 12345, 2 << 20);
  ASSERT_TRUE(part.ok());
  EXPECT_TRUE(*part == big.substr(12345, 2 << 20));
}

TEST(FileStoreGet, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir d;
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (d / "link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d / "null").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sp = d / "sock";
  // sun_path is a short fixed array, so the length is checked before strcpy; the strict comparison
  // leaves room for the final zero.
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  filestore s(d.path() + "/");
  struct Case {
    const char* key;
    const char* kind;
  };
  const Case cases[] = {{"fifo", "named pipe"},
                        {"link-to-fifo", "named pipe"},
                        {"null", "character device"},
                        {"sock", "socket"}};
  for (const auto& c : cases) {
    // Whole bodies and limited ranges are both tried, as a limit must not get round the check of
    // the file type.
    for (int64_t limit : {int64_t{-1}, int64_t{10}}) {
      SCOPED_TRACE(c.key);
      auto body = s.Get(c.key, 0, limit);
      ASSERT_FALSE(body.ok());
      EXPECT_NE(body.status().message().find(std::string("not a regular file (") + c.kind + ")"),
                std::string::npos)
          << body.status().message();
    }
  }
  close(sock);
}

TEST(FileStoreKeys, ParentElementsAndNulBytesAreRefusedEverywhere) {
  TempDir d;
  std::filesystem::create_directories(d / "root");
  WriteFile(d / "victim", "keep");
  filestore s(d / "root/");
  // "a/.." would stay inside the root and is refused all the same, since the rule goes by the
  // element and not by where the path ends. The last key is built with its length, because a C
  // string would stop at the zero byte and become "a".
  const std::string bad[] = {"../victim", "a/../../victim", "..", "a/..", "../", std::string("a\0b", 3)};
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    BytesReader body("x");
    // Each of these operations takes a key, so each has to refuse it. Chmod, Chown and Delete
    // could otherwise reach the file next to the root.
    std::vector<Status> results = {
        s.Head(key).status(), s.Get(key, 0, -1).status(), s.Put(key, body), s.Delete(key),
        s.Chmod(key, 0777),   s.Chown(key, "root", "root"), s.Chtimes(key, Time{}),
        s.Symlink("t", key),  s.Readlink(key).status(),
    };
    for (const auto& st : results) {
      EXPECT_FALSE(st.ok());
      // The code tells a refused key from a failed system call: a/../../victim, for instance,
      // would otherwise fail as not found, because a does not exist.
      EXPECT_EQ(st.code(), Code::kInvalid) << st.message();
    }
  }
  EXPECT_EQ(ReadFile(d / "victim"), "keep");
  EXPECT_EQ(dirNames(d.path()), (std::vector<std::string>{"root", "victim"}));
  // Dots that are not a ".." element are ordinary names.
  for (const char* key : {"..a", "a..", "...", "x/..y/z"}) {
    ASSERT_TRUE(putText(s, key, key).ok()) << key;
    EXPECT_EQ(getAll(s, key, 0, -1).value(), key);
  }
}

TEST(FileStoreDelete, RemovesFilesLinksAndEmptyDirectories) {
  TempDir d;
  WriteFile(d / "f", "");
  WriteFile(d / "full/x", "");
  std::filesystem::create_directories(d / "empty");
  ASSERT_EQ(symlink("full", (d / "ln").c_str()), 0);
  filestore s(d.path() + "/");
  EXPECT_TRUE(s.Delete("f").ok());
  // Deleting what is not there counts as done, also when a parent directory is missing, as in the
  // next two calls.
  EXPECT_TRUE(s.Delete("missing").ok());
  EXPECT_TRUE(s.Delete("missing/deeper").ok());
  EXPECT_TRUE(s.Delete("f/under-a-removed-file").ok());
  EXPECT_TRUE(s.Delete("empty/").ok());
  // A directory with something in it is not removed, and its content is left alone.
  EXPECT_FALSE(s.Delete("full/").ok());
  EXPECT_TRUE(s.Delete("ln/").ok());  // the link itself, not what it points to
  EXPECT_EQ(dirNames(d.path()), std::vector<std::string>{"full"});
  EXPECT_TRUE(std::filesystem::exists(d / "full/x"));
}

TEST(FileStoreDelete, NeverDeletesThroughALinkedDirectory) {
  TempDir d, outside;
  WriteFile(outside / "victim", "keep");
  WriteFile(outside / "sub/deep", "keep");
  std::filesystem::create_directories(d / "r/inner");
  ASSERT_EQ(symlink(outside.path().c_str(), (d / "r/inner/link").c_str()), 0);
  filestore s(d / "r/");
  // In the second key the direct parent, sub, is a real directory and the link lies one level
  // higher, so looking at the last parent alone would miss it.
  for (const char* key : {"inner/link/victim", "inner/link/sub/deep"}) {
    SCOPED_TRACE(key);
    Status st = s.Delete(key);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("inner/link is a symbolic link; not deleting through it"),
              std::string::npos)
        << st.message();
  }
  EXPECT_EQ(ReadFile(outside / "victim"), "keep");
  EXPECT_EQ(ReadFile(outside / "sub/deep"), "keep");

  // A root given as a link is the user's choice and is followed.
  ASSERT_EQ(symlink((d / "r").c_str(), (d / "rootlink").c_str()), 0);
  WriteFile(d / "r/inner/gone", "");
  filestore viaLink(d / "rootlink/");
  EXPECT_TRUE(viaLink.Delete("inner/gone").ok());
  EXPECT_FALSE(std::filesystem::exists(d / "r/inner/gone"));

  // A prefix root deletes names that begin with it.
  WriteFile(d / "r/prefixed/a", "");
  // A root without a trailing "/" is joined to the key as plain text: r/pre and fixed/a make
  // r/prefixed/a.
  filestore prefixRoot(d / "r/pre");
  EXPECT_TRUE(prefixRoot.Delete("fixed/a").ok());
  EXPECT_FALSE(std::filesystem::exists(d / "r/prefixed/a"));
}

TEST(FileStoreAttributes, HeadTimesModesOwnersAndLinks) {
  TempDir d;
  WriteFile(d / "f", "abc");
  std::filesystem::create_directories(d / "dir");
  filestore s(d.path() + "/");

  auto head = s.Head("f");
  ASSERT_TRUE(head.ok());
  auto* fe = dynamic_cast<File*>(head->get());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Size(), 3);
  EXPECT_TRUE(S_ISREG(fe->Mode()));
  EXPECT_FALSE(fe->IsSymlink());
  auto dirHead = s.Head("dir/");
  ASSERT_TRUE(dirHead.ok());
  EXPECT_TRUE((*dirHead)->IsDir());
  // A directory is given size 0, whatever size the file system reports for it, and its key keeps
  // the trailing "/".
  EXPECT_EQ((*dirHead)->Size(), 0);
  EXPECT_EQ((*dirHead)->Key(), "dir/");

  // The time has a part of a second down to the last nanosecond, so rounding on the way in or out
  // would break the equality below.
  Time t = Time(std::chrono::seconds(1500000000) + std::chrono::nanoseconds(123456789));
  ASSERT_TRUE(s.Chtimes("f", t).ok());
  EXPECT_EQ(s.Head("f").value()->Mtime(), t);
  // The file type bit is passed along with the permissions, as a mode taken from another file
  // would have it, and only the permission bits take effect.
  ASSERT_TRUE(s.Chmod("f", S_IFREG | 0600).ok());
  EXPECT_EQ(dynamic_cast<File*>(s.Head("f").value().get())->Mode() & 07777, 0600u);

  // Gives the file a known owner that is not root, so that an unchanged id can be told from one
  // set to 0. This call needs the tests to run as root.
  ASSERT_EQ(chown((d / "f").c_str(), 1234, 1234), 0);
  {
    LogCapture log;
    // An unknown user is logged and skipped while the group is still applied: the owner stays 1234
    // and the group becomes 0.
    ASSERT_TRUE(s.Chown("f", "no-such-user-velk", "root").ok());
    EXPECT_TRUE(log.contains("lookup user no-such-user-velk: ")) << log.text();
  }
  struct stat st {};
  ASSERT_EQ(stat((d / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 0u);
  // A name made of digits works as an id, and an empty group leaves the group as it was.
  ASSERT_TRUE(s.Chown("f", "1000", "").ok());
  ASSERT_EQ(stat((d / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 0u);

  // The missing directories new/deep are created, and the target is kept as written, without being
  // resolved.
  ASSERT_TRUE(s.Symlink("../f", "new/deep/link").ok());
  EXPECT_EQ(s.Readlink("new/deep/link").value(), "../f");
  // An existing link is not replaced, so the second call fails.
  EXPECT_FALSE(s.Symlink("other", "new/deep/link").ok());
  EXPECT_TRUE(IsNotExist(s.Readlink("nothing").status()));
}

TEST(FileStoreSameDevice, KernelCopyGivesTheSameContent) {
  TempDir d;
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 12));
  WriteFile(d / "src/file", data);
  filestore src(d / "src/");
  filestore dst(d / "dst/");
  // A second filesystem, when there is one, makes the kernel refuse the
  // copy and the buffered path take over.
  std::unique_ptr<TempDir> shm;
  if (std::filesystem::is_directory("/dev/shm")) {
    // TMPDIR is set only while the second directory is made, so that it lands on the other file
    // system and later ones do not.
    setenv("TMPDIR", "/dev/shm", 1);
    shm = std::make_unique<TempDir>();
    unsetenv("TMPDIR");
  }
  // A switch for the whole process, turned off again at the end so that other tests get the usual
  // path.
  SetSameDeviceMode(true);
  struct Case {
    int64_t off;
    std::string key;
  };
  // The second case starts inside the file. The copy has to begin at the body's offset and not at
  // the start of the descriptor's file.
  for (const Case& c : {Case{0, "whole"}, Case{777777, "tail"}}) {
    SCOPED_TRACE(c.key);
    auto body = src.Get("file", c.off, -1);
    ASSERT_TRUE(body.ok());
    // The kernel can copy only between descriptors, so the body has to offer one.
    ASSERT_GE((*body)->Fd(), 0);
    ASSERT_TRUE(dst.Put(c.key, **body).ok());
    EXPECT_TRUE(ReadFile(d / ("dst/" + c.key)) == data.substr(static_cast<size_t>(c.off)));
    if (shm) {
      filestore other(shm->path() + "/");
      // The first body has been read to its end by the Put above, so a new one is opened for the
      // second file system.
      auto again = src.Get("file", c.off, -1);
      ASSERT_TRUE(other.Put(c.key, **again).ok());
      EXPECT_TRUE(ReadFile(shm->path() + "/" + c.key) == data.substr(static_cast<size_t>(c.off)));
    }
  }
  // A body in memory has no file behind it, so with the mode still on its bytes have to go through
  // the buffered path.
  BytesReader mem("not a file");
  ASSERT_TRUE(dst.Put("mem", mem).ok());
  EXPECT_EQ(ReadFile(d / "dst/mem"), "not a file");
  SetSameDeviceMode(false);
}

}  // namespace
}  // namespace velk::object
