// The S3 REST API over an HttpTransport: request addressing (virtual-hosted
// or path style), SigV4 signing with a fresh signature on every attempt,
// retries where the body can be rewound, error replies read with a cap, and
// the XML replies of the operations the stores use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "object/aws_credentials.h"
#include "object/http_client.h"
#include "object/sigv4.h"
#include "object/url.h"
#include "utils/io.h"
#include "utils/status.h"

namespace velk::object {

// How one S3 API client reaches its service. The record the stores keep
// as their "session".
struct S3Options {
  std::string region = "us-east-1";
  std::string endpoint;     // custom host[:port]; "" = the AWS endpoint of the region
  bool pathStyle = false;   // bucket in the path instead of the host name
  bool useTLS = true;
  CredentialsPtr credentials;
  std::shared_ptr<HttpTransport> transport;  // nullptr: the shared transport
  int maxAttempts = 3;      // per request, for rewindable bodies only
  std::chrono::milliseconds retryBase{200};
};

// An S3 error reply. `code` is the service's error code ("NoSuchKey"), or
// a name of the HTTP status when the reply had no error document.
struct ServiceError {
  int status = 0;
  std::string code;
  std::string message;
  std::string requestId;
};

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
  std::string etag;
};

struct ListPage {
  std::vector<ObjectInfo> contents;
  std::vector<std::string> commonPrefixes;
  bool isTruncated = false;
  std::string nextMarker;
};

struct UploadInfo {
  std::string key;
  std::string uploadId;
  std::chrono::system_clock::time_point initiated{};
};

struct UploadsPage {
  std::vector<UploadInfo> uploads;
  std::string nextKeyMarker;
  bool isTruncated = false;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// A reply body with the reply's headers (GetObject).
struct ObjectReply {
  int status = 0;
  Headers headers;
  Body body;
};

// Error replies are read up to this many bytes; listing and other XML
// replies up to kMaxXmlReply.
constexpr size_t kMaxErrorReply = 64 * 1024;
constexpr size_t kMaxXmlReply = 64 * 1024 * 1024;

// Parsers of the XML replies (also for tests with hand-made documents).
Result<ServiceError> ParseErrorReply(int status, std::string_view body);
Result<ListPage> ParseListObjects(std::string_view xml);
Result<UploadsPage> ParseListUploads(std::string_view xml);
Result<std::string> ParseLocation(std::string_view xml);  // "" -> us-east-1, "EU" -> eu-west-1
Result<std::chrono::system_clock::time_point> ParseISOTime(std::string_view s);
Result<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view s);

// One request to S3.
struct S3Call {
  std::string method = "GET";
  std::string bucket;
  std::string key;        // "" for bucket operations
  Query query;
  Headers headers;
  Reader* body = nullptr; // not owned; sent from its current position
  int64_t contentLength = 0;
  bool unsignedPayload = false;   // sign "UNSIGNED-PAYLOAD" instead of the body's hash
  std::string payloadHash;        // hex SHA-256 when known ("" = of the empty body)
  std::string op;                 // operation name for error texts
};

class S3Api {
 public:
  explicit S3Api(S3Options opts);

  const S3Options& options() const { return opts_; }

  // Sends a call, retrying transport failures, 5xx and 429 replies when the
  // body was not touched or can be rewound (Seek(0)); every attempt is
  // signed anew. Replies other than 2xx (redirects included) become errors
  // (with `err` filled when given); a 2xx reply is returned with its body
  // unread.
  Result<HttpResponse> Do(S3Call& call, ServiceError* err = nullptr);

  Result<ObjectInfo> HeadObject(const std::string& bucket, const std::string& key);
  // `range` is a Range header value or "".
  Result<ObjectReply> GetObject(const std::string& bucket, const std::string& key, const std::string& range,
                                ServiceError* err = nullptr);
  // Streams `len` bytes of body (rewound with Seek(0) for retries when it can
  // seek). `headers` carries content type, metadata and custom headers.
  Result<std::string> PutObject(const std::string& bucket, const std::string& key, Reader& body, int64_t len,
                                const Headers& headers);
  Status DeleteObject(const std::string& bucket, const std::string& key);
  Result<ListPage> ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                               const std::string& delimiter, int64_t maxKeys);
  Status CreateBucket(const std::string& bucket);
  Result<std::string> GetBucketLocation(const std::string& bucket, ServiceError* err = nullptr);
  Result<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key, const Headers& headers);
  Result<std::string> UploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                 int number, std::span<const char> data);
  Status CompleteMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts, const Headers& headers);
  Status AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId);
  Result<UploadsPage> ListMultipartUploads(const std::string& bucket, const std::string& keyMarker);
  Status CopyObject(const std::string& bucket, const std::string& dstKey, const std::string& srcKey,
                    const Headers& headers);

  // The scheme, host and escaped path a call goes to (for tests).
  void Address(const std::string& bucket, const std::string& key, std::string* host, std::string* path) const;

 private:
  Result<HttpResponse> attempt(S3Call& call, ServiceError* err, bool* retryable);
  Status replyError(const S3Call& call, HttpResponse& resp, ServiceError* err);

  S3Options opts_;
  SigV4Signer signer_;
};

// The escaped request path of an object key: every byte outside the
// unreserved set is percent-encoded, "/" separates segments.
std::string EscapeKey(const std::string& key);
// AWS's endpoint host for a region.
std::string AwsEndpointFor(const std::string& region);

}  // namespace velk::object
