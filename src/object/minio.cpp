// The MinIO store: the S3 store addressed by path on a server named by the
// address, with MinIO's own environment variables for region and keys.
#include <cstdlib>

#include "object/s3.h"

namespace velk::object {

namespace {

// Builds an S3 store from an endpoint URL and keys, and registers that builder under "minio".
// newMinio fills the S3 options from the URL, the arguments and the environment, then takes the
// bucket from the first part of the path.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

Result<StoragePtr> newMinio(const std::string& endpointIn, const std::string& accessKey,
                            const std::string& secretKey, const std::string& token) {
  std::string endpoint = endpointIn;
  if (!contains(endpoint, "://")) endpoint = "http://" + endpoint;
  auto u = ParseURL(endpoint);
  if (!u.ok()) return Errorf(Code::kInvalid, "Invalid endpoint {}: {}", endpoint, u.status().message());
  S3Options o;
  o.useTLS = u->scheme == "https";
  o.region = envOr("MINIO_REGION");
  if (o.region.empty()) o.region = "us-east-1";
  o.endpoint = u->HostPort();
  o.pathStyle = true;
  // Each key falls back to the environment separately, so an argument and a variable can be
  // combined.
  std::string ak = accessKey.empty() ? envOr("MINIO_ACCESS_KEY") : accessKey;
  std::string sk = secretKey.empty() ? envOr("MINIO_SECRET_KEY") : secretKey;
  // The token is used only together with an access key; without one the default chain supplies the
  // credentials.
  o.credentials = !ak.empty() ? StaticCredentials(Credentials{ak, sk, token, false}) : DefaultCredentialChain();
  o.transport = SharedHttpClient();
  if (u->path.size() < 2) return Errorf(Code::kInvalid, "no bucket name provided in {}", endpoint);
  std::string p = u->path.substr(1);
  // "/minio/data/x" gives the bucket "data", while "/minio" alone has no slash left and names the
  // bucket "minio".
  if (contains(p, "/") && p.rfind("minio/", 0) == 0) p = p.substr(6);
  std::string bucket = p.substr(0, p.find('/'));
  if (bucket.empty()) return Errorf(Code::kInvalid, "no bucket name provided in {}", endpoint);
  return StoragePtr(std::make_shared<minio>(bucket, std::make_shared<S3Api>(std::move(o))));
}

std::string minio::String() const { return fmt::format("minio://{}/{}/", session().endpoint, bucket_); }

void registerMinio() { Register("minio", newMinio); }

}  // namespace velk::object
