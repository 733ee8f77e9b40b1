// The sync engine's entry: what it opens for a pair of addresses, and the
// local pairs it refuses before anything is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/dosync.h"
#include "object/storage.h"

namespace velk::lib {
namespace {

namespace fs = std::filesystem;

// Runs DoSync against fake stores and checks which endpoints and credentials they are opened with,
// or that a pair is refused. Setup registers a creator for file, s3 and sftp that appends its
// arguments to g_opened and hands back an empty store. A test calls run() with two addresses and
// reads the record through opened(), where the source comes first and the destination second. Real
// directories under dir_ are needed because the local checks look at the file system. An empty
// record means that a pair was turned down before a store was created.
struct Opened {
  std::string scheme, endpoint, user, password, token;
};

// Held while a creator appends to g_opened and while opened() copies it, so a copy never sees a
// half-made entry.
std::mutex g_mu;
std::vector<Opened> g_opened;

// A store with nothing in it that remembers how it was opened.
class EmptyStore : public object::DefaultObjectStorage {
 public:
  explicit EmptyStore(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }
  Result<Body> Get(const std::string&, int64_t, int64_t) override { return ErrNotExist(); }
  Status Put(const std::string&, Reader&) override { return Status(); }
  Status Delete(const std::string&) override { return Status(); }
  Result<object::ListStream> ListAll(const std::string&, const std::string&) override {
    // The queue is closed with nothing pushed, so whoever reads the listing reaches its end at
    // once instead of waiting for entries.
    auto q = std::make_shared<object::ListQueue>(1);
    q->Close();
    return q;
  }

 private:
  std::string name_;
};

void registerFake(const std::string& scheme) {
  // The scheme is captured by value: the parameter refers to a temporary string made from SetUp's
  // literal, and the registered creator outlives it.
  object::Register(scheme, [scheme](const std::string& endpoint, const std::string& ak,
                                    const std::string& sk, const std::string& token)
                               -> Result<object::StoragePtr> {
    std::lock_guard<std::mutex> lock(g_mu);
    g_opened.push_back({scheme, endpoint, ak, sk, token});
    return object::StoragePtr(std::make_shared<EmptyStore>(scheme + "://" + endpoint));
  });
}

class SyncEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these three schemes get a fake. xyz is left out, and UnknownSchemeIsAnError depends on
    // that.
    for (const char* s : {"file", "s3", "sftp"}) registerFake(s);
    std::lock_guard<std::mutex> lock(g_mu);
    g_opened.clear();
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the path, so it is emptied before the fresh tree is made.
    dir_ = fs::temp_directory_path() / ("velk-dosync-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src" / "sub");
    fs::create_directories(dir_ / "other");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds its own config, so nothing DoSync might change in it carries over to the next
  // pair.
  Status run(const std::string& src, const std::string& dst, int mode = 0) {
    auto conf = std::make_shared<config_old::Config>();
    conf->Quiet = true;
    conf->Update = true;
    return DoSync(conf, src, dst, mode);
  }
  // Returns a copy made under the lock, so a test can index it without holding g_mu.
  std::vector<Opened> opened() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_opened;
  }
  std::string d(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
};

TEST_F(SyncEntry, StoreSourceWithCredentialsIntoALocalDirectory) {
  Status st = run("s3://AK:SK:TK@bkt.ep", d("other") + "/", 1);
  ASSERT_TRUE(st.ok()) << st.ToString();
  auto o = opened();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].scheme, "s3");
  EXPECT_EQ(o[0].endpoint, "http://bkt.ep");
  EXPECT_EQ(o[0].user, "AK");
  EXPECT_EQ(o[0].password, "SK");
  EXPECT_EQ(o[0].token, "TK");
  // The destination gets the bucket's name, never the credentials.
  EXPECT_EQ(o[1].scheme, "file");
  EXPECT_EQ(o[1].endpoint, d("other") + "/bkt.ep");
}

TEST_F(SyncEntry, FileKeepsItsNameInADirectory) {
  // The source key has no trailing "/", so it names one file, and its last element is added to the
  // destination directory: other/ becomes other/a.txt.
  ASSERT_TRUE(run("s3://bkt.ep/dir/a.txt", d("other") + "/").ok());
  auto o = opened();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[1].endpoint, d("other") + "/a.txt");
}

TEST_F(SyncEntry, LocalNamesWithUrlCharactersStayAsWritten) {
  // In a URL, "#" starts a fragment, "?" a query and "%41" stands for "A". A local path put
  // through URL parsing would be cut at "#" or decoded, and another directory would be opened.
  fs::create_directories(dir_ / "src#1?x%41");
  ASSERT_TRUE(run(d("src#1?x%41") + "/", d("dst#1") + "/").ok());
  auto o = opened();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].endpoint, d("src#1?x%41") + "/");
  EXPECT_EQ(o[1].endpoint, d("dst#1") + "/");
}

TEST_F(SyncEntry, SftpSourceKeepsUserAndPassword) {
  // The password holds an "@" itself, so the host begins after the last one: bob, p@ss and
  // host:/data/. Splitting at the first would give the password p and the host ss@host. An address
  // in this form without a scheme opens an sftp store.
  ASSERT_TRUE(run("bob:p@ss@host:/data/", d("other") + "/").ok());
  auto o = opened();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].scheme, "sftp");
  EXPECT_EQ(o[0].endpoint, "host:/data/");
  EXPECT_EQ(o[0].user, "bob");
  EXPECT_EQ(o[0].password, "p@ss");
}

TEST_F(SyncEntry, MissingLocalSourceIsRefusedBeforeAnythingOpens) {
  // d("missin") would be a name prefix matching nothing either: a mistyped
  // name is refused like a missing directory.
  for (const std::string& src : {d("missing") + "/", d("missing/deeper/x"), "file://" + d("missing") + "/",
                                 d("missing"), d("srcx")}) {
    Status st = run(src, d("other") + "/");
    EXPECT_FALSE(st.ok()) << src;
    EXPECT_NE(st.message().find("does not exist"), std::string::npos) << st.message();
  }
  // The record is not cleared between the five sources, so a store opened for any of them would
  // show here.
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SyncEntry, ANamePrefixThatMatchesSomethingIsASource) {
  fs::create_directories(dir_ / "src" / "sub");
  fs::create_directories(dir_ / "source2");
  EXPECT_TRUE(run(d("src"), d("other") + "/").ok());   // the directory itself
  EXPECT_TRUE(run(d("sour"), d("other") + "/").ok());  // a prefix of source2
}

// A tree to a local directory written without "/" would land beside it as a
// name prefix, and --delete-dst would empty it: refused before anything opens.
TEST_F(SyncEntry, TreeToAnExistingDirectoryWithoutSlashIsRefused) {
  struct Case {
    std::string src, dst;
    bool refused;
  } cases[] = {
      {d("src") + "/", d("other"), true},
      {d("src") + "/", "file://" + d("other"), true},
      {"s3://k:s@bkt.127.0.0.1:9/dir/", d("other"), true},
      {d("src") + "/", d("other") + "/", false},
      {d("src") + "/", d("oth"), false},    // a prefix that is no directory
      {d("src") + "/", d("fresh"), false},  // nothing there yet
      {d("src"), d("other"), false},        // prefix to prefix: the source names no tree
  };
  for (const auto& c : cases) {
    // Accepted pairs do open stores, so the record is emptied for each case. Otherwise a refused
    // pair placed after an accepted one would fail the emptiness check below.
    g_opened.clear();
    Status st = run(c.src, c.dst);
    EXPECT_EQ(!st.ok(), c.refused) << c.src << " -> " << c.dst << ": " << st.ToString();
    if (c.refused) {
      EXPECT_NE(st.message().find("is a directory: write it with a trailing \"/\""), std::string::npos)
          << st.message();
      EXPECT_TRUE(opened().empty()) << c.src << " -> " << c.dst;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "other"));
}

TEST_F(SyncEntry, OverlappingLocalDirectoriesAreRefused) {
  // link/sub is the same directory as src/sub although the two paths share no text after dir_, so
  // the overlap shows only once links are resolved.
  fs::create_directory_symlink(dir_ / "src", dir_ / "link");
  // Overlap counts in both directions and also for directories that do not exist yet, such as
  // src/new/deeper. A shared beginning of the name is not enough: srcother/ lies beside src/, not
  // in it.
  struct Case {
    std::string src, dst;
    bool refused;
  } cases[] = {
      {d("src") + "/", d("src") + "/", true},
      {d("src") + "/", d("src/sub") + "/", true},
      {d("src/sub") + "/", d("src") + "/", true},
      {d("src") + "/", d("src/new/deeper") + "/", true},
      {d("src") + "/", d("link/sub") + "/", true},      // through a symbolic link
      {d("src") + "/", d("src/../src") + "/", true},
      {d("src"), d("src") + "/", true},                  // dst becomes src/src
      {d("s"), d("src/x") + "/", true},                  // the prefix s covers src/
      {"file://" + d("src") + "/", "file://" + d("src/sub") + "/", true},  // file:// addresses too
      {d("src") + "/", "file://" + d("src") + "//sub/", true},
      {d("src") + "/", d("srcother") + "/", false},
      {d("src") + "/", d("other") + "/", false},
  };
  for (const auto& c : cases) {
    Status st = run(c.src, c.dst);
    EXPECT_EQ(!st.ok(), c.refused) << c.src << " -> " << c.dst << ": " << st.ToString();
    if (c.refused) {
      EXPECT_NE(st.message().find("one lies inside the other"), std::string::npos)
          << st.message();
    }
  }
}

TEST_F(SyncEntry, PatternsThatDoNotCompileAreRefusedBeforeAnythingOpens) {
  struct Case {
    // An unclosed group, an unclosed class, an excessive repeat count and a lone backslash. The
    // second case has a valid exclude and a bad include, so both lists have to be checked.
    std::vector<std::string> exclude, include;
  } cases[] = {{{"("}, {}}, {{"ok"}, {"["}}, {{"a{1000000}"}, {}}, {{"\\"}, {}}};
  for (const auto& c : cases) {
    auto conf = std::make_shared<config_old::Config>();
    conf->Quiet = true;
    conf->Exclude = c.exclude;
    conf->Include = c.include;
    Status st = DoSync(conf, d("src") + "/", d("new") + "/", 0);
    EXPECT_NE(st.message().find("invalid regular expression"), std::string::npos) << st.ToString();
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

TEST_F(SyncEntry, UnknownSchemeIsAnError) {
  Status st = run("xyz://bkt.ep/", d("other") + "/");
  EXPECT_EQ(st.message(), "create xyz http://bkt.ep: invalid storage: xyz");
}

}  // namespace
}  // namespace velk::lib
