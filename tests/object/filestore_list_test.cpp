// Listing of the local-file store: byte order over an awkward tree, prefix
// roots, pruning, link cycles and missing roots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>

#include "fs_fixture.h"
#include "object/filestore.h"

namespace velk::object {
namespace {

using testing::Drain;
using testing::Keys;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// Removes a tree too deep for path-based removal.
void RemoveTreeAt(const std::string& path) {
  // The single quotes keep the shell from splitting a path that holds spaces.
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
}

// Returns only once the stream has closed, so the walk behind it is over and any log lines it
// wrote can be checked. Failure markers stay in the result as null pointers.
std::vector<ObjectPtr> listStore(filestore& s, const std::string& prefix = "",
                                 const std::string& marker = "") {
  auto q = s.ListAll(prefix, marker);
  EXPECT_TRUE(q.ok());
  return Drain(*q);
}

// A directory sorts under its name with a slash added, not under its bare name. The bytes after
// the leading "a" decide here: space 0x20, "." 0x2E, "/" 0x2F, "0" 0x30. So "a b" and "a.txt" come
// before "a/" and its content, and "a0" comes after them.
TEST(FileStoreList, AwkwardTreeListsInByteOrder) {
  TempDir d;
  const std::string longName(250, 'n');
  WriteFile(d / "a.txt", "12345");
  WriteFile(d / "a/x", "x");
  WriteFile(d / "a0", "");
  WriteFile(d / "é", "e");
  WriteFile(d / "a b", "");
  WriteFile(d / "100%.txt", "");
  WriteFile(d / "x#y", "");
  WriteFile(d / longName, "long");
  // The targets are relative, so they resolve inside the temporary directory. "link" leads to
  // directory "a" and is walked as "link/", while "nowhere" does not exist and leaves a link that
  // cannot be followed.
  ASSERT_EQ(symlink("a", (d / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (d / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);

  filestore s(d.path() + "/");
  auto entries = listStore(s);
  // The empty key is the root itself. "é" is last because its first UTF-8 byte, 0xC3, is above
  // every ASCII letter.
  const std::vector<std::string> want = {
      "", "100%.txt", "a b", "a.txt", "a/", "a/x", "a0", "dangling", "fifo",
      "link/", "link/x", longName, "x#y", "é",
  };
  EXPECT_EQ(Keys(entries), want);
  // Skips failure markers before reading a key, and gives null for a key that was not listed.
  auto find = [&](const std::string& k) -> const file* {
    for (const auto& o : entries) {
      if (o && o->Key() == k) return dynamic_cast<const file*>(o.get());
    }
    return nullptr;
  };
  struct Flags {
    const char* key;
    bool dir, symlink;
    int64_t size;
  };
  // A followed link shows its target: "link/" is both a directory and a link, and "link/x" is a
  // plain file of one byte. A dangling link describes itself, so its size is 7, the length of
  // "nowhere". The fifo is expected to answer true to IsSymlink, though its mode still says fifo.
  const Flags flags[] = {
      {"", true, false, 0},        {"a.txt", false, false, 5},     {"a/", true, false, 0},
      {"link/", true, true, 0},    {"link/x", false, false, 1},    {"dangling", false, true, 7},
      {"fifo", false, true, 0},    {"é", false, false, 1},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.key);
    const file* e = find(f.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->IsDir(), f.dir);
    EXPECT_EQ(e->IsSymlink(), f.symlink);
    EXPECT_EQ(e->Size(), f.size);
  }
  // The loop above has already asserted that these keys exist, so the results of find can be
  // dereferenced here.
  EXPECT_TRUE(S_ISLNK(find("dangling")->Mode()));
  EXPECT_TRUE(S_ISFIFO(find("fifo")->Mode()));
  // Holds only when the test runs as root, since the file belongs to the user who created it.
  EXPECT_EQ(find("a.txt")->Owner(), "root");
}

// A root without a trailing slash is a name prefix, and keys are what remains after it. With root
// ".../x", "x.txt" becomes ".txt", directory "x/" becomes "/", and "xy/z" becomes "y/z". "other/q"
// and "w" do not begin with "x" and are left out.
TEST(FileStoreList, PrefixRootListsWhatBeginsWithIt) {
  TempDir d;
  WriteFile(d / "x/f", "1");
  WriteFile(d / "xy/z", "2");
  WriteFile(d / "x.txt", "3");
  WriteFile(d / "other/q", "4");
  WriteFile(d / "w", "5");
  filestore s(d / "x");
  EXPECT_EQ(Keys(listStore(s)), (std::vector<std::string>{".txt", "/", "/f", "y/", "y/z"}));
  EXPECT_EQ(Keys(listStore(s, "y")), (std::vector<std::string>{"y/", "y/z"}));
}

TEST(FileStoreList, MarkerAndPrefixSkipWhatCannotMatch) {
  TempDir d;
  for (const char* f : {"a/x", "a/y", "a/z/1", "c"}) WriteFile(d / f, "");
  // A link cycle under b/: reading b/ would report it.
  std::filesystem::create_directories(d / "b");
  ASSERT_EQ(symlink("..", (d / "b/loop").c_str()), 0);
  filestore s(d.path() + "/");
  EXPECT_EQ(Keys(listStore(s, "a", "")), (std::vector<std::string>{"a/", "a/x", "a/y", "a/z/", "a/z/1"}));
  // With no prefix, b/ lies after the marker and may be read, so only the first key is checked.
  EXPECT_EQ(Keys(listStore(s, "", "a/x")).front(), "a/y");
  auto afterMarker = Keys(listStore(s, "a/", "a/x"));
  // The marker itself is excluded, and "a/" is gone too because it sorts before "a/x".
  EXPECT_EQ(afterMarker, (std::vector<std::string>{"a/y", "a/z/", "a/z/1"}));
}

// "up" leads to the root and "self" to d/ itself, both already on the path being walked. Each link
// is still listed as a directory, with the marker standing where its content would be, and "z"
// shows that the walk continues.
TEST(FileStoreList, LinkCycleIsAFailureMarkerAndTheWalkGoesOn) {
  TempDir d;
  WriteFile(d / "d/file", "");
  WriteFile(d / "z", "");
  ASSERT_EQ(symlink("..", (d / "d/up").c_str()), 0);
  ASSERT_EQ(symlink(".", (d / "d/self").c_str()), 0);
  LogCapture log;
  filestore s(d.path() + "/");
  auto keys = Keys(listStore(s));
  EXPECT_EQ(keys, (std::vector<std::string>{"", "d/", "d/file", "d/self/", "<marker>", "d/up/",
                                            "<marker>", "z"}));
  EXPECT_TRUE(log.contains("symbolic link cycle")) << log.text();
}

TEST(FileStoreList, EntryThatCannotBeReadEndsTheWalkWithAMarker) {
  TempDir d;
  // Directories nested so deep that a file inside has a path longer than
  // the system accepts: its information cannot be read by path.
  const std::string elem(200, 'd');
  int fd = open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
  int cur = openat(fd, "a", O_RDONLY | O_DIRECTORY);
  close(fd);
  // Each level is made relative to the open parent, because the full path soon becomes too long to
  // pass to a system call. 21 levels of 200 characters plus a slash add 4221 bytes, above the 4096
  // that Linux accepts.
  for (int i = 0; i < 21; ++i) {
    ASSERT_EQ(mkdirat(cur, elem.c_str(), 0755), 0);
    int next = openat(cur, elem.c_str(), O_RDONLY | O_DIRECTORY);
    close(cur);
    cur = next;
  }
  int f = openat(cur, "leaf", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f, 0);
  close(f);
  close(cur);
  // "z" sorts after everything under "a/", so it would appear only if the walk went past the
  // failure.
  WriteFile(d / "z", "");
  LogCapture log;
  filestore s(d.path() + "/");
  auto keys = Keys(listStore(s));
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.back(), "<marker>");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "<marker>"), 1);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "z"), keys.end()) << "the walk must end there";
  EXPECT_TRUE(log.contains("name too long")) << log.text();
  RemoveTreeAt(d / "a");
}

TEST(FileStoreList, MissingSourceRootIsAFailureAndIsNotCreated) {
  TempDir d;
  RegisterStores();
  for (const std::string& root : {d / "typo/", d / "typo/x"}) {
    SCOPED_TRACE(root);
    LogCapture log;
    auto s = CreateStorage("file", root, "", "", "");
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto q = (*s)->ListAll("", "");
    ASSERT_TRUE(q.ok());
    auto entries = Drain(*q);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], nullptr);
    EXPECT_FALSE((*q)->cancelled());
    // A root ending in a slash is where the walk starts. For "typo/x" the walk starts at the
    // directory part, "typo", and "x" only filters names.
    const std::string start = root.back() == '/' ? root : d / "typo";
    EXPECT_TRUE(log.contains("list " + start + ": no such file or directory")) << log.text();
    EXPECT_FALSE(std::filesystem::exists(d / "typo"));
  }
}

TEST(FileStoreList, CreateMakesTheRootAndAfterwardsMissingListsEmpty) {
  TempDir d;
  filestore s(d / "new/deeper/");
  ASSERT_TRUE(s.Create().ok());
  EXPECT_TRUE(std::filesystem::is_directory(d / "new/deeper"));
  EXPECT_EQ(Keys(listStore(s)), std::vector<std::string>{""});
  std::filesystem::remove(d / "new/deeper");
  LogCapture log;
  // Unlike a store that never had Create called, this one gives no marker for a missing root, just
  // an empty listing and a log line.
  EXPECT_TRUE(listStore(s).empty());
  EXPECT_TRUE(log.contains("skip not exist file or directory: " + d / "new/deeper/")) << log.text();

  // Only the part up to the last slash is a directory to create. "name" is a key prefix and must
  // not appear on disk.
  filestore prefixRoot(d / "p/q/name");
  ASSERT_TRUE(prefixRoot.Create().ok());
  EXPECT_TRUE(std::filesystem::is_directory(d / "p/q"));
  EXPECT_FALSE(std::filesystem::exists(d / "p/q/name"));
}

TEST(FileStoreList, CreateFailureNamesTheDirectory) {
  TempDir d;
  WriteFile(d / "file", "");
  filestore s(d / "file/sub/");
  Status st = s.Create();
  ASSERT_FALSE(st.ok());
  // The message names both the directory asked for and the path where mkdir stopped, which is the
  // regular file in the way.
  EXPECT_EQ(st.message(), "Creating directory " + d / "file/sub/" + " failed: \"mkdir " + d / "file" +
                              ": not a directory\"");
}

TEST(FileStoreList, StringAndRegistry) {
  RegisterStores();
  auto s = CreateStorage("file", "/data/", "", "", "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->String(), "file:///data/");
  EXPECT_NE(dynamic_cast<FileSystem*>(s->get()), nullptr);
  EXPECT_NE(dynamic_cast<SupportSymlink*>(s->get()), nullptr);
  EXPECT_TRUE(IsNotSupported((*s)->List("", "", "", 10).status()));
  // Schemes are matched by exact case, so "FILE" is as unknown as "hdfs".
  for (const char* scheme : {"FILE", "hdfs"}) {
    auto bad = CreateStorage(scheme, "/data/", "", "", "");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), std::string("invalid storage: ") + scheme);
  }
}

TEST(FileStoreList, RootWithTrailingSlashListsItselfFirst) {
  TempDir d;
  WriteFile(d / "data/k", "v");
  filestore s(d / "data/");
  auto entries = listStore(s);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]->Key(), "");
  EXPECT_TRUE(entries[0]->IsDir());
}

}  // namespace
}  // namespace velk::object
