// The store contract run against the S3 store on moto in auth mode, on moto
// without signature checks, and on s3rver. Each test server has cases it
// cannot serve; they skip with the reason.
#include "object/prefix.h"
#include "object/store_contract.h"
#include "s3_test_env.h"

namespace velk::object {
namespace {

// moto 5.2 checks signatures against its own re-encoding of the URL: keys
// with "%", "+", non-ASCII or sub-delimiters, and listings whose prefix or
// marker holds "/", are refused for every client (boto3 included).
const char* kMotoVerifier = "moto's signature check refuses correct signatures for these key names";
// s3rver lists in its own order (not byte order), resolves "." segments and
// lets readers see an object while it is being written.
const char* kS3rverOrder = "s3rver does not list in byte order";

StoreFactory s3On(const std::string& peerName, const std::string& suffix) {
  StoreFactory f;
  f.name = suffix;
  if (peerName == "moto") {
    for (const char* t : {"ListingIsInByteOrderWithAwkwardNames", "ListingHonoursPrefixAndMarker",
                          "DeleteRemovesOneKey", "ConcurrentPutsOfDifferentKeysAllArrive",
                          "PrefixWrapperShowsOnlyItsKeys"}) {
      f.serverQuirks[t] = kMotoVerifier;
    }
  }
  if (peerName == "s3rver") {
    f.serverQuirks["ListingIsInByteOrderWithAwkwardNames"] = kS3rverOrder;
    f.serverQuirks["ListingHonoursPrefixAndMarker"] = kS3rverOrder;
    f.serverQuirks["ReadersNeverSeeAPartialObject"] = "s3rver lets readers see an object while it is written";
  }
  f.make = [peerName]() -> Result<StoragePtr> {
    auto p = testing::PeerNamed(peerName);
    if (!p) return Status(Code::kNotSupported, peerName + " not started (VELK_ server variables unset)");
    auto s = testing::NewBucketStore(*p, testing::UniqueBucket("contract"));
    if (!s) return Status(Code::kInternal, "cannot create a bucket on " + peerName);
    return s;
  };
  return f;
}

INSTANTIATE_TEST_SUITE_P(S3, StoreContract,
                         ::testing::Values(s3On("moto", "MotoAuth"), s3On("moto_open", "Moto"),
                                           s3On("s3rver", "S3rver")),
                         StoreContractName);

}  // namespace
}  // namespace velk::object
