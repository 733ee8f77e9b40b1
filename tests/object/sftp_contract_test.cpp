// The store contract run against the SFTP store on the test sshd. (The
// set-aside replacement for servers without an atomic rename has a moment in
// which the key is missing, so it is tested on its own in
// sftp_store_test.cpp rather than here.)
#include <memory>
#include <mutex>
#include <vector>

#include "object/sftp.h"
#include "object/store_contract.h"
#include "sftp_fixture.h"

namespace velk::object {
namespace {

std::mutex g_mu;
std::unique_ptr<testing::TempHome> g_home;
std::vector<std::unique_ptr<testing::RemoteDir>> g_dirs;

Result<StoragePtr> freshSftpStore() {
  auto sshd = testing::Sshd::Get();
  if (!sshd) return Status(Code::kNotSupported, "sshd not started (VELK_SSHD_PORT unset)");
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_home) {
      g_home = std::make_unique<testing::TempHome>();
      testing::standardHome(*g_home, *sshd);
    }
    g_dirs.push_back(std::make_unique<testing::RemoteDir>());
    root = g_dirs.back()->path() + "/";
  }
  auto s = SftpStore::Open(testing::endpointOf(*sshd, root), sshd->user, "");
  if (!s.ok()) return s.status();
  return StoragePtr(std::move(*s));
}

void dropAll() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_dirs.clear();
  g_home.reset();
}

StoreFactory sftpStore() {
  StoreFactory f;
  f.name = "Sftp";
  f.listsDirectories = true;
  f.make = freshSftpStore;
  f.cleanup = dropAll;
  return f;
}

INSTANTIATE_TEST_SUITE_P(Sftp, StoreContract, ::testing::Values(sftpStore()),
                         StoreContractName);

}  // namespace
}  // namespace velk::object
