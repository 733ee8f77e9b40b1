// AWS Signature Version 4 for S3-style requests: canonical request, string
// to sign, derived signing keys (cached per day) and the Authorization header.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "object/http_client.h"

namespace velk::object {

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
  bool anonymous = false;  // requests go unsigned
};

// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view data);
// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

class SigV4Signer {
 public:
  SigV4Signer(std::string region, std::string service);

  // Signs a request in place. `path` is the request path exactly as sent
  // (already escaped; S3 paths are not normalised or escaped twice),
  // `canonicalQuery` the query in canonical form (EncodeQuery), and
  // `payloadHash` the hex SHA-256 of the body or "UNSIGNED-PAYLOAD". Adds
  // X-Amz-Date (unless present), X-Amz-Security-Token (with a session token)
  // and Authorization; every other header given is signed as it is, except
  // User-Agent and Expect. Anonymous credentials leave the request unsigned.
  void Sign(const std::string& method, const std::string& path, const std::string& canonicalQuery,
            Headers& headers, const std::string& payloadHash, const Credentials& creds,
            std::chrono::system_clock::time_point now) const;

  // The pieces, for tests against published examples.
  static std::string CanonicalRequest(const std::string& method, const std::string& path,
                                      const std::string& canonicalQuery, const Headers& headers,
                                      const std::string& payloadHash, std::string* signedHeaders);
  std::string StringToSign(const std::string& amzDate, const std::string& canonicalRequest) const;

  const std::string& region() const { return region_; }

 private:
  std::string signingKey(const std::string& secret, const std::string& day) const;

  std::string region_, service_;
  mutable std::mutex mu_;
  mutable std::string cacheSecret_, cacheDay_, cacheKey_;
};

}  // namespace velk::object
