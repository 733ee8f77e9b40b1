// Runs between two local directories: what a run leaves at the destination
// when the source changes under it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "object/filestore.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace velk::sync {
namespace {

using testing::NoSleep;
using testing::QuietConfig;
namespace stdfs = std::filesystem;

struct Dir {
  Dir() {
    std::string tmpl = (stdfs::temp_directory_path() / "velk-local-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~Dir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string path;
};

void write(const std::string& p, const std::string& data) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A local source whose key "f" turns into a directory just before it is read,
// as when someone replaces the file while the run is going on.
class ReplacedByDirectory : public object::filestore {
 public:
  using filestore::filestore;
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override {
    if (key == "f" && !swapped_.exchange(true)) {
      stdfs::remove(root() + "f");
      stdfs::create_directories(root() + "f/inner");
    }
    return filestore::Get(key, off, limit);
  }

 private:
  std::atomic<bool> swapped_{false};
};

TEST(SyncLocal, SourceFileReplacedByDirectoryLeavesTheDestinationAlone) {
  NoSleep ns;
  Dir src, dst;
  ASSERT_FALSE(src.path.empty());
  write(src.path + "/f", "new content");
  write(src.path + "/g", "other");
  write(dst.path + "/f", "the only other copy");
  auto s = std::make_shared<ReplacedByDirectory>(src.path + "/");
  auto d = std::make_shared<object::filestore>(dst.path + "/");
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  Summary sum;
  Status st = Sync(s, d, conf, &sum);
  EXPECT_FALSE(st.ok()) << "a file that could not be read was reported as copied";
  EXPECT_EQ(sum.failed, 1);
  EXPECT_EQ(read(dst.path + "/f"), "the only other copy");
  EXPECT_EQ(read(dst.path + "/g"), "other");
}

// A local destination after whose write of "log" someone appends to the
// source file, as a program still writing its log does during a move.
class AppendsToSourceAfterPut : public object::filestore {
 public:
  AppendsToSourceAfterPut(std::string root, std::string srcFile)
      : filestore(std::move(root)), srcFile_(std::move(srcFile)) {}
  Status Put(const std::string& key, Reader& in) override {
    Status st = filestore::Put(key, in);
    if (st.ok() && key == "log") std::ofstream(srcFile_, std::ios::app) << " and more";
    return st;
  }

 private:
  std::string srcFile_;
};

TEST(SyncLocal, MoveKeepsASourceThatChangedWhileItWasCopied) {
  NoSleep ns;
  Dir src, dst;
  ASSERT_FALSE(src.path.empty());
  write(src.path + "/log", "first lines");
  write(src.path + "/quiet", "unchanged");
  auto s = std::make_shared<object::filestore>(src.path + "/");
  auto d = std::make_shared<AppendsToSourceAfterPut>(dst.path + "/", src.path + "/log");
  auto conf = QuietConfig();
  conf.ForceUpdate = true;
  conf.DeleteSrc = true;
  Summary sum;
  Status st = Sync(s, d, conf, &sum);
  EXPECT_FALSE(st.ok()) << "a move that left a source in place was reported as done";
  EXPECT_EQ(read(src.path + "/log"), "first lines and more") << "appended bytes were deleted";
  EXPECT_EQ(read(dst.path + "/log"), "first lines");
  EXPECT_EQ(read(src.path + "/quiet"), "<missing>") << "an unchanged source is still moved";
  EXPECT_EQ(read(dst.path + "/quiet"), "unchanged");
  EXPECT_EQ(sum.failed, 1);
}

}  // namespace
}  // namespace velk::sync
