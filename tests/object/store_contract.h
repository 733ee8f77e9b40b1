// The store contract: one parameterised googletest suite of what every
// ObjectStorage promises the sync engine (ordering, failure markers, ranged
// reads, whole replacing puts, missing objects, multipart, prefixes and
// awkward key names).
//
// To run it against a store, add a *_test.cpp to tests/object/ that
// instantiates the suite with a factory making a fresh, empty store for
// each test:
//
//   #include "object/store_contract.h"
//   namespace velk::object {
//   StoreFactory motoStore() {
//     StoreFactory f;
//     f.name = "S3OnMoto";
//     f.make = []() -> Result<StoragePtr> {
//       // Without the server's variables the tests skip with this text.
//       if (getenv("VELK_TEST_MOTO_ENDPOINT") == nullptr)
//         return Status(Code::kNotSupported, "moto not started (VELK_TEST_MOTO_ENDPOINT unset)");
//       return makeS3OnAFreshBucket();  // a new bucket (or a new prefix) per call
//     };
//     return f;
//   }
//   INSTANTIATE_TEST_SUITE_P(S3Moto, StoreContract, ::testing::Values(motoStore()),
//                            StoreContractName);
//   }
//
// A factory that answers Code::kNotSupported makes the tests skip with its
// message; any other error fails them. The store is destroyed after each
// test, so a factory may clean up in the store's destructor or in `cleanup`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "object/storage.h"

namespace velk::object {

struct StoreFactory {
  std::string name;                         // test-name suffix: letters, digits, _
  std::function<Result<StoragePtr>()> make;  // a fresh, empty store
  std::function<void()> cleanup;             // optional, after each test
  // Filesystem stores list directories as entries of their own (keys ending
  // with "/", the root as the empty key); object stores list only objects.
  bool listsDirectories = false;
};

class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Stores the bytes under the key and fails the test otherwise.
  void put(const std::string& key, const std::string& data);
  // The whole object, or the error.
  Result<std::string> get(const std::string& key, int64_t off = 0, int64_t limit = -1);
  // Every entry of a listing (ListAll, or List pages when the store cannot
  // stream), in the order given. A failure marker fails the test.
  std::vector<ObjectPtr> listAll(const std::string& prefix = "", const std::string& marker = "");
  // The keys of the entries that are not directories.
  std::vector<std::string> objectKeys(const std::vector<ObjectPtr>& entries);

  StoragePtr store_;
};

// Shows a factory by its name in test output.
inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// Names instantiations after the factory.
std::string StoreContractName(const ::testing::TestParamInfo<StoreFactory>& info);

}  // namespace velk::object
