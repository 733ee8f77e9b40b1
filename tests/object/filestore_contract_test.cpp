// The store contract run against the local-file store, plain and behind a
// prefix wrapper.
#include <memory>
#include <mutex>
#include <vector>

#include "fs_fixture.h"
#include "object/filestore.h"
#include "object/prefix.h"
#include "object/store_contract.h"

namespace velk::object {
namespace {

// The directories of the stores made by the factories; removed after each
// test.
std::mutex g_mu;
std::vector<std::unique_ptr<testing::TempDir>> g_dirs;

std::string freshRoot() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_dirs.push_back(std::make_unique<testing::TempDir>());
  return g_dirs.back()->path() + "/";
}

void dropRoots() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_dirs.clear();
}

StoreFactory localStore() {
  StoreFactory f;
  f.name = "Local";
  f.listsDirectories = true;
  f.make = []() -> Result<StoragePtr> { return newDisk(freshRoot(), "", "", ""); };
  f.cleanup = dropRoots;
  return f;
}

StoreFactory localStoreBehindPrefix() {
  StoreFactory f;
  f.name = "LocalWithPrefix";
  f.listsDirectories = true;
  f.make = []() -> Result<StoragePtr> {
    auto s = newDisk(freshRoot(), "", "", "");
    if (!s.ok()) return s;
    return newWithPrefix(*s, "pre fix/");
  };
  f.cleanup = dropRoots;
  return f;
}

INSTANTIATE_TEST_SUITE_P(Local, StoreContract,
                         ::testing::Values(localStore(), localStoreBehindPrefix()),
                         StoreContractName);

}  // namespace
}  // namespace velk::object
