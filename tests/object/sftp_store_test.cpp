// The SFTP store against the test sshd: reads, writes, deletes, attributes,
// the listing, and the connection pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "object/sftp.h"
#include "sftp_fixture.h"
#include "utils/task_group.h"

namespace velk::object {
namespace {

using namespace velk::object::testing;

class SftpStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Sshd::Get();
    if (!s) GTEST_SKIP() << "VELK_SSHD_PORT is not set: no test sshd running";
    sshd_ = *s;
    home_ = std::make_unique<TempHome>();
    standardHome(*home_, sshd_);
    remote_ = std::make_unique<RemoteDir>();
  }

  std::shared_ptr<SftpStore> open(const SftpOptions& opts = SftpOptions(), const std::string& sub = "") {
    auto st = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/" + sub), sshd_.user, "", opts);
    EXPECT_TRUE(st.ok()) << st.status().message();
    return st.ok() ? *st : nullptr;
  }

  Sshd sshd_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<RemoteDir> remote_;
};

TEST_F(SftpStoreTest, PutGetHeadRoundTrip) {
  auto s = open();
  ASSERT_TRUE(s);
  for (size_t n : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{65536}, size_t{65537},
                   size_t{3 << 20}}) {
    std::string data = pattern(n, static_cast<uint32_t>(n));
    BytesReader in(data);
    std::string key = "dir/f" + std::to_string(n);
    ASSERT_TRUE(s->Put(key, in).ok());
    EXPECT_EQ(readText(*remote_ / key), data) << n;
    auto h = s->Head(key);
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ((*h)->Size(), static_cast<int64_t>(n));
    EXPECT_FALSE((*h)->IsDir());
    auto b = s->Get(key, 0, -1);
    ASSERT_TRUE(b.ok()) << b.status().message();
    EXPECT_EQ(readBody(**b), data) << n;
    (*b)->Close();
  }
  EXPECT_TRUE(leftovers(remote_->path()).empty());
}

}  // namespace
}  // namespace velk::object
