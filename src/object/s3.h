// The S3 store: ObjectStorage over one bucket of S3 or of any service that
// speaks its REST API (scheme "s3"), and the MinIO flavour (scheme "minio")
// that shares every operation and differs in how its address is read.
#pragma once

#include <memory>
#include <string>

#include "object/s3_api.h"
#include "object/storage.h"

namespace velk::object {

// Multipart limits of S3.
constexpr int64_t kS3MinPartSize = 5242880;
constexpr int64_t kS3MaxPartCount = 10000;

// The S3 store: every operation over one bucket. Immutable after
// construction; safe for concurrent use.
class s3client : public DefaultObjectStorage {
 public:
  s3client(std::string bucket, std::shared_ptr<S3Api> api);

  std::string String() const override;
  Status Create() override;
  Result<ObjectPtr> Head(const std::string& key) override;
  Result<Body> Get(const std::string& key, int64_t off, int64_t limit) override;
  Status Put(const std::string& key, Reader& in) override;
  Status Delete(const std::string& key) override;
  Result<std::vector<ObjectPtr>> List(const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int64_t limit) override;
  Result<ListStream> ListAll(const std::string& prefix, const std::string& marker) override;
  Result<std::shared_ptr<MultipartUpload>> CreateMultipartUpload(const std::string& key) override;
  Result<std::shared_ptr<Part>> UploadPart(const std::string& key, const std::string& uploadID, int num,
                                           std::span<const char> body) override;
  void AbortUpload(const std::string& key, const std::string& uploadID) override;
  Status CompleteUpload(const std::string& key, const std::string& uploadID,
                        const std::vector<std::shared_ptr<Part>>& parts) override;
  Result<UploadList> ListUploads(const std::string& marker) override;

  // Server-side copy within the bucket (not part of ObjectStorage).
  Status Copy(const std::string& dst, const std::string& src);
  Limits GetLimits() const;

  const std::string& bucket() const { return bucket_; }
  const S3Options& session() const { return s3_->options(); }

 protected:
  std::string bucket_;
  std::shared_ptr<S3Api> s3_;
};

class minio final : public s3client {
 public:
  using s3client::s3client;
  std::string String() const override;
};

// The Creators of the schemes "s3" and "minio".
Result<StoragePtr> newS3(const std::string& endpoint, const std::string& accessKey, const std::string& secretKey,
                         const std::string& token);
Result<StoragePtr> newMinio(const std::string& endpoint, const std::string& accessKey,
                            const std::string& secretKey, const std::string& token);

// True when a CreateBucket error says the bucket is there already.
bool isExists(const Status& err);
// The region named by an AWS host ("s3.eu-west-1.amazonaws.com" -> eu-west-1).
std::string parseRegion(const std::string& host);
// Asks the service for a bucket's region, trying AWS_DEFAULT_REGION or
// us-east-1 then cn-north-1. `probe` carries the transport and, for tests,
// a custom endpoint and TLS switch to ask instead of AWS.
Result<std::string> autoS3Region(const std::string& bucket, const std::string& accessKey,
                                 const std::string& secretKey, const S3Options& probe = {});

// The headers of an object write: the operation's own, then the custom
// headers (internal::CustomHeaders) whose names the operation does not set
// and that do not belong to the request's signature.
Headers WithCustomHeaders(Headers own);

}  // namespace velk::object
